// A user's first program against an installed tarvex, in C++: the same calls as first_program.c.
#include <cstdio>
#include <memory>

#include "fexa.h"
#include "tarvex.h"
#include "tarvex_kiro.h"
#include "tarvex_vela.h"
#include "zpak.h"

int main() {
  // The deleter makes tarvex_close run on every return after this point, including the early
  // return when tarvex_version fails.
  std::unique_ptr<tarvex, decltype(&tarvex_close)> ring(tarvex_open("none", 128, 0), tarvex_close);
  if (!ring) {
    std::perror("tarvex_open");
    return 1;
  }
  uint32_t version = 0;
  if (tarvex_version(ring.get(), &version) < 0) return 1;
  // The version packs one field into the bits above 16 and one into each of the two low bytes, so
  // 0x010203 prints 1.2.3.
  std::printf("tarvex %u.%u.%u\n", version >> 16, (version >> 8) & 0xff, version & 0xff);

  char text[64] = {};
  tarvex_vela_version(text);
  std::printf("vela %s\n", text);

  // A null result returns 1 without calling fexa_free, because unique_ptr runs its deleter only on
  // a non-null pointer.
  std::unique_ptr<fexa_tree_t, decltype(&fexa_free)> tree(fexa_parse("tcp and port 80", nullptr), fexa_free);
  if (!tree) return 1;
  std::printf("fexa parsed\n");

  std::printf("kiro %s\n", tarvex_kiro_version());
  std::printf("zpak %d\n", is_plain_pcap("/nonexistent"));
  return 0;
}

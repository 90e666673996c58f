// Feeds arbitrary bytes to the packet printer as a captured frame: printed from the frame alone,
// and from headers the parser filled at every level, into the tools' 256-byte buffer and into a
// short one of a size the input picks; then from a header that claims fewer captured bytes than
// the parser saw. Every frame and buffer is allocated at its exact size, so that AddressSanitizer
// catches a read or write one byte too far; every text must end inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tarvex.h"
#include "tarvex_utils.h"

namespace {

u_char* exact_copy(const uint8_t* data, size_t size) {
  auto* copy = static_cast<u_char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(copy, data, size);
  return copy;
}

// The printer's result must be the length of a text that ends inside the buffer.
void check_text(const char* buf, u_int buf_len, int printed) {
  if (printed < 0) std::abort();
  if (buf_len == 0) {
    if (printed != 0) std::abort();
    return;
  }
  if (u_int(printed) >= buf_len || buf[printed] != '\0' || std::strlen(buf) != size_t(printed)) std::abort();
}

template <typename Print>
void print_into_both(u_int short_len, Print print) {
  for (u_int len : {256u, short_len}) {
    char* buf = static_cast<char*>(std::malloc(len ? len : 1));
    check_text(buf, len, print(buf, len));
    std::free(buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const u_int short_len = size ? data[size - 1] % 96 : 0;
  u_char* frame = exact_copy(data, size);
  const u_int caplen = u_int(size);

  print_into_both(short_len, [&](char* buf, u_int len) { return tarvex_print_pkt(buf, len, frame, caplen, caplen); });
  for (uint8_t level = 2; level <= 6; level++) {
    struct tarvex_pkthdr hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    hdr.caplen = hdr.len = caplen;
    tarvex_parse_pkt(frame, &hdr, level, 0, 1);
    print_into_both(short_len, [&](char* buf, u_int len) { return tarvex_print_parsed_pkt(buf, len, frame, &hdr); });
  }

  // A header whose offsets reach further than the bytes it says were captured.
  struct tarvex_pkthdr hdr;
  std::memset(&hdr, 0, sizeof(hdr));
  hdr.caplen = hdr.len = caplen;
  tarvex_parse_pkt(frame, &hdr, 5, 0, 1);
  hdr.caplen = size ? data[0] % (caplen + 1) : 0;
  u_char* cut = exact_copy(data, hdr.caplen);
  print_into_both(short_len, [&](char* buf, u_int len) { return tarvex_print_parsed_pkt(buf, len, cut, &hdr); });

  std::free(cut);
  std::free(frame);
  return 0;
}

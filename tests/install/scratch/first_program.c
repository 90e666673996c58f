/* A user's first program against an installed tarvex, in C: a handle on no device, then one call
 * into each library. Prints one line per library. Its headers are taken by their names alone, as
 * <X.h> (one_library.c takes them by their folder). */
#include <stdio.h>

#include <fexa.h>
#include <tarvex.h>
#include <tarvex_kiro.h>
#include <tarvex_vela.h>
#include <zpak.h>

int main(void) {
  tarvex *ring = tarvex_open("none", 128, 0);
  if (ring == NULL) {
    perror("tarvex_open");
    return 1;
  }
  uint32_t version = 0;
  const int rc = tarvex_version(ring, &version);
  tarvex_close(ring);
  if (rc < 0) return 1;
  printf("tarvex %u.%u.%u\n", version >> 16, (version >> 8) & 0xff, version & 0xff);

  char text[64] = {0};
  tarvex_vela_version(text);
  printf("vela %s\n", text);

  fexa_tree_t *tree = fexa_parse("tcp and port 80", NULL);
  if (tree == NULL) return 1;
  fexa_free(tree);
  printf("fexa parsed\n");

  printf("kiro %s\n", tarvex_kiro_version());
  printf("zpak %d\n", is_plain_pcap("/nonexistent"));
  return 0;
}

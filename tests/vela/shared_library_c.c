/* The flow table's public header as C, against the shared library alone: the table is opaque, and
 * nothing of the capture core is needed to create one, feed it a frame and read it back. */
#include <stdio.h>
#include <string.h>

#include "tarvex_vela.h"

static int failures;

#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                              \
    }                                                          \
  } while (0)

static unsigned exported;

static void on_export(tarvex_vela_flow *flow, void *user) {
  (void)user;
  exported++;
  tarvex_vela_flow_free(flow);
}

int main(void) {
  char version[32];
  CHECK(tarvex_vela_version(version) == 0x80600);
  CHECK(strcmp(version, "8.6.0.231023") == 0);

  tarvex_vela_table *table = tarvex_vela_create_table(0, 16, 0, 0, 0);
  CHECK(table != NULL);
  if (table == NULL) return 1;
  tarvex_vela_set_flow_export_callback(table, on_export, NULL);

  /* Ethernet, IPv4 10.0.0.1 -> 10.0.0.2, UDP 1000 -> 2000 without payload. */
  static const uint8_t frame[42] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00,
                                    0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                                    0x03, 0xE8, 0x07, 0xD0, 0, 8, 0, 0};
  tarvex_vela_pcap_pkthdr hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.ts.tv_sec = 1;
  hdr.caplen = hdr.len = sizeof frame;
  tarvex_vela_ext_pkthdr ext;
  memset(&ext, 0, sizeof ext);
  CHECK(tarvex_vela_process(table, frame, &hdr, &ext) == TARVEX_VELA_ACTION_DEFAULT);

  const tarvex_vela_stats *stats = tarvex_vela_get_stats(table);
  CHECK(stats->packets == 1 && stats->bytes == 42 + 24);
  CHECK(stats->flows_created == 1 && stats->active_flows == 1);
  tarvex_vela_flush(table);
  CHECK(exported == 1);
  tarvex_vela_destroy_table(table);
  return failures == 0 ? 0 : 1;
}

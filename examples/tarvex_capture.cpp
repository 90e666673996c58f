// Opens a capture handle on a device, receives for a few seconds and prints one line per packet
// and the handle's statistics at the end.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvex.h"
#include "tarvex_utils.h"

static tarvex* g_ring = nullptr;

static void on_signal(int) {
  if (g_ring) tarvex_breakloop(g_ring);
}

static void print_packet(const struct tarvex_pkthdr& h, const u_char* p) {
  char line[512];
  tarvex_print_pkt(line, sizeof(line), p, h.len, h.caplen);
  printf("%ld.%06ld %s %s", long(h.ts.tv_sec), long(h.ts.tv_usec),
         h.extended_hdr.rx_direction == TARVEX_DIRECTION_TX ? "TX" : "RX", line);  // the line ends itself
}

int main(int argc, char** argv) {
  const char* device = "lo";
  int seconds = 5;
  int c;
  while ((c = getopt(argc, argv, "i:s:h")) != -1) {
    switch (c) {
      case 'i': device = optarg; break;
      case 's': seconds = atoi(optarg); break;
      default:
        printf("Usage: tarvex_capture [-i <device>] [-s <seconds>]\n");
        return c == 'h' ? 0 : 1;
    }
  }

  g_ring = tarvex_open(device, 1536, TARVEX_OPEN_PROMISC);
  if (!g_ring) {
    fprintf(stderr, "tarvex_open(%s) failed: %s\n", device, strerror(errno));
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGALRM, on_signal);
  if (tarvex_enable_ring(g_ring) != 0) {
    fprintf(stderr, "tarvex_enable_ring failed\n");
    tarvex_close(g_ring);
    return 1;
  }
  printf("Capturing from %s for %d seconds (Ctrl-C stops)\n", device, seconds);
  alarm(unsigned(seconds));
  for (;;) {
    struct tarvex_pkthdr hdr;
    u_char* p = nullptr;
    int rc = tarvex_recv(g_ring, &p, 0, &hdr, 1);
    if (rc > 0)
      print_packet(hdr, p);
    else
      break;  // broken by the alarm or Ctrl-C, or an error
  }
  tarvex_stat st = {};
  tarvex_stats(g_ring, &st);
  printf("Received %llu packets, dropped %llu\n", (unsigned long long)st.recv, (unsigned long long)st.drop);
  tarvex_close(g_ring);
  return 0;
}

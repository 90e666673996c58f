// Opens a capture handle on a device, receives for a few seconds and prints one line per packet
// and the handle's statistics at the end.
#include <arpa/inet.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvex.h"

static tarvex* g_ring = nullptr;

static void on_signal(int) {
  if (g_ring) tarvex_breakloop(g_ring);
}

static void print_packet(const struct tarvex_pkthdr& h, const u_char* p) {
  struct tarvex_pkthdr parsed = h;
  memset(&parsed.extended_hdr.parsed_pkt, 0, sizeof(parsed.extended_hdr.parsed_pkt));
  tarvex_parse_pkt(const_cast<u_char*>(p), &parsed, 4, 0, 0);
  const auto& pp = parsed.extended_hdr.parsed_pkt;
  printf("%ld.%06ld %s caplen=%u len=%u", long(h.ts.tv_sec), long(h.ts.tv_usec),
         h.extended_hdr.rx_direction == TARVEX_DIRECTION_TX ? "TX" : "RX", h.caplen, h.len);
  if (pp.ip_version == 4) {
    struct in_addr s, d;
    s.s_addr = htonl(pp.ip_src.v4);
    d.s_addr = htonl(pp.ip_dst.v4);
    char sb[INET_ADDRSTRLEN], db[INET_ADDRSTRLEN];
    printf(" IPv4 %s:%u -> %s:%u proto %u", inet_ntop(AF_INET, &s, sb, sizeof(sb)), pp.l4_src_port,
           inet_ntop(AF_INET, &d, db, sizeof(db)), pp.l4_dst_port, pp.l3_proto);
  } else if (pp.ip_version == 6) {
    char sb[INET6_ADDRSTRLEN], db[INET6_ADDRSTRLEN];
    printf(" IPv6 [%s]:%u -> [%s]:%u proto %u", inet_ntop(AF_INET6, &pp.ip_src.v6, sb, sizeof(sb)), pp.l4_src_port,
           inet_ntop(AF_INET6, &pp.ip_dst.v6, db, sizeof(db)), pp.l4_dst_port, pp.l3_proto);
  } else {
    printf(" type 0x%04x", pp.eth_type);
  }
  printf("\n");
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

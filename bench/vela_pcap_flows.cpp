// Flow metering of a capture file as a flow meter reads one: packets stream from libpcap straight
// into tarvex_vela_process on one table (no copy of the file first), then the table is flushed and
// destroyed. Prints packets, flows and the rates, so that its figures can be set beside another
// flow meter's on the same file (bench/offline_flows.sh runs the pair).
//
//   vela_pcap_flows [-t] [-n max_flows] [-r repeats] file.pcap
//     -t  decode UDP tunnels (GTP-U, L2TP, CAPWAP, VXLAN)
//     -n  flow table size (default 512000)
//     -r  read the file this many times (timestamps moved on by the file's span each round)
#include <pcap/pcap.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvex_vela.h"

namespace {

double seconds_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Exported {
  uint64_t flows = 0;
};

void count_export(tarvex_vela_flow *flow, void *user) {
  static_cast<Exported *>(user)->flows++;
  tarvex_vela_flow_free(flow);
}

int usage(const char *program) {
  std::fprintf(stderr, "usage: %s [-t] [-n max_flows] [-r repeats] file.pcap\n", program);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t flags = 0, max_flows = 0, repeats = 1;
  int option;
  while ((option = getopt(argc, argv, "tn:r:")) != -1) {
    switch (option) {
      case 't': flags |= TARVEX_VELA_DECODE_TUNNELS; break;
      case 'n': max_flows = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      case 'r': repeats = static_cast<uint32_t>(std::strtoul(optarg, nullptr, 10)); break;
      default: return usage(argv[0]);
    }
  }
  if (optind + 1 != argc || repeats == 0) return usage(argv[0]);

  const char *path = argv[optind];
  double start = seconds_now();
  tarvex_vela_table *table = tarvex_vela_create_table(flags, max_flows, 0, 0, 0);
  if (table == nullptr) {
    std::fprintf(stderr, "cannot create the flow table\n");
    return 1;
  }
  Exported exported;
  tarvex_vela_set_flow_export_callback(table, count_export, &exported);
  double created = seconds_now();

  uint64_t wire_bytes = 0, in_file = 0;
  int64_t shift = 0;
  tarvex_vela_ext_pkthdr ext{};
  for (uint32_t round = 0; round < repeats; round++) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *file = pcap_open_offline(path, errbuf);
    if (file == nullptr) {
      std::fprintf(stderr, "%s\n", errbuf);
      return 1;
    }
    if (pcap_datalink(file) != DLT_EN10MB) {
      std::fprintf(stderr, "%s: not an Ethernet capture\n", path);
      pcap_close(file);
      return 1;
    }
    pcap_pkthdr *header;
    const u_char *data;
    int64_t first = -1, last = 0;
    int rc;
    while ((rc = pcap_next_ex(file, &header, &data)) == 1) {
      tarvex_vela_pcap_pkthdr hdr;
      hdr.ts.tv_sec = header->ts.tv_sec + shift;
      hdr.ts.tv_usec = header->ts.tv_usec;
      hdr.caplen = header->caplen;
      hdr.len = header->len;
      tarvex_vela_process(table, data, &hdr, &ext);
      wire_bytes += header->len;
      if (first < 0) first = header->ts.tv_sec;
      last = header->ts.tv_sec;
      if (round == 0) in_file++;
    }
    if (rc == PCAP_ERROR) std::fprintf(stderr, "%s: %s\n", path, pcap_geterr(file));
    pcap_close(file);
    if (first < 0) {
      std::fprintf(stderr, "%s: no packets\n", path);
      return 1;
    }
    shift += last - first + 1;
  }
  double processed = seconds_now();
  const tarvex_vela_stats st = *tarvex_vela_get_stats(table);
  tarvex_vela_flush(table);
  tarvex_vela_destroy_table(table);
  double end = seconds_now();
  const double process_seconds = processed - created;

  uint64_t total = st.packets;
  std::printf("file:               %s\n", path);
  std::printf("packets:            %llu (%llu in the file, %u round%s)\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(in_file), repeats, repeats == 1 ? "" : "s");
  std::printf("wire bytes:         %llu\n", static_cast<unsigned long long>(wire_bytes));
  std::printf("not processed:      %llu\n", static_cast<unsigned long long>(st.pkts_not_processed));
  std::printf("flows:              %llu created, %llu exported, %llu active at the end\n",
              static_cast<unsigned long long>(st.flows_created), static_cast<unsigned long long>(exported.flows),
              static_cast<unsigned long long>(st.active_flows));
  std::printf("table errors:       %llu no room, %llu no memory; max lookup depth %llu\n",
              static_cast<unsigned long long>(st.err_no_room), static_cast<unsigned long long>(st.err_no_mem),
              static_cast<unsigned long long>(st.max_lookup_depth));
  std::printf("table create:       %.6f s\n", created - start);
  std::printf("flush and destroy:  %.6f s\n", end - processed);
  std::printf("read and process:   %.3f s, %.2f Mpps, %.2f Gbit/s\n", process_seconds,
              static_cast<double>(total) / process_seconds / 1e6,
              static_cast<double>(wire_bytes) * 8 / process_seconds / 1e9);
  return 0;
}

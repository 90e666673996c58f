// Flow metering of a capture file: reads an Ethernet pcap file through libpcap into memory, then
// feeds every packet to tarvex_vela_process on one table and prints packets, flows and the rate,
// so that its figures can be set beside another flow meter's on the same file.
//
//   vela_pcap_flows [-t] [-n max_flows] [-r repeats] file.pcap
//     -t  decode UDP tunnels (GTP-U, L2TP, CAPWAP, VXLAN)
//     -n  flow table size (default 512000)
//     -r  feed the file this many times (timestamps moved on by the file's span each round)
#include <pcap/pcap.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tarvex_vela.h"

namespace {

struct Packet {
  size_t offset; /* into the byte store */
  tarvex_vela_pcap_pkthdr hdr;
};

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

  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *file = pcap_open_offline(argv[optind], errbuf);
  if (file == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  if (pcap_datalink(file) != DLT_EN10MB) {
    std::fprintf(stderr, "%s: not an Ethernet capture\n", argv[optind]);
    pcap_close(file);
    return 1;
  }

  double read_start = seconds_now();
  std::vector<uint8_t> bytes;
  std::vector<Packet> packets;
  pcap_pkthdr *header;
  const u_char *data;
  int rc;
  while ((rc = pcap_next_ex(file, &header, &data)) == 1) {
    Packet p{};
    p.offset = bytes.size();
    p.hdr.ts.tv_sec = header->ts.tv_sec;
    p.hdr.ts.tv_usec = header->ts.tv_usec;
    p.hdr.caplen = header->caplen;
    p.hdr.len = header->len;
    bytes.insert(bytes.end(), data, data + header->caplen);
    packets.push_back(p);
  }
  if (rc == PCAP_ERROR) std::fprintf(stderr, "%s: %s\n", argv[optind], pcap_geterr(file));
  pcap_close(file);
  double read_seconds = seconds_now() - read_start;
  if (packets.empty()) {
    std::fprintf(stderr, "%s: no packets\n", argv[optind]);
    return 1;
  }

  tarvex_vela_table *table = tarvex_vela_create_table(flags, max_flows, 0, 0, 0);
  if (table == nullptr) {
    std::fprintf(stderr, "cannot create the flow table\n");
    return 1;
  }
  Exported exported;
  tarvex_vela_set_flow_export_callback(table, count_export, &exported);

  int64_t span = packets.back().hdr.ts.tv_sec - packets.front().hdr.ts.tv_sec + 1;
  if (span < 1) span = 1;
  uint64_t wire_bytes = 0;
  tarvex_vela_ext_pkthdr ext{};
  double start = seconds_now();
  for (uint32_t round = 0; round < repeats; round++) {
    for (Packet &p : packets) {
      tarvex_vela_pcap_pkthdr hdr = p.hdr;
      hdr.ts.tv_sec += static_cast<int64_t>(round) * span;
      tarvex_vela_process(table, bytes.data() + p.offset, &hdr, &ext);
      wire_bytes += hdr.len;
    }
  }
  double process_seconds = seconds_now() - start;
  const tarvex_vela_stats st = *tarvex_vela_get_stats(table);
  tarvex_vela_flush(table);
  tarvex_vela_destroy_table(table);

  uint64_t total = st.packets;
  std::printf("file:               %s\n", argv[optind]);
  std::printf("packets:            %llu (%zu in the file, %u round%s)\n", static_cast<unsigned long long>(total),
              packets.size(), repeats, repeats == 1 ? "" : "s");
  std::printf("wire bytes:         %llu\n", static_cast<unsigned long long>(wire_bytes));
  std::printf("not processed:      %llu\n", static_cast<unsigned long long>(st.pkts_not_processed));
  std::printf("flows:              %llu created, %llu exported, %llu active at the end\n",
              static_cast<unsigned long long>(st.flows_created), static_cast<unsigned long long>(exported.flows),
              static_cast<unsigned long long>(st.active_flows));
  std::printf("table errors:       %llu no room, %llu no memory; max lookup depth %llu\n",
              static_cast<unsigned long long>(st.err_no_room), static_cast<unsigned long long>(st.err_no_mem),
              static_cast<unsigned long long>(st.max_lookup_depth));
  std::printf("file read:          %.3f s\n", read_seconds);
  std::printf("processing:         %.3f s, %.2f Mpps, %.2f Gbit/s\n", process_seconds,
              static_cast<double>(total) / process_seconds / 1e6,
              static_cast<double>(wire_bytes) * 8 / process_seconds / 1e9);
  return 0;
}

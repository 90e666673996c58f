// Arbitrary bytes as a capture file opened through the pcap back end ("pcap:<file>"), read to its
// end once handing out pointers and once copying, with or without a filter. Any read outside what
// libpcap or the back end hands out shows up under AddressSanitizer; the harness also aborts when
// a packet is longer than the handle's capture length, when the two reads disagree, or when a
// packet the handle did not cut short fails the handle's filter.
//
// The choices come from header fields that readers ignore, so that every seed stays a capture file
// any tool reads: byte 8 (time zone) picks the filter, byte 12 (accuracy) the capture length asked
// for and byte 13 the copy buffer.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "fuzz_receive.h"
#include "quiet_stdio.h"
#include "tarvex.h"

namespace {

const char* const kFilters[] = {nullptr, "tcp port 80", "udp or icmp", "vlan and ip"};
constexpr uint32_t kCaplens[] = {262144, 1518, 96};  // the back end takes at most 65535
constexpr u_int kBuffers[] = {16384, 200, 1};

// Each filter as the back end compiles it; whether a program accepts a packet does not depend on
// the snapshot length.
struct Programs {
  bpf_program list[std::size(kFilters)] = {};
  Programs() {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    for (size_t i = 1; i < std::size(list); i++)
      if (pcap_compile(dead, &list[i], kFilters[i], 1, 0xffffff00) != 0) abort();
    pcap_close(dead);
  }
  ~Programs() {
    for (bpf_program& p : list) pcap_freecode(&p);
  }
};

const bpf_program* program(size_t which) {
  static Programs programs;
  return &programs.list[which];
}

struct Read {
  bool opened = false;
  uint32_t caplen = 0;  // the handle's
  std::vector<ReceivedPacket> packets;
};

Read read_file(const std::string& device, uint32_t caplen, const char* filter, u_int buffer_len) {
  QuietStdio quiet;  // a refused file, or a read that fails, says why
  Read out;
  tarvex* ring = tarvex_open(device.c_str(), caplen, 0);
  if (ring == nullptr) return out;
  out.opened = true;
  out.caplen = tarvex_get_caplen(ring);
  if (filter != nullptr && tarvex_set_bpf_filter(ring, const_cast<char*>(filter)) != 0) abort();
  if (tarvex_enable_ring(ring) != 0) abort();
  out.packets = receive_all(ring, buffer_len);
  tarvex_stat stats{};
  if (tarvex_stats(ring, &stats) != 0 || stats.recv != out.packets.size() || stats.drop != 0) abort();
  tarvex_close(ring);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInputFile file("pcap_file", data, size);
  if (file.fd < 0) return 0;
  const size_t filter = size > 8 ? data[8] % std::size(kFilters) : 0;
  const uint32_t caplen = kCaplens[size > 12 ? data[12] % std::size(kCaplens) : 0];
  const u_int buffer_len = kBuffers[size > 13 ? data[13] % std::size(kBuffers) : 0];
  const std::string device = std::string("pcap:") + file.path;

  const Read zero_copy = read_file(device, caplen, kFilters[filter], 0);
  const Read copied = read_file(device, caplen, kFilters[filter], buffer_len);
  if (zero_copy.opened != copied.opened) abort();
  for (const ReceivedPacket& p : zero_copy.packets) {
    if (p.caplen > zero_copy.caplen) abort();
    // A packet the handle cut to its capture length was filtered on more bytes than it shows.
    if (filter != 0 && p.caplen < zero_copy.caplen &&
        bpf_filter(program(filter)->bf_insns, p.bytes.data(), p.len, p.caplen) == 0)
      abort();
  }
  check_same_packets(zero_copy.packets, copied.packets, buffer_len);
  return 0;
}

// Arbitrary bytes as the one packet file, without index, of a dump replayed by the timeline back
// end ("timeline:<dump>") over a range within its slot, with or without a filter, read to its end
// once handing out pointers and once copying. A damaged dump file comes from outside: any read
// outside what the extraction hands out shows up under AddressSanitizer, and the harness aborts
// when a packet lies outside the range or fails the filter, or when the two reads disagree.
//
// Input that starts with the compressed file's magic is named as a compressed file, anything else
// as a plain one. As in the pcap file target, header fields that readers ignore choose: byte 8
// the filter, byte 12 the handle's capture length and byte 13 the copy buffer.
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "fuzz_receive.h"
#include "quiet_stdio.h"
#include "tarvex.h"
#include "zpak.h"

namespace {

// The slot of 2020-01-01 10:00 UTC; the range leaves out its first second and its last five
// minutes, so that packets before and after it are read and passed over.
constexpr time_t kSlot = 1577872800, kBegin = kSlot + 1, kEnd = kSlot + 300;
const char* const kRange = "start 2020-01-01 10:00:01 and end 2020-01-01 10:05:00";
const char* const kFilters[] = {nullptr, "tcp port 80", "udp or icmp", "vlan and ip"};
constexpr uint32_t kCaplens[] = {16384, 96};
constexpr u_int kBuffers[] = {16384, 200, 1};

// Slot directories are named, and range texts read, in local time.
struct Dump {
  Dump() {
    setenv("TZ", "UTC", 1);
    tzset();
    slot = dump_fixture::slot_path(root.path(), kSlot);
    dump_fixture::make_dirs(slot);
  }
  dump_fixture::TempDir root;
  std::string slot;
  std::string device = "timeline:" + root.path();
};

// Each filter as the back end compiles it for a handle of each capture length.
struct Programs {
  bpf_program list[std::size(kCaplens)][std::size(kFilters)] = {};
  Programs() {
    for (size_t c = 0; c < std::size(kCaplens); c++) {
      pcap_t* dead = pcap_open_dead(DLT_EN10MB, int(kCaplens[c]));
      for (size_t f = 1; f < std::size(kFilters); f++)
        if (pcap_compile(dead, &list[c][f], kFilters[f], 0, 0) != 0) abort();
      pcap_close(dead);
    }
  }
  ~Programs() {
    for (auto& row : list)
      for (bpf_program& p : row) pcap_freecode(&p);
  }
};

const bpf_program* program(size_t filter, size_t caplen) {
  static Programs programs;
  return &programs.list[caplen][filter];
}

std::vector<ReceivedPacket> replay(const Dump& dump, uint32_t caplen, const char* filter, u_int buffer_len) {
  tarvex* ring = tarvex_open(dump.device.c_str(), caplen, 0);
  if (ring == nullptr) abort();
  std::string text = kRange;
  if (filter != nullptr) text = text + " and " + filter;
  if (tarvex_set_bpf_filter(ring, text.data()) != 0) abort();
  if (tarvex_enable_ring(ring) != 0) abort();
  std::vector<ReceivedPacket> packets;
  {
    QuietStdio quiet;  // the extraction's complaints about the file
    packets = receive_all(ring, buffer_len);
  }
  tarvex_stat stats{};
  if (tarvex_stats(ring, &stats) != 0 || stats.recv != packets.size()) abort();
  tarvex_close(ring);
  return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Dump dump;
  uint32_t magic = 0;
  if (size >= 4) std::memcpy(&magic, data, 4);
  const std::string path = dump.slot + "/" + std::to_string(kSlot) + (magic == ZPAK_MAGIC ? ".1.zpak" : ".1.pcap");
  dump_fixture::write_file(path, std::vector<uint8_t>(data, data + size));

  const size_t filter = size > 8 ? data[8] % std::size(kFilters) : 0;
  const size_t caplen = size > 12 ? data[12] % std::size(kCaplens) : 0;
  const u_int buffer_len = kBuffers[size > 13 ? data[13] % std::size(kBuffers) : 0];
  const std::vector<ReceivedPacket> zero_copy = replay(dump, kCaplens[caplen], kFilters[filter], 0);
  for (const ReceivedPacket& p : zero_copy) {
    if (p.sec < kBegin || p.sec > kEnd) abort();
    if (filter != 0 && bpf_filter(program(filter, caplen)->bf_insns, p.bytes.data(), p.len, p.caplen) == 0) abort();
  }
  check_same_packets(zero_copy, replay(dump, kCaplens[caplen], kFilters[filter], buffer_len), buffer_len);
  unlink(path.c_str());
  return 0;
}

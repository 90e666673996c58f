// Writes the seeds of the dump and capture file fuzz targets from the fixture writer:
//   make_fuzz_seeds <zpak reader seed dir> <block codec seed dir> <index file seed dir>
//                   <timeline replay seed dir> <pcap file seed dir>
// Seeds stay small, since the replay runs every truncation of each.
#include <cstdio>
#include <string>

#include "dump_fixture.h"
#include "index_fuzz_packets.h"

using namespace dump_fixture;

namespace {

std::vector<Packet> small_packets(size_t count, uint32_t seed) {
  std::vector<Packet> packets = packet_train(count, 1580000000, 250, 90, seed);
  return packets;
}

std::vector<uint8_t> block_seed(Codec codec, uint16_t capacity, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> seed{static_cast<uint8_t>(codec), static_cast<uint8_t>(capacity), static_cast<uint8_t>(capacity >> 8)};
  const std::vector<uint8_t> block = compress_block(codec, plain.data(), plain.size());
  seed.insert(seed.end(), block.begin(), block.end());
  return seed;
}

// A plain capture file with the choices of the timeline replay and pcap file targets written into
// the header fields readers ignore: filter (byte 8), capture length (byte 12), copy buffer (byte 13).
std::vector<uint8_t> capture_seed(const std::vector<Packet>& packets, const PcapFormat& format, uint8_t filter,
                                  uint8_t caplen, uint8_t buffer) {
  std::vector<uint8_t> bytes = pcap_file(packets, format);
  bytes[8] = filter;
  bytes[12] = caplen;
  bytes[13] = buffer;
  return bytes;
}

// Ethernet, IPv4 over TCP to port 80, UDP, ICMP and a VLAN-tagged UDP frame, a second apart from
// the first second of the timeline target's slot on; the last lies past its range.
std::vector<Packet> capture_packets(uint32_t slot) {
  auto packet = [](uint32_t sec, std::vector<uint8_t> frame) {
    Packet p;
    p.sec = sec;
    p.frac = 1000 + sec % 7;
    p.data = std::move(frame);
    return p;
  };
  return {packet(slot, ipv4_frame(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 5353, 53, 12, 0, 1)),
          packet(slot + 1, ipv4_frame(6, {10, 0, 0, 1}, {10, 0, 0, 2}, 40000, 80, 30, 0, 2)),
          packet(slot + 2, ipv4_frame(17, {10, 0, 0, 3}, {10, 0, 0, 4}, 1234, 53, 40, 0, 3)),
          packet(slot + 3, ipv4_frame(1, {10, 0, 0, 5}, {10, 0, 0, 6}, 0, 0, 24, 0, 4)),
          packet(slot + 4, ipv4_frame(17, {10, 0, 1, 1}, {10, 0, 1, 2}, 2000, 2001, 20, 5, 5)),
          packet(slot + 5, ipv4_frame(6, {10, 0, 1, 3}, {10, 0, 1, 4}, 80, 40001, 16, 7, 6)),
          packet(slot + 400, ipv4_frame(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 5353, 53, 12, 0, 7))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <zpak reader seed dir> <block codec seed dir> <index file seed dir> <timeline replay seed dir> "
                 "<pcap file seed dir>\n",
                 argv[0]);
    return 2;
  }
  const std::string zpak_dir = argv[1], block_dir = argv[2], index_dir = argv[3], timeline_dir = argv[4],
                    pcap_dir = argv[5];
  const std::vector<Packet> packets = small_packets(6, 1);
  const std::vector<uint8_t> plain = pcap_file(packets);
  const std::vector<uint64_t> offsets = record_offsets(packets);

  write_file(zpak_dir + "/mixed.zpak", zpak_file(plain, {160, {}, {Codec::snappy, Codec::lzf, Codec::stored}}).bytes);
  write_file(zpak_dir + "/header_cut.zpak", zpak_file(plain, {0, {offsets[2] - 24 + 9}, {Codec::lzf}}).bytes);
  write_file(zpak_dir + "/data_cut.zpak", zpak_file(plain, {0, {offsets[1] - 24 + 30, offsets[4] - 24 + 17}, {Codec::snappy}}).bytes);
  write_file(zpak_dir + "/swapped_nano.zpak", zpak_file(pcap_file(small_packets(4, 2), {true, true}), {200, {}, {Codec::stored}}).bytes);
  write_file(zpak_dir + "/no_chunks.zpak", zpak_file(pcap_file({})).bytes);
  std::vector<Packet> lying = small_packets(3, 3);
  lying[1].caplen = 20000;
  write_file(zpak_dir + "/caplen_too_big.zpak", zpak_file(pcap_file(lying), {120, {}, {Codec::snappy}}).bytes);
  write_file(zpak_dir + "/plain.pcap", plain);

  const std::vector<uint8_t> sample(plain.begin() + 24, plain.begin() + 24 + 200);
  write_file(block_dir + "/stored", block_seed(Codec::stored, 200, sample));
  write_file(block_dir + "/lzf", block_seed(Codec::lzf, 200, sample));
  write_file(block_dir + "/lzf_short", block_seed(Codec::lzf, 150, sample));
  write_file(block_dir + "/snappy", block_seed(Codec::snappy, 256, sample));
  write_file(block_dir + "/snappy_short", block_seed(Codec::snappy, 199, sample));

  // Indexes of the index fuzz target's packet file.
  std::vector<Packet> indexed = index_fuzz_packets();
  indexed[2].digest = digest_of(indexed[2].data);
  indexed[2].digest->l7 = {3, 0};
  const uint64_t size = pcap_file(indexed).size();
  write_file(index_dir + "/v7", index_file(indexed, size, {.version = 7}));
  write_file(index_dir + "/v5_lzf_times", index_file(indexed, size, {.version = 5, .codec = Codec::lzf, .times = true}));
  write_file(index_dir + "/v7_inner_stored", index_file(indexed, size, {.version = 7, .type = 1, .codec = Codec::stored}));
  write_file(index_dir + "/v7_ports_l7_bitmaps",
             index_file(indexed, size, {.version = 7, .bitmaps = kPortBitmap | kL7Bitmap, .bitmap_codec = Codec::lzf}));
  write_file(index_dir + "/v5_net_bitmaps", index_file(indexed, size, {.version = 5, .bitmaps = kNet24Bitmap}));

  // Capture files, each one for both the timeline replay and the pcap file target.
  const std::vector<Packet> capture = capture_packets(1577872800);  // 2020-01-01 10:00 UTC
  std::vector<Packet> over_snaplen = capture;
  over_snaplen[2].data = ipv4_frame(17, {10, 0, 0, 3}, {10, 0, 0, 4}, 1234, 53, 160, 0, 3);
  std::vector<Packet> nanosecond = capture;
  for (Packet& p : nanosecond) p.frac = p.frac * 1000 + 789;
  const std::vector<Packet> in_range(capture.begin(), capture.end() - 1);
  const std::vector<uint8_t> mixed = capture_seed(capture, {}, 0, 0, 0), cut = capture_seed(in_range, {}, 3, 1, 1);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } captures[] = {
      {"mixed.pcap", mixed},
      {"tcp80_nano_swapped.pcap", capture_seed(nanosecond, {.nanosecond = true, .swapped = true}, 1, 1, 1)},
      {"vlan_cut_short.pcap", cut_to(cut, cut.size() - 10)},  // inside the tagged frame's data
      {"caplen_over_snaplen.pcap", capture_seed(over_snaplen, {.snaplen = 128}, 2, 2, 2)},
  };
  for (const auto& c : captures) {
    write_file(timeline_dir + "/" + c.name, c.bytes);
    write_file(pcap_dir + "/" + c.name, c.bytes);
  }
  write_file(timeline_dir + "/mixed.zpak", zpak_file(mixed, {200, {}, {Codec::snappy, Codec::lzf}}).bytes);
  return 0;
}

// Writes the seeds of the dump fuzz targets from the fixture writer:
//   make_fuzz_seeds <zpak reader seed dir> <block codec seed dir> <index file seed dir>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <zpak reader seed dir> <block codec seed dir> <index file seed dir>\n", argv[0]);
    return 2;
  }
  const std::string zpak_dir = argv[1], block_dir = argv[2], index_dir = argv[3];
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
  return 0;
}

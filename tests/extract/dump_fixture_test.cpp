// The fixture writer is what every extraction test stands on: these cases hold it to the byte
// layouts of the files it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <tvx/bytes.h>

#include "dump_fixture.h"

using namespace dump_fixture;
using Bytes = std::vector<uint8_t>;

namespace {

TEST(DumpFixture, PcapHeadersInBothByteOrders) {
  const std::vector<Packet> packets = packet_train(3, 1580000000);
  const Bytes micro = pcap_file(packets), nano_swapped = pcap_file(packets, {true, true});
  EXPECT_EQ(tvx::load_host<uint32_t>(micro.data()), 0xA1B2C3D4u);
  EXPECT_EQ(tvx::load_host<uint32_t>(nano_swapped.data()), 0x4D3CB2A1u);
  // Offset 16 of the global header holds the snapshot length, written as 16384.
  EXPECT_EQ(tvx::load_host<uint32_t>(micro.data() + 16), 16384u);
  // The first record header starts at 24, after the global header; its caplen field is 8 bytes in.
  EXPECT_EQ(tvx::load_host<uint32_t>(micro.data() + 24 + 8), packets[0].data.size());
  // In the swapped file the same field reads byte-reversed, so it is swapped back before
  // comparing.
  EXPECT_EQ(__builtin_bswap32(tvx::load_host<uint32_t>(nano_swapped.data() + 24 + 8)), packets[0].data.size());
  // The offsets list ends with the end of the last record, which must be the file's size.
  EXPECT_EQ(record_offsets(packets).back(), micro.size());
}

TEST(DumpFixture, DigestsOfFrames) {
  // The trailing 42 ends up as the digest's first VLAN id; type 2 marks IPv4, 3 IPv6 and 0 the ARP
  // frame below.
  const Digest udp = digest_of(ipv4_frame(17, {10, 1, 2, 3}, {10, 4, 5, 6}, 1000, 53, 10, 42));
  EXPECT_EQ(udp.outer.type, 2);
  EXPECT_EQ(udp.outer.sport, 1000);
  EXPECT_EQ(udp.vlan[0], 42);
  EXPECT_EQ(udp.outer.dst, (std::array<uint8_t, 4>{10, 4, 5, 6}));
  std::array<uint8_t, 16> a{}, b{};
  a[15] = 1;
  b[12] = 9;
  const Digest icmp6 = digest_of(ipv6_frame(58, a, b, 0, 0, 8));
  EXPECT_EQ(icmp6.outer.type, 3);
  // IPv6 addresses keep only their last 4 bytes: a[15] = 1 gives {0,0,0,1} and b[12] = 9 gives
  // {9,0,0,0}.
  EXPECT_EQ(icmp6.outer.src, (std::array<uint8_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(icmp6.outer.dst, (std::array<uint8_t, 4>{9, 0, 0, 0}));
  EXPECT_EQ(digest_of(arp_frame()).outer.type, 0);
}

TEST(DumpFixture, IndexLayout) {
  Packet p;
  p.sec = 1580000123;
  p.data = ipv4_frame(6, {10, 0, 0, 1}, {10, 0, 0, 2}, 80, 8080, 20);
  Digest d = digest_of(p.data);
  d.vlan = {0x234, 0x561};
  d.l7 = {7, 300};
  p.digest = d;
  // Version 7, type 1, with record times and port and L7 bitmaps stored uncompressed, so offsets
  // below read plain bytes.
  const Bytes index = index_file({p, p}, 4242, {7, 1, Codec::stored, true, false, kPortBitmap | kL7Bitmap, Codec::stored});
  const uint8_t* h = index.data();
  EXPECT_EQ(tvx::load_host<uint32_t>(h), 0x4372D15Cu);
  EXPECT_EQ(tvx::load_host<uint64_t>(h + 16), 4242u);
  // Record block length: 2 records of 54 bytes, the last 8 of each holding the record time.
  EXPECT_EQ(tvx::load_host<uint32_t>(h + 36), 2 * (46 + 8u));
  EXPECT_EQ(tvx::load_host<uint32_t>(h + 40), p.sec);
  EXPECT_EQ(tvx::load_host<uint32_t>(h + 56), kPortBitmap | kL7Bitmap | kRecordTimes);
  // Bitmap block: 8192 bytes for ports (one bit each of 65536) plus 32 for the low byte of the L7
  // id.
  EXPECT_EQ(tvx::load_host<uint32_t>(h + 68), 8192u + 32u);
  const uint8_t* bitmaps = h + 72;
  // Port 8080 is bit 0 of byte 1010; L7 id 300 keeps 300 & 0xFF = 44, bit 4 of byte 5 of the L7
  // bitmap.
  EXPECT_TRUE(bitmaps[8080 / 8] & (1 << (8080 % 8)));
  EXPECT_TRUE(bitmaps[8192 + (300 & 0xFF) / 8] & (1 << (300 % 8)));
  const uint8_t* r = bitmaps + 8192 + 32;
  EXPECT_EQ(tvx::load_host<uint16_t>(r), p.data.size());
  // Two 12-bit VLAN ids packed little-endian into 3 bytes: 0x561234 gives 34 12 56.
  EXPECT_EQ(Bytes(r + 5, r + 8), (Bytes{0x34, 0x12, 0x56}));
  EXPECT_EQ(tvx::load_be16(r + 10), 8080);
  EXPECT_EQ(tvx::load_host<uint16_t>(r + 22), 300);
  EXPECT_EQ(tvx::load_host<uint32_t>(r + 46), p.sec);
  EXPECT_EQ(index_stride(5, 0, false), 20u);
  // Header 72, bitmaps 8224, two 54-byte records.
  EXPECT_EQ(index.size(), 72 + 8192 + 32 + 2 * 54u);
}

TEST(DumpFixture, SlotDirectoriesInLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  setenv("TZ", "XST-5:30", 1);  // UTC+05:30: local minutes differ from UTC ones
  tzset();
  // 04:30 UTC plus 450 s is 10:07:30 local, which must fall in the 10/00 directory.
  EXPECT_EQ(slot_path("/d", 1577853000 + 450), "/d/2020/01/01/10/00");  // 04:30 UTC + 7:30
  // Restored and re-read so later tests see the process's own zone.
  if (saved) setenv("TZ", old.c_str(), 1); else unsetenv("TZ");
  tzset();

  TempDir root;
  // With a link target the file is written elsewhere and symlinked into its slot directory, and
  // the index is still created.
  const WrittenFile w = add_to_dump(root.path(), 1580000000, {.name = "1580000000.1.zpak", .packets = packet_train(5, 1580000000),
                                                              .index = IndexFormat{}, .link_target = root / "elsewhere"});
  EXPECT_TRUE(std::filesystem::is_symlink(w.path));
  EXPECT_EQ(std::filesystem::path(w.path).parent_path(), slot_path(root.path(), 1580000000));
  EXPECT_TRUE(std::filesystem::exists(w.index_path));
}

}  // namespace

// Timeline extraction over fixture dumps: the packets of a time range and filter, compared byte
// for byte with what libpcap finds in the equivalent plain files; the walk over slot directories
// and files; and damaged, shrinking or oddly named files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "extract_test_util.h"

namespace {

using namespace extract_test;

// A dump under construction: the files in the order a timeline reads them, with their plain form.
class Dump : public testing::Test {
 protected:
  void TearDown() override {
    extract_set_debug_level(0);
    extract_toggle_files_list_only(0);
  }

  // Adds a file to the slot of its first packet (or of t0), named "<first second>.<n><name>" when
  // name is only an extension.
  WrittenFile add(DumpFile file, int n = 1) {
    const time_t first = file.packets.empty() ? t0_ : file.packets.front().sec;
    if (file.name[0] == '.') file.name = std::to_string(first) + "." + std::to_string(n) + file.name;
    WrittenFile written = add_to_dump(root_.path(), first, file);
    files_.push_back(written.plain);
    return written;
  }

  // libpcap's packets of the files, in order; files without index count as much as the others.
  std::vector<Bytes> reference(const std::string& filter, time_t begin, time_t end) const {
    return libpcap_reference(files_, filter, begin, end);
  }

  std::vector<Bytes> extract(const std::string& filter, time_t begin, time_t end) {
    Selection selection(filter);
    Timeline t(selection.open(root_.path(), begin, end));
    EXPECT_TRUE(t) << filter;
    return t ? drain(t.get()) : std::vector<Bytes>{};
  }

  FixedZone zone_;
  TempDir root_;
  std::vector<Bytes> files_;
  const time_t t0_ = local_time("2020-01-01 10:00:00");
};

TEST_F(Dump, SameAsLibpcapForEveryFormatAndFilter) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  const uint32_t every_bitmap = kMacBitmap | kPortBitmap | kNet24Bitmap | kHostBitmap | kL7Bitmap;
  const std::vector<Packet> first = packet_train(400, t0 + 1, 20000, 1514, 1);
  add({.name = ".pcap", .packets = first, .index = IndexFormat{.version = 7}});
  add({.name = ".zpak", .packets = packet_train(400, t0 + 300, 15000, 1514, 2), .format = {.nanosecond = true},
       .layout = {.chunk_plain = 4096, .codecs = {Codec::snappy, Codec::lzf, Codec::stored}},
       .index = IndexFormat{.version = 5, .codec = Codec::lzf, .times = true}});
  add({.name = ".pcap", .packets = packet_train(300, t0 + 600, 10000, 1514, 3), .format = {.swapped = true},
       .index = IndexFormat{.version = 7, .type = 1, .times = true, .swapped_times = true, .bitmaps = every_bitmap}});
  add({.name = ".zpak", .packets = packet_train(300, t0 + 700, 10000, 1514, 4), .format = {.nanosecond = true, .swapped = true},
       .layout = {.chunk_plain = 20000}});
  add({.name = ".zpak", .packets = packet_train(500, t0 + 1200, 4000, 9000, 5),
       .layout = {.chunk_plain = 65536, .codecs = {Codec::lzf}},
       .index = IndexFormat{.version = 7, .bitmaps = every_bitmap, .bitmap_codec = Codec::lzf}});

  char mac[40];
  const uint8_t* src = first[3].data.data() + 6;
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", src[0], src[1], src[2], src[3], src[4], src[5]);
  const std::string filters[] = {
      "",
      "udp port 53",
      "host 10.0.1.2",
      "src host 10.0.2.3 or dst port 443",
      "not port 53",
      "tcp and not host 10.0.3.4",
      "ip6",
      "ip6 host 2001:db8::a00:5",
      "ip6 host 2001:db9::a00:5",  // the same last 32 bits: the digests cannot tell the two apart
      "ip6 net 2001:db8::/32 and udp",
      "portrange 10000-30000",
      "net 192.168.1.0/24",
      "net 10.0.0.0/8 and portrange 50-60",
      "portrange 440-450",
      "vlan",
      std::string("ether src ") + mac,
      std::string("not ether src ") + mac + " and udp",
  };
  const struct {
    time_t begin, end;
  } windows[] = {{t0_, t0_ + 1800}, {t0_ + 5, t0_ + 604}, {t0_ + 1201, t0_ + 1202}};
  for (const auto& w : windows) {
    for (const std::string& filter : filters) {
      const std::vector<Bytes> expected = reference(filter, w.begin, w.end);
      const std::vector<Bytes> got = extract(filter, w.begin, w.end);
      EXPECT_EQ(got.size(), expected.size()) << "'" << filter << "' " << w.begin - t0_ << "-" << w.end - t0_;
      EXPECT_TRUE(got == expected) << "'" << filter << "' " << w.begin - t0_ << "-" << w.end - t0_;
    }
  }
}

// Files whose index is missing, damaged or describes another file are read through the program,
// every packet decided by it.
TEST_F(Dump, FilesWithoutAUsableIndexAreFilteredByTheProgram) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  add({.name = ".pcap", .packets = packet_train(200, t0 + 1, 10000, 1514, 31)});
  add({.name = ".zpak", .packets = packet_train(200, t0 + 5, 10000, 1514, 32), .index = IndexFormat{},
       .index_faults = {.magic = 0x12345678}}, 2);
  add({.name = ".pcap", .packets = packet_train(200, t0 + 9, 10000, 1514, 33), .index = IndexFormat{},
       .cut_index = 30}, 3);
  add({.name = ".pcap", .packets = packet_train(200, t0 + 13, 10000, 1514, 34), .index = IndexFormat{},
       .index_faults = {.packet_file_size = 24}}, 4);
  add({.name = ".pcap", .packets = packet_train(200, t0 + 17, 10000, 1514, 35), .index = IndexFormat{},
       .index_faults = {.record_stored_len = 1u << 30}}, 5);
  for (const char* filter : {"udp port 53", "not port 53 and not host 10.0.1.2", "ip6 net 2001:db8::/32", "vlan"}) {
    const std::vector<Bytes> expected = reference(filter, t0_ + 3, t0_ + 18);
    EXPECT_GT(expected.size(), 10u) << filter;
    EXPECT_LT(expected.size(), reference("", t0_ + 3, t0_ + 18).size()) << filter;
    // Whether or not the caller asks the program to confirm what digests select.
    for (uint8_t confirm : {1, 0}) {
      Selection selection(filter);
      Timeline t(timeline_extract_open(root_.path().c_str(), t0_ + 3, t0_ + 18, selection.tree.get(), selection.bpf(), confirm));
      ASSERT_TRUE(t);
      const std::vector<Bytes> got = drain(t.get());
      EXPECT_EQ(got.size(), expected.size()) << filter << " confirm " << int(confirm);
      EXPECT_TRUE(got == expected) << filter << " confirm " << int(confirm);
    }
  }
}

TEST(Epochsort, NumbersWhereBothNamesHaveThem) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"1580000000.2.pcap", "1580000000.10.pcap", -1},
      {"1580000001.1.pcap", "1580000000.10.pcap", 1},
      {"1580000000.3.zpak", "1580000000.3.pcap", 0},
      {"b.pcap", "a.pcap", 1},
      {"a.pcap", "b.pcap", -1},
      {"1580000000.pcap", "1580000001.1.pcap", -1},   // one dot only: names compared
      {".1.2.pcap", "0.1.2.pcap", -1},                // leading dot: names compared
      {"1..pcap", "2.1.pcap", -1},                    // empty second field: names compared
      {"4294967297.1.pcap", "2.1.pcap", -1},          // truncated to 32 bits: 1 < 2
  };
  for (const Case& c : cases) {
    dirent a{}, b{};
    std::snprintf(a.d_name, sizeof a.d_name, "%s", c.a);
    std::snprintf(b.d_name, sizeof b.d_name, "%s", c.b);
    const dirent *pa = &a, *pb = &b;
    EXPECT_EQ(epochsort(&pa, &pb), c.order) << c.a << " " << c.b;
    EXPECT_EQ(epochsort(&pb, &pa), -c.order) << c.b << " " << c.a;
  }
}

Packet at(uint32_t second, uint32_t usec, uint32_t seed = 0) {
  Packet p;
  p.sec = second;
  p.frac = usec;
  p.data = ipv4_frame(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 53, 40, 0, seed);
  return p;
}

// The slot of the first second is found by rounding down; the slot that starts at the last second
// is read, since that second belongs to the range.
TEST_F(Dump, SlotsOfTheRangeIncludeBothEnds) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  add({.name = ".pcap", .packets = {at(t0 + 449, 0, 1), at(t0 + 451, 0, 2), at(t0 + 500, 0, 3)}});
  add({.name = ".pcap", .packets = {at(t0 + 600, 0, 4), at(t0 + 600, 999999, 5), at(t0 + 601, 0, 6)}});
  EXPECT_EQ(extract("", t0_ + 450, t0_ + 600).size(), 4u);  // 10:07:30 to 10:10:00
  EXPECT_EQ(extract("", t0_ + 450, t0_ + 599).size(), 2u);
  EXPECT_EQ(extract("", t0_ + 600, t0_ + 600).size(), 2u);
  EXPECT_EQ(extract("udp", t0_, t0_ + 600).size(), 5u);  // files without index: the program decides
}

// When local time falls back, the slot directories of the repeated hour are named twice; each is
// read once, and every packet of both hours comes back once.
TEST(FallBack, RepeatedSlotDirectoryIsReadOnce) {
  FixedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TempDir root;
  const uint32_t a = 1603584300, b = a + 3600;  // 2020-10-25 02:05 CEST (00:05 UTC), and 02:05 CET
  ASSERT_EQ(slot_path(root.path(), a), slot_path(root.path(), b));
  add_to_dump(root.path(), a, {.name = std::to_string(a) + ".1.pcap", .packets = {at(a, 0, 1), at(a + 1, 0, 2)}});
  add_to_dump(root.path(), b, {.name = std::to_string(b) + ".1.pcap", .packets = {at(b, 0, 3), at(b + 1, 0, 4)}});
  Timeline t(timeline_extract_open(root.path().c_str(), a - 3600, b + 3600, nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  const std::vector<Bytes> got = drain(t.get());
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 1; i < got.size(); i++) EXPECT_NE(got[i], got[i - 1]);
}

// A range of centuries over a dump of two days is walked by the years, months, days and hours
// that exist, not ten minutes at a time.
TEST_F(Dump, LongRangeOverMissingYears) {
  const uint32_t a = static_cast<uint32_t>(local_time("2020-01-01 10:05:00"));
  const uint32_t b = static_cast<uint32_t>(local_time("2021-06-30 23:55:00"));
  add({.name = ".pcap", .packets = {at(a, 0, 1)}});
  add({.name = ".pcap", .packets = {at(b, 0, 2)}});
  EXPECT_EQ(extract("", local_time("1990-01-01 00:00:00"), local_time("9999-12-31 23:59:59")).size(), 2u);
  EXPECT_EQ(extract("", b, b).size(), 1u);
}

TEST_F(Dump, FilesThatEndEarlyOrHoldNothing) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  std::vector<Packet> cut = packet_train(10, t0 + 10, 1000, 200, 8);
  const std::vector<uint64_t> offsets = record_offsets(cut);
  add({.name = "header_only.pcap"});  // not named by epoch: sorted by name
  extract_set_debug_level(1);
  testing::internal::CaptureStderr();
  add({.name = ".pcap", .packets = cut, .cut_file = offsets[6] + 20}, 1);  // record 6 runs past the end
  add({.name = ".pcap", .packets = {at(t0 + 20, 0, 9)}}, 2);
  add({.name = ".pcap", .packets = {at(t0 + 21, 0, 10)}, .cut_file = 23}, 3);
  add({.name = ".zpak", .packets = {at(t0 + 22, 0, 11)}, .cut_file = 40}, 4);
  add({.name = ".pcap", .packets = {at(t0 + 23, 0, 12)}}, 5);
  std::vector<Bytes> got = extract("", t0_, t0_ + 60);
  const std::string printed = testing::internal::GetCapturedStderr();
  // The header-only file and the cut ones yield what they hold whole: 6 + 1 + 0 + 0 + 1.
  ASSERT_EQ(got.size(), 8u);
  const std::vector<Bytes> first = libpcap_reference({pcap_file(cut)}, "");
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(got[i], first[i]) << i;
  EXPECT_NE(printed.find("Warning: empty PCAP file"), std::string::npos) << printed;
}

// A record of captured length 0 is a packet like any other: it does not end the extraction.
TEST_F(Dump, ZeroLengthPacketDoesNotEndTheRange) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  Packet empty;
  empty.sec = t0 + 2;
  empty.wire_len = 60;
  add({.name = ".pcap", .packets = {at(t0 + 1, 0, 1), empty, at(t0 + 3, 0, 2)}});
  add({.name = ".pcap", .packets = {at(t0 + 4, 0, 3)}}, 2);
  Timeline t(timeline_extract_open(root_.path().c_str(), t0_, t0_ + 60, nullptr, nullptr, 0));
  ASSERT_TRUE(t);
  const zpak_record_header* record;
  const uint8_t* data;
  std::vector<int> lengths;
  int n;
  while ((n = timeline_extract_next(t.get(), &record, &data, nullptr)) > 0 || record != nullptr) lengths.push_back(n);
  EXPECT_EQ(lengths, (std::vector<int>{82, 0, 82, 82}));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(timeline_extract_next(t.get(), &record, &data, nullptr), 0);
  EXPECT_EQ(record, nullptr);
}

TEST_F(Dump, TimesInTheFilesPrecision) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  add({.name = ".pcap", .packets = {at(t0 + 1, 250000, 1)}});
  // Index records with times: the packet's time still comes from its record, to the nanosecond.
  add({.name = ".zpak", .packets = {at(t0 + 2, 123456789, 2)}, .format = {.nanosecond = true, .swapped = true},
       .index = IndexFormat{.times = true, .swapped_times = true}}, 2);
  Timeline t(timeline_extract_open(root_.path().c_str(), t0_, t0_ + 60, nullptr, nullptr, 0));
  const zpak_record_header* record;
  const uint8_t* data;
  uint64_t ns = 0;
  ASSERT_GT(timeline_extract_next(t.get(), &record, &data, &ns), 0);
  EXPECT_EQ(ns, (uint64_t{t0} + 1) * 1000000000 + 250000000);
  ASSERT_GT(timeline_extract_next(t.get(), &record, &data, &ns), 0);
  EXPECT_EQ(ns, (uint64_t{t0} + 2) * 1000000000 + 123456789);
  uint32_t magic;
  std::memcpy(&magic, timeline_extract_header(t.get()), 4);
  EXPECT_EQ(magic, __builtin_bswap32(PCAP_MAGIC_NANO));
}

// The byte order of a file comes from its magic, whatever its first record holds: here an empty
// record, whose length reads the same in both orders.
TEST_F(Dump, ByteOrderFromTheMagic) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  Packet empty;
  empty.sec = t0 + 1;
  for (const char* kind : {".pcap", ".zpak"}) {
    TempDir root;
    const std::vector<Packet> packets = {empty, at(t0 + 2, 0, 1), at(t0 + 3, 0, 2)};
    const WrittenFile file =
        add_to_dump(root.path(), t0, {.name = std::string("1.1") + kind, .packets = packets, .format = {.swapped = true}});
    Timeline t(timeline_extract_open(root.path().c_str(), t0_, t0_ + 60, nullptr, nullptr, 0));
    EXPECT_TRUE(drain(t.get()) == libpcap_reference({file.plain}, "")) << kind;
  }
}

// An index whose digests add up but put one record's length on its neighbour is caught at the
// first record read where they part: nothing from the wrong offset comes back.
TEST_F(Dump, IndexThatStopsAgreeingWithItsFile) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  std::vector<Packet> packets = packet_train(30, t0 + 1, 1000, 600, 11);
  packets[10].digest = digest_of(packets[10].data);
  packets[10].digest->caplen = static_cast<uint16_t>(packets[10].data.size() + 8);
  packets[11].digest = digest_of(packets[11].data);
  packets[11].digest->caplen = static_cast<uint16_t>(packets[11].data.size() - 8);
  add({.name = ".pcap", .packets = packets, .index = IndexFormat{}});
  add({.name = ".pcap", .packets = packet_train(5, t0 + 2, 1000, 600, 12), .index = IndexFormat{}}, 2);
  extract_set_debug_level(1);
  testing::internal::CaptureStderr();
  const std::vector<Bytes> got = extract("udp or tcp or ip6", t0_, t0_ + 60);
  const std::string printed = testing::internal::GetCapturedStderr();
  // Reading stops at packet 10, whose record is not as long as its digest says.
  std::vector<Bytes> expected =
      libpcap_reference({pcap_file({packets.begin(), packets.begin() + 10})}, "udp or tcp or ip6");
  const std::vector<Bytes> second = libpcap_reference({pcap_file(packet_train(5, t0 + 2, 1000, 600, 12))}, "udp or tcp or ip6");
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(got == expected) << got.size() << " " << expected.size();
  EXPECT_NE(printed.find("does not match the pcap file"), std::string::npos) << printed;
}

// The window of plain files follows their sizes within one extraction: a small file, larger ones up
// to past the window's largest size, and a small one again.
TEST_F(Dump, PlainFilesOfGrowingSizes) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  add({.name = ".pcap", .packets = {at(t0 + 1, 0, 1)}}, 1);
  add({.name = ".pcap", .packets = packet_train(40, t0 + 1, 1000, 1514, 2)}, 2);
  add({.name = ".pcap", .packets = packet_train(2500, t0 + 1, 100, 1514, 3)}, 3);
  add({.name = ".pcap", .packets = {at(t0 + 2, 0, 4)}}, 4);
  const std::string large = slot_path(root_.path(), t0_) + "/" + std::to_string(t0 + 1) + ".3.pcap";
  ASSERT_GT(std::filesystem::file_size(large), 1400000u);
  const std::vector<Bytes> got = extract("", t0_, t0_ + 60);
  EXPECT_EQ(got.size(), 2542u);
  EXPECT_TRUE(got == reference("", t0_, t0_ + 60));
}

// Files read through the window or the compressed reader end where they were cut while open.
TEST_F(Dump, FileThatShrinksWhileRead) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  const std::vector<Packet> packets = packet_train(3000, t0 + 1, 100, 1514, 13);
  for (const char* kind : {".pcap", ".zpak"}) {
    TempDir root;
    const WrittenFile file = add_to_dump(root.path(), t0, {.name = std::string("1.1") + kind, .packets = packets,
                                                          .layout = {.chunk_plain = 32768}});
    const std::vector<Bytes> all = libpcap_reference({file.plain}, "");
    Timeline t(timeline_extract_open(root.path().c_str(), t0_, t0_ + 60, nullptr, nullptr, 0));
    ASSERT_TRUE(t);
    std::vector<Bytes> got = drain(t.get(), 100);
    ASSERT_EQ(got.size(), 100u);
    ASSERT_EQ(truncate(file.path.c_str(), 200000), 0);
    const std::vector<Bytes> rest = drain(t.get());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_LT(got.size(), all.size()) << kind;
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], all[i]) << kind << " " << i;
  }
}

TEST_F(Dump, PathsThatDoNotFit) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  const std::string long_root = root_.path() + "/" + std::string(250 - root_.path().size(), 'r');
  make_dirs(long_root);
  EXPECT_EQ(timeline_extract_open(long_root.c_str(), t0_, t0_ + 60, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // The longest name whose index path still fits 255 characters: "<slot>/<name>.idx".
  const size_t longest = 255 - slot_path(root_.path(), t0).size() - 1 - 4;
  const std::string fits = std::to_string(t0 + 1) + ".1." + std::string(longest - 18, 'x') + ".pcap";
  const std::string too_long = std::to_string(t0 + 2) + ".1." + std::string(longest - 17, 'y') + ".pcap";
  ASSERT_EQ(fits.size(), longest);
  add({.name = fits, .packets = {at(t0 + 1, 0, 1)}});
  add({.name = too_long, .packets = {at(t0 + 2, 0, 2)}});
  add({.name = ".pcap", .packets = {at(t0 + 3, 0, 3)}}, 3);
  extract_set_debug_level(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(extract("", t0_, t0_ + 60).size(), 2u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("path too long"), std::string::npos);
}

TEST_F(Dump, FilesListOnlyNamesEachLinkedFileWithAMatchOnce) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  TempDir store;
  add({.name = ".pcap", .packets = packet_train(20, t0 + 1, 1000, 200, 1), .index = IndexFormat{},
       .link_target = store / "a.pcap"});
  add({.name = ".pcap", .packets = {at(t0 + 2, 0, 2)}, .index = IndexFormat{}, .link_target = store / "b.pcap"}, 2);
  add({.name = ".pcap", .packets = packet_train(20, t0 + 3, 1000, 200, 3), .index = IndexFormat{},
       .link_target = store / "c.pcap"}, 3);
  extract_toggle_files_list_only(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(extract("tcp", t0_, t0_ + 60).size(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), store / "a.pcap\n" + store / "c.pcap\n");
}

TEST_F(Dump, Layer7IdsOfVersion7Indexes) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  std::vector<Packet> packets = packet_train(6, t0 + 1, 1000, 200, 21);  // IP packets only
  for (size_t i = 0; i < packets.size(); i++) {
    packets[i].digest = digest_of(packets[i].data);
    packets[i].digest->l7 = {static_cast<uint16_t>(i % 3 == 0 ? 7 : 5), 0};
  }
  add({.name = ".pcap", .packets = packets, .index = IndexFormat{.version = 7}});
  // Without index no program can tell layer-7 ids: that file is skipped, not returned whole.
  add({.name = ".pcap", .packets = packet_train(6, t0 + 2, 1000, 200, 22)}, 2);
  EXPECT_EQ(extract("l7proto 7", t0_, t0_ + 60).size(), 2u);
  EXPECT_EQ(extract("l7proto 5", t0_, t0_ + 60).size(), 4u);
  fexa_toggle_l7_proto_match(nullptr, 0);
}

}  // namespace

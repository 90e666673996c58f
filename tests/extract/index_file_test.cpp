// Opening index files: header checks, sizes that must agree with the packet file and with the
// index file itself, time spans, bitmaps and the bitmap pre-match.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "dump_file.h"
#include "extract_test_util.h"
#include "index_file.h"

namespace {

using namespace extract_test;

// Second of the first packet, also used in the packet file's name.
constexpr uint32_t kFirst = 1580000000;

// out_of_range is the flag index_file_open writes; messages is everything it printed to stderr.
struct Opened {
  int rc, error, out_of_range;
  int block_len;
  std::string messages;
};

// A packet file of 40 packets with the index written from format and faults beside it.
class IndexFile : public testing::Test {
 protected:
  // Level 5 makes index_file_open print the messages the cases look for.
  void SetUp() override { extract_set_debug_level(5); }
  // The filter library's switches are process-wide, so they are returned to off for the next test.
  void TearDown() override {
    extract_set_debug_level(0);
    fexa_toggle_inner_header_match(nullptr, 0);
    fexa_toggle_l7_proto_match(nullptr, 0);
  }

  // Rewrites the packet file and its index for each call; pcap_file_check must pass first because
  // the index is compared with the checked packet file.
  Opened open(const IndexFormat& format, const IndexFaults& faults = {}, std::optional<size_t> cut = {},
              const char* filter = nullptr, time_t begin = 0, time_t end = 0) {
    const std::string path = dir_ / "1580000000.1.pcap";
    write_file(path, plain_);
    Bytes index = dump_fixture::index_file(packets_, plain_.size(), format, faults);
    if (cut) index = cut_to(index, *cut);
    write_file(path + ".idx", index);
    dump_file file;
    std::snprintf(file.path, sizeof file.path, "%s", path.c_str());
    EXPECT_EQ(zpak::pcap_file_check(&file), 0);
    ::index_file idx;
    std::snprintf(idx.path, sizeof idx.path, "%s.idx", path.c_str());
    Tree tree = filter ? parse(filter) : Tree();
    // Starts at -1 so a flag left unwritten is visible.
    int out = -1;
    testing::internal::CaptureStderr();
    // Preset to a value no call sets, so a case sees what index_file_open left in errno, including
    // 0.
    errno = 12345;
    const int rc = zpak::index_file_open(&idx, &file, begin, end, &out, tree.get());
    const int error = errno;
    return {rc, error, out, idx.block_len, testing::internal::GetCapturedStderr()};
  }

  TempDir dir_;
  std::vector<Packet> packets_ = packet_train(40, kFirst, 100000);
  Bytes plain_ = pcap_file(packets_);
};

TEST_F(IndexFile, AcceptedFormats) {
  struct Case {
    const char* name;
    IndexFormat format;
    IndexFaults faults;
  } cases[] = {
      {"v5", {.version = 5}, {}},
      {"v7", {.version = 7}, {}},
      {"v5 inner", {.version = 5, .type = 1}, {}},
      {"v7 inner, times", {.version = 7, .type = 1, .times = true}, {}},
      {"v7 stored", {.version = 7, .codec = Codec::stored}, {}},
      {"v5 lzf", {.version = 5, .codec = Codec::lzf}, {}},
      {"MAC bitmap", {.bitmaps = kMacBitmap}, {}},
      {"every bitmap, lzf", {.bitmaps = kMacBitmap | kPortBitmap | kNet24Bitmap | kHostBitmap | kL7Bitmap, .bitmap_codec = Codec::lzf}, {}},
      {"stored bitmaps", {.bitmaps = kPortBitmap | kL7Bitmap, .bitmap_codec = Codec::stored}, {}},
      {"flag 0x80 alone reads no bitmap", {}, {.extra_flags = 0x80}},
      {"flag 0x20 is not read", {.bitmaps = kHostBitmap}, {.extra_flags = 0x20}},
  };
  for (const Case& c : cases) {
    const Opened o = open(c.format, c.faults);
    EXPECT_EQ(o.rc, 0) << c.name << "\n" << o.messages;
    // The record block length must be the packet count times the stride for that version, type and
    // times setting.
    EXPECT_EQ(o.block_len, static_cast<int>(packets_.size() * index_stride(c.format.version, c.format.type, c.format.times)))
        << c.name;
  }
}

TEST_F(IndexFile, RefusedIndexes) {
  // Length of an intact index, so cutting to whole - 10 removes the end of the record block.
  const size_t whole = dump_fixture::index_file(packets_, plain_.size(), {}).size();
  struct Case {
    const char* name;
    IndexFormat format;
    IndexFaults faults;
    std::optional<size_t> cut;
    const char* message;
  } cases[] = {
      {"empty", {}, {}, 0, "(empty?)"},
      {"short header", {}, {}, 71, "(empty?)"},
      {"magic", {}, {.magic = 0x4372D15D}, {}, "invalid index version 7"},
      {"version 6", {}, {.version = 6}, {}, "invalid index version 6"},
      {"type 2", {}, {.type = 2}, {}, "invalid index type 2"},
      {"packet file size", {}, {.packet_file_size = 1234}, {}, "does not match the pcap file"},
      {"MAC bitmap of 16384 bytes", {.bitmaps = kMacBitmap}, {.bitmap_plain_len = 16384}, {}, "unexpected index bitmap len"},
      {"unsupported bitmap set", {.bitmaps = kMacBitmap}, {.extra_flags = 0x80}, {}, "unsupported bitmaps set"},
      {"bitmaps garbage", {.bitmaps = kPortBitmap}, {.garbage_bitmaps = true}, {}, "bitmap decompression failure"},
      {"bitmap stored length past the file", {.bitmaps = kHostBitmap}, {.bitmap_stored_len = 0x7FFFFFF0}, {}, "failure reading bitmap"},
      {"records garbage", {}, {.garbage_records = true}, {}, "decompression failure"},
      {"record codec 7", {}, {.record_codec = 7}, {}, "decompression failure"},
      {"record block cut", {}, {}, whole - 10, "index too short"},
      {"record stored length past the file", {}, {.record_stored_len = 0x7FFFFFF0}, {}, "index too short"},
      {"stored record block longer than the file", {.codec = Codec::stored}, {.record_plain_len = 0x7FFFFFF0}, {}, "index too short"},
      // A plain length that no packet file of this size needs sizes no allocation.
      {"record plain length beyond the packet file", {}, {.record_plain_len = 0x7FFFFFF0}, {}, "record block of 2147483632 bytes"},
      {"plain length beyond any expansion", {}, {.record_stored_len = 10, .record_plain_len = 2561}, {}, "decompression failure"},
      // The digests must account for every record of the packet file.
      {"a digest fewer", {}, {.cut_record_bytes = 24}, {}, "does not match the pcap file"},
  };
  // Every refusal returns -1 with EINVAL, leaves out_of_range at 0 and prints the expected reason.
  for (const Case& c : cases) {
    const Opened o = open(c.format, c.faults, c.cut);
    EXPECT_EQ(o.rc, -1) << c.name;
    EXPECT_EQ(o.error, EINVAL) << c.name;
    EXPECT_EQ(o.out_of_range, 0) << c.name;
    EXPECT_NE(o.messages.find(c.message), std::string::npos) << c.name << ": " << o.messages;
  }
}

// A digest whose captured length lies makes the digests add up to something else than the file.
TEST_F(IndexFile, DigestLengthsMustAddUpToThePacketFile) {
  // Packet 7's digest claims 4 bytes more than its data, so the digests add up to 4 bytes past the
  // file.
  packets_[7].digest = digest_of(packets_[7].data);
  packets_[7].digest->caplen = static_cast<uint16_t>(packets_[7].data.size() + 4);
  const Opened o = open({});
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.error, EINVAL);
  EXPECT_NE(o.messages.find("does not match the pcap file"), std::string::npos) << o.messages;
}

TEST_F(IndexFile, TimeSpan) {
  // Packet 39 lies at 3.9 s, so the last whole second is kFirst + 3.
  const time_t first = kFirst, last = kFirst + 3;  // 40 packets 0.1 s apart
  struct Case {
    time_t begin, end;
    int rc, out;
  } cases[] = {
      {0, 0, 0, 0},
      {first - 100, first - 1, -1, 1},
      {last + 1, last + 100, -1, 1},
      {first - 100, first, 0, 0},
      {last, last + 100, 0, 0},
      {first + 1, 0, 0, 0},  // one bound alone does not discard
  };
  // Spans wholly before or after the packets give -1 and out_of_range 1; a span touching the first
  // or last second keeps the file, since both bounds are inclusive.
  for (const Case& c : cases) {
    const Opened o = open({}, {}, {}, nullptr, c.begin, c.end);
    EXPECT_EQ(o.rc, c.rc) << c.begin << "-" << c.end;
    EXPECT_EQ(o.out_of_range, c.out) << c.begin << "-" << c.end;
  }
}

TEST_F(IndexFile, BitmapPreMatchOnlyForApproximateFilters) {
  const IndexFormat format{.bitmaps = kNet24Bitmap | kHostBitmap | kPortBitmap};
  // Level 2: the bitmaps show that no packet holds 10.99.99.99 or a port from 1 to 2.
  Opened o = open(format, {}, {}, "host 10.99.99.99 or portrange 1-2");
  // The pre-match rejects the file without an error: rc is -1 but errno is 0 and out_of_range
  // stays 0.
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.out_of_range, 0);
  EXPECT_NE(o.messages.find("do not match the provided filter"), std::string::npos) << o.messages;
  // Level 0: the digests decide; the bitmaps are not asked.
  o = open(format, {}, {}, "host 10.99.99.99");
  EXPECT_EQ(o.rc, 0) << o.messages;
  // Level 2 with a network the bitmaps cannot rule out.
  o = open(format, {}, {}, "net 10.0.0.0/8 and portrange 1-2000");
  // A /8 network spans many /24 bits and a port range up to 2000 reaches used ports, so nothing
  // rules the file out.
  EXPECT_EQ(o.rc, 0) << o.messages;
}

TEST_F(IndexFile, MissingIndex) {
  dump_file file;
  const std::string path = dir_ / "1580000000.2.pcap";
  write_file(path, plain_);
  std::snprintf(file.path, sizeof file.path, "%s", path.c_str());
  ASSERT_EQ(zpak::pcap_file_check(&file), 0);
  ::index_file idx;
  std::snprintf(idx.path, sizeof idx.path, "%s.idx", path.c_str());
  int out = -1;
  testing::internal::CaptureStderr();
  // The packet file exists but no .idx beside it: -1 with ENOENT, out_of_range cleared to 0.
  EXPECT_EQ(zpak::index_file_open(&idx, &file, 0, 0, &out, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: unable to open index file"), std::string::npos);
  EXPECT_EQ(out, 0);
}

}  // namespace

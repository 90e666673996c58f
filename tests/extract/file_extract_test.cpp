// The one-file extraction: every packet, or those an index and a program select, of one plain or
// compressed file; and the files it refuses or stops reading.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "extract_test_util.h"

namespace {

using namespace extract_test;

// Lets unique_ptr close an extraction on every exit path, including failed assertions.
struct FileCloser {
  void operator()(zpak_extract* e) const { zpak_extract_close(e); }
};
using OneFile = std::unique_ptr<zpak_extract, FileCloser>;

// A zero result that still hands back a record is kept, so the last record is not dropped; each is
// normalized by the file's own byte order.
std::vector<Bytes> drain(zpak_extract* e) {
  std::vector<Bytes> out;
  const zpak_record_header* record;
  const uint8_t* data;
  while (zpak_extract_next(e, &record, &data) > 0 || record != nullptr)
    out.push_back(normalized(record, data, header_swapped(zpak_extract_header(e))));
  return out;
}

// RefusedFiles raises the debug level, so TearDown puts it back to 0 for every test.
class OneFileTest : public testing::Test {
 protected:
  void TearDown() override { extract_set_debug_level(0); }
  TempDir dir_;
  std::vector<Packet> packets_ = packet_train(300, 1580000000, 3000, 1514, 31);
};

// Four storage forms (plain, nanosecond and swapped, zpak with mixed chunk codecs, swapped zpak),
// each with an index, must give what libpcap gives on the equivalent plain file.
TEST_F(OneFileTest, EveryFormatWithAndWithoutFilter) {
  struct Case {
    const char* name;
    DumpFile file;
  } cases[] = {
      {"a.pcap", {.name = "a.pcap", .packets = packets_, .index = IndexFormat{}}},
      {"b.pcap swapped nano", {.name = "b.pcap", .packets = packets_, .format = {.nanosecond = true, .swapped = true},
                               .index = IndexFormat{.version = 5, .times = true, .swapped_times = true}}},
      {"c.zpak", {.name = "c.zpak", .packets = packets_, .layout = {.chunk_plain = 7000, .codecs = {Codec::lzf, Codec::snappy}},
                  .index = IndexFormat{.codec = Codec::stored}}},
      {"d.zpak swapped", {.name = "d.zpak", .packets = packets_, .format = {.swapped = true}, .layout = {.chunk_plain = 3000},
                          .index = IndexFormat{.type = 1}}},
  };
  for (const Case& c : cases) {
    const WrittenFile w = write_dump_file(dir_.path(), c.file);
    // The blank filter yields neither tree nor program, so everything comes back; the others go
    // through digests and the program.
    for (const std::string filter : {"", "udp and not port 53", "host 10.0.2.3 or ip6"}) {
      Selection s(filter);
      // The last argument says whether a program is present, so digest matches are confirmed by
      // it.
      OneFile e(zpak_extract_open(w.path.c_str(), w.index_path.c_str(), s.tree.get(), s.bpf(), s.bpf() != nullptr));
      ASSERT_TRUE(e) << c.name;
      EXPECT_TRUE(drain(e.get()) == libpcap_reference({w.plain}, filter)) << c.name << " '" << filter << "'";
    }
  }
}

// Reading the current packet twice must return the same first record, and a full drain afterwards
// still starts from it.
TEST_F(OneFileTest, ReadInPlaceDoesNotAdvance) {
  const WrittenFile w = write_dump_file(dir_.path(), {.name = "a.zpak", .packets = packets_});
  OneFile e(zpak_extract_open(w.path.c_str(), nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(e);
  const std::vector<Bytes> all = libpcap_reference({w.plain}, "");
  extracted_packet p{};
  ASSERT_EQ(pcap_read_packet_match(e.get(), &p), 1);
  ASSERT_EQ(pcap_read_packet_match(e.get(), &p), 1);
  // The record's data follows its 16-byte header in memory; the fixture wrote it in host order,
  // hence false.
  EXPECT_EQ(normalized(p.record, reinterpret_cast<const uint8_t*>(p.record) + 16, false), all[0]);
  // The first packet lies at exactly 1580000000 s, so its nanosecond time is that times 1e9.
  EXPECT_EQ(p.ts_ns, uint64_t{1580000000} * 1000000000);
  EXPECT_TRUE(drain(e.get()) == all);
  // Once drained, reading the current packet reports none.
  EXPECT_EQ(pcap_read_packet_match(e.get(), &p), 0);
}

// Each refused file must return null, set errno to the expected code and print a reason at debug
// level 1.
TEST_F(OneFileTest, RefusedFiles) {
  const Bytes plain = pcap_file(packets_);
  Bytes bad_magic = plain;
  bad_magic[0] ^= 0xFF;
  struct Case {
    const char* name;
    Bytes bytes;
    bool with_tree;
    int error;
  } cases[] = {
      {"x.txt", plain, false, EINVAL},
      {"empty.pcap", cut_to(plain, 23), false, ENODATA},
      {"magic.pcap", bad_magic, false, EINVAL},
      {"magic.zpak", zpak_file(plain, {}, {.magic = 0xA1B2D15D}).bytes, false, ESPIPE},
      {"version.zpak", zpak_file(plain, {}, {.version = 2}).bytes, false, ESPIPE},
      {"header.zpak", cut_to(zpak_file(plain).bytes, 50), false, ESPIPE},
      {"table.zpak", cut_to(zpak_file(plain, {.chunk_plain = 1000}).bytes, 100), false, -ZPAK_ERR_FORMAT},
      {"first_chunk.zpak", zpak_file(plain, {.chunk_plain = 1000}, {.garbage = {0}}).bytes, false, ESPIPE},
      {"no_index.pcap", plain, true, ENOENT},
  };
  extract_set_debug_level(1);
  for (const Case& c : cases) {
    const std::string path = dir_ / c.name;
    write_file(path, c.bytes);
    Tree tree = parse("udp");
    testing::internal::CaptureStderr();
    // Cleared so the checked value comes from this open; abs below accepts the negative code the
    // table.zpak case sets.
    errno = 0;
    zpak_extract* e = zpak_extract_open(path.c_str(), (path + ".idx").c_str(), c.with_tree ? tree.get() : nullptr, nullptr, 0);
    const int error = errno;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(e, nullptr) << c.name;
    EXPECT_EQ(std::abs(error), c.error) << c.name << ": " << printed;
    EXPECT_FALSE(printed.empty()) << c.name;
    if (e != nullptr) zpak_extract_close(e);
  }
  Tree tree = parse("udp");
  errno = 0;
  // With a tree, no index path and a file never written, the open must fail with EINVAL.
  EXPECT_EQ(zpak_extract_open((dir_ / "x.pcap").c_str(), nullptr, tree.get(), nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A damaged chunk in the middle, or a record that runs past the end, ends the file there: the
// packets before it come back whole, nothing after it.
TEST_F(OneFileTest, DamageStopsTheFileWhereItIs) {
  const Bytes plain = pcap_file(packets_);
  const std::vector<Bytes> all = libpcap_reference({plain}, "");
  const Zpak clean = zpak_file(plain, {.chunk_plain = 20000});
  ASSERT_GT(clean.chunks.size(), 4u);
  const std::vector<uint64_t> offsets = record_offsets(packets_);
  // Record ends are compared with chunk 3's content offset after removing the 24-byte file header.
  size_t before_chunk3 = 0;  // records wholly in chunks 0 to 2
  while (offsets[before_chunk3 + 1] - 24 <= clean.chunks[3].content_offset) before_chunk3++;
  struct Case {
    const char* name;
    Bytes bytes;
    size_t returned;
  } cases[] = {
      {"garbage.zpak", zpak_file(plain, {.chunk_plain = 20000}, {.garbage = {3}}).bytes, before_chunk3},
      {"plain_len.zpak", zpak_file(plain, {.chunk_plain = 20000}, {.plain_len = {{3, 19000}}}).bytes, 0},
      {"cut.pcap", cut_to(plain, offsets[200] + 30), 200},
  };
  // Garbage in chunk 3 returns the records before it; a wrong plain length for chunk 3 refuses the
  // open; a cut 30 bytes into record 200 returns 200 records.
  for (const Case& c : cases) {
    const std::string path = dir_ / c.name;
    write_file(path, c.bytes);
    OneFile e(zpak_extract_open(path.c_str(), nullptr, nullptr, nullptr, 0));
    if (c.returned == 0) {
      EXPECT_FALSE(e) << c.name;  // the chunk table no longer adds up to the file
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    const std::vector<Bytes> got = drain(e.get());
    EXPECT_EQ(got.size(), c.returned) << c.name;
    // The returned records must be the reference's first ones, in the same order.
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], all[i]) << c.name << " " << i;
  }
}

}  // namespace

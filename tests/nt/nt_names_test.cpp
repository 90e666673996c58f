// Device names of the nt back end, and the walk over the pcap records of a segment, without the
// library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tvx/bytes.h>

#include "nt_internal.h"

namespace {

// Holds one name and what the parser should make of it; for an invalid name only `valid` is
// checked, so the other fields keep their defaults.
struct NameCase {
  std::string name;
  bool valid;
  bool stream;
  int stream_id;
  std::vector<int> ports;
};

class NtNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NtNameTest, Parses) {
  const NameCase& c = GetParam();
  tvx::nt::DeviceName parsed;
  ASSERT_EQ(tvx::nt::parse_device_name(c.name.c_str(), &parsed), c.valid) << "'" << c.name << "'";
  if (!c.valid) return;
  EXPECT_EQ(parsed.stream, c.stream) << c.name;
  EXPECT_EQ(parsed.stream_id, c.stream_id) << c.name;
  // Only the first num_ports entries of ports are compared.
  EXPECT_EQ(std::vector<int>(parsed.ports, parsed.ports + parsed.num_ports), c.ports) << c.name;
}

// Builds comma-joined port digits that cycle through 0..9; for example, count 3 gives "0,1,2".
std::string many_ports(int count) {
  std::string name;
  for (int i = 0; i < count; i++) name += (i ? "," : "") + std::to_string(i % 10);
  return name;
}

// Gives the ports that many_ports(count) should parse to.
std::vector<int> numbers(int count) {
  std::vector<int> out;
  for (int i = 0; i < count; i++) out.push_back(i % 10);
  return out;
}

// Non-digits are passed over: "x" reads as port 0 and "7abc" as 7. A stream id is taken from the
// digits after "stream" wherever it appears, so "mystream12x" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Names, NtNameTest,
    ::testing::Values(
        NameCase{"stream3", true, true, 3, {}}, NameCase{"stream", true, true, 0, {}},
        NameCase{"mystream12x", true, true, 12, {}}, NameCase{"stream255", true, true, 255, {}},
        NameCase{"stream256", false}, NameCase{"stream-1", false}, NameCase{"stream99999999999999999999", false},
        NameCase{"0,1", true, false, 0, {0, 1}}, NameCase{"5", true, false, 0, {5}},
        NameCase{",,3,,", true, false, 0, {3}}, NameCase{"x", true, false, 0, {0}},
        NameCase{"7abc,2", true, false, 0, {7, 2}}, NameCase{"63", true, false, 0, {63}},
        NameCase{"", false}, NameCase{",,", false}, NameCase{"64", false}, NameCase{"1,-2", false},
        NameCase{"4294967297", false},
        // 33 ports keep the first 32
        NameCase{many_ports(33), true, false, 0, numbers(32)},
        // only the first 79 characters are read: "...,2" cut after its "2" of "25"
        NameCase{std::string(76, ',') + "1,25", true, false, 0, {1, 2}}));

// Describes one record to lay into a chunk: the caplen its header claims and the bytes really
// stored behind it, which may differ so that bad records can be built.
struct RecordBytes {
  uint32_t caplen;
  uint32_t stored;  // bytes actually behind the header
};

// Sets only the caplen field of each 16-byte header, at offset 8 in host order, and follows it
// with `stored` filler bytes of 0x5a.
std::vector<uint8_t> chunk_of(const std::vector<RecordBytes>& records) {
  std::vector<uint8_t> out;
  for (const RecordBytes& r : records) {
    uint8_t header[16] = {};
    tvx::store_host<uint32_t>(header + 8, r.caplen);
    out.insert(out.end(), header, header + 16);
    out.resize(out.size() + r.stored, 0x5a);
  }
  return out;
}

TEST(NtRecordWalk, StopsAtTheChunksEndAndAtRecordsThatDoNotFit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> chunk;
    std::vector<uint32_t> caplens;
  };
  std::vector<uint8_t> short_header = chunk_of({{10, 10}});
  // Adds 15 bytes after a good record, one byte short of a record header.
  short_header.resize(short_header.size() + 15, 0);
  const Case cases[] = {
      {"empty", {}, {}},
      {"three records", chunk_of({{10, 10}, {0, 0}, {60, 60}}), {10, 0, 60}},
      {"last record runs past the end", chunk_of({{10, 10}, {61, 60}}), {10}},
      {"huge length", chunk_of({{0xffffffff, 4}}), {}},
      {"length that wraps the offset", chunk_of({{0xfffffff0, 4}}), {}},
      {"trailing bytes short of a header", short_header, {10}},
  };
  for (const Case& c : cases) {
    uint32_t offset = 0;
    tvx::nt::PcapRecord record;
    std::vector<uint32_t> caplens;
    const uint32_t length = static_cast<uint32_t>(c.chunk.size());
    // next_record advances offset. Every record it yields must end inside the chunk, and the walk
    // must leave offset at the chunk's length even when it stops at a record that does not fit.
    while (tvx::nt::next_record(c.chunk.data(), length, &offset, &record)) {
      caplens.push_back(record.caplen);
      ASSERT_LE(record.data + record.caplen, c.chunk.data() + length) << c.what;
    }
    EXPECT_EQ(caplens, c.caplens) << c.what;
    EXPECT_EQ(offset, length) << c.what << ": the walk did not end at the chunk's end";
  }
}

}  // namespace

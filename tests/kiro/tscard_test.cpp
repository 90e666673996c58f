// Silicom timestamp cards: the trailers of received frames and how a card is found.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tscard.h"

namespace {

// One call of read_silicom_ts: the frame, the length passed, the card kind, the timestamp before
// the call, the expected return, the timestamp after, and the trailer byte count it writes.
struct TrailerCase {
  const char* name;
  std::vector<uint8_t> frame;  // the frame as received, with 4 readable bytes beyond `len`
  uint32_t len;
  uint8_t kind;
  timespec before;
  int found;
  timespec after;
  uint8_t trailer;
};

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(uint8_t(b));
  return out;
}

// In kind 1 a full trailer ends in tag 0xC3, with big-endian seconds at len-9 and nanoseconds at
// len-5, so the first case reads 5.7 with 9 trailer bytes. A compact trailer (0xC2) holds only
// nanoseconds at len-5: below the previous ones the second advances, so 9 after 3.100 gives 4.9,
// while 256 stays in second 3. In kind 2 the eight bytes ending four past len are read and the
// nanoseconds' top bit cleared, so 0x80000002 gives 2 and a trailer of 4.
const TrailerCase kTrailers[] = {
    {"full_at_the_end", bytes({0xAA, 0, 0, 0, 5, 0, 0, 0, 7, 0xC3, 0, 0, 0, 0}), 10, 1, {1, 1}, 1, {5, 7}, 9},
    {"full_four_bytes_beyond", bytes({0, 0, 0, 5, 0, 0, 0, 7, 0x11, 0, 0, 0, 0xC3}), 9, 1, {1, 1}, 1, {5, 7}, 5},
    {"compact_in_the_same_second", bytes({0xAA, 0, 0, 1, 0, 0xC2, 0, 0, 0, 0}), 6, 1, {3, 100}, 1, {3, 256}, 5},
    {"compact_in_a_new_second", bytes({0xAA, 0, 0, 0, 9, 0xC2, 0, 0, 0, 0}), 6, 1, {3, 100}, 1, {4, 9}, 5},
    {"no_tag", bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0, 0, 0}), 10, 1, {3, 100}, 0, {3, 100}, 0},
    {"crc_mode_clears_the_top_bit", bytes({0xAA, 0, 0, 0, 6, 0x80, 0, 0, 2}), 5, 2, {0, 0}, 1, {6, 2}, 4},
    // A frame too short for the trailer its tag names reads nothing before its start.
    {"full_tag_too_short", bytes({0, 0, 0, 0, 0, 0, 0, 0xC3, 0, 0, 0, 0}), 8, 1, {3, 100}, 0, {3, 100}, 0},
    {"compact_tag_too_short", bytes({0, 0, 0, 0xC2, 0, 0, 0, 0}), 4, 1, {3, 100}, 0, {3, 100}, 0},
    {"crc_mode_too_short", bytes({0, 0, 0, 0, 0, 0, 0}), 3, 2, {3, 100}, 0, {3, 100}, 0},
    {"empty_frame", bytes({0xC3, 0, 0, 0}), 0, 1, {3, 100}, 0, {3, 100}, 0},
};

class Trailers : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(Trailers, Read) {
  const TrailerCase& c = GetParam();
  // Exactly as many bytes as the case gives, so that any read beyond is caught (ASan).
  std::vector<uint8_t> frame(c.frame);
  timespec ts = c.before;
  // 0xFF marks the trailer as unwritten, so the cases expecting 0 show that a miss still writes
  // it.
  uint8_t trailer = 0xFF;
  EXPECT_EQ(read_silicom_ts(&ts, &trailer, frame.data(), c.len, c.kind), c.found);
  EXPECT_EQ(ts.tv_sec, c.after.tv_sec);
  EXPECT_EQ(ts.tv_nsec, c.after.tv_nsec);
  EXPECT_EQ(trailer, c.trailer);
  EXPECT_LE(trailer, c.len) << "a trailer never claims more than the frame";
}

INSTANTIATE_TEST_SUITE_P(Silicom, Trailers, ::testing::ValuesIn(kTrailers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- detection ---------------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tscard-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  void dir(const std::string& rel) const { ::mkdir((path + "/" + rel).c_str(), 0755); }
  void file(const std::string& rel, const std::string& text) const {
    FILE* f = std::fopen((path + "/" + rel).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string path;
};

// As the cases show, ts_crc text of off, off without a newline, or even offset gives true; on or a
// missing file gives false; dot entries and plain files are passed over.
TEST(TscardDetection, CrcModeFromTheFirstCardDirectory) {
  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;  // directory when the text is empty
    bool crc;
  } cases[] = {
      {"off", {{"card0", ""}, {"card0/ts_crc", "off\n"}}, true},
      {"on", {{"card0", ""}, {"card0/ts_crc", "on\n"}}, false},
      {"no_card", {}, false},
      {"no_file", {{"card0", ""}}, false},
      {"hidden_entries_skipped", {{".hidden", ""}, {".hidden/ts_crc", "on\n"}, {"card1", ""}, {"card1/ts_crc", "off"}}, true},
      {"files_are_no_cards", {{"notes", "x"}, {"card2", ""}, {"card2/ts_crc", "offset\n"}}, true},
  };
  for (auto& c : cases) {
    TempDir d;
    // An empty text makes a directory and any other a file; parents come first in each list, since
    // neither call creates missing parents.
    for (auto& [rel, text] : c.entries) text.empty() ? d.dir(rel) : d.file(rel, text);
    EXPECT_EQ(tvx::kiro::crc_timestamps_in(d.path.c_str()), c.crc) << c.name;
  }
  EXPECT_FALSE(tvx::kiro::crc_timestamps_in("/nonexistent/tstamp"));
}

// A control device that answers from a script: per request, the ioctl result, the status word and
// the partner index.
class ScriptedControl : public tvx::kiro::TscardControl {
 public:
  // One scripted reply: code and ifindex are what the request must carry, result is returned,
  // status goes to record bytes 0 to 3 and partner to bytes 64 to 67.
  struct Answer {
    unsigned long code;
    uint32_t ifindex;
    int result;
    int32_t status;
    int32_t partner;
  };
  explicit ScriptedControl(std::deque<Answer> script) : script_(std::move(script)) {}
  // Checks that every byte but the ifindex at 8 to 11 is zero, pops the next answer, compares code
  // and ifindex with it, then writes status and partner back into the record.
  int request(unsigned long code, uint8_t record[128]) override {
    for (int i = 0; i < 128; i++) {
      if (i < 8 || i >= 12) {
        EXPECT_EQ(record[i], 0) << "a record is zeroed before each request";
      }
    }
    uint32_t ifindex;
    std::memcpy(&ifindex, record + 8, 4);
    if (script_.empty()) {
      ADD_FAILURE() << "an unexpected request";
      return -1;
    }
    const Answer a = script_.front();
    script_.pop_front();
    EXPECT_EQ(code, a.code);
    EXPECT_EQ(ifindex, a.ifindex);
    std::memcpy(record, &a.status, 4);
    std::memcpy(record + 64, &a.partner, 4);
    return a.result;
  }
  bool done() const { return script_.empty(); }

 private:
  std::deque<Answer> script_;
};

// In partner_stamps the port on ifindex 3 reports status 0, so the partner request on 3 names
// index 9 with status 1, and the port request on 9 with status 0 gives kind 1. A negative status
// or index, a failed request or a partner status of 0 ends with 0.
TEST(TscardDetection, ControlDeviceAnswers) {
  constexpr unsigned long kPort = 0xC0804A0A, kPartner = 0xC0804A0B;
  struct {
    const char* name;
    std::deque<ScriptedControl::Answer> script;
    int kind;
  } cases[] = {
      {"stamping_port", {{kPort, 3, 0, 1, 0}}, 1},
      {"refused", {{kPort, 3, -1, 1, 0}}, 0},
      {"negative_status", {{kPort, 3, 0, -1, 0}}, 0},
      {"partner_stamps", {{kPort, 3, 0, 0, 0}, {kPartner, 3, 0, 1, 9}, {kPort, 9, 0, 0, 0}}, 1},
      {"partner_negative", {{kPort, 3, 0, 0, 0}, {kPartner, 3, 0, 1, 9}, {kPort, 9, 0, -2, 0}}, 0},
      {"no_partner", {{kPort, 3, 0, 0, 0}, {kPartner, 3, 0, 0, 9}}, 0},
      {"partner_index_negative", {{kPort, 3, 0, 0, 0}, {kPartner, 3, 0, 1, -1}}, 0},
      {"partner_request_fails", {{kPort, 3, 0, 0, 0}, {kPartner, 3, -1, 1, 9}}, 0},
  };
  for (auto& c : cases) {
    ScriptedControl control(c.script);
    EXPECT_EQ(tvx::kiro::tscard_kind(3, &control), c.kind) << c.name;
    // Every scripted answer must be consumed, so stopping early fails as surely as an extra
    // request.
    EXPECT_TRUE(control.done()) << c.name;
  }
}

TEST(TscardDetection, NoCardOnAHostWithoutOne) {
  struct stat st;
  // Skips when either path the detection could find exists, since a real card would change the
  // answers.
  if (::stat("/proc/net/tstamp", &st) == 0 || ::stat("/dev/tsctl0", &st) == 0) GTEST_SKIP() << "this host has a card";
  EXPECT_EQ(is_tscard("eth0", 2), 0);
  EXPECT_EQ(is_tscard(nullptr, 2), 0);
  EXPECT_EQ(__is_silicom_crc_ts_enabled(), 0);
}

}  // namespace

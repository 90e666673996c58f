/*
 * Tests a rules-file reader and the rule loaders built on it, plus small text and time helpers.
 * utils_configuration_file_iterator splits a file into section, key and value and calls a handler
 * per line; the tests pass their own vector or struct through the rule-set pointer by
 * reinterpret_cast and compare what arrives. RulesTable builds an L7 detection table over FakeDpi
 * with 16 protocols and checks how tarvex_vela_load_configuration and its _ext form fill the
 * filter and shunt arrays, the global settings and the hash timeouts. Cases that could block, or
 * that need another user, run the reader in a forked child and report through its exit status.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vela_test_support.h"

using namespace vela_test;

namespace {

/* A rules file on disk for the length of a test. */
struct RulesFile {
  // mkstemp rewrites the six X characters in place, so path is copied from name after the call;
  // when fd is negative nothing is written.
  std::string path;
  explicit RulesFile(const std::string &text) {
    char name[] = "/tmp/vela_rules_XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      // The whole text must go out in one write; a short write fails the test instead of leaving a
      // cut file to be parsed.
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  // The file is removed when the object leaves scope, so lines_of and load must read it before
  // returning.
  ~RulesFile() { unlink(path.c_str()); }
};

// One handler call; operator== and operator<< let gtest compare whole vectors and print the line
// that differs.
struct Line {
  std::string section, key, value;
  bool operator==(const Line &o) const { return section == o.section && key == o.key && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << "[" << l.section << "] '" << l.key << "' = '" << l.value << "'";
}

// Handler that appends each line to the std::vector<Line> which lines_of passes in as the rule-set
// pointer; the table argument is ignored.
void record_line(const char *section, const char *key, const char *value, tarvex_vela_table *,
                 tarvex_vela_rule_set *rules) {
  reinterpret_cast<std::vector<Line> *>(rules)->push_back({section, key, value});
}

// Writes text to a temporary file, runs the iterator over it and returns the lines in the order
// the handler saw them; the iterator must return 0.
std::vector<Line> lines_of(const std::string &text) {
  RulesFile file(text);
  std::vector<Line> lines;
  EXPECT_EQ(utils_configuration_file_iterator(file.path.c_str(), record_line, nullptr,
                                              reinterpret_cast<tarvex_vela_rule_set *>(&lines)),
            0);
  return lines;
}

TEST(RulesFile, LinesReachTheHandlerAsWritten) {
  struct Case {
    std::string text;
    std::vector<Line> lines;
  };
  // blanks fills exactly the 1023 characters of a line that are read, so whatever follows on that
  // line is past the cut; letters is longer than the cut.
  const std::string blanks(1023, ' '), letters(1100, 'a');
  // Traces of the cut: "[" plus 1100 letters reads '[' and 1022 letters with no ']', so that is
  // the section; "k=" plus 1021 v is exactly 1023 characters and arrives whole, while "k=" plus
  // 1022 v loses its last v, and in both "z=1" is still read.
  const Case cases[] = {
      {"", {}},
      {"xy\n", {{"", "", ""}}},                      /* neither '=' nor blank: no key */
      {" xy\n", {{"", "xy", ""}}},                   /* ... unless the line started with white space */
      {"\txy", {{"", "xy", ""}}},                    /* last line without line feed */
      {"x\n#a = b\n;a = b\n  \n", {}},               /* one character, comments, blank */
      {"[Shunt]\ntcp = 3\n", {{"Shunt", "tcp", "3"}}},
      {"[filter\nhttp discard\n", {{"filter", "http", "discard"}}}, /* header without ']' */
      {"[a]b]\nk=v=w\n", {{"a", "k", "v=w"}}},       /* first ']' and first '=' */
      {"[x]\n[]\nk v\n", {{"", "k", "v"}}},
      {"k =\n= v\n", {{"", "k", ""}, {"", "", "v"}}},
      {"  key \t value with  blanks  \r\n", {{"", "key", "value with  blanks"}}},
      {"k\tv\n", {{"", "k", "v"}}},
      /* A line's first 1023 characters are read; the rest of a longer line is never a line. */
      {blanks + "HTTP = forward\n", {}},
      {"#" + blanks + "HTTP = forward\n", {}},
      {letters + "=x\n", {{"", "", ""}}},
      {"[" + letters + "]\nk=v\n", {{std::string(1022, 'a'), "k", "v"}}},
      {"k=" + std::string(1021, 'v') + "\nz=1\n", {{"", "k", std::string(1021, 'v')}, {"", "z", "1"}}},
      {"k=" + std::string(1022, 'v') + "\nz=1\n", {{"", "k", std::string(1021, 'v')}, {"", "z", "1"}}},
  };
  // Only the first 40 characters of a file go into the message, since some cases are over a
  // thousand characters long.
  for (const Case &c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << "file: " << c.text.substr(0, 40);
}

/* The handler looks for the file's descriptor while the file is open. */
struct OpenFileCheck {
  std::string path;
  // Stays -1 when no descriptor pointing at path is found.
  int flags = -1;
};

// Runs while the iterator holds the file open: scans descriptors 3 to 1023 through /proc/self/fd,
// compares each link target with the path and stores that descriptor's F_GETFD flags.
void check_open_file(const char *, const char *, const char *, tarvex_vela_table *, tarvex_vela_rule_set *rules) {
  auto *check = reinterpret_cast<OpenFileCheck *>(rules);
  for (int fd = 3; fd < 1024; fd++) {
    char link[64], target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not end the text with a NUL, so one byte is kept free and the terminator is
    // written below.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (check->path == target) check->flags = fcntl(fd, F_GETFD);
  }
}

// FD_CLOEXEC keeps the rules file from staying open in a program started by exec from this
// process.
TEST(RulesFile, OpenedCloseOnExec) {
  RulesFile file("k = v\n");
  OpenFileCheck check{file.path};
  ASSERT_EQ(utils_configuration_file_iterator(file.path.c_str(), check_open_file, nullptr,
                                              reinterpret_cast<tarvex_vela_rule_set *>(&check)),
            0);
  ASSERT_NE(check.flags, -1) << "the file was not found open while its lines were handled";
  EXPECT_TRUE(check.flags & FD_CLOEXEC);
}

// A missing path, a directory and a null path each return -1 before any line reaches the handler,
// so lines stays empty.
TEST(RulesFile, FilesThatCannotBeReadGiveMinusOne) {
  std::vector<Line> lines;
  auto *sink = reinterpret_cast<tarvex_vela_rule_set *>(&lines);
  EXPECT_EQ(utils_configuration_file_iterator("/nonexistent/rules.conf", record_line, nullptr, sink), -1);
  EXPECT_EQ(utils_configuration_file_iterator("/tmp", record_line, nullptr, sink), -1) << "a directory";
  EXPECT_EQ(utils_configuration_file_iterator(nullptr, record_line, nullptr, sink), -1);
  EXPECT_TRUE(lines.empty());
}

/* Each kind of path in a child that an alarm ends: a reader that blocks or never ends fails the
 * case instead of the whole run. */
TEST(RulesFile, OnlyRegularFilesAreRead) {
  char dir_template[] = "/tmp/vela_rules_dir_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  RulesFile plain("k = v\n");
  const std::string fifo = dir + "/fifo", link = dir + "/link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(plain.path.c_str(), link.c_str()), 0);
  // '#' and 1022 spaces make 1023 characters, so the read cut falls just before "flow_idle_timeout
  // = 1"; that tail must not become a rule, leaving only [global] k = v.
  RulesFile long_comment("[global]\n#" + std::string(1022, ' ') + "flow_idle_timeout = 1\nk = v\n");
  struct Case {
    const char *name;
    std::string path;
    int rc;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"FIFO without a writer", fifo, -1, {}},
      {"device that never ends", "/dev/zero", -1, {}},
      {"device that is empty", "/dev/null", -1, {}},
      {"directory", dir, -1, {}},
      {"symbolic link to a file", link, 0, {{"", "k", "v"}}},
      {"comment longer than a line", long_comment.path, 0, {{"global", "k", "v"}}},
  };
  // Each case forks so the checks run in the child; its EXPECT results would not reach the parent,
  // so the outcome is passed back as exit status 0 or 1.
  for (const Case &c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGALRM ends a child whose reader blocks, as opening a FIFO without a writer can, or reads
      // /dev/zero forever.
      alarm(5);
      std::vector<Line> lines;
      int rc = utils_configuration_file_iterator(c.path.c_str(), record_line, nullptr,
                                                 reinterpret_cast<tarvex_vela_rule_set *>(&lines));
      // _exit skips the exit handlers and stream flushing that the child inherited from the test
      // process.
      _exit(rc == c.rc && lines == c.lines ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A signal, not an exit, means the alarm fired, which is told apart from a wrong result.
    EXPECT_FALSE(WIFSIGNALED(status)) << c.name << ": the reader blocked or never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": wrong result or lines";
  }
  unlink(fifo.c_str());
  unlink(link.c_str());
  rmdir(dir.c_str());
}

/* Root reads any file: as root the check runs in a child that has become nobody. */
TEST(RulesFile, UnreadableFileGivesMinusOne) {
  // The user nobody is needed only when running as root; an ordinary user already cannot read a
  // file with mode 0.
  struct passwd *nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0 && nobody == nullptr) GTEST_SKIP() << "as root the check needs the user nobody";
  RulesFile file("k = v\n");
  // Mode 0 clears every permission bit, so opening the file for reading fails for any user but
  // root.
  ASSERT_EQ(chmod(file.path.c_str(), 0), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first because after setuid to nobody, setgid would no longer be
    // permitted; exit status 2 marks a failed switch.
    if (nobody != nullptr && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(2);
    std::vector<Line> lines;
    int rc = utils_configuration_file_iterator(file.path.c_str(), record_line, nullptr,
                                               reinterpret_cast<tarvex_vela_rule_set *>(&lines));
    _exit(rc == -1 && lines.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable file must give -1 and no line";
}

/* A table with L7 detection over a DPI library that knows 16 protocols: rule arrays of 16 x 16, so
 * a master.app pair is (master << 4) | app. */
class RulesTable : public ::testing::Test {
 protected:
  // kTls is 91, past the 16 protocols; single ids index the 256-entry arrays directly, while a
  // pair with TLS as master gives (91 << 4) | 7 = 1463.
  static constexpr uint16_t kDns = 5, kHttp = 7, kTls = 91;
  FakeDpi dpi;
  tarvex_vela_table *table = nullptr;

  void SetUp() override {
    FakeDpi::protocols = 16;
    // The 127-character name maps to HTTP so that a longer name, cut at 127 characters, is found
    // as HTTP.
    FakeDpi::ids = {{"DNS", kDns}, {"HTTP", kHttp}, {"TLS", kTls}, {std::string(127, 'A'), kHttp}};
    table = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 64, 0, 0, 0);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->rules.size, 256u);
    ASSERT_EQ(table->protocol_bits, 4);
  }
  void TearDown() override { tarvex_vela_destroy_table(table); }

  // Writes text to a temporary file and loads it into the table; the file is removed once the call
  // returns.
  int load(const std::string &text) {
    RulesFile file(text);
    return tarvex_vela_load_configuration(table, file.path.c_str());
  }
  // Counts the non-zero entries in both arrays, to prove that no rule beyond the expected ones was
  // set.
  static int rules_set(const tarvex_vela_rule_set &rules) {
    int n = 0;
    for (uint32_t i = 0; i < rules.size; i++) n += (rules.filter[i] != 0) + (rules.shunt[i] != 0);
    return n;
  }
};

TEST_F(RulesTable, EachLineSetsItsRule) {
  using T = tarvex_vela_table *;
  struct Case {
    std::string text;
    std::function<int(T)> read;
    int expected;
  };
  // (5 << 4) | 7 = 87, the index of the DNS.HTTP pair.
  const uint32_t pair = (kDns << 4) | kHttp;
  // Values above 255 and overflowing numbers end at 255, text with trailing letters or a minus
  // sign gives 0 instead of keeping the earlier 9, unknown action words give 0, and packet counts
  // end at 65535; flow_idle_timeout changes both hashes but leaves table->idle_timeout at 30.
  const Case cases[] = {
      {"[shunt]\ntcp = 300\n", [](T t) { return t->rules.tcp_shunt; }, 255},
      {"[shunt]\nudp = 9\nudp = 0\n", [](T t) { return t->rules.udp_shunt; }, 0},
      {"[shunt]\ndefault = 7\n", [](T t) { return t->rules.default_shunt; }, 7},
      {"[SHUNT]\nTCP = 4\n", [](T t) { return t->rules.tcp_shunt; }, 4},
      {"[shunt]\ntcp = 9\ntcp = 12abc\n", [](T t) { return t->rules.tcp_shunt; }, 0},
      {"[shunt]\ntcp = 9\ntcp = -3\n", [](T t) { return t->rules.tcp_shunt; }, 0},
      {"[shunt]\ntcp = 99999999999999999999999\n", [](T t) { return t->rules.tcp_shunt; }, 255},
      {"[shunt]\nHTTP = 20\n", [](T t) { return t->rules.shunt[kHttp]; }, 20},
      {"[shunt]\nDNS.HTTP = 3\n", [=](T t) { return t->rules.shunt[pair]; }, 3},
      {"[filter]\nHTTP = DISCARD\n", [](T t) { return t->rules.filter[kHttp]; }, 2},
      {"[filter]\nHTTP = discard\n", [](T t) { return t->rules.filter[kHttp]; }, 2},
      {"[filter]\nHTTP = forward\nHTTP = drop\n", [](T t) { return t->rules.filter[kHttp]; }, 0},
      {"[Filter]\nTLS = User_2\n", [](T t) { return t->rules.filter[kTls]; }, 4},
      {"[filter]\nDNS.HTTP = forward\n", [=](T t) { return t->rules.filter[pair]; }, 1},
      {"[filter]\nHTTP = forward\nHTTP = " + std::string(500, 'x') + "\n",
       [](T t) { return t->rules.filter[kHttp]; }, 0},
      /* Names are cut at 127 characters before the lookup. */
      {"[filter]\n" + std::string(200, 'A') + " = discard\n", [](T t) { return t->rules.filter[kHttp]; }, 2},
      {"[global]\ndefault = DISCARD\n", [](T t) { return t->default_action; }, 2},
      {"[global]\n" "dpi_min_num_tcp_packets = 20\n", [](T t) { return t->dpi.min_tcp_packets; }, 20},
      {"[global]\n" "DPI_MIN_NUM_UDP_PACKETS = 8\n", [](T t) { return t->dpi.min_udp_packets; }, 8},
      {"[global]\n" "dpi_min_num_udp_packets = 70000\n", [](T t) { return t->dpi.min_udp_packets; }, 65535},
      {"[global]\n" "dpi_min_num_tcp_packets = lots\n", [](T t) { return t->dpi.min_tcp_packets; }, 12},
      {"[global]\nflow_idle_timeout = 60\n", [](T t) { return t->ipv4_hash->idle_timeout; }, 60},
      {"[global]\nflow_idle_timeout = 60\n", [](T t) { return t->ipv6_hash->idle_timeout; }, 60},
      {"[global]\nflow_idle_timeout = 60\n", [](T t) { return t->idle_timeout; }, 30},
      {"[global]\nflow_idle_timeout = 1m\n", [](T t) { return t->ipv4_hash->idle_timeout; }, 30},
      {"[global]\nflow_lifetime_timeout = 300\n", [](T t) { return t->lifetime_timeout; }, 300},
      {"[other]\ntcp = 5\n", [](T t) { return t->rules.tcp_shunt; }, 0},
      {"tcp = 5\n", [](T t) { return t->rules.tcp_shunt; }, 0},
      /* Refused: names the library does not know, pairs outside 16 x 16. */
      {"[filter]\nNoSuch = discard\nHTTP.NoSuch = discard\n.HTTP = discard\nTLS.HTTP = discard\n"
       "HTTP.TLS = discard\n[shunt]\nNoSuch = 4\nTLS.DNS = 4\n",
       [](T t) { return rules_set(t->rules); }, 0},
  };
  // The table is rebuilt for each case, so rules from earlier cases cannot carry over.
  for (const Case &c : cases) {
    tarvex_vela_destroy_table(table);
    table = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 64, 0, 0, 0);
    ASSERT_EQ(load(c.text), 0) << c.text;
    EXPECT_EQ(c.read(table), c.expected) << "rules: " << c.text.substr(0, 80);
  }
}

TEST_F(RulesTable, IdleTimeoutFromTheFileExpiresFlows) {
  Driver d(64, 0, 1000, TARVEX_VELA_L7_DETECTION);
  RulesFile file("[global]\nflow_idle_timeout = 60\n");
  ASSERT_EQ(tarvex_vela_load_configuration(d.table, file.path.c_str()), 0);
  Packet v4 = tcp4("10.0.0.1", 1, "10.0.0.2", 2), v6 = tcp6("2001:db8::1", 1, "2001:db8::2", 2);
  d.feed(v4.at(0));
  d.feed(v6.at(0));
  d.feed(v4.at(50)); /* housekeeping at 50: 50 idle seconds are not enough */
  d.feed(v6.at(50));
  EXPECT_TRUE(d.recorder.exports.empty());
  // Both flows were last seen at 50; 111 - 50 = 61 idle seconds exceed 60, while at 50 the 50 idle
  // seconds did not.
  tarvex_vela_housekeeping(d.table, 111);
  EXPECT_EQ(d.recorder.count_status(TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT), 2u) << "both hashes use 60 s";
}

TEST_F(RulesTable, ErrorsArePrintedOnlyWithDebug) {
  const std::string text =
      "[filter]\nNoSuch = discard\nTLS.HTTP = discard\n[shunt]\nHTTP = 20\n";
  // The silent run is checked only if debug is still off, because once tarvex_vela_debug has run
  // nothing shown turns it off again.
  if (!tarvex_vela_debug_enabled()) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(load(text), 0);
    // Flushing pushes buffered output into the capture before it is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  tarvex_vela_debug();
  testing::internal::CaptureStdout();
  ASSERT_EQ(load(text), 0);
  fflush(stdout);
  // 1463 is (91 << 4) | 7, the index of TLS.HTTP, past the 256 entries of the arrays.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[VELA] Evaluating rule [filter] NoSuch = discard\n"
            "[VELA] Error: unknown protocol 'NoSuch'\n"
            "[VELA] Evaluating rule [filter] TLS.HTTP = discard\n"
            "[VELA] Error: protocol 'TLS.HTTP' #1463 out of 256 supported protocols\n"
            "[VELA] Evaluating rule [shunt] HTTP = 20\n"
            "[VELA] Shunting protocol 7 after 20 packets\n");
  EXPECT_EQ(table->rules.shunt[kHttp], 20) << "the rest of the file still applies";
}

TEST_F(RulesTable, LoadingNeedsAHandleAndAReadableFile) {
  EXPECT_EQ(load("[shunt]\ntcp = 4\n"), 0);
  EXPECT_EQ(tarvex_vela_load_configuration(table, "/nonexistent/rules.conf"), -1);
  EXPECT_EQ(tarvex_vela_load_configuration(table, "/tmp"), -1);

  // A table created without TARVEX_VELA_L7_DETECTION has no DPI handle, so both loaders return -1
  // and leave its shunt, its timeout of 30 and the caller's rule set untouched.
  tarvex_vela_table *plain = tarvex_vela_create_table(0, 64, 0, 0, 0);
  RulesFile file("[shunt]\ntcp = 4\n[global]\nflow_idle_timeout = 60\n");
  tarvex_vela_rule_set rules{};
  EXPECT_EQ(tarvex_vela_load_configuration(plain, file.path.c_str()), -1) << "no DPI handle";
  EXPECT_EQ(tarvex_vela_load_configuration_ext(plain, file.path.c_str(), &rules), -1) << "no DPI handle";
  EXPECT_EQ(plain->rules.tcp_shunt, 0);
  EXPECT_EQ(plain->ipv4_hash->idle_timeout, 30u);
  EXPECT_EQ(rules.filter, nullptr);
  tarvex_vela_destroy_table(plain);
}

// The _ext form fills the caller's rule set with 256-entry arrays, which the caller frees, skips
// [global] and leaves the table's own rules alone.
TEST_F(RulesTable, ExtFillsTheCallersRuleSetAndIgnoresGlobal) {
  RulesFile file(
      "[global]\nflow_idle_timeout = 60\ndefault = discard\n"
      "[shunt]\ntcp = 5\nHTTP = 9\n[filter]\nDNS = discard\n");
  tarvex_vela_rule_set rules{};
  ASSERT_EQ(tarvex_vela_load_configuration_ext(table, file.path.c_str(), &rules), 0);
  EXPECT_EQ(rules.size, 256u);
  EXPECT_EQ(rules.tcp_shunt, 5);
  EXPECT_EQ(rules.shunt[kHttp], 9);
  EXPECT_EQ(rules.filter[kDns], 2);
  EXPECT_EQ(rules_set(rules), 2);
  EXPECT_EQ(table->ipv4_hash->idle_timeout, 30u) << "[global] is ignored";
  EXPECT_EQ(table->default_action, 0);
  EXPECT_EQ(rules_set(table->rules), 0) << "the table's own rules are untouched";
  EXPECT_EQ(table->rules.tcp_shunt, 0);

  /* Loading again starts from an empty rule set in the same arrays. */
  uint8_t *filter = rules.filter;
  RulesFile other("[shunt]\nudp = 1\n");
  ASSERT_EQ(tarvex_vela_load_configuration_ext(table, other.path.c_str(), &rules), 0);
  // The same filter array is reused and cleared, so tcp_shunt from the first file is back at 0.
  EXPECT_EQ(rules.filter, filter);
  EXPECT_EQ(rules_set(rules), 0);
  EXPECT_EQ(rules.tcp_shunt, 0);
  EXPECT_EQ(rules.udp_shunt, 1);
  free(rules.filter);
  free(rules.shunt);
}

/* A rule set whose arrays do not match P x P: zeroing them would leave a size that the indexes
 * no longer follow. */
TEST_F(RulesTable, ExtReplacesArraysOfAnotherSize) {
  struct Case {
    uint32_t size;
    bool filter, shunt;
  };
  // Sizes 16 and 65536 do not match 16 x 16, and the last two cases lack one array; every array is
  // filled with 0xFF so any entry that was not replaced would be counted by rules_set.
  const Case cases[] = {{16, true, true}, {65536, true, true}, {256, true, false}, {256, false, true}};
  RulesFile file("[filter]\nTLS = discard\n");
  for (const Case &c : cases) {
    tarvex_vela_rule_set rules{};
    rules.size = c.size;
    rules.filter = c.filter ? static_cast<uint8_t *>(malloc(c.size)) : nullptr;
    rules.shunt = c.shunt ? static_cast<uint8_t *>(malloc(c.size)) : nullptr;
    if (rules.filter) memset(rules.filter, 0xFF, c.size);
    if (rules.shunt) memset(rules.shunt, 0xFF, c.size);
    ASSERT_EQ(tarvex_vela_load_configuration_ext(table, file.path.c_str(), &rules), 0) << c.size;
    ASSERT_EQ(rules.size, 256u) << c.size;
    EXPECT_EQ(rules.filter[kTls], 2) << c.size;
    EXPECT_EQ(rules_set(rules), 1) << c.size;
    free(rules.filter); /* the leak checker proves the old arrays were released */
    free(rules.shunt);
  }
}

// Setting by name stores only the low 8 bits of the value (0x103 gives 3) and ignores names the
// library does not know; setting all filters writes DISCARD, 2, into each entry.
TEST_F(RulesTable, SettersByName) {
  tarvex_vela_set_shunt_protocol_by_name(table, "HTTP", 30);
  tarvex_vela_set_filter_protocol_by_name(table, "DNS.HTTP", 0x103); /* low 8 bits */
  tarvex_vela_set_filter_protocol_by_name(table, "NoSuch", 2);
  EXPECT_EQ(table->rules.shunt[kHttp], 30);
  EXPECT_EQ(table->rules.filter[(kDns << 4) | kHttp], 3);
  EXPECT_EQ(rules_set(table->rules), 2);
  tarvex_vela_set_filter_all_protocols(table, TARVEX_VELA_ACTION_DISCARD);
  for (uint32_t i = 0; i < table->rules.size; i++) ASSERT_EQ(table->rules.filter[i], 2) << i;

  tarvex_vela_table *plain = tarvex_vela_create_table(0, 64, 0, 0, 0);
  // Without a DPI handle both setters do nothing and the shunt array stays null.
  tarvex_vela_set_shunt_protocol_by_name(plain, "HTTP", 30); /* no handle: nothing happens */
  tarvex_vela_set_filter_all_protocols(plain, 1);
  EXPECT_EQ(plain->rules.shunt, nullptr);
  tarvex_vela_destroy_table(plain);
}

TEST(Utils, Pow2) {
  // Rounds up to a power of two: 3 gives 4 and 512000 gives 524288; 0 gives 0, and 0x80000001,
  // which has no larger power of two in 32 bits, also gives 0.
  const uint32_t cases[][2] = {{512000, 524288}, {1, 1}, {1024, 1024}, {0, 0}, {3, 4}, {0x80000001u, 0}};
  for (const auto &c : cases) EXPECT_EQ(utils_pow2(c[0]), c[1]) << c[0];
}

TEST(Utils, Text) {
  const uint8_t mac[6] = {0, 10, 255, 1, 2, 3};
  // Six bytes as two uppercase hex digits each, joined by colons: 17 characters and a NUL.
  char eth[18];
  EXPECT_STREQ(utils_ethtoa(mac, eth), "00:0A:FF:01:02:03");

  struct Trim {
    const char *in, *out;
  };
  // utils_trim works in place on a writable buffer and returns a pointer into it, so each input is
  // copied into a std::string first.
  for (const Trim &c : {Trim{"  a b \t\r\n", "a b"}, Trim{"", ""}, Trim{" \t ", ""}, Trim{"x", "x"}}) {
    std::string text = c.in;
    EXPECT_STREQ(utils_trim(text.data()), c.out) << "'" << c.in << "'";
  }
  std::string mixed = "MiXeD 1";
  EXPECT_STREQ(utils_tolower(mixed.data()), "mixed 1");

  struct Action {
    const char *text;
    uint8_t action;
  };
  // Case is ignored, but white space is not trimmed, so "discard " gives 0, as do unknown words
  // and the empty string.
  const Action actions[] = {{"default", 0}, {"forward", 1}, {"DISCARD", 2}, {"discard", 2}, {"User_1", 3},
                            {"user_2", 4},  {"drop", 0},    {"discard ", 0}, {"", 0}};
  for (const Action &c : actions) {
    std::string text = c.text;
    EXPECT_EQ(utils_string2action(text.data()), c.action) << "'" << c.text << "'";
  }

  // A known IP protocol number gives its name; any other is printed in decimal, up to the largest
  // 32-bit value.
  EXPECT_STREQ(utils_prototoa(17), "UDP");
  EXPECT_STREQ(utils_prototoa(4294967295u), "4294967295");
  char version[32];
  EXPECT_EQ(utils_read_version(version), 0x80600u);
  EXPECT_STREQ(version, "8.6.0.231023");
}

TEST(Utils, Time) {
  struct Msec {
    timeval tv;
    uint64_t ms;
  };
  // Seconds times 1000 plus microseconds divided by 1000, cut down: {1, 999999} gives 1000 + 999 =
  // 1999.
  for (const Msec &c : {Msec{{1, 999999}, 1999}, Msec{{0, 0}, 0}, Msec{{1700000000, 123456}, 1700000000123ull}})
    EXPECT_EQ(utils_tv_to_msec(&c.tv), c.ms) << c.tv.tv_sec;

  struct Last {
    timeval a, b;
    int later; /* 0: a, 1: b */
  };
  const Last cases[] = {{{5, 0}, {4, 999999}, 0}, {{4, 999999}, {5, 0}, 1}, {{5, 10}, {5, 20}, 1},
                        {{5, 20}, {5, 10}, 0},     {{5, 10}, {5, 10}, 0}};
  // Returns the later of the two times, comparing microseconds when the seconds match; on a tie it
  // returns a.
  for (const Last &c : cases) EXPECT_EQ(utils_get_last(&c.a, &c.b), c.later ? &c.b : &c.a);

  timeval before, after;
  // utils_time_msec is read between two gettimeofday calls, so its value must lie between them.
  gettimeofday(&before, nullptr);
  uint64_t now = utils_time_msec();
  gettimeofday(&after, nullptr);
  EXPECT_GE(now, utils_tv_to_msec(&before));
  EXPECT_LE(now, utils_tv_to_msec(&after));
}

}  // namespace

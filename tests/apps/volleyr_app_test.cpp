// volleyr's options, and the program run in a child process on a back end of the test's own
// (volleyr_fake_backend.h), which shows what every handle was asked to do.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "printed_text.h"
#include "frames.h"
#include "volleyr_app.h"
#include "volleyr_fake_backend.h"
#include "volleyr_text.h"

namespace {

using tvx::testing::ChildProcess;
using tvx::testing::eventually;
using tvx::testing::lines_starting;

// Builds a null-terminated argv with "volleyr" in front of the given arguments. pointers point
// into the strings' own buffers, so they stay valid only while this object stays where it was
// built and strings is left unchanged.
struct Argv {
  explicit Argv(std::vector<std::string> args) : strings(std::move(args)) {
    strings.insert(strings.begin(), "volleyr");
    for (auto &s : strings) pointers.push_back(s.data());
    // The trailing null gives argv[argc] == nullptr, as a main-style argument list has.
    pointers.push_back(nullptr);
  }
  int argc() const { return int(strings.size()); }
  char **argv() { return pointers.data(); }
  std::vector<std::string> strings;
  std::vector<char *> pointers;
};

// ---- options ---------------------------------------------------------------------------------

// The options keep pointing into the arguments (the device name), so they outlive the call.
volleyr_parse_result parse(std::vector<std::string> args, volleyr_options &o, int cpus = 8) {
  // Each Argv lives until the test program ends, because the parsed options keep pointers into it.
  // unique_ptr keeps each Argv at a fixed address when the vector grows.
  static std::vector<std::unique_ptr<Argv>> kept;
  kept.push_back(std::make_unique<Argv>(std::move(args)));
  // cpus is the CPU count that core ids are taken modulo; it is 8 unless a test passes another.
  return volleyr_parse_options(kept.back()->argc(), kept.back()->argv(), cpus, o);
}

TEST(VolleyrOptions, Defaults) {
  volleyr_options o;
  ASSERT_EQ(parse({"-i", "va"}, o), volleyr_parse_result::run);
  EXPECT_STREQ(o.device, "va");
  EXPECT_EQ(o.frame_len, 128);
  EXPECT_EQ(o.num_ips, 1u);
  EXPECT_EQ(o.src_ip, frames::ip4(10, 0, 0, 1));
  EXPECT_EQ(o.dst_ip, frames::ip4(192, 168, 0, 1));
  EXPECT_FALSE(o.verbose);
  for (int core : o.cores) EXPECT_EQ(core, -1);
}

TEST(VolleyrOptions, EveryOption) {
  volleyr_options o;
  ASSERT_EQ(parse({"-i", "va", "-l", "65535", "-b", "3", "-S", "10.9.0.1", "-D", "10.9.0.2", "-g", "9:2:16", "-v"},
                  o),
            volleyr_parse_result::run);
  EXPECT_STREQ(o.device, "va");
  EXPECT_EQ(o.frame_len, 65535);
  EXPECT_EQ(o.num_ips, 3u);
  EXPECT_EQ(o.src_ip, frames::ip4(10, 9, 0, 1));
  EXPECT_EQ(o.dst_ip, frames::ip4(10, 9, 0, 2));
  EXPECT_TRUE(o.verbose);
  // With 8 CPUs, -g 9:2:16 becomes 9 % 8 = 1, then 2, then 16 % 8 = 0. Slots past the list keep
  // -1.
  EXPECT_EQ(o.cores[0], 1) << "cores are taken modulo the number of CPUs";
  EXPECT_EQ(o.cores[1], 2);
  EXPECT_EQ(o.cores[2], 0);
  EXPECT_EQ(o.cores[3], -1);
}

TEST(VolleyrOptions, ZeroAddressesCountAsOneAndShortestFrameHoldsTheHeaders) {
  volleyr_options o;
  // -b 0 is stored as 1. 42 is the shortest accepted length, since 41 is refused in RefusedValues.
  ASSERT_EQ(parse({"-i", "va", "-b", "0", "-l", "42"}, o), volleyr_parse_result::run);
  EXPECT_EQ(o.num_ips, 1u);
  EXPECT_EQ(o.frame_len, 42);
}

TEST(VolleyrOptions, CoreListKeepsTheFirst64) {
  std::string list;
  for (int i = 0; i < 70; i++) list += (i ? ":" : "") + std::to_string(i);
  volleyr_options o;
  // With 128 CPUs, no id in 0..69 wraps. A list longer than kVolleyrMaxChannels is not refused,
  // and only the first kVolleyrMaxChannels slots are checked.
  ASSERT_EQ(parse({"-i", "va", "-g", list}, o, 128), volleyr_parse_result::run);
  for (int i = 0; i < kVolleyrMaxChannels; i++) EXPECT_EQ(o.cores[i], i);
}

TEST(VolleyrOptions, HelpWins) {
  volleyr_options o;
  // -l 1 alone would be refused, but -h on the same line still returns help.
  EXPECT_EQ(parse({"-i", "va", "-h", "-l", "1"}, o), volleyr_parse_result::help);
}

// A generator is aimed by its user: no device by default, and no guessing past a mistyped option.
TEST(VolleyrOptions, UnaimedOrMistypedCommandLines) {
  // Usage covers no arguments, no -i, an empty device, an unknown option before or after -i, one
  // glued into -vZ, an option missing its value, and a long option.
  const std::vector<std::vector<std::string>> cases = {
      {},           {"-l", "60", "-v"}, {"-i", ""},          {"-i", "va", "-Z"}, {"-Z", "-i", "va"},
      {"-vZ", "-i", "va"}, {"-i"},      {"-i", "va", "-l"},  {"-i", "va", "--verbose"},
  };
  for (const auto &args : cases) {
    volleyr_options o;
    std::string text;
    for (const auto &a : args) text += "'" + a + "' ";
    EXPECT_EQ(parse(args, o), volleyr_parse_result::usage) << text;
  }
}

TEST(VolleyrOptions, RefusedValues) {
  // Refused: lengths outside 42..65535 or with trailing characters, negative or non-numeric
  // counts, a count past uint32_t, malformed addresses, and core lists that are empty, have empty
  // or negative ids, or overflow.
  const std::vector<std::vector<std::string>> refused = {
      {"-l", "41"},       {"-l", "0"},        {"-l", "65536"}, {"-l", "-5"},       {"-l", "abc"},
      {"-l", ""},         {"-l", "60x"},      {"-b", "-1"},    {"-b", "x"},        {"-b", ""},
      {"-b", "4294967296"}, {"-S", "10.0.0"}, {"-D", "host"},  {"-S", ""},         {"-g", ""},
      {"-g", "1::2"},     {"-g", "-1"},       {"-g", "1:"},    {"-g", ":1"},       {"-g", "a"},
      {"-g", "1:-2"},     {"-g", "99999999999"},
  };
  for (const auto &args : refused) {
    volleyr_options o;
    EXPECT_EQ(parse(args, o), volleyr_parse_result::refused) << args[0] << " '" << args[1] << "'";
  }
}

// ---- the program on the test's back end -------------------------------------------------------

int cpus() { return int(sysconf(_SC_NPROCESSORS_ONLN)); }

// Runs volleyr_main in a child process against the fbcard back end, then reads what its handles
// did from the shared record.
class VolleyrRun : public ::testing::Test {
 protected:
  // The record sits in shared memory, so each test starts from zero counts and still sees every
  // write the child makes after this reset.
  void SetUp() override { record_ = &fake_backend_reset(); }

  std::unique_ptr<ChildProcess> run(std::vector<std::string> args) {
    // args is captured by copy, so the child's Argv does not depend on the caller's vector.
    return std::make_unique<ChildProcess>([args] {
      Argv a(args);
      return volleyr_main(a.argc(), a.argv());
    });
  }

  bool all_sent(int channels, uint64_t n) {
    // Polls until each of the first channels channels has at least n sends. Returns false if
    // eventually gives up first.
    return eventually([&] {
      for (int i = 0; i < channels; i++)
        if (record_->channels[i].sends < n) return false;
      return true;
    });
  }

  FakeBackendRecord *record_ = nullptr;
};

TEST_F(VolleyrRun, EveryChannelCyclesThroughItsFramesUntilInterrupted) {
  // At most 2 channels, and never more than there are CPUs, since the program uses one channel per
  // CPU.
  const int channels = std::min(2, cpus());
  // fake_open reads the behaviour, record, and the channel count after the dash from this name.
  const std::string device = "fbcard:record-" + std::to_string(channels);
  auto p = run({"-i", device, "-b", "3", "-S", "10.0.0.1", "-l", "60", "-g", "5:3"});
  // Waits for 8 sends because the back end keeps the source address of only each channel's first 8
  // sends.
  ASSERT_TRUE(all_sent(channels, 8)) << p->out() << p->err();
  // The first statistics come with the second alarm.
  ASSERT_TRUE(eventually([&] { return p->err().find("Aggregate stats") != std::string::npos; })) << p->err();
  ASSERT_EQ(p->stop(SIGINT), 0) << p->err();

  for (int c = 0; c < channels; c++) {
    const FakeSendChannel &ch = record_->channels[c];
    EXPECT_TRUE(ch.enabled && ch.send_only) << "channel " << c;
    for (uint32_t i = 0; i < 8; i++)
      EXPECT_EQ(ch.sources[i], frames::ip4(10, 0, 0, 1) + i % 3) << "channel " << c << ", send " << i;
  }
  EXPECT_EQ(record_->opens, record_->closes) << "every handle opened is closed";
  EXPECT_EQ(record_->opens, channels + 1) << "the probe and one handle per channel";

  std::string expected_out = "Generating traffic from " + device + "\nFound " + std::to_string(channels) +
                             " channels\nUsing TARVEX v.8.6.1\n";
  EXPECT_EQ(p->out().rfind(expected_out, 0), 0u) << p->out();
  // The core lines are checked only with more than one CPU. Ids 5 and 3 are taken modulo the CPU
  // count, so with 4 CPUs thread 0 reports core 1.
  if (cpus() > 1) {
    for (int c = 0; c < channels; c++) {
      const std::string line = "Set thread " + std::to_string(c) + " on core " +
                               std::to_string((c == 0 ? 5 : 3) % cpus()) + "/" + std::to_string(cpus());
      EXPECT_EQ(lines_starting(p->out(), line).size(), 1u) << p->out();
    }
  }
  const std::string err = p->err();
  // Adding 26 steps past the separator line and its newline, so channel 0's absolute statistics
  // must start right after it.
  EXPECT_EQ(err.find("Absolute Stats: [channel=0]"), err.find("=========================\n") + 26) << err;
  const size_t leaving = err.find("Leaving...\n");
  ASSERT_NE(leaving, std::string::npos) << err;
  // The statistics at shutdown, with the rates since the previous print, then the handles.
  const std::string after = err.substr(leaving);
  EXPECT_NE(after.find("Actual Stats:   [channel=0]"), std::string::npos) << after;
  std::string shutdown_lines;
  for (int c = 0; c < channels; c++) shutdown_lines += "Shutting down socket " + std::to_string(c) + "\n";
  // The shutdown output must end with a blank line, then one line per channel in channel order.
  EXPECT_TRUE(after.ends_with("\n\n" + shutdown_lines)) << after;
}

TEST_F(VolleyrRun, FrameLongerThanTheDeviceTakesIsToldOncePerThread) {
  // The test's back end reports no MTU: the handle takes 9000, so 9019 bytes are one too many.
  const int channels = std::min(2, cpus());
  auto p = run({"-i", "fbcard:record-" + std::to_string(channels), "-l", "9019"});
  // Every thread tells once, and keeps cycling.
  EXPECT_TRUE(eventually([&] {
    return int(lines_starting(p->out(), "Attempting to send invalid packet").size()) >= channels;
  })) << p->out();
  // Gives the threads time to report again, so the exact count below shows each thread reports
  // only once.
  usleep(200 * 1000);
  ASSERT_EQ(p->stop(SIGINT), 0) << p->err();
  const auto told = lines_starting(p->out(), "Attempting to send invalid packet");
  ASSERT_EQ(int(told.size()), channels) << p->out();
  for (const auto &line : told) EXPECT_EQ(line, "Attempting to send invalid packet [len: 9019][MTU: 0]");
  // None of the refused frames reached the back end's send.
  for (int c = 0; c < channels; c++) EXPECT_EQ(record_->channels[c].sends, 0u);
}

TEST_F(VolleyrRun, DeviceThatCannotSendEndsTheProgram) {
  // nosend leaves the handles without a send operation.
  auto p = run({"-i", "fbcard:nosend-2"});
  EXPECT_EQ(p->wait_exit(), 255) << p->out() << p->err();
  EXPECT_EQ(lines_starting(p->out(), "Transmission is not supporte on the selected interface").size(), 1u) << p->out();
  // The program ends before the shutdown path that prints Leaving.
  EXPECT_EQ(p->err().find("Leaving"), std::string::npos) << p->err();
  EXPECT_EQ(record_->opens, record_->closes);
}

TEST_F(VolleyrRun, FailedEnableEndsTheProgram) {
  auto p = run({"-i", "fbcard:noenable-2"});
  EXPECT_EQ(p->wait_exit(), 255) << p->out() << p->err();
  EXPECT_EQ(p->err(), "Unable to enable ring :-(\n");
  EXPECT_EQ(record_->channels[0].sends, 0u);
  EXPECT_EQ(record_->opens, record_->closes);
}

TEST_F(VolleyrRun, SendRefusedOnceShutdownBeganIsANormalEnd) {
  const int channels = std::min(2, cpus());
  // stopgate holds each send until the handle's shutdown flag is set, then refuses it.
  auto p = run({"-i", "fbcard:stopgate-" + std::to_string(channels)});
  ASSERT_TRUE(eventually([&] {
    for (int c = 0; c < channels; c++)
      if (!record_->channels[c].waiting) return false;
    return true;
  })) << p->out() << p->err();
  // The send refused after SIGTERM must not print the unsupported-transmission message, and the
  // program exits with 0.
  EXPECT_EQ(p->stop(SIGTERM), 0) << p->out() << p->err();
  EXPECT_EQ(p->out().find("Transmission is not supporte"), std::string::npos) << p->out();
  EXPECT_EQ(record_->opens, record_->closes);
}

TEST_F(VolleyrRun, MoreChannelsThanCpusUsesOneChannelPerCpu) {
  const int n = cpus();
  // The channel count comes from the device name. A run with n + 1 channels is tested only while n
  // stays below kVolleyrMaxChannels.
  if (n >= kVolleyrMaxChannels) GTEST_SKIP() << "no device of the test has more channels than " << n << " CPUs";
  auto p = run({"-i", "fbcard:record-" + std::to_string(n + 1)});
  ASSERT_TRUE(all_sent(n, 1)) << p->out() << p->err();
  ASSERT_EQ(p->stop(SIGINT), 0) << p->err();
  const std::string warning = "WARNING: More channels (" + std::to_string(n + 1) + ") than available cores (" +
                              std::to_string(n) + "), using " + std::to_string(n) + " channels";
  EXPECT_EQ(lines_starting(p->out(), warning).size(), 1u) << p->out();
  // Channel n is the one past the CPUs: its handle is opened but never enabled.
  EXPECT_FALSE(record_->channels[n].enabled) << "the channel beyond the CPUs is not used";
  EXPECT_EQ(record_->opens, record_->closes) << "the unused handle is closed too";
}

TEST_F(VolleyrRun, VerbosePrintsEverySendAndNoStatistics) {
  // One send, held by the back end until shutdown: a verbose run that does not flood its output.
  auto p = run({"-i", "fbcard:stopgate-1", "-v"});
  ASSERT_TRUE(eventually([&] { return record_->channels[0].waiting != 0; }));
  sleep(2);  // two alarms' time: statistics would have been printed by now
  ASSERT_EQ(p->stop(SIGINT), 0);
  // The 28-character line must be the last output. It is the single held send's result, printed
  // after shutdown releases it.
  EXPECT_EQ(p->out().find("[0] tarvex_send returned -7\n"), p->out().size() - 28) << p->out();
  // Verbose mode prints no statistics, only the shutdown lines.
  EXPECT_EQ(p->err(), "Leaving...\nShutting down socket 0\n");
}

// Without -i, or with an option it does not know, the program opens nothing and sends nothing:
// its help on standard error and a non-zero status. The child gets a network namespace of its
// own when it can, so that even a program that ignored this could reach no real interface.
TEST_F(VolleyrRun, UnaimedOrMistypedCommandLineSendsNothing) {
  char *help = nullptr;
  size_t help_len = 0;
  // Writes the help text to memory, to compare with what each child prints after its message.
  FILE *out = open_memstream(&help, &help_len);
  volleyr_print_help(out);
  fclose(out);
  const std::string help_text(help, help_len);
  free(help);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{}, "No device: -i <device> names where to send\n"},
      {{"-l", "60", "-b", "3"}, "No device: -i <device> names where to send\n"},
      {{"-i", "fbcard:record-1", "-x"}, "Unknown option -x\n"},
      {{"-i", "fbcard:record-1", "-g"}, "Option -g needs a value\n"},
  };
  for (const Case &c : cases) {
    auto p = std::make_unique<ChildProcess>([args = c.args] {
      // Only root tries a new network namespace. If that fails, the child returns 3, which fails
      // the 255 check below.
      if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) return 3;
      Argv a(args);
      return volleyr_main(a.argc(), a.argv());
    });
    EXPECT_EQ(p->wait_exit(), 255) << c.err;
    // The message is followed by the whole help text.
    EXPECT_EQ(p->err(), c.err + help_text);
    EXPECT_EQ(p->out(), "") << "nothing was to be opened";
  }
  EXPECT_EQ(record_->opens, 0);
}

TEST_F(VolleyrRun, RefusedOptionOrDeviceEndsWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"-i", "fbcard:record-1", "-l", "10"}, "Invalid packet length 10: it must lie between 42 and 65535\n"},
      {{"-i", "fbcard:record-1", "-g", "3::"}, "Invalid core list 3::: core ids separated by ':'\n"},
      {{"-i", "fbcard:record-1", "-b", "-2"}, "Invalid number of source addresses -2\n"},
      {{"-i", "fbcard:record-1", "-D", "300.1.1.1"}, "Invalid address 300.1.1.1\n"},
      {{"-i", "fbcard:nosuch"}, "tarvex_open_multichannel() returned 0 [No such device]\n"},
  };
  // Each refused value or device ends with status 255 and only its message, with no help text.
  for (const Case &c : cases) {
    auto p = run(c.args);
    EXPECT_EQ(p->wait_exit(), 255) << c.args.back();
    EXPECT_EQ(p->err(), c.err) << c.args.back();
  }
  // fbcard:nosuch has no dash, so fake_open sets ENODEV and counts no open; the other cases are
  // refused before any open.
  EXPECT_EQ(record_->opens, 0);
}

}  // namespace

// The volleyr program itself: its help, and traffic on a veth pair with several queues in a
// private network namespace that this test process makes for itself (root only; skipped
// otherwise), sent through the capture core's kernel ring (the user-space module here) and read
// back on the peer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "printed_text.h"
#include "frames.h"
#include "veth_namespace.h"
#include "volleyr_traffic.h"

#ifndef VOLLEYR_PATH
#error "VOLLEYR_PATH names the volleyr binary"
#endif

namespace {

using tvx::testing::ChildProcess;
using tvx::testing::eventually;
using tvx::testing::lines_starting;

TEST(VolleyrProgram, HelpText) {
  ChildProcess p(VOLLEYR_PATH, {"-h"});
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(),
            "tallyr\n"
            "\n"
            "-h              Print this help\n"
            "-i <device>     Device name (No device@channel)\n"
            "-l <len>        Packet length\n"
            "-b <num>        Reforge source IP with <num> different IPs (balanced traffic)\n"
            "-S <ip>         Use <ip> as base source IP for -b (default: 10.0.0.1)\n"
            "-D <ip>         Use <ip> as destination IP (default: 192.168.0.1)\n"
            "-g <id:id...>   Specifies the thread affinity mask. Each <id> represents\n"
            "                the core id where the i-th will bind. Example: -g 7:6:5:4\n"
            "                binds thread <device>@0 on coreId 7, <device>@1 on coreId 6\n"
            "                and so on.\n"
            "-v              Verbose\n");
  EXPECT_EQ(p.err(), "");
}

TEST(VolleyrProgram, RefusedLengthEndsWithAMessage) {
  ChildProcess p(VOLLEYR_PATH, {"-i", "lo", "-l", "30"});
  EXPECT_EQ(p.wait_exit(), 255);
  EXPECT_EQ(p.err(), "Invalid packet length 30: it must lie between 42 and 65535\n");
  EXPECT_EQ(p.out(), "");
}

// ---- a veth pair with queues ----------------------------------------------------------------

constexpr unsigned kQueues = 4;
const char *const kSender = "vqa";
const char *const kPeer = "vqb";
const char *const kSenderIp = "10.9.0.1";
const char *const kPeerIp = "10.9.0.2";
constexpr uint8_t kVolleyrSrcMac[6] = {0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

std::string make_pair_with_addresses() {
  if (std::string why = tvx::testing::add_veth_pair(kSender, kPeer, kQueues); !why.empty()) return why;
  const std::string add_a = std::string("ip addr add ") + kSenderIp + "/24 dev " + kSender + " >/dev/null 2>&1";
  const std::string add_b = std::string("ip addr add ") + kPeerIp + "/24 dev " + kPeer + " >/dev/null 2>&1";
  if (system(add_a.c_str()) != 0 || system(add_b.c_str()) != 0) return "cannot address the veth pair";
  return "";
}

int cpus() { return int(sysconf(_SC_NPROCESSORS_ONLN)); }

// The CPUs of the process's threads that may run on one CPU only.
std::vector<int> single_cpu_threads(pid_t pid) {
  std::vector<int> cores;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return cores;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Cpus_allowed_list:", 0) != 0) continue;
      const std::string list = line.substr(line.find_first_not_of(" \t", 18));
      if (list.find_first_of(",-") == std::string::npos) cores.push_back(std::stoi(list));
    }
  }
  closedir(d);
  std::sort(cores.begin(), cores.end());
  return cores;
}

class VolleyrOnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string why = make_pair_with_addresses();
    if (!why.empty()) GTEST_SKIP() << why;
    peer_fd_ = tvx::testing::open_peer_socket(kPeer);
    ASSERT_GE(peer_fd_, 0) << strerror(errno);
    struct timeval tv = {0, 200 * 1000};
    setsockopt(peer_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    channels_ = std::min<int>(kQueues, cpus());
  }
  void TearDown() override {
    if (peer_fd_ >= 0) close(peer_fd_);
  }

  // The frames from volleyr that reach the peer within `seconds`, at most `max` of them.
  std::vector<std::vector<uint8_t>> receive(size_t max, int seconds) {
    std::vector<std::vector<uint8_t>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[2048];
    while (got.size() < max && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = recv(peer_fd_, buf, sizeof buf, 0);
      if (n >= 12 && memcmp(buf + 6, kVolleyrSrcMac, 6) == 0) got.emplace_back(buf, buf + n);
    }
    return got;
  }

  int peer_fd_ = -1;
  int channels_ = 1;
};

TEST_F(VolleyrOnVeth, FramesArriveByteExactFromOnePinnedThreadPerChannel) {
  const uint16_t len = 99;
  ChildProcess p(VOLLEYR_PATH, {"-i", kSender, "-b", "3", "-S", kSenderIp, "-D", kPeerIp, "-l", std::to_string(len),
                                "-g", "3:2:1:0"});

  std::vector<std::vector<uint8_t>> expected;
  volleyr_packet *list = build_traffic(3, len, frames::ip4(kSenderIp), frames::ip4(kPeerIp));
  ASSERT_NE(list, nullptr);
  for (const volleyr_packet *f = list; expected.size() < 3; f = f->next) expected.emplace_back(f->data, f->data + f->len);
  volleyr_free_traffic(list);

  const auto got = receive(3000, 20);
  ASSERT_GE(got.size(), 3000u) << p.out() << p.err();
  size_t seen[3] = {};
  for (const auto &frame : got) {
    const auto at = std::find(expected.begin(), expected.end(), frame);
    ASSERT_NE(at, expected.end()) << "a frame that volleyr does not forge, " << frame.size() << " bytes";
    seen[at - expected.begin()]++;
  }
  for (size_t i = 0; i < 3; i++) EXPECT_GT(seen[i], 0u) << "no frame from source address " << i;

  // One thread per channel, each on the core the list gives it (taken modulo the CPUs).
  std::vector<int> pinned;
  const int list_cores[] = {3, 2, 1, 0};
  for (int c = 0; c < channels_; c++) pinned.push_back(list_cores[c] % cpus());
  std::sort(pinned.begin(), pinned.end());
  cpu_set_t mine;
  const bool free_to_move = sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_COUNT(&mine) > 1;
  if (cpus() > 1 && free_to_move) {
    EXPECT_TRUE(eventually([&] { return single_cpu_threads(p.pid()) == pinned; }, 5))
        << "threads on one CPU: " << testing::PrintToString(single_cpu_threads(p.pid()));
  }

  ASSERT_EQ(p.stop(SIGINT), 0) << p.err();
  const std::string out = p.out();
  EXPECT_EQ(out.rfind("Generating traffic from vqa\nFound " + std::to_string(channels_) + " channels\n", 0), 0u)
      << out;
  if (cpus() > 1) {
    for (int c = 0; c < channels_; c++) {
      const std::string line = "Set thread " + std::to_string(c) + " on core " +
                               std::to_string(list_cores[c] % cpus()) + "/" + std::to_string(cpus());
      EXPECT_EQ(lines_starting(out, line).size(), 1u) << line << "\n" << out;
    }
  }
  const std::string err = p.err();
  EXPECT_EQ(lines_starting(err, "Leaving...").size(), 1u) << err;
  std::string shutdown_lines;
  for (int c = 0; c < channels_; c++) shutdown_lines += "Shutting down socket " + std::to_string(c) + "\n";
  EXPECT_TRUE(err.ends_with(shutdown_lines)) << err;
}

TEST_F(VolleyrOnVeth, FrameLongerThanTheMtuIsToldOncePerThread) {
  ChildProcess p(VOLLEYR_PATH, {"-i", kSender, "-S", kSenderIp, "-D", kPeerIp, "-l", "1600"});
  const auto got = receive(1, 1);
  // Every thread tells once, and keeps cycling.
  EXPECT_TRUE(eventually([&] {
    return int(lines_starting(p.out(), "Attempting to send invalid packet").size()) >= channels_;
  })) << p.out();
  usleep(200 * 1000);
  ASSERT_EQ(p.stop(SIGINT), 0) << p.err();
  EXPECT_TRUE(got.empty()) << "a frame longer than the MTU went out";
  const auto told = lines_starting(p.out(), "Attempting to send invalid packet");
  EXPECT_EQ(int(told.size()), channels_) << p.out();
  for (const auto &line : told) EXPECT_EQ(line, "Attempting to send invalid packet [len: 1600][MTU: 1500]");
}

}  // namespace

// The tallix program itself: help and version texts, and captures on a veth pair in a private
// network namespace that this test process makes for itself (root only; skipped otherwise). The
// program runs as a child on "va" while the test sends known frames on "vb".
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "printed_text.h"
#include "frames.h"
#include "kport.h"
#include "l7_payloads.h"
#include "tallix_app.h"
#include "tarvex.h"
#include "veth_namespace.h"
#include "tarvex_vela.h"

#ifndef TALLIX_PATH
#error "TALLIX_PATH names the tallix binary"
#endif

namespace {

// The programs this test starts find the DPI library stand-in.
const bool standin_named = [] {
  // This runs during static initialisation, before any test, so every child inherits
  // LEMRA_LIB_PATH. L7OptionsNameWhatTheDpiLibraryLacks changes it and puts it back.
  setenv("LEMRA_LIB_PATH", LEMRA_STANDIN_PATH, 1);
  return true;
}();

using tvx::testing::eventually;
using tvx::testing::lines_starting;
using tvx::testing::read_file;

// tallix started as a child, its standard output and error going to files.
class TallixProcess : public tvx::testing::ChildProcess {
 public:
  // `program` is looked up in PATH unless it holds a slash.
  explicit TallixProcess(std::vector<std::string> args, const std::string &program = TALLIX_PATH)
      : ChildProcess(program, std::move(args)) {}

  // The statistics text the program publishes through its handle ("" before the first one).
  std::string published_stats() const {
    // Scans the stats directory for names beginning with "<pid>-" and returns the contents of the
    // last match readdir yields. It returns "" if no name matches or the directory cannot be
    // opened.
    const std::string dir = tvx::kport().info_path("stats");
    const std::string prefix = std::to_string(pid()) + "-";
    std::string text;
    if (DIR *d = opendir(dir.c_str())) {
      while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) text = read_file(dir + "/" + e->d_name);
      closedir(d);
    }
    return text;
  }

  // Waits until the capture loop runs (it publishes statistics from its second tick on).
  bool wait_capturing() {
    // A stats text with "Packets:" shows the capture loop has published at least once, so frames
    // sent after this are not lost before capture starts.
    return eventually([&] { return published_stats().find("Packets:") != std::string::npos; });
  }

  // Waits until the program counted this many packets.
  bool wait_packets(uint64_t n) {
    // The exact label padding and the trailing newline keep a wait for 3 from matching "Packets:
    // 30".
    const std::string want = "Packets:    " + std::to_string(n) + "\n";
    return eventually([&] { return published_stats().find(want) != std::string::npos; });
  }
};

// ---- texts -----------------------------------------------------------------------------------

TEST(TallixProgram, HelpText) {
  TallixProcess p({"-h"});
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(),
            "tallix\n"
            "Flow processing based on TARVEX VELA (Flow Table)\n"
            "\n"
            "-h              Print this help\n"
            "-i <device>     Device name\n"
            "-7              Enable L7 protocol detection (Lemra)\n"
            "-F <file>       Load filtering/shunting rules from file\n"
            "-p <file>       Load Lemra custom protocols from file\n"
            "-c <file>       Load Lemra categories by host from file\n"
            "-g <core>       CPU core affinity\n"
            "-S <core>       Enable timer thread and set CPU core affinity\n"
            "-s <duration>   Enable flow slicing (set timeout to <duration> seconds\n"
            "-H              Ignore hw hash (use with adapters computing asymmetric hash)\n"
            "-q              Quiet mode\n"
            "-d              Debug mode\n"
            "-t              Print actual stats\n"
            "-v              Verbose (print also raw packets)\n"
            "-V              Print version\n"
            "\n"
            "For Lemra categories see for instance apps/tallix-categories.example\n");
  // Help goes to standard output only.
  EXPECT_EQ(p.err(), "");
}

TEST(TallixProgram, VersionText) {
  // The buffer is zeroed, so the version text ends with a terminator.
  char text[64] = {0};
  tarvex_vela_version(text);
  TallixProcess p({"-V"});
  ASSERT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(), std::string("TARVEX VELA v.") + text + "\n");
}

TEST(TallixProgram, UnknownOptionEndsParsingSilently) {
  // -h after the unknown option is never seen: the program goes on and fails to open the device.
  TallixProcess p({"-i", "nosuch0", "-Z", "-h"});
  // 255 is the exit status the program gives when the device cannot be opened.
  EXPECT_EQ(p.wait_exit(), 255);
  EXPECT_NE(p.out().find("(tarvex not loaded or interface nosuch0 is down ?)\n"), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find("Flow processing"), std::string::npos);
  EXPECT_EQ(p.err(), "");
}

// Without the DPI library, every option that needs it says what is missing before it gives up.
TEST(TallixProgram, L7OptionsNameWhatTheDpiLibraryLacks) {
  // An empty `library` means the nonexistent path in `missing`. `out` and `err` are the exact
  // standard output and error texts.
  struct Case {
    std::vector<std::string> args;
    const char *library;
    std::string out, err;
  };
  const std::string missing = "/nonexistent/liblemra.so.4.8.0";
  const std::string not_found = "*** " + missing + " not found, please install it ***\n",
                    no_symbols = "*** " + missing + " not found or missing symbols ***\n";
  const std::string mismatch =
      "*** lemra library version mismatch, expected API rev.8833 (4.8.0) found rev.8832 (4.8.0-standin) ***\n";
  // Each of -7, -F, -p and -c needs the library, so each one fails at table creation. The last
  // case finds a library of another API revision, so stdout holds only the table error and stderr
  // names the mismatch.
  const Case cases[] = {
      {{"-7"}, "", not_found + "tarvex_vela_create_table error\n", no_symbols},
      {{"-F", "/etc/hostname"}, "", not_found + "tarvex_vela_create_table error\n", no_symbols},
      {{"-p", "/etc/hostname"}, "", not_found + "tarvex_vela_create_table error\n", no_symbols},
      {{"-c", "/etc/hostname"}, "", not_found + "tarvex_vela_create_table error\n", no_symbols},
      {{"-7"}, LEMRA_WRONG_REVISION_PATH, "tarvex_vela_create_table error\n", mismatch},
  };
  for (const Case &c : cases) {
    setenv("LEMRA_LIB_PATH", *c.library != '\0' ? c.library : missing.c_str(), 1);
    std::vector<std::string> args = {"-i", "nosuch0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TallixProcess p(args);
    EXPECT_EQ(p.wait_exit(), 255) << c.args[0];
    EXPECT_EQ(p.out(), c.out) << c.args[0];
    EXPECT_EQ(p.err(), c.err) << c.args[0];
  }
  setenv("LEMRA_LIB_PATH", LEMRA_STANDIN_PATH, 1);
}

// ---- captures in a private network namespace ----------------------------------------------------

const frames::Mac kMacA = {0x02, 0, 0, 0, 0, 0xaa};
const frames::Mac kMacB = {0x02, 0, 0, 0, 0, 0xbb};

// Ethernet / IPv4 / UDP or TCP from (src, sport) to (dst, dport), carrying data.
std::vector<uint8_t> frame_with(bool from_a, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport,
                                uint16_t dport, const frames::Bytes &data, uint8_t tcp_flags = 0) {
  // For TCP the data follows the TCP header. For UDP it is passed into the UDP builder.
  const frames::Bytes l4 = protocol == IPPROTO_TCP ? frames::tcp(sport, dport, 1, 0, tcp_flags) + data
                                                   : frames::udp(sport, dport, data);
  // From a, frames go kMacA to kMacB, and the reverse from b. That is why every flow line prints
  // srcMac AA as its client.
  return frames::eth(0x0800, {}, {.dst = from_a ? kMacB : kMacA, .src = from_a ? kMacA : kMacB}) +
         frames::ipv4(src, dst, protocol, l4, {.id = 1});
}

// The same with `payload` bytes 0, 1, 2, ...
std::vector<uint8_t> frame(bool from_a, uint8_t protocol, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                           size_t payload, uint8_t tcp_flags = 0) {
  // The bytes wrap at 256 through the uint8_t cast: byte 300 holds 44.
  frames::Bytes data(payload);
  for (size_t i = 0; i < payload; i++) data[i] = uint8_t(i);
  return frame_with(from_a, protocol, src, dst, sport, dport, data, tcp_flags);
}

// SetUp enters the private namespace or skips the test with the reason it gets back, then opens
// the sending socket on vb. `tx_fd_` stays -1 until that succeeds, so TearDown closes only an
// opened socket.
class TallixCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    tx_fd_ = tvx::testing::open_peer_socket();
    ASSERT_GE(tx_fd_, 0) << strerror(errno);
  }
  void TearDown() override {
    if (tx_fd_ >= 0) close(tx_fd_);
  }

  // Sends the frame on vb, returns its length.
  size_t send_frame(const std::vector<uint8_t> &f) {
    // EXPECT and not ASSERT, so the length is still returned and added to the byte totals even if
    // a send falls short.
    EXPECT_EQ(send(tx_fd_, f.data(), f.size(), 0), ssize_t(f.size()));
    return f.size();
  }

  int tx_fd_ = -1;
};

const uint32_t kIp1 = 0x0A000001, kIp2 = 0x0A000002, kIp3 = 0x0A000003, kIp4 = 0x0A000004;

// The line with every "First: s.us" and "Last: s.us" replaced by "First: T" and "Last: T"; the
// seconds go to `seconds`, and `six_digits` is cleared when a microsecond part has not six digits.
std::string mask_times(const std::string &line, std::vector<long> &seconds, bool &six_digits) {
  // Example: "First: 1700000000.000001, Last: 12.5" becomes "First: T, Last: T", adds 1700000000
  // and 12 to `seconds`, and clears `six_digits` because ".5" has one digit. A label with no
  // digits followed by '.' makes the whole line come back unmasked, so it fails any comparison
  // with an expected text.
  std::string masked;
  size_t at = 0;
  for (;;) {
    size_t first = line.find("First: ", at), last = line.find("Last: ", at);
    // npos is the largest size_t, so min picks whichever label comes first. The loop ends only
    // when neither label remains.
    size_t label = std::min(first, last);
    if (label == std::string::npos) break;
    // 7 and 6 are the lengths of "First: " and "Last: ".
    size_t start = label + (label == first ? 7 : 6);
    masked.append(line, at, start - at);
    size_t dot = line.find_first_not_of("0123456789", start);
    if (dot == std::string::npos || dot == start || line[dot] != '.') return line;
    seconds.push_back(std::stol(line.substr(start, dot - start)));
    size_t end = line.find_first_not_of("0123456789", dot + 1);
    if (end == std::string::npos) end = line.size();
    // end - dot - 1 is the number of digits after the dot.
    if (end - dot - 1 != 6) six_digits = false;
    masked += "T";
    at = end;
  }
  return masked + line.substr(at);
}

bool all_digits(const std::string &text, const char *others = "") {
  // True only for non-empty text made solely of digits and the characters in `others`.
  // all_digits("12:05", ":") is true and all_digits("") is false.
  return !text.empty() && text.find_first_not_of(std::string("0123456789") + others) == std::string::npos;
}

TEST_F(TallixCapture, PrintsEveryFlowAtShutdown) {
  // `start` and `end` bracket the sending, and every printed second must lie between them.
  const time_t start = time(nullptr);
  TallixProcess p({"-i", "va", "-E"});
  ASSERT_TRUE(p.wait_capturing()) << p.out() << p.err();

  size_t udp_c2s = 0, udp_s2c = 0, tcp_c2s = 0, tcp_s2c = 0;
  // The totals add the frame lengths, because Bytes counts whole frames. Eight frames in all: UDP
  // 3 + 2, TCP 2 + 1.
  for (size_t payload : {10, 20, 30}) udp_c2s += send_frame(frame(true, IPPROTO_UDP, kIp1, kIp2, 1234, 5000, payload));
  for (size_t payload : {5, 6}) udp_s2c += send_frame(frame(false, IPPROTO_UDP, kIp2, kIp1, 5000, 1234, payload));
  // SYN, SYN-ACK and ACK (0x02, 0x12, 0x10). The expected tcpFlags 0x12 is their bitwise OR.
  tcp_c2s += send_frame(frame(true, IPPROTO_TCP, kIp3, kIp4, 40000, 80, 0, 0x02));
  tcp_s2c += send_frame(frame(false, IPPROTO_TCP, kIp4, kIp3, 80, 40000, 0, 0x12));
  tcp_c2s += send_frame(frame(true, IPPROTO_TCP, kIp3, kIp4, 40000, 80, 0, 0x10));
  ASSERT_TRUE(p.wait_packets(8)) << p.published_stats();
  const time_t end = time(nullptr);

  ASSERT_EQ(p.stop(), 0) << p.err();
  const std::string out = p.out();
  EXPECT_EQ(out.rfind("Using TARVEX v.", 0), 0u) << out;
  EXPECT_NE(out.find("\nCapturing from va without Lemra support (see -7)\n"), std::string::npos) << out;

  // The expected line in masked form, times replaced by T. Status is forced-end because the flows
  // are still open when the program stops.
  auto expected = [](const std::string &addresses, const char *flags, size_t c2s_pkts, size_t c2s_bytes,
                     size_t s2c_pkts, size_t s2c_bytes) {
    return "[Flow] srcMac: 02:00:00:00:00:AA, dstMac: 02:00:00:00:00:BB, vlanId: 0, " + addresses +
           ", tcpFlags: " + flags + ", c2s: { Packets: " + std::to_string(c2s_pkts) + ", Bytes: " +
           std::to_string(c2s_bytes) + ", First: T, Last: T }, s2c: { Packets: " + std::to_string(s2c_pkts) +
           ", Bytes: " + std::to_string(s2c_bytes) + ", First: T, Last: T }, status: forced-end, action: default";
  };
  const std::string udp = expected("srcIp: 10.0.0.1, dstIp: 10.0.0.2, srcPort: 1234, dstPort: 5000, protocol: 17",
                                   "0x00", 3, udp_c2s, 2, udp_s2c);
  const std::string tcp = expected("srcIp: 10.0.0.3, dstIp: 10.0.0.4, srcPort: 40000, dstPort: 80, protocol: 6",
                                   "0x12", 2, tcp_c2s, 1, tcp_s2c);
  const auto flows = lines_starting(out, "[Flow]");
  ASSERT_EQ(flows.size(), 2u) << out;
  int udp_seen = 0, tcp_seen = 0;
  for (const auto &line : flows) {
    std::vector<long> seconds;
    bool six_digits = true;
    const std::string masked = mask_times(line, seconds, six_digits);
    EXPECT_TRUE(masked == udp || masked == tcp) << line << "\nexpected one of\n" << udp << "\n" << tcp;
    udp_seen += masked == udp;
    tcp_seen += masked == tcp;
    EXPECT_TRUE(six_digits) << line;
    // Each line holds four times: First and Last for each direction.
    ASSERT_EQ(seconds.size(), 4u) << line;
    for (long s : seconds) {
      EXPECT_GE(s, long(start)) << line;
      EXPECT_LE(s, long(end)) << line;
    }
  }
  EXPECT_EQ(udp_seen, 1);
  EXPECT_EQ(tcp_seen, 1);

  const std::string err = p.err();
  EXPECT_EQ(err.rfind("Leaving...\n", 0), 0u) << err;
  EXPECT_NE(err.find("2 exported flows\n"), std::string::npos) << err;
}

TEST_F(TallixCapture, StatisticsOnlyPrintsNoFlows) {
  TallixProcess p({"-i", "va", "-t", "-q"});
  ASSERT_TRUE(p.wait_capturing()) << p.err();
  for (int i = 0; i < 3; i++) send_frame(frame(true, IPPROTO_UDP, kIp1, kIp2, 1234, 5000, 10));
  ASSERT_TRUE(p.wait_packets(3));
  // Waits for the block the program prints on standard error itself, not just the published file.
  ASSERT_TRUE(eventually([&] { return p.err().find("Packets:    3\n") != std::string::npos; })) << p.err();
  ASSERT_EQ(p.stop(), 0);

  EXPECT_EQ(p.out(), "") << "neither flow lines nor, quiet, the start-up lines";
  const std::string err = p.err();
  // The block that counted the three packets, line by line.
  const size_t packets_at = err.find("Packets:    3\n");
  // Searches back from the "Packets:    3" line to the "Duration:   " that opens its block.
  const size_t block_at = err.rfind("Duration:   ", packets_at);
  ASSERT_NE(block_at, std::string::npos) << err;
  std::istringstream block(err.substr(block_at));
  // Ten lines are read. getline leaves a line empty if the text runs out first.
  std::vector<std::string> lines(10);
  for (auto &line : lines) std::getline(block, line);
  // substr(12) skips the 12-character label. The duration must be at least 14 digits and colons.
  EXPECT_TRUE(all_digits(lines[0].substr(12), ":") && lines[0].size() >= 12 + 14) << lines[0];
  EXPECT_EQ(lines[1], "ActFlows:   1");
  EXPECT_EQ(lines[2], "TotFlows:   1");
  EXPECT_EQ(lines[3], "Errors:     0");
  EXPECT_EQ(lines[4], "Packets:    3");
  EXPECT_EQ(lines[5], "Dropped:    0");
  EXPECT_TRUE(lines[6].rfind("Bytes:      ", 0) == 0 && all_digits(lines[6].substr(12))) << lines[6];
  EXPECT_EQ(lines[7].rfind("Throughput: ", 0), 0u) << lines[7];
  EXPECT_NE(lines[7].find(" pps ("), std::string::npos) << lines[7];
  EXPECT_TRUE(lines[7].ends_with(" Gbps)")) << lines[7];
  EXPECT_EQ(lines[8], "---");
  // With -t and -q, no exported-flows count reaches standard error.
  EXPECT_EQ(err.find("exported flows"), std::string::npos) << err;
}

TEST_F(TallixCapture, VerbosePrintsEveryPacket) {
  TallixProcess p({"-i", "va", "-v", "-q"});
  ASSERT_TRUE(p.wait_capturing()) << p.err();
  for (size_t payload : {10, 11, 12}) send_frame(frame(true, IPPROTO_UDP, kIp1, kIp2, 1234, 5000, payload));
  ASSERT_TRUE(p.wait_packets(3));
  ASSERT_EQ(p.stop(), 0);

  const auto packets = lines_starting(p.out(), "[Packet]");
  ASSERT_EQ(packets.size(), 3u) << p.out();
  for (const auto &line : packets)
    EXPECT_EQ(line.rfind("[Packet] [02:00:00:00:00:AA -> 02:00:00:00:00:BB] [IPv4][10.0.0.1:1234 -> 10.0.0.2:5000] "
                         "[l3_proto=UDP]",
                         0),
              0u)
        << line;
  // Three packets of one flow still give a single flow line.
  EXPECT_EQ(lines_starting(p.out(), "[Flow]").size(), 1u) << p.out();
}

// Output into a file or a pipe: each line is there when it is printed, not when the program ends,
// and what was printed survives a signal that ends it without clean-up.
TEST_F(TallixCapture, LinesReachTheOutputWhileTheProgramRuns) {
  // "-s 1" sets the slice timeout to one second, so a flow line is written without the program
  // stopping.
  TallixProcess p({"-i", "va", "-s", "1", "-v", "-q"});
  ASSERT_TRUE(p.wait_capturing()) << p.err();
  send_frame(frame(true, IPPROTO_UDP, kIp1, kIp2, 1234, 5000, 10));
  EXPECT_TRUE(eventually([&] { return !lines_starting(p.out(), "[Packet]").empty(); }, 5)) << p.out();
  // a slice of the flow is exported a second after its packet
  EXPECT_TRUE(eventually([&] { return !lines_starting(p.out(), "[Flow]").empty(); }, 10)) << p.out();
  EXPECT_TRUE(p.running());
  kill(p.pid(), SIGHUP);
  // -1 means the program did not end with an exit status. Lines read after this prove they were
  // written while it ran.
  EXPECT_EQ(p.wait_exit(), -1) << "SIGHUP ends the program without a flush";
  const auto flows = lines_starting(p.out(), "[Flow]");
  ASSERT_FALSE(flows.empty()) << p.out();
  EXPECT_NE(flows[0].find("status: slice-timeout"), std::string::npos) << flows[0];
}

// On 127.0.0.1: UDP datagrams to a port nobody listens on (each answered by an ICMP error), a TCP
// connection that carries a few bytes and closes, and ICMP echo requests with their replies.
void send_loopback_traffic() {
  // `to` writes the port into this one shared struct and returns a pointer to it, so each call
  // replaces the previous port.
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto to = [&](uint16_t port) {
    addr.sin_port = htons(port);
    return reinterpret_cast<sockaddr *>(&addr);
  };

  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  // Nothing listens on port 9999, so each datagram is answered by an ICMP port-unreachable.
  for (int i = 0; i < 5; i++) EXPECT_EQ(sendto(udp, "hello", 5, 0, to(9999), sizeof addr), 5);
  close(udp);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(listener >= 0 && client >= 0);
  ASSERT_EQ(bind(listener, to(8080), sizeof addr), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(connect(client, to(8080), sizeof addr), 0) << strerror(errno);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  char buf[16];
  EXPECT_EQ(send(client, "GET /\r\n", 7, 0), 7);
  EXPECT_EQ(recv(server, buf, sizeof buf, 0), 7);
  EXPECT_EQ(send(server, "ok\r\n", 4, 0), 4);
  EXPECT_EQ(recv(client, buf, sizeof buf, 0), 4);
  close(client);
  // recv returning 0 shows the client's FIN reached the server, so the close is part of the
  // traffic before the sockets go.
  EXPECT_EQ(recv(server, buf, sizeof buf, 0), 0);
  close(server);
  close(listener);

  int icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(icmp, 0) << strerror(errno);
  for (uint8_t seq = 1; seq <= 3; seq++) {
    // ICMP echo request: type 8, code 0, checksum bytes 2 and 3 left zero while summing,
    // identifier 0x1234, sequence `seq`.
    uint8_t echo[8] = {8, 0, 0, 0, 0x12, 0x34, 0, seq};
    uint32_t sum = 0;
    // Internet checksum: add 16-bit big-endian words, fold carries back in, complement. For seq 1:
    // 0x0800 + 0x1234 + 0x0001 = 0x1A35, whose complement 0xE5CA fills bytes 2 and 3.
    for (size_t i = 0; i < sizeof echo; i += 2) sum += uint32_t(echo[i] << 8 | echo[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    echo[2] = uint8_t(~sum >> 8);
    echo[3] = uint8_t(~sum);
    // The port is meaningless on a raw ICMP socket; only the loopback address counts.
    EXPECT_EQ(sendto(icmp, echo, sizeof echo, 0, to(0), sizeof addr), ssize_t(sizeof echo));
  }
  close(icmp);
}

// Traffic on the namespace's own loopback device: the program counts what tcpdump counts on it.
TEST_F(TallixCapture, LoopbackCountsWhatTcpdumpCounts) {
  // The test compares against tcpdump's count, so it cannot run without tcpdump.
  if (system("command -v tcpdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "tcpdump is not installed";
  TallixProcess monitor({"-i", "lo", "-t", "-q"});
  // A short snapshot, so that its ring has many blocks: each packet may close one in this mode.
  TallixProcess tcpdump({"-i", "lo", "-n", "--immediate-mode", "-s", "2048", "-B", "8192", "-w", "/dev/null"},
                        "tcpdump");
  ASSERT_TRUE(monitor.wait_capturing()) << monitor.err();
  // Traffic goes out only after tcpdump says it listens, so both programs see the same packets.
  ASSERT_TRUE(eventually([&] { return tcpdump.err().find("listening on lo") != std::string::npos; }))
      << tcpdump.err();
  send_loopback_traffic();
  // The pause lets replies and the last TCP segments arrive before tcpdump stops and prints its
  // totals.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(tcpdump.stop(), 0) << tcpdump.err();
  const std::string dump_err = tcpdump.err();
  const size_t at = dump_err.find(" packets captured");
  ASSERT_NE(at, std::string::npos) << dump_err;
  // rfind('\n', at) + 1 is the start of the line holding " packets captured", and stoul reads its
  // leading number: "23 packets captured" gives 23. With no earlier newline, npos + 1 wraps to 0.
  const unsigned long captured = std::stoul(dump_err.substr(dump_err.rfind('\n', at) + 1));
  EXPECT_GE(captured, 20u) << "UDP, TCP and ICMP traffic: " << dump_err;
  // Drops by tcpdump would make its count differ from what the monitor saw.
  ASSERT_NE(dump_err.find("\n0 packets dropped by kernel"), std::string::npos) << "tcpdump lost some: " << dump_err;

  const std::string want = "Packets:    " + std::to_string(captured) + "\n";
  EXPECT_TRUE(monitor.wait_packets(captured)) << monitor.published_stats();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // nothing more comes
  // Still equal after the pause, so the monitor counted nothing beyond tcpdump's total.
  EXPECT_NE(monitor.published_stats().find(want), std::string::npos) << monitor.published_stats();
  EXPECT_EQ(monitor.stop(), 0);
}

// The names under the module's run directory and its stats folder ("stats/name") that begin
// with the process id.
std::vector<std::string> run_entries_of(pid_t pid) {
  // Collects the names starting with "<pid>-" in the run directory and in its stats folder, the
  // latter prefixed "stats/". Sorting makes comparisons ignore readdir order.
  const std::string dir = tvx::kport().info_path("");
  const std::string prefix = std::to_string(pid) + "-";
  std::vector<std::string> names;
  for (const std::string sub : {"", "stats/"}) {
    if (DIR *d = opendir((dir + sub).c_str())) {
      while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(sub + e->d_name);
      closedir(d);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A capture killed before it closes leaves its information and statistics files; the next one
// removes them, and only them: not a link, not a file of another user, not a live program's.
TEST_F(TallixCapture, NextCaptureRemovesTheFilesOfAKilledOne) {
  // SIGKILL gives the program no chance to remove its own files.
  TallixProcess killed({"-i", "va", "-q"});
  ASSERT_TRUE(killed.wait_capturing()) << killed.err();
  const pid_t dead = killed.pid();
  kill(dead, SIGKILL);
  killed.wait_exit();
  const auto left = run_entries_of(dead);
  ASSERT_EQ(left.size(), 2u) << "an information and a statistics file";

  const std::string dir = tvx::kport().info_path("");
  const std::string prefix = dir + std::to_string(dead) + "-";
  char target[] = "/tmp/tallix_link_target_XXXXXX";
  const int target_fd = mkstemp(target);
  ASSERT_GE(target_fd, 0);
  close(target_fd);
  // A symlink and a file owned by uid 65534, both named with the dead pid, must outlive the next
  // capture's cleanup.
  ASSERT_EQ(symlink(target, (prefix + "link.1").c_str()), 0) << strerror(errno);
  const int foreign_fd = open((prefix + "foreign.1").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(foreign_fd, 0);
  // fchown to another user needs root, which this fixture's namespace setup already requires.
  ASSERT_EQ(fchown(foreign_fd, 65534, 65534), 0);
  close(foreign_fd);

  TallixProcess next({"-i", "va", "-q"});
  ASSERT_TRUE(next.wait_capturing()) << next.err();
  // The dead program's own two files are gone and only the planted entries remain, in sorted
  // order.
  EXPECT_EQ(run_entries_of(dead), (std::vector<std::string>{std::to_string(dead) + "-foreign.1",
                                                            std::to_string(dead) + "-link.1"}));
  // The target still exists, so cleanup did not act through the link.
  EXPECT_EQ(access(target, F_OK), 0) << "the link was followed";
  EXPECT_EQ(run_entries_of(next.pid()).size(), 2u) << "a live capture keeps its files";
  EXPECT_EQ(next.stop(), 0);
  EXPECT_TRUE(run_entries_of(next.pid()).empty()) << "a capture that closes takes its files";

  unlink((prefix + "link.1").c_str());
  unlink((prefix + "foreign.1").c_str());
  unlink(target);
}

TEST_F(TallixCapture, TimerThreadStartupEndsCleanlyOnSignal) {
  // "-S 0" starts the timer thread on core 0. Waiting for the SIGINT handler lets stop() land
  // during start-up.
  TallixProcess p({"-i", "va", "-S", "0", "-q"});
  ASSERT_TRUE(p.wait_handler(SIGINT));
  EXPECT_EQ(p.stop(), 0) << p.err();
  const std::string err = p.err();
  EXPECT_EQ(err.rfind("Leaving...\n", 0), 0u) << err;
  EXPECT_NE(err.find("0 exported flows\n"), std::string::npos) << err;
}

TEST_F(TallixCapture, TimerThreadTimesThePackets) {
  const time_t start = time(nullptr);
  // The same timer thread with core -1.
  TallixProcess p({"-i", "va", "-S", "-1", "-q"});
  ASSERT_TRUE(p.wait_capturing()) << p.err();
  for (int i = 0; i < 2; i++) send_frame(frame(true, IPPROTO_UDP, kIp1, kIp2, 1234, 5000, 10));
  ASSERT_TRUE(p.wait_packets(2));
  const time_t end = time(nullptr);
  ASSERT_EQ(p.stop(), 0);
  const auto flows = lines_starting(p.out(), "[Flow]");
  ASSERT_EQ(flows.size(), 1u) << p.out();
  std::vector<long> seconds;
  bool six_digits = true;
  const std::string masked = mask_times(flows[0], seconds, six_digits);
  EXPECT_NE(masked.find("c2s: { Packets: 2, Bytes: "), std::string::npos) << flows[0];
  EXPECT_TRUE(six_digits) << flows[0];
  ASSERT_GE(seconds.size(), 2u) << flows[0];
  // seconds[0] is the c2s First time, which must fall in the wall-clock span of the sending.
  EXPECT_GE(seconds[0], long(start)) << "the timer thread's clock stamps the packets";
  EXPECT_LE(seconds[0], long(end));
}

// An interface deleted under the program ends it within seconds, as a failing receive does: the
// receive error, every flow flushed, and the failure in the exit status.
TEST_F(TallixCapture, DeletedInterfaceEndsTheCapture) {
  // A pair of its own, so deleting it leaves the fixture's va and vb untouched.
  ASSERT_TRUE(tvx::testing::add_veth_pair("ta", "tb"));
  const int peer = tvx::testing::open_peer_socket("tb");
  ASSERT_GE(peer, 0) << strerror(errno);
  TallixProcess p({"-i", "ta", "-q"});
  ASSERT_TRUE(p.wait_capturing()) << p.err();
  const auto f = frame(true, IPPROTO_UDP, kIp1, kIp2, 1234, 5000, 10);
  for (int i = 0; i < 2; i++) EXPECT_EQ(send(peer, f.data(), f.size(), 0), ssize_t(f.size()));
  close(peer);
  ASSERT_TRUE(p.wait_packets(2)) << p.published_stats();

  // Deleting one end of a veth pair removes both.
  ASSERT_TRUE(tvx::testing::ip_command("link del ta"));
  EXPECT_EQ(p.wait_exit(10), 255) << "did not end, or ended without its failure\n" << p.err();
  // Exactly the receive error and the flush count, nothing else on standard error.
  EXPECT_EQ(p.err(), "tarvex_recv error [rc=-1]\n1 exported flows\n");
  const auto flows = lines_starting(p.out(), "[Flow]");
  ASSERT_EQ(flows.size(), 1u) << p.out();
  EXPECT_NE(flows[0].find("c2s: { Packets: 2, "), std::string::npos) << flows[0];
}

// The capture loop must end on a failing receive instead of retrying it for ever: a handle that
// was never enabled refuses every receive.
TEST_F(TallixCapture, FailingReceiveEndsTheCaptureLoop) {
  // The handle is opened but never enabled, so every receive on it fails.
  tarvex *ring = tarvex_open("va", 1518, TARVEX_OPEN_PROMISC);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  tarvex_vela_table *table = tarvex_vela_create_table(0, 1024, 0, 0, 0);
  ASSERT_NE(table, nullptr);
  // tallix_packet_consumer runs inside this test process, so its standard error is captured here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tallix_packet_consumer(ring, table), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarvex_recv error [rc=-12]\n");
  // A failing receive sets the shutdown request rather than retrying.
  EXPECT_TRUE(tallix_shutdown_requested());
  tarvex_vela_destroy_table(table);
  tarvex_close(ring);
}

// Captures of traffic the DPI library names: an HTTP exchange, a DNS query with its answer and a
// TLS ClientHello, each on a flow of its own.
class TallixL7 : public TallixCapture {
 protected:
  // Sends the traffic; the number of frames.
  size_t send_l7_traffic() {
    // `c` is the client port. TLS uses c + 1 and DNS a port of its own, so the three exchanges
    // form three flows.
    const uint16_t c = 40000;
    const std::vector<uint8_t> frames[] = {
        frame(true, IPPROTO_TCP, kIp1, kIp2, c, 80, 0, 0x02),
        frame(false, IPPROTO_TCP, kIp2, kIp1, 80, c, 0, 0x12),
        frame_with(true, IPPROTO_TCP, kIp1, kIp2, c, 80, l7::http_request("www.example.com", "/index.html"), 0x18),
        frame_with(false, IPPROTO_TCP, kIp2, kIp1, 80, c, l7::http_response(200), 0x18),
        frame_with(true, IPPROTO_UDP, kIp3, kIp4, 5353 + 7, 53, l7::dns("example.org", 1)),
        frame_with(false, IPPROTO_UDP, kIp4, kIp3, 53, 5353 + 7, l7::dns("example.org", 1, 0)),
        frame_with(true, IPPROTO_TCP, kIp1, kIp3, c + 1, 443, l7::tls_client_hello("secure.example.net"), 0x18),
    };
    for (const auto &f : frames) send_frame(f);
    // Seven frames, the count the caller waits for in the published statistics.
    return sizeof(frames) / sizeof(frames[0]);
  }
};

// Returns a pointer into `lines`, valid while the vector lives, or nullptr if no line holds
// `part`.
const std::string *line_with(const std::vector<std::string> &lines, const std::string &part) {
  for (const auto &line : lines)
    if (line.find(part) != std::string::npos) return &line;
  return nullptr;
}

TEST_F(TallixL7, NamesWithTheirMetadata) {
  TallixProcess p({"-i", "va", "-7", "-c", TALLIX_CATEGORIES_EXAMPLE});
  ASSERT_TRUE(p.wait_capturing()) << p.out() << p.err();
  ASSERT_TRUE(p.wait_packets(send_l7_traffic())) << p.published_stats();
  ASSERT_EQ(p.stop(), 0) << p.err();

  const std::string out = p.out();
  EXPECT_NE(out.find("\nCapturing from va with Lemra support enabled\n"), std::string::npos) << out;
  const auto flows = lines_starting(out, "[Flow]");
  // The TCP handshake frames share a flow with the HTTP request, so seven frames make three flows.
  ASSERT_EQ(flows.size(), 3u) << out;
  const std::string *http = line_with(flows, "dstPort: 80,");
  const std::string *dns = line_with(flows, "dstPort: 53,");
  const std::string *tls = line_with(flows, "dstPort: 443,");
  ASSERT_TRUE(http && dns && tls) << out;
  EXPECT_EQ(http->rfind("[Flow] l7: HTTP, category: 100, srcMac: ", 0), 0u) << *http;
  EXPECT_TRUE(http->ends_with(", hostName: www.example.com, url: /index.html")) << *http;
  EXPECT_EQ(dns->rfind("[Flow] l7: DNS, category: 0, ", 0), 0u) << *dns;
  EXPECT_TRUE(dns->ends_with(", query: example.org, queryType: 1, replyCode: 0")) << *dns;
  EXPECT_EQ(tls->rfind("[Flow] l7: TLS, category: 0, ", 0), 0u) << *tls;
  EXPECT_TRUE(tls->ends_with(", hostName: secure.example.net")) << *tls;
}

TEST_F(TallixL7, RulesActOnEveryPacket) {
  char rules[] = "/tmp/tallix-rules-XXXXXX";
  int fd = mkstemp(rules);
  ASSERT_GE(fd, 0);
  // DNS packets are discarded, TLS gets user_2, and HTTP, named by no rule, keeps the default
  // action.
  const std::string text = "[filter]\nDNS = discard\nTLS = user_2\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  TallixProcess p({"-i", "va", "-F", rules, "-v", "-q"});
  ASSERT_TRUE(p.wait_capturing()) << p.out() << p.err();
  ASSERT_TRUE(p.wait_packets(send_l7_traffic())) << p.published_stats();
  ASSERT_EQ(p.stop(), 0) << p.err();
  unlink(rules);

  const std::string out = p.out();
  size_t discarded = 0;
  for (const auto &line : lines_starting(out, "[Packet]")) {
    // Port 53 is printed followed by a space or ']', and both the DNS query and its reply match.
    const bool dns = line.find(":53 ") != std::string::npos || line.find(":53]") != std::string::npos;
    EXPECT_EQ(line.rfind("[Packet] [discard] ", 0) == 0, dns) << line;
    discarded += dns;
  }
  EXPECT_EQ(discarded, 2u) << out;
  const auto flows = lines_starting(out, "[Flow]");
  const std::string *dns = line_with(flows, "dstPort: 53,");
  const std::string *tls = line_with(flows, "dstPort: 443,");
  const std::string *http = line_with(flows, "dstPort: 80,");
  ASSERT_TRUE(http && dns && tls) << out;
  EXPECT_NE(dns->find(", action: discard"), std::string::npos) << *dns;
  // The rule name user_2 is printed as the action user2.
  EXPECT_NE(tls->find(", action: user2"), std::string::npos) << *tls;
  EXPECT_NE(http->find(", action: default"), std::string::npos) << *http;
}

}  // namespace

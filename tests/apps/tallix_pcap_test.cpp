// tallix on a capture file through the pcap back end: it reads the file to its end, stops, and
// prints the file's flows with the file's own times. No root needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "dump_fixture.h"
#include "frames.h"
#include "printed_text.h"

#ifndef TALLIX_PATH
#error "TALLIX_PATH names the tallix binary"
#endif

namespace {

using tvx::testing::lines_starting;

dump_fixture::Packet packet(bool c2s, uint8_t proto, uint16_t client_port, uint16_t server_port, size_t payload,
                            uint32_t sec, uint32_t usec, uint8_t tcp_flags = 0) {
  const frames::EthFields macs{.dst = {0x02, 0, 0, 0, 0, 0xbb}, .src = {0x02, 0, 0, 0, 0, 0xaa}, .vlan_priority = 0};
  const uint32_t client = frames::ip4(10, 0, 0, 1), server = frames::ip4(10, 0, 0, 2);
  const uint16_t sport = c2s ? client_port : server_port, dport = c2s ? server_port : client_port;
  // Protocol 17 is UDP. Any other value builds a TCP header with no data behind it, so `payload`
  // only counts for UDP frames.
  const frames::Bytes l4 = proto == 17 ? frames::udp(sport, dport, frames::Bytes(payload, 0x5a))
                                       : frames::tcp(sport, dport, 1, 0, tcp_flags);
  dump_fixture::Packet p;
  p.sec = sec;
  // `frac` holds microseconds here, and the expected texts print them as six digits: usec 500
  // becomes ".000500".
  p.frac = usec;
  p.data = frames::eth(0x0800, {}, macs) + frames::ipv4(c2s ? client : server, c2s ? server : client, proto, l4);
  return p;
}

TEST(TallixPcapFile, PrintsTheFlowsOfTheFile) {
  // The records form two flows: three UDP records between ports 1234 and 53 (two to the server,
  // one back) and a TCP SYN (0x02) answered by a SYN-ACK (0x12). The expected tcpFlags 0x12 is
  // 0x02 | 0x12.
  const std::vector<dump_fixture::Packet> packets = {
      packet(true, 17, 1234, 53, 10, 1700000000, 1),      packet(false, 17, 1234, 53, 20, 1700000000, 500),
      packet(true, 6, 40000, 80, 0, 1700000001, 7, 0x02), packet(true, 17, 1234, 53, 30, 1700000002, 250000),
      packet(false, 6, 40000, 80, 0, 1700000003, 9, 0x12),
  };
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char dir[] = "/tmp/tallix-pcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/flows.pcap";
  dump_fixture::write_file(file, dump_fixture::pcap_file(packets));

  // The "pcap:" prefix sends the rest of the argument, the file path, to the pcap back end.
  tvx::testing::ChildProcess p(TALLIX_PATH, {"-i", "pcap:" + file, "-q"});
  EXPECT_EQ(p.wait_exit(30), 0) << "the end of the file is the end of the capture, no failure\n" << p.err();
  EXPECT_EQ(p.err().find("error"), std::string::npos) << p.err();
  const std::string out = p.out();
  // The file and directory go before any ASSERT below can return early, so a failing test leaves
  // no temporary directory behind.
  unlink(file.c_str());
  rmdir(dir);

  const auto flows = lines_starting(out, "[Flow]");
  ASSERT_EQ(flows.size(), 2u) << out << p.err();
  // Bytes counts whole frames, so the totals come from the built frame sizes and not from the
  // payloads. First and Last are the record times: sec 1700000002, usec 250000 prints
  // "1700000002.250000".
  const std::string udp =
      "srcIp: 10.0.0.1, dstIp: 10.0.0.2, srcPort: 1234, dstPort: 53, protocol: 17, tcpFlags: 0x00, "
      "c2s: { Packets: 2, Bytes: " +
      std::to_string(packets[0].data.size() + packets[3].data.size()) +
      ", First: 1700000000.000001, Last: 1700000002.250000 }, s2c: { Packets: 1, Bytes: " +
      std::to_string(packets[1].data.size()) + ", First: 1700000000.000500, Last: 1700000000.000500 }";
  const std::string tcp =
      "srcIp: 10.0.0.1, dstIp: 10.0.0.2, srcPort: 40000, dstPort: 80, protocol: 6, tcpFlags: 0x12, "
      "c2s: { Packets: 1, Bytes: " +
      std::to_string(packets[2].data.size()) +
      ", First: 1700000001.000007, Last: 1700000001.000007 }, s2c: { Packets: 1, Bytes: " +
      std::to_string(packets[4].data.size()) + ", First: 1700000003.000009, Last: 1700000003.000009 }";
  // Counting matches instead of indexing lets the program print the two flows in either order,
  // while each text still has to appear exactly once.
  int udp_seen = 0, tcp_seen = 0;
  for (const auto& line : flows) {
    udp_seen += line.find(udp) != std::string::npos;
    tcp_seen += line.find(tcp) != std::string::npos;
  }
  EXPECT_EQ(udp_seen, 1) << "expected a line holding\n" << udp << "\n" << out;
  EXPECT_EQ(tcp_seen, 1) << "expected a line holding\n" << tcp << "\n" << out;
  EXPECT_NE(p.err().find("2 exported flows\n"), std::string::npos) << p.err();
}

// A file that breaks off inside a packet is a failure: an error line and a non-zero status, the
// flows read until then still printed.
TEST(TallixPcapFile, TruncatedFileFails) {
  // The second record carries 200 payload bytes, so cutting 100 bytes off the file's end lands
  // inside that record and leaves the first record whole.
  const std::vector<dump_fixture::Packet> packets = {packet(true, 17, 1234, 53, 10, 1700000000, 1),
                                                     packet(true, 17, 1234, 53, 200, 1700000001, 1)};
  char dir[] = "/tmp/tallix-pcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/cut.pcap";
  std::vector<uint8_t> bytes = dump_fixture::pcap_file(packets);
  bytes.resize(bytes.size() - 100);
  dump_fixture::write_file(file, bytes);

  tvx::testing::ChildProcess p(TALLIX_PATH, {"-i", "pcap:" + file, "-q"});
  const int status = p.wait_exit(30);
  unlink(file.c_str());
  rmdir(dir);
  EXPECT_NE(status, 0) << p.err();
  EXPECT_NE(status, -1) << "did not end by itself\n" << p.err();
  // Both the generic receive error and libpcap's own reason, prefixed with the interface name,
  // have to reach standard error.
  EXPECT_NE(p.err().find("tarvex_recv error [rc=-1]"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("pcap:" + file + ": truncated dump file"), std::string::npos)
      << "libpcap's reason belongs beside the error line\n"
      << p.err();
  // The first, complete record still forms its flow and gets printed before the program fails.
  EXPECT_EQ(lines_starting(p.out(), "[Flow]").size(), 1u) << p.out();
}

// A path that names no file is no interface either: the open fails with the file's own reason.
TEST(TallixPcapFile, MissingFileSaysSo) {
  // The per-process directory name is never created, so the path cannot name an existing file.
  const std::string file = "/tmp/tallix-pcap-missing-" + std::to_string(getpid()) + "/x.pcap";
  tvx::testing::ChildProcess p(TALLIX_PATH, {"-i", "pcap:" + file, "-q"});
  EXPECT_NE(p.wait_exit(30), 0) << p.err();
  const std::string said = p.out() + p.err();
  EXPECT_NE(said.find("pcap:" + file + ": No such file or directory"), std::string::npos) << said;
  EXPECT_NE(said.find("tarvex_open error [No such file or directory]"), std::string::npos) << said;
  // A missing file must not be reported as a missing network device.
  EXPECT_EQ(said.find("No such device"), std::string::npos) << said;
}

// An open that blocks (libpcap reading a capture from standard input, a pipe nobody writes) must
// not hold back the signals that stop the program.
TEST(TallixPcapFile, SignalEndsAnOpenThatBlocks) {
  // The lambda runs in the child. Its return values mark the failing step: 126 for pipe or dup2,
  // 127 for execl.
  tvx::testing::ChildProcess p([] {
    int fds[2];
    // The pipe's read end becomes standard input. Neither end is close-on-exec, so the write end
    // survives into tallix and its read never sees end of file.
    if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) return 126;
    // The write end stays open in the program: its read of the file header waits for ever.
    execl(TALLIX_PATH, TALLIX_PATH, "-i", "pcap:-", "-q", static_cast<char*>(nullptr));
    return 127;
  });
  // Each entry under /proc/<pid>/task is one thread of the child.
  const std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
  const bool blocked = tvx::testing::eventually([&] {
    // wchan names the kernel function a thread sleeps in. A name holding "pipe" shows that some
    // thread waits on the pipe read, inside the open.
    for (const auto& task : std::filesystem::directory_iterator(tasks))
      if (tvx::testing::read_file(task.path().string() + "/wchan").find("pipe") != std::string::npos) return true;
    return false;
  });
  ASSERT_TRUE(blocked) << "the open never read its input\n" << p.err();
  // SIGTERM goes out only after the block is seen, so the signal arrives while the open is
  // blocked.
  kill(p.pid(), SIGTERM);
  EXPECT_TRUE(tvx::testing::eventually([&] { return !p.running(); }, 10)) << "SIGTERM did not end the open";
}

}  // namespace

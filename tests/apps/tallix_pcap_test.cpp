// tallix on a capture file through the pcap back end: it reads the file to its end, stops, and
// prints the file's flows with the file's own times. No root needed.
#include <gtest/gtest.h>
#include <unistd.h>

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
  const frames::Bytes l4 = proto == 17 ? frames::udp(sport, dport, frames::Bytes(payload, 0x5a))
                                       : frames::tcp(sport, dport, 1, 0, tcp_flags);
  dump_fixture::Packet p;
  p.sec = sec;
  p.frac = usec;
  p.data = frames::eth(0x0800, {}, macs) + frames::ipv4(c2s ? client : server, c2s ? server : client, proto, l4);
  return p;
}

TEST(TallixPcapFile, PrintsTheFlowsOfTheFile) {
  const std::vector<dump_fixture::Packet> packets = {
      packet(true, 17, 1234, 53, 10, 1700000000, 1),      packet(false, 17, 1234, 53, 20, 1700000000, 500),
      packet(true, 6, 40000, 80, 0, 1700000001, 7, 0x02), packet(true, 17, 1234, 53, 30, 1700000002, 250000),
      packet(false, 6, 40000, 80, 0, 1700000003, 9, 0x12),
  };
  char dir[] = "/tmp/tallix-pcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/flows.pcap";
  dump_fixture::write_file(file, dump_fixture::pcap_file(packets));

  tvx::testing::ChildProcess p(TALLIX_PATH, {"-i", "pcap:" + file, "-q"});
  EXPECT_NE(p.wait_exit(30), -1) << "did not end at the end of the file\n" << p.err();
  const std::string out = p.out();
  unlink(file.c_str());
  rmdir(dir);

  const auto flows = lines_starting(out, "[Flow]");
  ASSERT_EQ(flows.size(), 2u) << out << p.err();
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
  int udp_seen = 0, tcp_seen = 0;
  for (const auto& line : flows) {
    udp_seen += line.find(udp) != std::string::npos;
    tcp_seen += line.find(tcp) != std::string::npos;
  }
  EXPECT_EQ(udp_seen, 1) << "expected a line holding\n" << udp << "\n" << out;
  EXPECT_EQ(tcp_seen, 1) << "expected a line holding\n" << tcp << "\n" << out;
  EXPECT_NE(p.err().find("2 exported flows\n"), std::string::npos) << p.err();
}

}  // namespace

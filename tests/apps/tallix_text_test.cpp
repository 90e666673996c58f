// tallix's flow lines and statistics text, built from hand-made flow keys and values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>

#include "printed_text.h"
#include "tallix_text.h"
#include "tvx/addr_text.h"

namespace {

using tvx::testing::written;

// A single IPv4 TCP flow with both directions filled in. Each test builds a fresh one, changes a
// field or two, and compares the printed line. direction[0] prints as c2s and direction[1] as s2c.
struct Flow {
  tarvex_vela_flow_key key = {};
  tarvex_vela_flow_value value = {};

  Flow() {
    const uint8_t smac[6] = {0x02, 0x00, 0x00, 0x0a, 0xbc, 0x01};
    const uint8_t dmac[6] = {0x02, 0x00, 0x00, 0x0a, 0xbc, 0xfe};
    memcpy(key.smac, smac, 6);
    memcpy(key.dmac, dmac, 6);
    // ip_version picks which member of saddr and daddr is printed: 4 reads v4, and IPv6Addresses
    // switches to 6 to read v6.
    key.ip_version = 4;
    key.saddr.v4 = 0x0A000001;  // 10.0.0.1
    key.daddr.v4 = 0xC0A80102;  // 192.168.1.2
    key.sport = 40000;
    key.dport = 80;
    key.protocol = 6;
    key.vlan_id = 12;
    // Timestamps are {seconds, microseconds}, so {1700000000, 5} prints as 1700000000.000005. The
    // line's tcpFlags: 0x12 fits both the s2c value alone and an OR of 0x02 and 0x12, so this
    // fixture does not tell those two apart.
    value.direction[0] = {3, 180, {1700000000, 5}, {1700000001, 123456}, 0x02, 0, 0};
    value.direction[1] = {2, 120, {1700000000, 250000}, {1700000002, 999999}, 0x12, 0, 0};
    value.status = TARVEX_VELA_FLOW_STATUS_FORCED_END;
  }

  // Returns as a string what tallix_print_flow writes to the stream. Action 0 prints default, and
  // a null l7 leaves out both the l7 and category fields.
  std::string line(uint8_t action = 0, const char *l7 = nullptr) const {
    return written([&](FILE *out) { tallix_print_flow(out, &key, &value, action, l7); });
  }
};

TEST(TallixFlowLine, WholeLineWithL7Off) {
  Flow f;
  EXPECT_EQ(f.line(),
            "[Flow] srcMac: 02:00:00:0A:BC:01, dstMac: 02:00:00:0A:BC:FE, vlanId: 12, srcIp: 10.0.0.1, "
            "dstIp: 192.168.1.2, srcPort: 40000, dstPort: 80, protocol: 6, tcpFlags: 0x12, "
            "c2s: { Packets: 3, Bytes: 180, First: 1700000000.000005, Last: 1700000001.123456 }, "
            "s2c: { Packets: 2, Bytes: 120, First: 1700000000.250000, Last: 1700000002.999999 }, "
            "status: forced-end, action: default\n");
}

TEST(TallixFlowLine, L7PartOnlyWithL7On) {
  Flow f;
  // The third member is what prints as category: 5. The l7 name on the line comes from the
  // argument to line(), not from master_protocol.
  f.value.l7_protocol = {TARVEX_VELA_L7_HTTP, 0, 5};
  // rfind with position 0 matches only at the start, so this checks that l7 and category come
  // before srcMac.
  EXPECT_EQ(f.line(0, "HTTP").rfind("[Flow] l7: HTTP, category: 5, srcMac: ", 0), 0u);
  EXPECT_EQ(f.line(0, nullptr).find("l7:"), std::string::npos);
  EXPECT_EQ(f.line(0, nullptr).rfind("[Flow] srcMac: ", 0), 0u);
}

TEST(TallixFlowLine, StatusAndActionTexts) {
  const char *statuses[] = {"active",      "idle-timeout",  "active-timeout", "end-of-flow",
                            "forced-end",  "slice-timeout", "table-overflow"};
  const char *actions[] = {"default", "forward", "discard", "user1", "user2"};
  Flow f;
  // Statuses 0 to 6 index the names in order; for example, status 4 prints forced-end.
  for (uint32_t s = 0; s < 7; s++) {
    f.value.status = s;
    EXPECT_NE(f.line().find(std::string(", status: ") + statuses[s] + ", action: default\n"), std::string::npos) << s;
  }
  // Out-of-range statuses, up to the largest uint32_t, print an empty name rather than failing.
  for (uint32_t s : {7u, 100u, 0xFFFFFFFFu}) {
    f.value.status = s;
    EXPECT_NE(f.line().find(", status: , action: default\n"), std::string::npos) << s;
  }
  f.value.status = 0;
  for (uint8_t a = 0; a < 5; a++)
    EXPECT_NE(f.line(a).find(std::string(", action: ") + actions[a] + "\n"), std::string::npos) << int(a);
  EXPECT_NE(f.line(5).find(", action: \n"), std::string::npos);
  EXPECT_NE(f.line(255).find(", action: \n"), std::string::npos);
}

TEST(TallixFlowLine, MicrosecondsAlwaysSixDigits) {
  Flow f;
  f.value.direction[0].first = {1, 5};
  f.value.direction[0].last = {1, 500000};
  f.value.direction[1].first = {0, 0};
  // {2, 50} must print 2.000050: microseconds are zero-padded to six digits, so they never read as
  // 2.50.
  f.value.direction[1].last = {2, 50};
  const std::string line = f.line();
  EXPECT_NE(line.find("First: 1.000005, Last: 1.500000 }"), std::string::npos) << line;
  EXPECT_NE(line.find("First: 0.000000, Last: 2.000050 }"), std::string::npos) << line;
}

TEST(TallixFlowLine, IPv6Addresses) {
  Flow f;
  f.key.ip_version = 6;
  ASSERT_TRUE(tvx::ipv6_from_text("2001:db8::1", f.key.saddr.v6));
  ASSERT_TRUE(tvx::ipv6_from_text("fe80::2:3", f.key.daddr.v6));
  EXPECT_NE(f.line().find("srcIp: 2001:db8::1, dstIp: fe80::2:3, "), std::string::npos) << f.line();
}

TEST(TallixFlowLine, ProtocolMetadata) {
  char host[] = "www.example.com", url[] = "/index.html", query[] = "example.org";
  struct Case {
    uint16_t master;
    uint8_t protocol;
    // fill sets only the union members a case needs. Everything else stays zero from the Flow's
    // value-initialised value.
    std::function<void(tarvex_vela_l7_metadata &)> fill;
    const char *tail;
  };
  const Case cases[] = {
      {TARVEX_VELA_L7_HTTP, 6,
       [&](tarvex_vela_l7_metadata &m) {
         m.http.server_name = host;
         m.http.url = url;
         m.http.response_code = 200;
       },
       ", action: default, hostName: www.example.com, url: /index.html, responseCode: 200\n"},
      {TARVEX_VELA_L7_HTTP, 6, [&](tarvex_vela_l7_metadata &m) { m.http.url = url; },
       ", action: default, url: /index.html\n"},
      {TARVEX_VELA_L7_HTTP, 6, [](tarvex_vela_l7_metadata &) {}, ", action: default\n"},
      {TARVEX_VELA_L7_TLS, 6, [&](tarvex_vela_l7_metadata &m) { m.tls.server_name = host; },
       ", action: default, hostName: www.example.com\n"},
      {TARVEX_VELA_L7_TLS, 6, [](tarvex_vela_l7_metadata &) {}, ", action: default\n"},
      {TARVEX_VELA_L7_DNS, 17,
       [&](tarvex_vela_l7_metadata &m) {
         m.dns.query = query;
         // DNS numbers always print. The empty DNS case below still shows queryType: 0 and
         // replyCode: 0, while missing strings are left out.
         m.dns.query_type = 28;
         m.dns.reply_code = 3;
       },
       ", action: default, query: example.org, queryType: 28, replyCode: 3\n"},
      {TARVEX_VELA_L7_DNS, 17, [](tarvex_vela_l7_metadata &) {}, ", action: default, queryType: 0, replyCode: 0\n"},
      // ICMP flows keep type and code in the same storage: never read as texts.
      {TARVEX_VELA_L7_HTTP, 1,
       [](tarvex_vela_l7_metadata &m) {
         m.icmp.icmp_type = 8;
         m.icmp.icmp_code = 1;
       },
       ", action: default\n"},
      {0, 6, [](tarvex_vela_l7_metadata &) {}, ", action: default\n"},
  };
  // Each case gets a new Flow, so metadata written by one case cannot reach the next.
  for (const auto &c : cases) {
    Flow f;
    f.key.protocol = c.protocol;
    f.value.l7_protocol.master_protocol = c.master;
    c.fill(f.value.l7_metadata);
    const std::string line = f.line();
    // Guards the substr below, which would throw if the line were shorter than the expected tail.
    ASSERT_GE(line.size(), strlen(c.tail));
    EXPECT_EQ(line.substr(line.size() - strlen(c.tail)), c.tail) << line;
  }
}

TEST(TallixStats, Text) {
  tallix_stats_input in = {};
  // 90061001 ms is 1 day (86400000) + 1 h (3600000) + 1 min (60000) + 1 s (1000) + 1 ms, printed
  // as 1:01:01:01:001.
  in.duration_ms = 90061001;
  in.active_flows = 12;
  in.created_flows = 3456;
  in.errors = 7;
  in.packets = 1234567;
  in.dropped = 89;
  in.bytes = 987654321;
  // pps is rounded to two decimals with an apostrophe between thousands, so 1234567.891 becomes
  // 1'234'567.89; gbps 0.5 prints as 0.50.
  in.pps = 1234567.891;
  in.gbps = 0.5;
  char text[1024];
  EXPECT_STREQ(tallix_stats_text(text, sizeof text, in),
               "Duration:   1:01:01:01:001\n"
               "ActFlows:   12\n"
               "TotFlows:   3456\n"
               "Errors:     7\n"
               "Packets:    1234567\n"
               "Dropped:    89\n"
               "Bytes:      987654321\n"
               "Throughput: 1'234'567.89 pps (0.50 Gbps)");
}

}  // namespace

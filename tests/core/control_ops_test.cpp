// Every kernel-ring control operation against the scripted port: the option it sends and the
// exact payload bytes, and what the query operations make of the module's answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "scripted_port.h"
#include "tarvex.h"
#include "tarvex_mod.h"

using namespace tvx::testing;

namespace {

// Copies the object's bytes as they lie in memory, host byte order and padding included; the
// structs compared this way are built zeroed for that reason.
template <typename T>
std::vector<uint8_t> bytes_of(const T& v) {
  std::vector<uint8_t> b(sizeof(T));
  memcpy(b.data(), &v, sizeof(T));
  return b;
}
// The string's bytes without its terminating NUL.
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

// One control call, the option number it must set and the exact payload bytes.
struct OptionCase {
  const char* name;
  std::function<int(tarvex*)> call;
  int opt;
  std::vector<uint8_t> payload;
};

// Each case gets its own ring on the device "none" against the scripted port; the log is cleared
// after the open, so the open's own options never count.
struct ControlOps : ::testing::TestWithParam<OptionCase> {
  ScopedScriptedPort port;
  tarvex* ring = nullptr;
  void SetUp() override {
    ring = tarvex_open("none", 1518, 0);
    ASSERT_NE(ring, nullptr);
    port->clear_log();
  }
  void TearDown() override { tarvex_close(ring); }
};

TEST_P(ControlOps, SendsTheOptionWithExactBytes) {
  const OptionCase& c = GetParam();
  EXPECT_EQ(c.call(ring), 0);
  auto sets = port->sets();
  // One call must produce one option, not several.
  ASSERT_EQ(sets.size(), 1u) << "expected exactly one option";
  EXPECT_EQ(sets[0].opt, c.opt);
  EXPECT_EQ(sets[0].bytes, c.payload);
}

filtering_rule wildcard_rule() {
  filtering_rule r;
  memset(&r, 0, sizeof(r));
  r.rule_id = 9;
  r.rule_action = dont_forward_packet_and_stop_rule_evaluation;
  r.balance_id = 5;
  r.balance_pool = 2;
  r.core_fields.proto = 17;
  r.core_fields.shost.v4 = 0x0A010203;  // 10.1.2.3
  r.core_fields.shost_mask.v4 = 0xFFFF0000;
  r.core_fields.dhost.v4 = 0xC0A80001;
  r.core_fields.dhost_mask.v4 = 0xFFFFFFFF;
  r.core_fields.sport_low = r.core_fields.sport_high = 53;
  return r;
}

// The rule as it must be sent: 0x0A010203 AND 0xFFFF0000 gives 0x0A010000, and balance id 5 is not
// below pool 2, so it becomes 0.
filtering_rule sent_wildcard_rule() {
  filtering_rule r = wildcard_rule();
  r.core_fields.shost.v4 = 0x0A010000;  // masked
  r.balance_id = 0;                     // pool smaller than the id
  return r;
}

// A hash rule that must be sent byte for byte unchanged, on add as on remove.
hash_filtering_rule exact_rule() {
  hash_filtering_rule r;
  memset(&r, 0, sizeof(r));
  r.rule_id = 3;
  r.vlan_id = 7;
  r.ip_version = 4;
  r.proto = 6;
  r.host_peer_a.v4 = 0x01020304;
  r.host_peer_b.v4 = 0x05060708;
  r.port_peer_a = 80;
  r.port_peer_b = 1024;
  r.rule_action = forward_packet_and_stop_rule_evaluation;
  return r;
}

// The request as it must reach the module: the value passed last to tarvex_set_cluster_consumer
// (77) lies before the type.
const tarvex_cluster_request kCluster = {12, 3, 77, cluster_per_flow_5_tuple};

// Channel id 65 is sent as mask 2, the bit of channel 1. VLAN 0x1064 keeps only its low 12 bits,
// 0x064. Both tx-only direction and receive-only mode are sent as 2. Of cluster id 0x10005 only 5
// reaches the request's first field. Enabling and RSS rehash send one zero byte, removal from a
// cluster nothing, and names and statistics text go without a NUL. Each test is named after its
// case.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlOps,
    ::testing::Values(
        OptionCase{"channel_mask", [](tarvex* r) { return tarvex_set_channel_mask(r, 0x8000000000000005ull); }, 108,
                   bytes_of<uint64_t>(0x8000000000000005ull)},
        OptionCase{"channel_id_65_is_channel_1", [](tarvex* r) { return tarvex_set_channel_id(r, 65); }, 108,
                   bytes_of<uint64_t>(2)},
        OptionCase{"vlan_id", [](tarvex* r) { return tarvex_set_vlan_id(r, 0x1064); }, 141, bytes_of<uint16_t>(0x064)},
        OptionCase{"poll_watermark", [](tarvex* r) { return tarvex_set_poll_watermark(r, 128); }, 117,
                   bytes_of<uint16_t>(128)},
        OptionCase{"poll_watermark_timeout", [](tarvex* r) { return tarvex_set_poll_watermark_timeout(r, 9); }, 121,
                   bytes_of<uint16_t>(9)},
        OptionCase{"sampling_rate", [](tarvex* r) { return tarvex_set_sampling_rate(r, 10); }, 105,
                   bytes_of<uint32_t>(10)},
        OptionCase{"filtering_sampling_rate", [](tarvex* r) { return tarvex_set_filtering_sampling_rate(r, 4); }, 120,
                   bytes_of<uint32_t>(4)},
        OptionCase{"direction", [](tarvex* r) { return tarvex_set_direction(r, tx_only_direction); }, 111,
                   bytes_of<uint32_t>(2)},
        OptionCase{"socket_mode", [](tarvex* r) { return tarvex_set_socket_mode(r, recv_only_mode); }, 126,
                   bytes_of<uint32_t>(2)},
        OptionCase{"master_id", [](tarvex* r) { return tarvex_set_master_id(r, 0xABCD); }, 112,
                   bytes_of<uint32_t>(0xABCD)},
        OptionCase{"cluster_extra_before_type",
                   [](tarvex* r) { return tarvex_set_cluster_consumer(r, 12, 3, cluster_per_flow_5_tuple, 77); }, 99,
                   bytes_of(kCluster)},
        OptionCase{"cluster_default_consumer",
                   [](tarvex* r) { return tarvex_set_cluster(r, 0x10005, cluster_round_robin); }, 99,
                   bytes_of(tarvex_cluster_request{5, 64, 0, cluster_round_robin})},
        OptionCase{"remove_from_cluster", [](tarvex* r) { return tarvex_remove_from_cluster(r); }, 100, {}},
        OptionCase{"purge_idle_hash_rules", [](tarvex* r) { return tarvex_purge_idle_hash_rules(r, 30); }, 109,
                   bytes_of<uint16_t>(30)},
        OptionCase{"purge_idle_rules", [](tarvex* r) { return tarvex_purge_idle_rules(r, 31); }, 125,
                   bytes_of<uint16_t>(31)},
        OptionCase{"rss_rehash", [](tarvex* r) { return tarvex_enable_rss_rehash(r); }, 119, bytes_of<uint8_t>(0)},
        OptionCase{"enable", [](tarvex* r) { return tarvex_enable_ring(r); }, 106, bytes_of<uint8_t>(0)},
        OptionCase{"application_name_without_nul", [](tarvex* r) { return tarvex_set_application_name(r, (char*)"appl"); },
                   110, text("appl")},
        OptionCase{"application_stats", [](tarvex* r) { return tarvex_set_application_stats(r, (char*)"a: 1\n"); }, 133,
                   text("a: 1\n")},
        OptionCase{"bound_dev_name", [](tarvex* r) { return tarvex_set_bound_dev_name(r, (char*)"myif"); }, 139,
                   text("myif")},
        OptionCase{"virtual_device",
                   [](tarvex* r) {
                     // Zero-initialised, so unused name bytes and padding match the expected bytes
                     // built the same way.
                     virtual_filtering_device_info v = {};
                     strcpy(v.device_name, "vdev0");
                     v.device_type = intel_82599_family;
                     return tarvex_set_virtual_device(r, &v);
                   },
                   118,
                   [] {
                     virtual_filtering_device_info v = {};
                     strcpy(v.device_name, "vdev0");
                     v.device_type = intel_82599_family;
                     return bytes_of(v);
                   }()},
        OptionCase{"toggle_policy", [](tarvex* r) { return tarvex_toggle_filtering_policy(r, 0); }, 104,
                   bytes_of<uint8_t>(0)},
        OptionCase{"add_wildcard_rule_masked",
                   [](tarvex* r) {
                     // The caller's rule is unmasked; the expected payload is the masked,
                     // rebalanced form.
                     filtering_rule rule = wildcard_rule();
                     return tarvex_add_filtering_rule(r, &rule);
                   },
                   102, bytes_of(sent_wildcard_rule())},
        OptionCase{"remove_wildcard_rule", [](tarvex* r) { return tarvex_remove_filtering_rule(r, 9); }, 103,
                   bytes_of<uint16_t>(9)},
        OptionCase{"add_exact_rule",
                   [](tarvex* r) {
                     hash_filtering_rule rule = exact_rule();
                     // A nonzero third argument adds with option 102, zero removes with 103.
                     return tarvex_handle_hash_filtering_rule(r, &rule, 1);
                   },
                   102, bytes_of(exact_rule())},
        OptionCase{"remove_exact_rule",
                   [](tarvex* r) {
                     hash_filtering_rule rule = exact_rule();
                     return tarvex_handle_hash_filtering_rule(r, &rule, 0);
                   },
                   103, bytes_of(exact_rule())}),
    [](const auto& info) { return std::string(info.param.name); });

using Queries = ControlOps;

// The preset fallbacks when the module fails a query: ring id 0xFFFFFFFF, receive channels 1,
// queued packets 0 and link status 1.
TEST_F(Queries, GetOptionsReadWhatTheModuleReturns) {
  port->answer(174, {6, 9, 9, 9});
  EXPECT_EQ(tarvex_get_num_rx_channels(ring), 6) << "the count is the first byte";
  port->answer_value<uint32_t>(178, 42);
  EXPECT_EQ(tarvex_get_num_queued_pkts(ring), 42u);
  port->answer_value<uint32_t>(175, 11);
  EXPECT_EQ(tarvex_get_ring_id(ring), 11u);
  port->fail("get", 175, EIO);
  EXPECT_EQ(tarvex_get_ring_id(ring), 0xFFFFFFFFu);
  port->fail("get", 174, EIO);
  EXPECT_EQ(tarvex_get_num_rx_channels(ring), 1);
  port->fail("get", 178, EIO);
  EXPECT_EQ(tarvex_get_num_queued_pkts(ring), 0u);
  port->fail("get", 187, EIO);
  EXPECT_EQ(tarvex_get_link_status(ring), 1) << "the preset value when the module does not answer";
}

// A name longer than 31 characters is cut down to 31, with a NUL as the 32nd byte.
TEST_F(Queries, DeviceIfindexSendsAThirtyTwoByteName) {
  port->answer_value<int>(185, 17);
  int idx = 0;
  EXPECT_EQ(tarvex_get_device_ifindex(ring, (char*)"a-very-long-interface-name-beyond-31-chars", &idx), 0);
  EXPECT_EQ(idx, 17);
  auto calls = port->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().bytes.size(), 32u);
  EXPECT_EQ(calls.back().bytes[31], 0) << "at most 31 characters and a NUL";
}

// A length of 1 is refused as too short before any call reaches the module.
TEST_F(Queries, RuleStatsWithAShortBufferMakeNoCall) {
  char buf[8];
  u_int len = 1;
  EXPECT_EQ(tarvex_get_filtering_rule_stats(ring, 4, buf, &len), -1);
  EXPECT_TRUE(port->calls().empty()) << "a system call was made";
}

// The answer "hits: 5\n" is 8 bytes: a 4-byte buffer gets "hits" with length 4, and a 64-byte one
// gets length 8.
TEST_F(Queries, HashRuleStatsReturnTheLengthTheModuleGave) {
  port->answer(172, text("hits: 5\n"));
  hash_filtering_rule rule = exact_rule();
  char out[4];
  u_int len = sizeof(out);
  EXPECT_EQ(tarvex_get_hash_filtering_rule_stats(ring, &rule, out, &len), 0);
  EXPECT_EQ(len, 4u) << "min(count, caller length)";
  EXPECT_EQ(std::string(out, 4), "hits");
  char big[64];
  len = sizeof(big);
  EXPECT_EQ(tarvex_get_hash_filtering_rule_stats(ring, &rule, big, &len), 0);
  EXPECT_EQ(len, 8u) << "the byte count is the returned length, not the call's result";
}

// An IPv6 rule with half its source mask set: the IPv4 masking must not touch its 16 address
// bytes.
TEST_F(Queries, Ipv6RuleKeepsItsAddresses) {
  filtering_rule r;
  memset(&r, 0, sizeof(r));
  r.core_fields.eth_type = 0x86DD;
  memset(&r.core_fields.shost, 0x20, 16);
  memset(&r.core_fields.shost_mask, 0xFF, 8);
  filtering_rule before = r;
  EXPECT_EQ(tarvex_add_filtering_rule(ring, &r), 0);
  EXPECT_EQ(memcmp(&r.core_fields.shost, &before.core_fields.shost, 16), 0) << "an IPv4 mask was applied to IPv6";
}

TEST_F(Queries, FilteringModeDecidesWhereRulesGo) {
  filtering_rule rule = wildcard_rule();
  tarvex_set_filtering_mode(ring, hardware_only);
  EXPECT_EQ(tarvex_add_filtering_rule(ring, &rule), 0);
  EXPECT_TRUE(port->sets().empty()) << "hardware_only must not reach the kernel ring (standard NIC: nothing sent)";
}

// The other ring's id is read with query 175 (answered 0x1234) and sent as master id with option
// 112; the log is cleared after the second open so only these calls are seen.
TEST_F(Queries, SetMasterUsesTheOtherRingsId) {
  tarvex* other = tarvex_open("none", 1518, 0);
  ASSERT_NE(other, nullptr);
  port->answer_value<uint32_t>(175, 0x1234);
  port->clear_log();
  EXPECT_EQ(tarvex_set_master(ring, other), 0);
  auto sets = port->sets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].opt, 112);
  EXPECT_EQ(sets[0].bytes, bytes_of<uint32_t>(0x1234));
  tarvex_close(other);
}

// ---- hardware rules -------------------------------------------------------------------------

struct HwCase {
  const char* name;
  tarvex_device_type nic;
  uint32_t action;
  // The result the add must return, and whether option 113 is sent.
  int expected;
  bool sent;
};

class HwRules : public ::testing::TestWithParam<HwCase> {};

// The family answered for query 182 before the open is kept in the ring; the source mask is
// widened to /32 so the 82599 can express the rule. The expected payload is an 82599 five-tuple
// rule with the rule's id, protocol, addresses and source port, and queue 0xFFFF for drop.
TEST_P(HwRules, FamilyAndActionDecideWhatIsProgrammed) {
  const HwCase& c = GetParam();
  ScopedScriptedPort port;
  port->answer_value<uint32_t>(182, c.nic);
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(ring->vela_device_type, c.nic);
  tarvex_set_filtering_mode(ring, hardware_only);
  port->clear_log();
  filtering_rule rule = wildcard_rule();
  rule.core_fields.shost_mask.v4 = 0xFFFFFFFF;
  rule.rule_action = c.action;
  EXPECT_EQ(tarvex_add_filtering_rule(ring, &rule), c.expected);
  auto sets = port->sets();
  if (!c.sent) {
    EXPECT_TRUE(sets.empty());
  } else {
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].opt, 113);
    hw_filtering_rule hw;
    memset(&hw, 0, sizeof(hw));
    hw.rule_family_type = intel_82599_five_tuple_rule;
    hw.rule_id = 9;
    hw.rule_family.five_tuple_rule.proto = 17;
    hw.rule_family.five_tuple_rule.s_addr = 0x0A010203;
    hw.rule_family.five_tuple_rule.d_addr = 0xC0A80001;
    hw.rule_family.five_tuple_rule.s_port = 53;
    hw.rule_family.five_tuple_rule.queue_id = 0xFFFF;
    EXPECT_EQ(sets[0].bytes, bytes_of(hw));
  }
  tarvex_close(ring);
}

// Only a drop (action 1) on an 82599 is programmed. A standard NIC accepts every action without
// sending anything, actions 0 and 4 on an 82599 succeed unsent, and action 5 there returns -3.
INSTANTIATE_TEST_SUITE_P(
    Table, HwRules,
    ::testing::Values(HwCase{"standard_drop", standard_nic_family, 1, 0, false},
                      HwCase{"standard_reflect", standard_nic_family, 5, 0, false},
                      HwCase{"i82599_drop", intel_82599_family, 1, 0, true},
                      HwCase{"i82599_forward", intel_82599_family, 0, 0, false},
                      HwCase{"i82599_forward_add", intel_82599_family, 4, 0, false},
                      HwCase{"i82599_reflect", intel_82599_family, 5, -3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An 82599 refuses with -3 a /16 source, a destination port range and an IPv6 hash rule, and a
// null rule with -2, without sending any option.
TEST(HwRulesExact, RulesThe82599CannotExpressAreRefused) {
  ScopedScriptedPort port;
  port->answer_value<uint32_t>(182, intel_82599_family);
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr);
  port->clear_log();
  filtering_rule partial = wildcard_rule();  // a /16 source
  EXPECT_EQ(i82599_add_filtering_rule(ring, &partial), -3);
  filtering_rule range = wildcard_rule();
  range.core_fields.shost_mask.v4 = 0xFFFFFFFF;
  range.core_fields.dport_low = 1000;
  range.core_fields.dport_high = 2000;
  EXPECT_EQ(i82599_add_filtering_rule(ring, &range), -3);
  hash_filtering_rule v6 = exact_rule();
  v6.ip_version = 6;
  v6.rule_action = dont_forward_packet_and_stop_rule_evaluation;
  EXPECT_EQ(tarvex_hw_vela_handle_hash_filtering_rule(ring, &v6, 1), -3);
  EXPECT_EQ(tarvex_hw_vela_add_hw_rule(ring, nullptr), -2);
  EXPECT_TRUE(port->sets().empty());
  tarvex_close(ring);
}

}  // namespace

// Hardware rules and filters of the verbs back end, against the flows the verbs device stand-in
// records and the packets it delivers or drops.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frames.h"
#include "mlx_fixture.h"
#include "tarvex_mlx.h"

namespace tvx::testing {
namespace {

using frames::Bytes;

// A UDP frame over IPv4 with 18 zero bytes of payload; tcp_frame below is the TCP counterpart with
// an empty payload.
Bytes udp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  return frames::eth(0x0800) + frames::ipv4(src, dst, 17, frames::udp(sport, dport, Bytes(18, 0)));
}
Bytes tcp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  return frames::eth(0x0800) + frames::ipv4(src, dst, 6, frames::tcp(sport, dport, 1, 0, 0x10));
}

hw_filtering_rule tuple_rule(uint16_t id, uint32_t action) {
  // The whole rule is zeroed, so every field left unset reads as 0: no IP version, protocol,
  // ports, VLAN or priority.
  hw_filtering_rule r;
  std::memset(&r, 0, sizeof(r));
  r.rule_family_type = generic_flow_tuple_rule;
  r.rule_id = id;
  r.rule_family.flow_tuple_rule.action = action;
  return r;
}

// The specs of a recorded flow, by type.
template <typename Spec>
bool find_spec(const tvx_verbs_sim_flow& f, uint32_t type, Spec* out) {
  // The specs follow the ibv_flow_attr header. Each one starts with a 32-bit type and a 16-bit
  // size, and the walk moves ahead by that size. At least 8 bytes must remain for a spec header,
  // and the first spec of the wanted type is copied out.
  size_t off = sizeof(ibv_flow_attr);
  while (off + 8 <= f.size) {
    uint32_t t;
    uint16_t size;
    std::memcpy(&t, f.attr + off, 4);
    std::memcpy(&size, f.attr + off + 4, 2);
    if (t == type) {
      std::memcpy(out, f.attr + off, sizeof(Spec));
      return true;
    }
    off += size;
  }
  return false;
}

class MlxRules : public MlxTest {
 protected:
  // Every test starts with mlx5_0 reporting two queues; rule flows are those with priority below
  // 3, and all others are steering flows.
  void SetUp() override {
    MlxTest::SetUp();
    add_device("mlx5_0", "tvxm0", 2);
  }
  int inject(const Bytes& f) { return tvx_verbs_sim_inject("mlx5_0", f.data(), f.size(), nullptr); }
  // The flows in front of the steering flows (priorities below 3).
  std::vector<tvx_verbs_sim_flow> rule_flows() {
    std::vector<tvx_verbs_sim_flow> out;
    for (const auto& f : flows("mlx5_0"))
      if (f.priority < 3) out.push_back(f);
    return out;
  }
  size_t steering_flows() { return flows("mlx5_0").size() - rule_flows().size(); }
};

// Codes by case: -5 before any enable, -1 for a family other than a flow tuple, -2 for a mark
// action, -8 for a protocol without an IP version, -9 for a port without a protocol, -4 for an id
// in use and -6 when the device refuses the flow. A refused rule leaves nothing to remove.
TEST_F(MlxRules, RuleErrors) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  hw_filtering_rule r = tuple_rule(1, flow_pass_rule);
  EXPECT_EQ(tarvex_add_hw_rule(h, &r), -5) << "no hash queue pair before an enable";
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  hw_filtering_rule family = r;
  family.rule_family_type = generic_flow_id_rule;
  EXPECT_EQ(tarvex_add_hw_rule(h, &family), -1);
  hw_filtering_rule action = tuple_rule(1, flow_mark_rule);
  EXPECT_EQ(tarvex_add_hw_rule(h, &action), -2);
  hw_filtering_rule no_version = tuple_rule(1, flow_pass_rule);
  no_version.rule_family.flow_tuple_rule.protocol = 6;
  EXPECT_EQ(tarvex_add_hw_rule(h, &no_version), -8);
  hw_filtering_rule no_proto = tuple_rule(1, flow_pass_rule);
  no_proto.rule_family.flow_tuple_rule.dst_port = 80;
  EXPECT_EQ(tarvex_add_hw_rule(h, &no_proto), -9);
  EXPECT_EQ(tarvex_add_hw_rule(h, &r), 0);
  EXPECT_EQ(tarvex_add_hw_rule(h, &r), -4) << "id 1 is taken";
  tvx_verbs_sim_fail("ibv_create_flow", 0);
  hw_filtering_rule refused = tuple_rule(2, flow_pass_rule);
  EXPECT_EQ(tarvex_add_hw_rule(h, &refused), -6);
  EXPECT_EQ(tarvex_remove_hw_rule(h, 2), -1) << "nothing was stored for the refused rule";
  EXPECT_EQ(tarvex_remove_hw_rule(h, 1), 0);
  EXPECT_EQ(tarvex_remove_hw_rule(h, 1), -1);
  // The default action 7 is out of range and refused.
  EXPECT_EQ(tarvex_set_default_hw_action(h, static_cast<generic_default_action_type>(7)), -1);
}

// Ids 0, 1 and 3 are taken. Id 65535 asks for the lowest free id, which is written back into
// rule_id: 2 first, then 4 once 2 is used.
TEST_F(MlxRules, AnyIdTakesTheLowestFree) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  for (uint16_t id : {0, 1, 3}) {
    hw_filtering_rule r = tuple_rule(id, flow_pass_rule);
    ASSERT_EQ(tarvex_add_hw_rule(h, &r), 0);
  }
  hw_filtering_rule any = tuple_rule(65535, flow_pass_rule);
  ASSERT_EQ(tarvex_add_hw_rule(h, &any), 0);
  EXPECT_EQ(any.rule_id, 2);
  any.rule_id = 65535;
  ASSERT_EQ(tarvex_add_hw_rule(h, &any), 0);
  EXPECT_EQ(any.rule_id, 4);
}

TEST_F(MlxRules, DefaultDropWithAPassRuleDeliversOnlyThatHost) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  ASSERT_EQ(tarvex_set_default_hw_action(h, default_drop), 0);
  EXPECT_EQ(steering_flows(), 0u);
  hw_filtering_rule r = tuple_rule(5, flow_pass_rule);
  r.priority = 1;
  r.rule_family.flow_tuple_rule.ip_version = 4;
  r.rule_family.flow_tuple_rule.src_ip.v4 = frames::ip4(10, 0, 0, 1);
  ASSERT_EQ(tarvex_add_hw_rule(h, &r), 0);
  const auto rules = rule_flows();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].hash_fields, 0x3u) << "onto the ipv4 hash queue pair";
  ibv_flow_spec_ipv4 ip;
  ASSERT_TRUE(find_spec(rules[0], IBV_FLOW_SPEC_IPV4, &ip));
  EXPECT_EQ(ip.val.src_ip, htonl(frames::ip4(10, 0, 0, 1)));
  EXPECT_EQ(ip.mask.src_ip, 0xFFFFFFFFu);
  EXPECT_EQ(ip.mask.dst_ip, 0u);
  EXPECT_GE(inject(udp_frame(frames::ip4(10, 0, 0, 1), frames::ip4(10, 0, 0, 9), 1, 2)), 0);
  EXPECT_EQ(inject(udp_frame(frames::ip4(10, 0, 0, 2), frames::ip4(10, 0, 0, 9), 1, 2)), TVX_VERBS_SIM_NO_FLOW);
  EXPECT_EQ(tarvex_set_default_hw_action(h, default_pass), 0);
  EXPECT_EQ(steering_flows(), 7u);
}

TEST_F(MlxRules, DropRuleSpecsWithVlanMaskAndPorts) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  // vlan_id 0x1064 keeps only its low 12 bits, 0x064, under mask 0x0FFF. The address and port are
  // in network order, and the unset source port gets mask 0 so that any source port matches.
  hw_filtering_rule r = tuple_rule(9, flow_drop_rule);
  generic_flow_tuple_hw_rule& t = r.rule_family.flow_tuple_rule;
  t.ip_version = 4;
  t.protocol = 17;
  t.dst_ip.v4 = frames::ip4(10, 2, 0, 0);
  t.dst_ip_mask.v4 = 0xFFFF0000u;
  t.dst_port = 53;
  t.vlan_id = 0x1064;
  ASSERT_EQ(tarvex_add_hw_rule(h, &r), 0);
  const auto rules = rule_flows();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(rules[0].drop);
  ibv_flow_spec_eth eth;
  ibv_flow_spec_ipv4 ip;
  ibv_flow_spec_tcp_udp udp;
  ASSERT_TRUE(find_spec(rules[0], IBV_FLOW_SPEC_ETH, &eth));
  ASSERT_TRUE(find_spec(rules[0], IBV_FLOW_SPEC_IPV4, &ip));
  ASSERT_TRUE(find_spec(rules[0], IBV_FLOW_SPEC_UDP, &udp));
  EXPECT_EQ(eth.val.vlan_tag, htons(0x064));
  EXPECT_EQ(eth.mask.vlan_tag, htons(0x0FFF));
  EXPECT_EQ(ip.mask.dst_ip, htonl(0xFFFF0000u));
  EXPECT_EQ(udp.val.dst_port, htons(53));
  EXPECT_EQ(udp.mask.dst_port, 0xFFFF);
  EXPECT_EQ(udp.mask.src_port, 0);
}

// Each filter replaces the earlier one's rules. A port without a protocol needs TCP and UDP over
// IPv4 and IPv6, which makes 4 rules, while "ip and" keeps IPv4 only, which makes 2. Only the
// negated filter keeps the default pass. userspace_bpf stays false because every filter is taken
// by the adapter.
TEST_F(MlxRules, FilterPortsWithoutProtocolBecomeOneRulePerMeaning) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  const struct {
    const char* filter;
    size_t rules;
    bool default_pass;
  } cases[] = {
      {"dst port 80", 4, false},
      {"ip and dst port 80", 2, false},
      {"src host 10.0.0.1 and dst host 10.0.0.2", 1, false},
      {"host 10.0.0.1", 2, false},  // both directions
      {"not host 10.0.0.1", 2, true},
      {"tcp", 2, false},              // a layer-4 spec needs an IP layer: one rule per version
      {"tcp and port 80", 4, false},  // and per direction of the port
  };
  for (const auto& c : cases) {
    const int r = tarvex_set_bpf_filter(h, const_cast<char*>(c.filter));
    EXPECT_EQ(r, 0) << c.filter;
    EXPECT_FALSE(h->userspace_bpf) << c.filter;
    EXPECT_EQ(rule_flows().size(), c.rules) << c.filter;
    EXPECT_EQ(steering_flows(), c.default_pass ? 7u : 0u) << c.filter;
  }
}

TEST_F(MlxRules, FilterTablesAgainstDeliveredPackets) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  ASSERT_EQ(tarvex_set_bpf_filter(h, const_cast<char*>("dst port 53")), 0);
  const uint32_t a = frames::ip4(10, 0, 0, 1), b = frames::ip4(10, 0, 0, 2);
  const struct {
    Bytes frame;
    bool delivered;
  } packets[] = {{udp_frame(a, b, 1000, 53), true},
                 {tcp_frame(a, b, 1000, 53), true},
                 {udp_frame(a, b, 53, 1000), false},
                 {tcp_frame(a, b, 1000, 80), false}};
  // Only a destination port of 53 is delivered, over either TCP or UDP. A source port of 53, or
  // another destination port, finds no rule under the filter's default drop.
  for (const auto& p : packets) EXPECT_EQ(inject(p.frame) >= 0, p.delivered);
  ASSERT_EQ(tarvex_set_bpf_filter(h, const_cast<char*>("not host 10.0.0.1")), 0);
  EXPECT_EQ(inject(udp_frame(a, b, 1, 2)), TVX_VERBS_SIM_DROPPED_BY_RULE);
  EXPECT_EQ(inject(udp_frame(b, a, 1, 2)), TVX_VERBS_SIM_DROPPED_BY_RULE);
  EXPECT_GE(inject(udp_frame(b, frames::ip4(10, 0, 0, 3), 1, 2)), 0);
}

// Drop rules beside pass rules: what a drop rule matches is dropped even when a pass rule
// matches it too, and what no rule matches takes the filter's default drop.
TEST_F(MlxRules, NegatedPrimitivesBesideOthersRunInHardware) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  const uint32_t a = frames::ip4(10, 0, 0, 1), b = frames::ip4(10, 0, 0, 2), c = frames::ip4(10, 0, 0, 3);
  const Bytes tcp6 = frames::eth(0x86DD) + frames::ipv6(1, 2, 6, frames::tcp(1000, 80, 1, 0, 0x10));
  const struct {
    const char* filter;
    size_t drop_flows, pass_flows;
    struct {
      Bytes frame;
      bool delivered;
    } packets[7];
  } cases[] = {
      {"not host 10.0.0.1 and tcp",
       2,
       2,
       {{tcp_frame(b, c, 1000, 80), true},
        {tcp_frame(c, b, 80, 1000), true},
        {tcp6, true},
        {tcp_frame(a, b, 1000, 80), false},
        {tcp_frame(b, a, 1000, 22), false},
        {udp_frame(b, c, 1000, 53), false},
        {udp_frame(a, c, 1000, 53), false}}},
      {"tcp and not port 80",
       8,  // a port of either direction, over TCP and UDP, over IPv4 and IPv6
       2,
       {{tcp_frame(a, b, 1000, 22), true},
        {tcp_frame(b, c, 22, 1000), true},
        {tcp_frame(a, b, 1000, 80), false},
        {tcp_frame(b, a, 80, 1000), false},
        {tcp6, false},
        {udp_frame(b, c, 1000, 53), false},
        {udp_frame(b, c, 1000, 80), false}}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.filter);
    ASSERT_EQ(tarvex_set_bpf_filter(h, const_cast<char*>(t.filter)), 0);
    EXPECT_FALSE(h->userspace_bpf) << "the rules are in the adapter";
    size_t drops = 0, passes = 0;
    for (const auto& f : rule_flows()) (f.drop ? drops : passes)++;
    EXPECT_EQ(drops, t.drop_flows);
    EXPECT_EQ(passes, t.pass_flows);
    EXPECT_EQ(steering_flows(), 0u) << "the filter's default drop";
    for (size_t i = 0; i < std::size(t.packets); i++)
      EXPECT_EQ(inject(t.packets[i].frame) >= 0, t.packets[i].delivered) << "packet " << i;
  }
}

TEST_F(MlxRules, FiltersTheAdapterCannotTakeFallBackToUserSpace) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  for (const char* filter : {"portrange 80-90", "ether src 02:00:00:00:00:01", "icmp", "(tcp or udp) and port 53",
                             "net 2001:db8::/32", "vlan", "this is not a filter"}) {
    ASSERT_EQ(tarvex_set_bpf_filter(h, const_cast<char*>("host 10.0.0.1")), 0);
    EXPECT_EQ(steering_flows(), 0u);
    const int r = tarvex_set_bpf_filter(h, const_cast<char*>(filter));
    if (std::strcmp(filter, "this is not a filter") == 0) {
      EXPECT_LT(r, 0) << filter;  // libpcap cannot compile it either
    } else {
      EXPECT_EQ(r, 0) << filter;
      EXPECT_TRUE(h->userspace_bpf) << filter << ": the core filters in user space";
    }
    EXPECT_EQ(rule_flows().size(), 0u) << filter;
    EXPECT_EQ(steering_flows(), 7u) << filter << ": the earlier filter's default drop is undone";
    EXPECT_GE(inject(udp_frame(frames::ip4(10, 9, 9, 9), frames::ip4(10, 0, 0, 2), 1, 2)), 0) << filter;
    tarvex_remove_bpf_filter(h);
  }
}

// The filter falls back to user space, but the default drop that the application set stays and no
// steering flow returns.
TEST_F(MlxRules, TheApplicationsDefaultDropStaysAfterARefusedFilter) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  ASSERT_EQ(tarvex_set_default_hw_action(h, default_drop), 0);
  ASSERT_EQ(tarvex_set_bpf_filter(h, const_cast<char*>("portrange 1-2")), 0);
  EXPECT_EQ(steering_flows(), 0u);
}

// Before enable, the filter is held in bpf_rules and no flow exists. The enable installs its two
// rules and default drop, then clears bpf_rules.
TEST_F(MlxRules, FilterSetBeforeEnableWaitsForIt) {
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_set_bpf_filter(h, const_cast<char*>("host 10.0.0.1")), 0);
  EXPECT_EQ(flows("mlx5_0").size(), 0u);
  EXPECT_NE(adapter_of(h)->bpf_rules, nullptr);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  EXPECT_EQ(rule_flows().size(), 2u);
  EXPECT_EQ(steering_flows(), 0u) << "the filter's default drop, applied at the enable";
  EXPECT_EQ(adapter_of(h)->bpf_rules, nullptr);
}

// Sniffer mode is read at open. After enable and one drop rule, all eight flows (seven steering
// flows and the rule) are of sniffer type. A later open with the variable at "0" sets the global
// tarvex_mlx_sniffer_mode back to 0.
TEST_F(MlxRules, SnifferModeMakesEveryFlowASnifferFlow) {
  setenv("TARVEX_MLX_SNIFFER_MODE", "1", 1);
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  setenv("TARVEX_MLX_SNIFFER_MODE", "0", 1);  // the next open switches it off for the process
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  hw_filtering_rule r = tuple_rule(1, flow_drop_rule);
  ASSERT_EQ(tarvex_add_hw_rule(h, &r), 0);
  const auto all = flows("mlx5_0");
  ASSERT_EQ(all.size(), 8u);
  for (const auto& f : all) EXPECT_EQ(f.type, static_cast<uint32_t>(IBV_FLOW_ATTR_SNIFFER));
  tarvex* other = open("mlx:mlx5_0@1");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(tarvex_mlx_sniffer_mode, 0);
}

}  // namespace
}  // namespace tvx::testing

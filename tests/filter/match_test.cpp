// fexa_match on hand-made packet descriptions: every primitive, the switches that make missing
// attributes count as satisfied, negation, short-circuits and the callbacks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "fexa_test_support.h"
#include "tvx/bytes.h"

namespace {

// Builds a match description by hand: a static constructor fills the outer tuple, and the chained
// setters add the inner tuple, MACs, VLANs, layer-7 ids and device and interface ids. Every field
// left unset stays zero.
struct Packet {
  fexa_match_input_t in{};

  static Packet v4(const char *src, const char *dst, uint8_t proto = 6, uint16_t sport = 1234, uint16_t dport = 80) {
    Packet p;
    fill(p.in.tuple, AF_INET, src, dst, proto, sport, dport);
    return p;
  }
  static Packet v6(const char *src, const char *dst, uint8_t proto = 6, uint16_t sport = 1234, uint16_t dport = 80) {
    Packet p;
    fill(p.in.tuple, AF_INET6, src, dst, proto, sport, dport);
    return p;
  }
  // Only the inner tuple is filled here; the outer tuple set by v4 or v6 is left as it is.
  Packet &inner(int family, const char *src, const char *dst, uint8_t proto = 17, uint16_t sport = 1, uint16_t dport = 2) {
    fill(in.inner_tuple, family, src, dst, proto, sport, dport);
    return *this;
  }
  Packet &macs(const char *smac, const char *dmac) {
    read_mac(smac, in.smac);
    read_mac(dmac, in.dmac);
    return *this;
  }
  Packet &vlans(uint16_t first, uint16_t second = 0) {
    in.vlan_ids[0] = first;
    in.vlan_ids[1] = second;
    return *this;
  }
  Packet &l7(uint16_t first, uint16_t second = 0) {
    in.l7_protocols[0] = first;
    in.l7_protocols[1] = second;
    return *this;
  }
  Packet &ids(uint16_t device, uint16_t interface) {
    in.device_id = device;
    in.interface_id = interface;
    return *this;
  }

 private:
  static void fill(fexa_match_tuple_t &t, int family, const char *src, const char *dst, uint8_t proto, uint16_t sport,
                   uint16_t dport) {
    // eth_type and ip_version both follow the family, so a description never claims IPv6 with an
    // IPv4 EtherType.
    t.eth_type = family == AF_INET ? 0x0800 : 0x86DD;
    t.ip_version = family == AF_INET ? 4 : 6;
    t.proto = proto;
    // inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6 in network order; the rest of shost
    // stays zero.
    inet_pton(family, src, t.shost);
    inet_pton(family, dst, t.dhost);
    // Ports are stored in network order, as the capture path in frame_input.h stores them.
    t.sport = htons(sport);
    t.dport = htons(dport);
  }
  static void read_mac(const char *text, uint8_t *mac) {
    unsigned b[6];
    // Reads six hexadecimal fields separated by colons, with each value cut to one byte.
    std::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
    for (int i = 0; i < 6; i++) mac[i] = uint8_t(b[i]);
  }
};

struct Switches {
  // Defaults: every switch on except the last-32-bits IPv6 switch, so addresses are compared in
  // full.
  uint8_t mac = 1, ipv6_l32 = 0, l3 = 1, l7 = 1, inner = 1;
};

void apply(const Switches &s) {
  // A null tree sets the switches for the whole library, so they also reach trees parsed later.
  fexa_toggle_mac_match(nullptr, s.mac);
  fexa_toggle_ipv6_l32_match(nullptr, s.ipv6_l32);
  fexa_toggle_l3_proto_match(nullptr, s.l3);
  fexa_toggle_l7_proto_match(nullptr, s.l7);
  fexa_toggle_inner_header_match(nullptr, s.inner);
}

struct Expectation {
  const char *filter;
  Packet packet;
  int matches;
};

// The same nodes in a tree without a prepared program: fexa_match walks them.
fexa_tree_t *walked_copy(const fexa_tree_t *tree) {
  fexa_tree_t *copy = fexa::new_tree();
  copy->root = fexa::node_clone(tree->root);
  copy->custom_callback = tree->custom_callback;
  copy->locality_callback = tree->locality_callback;
  return copy;
}

// Every case with the switches given (all matching on by default), through the prepared program
// of the parsed tree and through a walk of its nodes.
void expect_matches(const std::vector<Expectation> &cases, Switches switches = {}) {
  // Each filter is checked twice, through the parsed tree's prepared program and through a walk of
  // its cloned nodes, and both must give the expected result.
  apply(switches);
  for (const Expectation &c : cases) {
    fexa_tree_t *tree = fexa_parse(c.filter, nullptr);
    ASSERT_NE(tree, nullptr) << c.filter;
    fexa_tree_t *walked = walked_copy(tree);
    EXPECT_EQ(fexa_match(tree, &c.packet.in), c.matches) << "filter: " << c.filter;
    EXPECT_EQ(fexa_match(walked, &c.packet.in), c.matches) << "filter, walking the tree: " << c.filter;
    fexa_free(walked);
    fexa_free(tree);
  }
  // Leaves every switch off, the state Match.SwitchesStartOff relies on, whatever order the tests
  // run in.
  apply(Switches{0, 0, 0, 0, 0});
}

const Packet kTcp80 = Packet::v4("10.0.0.1", "192.168.1.1", 6, 1234, 80);
const Packet kUdp80 = Packet::v4("10.0.0.1", "192.168.1.1", 17, 80, 4321);
const Packet kV6 = Packet::v6("2001:db8::1", "fe80::1", 6, 1234, 80);

TEST(Match, SwitchesStartOff) {
  // All five off: MAC, l7 and inner primitives count as satisfied and protocols are not checked.
  fexa_tree_t *tree = fexa_parse("tcp port 80 and ether host 00:11:22:33:44:55 and l7proto 9 and inner host 1.2.3.4",
                                 nullptr);
  ASSERT_NE(tree, nullptr);
  // kUdp80 still matches: the protocol is not checked, its source port 80 satisfies the port
  // primitive, and the MAC, l7 and inner primitives count as satisfied.
  EXPECT_EQ(fexa_match(tree, &kUdp80.in), 1);
  fexa_free(tree);
}

TEST(Match, EmptyTreeMatchesEverything) {
  // An empty or blank filter matches any packet, even an all-zero description.
  expect_matches({{"", kTcp80, 1}, {"", Packet{}, 1}, {" ", kV6, 1}});
}

TEST(Match, HostsAndNetsByDirection) {
  expect_matches({
      {"host 10.0.0.1", kTcp80, 1},
      {"host 192.168.1.1", kTcp80, 1},
      {"host 10.0.0.2", kTcp80, 0},
      {"src host 10.0.0.1", kTcp80, 1},
      {"dst host 10.0.0.1", kTcp80, 0},
      {"src or dst host 192.168.1.1", kTcp80, 1},
      {"src and dst host 10.0.0.1", kTcp80, 0},
      {"src and dst host 10.0.0.1", Packet::v4("10.0.0.1", "10.0.0.1"), 1},
      {"src and dst net 10.0.0.0/8", kTcp80, 0},
      {"src and dst net 10.0.0.0/8", Packet::v4("10.1.2.3", "10.200.0.1"), 1},
      {"net 192.168.0.0/16", kTcp80, 1},
      {"net 192.168.2.0/24", kTcp80, 0},
      {"host 10.0.0.1", kV6, 0},  // an IPv4 primitive never matches IPv6
      {"host fe80::1", kV6, 1},
      {"src host fe80::1", kV6, 0},
      {"net 2001:db8::/32", kV6, 1},
      {"host fe80::1", kTcp80, 0},
  });
}

TEST(Match, Ipv6Last32Bits) {
  expect_matches(
      {
          {"host fe80::1", Packet::v6("1::2", "abcd::1"), 1},
          {"host fe80::1", Packet::v6("1::2", "abcd::2"), 0},
          {"net 2001:db8::/32", Packet::v6("1::2", "3::4"), 1},  // the last 32 bits of the mask are 0
      },
      Switches{1, 1, 1, 1, 1});
}

TEST(Match, PortsAndProtocols) {
  expect_matches({
      {"tcp port 80", kTcp80, 1},
      {"tcp port 80", Packet::v4("1.1.1.1", "2.2.2.2", 6, 80, 1), 1},
      {"tcp port 80", kUdp80, 0},
      {"udp port 80", kUdp80, 1},
      {"port 80", kUdp80, 1},
      {"sctp port 80", Packet::v4("1.1.1.1", "2.2.2.2", 132, 80, 1), 1},
      {"src port 80", kTcp80, 0},
      {"dst port 80", kTcp80, 1},
      {"src and dst port 80", kTcp80, 0},
      {"portrange 1000-2000", Packet::v4("1.1.1.1", "2.2.2.2", 6, 1000, 1), 1},
      {"portrange 1000-2000", Packet::v4("1.1.1.1", "2.2.2.2", 6, 1, 2000), 1},
      {"portrange 1000-2000", Packet::v4("1.1.1.1", "2.2.2.2", 6, 999, 2001), 0},
      {"portrange 2000-1000", Packet::v4("1.1.1.1", "2.2.2.2", 6, 1500, 1), 1},
      {"tcp", kTcp80, 1},
      {"tcp", kUdp80, 0},
      {"tcp", kV6, 1},
      {"proto 17", kUdp80, 1},
      {"ip proto 6", kTcp80, 1},
      {"ip", kTcp80, 1},
      {"ip", kV6, 0},
      {"ip6", kV6, 1},
      {"ether proto 0x86dd", kV6, 1},
      {"ether proto 0x86dd", kTcp80, 0},
      {"ip6 proto 6", kV6, 1},
      {"ip6 proto 6", kTcp80, 0},  // an IPv4 packet is never an IPv6 one, whatever its protocol
  });
  // With the protocol switch off, port and protocol primitives do not look at the protocol, but
  // the IP version of "ip6 proto" still counts.
  expect_matches(
      {
          {"tcp port 80", kUdp80, 1},
          {"tcp", kUdp80, 1},
          {"ip6 proto 17", kTcp80, 0},
          {"ip6 proto 17", kV6, 1},
          {"ether proto 0x86dd", kTcp80, 0},
      },
      Switches{1, 0, 0, 1, 1});
}

TEST(Match, MacAddresses) {
  Packet p = kTcp80;
  p.macs("00:11:22:33:44:55", "66:77:88:99:aa:bb");
  expect_matches({
      {"ether host 00:11:22:33:44:55", p, 1},
      {"ether src 00:11:22:33:44:55", p, 1},
      {"ether dst 00:11:22:33:44:55", p, 0},
      {"ether dst 66:77:88:99:aa:bb", p, 1},
      {"ether host 00:00:00:00:00:01", p, 0},
      {"src and dst 00:11:22:33:44:55", p, 0},
  });
  // MAC matching off: a MAC primitive is satisfied, its negation is not.
  expect_matches({{"ether host 00:00:00:00:00:01", p, 1}, {"not ether host 00:00:00:00:00:01", p, 0}},
                 Switches{0, 0, 1, 1, 1});
}

TEST(Match, InnerHeader) {
  Packet p = kTcp80;
  p.inner(AF_INET, "172.16.0.1", "172.16.0.2", 17, 53, 5353);
  expect_matches({
      {"inner host 172.16.0.1", p, 1},
      {"inner host 10.0.0.1", p, 0},
      {"host 172.16.0.1", p, 0},
      {"outer host 10.0.0.1", p, 1},
      {"inner udp port 53", p, 1},
      {"inner ip proto 17", p, 1},
      {"inner ip proto 6", p, 0},
  });
  // With the inner switch off, every inner primitive is satisfied whatever its value and its
  // negation is not; outer primitives are still checked.
  expect_matches(
      {
          {"inner host 10.9.9.9", p, 1},
          {"not inner host 10.9.9.9", p, 0},
          {"inner port 9", p, 1},
          {"inner ether host 00:00:00:00:00:01", p, 1},
          {"outer host 10.9.9.9", p, 0},
      },
      Switches{1, 0, 1, 1, 0});
}

TEST(Match, VlanLayer7DeviceInterface) {
  Packet tagged = kTcp80;
  tagged.vlans(10, 20).l7(7, 300).ids(3, 4);
  expect_matches({
      {"vlan 10", tagged, 1},
      {"vlan 20", tagged, 1},
      {"vlan 30", tagged, 0},
      {"vlan", tagged, 1},
      {"vlan", kTcp80, 0},  // "vlan" without an id asks for a tagged packet
      {"vlan 0", kTcp80, 1},
      {"l7proto 7", tagged, 1},
      {"l7proto 300", tagged, 1},
      {"l7proto 8", tagged, 0},
      {"device 3", tagged, 1},
      {"device 4", tagged, 0},
      {"interface 4", tagged, 1},
      {"interface 3", tagged, 0},
  });
  // With the l7 switch off, an l7proto that the packet lacks still counts as satisfied.
  expect_matches({{"l7proto 8", tagged, 1}}, Switches{1, 0, 1, 0, 1});
}

TEST(Match, HardwareOnlyPrimitivesNeverMatch) {
  // These primitives are never met in software matching, so each plain one gives 0 and each
  // negation gives 1.
  expect_matches({
      {"mpls", kTcp80, 0},
      {"mpls 5", kTcp80, 0},
      {"gtp", kTcp80, 0},
      {"tcp[13] & 2 != 0", kTcp80, 0},
      {"not mpls", kTcp80, 1},
      {"not gtp", kV6, 1},
  });
}

TEST(Match, NegationAndShortCircuit) {
  expect_matches({
      {"not tcp", kTcp80, 0},
      {"not tcp", kUdp80, 1},
      {"not (tcp or udp)", kUdp80, 0},
      {"not (tcp and port 80)", kTcp80, 0},
      {"tcp and not port 22", kTcp80, 1},
      {"host 10.0.0.1 and not port 80", kTcp80, 0},
  });
  // The right side of an AND or OR is left alone once the left side decides.
  struct Calls {
    int custom = 0;
  } calls;
  // Each row gives a filter, how many times the custom callback must run on kTcp80, and the
  // expected result.
  for (auto [filter, expected_calls, expected] : std::vector<std::tuple<const char *, int, int>>{
           {"udp and key 1", 0, 0}, {"tcp or key 1", 0, 1}, {"tcp and key 1", 1, 1}, {"udp or key 1", 1, 1}}) {
    // Turns every switch back on, so that "udp" is really checked and fails on a TCP packet.
    apply({});
    fexa_tree_t *tree = fexa_parse(filter, nullptr);
    ASSERT_NE(tree, nullptr);
    // The lambda captures nothing, so it converts to the plain function pointer the library takes;
    // the counter reaches it through the user pointer.
    fexa_set_custom_callback(tree, [](const char *, const char *, void *user) {
      static_cast<Calls *>(user)->custom++;
      return 1;
    });
    calls.custom = 0;
    EXPECT_EQ(fexa_match_custom(tree, &kTcp80.in, &calls), expected) << filter;
    EXPECT_EQ(calls.custom, expected_calls) << filter;
    fexa_free(tree);
  }
  apply(Switches{0, 0, 0, 0, 0});
}

TEST(Match, CustomCallback) {
  fexa_tree_t *tree = fexa_parse("app 'web'", nullptr);
  ASSERT_NE(tree, nullptr);
  // A custom primitive with no callback set is false.
  EXPECT_EQ(fexa_match(tree, &kTcp80.in), 0);  // without a callback a custom primitive is false
  static void *seen_user;
  static std::string seen_key, seen_value;
  fexa_set_custom_callback(tree, [](const char *key, const char *value, void *user) {
    seen_key = key;
    seen_value = value;
    seen_user = user;
    // Any non-zero return counts as a match; the match result itself is 1.
    return 2;
  });
  int token;
  // fexa_match_custom hands its last argument to the callback unchanged as the user pointer.
  EXPECT_EQ(fexa_match_custom(tree, &kTcp80.in, &token), 1);
  EXPECT_EQ(seen_user, &token);
  EXPECT_EQ(seen_key, "app");
  EXPECT_EQ(seen_value, "web");
  EXPECT_EQ(fexa_match(tree, &kTcp80.in), 1);
  // Plain fexa_match passes a null user pointer to the callback.
  EXPECT_EQ(seen_user, nullptr);
  fexa_free(tree);

  tree = fexa_parse("not app 'web'", nullptr);
  ASSERT_NE(tree, nullptr);
  fexa_set_custom_callback(tree, [](const char *, const char *, void *) { return 2; });
  // The callback's 2 makes the primitive true, so its negation gives 0.
  EXPECT_EQ(fexa_match(tree, &kTcp80.in), 0);
  fexa_free(tree);
}

// Locality: which addresses the callback is asked about, in which order, and what follows.
struct LocalityCall {
  std::string address;
  uint8_t version;
};
std::vector<LocalityCall> g_locality_calls;
std::string g_local_address;

// Records every address the callback is asked about, as text, and reports as local only the one
// address in g_local_address.
int is_local(const uint8_t *address, uint8_t version, void *) {
  const std::string text =
      version == 4 ? fexa_test::ipv4_text(tvx::load_host<uint32_t>(address)) : fexa_test::ipv6_text(address);
  g_locality_calls.push_back({text, version});
  return g_local_address == text;
}

TEST(Match, Locality) {
  apply({});
  fexa_tree_t *without = fexa_parse("src local", nullptr);
  // With no locality callback set, a locality primitive is met by every packet.
  EXPECT_EQ(fexa_match(without, &kTcp80.in), 1);  // no callback: every packet
  fexa_free(without);

  struct Case {
    const char *filter;
    const char *local;
    int matches;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"src local", "10.0.0.1", 1, {"10.0.0.1"}},
      {"src local", "192.168.1.1", 0, {"10.0.0.1"}},
      {"dst local", "192.168.1.1", 1, {"192.168.1.1"}},
      {"host local", "192.168.1.1", 1, {"10.0.0.1", "192.168.1.1"}},
      {"src or dst local", "none", 0, {"10.0.0.1", "192.168.1.1"}},
      {"src and dst local", "10.0.0.1", 0, {"10.0.0.1", "192.168.1.1"}},
      {"src remote", "10.0.0.1", 0, {"10.0.0.1"}},
      {"dst remote", "10.0.0.1", 1, {"192.168.1.1"}},
      {"host remote", "10.0.0.1", 1, {"10.0.0.1", "192.168.1.1"}},
      {"src and dst remote", "10.0.0.1", 0, {"10.0.0.1", "192.168.1.1"}},
      {"src and dst remote", "none", 1, {"10.0.0.1", "192.168.1.1"}},
  };
  for (const Case &c : cases) {
    fexa_tree_t *tree = fexa_parse(c.filter, nullptr);
    ASSERT_NE(tree, nullptr) << c.filter;
    fexa_set_locality_callback(tree, is_local);
    g_local_address = c.local;
    g_locality_calls.clear();
    EXPECT_EQ(fexa_match(tree, &kTcp80.in), c.matches) << c.filter << " with " << c.local << " local";
    std::vector<std::string> asked;
    for (const LocalityCall &call : g_locality_calls) {
      asked.push_back(call.address);
      EXPECT_EQ(call.version, 4);
    }
    EXPECT_EQ(asked, c.asked) << c.filter;
    fexa_free(tree);
  }

  fexa_tree_t *tree = fexa_parse("dst local", nullptr);
  fexa_set_locality_callback(tree, is_local);
  // Only the IPv6 destination is local, so "dst local" on kV6 asks once, with version 6.
  g_local_address = "fe80::1";
  g_locality_calls.clear();
  EXPECT_EQ(fexa_match(tree, &kV6.in), 1);
  ASSERT_EQ(g_locality_calls.size(), 1u);
  EXPECT_EQ(g_locality_calls[0].version, 6);
  const Packet not_ip;
  // An all-zero description has IP version 0, so the locality primitive fails.
  EXPECT_EQ(fexa_match(tree, &not_ip.in), 0);  // neither IPv4 nor IPv6
  fexa_free(tree);
  apply(Switches{0, 0, 0, 0, 0});
}

// Runs of addresses joined by "or" are tested together by the prepared program; with negations,
// directions, other primitives around them and callbacks among them, it agrees with the walk.
TEST(Match, PreparedProgramAgreesWithTheTreeWalk) {
  // The filters place runs of "or"-joined addresses next to negations, directions, other
  // primitives, custom primitives and nesting, so that the grouped test in the prepared program
  // meets each of these neighbours.
  const std::vector<std::string> filters = {
      "host 10.0.0.1 or 10.0.0.2", "host 10.0.0.1 or 10.0.0.2 or 10.0.0.3 or 192.168.1.1",
      "tcp or host 10.0.0.9 or host 192.168.1.1", "host 10.0.0.9 or 10.0.0.8 or udp",
      "host 10.0.0.9 or 10.0.0.8 or tcp or host 10.0.0.7 or 10.0.0.6",
      "not (host 10.0.0.9 or 10.0.0.1)", "src host 10.0.0.9 or dst host 10.0.0.1",
      "src host 192.168.1.1 or dst host 10.0.0.1", "dst net 192.168.0.0/16 or src net 172.16.0.0/12",
      "src and dst host 10.0.0.1 or host 10.0.0.9", "host 10.0.0.9 or not host 10.0.0.1 or host 10.0.0.8",
      "inner host 10.0.0.1 or host 10.0.0.9", "(host 10.0.0.9 or 10.0.0.8) and tcp",
      "tcp and (host 10.0.0.9 or 10.0.0.1 or 10.0.0.8)", "host 10.0.0.9 or (10.0.0.8 or 10.0.0.1)",
      "host 10.0.0.9 or 10.0.0.8 or app 'x' or 192.168.1.1", "app 'x' or host 10.0.0.1 or host 10.0.0.9",
      "host fe80::1 or host 10.0.0.1 or 10.0.0.9", "ip host 10.0.0.1 or ip host 10.0.0.5",
      "not (tcp and not host 10.0.0.1 or udp) or host 10.0.0.2 or host 10.0.0.3", "",
  };
  const std::vector<Packet> packets = {
      kTcp80, kUdp80, kV6, Packet::v4("10.0.0.9", "10.0.0.8"), Packet::v4("172.20.0.1", "192.168.9.9", 17),
      Packet::v4("10.0.0.1", "10.0.0.1", 1), Packet{}, Packet(kTcp80).inner(AF_INET, "10.0.0.1", "10.0.0.2"),
  };
  static int custom_calls;
  // The settings are all off, all on, the protocol switch alone and the inner switch alone; each
  // bit feeds one switch in the order of Switches.
  for (uint8_t settings : {0, 31, 4, 16}) {
    apply(Switches{uint8_t(settings & 1), uint8_t(settings & 2), uint8_t(settings & 4), uint8_t(settings & 8),
                   uint8_t(settings & 16)});
    for (const std::string &filter : filters) {
      fexa_tree_t *tree = fexa_parse(filter.c_str(), nullptr);
      ASSERT_NE(tree, nullptr) << filter;
      // The callback alternates 1, 0, 1 from the first call on. The count is reset before each
      // path, so both paths give the same result only if they call the callback the same number of
      // times in the same order.
      fexa_set_custom_callback(tree, [](const char *, const char *, void *) { return ++custom_calls % 2; });
      fexa_tree_t *walked = walked_copy(tree);
      for (const Packet &p : packets) {
        custom_calls = 0;
        const int by_program = fexa_match(tree, &p.in);
        const int calls_by_program = custom_calls;
        custom_calls = 0;
        EXPECT_EQ(fexa_match(walked, &p.in), by_program) << filter << " with switches " << int(settings);
        // Both paths must also call the custom callback the same number of times.
        EXPECT_EQ(custom_calls, calls_by_program) << filter;
      }
      fexa_free(walked);
      fexa_free(tree);
    }
  }
  apply(Switches{0, 0, 0, 0, 0});
}

TEST(Match, NullArguments) {
  // A null tree matches every packet.
  EXPECT_EQ(fexa_match(nullptr, &kTcp80.in), 1);
  fexa_tree_t *tree = fexa_parse("tcp", nullptr);
  // A real tree with a null description never matches.
  EXPECT_EQ(fexa_match(tree, nullptr), 0);
  fexa_free(tree);
}

}  // namespace

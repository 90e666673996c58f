// Parsing filters into trees: the shape of the tree, qualifier inheritance, the values each
// constructor stores, the filters refused, and what a failed parse leaves behind (nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fexa_test_support.h"

using fexa_test::describe;
using fexa_test::ErrorMessages;
using fexa_test::FailingMemory;
using fexa_test::OutputCapture;
using fexa_test::parsed;

namespace {

struct Shape {
  const char *filter;
  std::string tree;
};

void expect_shapes(const std::vector<Shape> &cases, fexa_l7_name_resolver resolver = nullptr) {
  for (const Shape &c : cases) EXPECT_EQ(parsed(c.filter, resolver), c.tree) << "filter: " << c.filter;
}

// Primitive texts: {header.protocol.direction.address fields}.
const std::string kTcp = "{0.2.0.5 proto=6}";
const std::string kUdp = "{0.2.0.5 proto=17}";
std::string host(const std::string &ip, int direction = 0, const std::string &mask = "255.255.255.255") {
  return "{0.0." + std::to_string(direction) + ".1 ip=" + ip + "/" + mask + "}";
}
std::string port(int from, int to = -1, int protocol = 0, int address = 3) {
  return "{0." + std::to_string(protocol) + ".0." + std::to_string(address) + " port=" + std::to_string(from) + "-" +
         std::to_string(to < 0 ? from : to) + "}";
}

TEST(ParseShape, EmptyFilterMatchesEverything) {
  expect_shapes({{"", "empty"}, {" \t\r\n ", "empty"}});
}

TEST(ParseShape, AndOrGroupFromTheLeftWithEqualPrecedence) {
  expect_shapes({
      {"tcp", kTcp},
      {"tcp or udp and port 53", "((" + kTcp + " | " + kUdp + ") & " + port(53) + ")"},
      {"tcp and udp or port 53", "((" + kTcp + " & " + kUdp + ") | " + port(53) + ")"},
      {"tcp && udp || icmp", "((" + kTcp + " & " + kUdp + ") | {0.2.0.5 proto=1})"},
      {"tcp AND (udp OR sctp)", "(" + kTcp + " & (" + kUdp + " | {0.2.0.5 proto=132}))"},
      {"((tcp))", kTcp},
  });
}

TEST(ParseShape, NotBindsToTheFollowingTerm) {
  expect_shapes({
      {"not host 1.1.1.1 or host 2.2.2.2", "(!" + host("1.1.1.1") + " | " + host("2.2.2.2") + ")"},
      {"! tcp", "!" + kTcp},
      {"not not tcp", kTcp},
      {"not (tcp or udp)", "!(" + kTcp + " | " + kUdp + ")"},
      {"port 80 and not 443", "(" + port(80) + " & !" + port(443) + ")"},
  });
}

TEST(ParseShape, QualifiersAreInheritedByBareOperands) {
  expect_shapes({
      {"host 1.1.1.1 or 2.2.2.2", "(" + host("1.1.1.1") + " | " + host("2.2.2.2") + ")"},
      {"host (1.1.1.1 or 2.2.2.2)", "(" + host("1.1.1.1") + " | " + host("2.2.2.2") + ")"},
      {"port (80 or 443)", "(" + port(80) + " | " + port(443) + ")"},
      {"port (80 or (443 and not 8443))", "(" + port(80) + " | (" + port(443) + " & !" + port(8443) + "))"},
      {"udp port 53 or 5353", "(" + port(53, -1, 5) + " | " + port(5353, -1, 5) + ")"},
      // The bare 8080 takes the qualifiers of the leftmost term, host 1.1.1.1.
      {"host 1.1.1.1 and port 80 and 8080", "((" + host("1.1.1.1") + " & " + port(80) + ") & " + host("0.0.31.144") + ")"},
      {"src host 10.0.0.1 or 10.0.0.2", "(" + host("10.0.0.1", 1) + " | " + host("10.0.0.2", 1) + ")"},
      {"port ((80))", port(80)},
      {"port (80)", port(80)},
  });
}

TEST(ParseShape, HeadsSpellHeaderProtocolDirectionAndAddress) {
  expect_shapes({
      {"src or dst host 1.1.1.1", host("1.1.1.1", 3)},
      {"dst or src host 1.1.1.1", host("1.1.1.1", 3)},
      {"src and dst host 1.1.1.1", host("1.1.1.1", 4)},
      {"dst and src net 10.0.0.0/8", "{0.0.4.2 ip=10.0.0.0/255.0.0.0}"},
      {"src && dst port 22", "{0.0.4.3 port=22-22}"},
      {"dst 10.0.0.1", "{0.0.2.0 ip=10.0.0.1/255.255.255.255}"},
      {"inner src host 10.0.0.1", "{2.0.1.1 ip=10.0.0.1/255.255.255.255}"},
      {"outer tcp dst port 80", "{1.4.2.3 port=80-80}"},
      {"inner ip proto 17", "{2.2.0.5 proto=17}"},
      {"ip proto 6", "{0.2.0.5 proto=6}"},
      {"proto 6", "{0.0.0.5 proto=6}"},
      {"ip6 proto 58", "{0.6.0.5 proto=58}"},
      {"ether proto 0x86dd", "{0.1.0.5 proto=34525}"},
      {"sctp port 80", port(80, -1, 3)},
      {"tcp portrange 1000-2000", port(1000, 2000, 4, 7)},
      {"portrange 80", port(80, -1, 0, 7)},
  });
}

TEST(ParseShape, AddressesAndNetworks) {
  expect_shapes({
      {"host 10.1", host("10.1.0.0", 0, "255.255.0.0")},
      {"host 10.1.2", host("10.1.2.0", 0, "255.255.255.0")},
      {"host 167772161", host("10.0.0.1")},
      {"net 10.0.0.0/8", "{0.0.0.2 ip=10.0.0.0/255.0.0.0}"},
      {"net 0.0.0.0/0", "{0.0.0.2}"},
      {"net 10.0.0.0 mask 255.0.0.0", "{0.0.0.2 ip=10.0.0.0/255.0.0.0}"},
      {"net 10", "{0.0.0.2 ip=10.0.0.0/255.0.0.0}"},
      {"net 2560", "{0.0.0.2 ip=10.0.0.0/255.255.0.0}"},
      {"net 10.1", "{0.0.0.2 ip=10.1.0.0/255.255.0.0}"},
      {"ip6 host fe80::1", "{0.6.0.1 ip6=fe80::1/128}"},
      {"host fe80::1", "{0.6.0.1 ip6=fe80::1/128}"},
      {"fe80::1", "NULL"},  // an operand needs a head
      {"net fe80::/10", "{0.6.0.2 ip6=fe80::/10}"},
      {"src net 2001:db8::/32", "{0.6.1.2 ip6=2001:db8::/32}"},
      {"host ::ffff:1.2.3.4", "{0.6.0.1 ip6=::ffff:1.2.3.4/128}"},
      {"host 00:11:22:33:44:55", "{0.1.0.1 mac=00:11:22:33:44:55}"},
      {"ether host 00:11:22:33:44:55", "{0.1.0.1 mac=00:11:22:33:44:55}"},
      {"ether src 0011.2233.4455", "{0.1.1.0 mac=00:11:22:33:44:55}"},
  });
}

int resolve_dns(const char *name) { return std::string(name) == "dns" ? 5 : -1; }

TEST(ParseShape, OtherPrimitives) {
  expect_shapes({
      {"vlan", "{0.1.0.8}"},
      {"vlan 10", "{0.1.0.8 vlan=10}"},
      {"vlan 5000", "{0.1.0.8 vlan=5000}"},
      {"vlan (5)", "{0.1.0.8 vlan=5}"},
      {"mpls", "{0.1.0.9}"},
      {"mpls 3", "{0.1.0.9 mpls=3}"},
      {"gtp", "{0.7.0.0}"},
      {"l7proto 7", "{0.0.0.10 l7=7}"},
      {"device 3", "{0.0.0.15 dev=3}"},
      {"interface 4", "{0.0.0.16 if=4}"},
      {"key 12", "{0.0.0.12 key=key value=12}"},
      {"key 0xffffffff", "{0.0.0.12 key=key value=-1}"},
      {"key 'some value'", "{0.0.0.12 key=key value=some value}"},
      {"key \"two\nlines\"", "{0.0.0.12 key=key value=two\nlines}"},
      {"tcp[13] & 2 != 0", "{0.2.0.11 proto=6 bm=4[13]&2 op1 0}"},
      {"ip[1] == 3", "{0.1.0.11 proto=2048 bm=2[1]&255 op0 3}"},
      {"udp[(8)] >= 1", "{0.2.0.11 proto=17 bm=5[8]&255 op5 1}"},
      {"tcp[0] < 1 or tcp[0] > 2 or tcp[0] <= 3 or tcp[0] = 4",
       "((({0.2.0.11 proto=6 bm=4[0]&255 op2 1} | {0.2.0.11 proto=6 bm=4[0]&255 op3 2}) | "
       "{0.2.0.11 proto=6 bm=4[0]&255 op4 3}) | {0.2.0.11 proto=6 bm=4[0]&255 op0 4})"},
      {"src local", "{0.2.1.13}"},
      {"host local", "{0.2.0.13}"},
      {"dst remote", "{0.2.2.14}"},
      {"inner src local", "{0.2.1.13}"},
      {"src local and tcp", "({0.2.1.13} & " + kTcp + ")"},
  });
  expect_shapes({{"l7proto dns", "{0.0.0.10 l7=5}"}, {"l7proto smtp", "{0.0.0.10 l7=0}"}}, resolve_dns);
}

TEST(ParseShape, PortRanges) {
  expect_shapes({
      {"portrange 1-100", port(1, 100, 0, 7)},
      {"udp portrange 0-65535", port(0, 65535, 5, 7)},
      // A range written high to low names the same ports.
      {"portrange 2000-1000", port(1000, 2000, 0, 7)},
  });
}

// Filters refused, with the error that refuses them (the first one reported).
struct Refusal {
  const char *filter;
  std::string first_error;
};

void expect_refusals(const std::vector<Refusal> &cases) {
  for (const Refusal &c : cases) {
    ErrorMessages errors;
    fexa_tree_t *tree = fexa_parse(c.filter, nullptr);
    EXPECT_EQ(tree, nullptr) << "accepted: " << c.filter << " as " << (tree ? describe(tree->root) : "");
    fexa_free(tree);
    ASSERT_FALSE(errors.messages().empty()) << "no error reported for: " << c.filter;
    EXPECT_EQ(errors.messages().front(), c.first_error) << "filter: " << c.filter;
  }
}

TEST(ParseRefusal, GrammarErrors) {
  expect_refusals({
      {"port 1-100", "'portrange' modifier expected with number ranges"},
      {"host foo", "'portrange' modifier expected with number ranges"},
      {"proto tcp", "syntax error"},
      {"dir 1", "syntax error"},
      {"direction src", "syntax error"},
      {"tcp | udp", "syntax error"},
      {"a:b", "syntax error"},
      {"1.2.3.4", "syntax error"},
      {"NOT tcp", "syntax error"},
      {"'a' 'b'", "syntax error"},
      {"net 10/8", "syntax error"},
      {"ip local", "syntax error"},
      {"local", "syntax error"},
      {"(tcp", "syntax error"},
      {"tcp)", "syntax error"},
      {"()", "syntax error"},
      {"and", "syntax error"},
      {"tcp and", "syntax error"},
      {"src", "syntax error"},
      {"host", "syntax error"},
      {"*", "syntax error"},
      {"tcp + udp", "syntax error"},
      {"tcp - udp", "syntax error"},
      {"inner tcp", "syntax error"},
      {"tcp[1]", "syntax error"},
      {"port 80 443", "syntax error"},
  });
}

TEST(ParseRefusal, ScannerErrors) {
  expect_refusals({
      {"host 1:2:3:4:5:6:7", "bogus ethernet address 1:2:3:4:5:6:"},
      {"host ::ffff:300.1.2.3", "bogus IPv6 address ::ffff:300.1.2.3"},
      {"host 10.0.0.1 # comment", "illegal token: #"},
      {"tcp . or udp", "illegal char '.'"},
      {"host fe80::1%eth0", "illegal token: %"},
  });
}

TEST(ParseRefusal, ConstructorChecks) {
  expect_refusals({
      {"net 10.0.0.1/8", "non-network bits set in \"10.0.0.1/8\""},
      {"net 10.0.0.1 mask 255.0.0.0", "non-network bits set in \"10.0.0.1 mask 255.0.0.0\""},
      {"net 10.0.0.0/33", "mask length must be <= 32"},
      {"host 10.0.0.0/8", "mask syntax for networks only"},
      {"tcp net 10.0.0.0/8", "net mask applied to unsupported protocol"},
      {"port 10.0.0.1", "ip syntax for host and network only"},
      {"tcp host fe80::1", "invalid proto modifies applied to ipv6"},
      {"port fe80::1", "invalid qualifier against IPv6 address"},
      {"host fe80::/64", "mask syntax for networks only"},
      {"net fe80::1/64", "non-network bits set in \"fe80::1/64\""},
      {"net fe80::/129", "mask length must be <= 128"},
      {"icmp port 80", "illegal qualifier of 'port'"},
      {"ip portrange 1-2", "illegal qualifier of 'portrange'"},
      {"portrange 1-", "illegal 'portrange' value"},
      {"portrange -5", "illegal 'portrange' value"},
      {"portrange x1", "illegal 'portrange' value"},
      {"l7proto dns",
       "l7proto with protocol name not supported (Fexa library compiled without Lemra support)"},
      {"device eth0", "Device name not supported 'eth0'"},
      {"interface eth0", "Device name not supported 'eth0'"},
      {"tcp or 80", "host or net applied to unsupported direction"},
      {"ether", "Unexpected protocol"},
      {"ether[0] = 1", "Unexpected protocol"},
      {"tcp or 00:11:22:33:44:55", "eth address applied to unsupported protocol"},
  });
}

// Values that would have been cut to fit a field, or combinations that would have matched every
// packet, are refused.
TEST(ParseRefusal, NoWrappingNoAccidentalMatchAll) {
  expect_refusals({
      {"ip host 00:11:22:33:44:55", "eth address applied to unsupported protocol"},
      {"ip6 host 00:11:22:33:44:55", "eth address applied to unsupported protocol"},
      {"port 00:11:22:33:44:55", "eth address applied to unsupported qualifier"},
      {"ether proto 00:11:22:33:44:55", "eth address applied to unsupported qualifier"},
      {"ip6 host 10.0.0.1", "IPv4 address applied to unsupported protocol"},
      {"ether host 10.0.0.1", "IPv4 address applied to unsupported protocol"},
      {"ip6 net 10", "IPv4 address applied to unsupported protocol"},
      {"host 300.0.0.1", "invalid IPv4 address 300.0.0.1"},
      {"net 10.0.0.0 mask 255.256.0.0", "invalid IPv4 address 255.256.0.0"},
      {"host 4294967296", "number 4294967296 does not fit in 32 bits"},
      {"port 70000", "port 70000 out of range"},
      {"port 0xffffffff", "port 4294967295 out of range"},
      {"portrange 1-70000", "portrange 1-70000 out of range"},
      {"portrange 99999999999-1", "portrange 99999999999-1 out of range"},
      {"proto 300", "protocol 300 out of range"},
      {"ether proto 0x10000", "protocol 65536 out of range"},
      {"vlan 70000", "vlan id 70000 out of range"},
      {"vlan 0xffffffff", "vlan id 4294967295 out of range"},
      {"mpls 70000", "mpls label 70000 out of range"},
      {"l7proto 70000", "l7proto 70000 out of range"},
      {"device 70000", "device or interface 70000 out of range"},
      {"tcp[70000] = 1", "byte offset 70000 out of range"},
      {"tcp[1] & 256 = 1", "byte mask 256 out of range"},
      {"tcp[1] = 256", "byte value 256 out of range"},
      {"net 10.0.0.0/0xffffffff", "mask length must be <= 32"},
      {"net fe80::/0xffffffff", "mask length must be <= 128"},
  });
}

TEST(ParseRefusal, NullTextIsRefused) { EXPECT_EQ(fexa_parse(nullptr, nullptr), nullptr); }

TEST(ParseRefusal, FailedParsesPrintNothing) {
  const char *filters[] = {"host foo", "tcp |", "1:2:3:4:5:6:7", "# @", "l7proto dns", "device eth0", "ether",
                           "net 10.0.0.1/8", "host fe80::1%x", "dir"};
  OutputCapture output;
  for (const char *f : filters) fexa_free(fexa_parse(f, nullptr));
  EXPECT_EQ(output.text(), "");
}

// Every allocation of a parse failing in turn: the parse gives NULL or the full tree, and no
// block stays allocated either way.
TEST(ParseMemory, EveryAllocationFailureFailsTheParseCleanly) {
  const std::string nested = std::string(300, '(') + "tcp" + std::string(300, ')');  // grows the parser stack
  const char *filters[] = {
      "host 10.0.0.1 or (tcp and port (80 or 443)) or key 'v' or ether host 00:11:22:33:44:55",
      "net fe80::/10 and l7proto 5 and not vlan 3 and src local and tcp[13] & 2 != 0",
      nested.c_str(),
  };
  for (const char *filter : filters) {
    const std::string expected = parsed(filter);
    ASSERT_NE(expected, "NULL");
    long total;
    {
      FailingMemory counting;
      fexa_free(fexa_parse(filter, nullptr));
      total = counting.calls();
    }
    for (long n = 0; n < total; n++) {
      OutputCapture quiet;  // a failed node allocation says so on standard error
      FailingMemory memory(n);
      fexa_tree_t *tree = fexa_parse(filter, nullptr);
      // Only the matching program may be done without: the tree is then walked instead.
      if (tree != nullptr) {
        EXPECT_EQ(describe(tree->root), expected) << "allocation " << n << ": " << filter;
      }
      fexa_free(tree);
      EXPECT_EQ(memory.live_blocks(), 0u) << "allocation " << n << " failing left blocks behind: " << filter;
    }
  }
}

TEST(ParseMemory, SyntaxErrorsReleaseEverythingBuilt) {
  const char *filters[] = {
      "host 10.0.0.1 and port 80 and key 'v' and ether host 00:11:22:33:44:55 )",
      "(host 10.0.0.1 or net fe80::/10) and (port (80 or 443) or tcp",
      "not not host 1.1.1.1 or 00:11:22:33:44:55 or host",
      "key 'a' 'b'",
  };
  for (const char *filter : filters) {
    FailingMemory memory;
    EXPECT_EQ(fexa_parse(filter, nullptr), nullptr) << filter;
    EXPECT_EQ(memory.live_blocks(), 0u) << "leaked after: " << filter;
  }
}

std::string chain(int terms, const char *op) {
  std::string text = "tcp";
  for (int i = 1; i < terms; i++) text += std::string(" ") + op + " tcp";
  return text;
}

TEST(ParseLimits, TreeHeightIsBounded) {
  const unsigned max = fexa::kMaxTreeHeight;
  fexa_tree_t *highest = fexa_parse(chain(max + 1, "or").c_str(), nullptr);  // max OR nodes on one spine
  ASSERT_NE(highest, nullptr);
  fexa_match_input_t input{};
  fexa_toggle_l3_proto_match(nullptr, 1);  // every "tcp" is false on this input: the whole spine is walked
  EXPECT_EQ(fexa_match(highest, &input), 0);
  fexa_toggle_l3_proto_match(nullptr, 0);
  fexa_tree_t *copy = tree_clone(highest);
  ASSERT_NE(copy, nullptr);
  fexa_free(highest);
  fexa_free(copy);

  ErrorMessages errors;
  EXPECT_EQ(fexa_parse(chain(max + 2, "and").c_str(), nullptr), nullptr);
  ASSERT_FALSE(errors.messages().empty());
  EXPECT_EQ(errors.messages().front(), "more than " + std::to_string(max) + " nested and/or levels");
}

TEST(ParseLimits, ParserStackIsBounded) {
  ErrorMessages errors;
  const std::string deep = std::string(20000, '(') + "tcp" + std::string(20000, ')');
  EXPECT_EQ(fexa_parse(deep.c_str(), nullptr), nullptr);
  ASSERT_FALSE(errors.messages().empty());
  EXPECT_EQ(errors.messages().back(), "memory exhausted");
  const std::string nots = std::string(3000, '!') + " tcp";
  EXPECT_EQ(parsed(nots.c_str()), kTcp);
}

// A tree far higher than any parse gives, built node by node: freeing and copying it must not
// follow its height on the stack.
TEST(TreeCopy, VeryHighTreesAreClonedAndFreedWithoutRecursion) {
  constexpr int kNodes = 300000;
  fexa_node_t *spine = fexa_create_protocol_node(FEXA_PROTOCOL_TCP);
  for (int i = 0; i < kNodes; i++) spine = fexa_create_or(spine, fexa_create_custom_node("k", "v"));
  fexa_tree_t *tree = fexa::new_tree();
  tree->root = spine;
  fexa_tree_t *copy = tree_clone(tree);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->root, tree->root);
  fexa_node_t *deepest = copy->root;
  int height = 0;
  for (; deepest->l != nullptr; deepest = deepest->l) height++;
  EXPECT_EQ(height, kNodes);
  EXPECT_EQ(describe(deepest), kTcp);
  EXPECT_STREQ(copy->root->r->custom_key, "k");
  EXPECT_NE(copy->root->r->custom_key, tree->root->r->custom_key);
  fexa_free(tree);
  fexa_free(copy);
}

TEST(TreeCopy, CloneAndOriginalAreIndependent) {
  for (bool original_first : {true, false}) {
    fexa_tree_t *tree = fexa_parse("key 'a' or (host 10.0.0.1 and not key 7) or l7proto 3", nullptr);
    ASSERT_NE(tree, nullptr);
    tree->compatibility_level = 2;
    tree->default_pass = 1;
    fexa_set_custom_callback(tree, [](const char *, const char *, void *) { return 1; });
    fexa_set_locality_callback(tree, [](const uint8_t *, uint8_t, void *) { return 1; });
    fexa_tree_t *copy = tree_clone(tree);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(describe(copy->root), describe(tree->root));
    EXPECT_EQ(copy->compatibility_level, 0);
    EXPECT_EQ(copy->default_pass, 0);
    EXPECT_EQ(copy->custom_callback, nullptr);
    EXPECT_EQ(copy->locality_callback, nullptr);
    EXPECT_NE(copy->root->l->l->custom_value, tree->root->l->l->custom_value);
    const std::string text = describe(tree->root);
    if (original_first) {
      fexa_free(tree);
      EXPECT_EQ(describe(copy->root), text);
      fexa_free(copy);
    } else {
      fexa_free(copy);
      EXPECT_EQ(describe(tree->root), text);
      fexa_free(tree);
    }
  }
  EXPECT_EQ(tree_clone(nullptr), nullptr);
  fexa_free(nullptr);
}

TEST(TreeCopy, CloneFailsCleanlyWhenMemoryRunsOut) {
  fexa_tree_t *tree = fexa_parse("key 'a' or (host 10.0.0.1 and not key 7) or l7proto 3", nullptr);
  ASSERT_NE(tree, nullptr);
  long total;
  {
    FailingMemory counting;
    fexa_free(tree_clone(tree));
    total = counting.calls();
  }
  for (long n = 0; n < total; n++) {
    FailingMemory memory(n);
    fexa_tree_t *copy = tree_clone(tree);
    if (copy != nullptr) {
      EXPECT_EQ(describe(copy->root), describe(tree->root)) << "allocation " << n;
    }
    fexa_free(copy);
    EXPECT_EQ(memory.live_blocks(), 0u) << "allocation " << n;
  }
  fexa_free(tree);
}

}  // namespace

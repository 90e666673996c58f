// Wildcard rules of filter trees: golden rule lists, the trees refused because their rules would
// select something other than the filter, an oracle that evaluates rule lists over packet
// descriptions beside fexa_match, and running out of memory at every allocation.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rules_test_support.h"

using namespace fexa_test;

namespace {

// ---- golden rule lists ------------------------------------------------------------------------

struct GoldenCase {
  const char *filter;
  const char *rules;
  int default_pass;
  const char *output;  // what the check and the generation print
};

const GoldenCase kGolden[] = {
    {"", "*", 1, ""},
    {"tcp and port 80", "proto=6 sport=80-80 | proto=6 dport=80-80", 0, ""},
    {"port 80 and tcp", "proto=6 sport=80-80 | proto=6 dport=80-80", 0, ""},
    {"host 10.0.0.1", "ip4 src=10.0.0.1/32 bidir", 0, ""},
    {"src host 10.0.0.1 and dst host 10.0.0.2", "ip4 src=10.0.0.1/32 dst=10.0.0.2/32", 0, ""},
    {"src and dst net 10.0.0.0/8", "ip4 src=10.0.0.0/8 dst=10.0.0.0/8", 0, ""},
    {"src or dst net 10.0.0.0/8", "ip4 src=10.0.0.0/8 bidir", 0, ""},
    {"dst net 192.168.0.0 mask 255.255.0.255", "ip4 dst=192.168.0.0/255.255.0.255", 0, ""},
    {"host 10.1", "ip4 src=10.1.0.0/16 bidir", 0, ""},
    {"port 1", "sport=1-1 bidir", 0, ""},
    {"udp dst port 65535", "proto=17 dport=65535-65535", 0, ""},
    {"portrange 1-65535", "sport=1-65535 bidir", 0, ""},
    {"tcp src portrange 1000-2000", "proto=6 sport=1000-2000", 0, ""},
    {"sctp port 9", "proto=132 sport=9-9 bidir", 0, ""},
    {"host fe80::1", "ip6 src=fe80::1/128 bidir", 0, ""},
    {"dst net 2001:db8::/32", "ip6 dst=2001:db8::/32", 0, ""},
    {"ether src 00:11:22:33:44:55", "smac=00:11:22:33:44:55", 0, ""},
    {"ether host 0:1:2:3:4:5", "smac=00:01:02:03:04:05 bidir", 0, ""},
    {"ether src 0:1:2:3:4:5 and ether dst 0:1:2:3:4:6", "smac=00:01:02:03:04:05 dmac=00:01:02:03:04:06", 0, ""},
    {"ether host 0:1:2:3:4:5 and tcp dst port 80",
     "smac=00:01:02:03:04:05 proto=6 dport=80-80 | dmac=00:01:02:03:04:05 proto=6 dport=80-80", 0, ""},
    {"vlan", "vlan", 0, ""},
    {"vlan 10", "vlan vlan_id=10", 0, ""},
    {"vlan and vlan 4095", "vlan vlan_id=4095", 0, ""},
    {"mpls", "mpls", 0, ""},
    {"mpls 100", "mpls mpls_label=100", 0, ""},
    {"gtp", "gtp", 0, ""},
    // "ip" and "ip6" are EtherType comparisons: the generation says so, and compares the IP version.
    {"ip", "ip4", 0, "[debug][rules:133] Ethernet protocol cannot be compared with wildcard filters\n"},
    {"ip6", "ip6", 0, "[debug][rules:133] Ethernet protocol cannot be compared with wildcard filters\n"},
    {"proto 47", "proto=47", 0, ""},
    {"ip proto 6", "proto=6", 0, ""},
    {"ip6 proto 17", "proto=17 ip6", 0, ""},  // IPv6 packets only, as the filter says
    {"icmp", "proto=1", 0, ""},
    {"tcp[13] & 2 != 0", "bm=4[13]&2op1=0", 0, ""},
    {"ip[0] = 69 and tcp[13] > 1", "ip4 bm=2[0]&255op0=69 bm=4[13]&255op3=1", 0, ""},
    {"tcp or udp", "proto=6 | proto=17", 0, ""},
    {"tcp dst port 80 or udp src port 53", "proto=6 dport=80-80 | proto=17 sport=53-53", 0, ""},
    {"host 10.0.0.1 and port 80",
     "ip4 src=10.0.0.1/32 sport=80-80 | ip4 dst=10.0.0.1/32 sport=80-80 | ip4 src=10.0.0.1/32 dport=80-80 | "
     "ip4 dst=10.0.0.1/32 dport=80-80",
     0, ""},
    {"ip and tcp and dst port 22", "proto=6 ip4 dport=22-22", 0,
     "[debug][rules:133] Ethernet protocol cannot be compared with wildcard filters\n"},
    {"ether proto 2048", "ip4", 0, "[debug][rules:133] Ethernet protocol cannot be compared with wildcard filters\n"},
    {"ip[0] = 69", "ip4 bm=2[0]&255op0=69", 0, ""},
    // A negated primitive alone: a drop rule, and what no rule matches passes.
    {"not host 10.0.0.1", "not ip4 src=10.0.0.1/32 bidir", 1, ""},
    {"not tcp", "not proto=6", 1, ""},
    // Drop rules beside the selections of one product: read drop-first, the list is the filter.
    {"not host 10.0.0.1 and tcp", "not ip4 src=10.0.0.1/32 bidir | proto=6", 0, ""},
    {"tcp and not port 80", "proto=6 | not sport=80-80 bidir", 0, ""},
    {"not tcp and not udp", "not proto=6 | not proto=17", 1, ""},
    {"udp and src host 10.0.0.1 and not dst port 53", "proto=17 ip4 src=10.0.0.1/32 | not dport=53-53", 0, ""},
    {"not vlan 10 and not host 10.0.0.1 and udp port 53",
     "not vlan vlan_id=10 | not ip4 src=10.0.0.1/32 bidir | proto=17 sport=53-53 bidir", 0, ""},
};

TEST(RuleGeneration, GoldenRuleLists) {
  for (const GoldenCase &c : kGolden) {
    SCOPED_TRACE(c.filter);
    Generated g = generate(c.filter);
    ASSERT_NE(g.tree, nullptr);
    EXPECT_EQ(g.check, 1);
    EXPECT_EQ(describe_rules(g.rules.get()), c.rules);
    EXPECT_EQ(g.tree->default_pass, c.default_pass);
    EXPECT_EQ(g.output, c.output);
  }
}

// Addresses and ports stay in network order, VLAN ids in host order.
TEST(RuleGeneration, FieldsInNetworkOrder) {
  Generated g = generate("src host 10.1.2.3 and tcp dst port 8080 and vlan 300");
  ASSERT_NE(g.rules, nullptr);
  const fexa_rule_core_fields_t &f = g.rules->fields;
  const uint8_t address[4] = {10, 1, 2, 3}, mask[4] = {255, 255, 255, 255};
  EXPECT_EQ(std::memcmp(f.shost.v6, address, 4), 0);
  EXPECT_EQ(std::memcmp(f.shost_mask.v6, mask, 4), 0);
  const uint8_t port[2] = {0x1F, 0x90};  // 8080
  EXPECT_EQ(std::memcmp(&f.dport_low, port, 2), 0);
  EXPECT_EQ(std::memcmp(&f.dport_high, port, 2), 0);
  EXPECT_EQ(f.vlan_id, 300);
  EXPECT_EQ(g.rules->next, nullptr);
}

// One level of AND over OR is multiplied out by fexa_generate_rules, but refused by the check
// at level 0 that hardware programmers run first.
TEST(RuleGeneration, OneNestedLevelOnlyWithoutTheLevelZeroCheck) {
  Generated g = generate("(tcp or udp) and port 53");
  EXPECT_EQ(g.check, 0);
  EXPECT_EQ(g.output, "[debug][rules:878] Too many nested levels (1) or different operators mixed: not supported "
                      "with capture filters\n");
  EXPECT_EQ(g.tree->root->level, 1);

  OutputCapture quiet;
  RuleList rules(fexa_generate_rules(g.tree.get()));
  EXPECT_EQ(describe_rules(rules.get()), "proto=6 sport=53-53 | proto=6 dport=53-53 | proto=17 sport=53-53 | "
                                         "proto=17 dport=53-53");
  EXPECT_EQ(fexa_check_rules_constraints(g.tree.get(), 1), 1);
  // Two levels are too many even for the generator.
  Tree deeper(fexa_parse("((tcp or udp) and port 53 or icmp) and host 10.0.0.1", nullptr));
  ASSERT_NE(deeper, nullptr);
  EXPECT_EQ(fexa_generate_rules(deeper.get()), nullptr);
}

// ---- refused trees ----------------------------------------------------------------------------

struct RefusedCase {
  const char *filter;
  const char *output;
};

// Trees whose rules would select other packets than the filter, or that need one rule field
// twice. The check refuses them, so that hardware programmers filter in software.
const RefusedCase kRefused[] = {
    // The same field set twice (even to equal values) cannot be merged.
    {"tcp and tcp port 80", "[debug][rules:259] Conflict merging filters on protocol\n"},
    {"src port 80 and src port 443", "[debug][rules:391] Conflict merging filters on src port\n"},
    {"dst port 80 and dst port 443", "[debug][rules:408] Conflict merging filters on dst port\n"},
    {"vlan 10 and vlan 20", "[debug][rules:235] Conflict merging filters on VLAN\n"},
    {"mpls 1 and mpls 2", "[debug][rules:248] Conflict merging filters on MPLS\n"},
    {"host 10.0.0.1 and host 10.0.0.2", "[debug][rules:323] Conflict merging filters on src ip\n"},
    {"dst host 10.0.0.1 and dst host 10.0.0.2", "[debug][rules:340] Conflict merging filters on dst ip\n"},
    {"src host ::1 and src host ::2", "[debug][rules:357] Conflict merging filters on src ipv6\n"},
    {"dst host ::1 and dst host ::2", "[debug][rules:374] Conflict merging filters on dst ipv6\n"},
    {"ether src 0:1:2:3:4:5 and ether src 0:1:2:3:4:6", "[debug][rules:301] Conflict merging filters on src mac\n"},
    {"ether dst 0:1:2:3:4:5 and ether dst 0:1:2:3:4:6", "[debug][rules:312] Conflict merging filters on dst mac\n"},
    {"ether host 0:1:2:3:4:5 and ether dst 0:1:2:3:4:6", "[debug][rules:312] Conflict merging filters on dst mac\n"},
    {"ip host 10.0.0.1 and ip6 host ::1", ""},
    {"src host 10.0.0.1 and host 10.0.0.2", "[debug][rules:323] Conflict merging filters on src ip\n"},
    {"ip and ip6", ""},
    // Negation: a rule list cannot negate a group; a drop rule under an OR would drop what the
    // other side selects; a negation multiplied out would select what it excludes; a join of a
    // drop rule with two sides of selections would select either side instead of both.
    {"not (tcp or udp)", "[debug][rules:890] Negated and/or subtree: not supported with capture filters\n"},
    {"not (tcp and port 80)", "[debug][rules:890] Negated and/or subtree: not supported with capture filters\n"},
    {"not port 80 or tcp", "[debug][rules:893] Negated primitive under an or: not supported with capture filters\n"},
    {"not tcp or not udp", "[debug][rules:893] Negated primitive under an or: not supported with capture filters\n"},
    {"(tcp and not port 53) or udp",
     "[debug][rules:893] Negated primitive under an or: not supported with capture filters\n"},
    {"tcp and not port 80 and host 10.0.0.1",
     "[debug][rules:894] Negated primitive in a product of rules: not supported with capture filters\n"},
    {"not host 10.0.0.1 and tcp and port 80",
     "[debug][rules:894] Negated primitive in a product of rules: not supported with capture filters\n"},
    {"(not host 10.0.0.1 and tcp) and (udp and not port 53)",
     "[debug][rules:894] Negated primitive in a product of rules: not supported with capture filters\n"},
    // Primitives whose rule would match everything: no rule field for them, or a zero value.
    {"l7proto 7", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 10)\n"},
    {"tcp or l7proto 7",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 10)\n"},
    {"device 3", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 15)\n"},
    {"interface 2",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 16)\n"},
    {"key 'value'", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 12)\n"},
    {"src local", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 13)\n"},
    {"dst remote",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 14)\n"},
    {"host 0.0.0.0", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 1)\n"},
    {"net 0.0.0.0/0", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 2)\n"},
    {"host ::", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 1)\n"},
    {"ether host 0:0:0:0:0:0",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 1)\n"},
    {"port 0", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 3)\n"},
    {"portrange 0-100",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 7)\n"},
    {"proto 0", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 5)\n"},
    {"vlan 0", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 8)\n"},
    {"vlan 4096", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 8)\n"},
    {"mpls 0", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 9)\n"},
    // The rules describe the outer header only.
    {"inner host 10.0.0.1",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 1)\n"},
    // Never true in software; a rule would select the host.
    {"tcp host 10.0.0.1", "[debug][rules:158] Unexpected protocol qualifier (4)\n"},
    {"icmp host 10.0.0.1", "[debug][rules:158] Unexpected protocol qualifier (8)\n"},
    {"tcp proto 6", "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 5)\n"},
    {"ether proto 2054", "[debug][rules:133] Ethernet protocol cannot be compared with wildcard filters\n"},
    {"(tcp or udp) and port 53",
     "[debug][rules:878] Too many nested levels (1) or different operators mixed: not supported with capture "
     "filters\n"},
};

TEST(RuleGeneration, RefusedTrees) {
  for (const RefusedCase &c : kRefused) {
    SCOPED_TRACE(c.filter);
    Generated g = generate(c.filter);
    ASSERT_NE(g.tree, nullptr);
    EXPECT_EQ(g.check, 0);
    EXPECT_EQ(g.output, c.output);
    // Generating anyway gives nothing either (the nesting case aside, which it may build).
    if (g.tree->root->level == 0) {
      OutputCapture quiet;
      EXPECT_EQ(fexa_generate_rules(g.tree.get()), nullptr);
    }
  }
}

TEST(RuleGeneration, CheckWritesDefaultPassAndLevels) {
  Generated g = generate("tcp or host 10.0.0.1 and port 80");  // (tcp or host) and port
  ASSERT_NE(g.tree, nullptr);
  EXPECT_EQ(g.check, 0);
  EXPECT_EQ(g.tree->root->level, 1);
  EXPECT_EQ(g.tree->root->l->level, 0);
  EXPECT_EQ(g.tree->default_pass, 0);

  Generated negated = generate("not port 80");
  EXPECT_EQ(negated.check, 1);
  EXPECT_EQ(negated.tree->default_pass, 1);
  // The selection after the refused part still clears the default pass.
  Generated mixed = generate("not port 80 or tcp");
  EXPECT_EQ(mixed.check, 0);
  EXPECT_EQ(mixed.tree->default_pass, 0);

  EXPECT_EQ(fexa_check_rules_constraints(nullptr, 0), 0);
  EXPECT_EQ(fexa_generate_rules(nullptr), nullptr);
  fexa_rule_list_free(nullptr);
}

// A refusal does not end the walk: every node gets its level, and only the first reason is
// printed.
TEST(RuleGeneration, CheckVisitsTheWholeTree) {
  Tree tree(fexa_parse("(l7proto 7 or udp) and (port 53 or not tcp) and ((tcp or udp) and port 80)", nullptr));
  ASSERT_NE(tree, nullptr);
  std::vector<fexa_node_t *> nodes;
  std::vector<fexa_node_t *> pending{tree->root};
  while (!pending.empty()) {
    fexa_node_t *node = pending.back();
    pending.pop_back();
    nodes.push_back(node);
    node->level = -1;
    if (node->type == FEXA_NODE_AND || node->type == FEXA_NODE_OR) {
      pending.push_back(node->l);
      pending.push_back(node->r);
    }
  }
  tree->default_pass = 7;
  OutputCapture capture;
  EXPECT_EQ(fexa_check_rules_constraints(tree.get(), 0), 0);
  EXPECT_EQ(capture.text(),
            "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 10)\n");
  EXPECT_EQ(tree->default_pass, 0);
  for (const fexa_node_t *node : nodes) EXPECT_NE(node->level, -1) << "a node the check did not visit";
  // ((A or B) and (C or D)) and ((E or F) and G): an AND over an OR is one level.
  EXPECT_EQ(tree->root->level, 1);
  EXPECT_EQ(tree->root->l->level, 1);
  EXPECT_EQ(tree->root->r->level, 1);
  EXPECT_EQ(tree->root->r->l->level, 0);
}

// Hand-built trees the grammar does not make: a missing child and an unknown node type.
TEST(RuleGeneration, BrokenTrees) {
  Tree tree(fexa_parse("tcp or udp", nullptr));
  ASSERT_NE(tree, nullptr);
  fexa_node_t *right = tree->root->r;
  tree->root->r = nullptr;
  {
    OutputCapture capture;
    EXPECT_EQ(fexa_check_rules_constraints(tree.get(), 0), 0);
    EXPECT_EQ(fexa_generate_rules(tree.get()), nullptr);
    EXPECT_EQ(fexa_generate_optimized_rules(tree.get()), nullptr);
    EXPECT_EQ(capture.text(), "[debug][rules:841] Empty operator subtree\n[debug][rules:841] Empty operator subtree\n"
                              "[debug][rules:841] Empty operator subtree\n");
  }
  tree->root->r = right;
  right->type = 7;
  {
    OutputCapture capture;
    EXPECT_EQ(fexa_check_rules_constraints(tree.get(), 0), 0);
    EXPECT_EQ(fexa_generate_optimized_rules(tree.get()), nullptr);
    EXPECT_EQ(capture.text(), "[debug][rules:885] Unexpected node type\n[debug][rules:885] Unexpected node type\n");
  }
  right->type = FEXA_NODE_PRIMITIVE;
}

// Filters of thousands of terms are walked without recursion.
TEST(RuleGeneration, LongFilters) {
  std::string filter = "tcp";
  for (int i = 0; i < 5000; i++) filter += " or port " + std::to_string(1 + i);
  Generated g = generate(filter.c_str());
  ASSERT_EQ(g.check, 1);
  size_t count = 0;
  for (const fexa_rule_list_item_t *r = g.rules.get(); r != nullptr; r = r->next) count++;
  EXPECT_EQ(count, 5001u);
}

// ---- rule blocks ------------------------------------------------------------------------------

struct BlockCase {
  const char *filter;
  const char *blocks;  // describe_blocks
  const char *output;  // what the check and the construction print
};

const BlockCase kBlocks[] = {
    {"", "[*]", ""},
    {"tcp", "[proto=6]", ""},
    {"tcp or udp", "[proto=6 | proto=17]", ""},
    {"tcp and port 80", "[proto=6 sport=80-80 | proto=6 dport=80-80]", ""},
    // An AND over two blocks of several rules keeps both blocks.
    {"(tcp or udp) and (port 53 or port 80)", "[proto=6 | proto=17] [sport=53-53 bidir | sport=80-80 bidir]", ""},
    // One side of a single rule is multiplied out.
    {"(tcp or udp) and port 53", "[proto=6 sport=53-53 | proto=6 dport=53-53 | proto=17 sport=53-53 | proto=17 dport=53-53]",
     ""},
    {"(tcp or udp) and (port 53 or port 80) and vlan 10",
     "[proto=6 | proto=17] [sport=53-53 bidir | sport=80-80 bidir] [vlan vlan_id=10]", ""},
    {"src host 10.0.0.1 and (tcp or udp) or icmp", "[proto=6 ip4 src=10.0.0.1/32 | proto=17 ip4 src=10.0.0.1/32 | proto=1]",
     ""},
    {"(tcp[13] & 2 != 0 or udp) and (ip[0] = 69 or port 53)",
     "[bm=4[13]&2op1=0 | proto=17] [ip4 bm=2[0]&255op0=69 | sport=53-53 bidir]", ""},
    // Refused: an OR cannot join lists of blocks, a block cannot exclude, conflicts, two levels.
    {"(tcp or udp) and (port 53 or port 80) or icmp", "NULL",
     "[debug][rules:731] Or of several rule blocks: not supported with rule blocks\n"},
    {"icmp or ((tcp or udp) and (port 53 or port 80))", "NULL",
     "[debug][rules:731] Or of several rule blocks: not supported with rule blocks\n"},
    {"not tcp", "NULL", "[debug][rules:744] Negated primitive: not supported with rule blocks\n"},
    {"not host 10.0.0.1 and tcp", "NULL", "[debug][rules:744] Negated primitive: not supported with rule blocks\n"},
    {"tcp and udp", "NULL",
     "[debug][rules:259] Conflict merging filters on protocol\n[debug][rules:717] Error merging AND block into rule "
     "list\n"},
    {"((tcp or udp) and port 53 or icmp) and host 10.0.0.1", "NULL",
     "[debug][rules:878] Too many nested levels (2) or different operators mixed: not supported with capture "
     "filters\n"},
    {"l7proto 7", "NULL",
     "[debug][rules:896] Primitive cannot be expressed exactly with wildcard filters (address qualifier 10)\n"},
};

TEST(RuleBlocks, GoldenBlockLists) {
  for (const BlockCase &c : kBlocks) {
    SCOPED_TRACE(c.filter);
    Tree tree(fexa_parse(c.filter, nullptr));
    ASSERT_NE(tree, nullptr);
    OutputCapture capture;
    BlockList blocks(fexa_generate_optimized_rules(tree.get()));
    EXPECT_EQ(describe_blocks(blocks.get()), c.blocks);
    EXPECT_EQ(capture.text(), c.output);
  }
  EXPECT_EQ(fexa_generate_optimized_rules(nullptr), nullptr);
  fexa_rule_block_list_free(nullptr);
}

// Headers and rules share one allocation; the byte matches stay separate, and the free releases
// them all. Every allocation failing in turn leaves nothing behind.
TEST(RuleBlocks, OneAllocationFreedWhole) {
  Tree tree(fexa_parse("(tcp[13] & 2 != 0 or udp) and (ip[0] = 69 or port 53) and tcp[1] = 1", nullptr));
  ASSERT_NE(tree, nullptr);
  OutputCapture quiet;
  std::string expected;
  {
    FailingMemory memory;
    fexa_rule_block_t *blocks = fexa_generate_optimized_rules(tree.get());
    ASSERT_NE(blocks, nullptr);
    expected = describe_blocks(blocks);
    EXPECT_EQ(memory.live_blocks(), 1u + 3u) << "the allocation and three byte matches";
    fexa_rule_block_list_free(blocks);
    EXPECT_EQ(memory.live_blocks(), 0u);
  }
  EXPECT_EQ(expected, "[bm=4[13]&2op1=0 | proto=17] [ip4 bm=2[0]&255op0=69 | sport=53-53 bidir] [bm=4[1]&255op0=1]");
  for (long fail_at = 0;; fail_at++) {
    FailingMemory memory(fail_at);
    BlockList blocks(fexa_generate_optimized_rules(tree.get()));
    if (!memory.failed()) {
      EXPECT_EQ(describe_blocks(blocks.get()), expected);
      break;
    }
    EXPECT_EQ(blocks, nullptr) << "allocation " << fail_at;
    EXPECT_EQ(memory.live_blocks(), 0u) << "allocation " << fail_at;
  }
}

// ---- oracle: rule lists beside fexa_match -------------------------------------------------------

fexa_rule_core_fields_t mirror(const fexa_rule_core_fields_t &f) {
  fexa_rule_core_fields_t m = f;
  std::memcpy(m.smac, f.dmac, 6);
  std::memcpy(m.dmac, f.smac, 6);
  std::swap(m.shost, m.dhost);
  std::swap(m.shost_mask, m.dhost_mask);
  std::swap(m.sport_low, m.dport_low);
  std::swap(m.sport_high, m.dport_high);
  return m;
}

bool address_selects(const fexa_rule_core_fields_t &f, const fexa_ip_addr &host, const fexa_ip_addr &mask,
                     const uint8_t *packet_address) {
  const size_t size = f.ip_version == 4 ? 4 : 16;
  bool any = true;
  for (size_t i = 0; i < size; i++) any = any && host.v6[i] == 0;
  if (any) return true;
  for (size_t i = 0; i < size; i++)
    if ((packet_address[i] & mask.v6[i]) != host.v6[i]) return false;
  return true;
}

bool port_selects(uint16_t low, uint16_t high, uint16_t port) {
  return low == 0 || (ntohs(low) <= ntohs(port) && ntohs(port) <= ntohs(high));
}

// What a hardware filter programmed with one rule selects.
bool rule_selects(const fexa_rule_core_fields_t &f, const fexa_match_input_t &p) {
  static const uint8_t zero[6] = {};
  const fexa_match_tuple_t &t = p.tuple;
  EXPECT_TRUE(!f.gtp && !f.mpls && f.byte_match == nullptr && !f.l7_proto) << "a rule the oracle cannot evaluate";
  if (f.ip_version == 4 && t.eth_type != 0x0800) return false;
  if (f.ip_version == 6 && t.eth_type != 0x86DD) return false;
  if (f.proto != 0 && t.proto != f.proto) return false;
  if (std::memcmp(f.smac, zero, 6) != 0 && std::memcmp(f.smac, p.smac, 6) != 0) return false;
  if (std::memcmp(f.dmac, zero, 6) != 0 && std::memcmp(f.dmac, p.dmac, 6) != 0) return false;
  if (f.vlan_id != 0 && p.vlan_ids[0] != f.vlan_id && p.vlan_ids[1] != f.vlan_id) return false;
  if (f.vlan && p.vlan_ids[0] == 0 && p.vlan_ids[1] == 0) return false;
  return address_selects(f, f.shost, f.shost_mask, t.shost) && address_selects(f, f.dhost, f.dhost_mask, t.dhost) &&
         port_selects(f.sport_low, f.sport_high, t.sport) && port_selects(f.dport_low, f.dport_high, t.dport);
}

// A block list: every block has a rule (or its mirror) that selects the packet.
bool blocks_select(const fexa_rule_block_t *blocks, const fexa_match_input_t &p) {
  for (; blocks != nullptr; blocks = blocks->next) {
    bool any = false;
    for (const fexa_rule_list_item_t *r = blocks->rules; r != nullptr && !any; r = r->next) {
      EXPECT_FALSE(r->fields.not_rule) << "a block cannot exclude";
      any = rule_selects(r->fields, p) || (r->bidirectional && rule_selects(mirror(r->fields), p));
    }
    if (!any) return false;
  }
  return true;
}

// A rule list as the hardware applies it: a packet that a negated rule matches is dropped, one
// that another rule matches passes, and the rest takes the tree's default.
bool rules_select(const fexa_rule_list_item_t *list, int default_pass, const fexa_match_input_t &p) {
  bool selected = false;
  for (; list != nullptr; list = list->next) {
    bool match = rule_selects(list->fields, p) || (list->bidirectional && rule_selects(mirror(list->fields), p));
    if (match && list->fields.not_rule) return false;
    selected = selected || match;
  }
  return selected || default_pass;
}

const char *const kV4[] = {"10.0.0.1", "10.0.0.2", "10.1.2.3", "192.168.1.10", "192.168.7.10"};
const char *const kV6[] = {"2001:db8::1", "2001:db8::2", "fe80::1", "2001:db9::1"};
const uint16_t kPorts[] = {1, 22, 53, 80, 443, 999, 1000, 2000, 2001, 65534, 65535};
const uint8_t kProtos[] = {6, 17, 132, 1, 47};
const uint8_t kMacs[][6] = {{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 6}, {2, 0, 0, 0, 0, 9}};
const uint16_t kVlans[][2] = {{0, 0}, {10, 0}, {20, 0}, {10, 20}, {4095, 0}};

std::vector<fexa_match_input_t> packet_set() {
  std::mt19937 rng(42);
  auto pick = [&](const auto &array) -> const auto & { return array[rng() % std::size(array)]; };
  std::vector<fexa_match_input_t> packets;
  for (int i = 0; i < 3000; i++) {
    fexa_match_input_t p{};
    const int kind = int(rng() % 20);
    fexa_match_tuple_t &t = p.tuple;
    if (kind < 10) {
      t.eth_type = 0x0800;
      t.ip_version = 4;
      inet_pton(AF_INET, pick(kV4), t.shost);
      inet_pton(AF_INET, pick(kV4), t.dhost);
    } else if (kind < 17) {
      t.eth_type = 0x86DD;
      t.ip_version = 6;
      inet_pton(AF_INET6, pick(kV6), t.shost);
      inet_pton(AF_INET6, pick(kV6), t.dhost);
    } else {
      t.eth_type = 0x0806;  // no IP: no protocol, addresses or ports
    }
    if (kind < 17) {
      t.proto = pick(kProtos);
      if (t.proto != 1 && t.proto != 47) {
        t.sport = htons(pick(kPorts));
        t.dport = htons(pick(kPorts));
      }
    }
    std::memcpy(p.smac, pick(kMacs), 6);
    std::memcpy(p.dmac, pick(kMacs), 6);
    std::memcpy(p.vlan_ids, pick(kVlans), sizeof p.vlan_ids);
    packets.push_back(p);
  }
  return packets;
}

// Every attribute a rule can hold is compared in full.
class RuleOracle : public ::testing::Test {
 protected:
  void SetUp() override { set_switches(1); }
  void TearDown() override { set_switches(0); }
  static void set_switches(uint8_t on) {
    fexa_toggle_mac_match(nullptr, on);
    fexa_toggle_l3_proto_match(nullptr, on);
    fexa_toggle_l7_proto_match(nullptr, on);
    fexa_toggle_inner_header_match(nullptr, on);
    fexa_toggle_ipv6_l32_match(nullptr, 0);
  }

  // Whether the filter was accepted (by the check at `max_level`); when it was, its rules read
  // drop-first select what fexa_match selects.
  bool agrees(const std::string &filter, int max_level = 0) {
    Tree tree;
    RuleList rules;
    int check = 0;
    {
      OutputCapture quiet;  // the reasons of refusals; failures are reported outside
      tree.reset(fexa_parse(filter.c_str(), nullptr));
      if (tree != nullptr) check = fexa_check_rules_constraints(tree.get(), max_level);
      if (check) rules.reset(fexa_generate_rules(tree.get()));
    }
    EXPECT_NE(tree, nullptr) << filter;
    if (!check) return false;
    EXPECT_NE(rules, nullptr) << filter;
    int selected = 0, differing = 0;
    for (const fexa_match_input_t &p : packets_) {
      const bool software = fexa_match(tree.get(), &p) != 0;
      const bool hardware = rules_select(rules.get(), tree->default_pass, p);
      selected += software;
      differing += software != hardware;
    }
    EXPECT_EQ(differing, 0) << filter << " -> " << describe_rules(rules.get()) << " default pass "
                            << tree->default_pass << " (software selects " << selected << " of " << packets_.size()
                            << ")";
    return true;
  }

  // Whether fexa_generate_optimized_rules accepted the filter; when it did, its blocks select
  // what fexa_match selects.
  bool blocks_agree(const std::string &filter) {
    Tree tree;
    BlockList blocks;
    {
      OutputCapture quiet;
      tree.reset(fexa_parse(filter.c_str(), nullptr));
      if (tree != nullptr) blocks.reset(fexa_generate_optimized_rules(tree.get()));
    }
    EXPECT_NE(tree, nullptr) << filter;
    if (blocks == nullptr) return false;
    int selected = 0, differing = 0;
    for (const fexa_match_input_t &p : packets_) {
      const bool software = fexa_match(tree.get(), &p) != 0;
      selected += software;
      differing += software != blocks_select(blocks.get(), p);
    }
    EXPECT_EQ(differing, 0) << filter << " -> " << describe_blocks(blocks.get()) << " (software selects " << selected
                            << " of " << packets_.size() << ")";
    return true;
  }

  std::vector<fexa_match_input_t> packets_ = packet_set();
};

TEST_F(RuleOracle, TableOfFilters) {
  const char *const accepted[] = {
      "",
      "host 10.0.0.1",
      "src host 10.0.0.1",
      "dst net 192.168.0.0/16",
      "src and dst net 10.0.0.0/8",
      "net 192.168.0.10 mask 255.255.0.255",
      "host 2001:db8::1",
      "src net 2001:db8::/32",
      "dst net 2001:db8::/31",
      "port 80",
      "tcp port 80",
      "udp src port 53",
      "sctp dst port 443",
      "portrange 1-999",
      "tcp portrange 1000-2000",
      "dst portrange 2001-65535",
      "src and dst portrange 1-1000",
      "ether host 0:1:2:3:4:5",
      "ether src 0:1:2:3:4:6 and ether dst 0:1:2:3:4:5",
      "vlan",
      "vlan 10",
      "vlan 20 and tcp",
      "ip",
      "ip6",
      "ip and udp",
      "ip6 proto 17",
      "ip proto 47",
      "proto 132",
      "icmp",
      "ether proto 0x86dd",
      "tcp or udp",
      "host 10.0.0.1 and port 80",
      "src host 10.0.0.1 and dst port 53 and udp",
      "(host 10.0.0.1 and port 80) or (host 2001:db8::2 and udp)",
      "tcp and port 80 or udp",
      "ip and src net 10.0.0.0/8 and dst host 192.168.1.10 and tcp src port 80 and dst portrange 1-1000",
      "not host 10.0.0.1",
      "not port 80",
      "not src and dst net 10.0.0.0/8",
      "not vlan 10",
      "not ether host 0:1:2:3:4:5",
      "not host 10.0.0.1 and tcp",
      "tcp and not port 80",
      "not tcp and not udp",
      "ip6 and not net 2001:db8::/32",
      "udp and src host 10.0.0.1 and not dst port 53",
      "not vlan 10 and not host 192.168.1.10 and tcp port 80",
  };
  for (const char *filter : accepted) EXPECT_TRUE(agrees(filter)) << filter << " was refused";
  // One level of AND over OR, through the check at level 1.
  const char *const nested[] = {
      "(tcp or udp) and port 53",
      "(tcp or udp) and not port 53",
      "not host 10.0.0.1 and (tcp or udp)",
      "not port 80 and not vlan 10 and (host 10.0.0.1 or host 2001:db8::1)",
  };
  for (const char *filter : nested) EXPECT_TRUE(agrees(filter, 1)) << filter << " was refused";
  for (const BlockCase &c : kBlocks) {
    if (std::strchr(c.filter, '[') == nullptr) {  // byte matches: not in the packet descriptions
      EXPECT_EQ(blocks_agree(c.filter), std::string(c.blocks) != "NULL") << c.filter;
    }
  }
}

// Random sums of products of primitives. Refused trees are listed (a conflict between two
// primitives on one field is common: two hosts, or "tcp and udp"); every accepted one must agree
// with fexa_match.
const char *const kOraclePrimitives[] = {
    "host 10.0.0.1",   "src host 10.0.0.2",      "dst net 192.168.0.0/16", "net 10.0.0.0/8",
    "host 2001:db8::1", "dst net 2001:db8::/32", "port 80",                "src port 53",
    "dst portrange 1-1000", "tcp", "udp",  "tcp port 443",      "udp dst port 53", "sctp",
    "icmp",           "ip",                     "ip6",                    "vlan",
    "vlan 10",        "ether src 0:1:2:3:4:5",  "ether host 2:0:0:0:0:9", "proto 47",
    "ip6 proto 6",    "src and dst net 10.0.0.0/8", "portrange 65534-65535", "dst port 1",
};

TEST_F(RuleOracle, RandomSumsOfProducts) {
  const auto &primitives = kOraclePrimitives;
  std::mt19937 rng(7);
  int accepted = 0;
  std::vector<std::string> refused;
  for (int i = 0; i < 400; i++) {
    std::string filter;
    const int terms = 1 + int(rng() % 3);
    for (int t = 0; t < terms; t++) {
      if (t > 0) filter += " or ";
      const int factors = 1 + int(rng() % 3);
      std::string product;
      for (int f = 0; f < factors; f++) product += std::string(f ? " and " : "") + primitives[rng() % std::size(primitives)];
      filter += factors > 1 ? "(" + product + ")" : product;
    }
    if (rng() % 10 == 0) filter = "not " + std::string(primitives[rng() % std::size(primitives)]);
    if (agrees(filter))
      accepted++;
    else
      refused.push_back(filter);
  }
  EXPECT_GT(accepted, 150);
  std::string list;
  for (const std::string &filter : refused) list += "\n  " + filter;
  std::printf("%d filters agreed with software matching, %zu refused:%s\n", accepted, refused.size(), list.c_str());
}

// Random trees of AND and OR up to three deep, a quarter of the primitives negated: the rule
// list (checked at level 1) read drop-first, and the block list, each either refused or exact.
TEST_F(RuleOracle, RandomTreesWithNegations) {
  std::mt19937 rng(11);
  std::function<std::string(int)> tree = [&](int depth) -> std::string {
    if (depth == 0 || rng() % 3 == 0)
      return std::string(rng() % 4 == 0 ? "not " : "") + kOraclePrimitives[rng() % std::size(kOraclePrimitives)];
    const std::string l = tree(depth - 1), r = tree(depth - 1);
    return "(" + l + (rng() % 2 ? " and " : " or ") + r + ")";
  };
  int lists = 0, negated_lists = 0, block_lists = 0;
  for (int i = 0; i < 600; i++) {
    const std::string filter = tree(3);
    if (agrees(filter, 1)) {
      lists++;
      negated_lists += filter.find("not ") != std::string::npos;
    }
    block_lists += blocks_agree(filter);
  }
  EXPECT_GT(lists, 100);
  EXPECT_GT(negated_lists, 20);
  EXPECT_GT(block_lists, 100);
  std::printf("of 600 trees: %d rule lists (%d with negations), %d block lists\n", lists, negated_lists, block_lists);
}

// ---- memory ---------------------------------------------------------------------------------

// Every allocation of a generation fails in turn: the result is NULL with nothing left allocated,
// or the whole list.
TEST(RuleGeneration, EveryAllocationFailing) {
  const char *const filters[] = {"host 10.0.0.1 and port 80 or tcp[13] & 2 != 0 and ip[0] = 69 or udp",
                                 "(tcp[1] = 1 or udp) and (port 53 or ip[2] = 3)"};
  for (const char *filter : filters) {
    SCOPED_TRACE(filter);
    Tree tree(fexa_parse(filter, nullptr));
    ASSERT_NE(tree, nullptr);
    OutputCapture quiet;
    std::string expected;
    {
      RuleList whole(fexa_generate_rules(tree.get()));
      expected = describe_rules(whole.get());
    }
    for (long fail_at = 0;; fail_at++) {
      FailingMemory memory(fail_at);
      RuleList rules(fexa_generate_rules(tree.get()));
      if (!memory.failed()) {
        EXPECT_EQ(describe_rules(rules.get()), expected);
        break;
      }
      EXPECT_EQ(rules, nullptr) << "allocation " << fail_at;
      EXPECT_EQ(memory.live_blocks(), 0u) << "allocation " << fail_at;
    }
  }
}

// A byte match that cannot be allocated leaves no rule behind: without it the rule would select
// more than the filter.
TEST(RuleGeneration, ByteMatchWithoutMemory) {
  Tree tree(fexa_parse("tcp[13] & 2 != 0", nullptr));
  ASSERT_NE(tree, nullptr);
  OutputCapture capture;
  FailingMemory memory(1);  // the rule, then its byte match
  EXPECT_EQ(fexa_generate_rules(tree.get()), nullptr);
  EXPECT_EQ(memory.live_blocks(), 0u);
  EXPECT_EQ(capture.text(), "[debug][rules:164] Memory allocation error (164)\n");
}

}  // namespace

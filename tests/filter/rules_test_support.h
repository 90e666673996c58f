// Helpers of the rule tests: rule lists owned by a smart pointer, a one-line text of a rule list,
// and the rules of a filter text together with what generating them printed.
#ifndef TARVEX_TESTS_FILTER_RULES_SUPPORT_H
#define TARVEX_TESTS_FILTER_RULES_SUPPORT_H

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "fexa_test_support.h"

namespace fexa_test {

struct RuleListFree {
  void operator()(fexa_rule_list_item_t *list) const { fexa_rule_list_free(list); }
};
using RuleList = std::unique_ptr<fexa_rule_list_item_t, RuleListFree>;

struct BlockListFree {
  void operator()(fexa_rule_block_t *blocks) const { fexa_rule_block_list_free(blocks); }
};
using BlockList = std::unique_ptr<fexa_rule_block_t, BlockListFree>;

struct TreeFree {
  void operator()(fexa_tree_t *tree) const { fexa_free(tree); }
};
using Tree = std::unique_ptr<fexa_tree_t, TreeFree>;

inline std::string mac_text(const uint8_t *mac) {
  char text[tvx::kMacTextLen];
  return tvx::mac_text(mac, text);
}

// "10.0.0.0/8", or "192.168.0.0/255.255.0.255" for a mask that is not a prefix.
inline std::string ipv4_net_text(uint32_t address, uint32_t mask) {
  const uint32_t zeros = ~ntohl(mask);
  if ((zeros & (zeros + 1)) == 0) return ipv4_text(address) + "/" + std::to_string(prefix_bits((uint8_t *)&mask, 4));
  return ipv4_text(address) + "/" + ipv4_text(mask);
}

// One rule: the fields it sets, in field order ("*" for a rule that sets none), ports in host
// order, then "bidir" for a bidirectional rule.
inline std::string describe_rule(const fexa_rule_list_item_t &item) {
  const fexa_rule_core_fields_t &f = item.fields;
  static const uint8_t zero[16] = {};
  std::string s;
  auto add = [&](const std::string &part) { s += (s.empty() ? "" : " ") + part; };
  if (f.not_rule) add("not");
  if (std::memcmp(f.smac, zero, 6) != 0) add("smac=" + mac_text(f.smac));
  if (std::memcmp(f.dmac, zero, 6) != 0) add("dmac=" + mac_text(f.dmac));
  if (f.proto) add("proto=" + std::to_string(f.proto));
  if (f.ip_version) add("ip" + std::to_string(f.ip_version));
  if (f.gtp) add("gtp");
  if (f.vlan) add("vlan");
  if (f.vlan_id) add("vlan_id=" + std::to_string(f.vlan_id));
  if (f.mpls) add("mpls");
  if (f.mpls_label) add("mpls_label=" + std::to_string(f.mpls_label));
  if (f.l7_proto) add("l7=" + std::to_string(f.l7_proto));
  auto host = [&](const char *name, const fexa_ip_addr &a, const fexa_ip_addr &m) {
    if (std::memcmp(a.v6, zero, 16) == 0) return;
    if (f.ip_version == 4)
      add(std::string(name) + "=" + ipv4_net_text(a.v4, m.v4));
    else
      add(std::string(name) + "=" + ipv6_text(a.v6) + "/" + std::to_string(prefix_bits(m.v6, 16)));
  };
  host("src", f.shost, f.shost_mask);
  host("dst", f.dhost, f.dhost_mask);
  if (f.sport_low) add("sport=" + std::to_string(ntohs(f.sport_low)) + "-" + std::to_string(ntohs(f.sport_high)));
  if (f.dport_low) add("dport=" + std::to_string(ntohs(f.dport_low)) + "-" + std::to_string(ntohs(f.dport_high)));
  for (const fexa_rule_core_fields_byte_match_t *m = f.byte_match; m != nullptr; m = m->next)
    add("bm=" + std::to_string(m->protocol) + "[" + std::to_string(m->offset) + "]&" + std::to_string(m->mask) +
        "op" + std::to_string(m->relop) + "=" + std::to_string(m->value));
  if (item.bidirectional) add("bidir");
  return s.empty() ? "*" : s;
}

// The rules of a list joined by " | "; "NULL" for no list.
inline std::string describe_rules(const fexa_rule_list_item_t *list) {
  if (list == nullptr) return "NULL";
  std::string s;
  for (; list != nullptr; list = list->next) s += (s.empty() ? "" : " | ") + describe_rule(*list);
  return s;
}

// Each block as "[rule | rule]", blocks joined by " "; "NULL" for no block list.
inline std::string describe_blocks(const fexa_rule_block_t *blocks) {
  if (blocks == nullptr) return "NULL";
  std::string s;
  for (; blocks != nullptr; blocks = blocks->next) s += (s.empty() ? "[" : " [") + describe_rules(blocks->rules) + "]";
  return s;
}

// What hardware programmers do with a filter text: parse, check at level 0, generate.
struct Generated {
  Tree tree;
  int check = -1;     // fexa_check_rules_constraints at level 0; -1 when the text did not parse
  RuleList rules;     // fexa_generate_rules, only after a passed check
  std::string output;  // what both printed
};

inline Generated generate(const char *filter) {
  Generated g;
  OutputCapture capture;
  g.tree.reset(fexa_parse(filter, nullptr));
  if (g.tree != nullptr) {
    g.check = fexa_check_rules_constraints(g.tree.get(), 0);
    if (g.check) g.rules.reset(fexa_generate_rules(g.tree.get()));
  }
  g.output = capture.text();
  return g;
}

}  // namespace fexa_test

#endif

// What the rule check, rule generation and the vendor text builders share: the walk over a tree,
// the mirror of a rule and the generator's diagnostics.
#pragma once

#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "fexa.h"

namespace fexa {

// Lines of the generator's diagnostics: each text is printed with its own line number, so that a
// log line names the check that refused the filter.
enum RuleDiagnostic : int {
  kDiagEthernetProtocol = 133,
  kDiagProtocolQualifier = 158,
  kDiagByteMatchAllocation = 164,
  kDiagDirectionQualifier = 224,
  kDiagVlanConflict = 235,
  kDiagMplsConflict = 248,
  kDiagProtocolConflict = 259,
  kDiagByteMatchCopy = 273,
  kDiagSrcMacConflict = 301,
  kDiagDstMacConflict = 312,
  kDiagSrcIpConflict = 323,
  kDiagDstIpConflict = 340,
  kDiagSrcIp6Conflict = 357,
  kDiagDstIp6Conflict = 374,
  kDiagSrcPortConflict = 391,
  kDiagDstPortConflict = 408,
  kDiagGtpConflict = 499,
  kDiagListNodeType = 664,
  kDiagBlockMerge = 717,
  kDiagBlockOr = 731,
  kDiagBlockNegation = 744,
  kDiagBlockNodeType = 760,
  kDiagEmptySubtree = 841,
  kDiagNesting = 878,
  kDiagCheckNodeType = 885,
  kDiagNegatedOperator = 890,
  kDiagNegationUnderOr = 893,
  kDiagNegationMultiplied = 894,
  kDiagInexact = 896,
};

// Prints "[debug][rules:<line>] " and the text on standard output, always: a filter the hardware
// refuses is then explained in the log of whatever program set it.
void rule_diagnostic(RuleDiagnostic line, const char *format, ...) __attribute__((format(printf, 2, 3)));
void rule_diagnostic_v(RuleDiagnostic line, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

inline bool is_zero(const void *bytes, size_t size) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  for (size_t i = 0; i < size; i++)
    if (p[i] != 0) return false;
  return true;
}

// The rule with source and destination exchanged: MACs, addresses with their masks, port ranges.
// The byte matches are shared with the original, not copied.
inline fexa_rule_core_fields_t mirrored(const fexa_rule_core_fields_t &f) {
  fexa_rule_core_fields_t m = f;
  std::memcpy(m.smac, f.dmac, 6);
  std::memcpy(m.dmac, f.smac, 6);
  m.shost = f.dhost;
  m.dhost = f.shost;
  m.shost_mask = f.dhost_mask;
  m.dhost_mask = f.shost_mask;
  m.sport_low = f.dport_low;
  m.sport_high = f.dport_high;
  m.dport_low = f.sport_low;
  m.dport_high = f.sport_high;
  return m;
}

inline bool is_operator(const fexa_node_t *node) {
  return node != nullptr && (node->type == FEXA_NODE_AND || node->type == FEXA_NODE_OR);
}

// Calls visit(node) for every node, children before their parent and the left child first, as a
// recursive walk would, but on a stack of its own: a filter of many terms joined by "or" is as
// deep as it is long. A missing child of an AND or OR is visited as NULL. Stops at the first
// visit that returns false; false too when memory runs out.
template <class Visit>
bool visit_children_first(fexa_node_t *root, Visit &&visit) {
  struct Pending {
    fexa_node_t *node;
    bool children_done;
  };
  try {
    std::vector<Pending> stack{{root, false}};
    while (!stack.empty()) {
      Pending &top = stack.back();
      fexa_node_t *node = top.node;
      if (is_operator(node) && !top.children_done) {
        top.children_done = true;
        stack.push_back({node->r, false});
        stack.push_back({node->l, false});
        continue;
      }
      stack.pop_back();
      if (!visit(node)) return false;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// The check of a tree's shape (at most `max_level` levels of AND over OR), of every node's rule
// and of where negated primitives stand; visits the whole tree, writing its `default_pass` and
// every node's `level`, and prints the first refusal only.
bool check_filter_constraints(fexa_tree_t *tree, int max_level);
// The rule list of a tree that passed the check; NULL when a merge fails or memory runs out.
// `remarks` prints what the conversion notes about primitives it still converts.
fexa_rule_list_item_t *generate_tarvex_wildcard_filters(fexa_node_t *root, bool remarks);

}  // namespace fexa

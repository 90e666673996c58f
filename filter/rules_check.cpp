// The check that a filter tree can become wildcard rules that select exactly what the filter
// selects. A tree it refuses is filtered in software by the hardware programmers, instead of
// being programmed as a wider or a narrower rule.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "fexa_internal.h"
#include "match_primitives.h"
#include "rules.h"

namespace fexa {

void rule_diagnostic_v(RuleDiagnostic line, const char *format, va_list args) {
  char text[512];
  int prefix = std::snprintf(text, sizeof text, "[debug][%s:%d] ", "rules", int(line));
  std::vsnprintf(text + prefix, sizeof text - size_t(prefix), format, args);
  std::fputs(text, stdout);
}

void rule_diagnostic(RuleDiagnostic line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  rule_diagnostic_v(line, format, args);
  va_end(args);
}

}  // namespace fexa

namespace {

using fexa::is_zero;
using fexa::kEthIpv4;
using fexa::kEthIpv6;
constexpr uint16_t kMaxVlanId = 4095;  // the tag's 12 bits

// The refusals of one check. The walk goes on after a refusal, to write every node's level and
// the tree's default pass; only the first reason is printed, the one a reader of the log needs.
class Refusal {
 public:
  // Always false, for `return refuse(...)`.
  bool operator()(fexa::RuleDiagnostic line, const char *format, ...) __attribute__((format(printf, 3, 4))) {
    if (!refused_) {
      va_list args;
      va_start(args, format);
      fexa::rule_diagnostic_v(line, format, args);
      va_end(args);
    }
    refused_ = true;
    return false;
  }
  bool refused() const { return refused_; }

 private:
  bool refused_ = false;
};

bool refuse_inexact(const fexa_node_t *node, Refusal &refuse) {
  return refuse(fexa::kDiagInexact, "Primitive cannot be expressed exactly with wildcard filters (address qualifier %d)\n",
                node->qualifiers.address);
}

// Whether the primitive's rule selects exactly the packets the primitive selects. A rule field
// left at zero matches anything, so a primitive on a zero address or port, or on an attribute no
// rule field holds (layer-7 protocol, device, interface, custom, local/remote), would become a
// rule that matches everything; one that never holds in software (a host qualified "tcp") would
// become a rule that matches something.
bool primitive_is_exact(const fexa_node_t *node, Refusal &refuse) {
  const fexa_qualifiers_t q = node->qualifiers;
  // Rule fields describe the outer header only.
  if (q.header != FEXA_HEADER_ANY && q.header != FEXA_HEADER_OUTER) return refuse_inexact(node, refuse);
  switch (q.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
    case FEXA_ADDRESS_NET:
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      if (q.direction > FEXA_DIRECTION_SRC_AND_DST) {
        return refuse(fexa::kDiagDirectionQualifier, "Unexpected direction qualifier (%d)\n", q.direction);
      }
      break;
    default:
      break;
  }
  switch (q.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
    case FEXA_ADDRESS_NET:
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_IP: return node->ip != 0 || refuse_inexact(node, refuse);
        case FEXA_PROTOCOL_IP6: return !is_zero(node->ip6, 16) || refuse_inexact(node, refuse);
        case FEXA_PROTOCOL_LINK: return !is_zero(node->mac, 6) || refuse_inexact(node, refuse);
        case FEXA_PROTOCOL_GTP:
          // The "gtp" primitive; no other primitive carries this qualifier.
          return (q.address == FEXA_ADDRESS_DEFAULT && node->ip == 0 && is_zero(node->ip6, 16) &&
                  is_zero(node->mac, 6)) ||
                 refuse_inexact(node, refuse);
        default:
          return refuse(fexa::kDiagProtocolQualifier, "Unexpected protocol qualifier (%d)\n", q.protocol);
      }
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_SCTP:
        case FEXA_PROTOCOL_TCP:
        case FEXA_PROTOCOL_UDP: return node->port_from != 0 || refuse_inexact(node, refuse);
        default: return refuse_inexact(node, refuse);
      }
    case FEXA_ADDRESS_PROTOCOL:
      switch (q.protocol) {
        case FEXA_PROTOCOL_LINK:
          if (node->protocol == kEthIpv4 || node->protocol == kEthIpv6) return true;
          return refuse(fexa::kDiagEthernetProtocol, "Ethernet protocol cannot be compared with wildcard filters\n");
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_IP:
        case FEXA_PROTOCOL_IP6:
          // Protocol 0 would be a rule on any protocol.
          return (node->protocol >= 1 && node->protocol <= 0xFF) || refuse_inexact(node, refuse);
        default: return refuse_inexact(node, refuse);
      }
    case FEXA_ADDRESS_VLAN:
      // Id 0 would be a rule on any tag, and a tag holds no id above 4095.
      return !node->vlan_id_defined || (node->vlan_id != 0 && node->vlan_id <= kMaxVlanId) ||
             refuse_inexact(node, refuse);
    case FEXA_ADDRESS_MPLS: return !node->mpls_label_defined || node->mpls_label != 0 || refuse_inexact(node, refuse);
    case FEXA_ADDRESS_RELATION: return true;
    default: return refuse_inexact(node, refuse);
  }
}

// What the rule list of a subtree holds as the generation builds it: drop rules (negated
// primitives, each kept as it is), selections (every other rule), and whether the list starts
// with a drop rule, which makes an AND over it join the two lists instead of multiplying them.
struct ListShape {
  bool drops = false;
  bool selections = true;
  bool drop_first = false;
};

// Consumers read a list drop-first: what a drop rule matches is dropped, what a selection matches
// passes, the rest takes the tree's default pass (1 when the tree has no selection). The list of
// an AND or OR keeps that reading equal to the filter only where no negation is multiplied out
// (the merged rule would select what the primitive excludes), none stands under an OR (an "or"
// of an exclusion is no drop rule), and a join puts drops beside at most one side of selections
// (a join reads as "or", the filter asks for both sides).
ListShape combine(const fexa_node_t *node, ListShape l, ListShape r, Refusal &refuse) {
  if (node->not_rule) refuse(fexa::kDiagNegatedOperator, "Negated and/or subtree: not supported with capture filters\n");
  if (node->type == FEXA_NODE_OR) {
    if (l.drops || r.drops)
      refuse(fexa::kDiagNegationUnderOr, "Negated primitive under an or: not supported with capture filters\n");
    return {};
  }
  const bool joined = l.drop_first || r.drop_first;
  if (joined ? l.selections && r.selections : l.drops || r.drops)
    refuse(fexa::kDiagNegationMultiplied, "Negated primitive in a product of rules: not supported with capture filters\n");
  if (!joined) return {};
  return {l.drops || r.drops, l.selections || r.selections, l.drop_first};
}

bool has_or_child(const fexa_node_t *node) {
  return (node->l != nullptr && node->l->type == FEXA_NODE_OR) || (node->r != nullptr && node->r->type == FEXA_NODE_OR);
}

}  // namespace

namespace fexa {

// The check of the tree's shape (at most `max_level` levels of AND over OR), of every node's
// rule, and of where negated primitives stand, since a rule list has no way to negate a group of
// rules. Visits the whole tree, so that `default_pass` and every node's `level` are written even
// for a tree it refuses.
bool check_filter_constraints(fexa_tree_t *tree, int max_level) {
  tree->default_pass = 1;
  Refusal refuse;
  struct Subtree {
    int level;
    ListShape shape;
  };
  std::vector<Subtree> subtrees;
  const bool walked = visit_children_first(tree->root, [&](fexa_node_t *node) {
    Subtree subtree{0, {}};
    if (node == nullptr) {
      refuse(fexa::kDiagEmptySubtree, "Empty operator subtree\n");
      subtrees.push_back(subtree);
      return true;
    }
    switch (node->type) {
      case FEXA_NODE_PRIMITIVE:
        primitive_is_exact(node, refuse);
        if (node->not_rule)
          subtree.shape = {true, false, true};
        else
          tree->default_pass = 0;
        break;
      case FEXA_NODE_EMPTY: break;
      case FEXA_NODE_AND:
      case FEXA_NODE_OR: {
        const Subtree r = subtrees.back();
        subtrees.pop_back();
        const Subtree l = subtrees.back();
        subtrees.pop_back();
        subtree.level = std::max(l.level, r.level);
        if (node->type == FEXA_NODE_AND && has_or_child(node)) subtree.level++;
        if (subtree.level > max_level)
          refuse(fexa::kDiagNesting,
                 "Too many nested levels (%d) or different operators mixed: not supported with capture filters\n",
                 subtree.level);
        subtree.shape = combine(node, l.shape, r.shape, refuse);
        break;
      }
      default: refuse(fexa::kDiagCheckNodeType, "Unexpected node type\n"); break;
    }
    node->level = subtree.level;
    subtrees.push_back(subtree);
    return true;
  });
  return walked && !refuse.refused();
}

}  // namespace fexa

extern "C" int fexa_check_rules_constraints(fexa_tree_t *tree, int max_level) {
  if (tree == nullptr) return 0;
  if (!fexa::check_filter_constraints(tree, max_level)) return 0;
  // Two primitives on one field (a protocol twice, two source ports) fail the merge. Finding it
  // here, and not only in fexa_generate_rules, lets the caller filter such a tree in software
  // instead of failing the filter.
  if (tree->root->level > 1) return 1;  // not a tree that fexa_generate_rules builds
  fexa_rule_list_item_t *rules = fexa::generate_tarvex_wildcard_filters(tree->root, false);
  if (rules == nullptr) return 0;
  fexa_rule_list_free(rules);
  return 1;
}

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

void rule_diagnostic(RuleDiagnostic line, const char *format, ...) {
  char text[512];
  int prefix = std::snprintf(text, sizeof text, "[debug][%s:%d] ", "rules", int(line));
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + prefix, sizeof text - size_t(prefix), format, args);
  va_end(args);
  std::fputs(text, stdout);
}

}  // namespace fexa

namespace {

using fexa::is_zero;
using fexa::kEthIpv4;
using fexa::kEthIpv6;
using fexa::rule_diagnostic;
constexpr uint16_t kMaxVlanId = 4095;  // the tag's 12 bits

bool refuse_inexact(const fexa_node_t *node) {
  rule_diagnostic(fexa::kDiagInexact,
                  "Primitive cannot be expressed exactly with wildcard filters (address qualifier %d)\n",
                  node->qualifiers.address);
  return false;
}

// Whether the primitive's rule selects exactly the packets the primitive selects. A rule field
// left at zero matches anything, so a primitive on a zero address or port, or on an attribute no
// rule field holds (layer-7 protocol, device, interface, custom, local/remote), would become a
// rule that matches everything; one that never holds in software (a host qualified "tcp") would
// become a rule that matches something.
bool primitive_is_exact(const fexa_node_t *node) {
  const fexa_qualifiers_t q = node->qualifiers;
  // Rule fields describe the outer header only.
  if (q.header != FEXA_HEADER_ANY && q.header != FEXA_HEADER_OUTER) return refuse_inexact(node);
  switch (q.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
    case FEXA_ADDRESS_NET:
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      if (q.direction > FEXA_DIRECTION_SRC_AND_DST) {
        rule_diagnostic(fexa::kDiagDirectionQualifier, "Unexpected direction qualifier (%d)\n", q.direction);
        return false;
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
        case FEXA_PROTOCOL_IP: return node->ip != 0 || refuse_inexact(node);
        case FEXA_PROTOCOL_IP6: return !is_zero(node->ip6, 16) || refuse_inexact(node);
        case FEXA_PROTOCOL_LINK: return !is_zero(node->mac, 6) || refuse_inexact(node);
        case FEXA_PROTOCOL_GTP:
          // The "gtp" primitive; no other primitive carries this qualifier.
          return (q.address == FEXA_ADDRESS_DEFAULT && node->ip == 0 && is_zero(node->ip6, 16) &&
                  is_zero(node->mac, 6)) ||
                 refuse_inexact(node);
        default:
          rule_diagnostic(fexa::kDiagProtocolQualifier, "Unexpected protocol qualifier (%d)\n", q.protocol);
          return false;
      }
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_SCTP:
        case FEXA_PROTOCOL_TCP:
        case FEXA_PROTOCOL_UDP: return node->port_from != 0 || refuse_inexact(node);
        default: return refuse_inexact(node);
      }
    case FEXA_ADDRESS_PROTOCOL:
      switch (q.protocol) {
        case FEXA_PROTOCOL_LINK:
          if (node->protocol == kEthIpv4 || node->protocol == kEthIpv6) return true;
          rule_diagnostic(fexa::kDiagEthernetProtocol, "Ethernet protocol cannot be compared with wildcard filters\n");
          return false;
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_IP:
        case FEXA_PROTOCOL_IP6:
          // Protocol 0 would be a rule on any protocol.
          return (node->protocol >= 1 && node->protocol <= 0xFF) || refuse_inexact(node);
        default: return refuse_inexact(node);
      }
    case FEXA_ADDRESS_VLAN:
      // Id 0 would be a rule on any tag, and a tag holds no id above 4095.
      return !node->vlan_id_defined || (node->vlan_id != 0 && node->vlan_id <= kMaxVlanId) ||
             refuse_inexact(node);
    case FEXA_ADDRESS_MPLS: return !node->mpls_label_defined || node->mpls_label != 0 || refuse_inexact(node);
    case FEXA_ADDRESS_RELATION: return true;
    default: return refuse_inexact(node);
  }
}

}  // namespace

namespace fexa {

// The check of the tree's shape (at most `max_level` levels of AND over OR) and of every node's
// rule: negation only on a primitive that is the whole filter, since a rule list has no way to
// negate a group of rules, and a negated rule mixed with others loses its negation when it is
// multiplied out and is written as a selection by the vendor texts. Writes `default_pass` and
// each visited node's `level`.
bool check_filter_constraints(fexa_tree_t *tree, int max_level) {
  tree->default_pass = 1;
  std::vector<int> levels;
  return visit_children_first(tree->root, [&](fexa_node_t *node) {
    if (node == nullptr) {
      rule_diagnostic(fexa::kDiagEmptySubtree, "Empty operator subtree\n");
      return false;
    }
    switch (node->type) {
      case FEXA_NODE_PRIMITIVE:
        if (!primitive_is_exact(node)) return false;
        if (node->not_rule && node != tree->root) {
          rule_diagnostic(fexa::kDiagNegationMixed,
                          "Negated primitive combined with other primitives: not supported with capture filters\n");
          return false;
        }
        if (!node->not_rule) tree->default_pass = 0;
        [[fallthrough]];
      case FEXA_NODE_EMPTY:
        node->level = 0;
        levels.push_back(0);
        return true;
      case FEXA_NODE_AND:
      case FEXA_NODE_OR: {
        int right = levels.back();
        levels.pop_back();
        int level = std::max(levels.back(), right);
        if (node->type == FEXA_NODE_AND && (node->l->type == FEXA_NODE_OR || node->r->type == FEXA_NODE_OR)) level++;
        node->level = level;
        if (level > max_level) {
          rule_diagnostic(fexa::kDiagNesting,
                          "Too many nested levels (%d) or different operators mixed: not supported with capture "
                          "filters\n",
                          level);
          return false;
        }
        if (node->not_rule) {
          rule_diagnostic(fexa::kDiagNegatedOperator, "Negated and/or subtree: not supported with capture filters\n");
          return false;
        }
        levels.back() = level;
        return true;
      }
      default:
        rule_diagnostic(fexa::kDiagCheckNodeType, "Unexpected node type\n");
        return false;
    }
  });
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

// Wildcard rules from filter trees that passed the check: one rule per primitive, AND nodes
// multiplied out by merging rules field by field (with the mirrored forms of bidirectional
// rules), OR nodes joined into lists.
#include "fexa_internal.h"
#include "match_primitives.h"
#include "rules.h"

namespace {

using fexa::is_zero;
using fexa::kEthIpv4;
using fexa::kEthIpv6;
using fexa::rule_diagnostic;

// ---- rules of primitives ----------------------------------------------------------------------

fexa_rule_list_item_t *new_item() {
  return static_cast<fexa_rule_list_item_t *>(fexa::allocate_zeroed(sizeof(fexa_rule_list_item_t)));
}

void free_byte_matches(fexa_rule_core_fields_byte_match_t *match) {
  while (match != nullptr) {
    fexa_rule_core_fields_byte_match_t *next = match->next;
    fexa::memory().release(match);
    match = next;
  }
}

void free_item(fexa_rule_list_item_t *item) {
  free_byte_matches(item->fields.byte_match);
  fexa::memory().release(item);
}

// The node's MAC, address and port range as the rule's source (or destination) side.
void set_side(fexa_rule_core_fields_t &f, const fexa_node_t *node, bool source) {
  std::memcpy(source ? f.smac : f.dmac, node->mac, 6);
  fexa_ip_addr &host = source ? f.shost : f.dhost;
  fexa_ip_addr &mask = source ? f.shost_mask : f.dhost_mask;
  if (node->ip != 0) {
    f.ip_version = 4;
    host.v4 = node->ip;
    mask.v4 = node->mask;
  } else if (!is_zero(node->ip6, 16)) {
    f.ip_version = 6;
    std::memcpy(host.v6, node->ip6, 16);
    std::memcpy(mask.v6, node->mask6, 16);
  }
  (source ? f.sport_low : f.dport_low) = node->port_from;
  (source ? f.sport_high : f.dport_high) = node->port_to;
}

// `remarks` prints what the conversion notes about a primitive it still converts; a trial run
// leaves them to the generation that follows it.
fexa_rule_list_item_t *primitive_to_wildcard_filter(const fexa_node_t *node, bool remarks) {
  fexa_rule_list_item_t *item = new_item();
  if (item == nullptr) return nullptr;
  fexa_rule_core_fields_t &f = item->fields;
  const fexa_qualifiers_t q = node->qualifiers;
  f.not_rule = node->not_rule ? 1 : 0;
  switch (q.protocol) {
    case FEXA_PROTOCOL_LINK:
      if (q.address == FEXA_ADDRESS_VLAN) {
        f.vlan = 1;
        if (node->vlan_id_defined) f.vlan_id = node->vlan_id;
      } else if (q.address == FEXA_ADDRESS_MPLS) {
        f.mpls = 1;
        if (node->mpls_label_defined) f.mpls_label = node->mpls_label;
      } else if (q.address == FEXA_ADDRESS_PROTOCOL && remarks) {
        rule_diagnostic(fexa::kDiagEthernetProtocol, "Ethernet protocol cannot be compared with wildcard filters\n");
      }
      if (node->protocol == kEthIpv4)
        f.ip_version = 4;
      else if (node->protocol == kEthIpv6)
        f.ip_version = 6;
      break;
    case FEXA_PROTOCOL_SCTP: f.proto = 132; break;
    case FEXA_PROTOCOL_TCP: f.proto = 6; break;
    case FEXA_PROTOCOL_UDP: f.proto = 17; break;
    case FEXA_PROTOCOL_GTP: f.gtp = 1; break;
    case FEXA_PROTOCOL_ANY:
    case FEXA_PROTOCOL_IP:
    case FEXA_PROTOCOL_IP6:
      if (q.address == FEXA_ADDRESS_PROTOCOL) {
        f.proto = uint8_t(node->protocol);
        // "ip6 proto 6" selects IPv6 packets only.
        if (q.protocol == FEXA_PROTOCOL_IP6) f.ip_version = 6;
      }
      break;
    default:
      if (remarks) rule_diagnostic(fexa::kDiagProtocolQualifier, "Unexpected protocol qualifier (%d)\n", q.protocol);
      break;
  }
  if (q.address == FEXA_ADDRESS_RELATION) {
    auto *match = static_cast<fexa_rule_core_fields_byte_match_t *>(
        fexa::allocate_zeroed(sizeof(fexa_rule_core_fields_byte_match_t)));
    if (match == nullptr) {
      // A rule without its comparison would select more than the filter: no rule at all.
      rule_diagnostic(fexa::kDiagByteMatchAllocation, "Memory allocation error (%d)\n", int(fexa::kDiagByteMatchAllocation));
      free_item(item);
      return nullptr;
    }
    match->protocol = node->byte_match.protocol;
    match->offset = node->byte_match.offset;
    match->mask = node->byte_match.mask;
    match->relop = node->byte_match.relop;
    match->value = node->byte_match.value;
    f.byte_match = match;
  }
  switch (q.direction) {
    case FEXA_DIRECTION_SRC: set_side(f, node, true); break;
    case FEXA_DIRECTION_DST: set_side(f, node, false); break;
    case FEXA_DIRECTION_SRC_AND_DST:
      set_side(f, node, true);
      set_side(f, node, false);
      break;
    case FEXA_DIRECTION_ANY:
    case FEXA_DIRECTION_SRC_OR_DST:
      set_side(f, node, true);
      item->bidirectional = node->ip != 0 || !is_zero(node->ip6, 16) || !is_zero(node->mac, 6) || node->port_from != 0;
      break;
    default:
      if (remarks) rule_diagnostic(fexa::kDiagDirectionQualifier, "Unexpected direction qualifier (%d)\n", q.direction);
      break;
  }
  return item;
}

// ---- merging rules ----------------------------------------------------------------------------

// One side of a merge: a rule read as it is, or mirrored (its source fields go to the result's
// destination and the other way round).
struct Side {
  const fexa_rule_core_fields_t &f;
  bool mirrored;
};

bool copy_byte_matches(fexa_rule_core_fields_t &out, const fexa_rule_core_fields_byte_match_t *from) {
  fexa_rule_core_fields_byte_match_t **tail = &out.byte_match;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (; from != nullptr; from = from->next) {
    auto *copy = static_cast<fexa_rule_core_fields_byte_match_t *>(
        fexa::memory().allocate(sizeof(fexa_rule_core_fields_byte_match_t)));
    if (copy == nullptr) {
      rule_diagnostic(fexa::kDiagByteMatchCopy, "Memory allocation error\n");
      return false;
    }
    *copy = *from;
    copy->next = nullptr;
    *tail = copy;
    tail = &copy->next;
  }
  return true;
}

// The MACs of both sides: sources first, then destinations, each into a field still empty.
bool merge_wildcard_macs(fexa_rule_core_fields_t &out, Side l, Side r) {
  auto place = [&](Side s, bool source) {
    const uint8_t *mac = source ? s.f.smac : s.f.dmac;
    if (is_zero(mac, 6)) return true;
    uint8_t *target = source != s.mirrored ? out.smac : out.dmac;
    if (!is_zero(target, 6)) {
      if (source)
        rule_diagnostic(fexa::kDiagSrcMacConflict, "Conflict merging filters on src mac\n");
      else
        rule_diagnostic(fexa::kDiagDstMacConflict, "Conflict merging filters on dst mac\n");
      return false;
    }
    std::memcpy(target, mac, 6);
    return true;
  };
  return place(l, true) && place(r, true) && place(l, false) && place(r, false);
}

// One address of a side into an empty field of the result.
bool place_host(const fexa_ip_addr &host, const fexa_ip_addr &mask, fexa_ip_addr &target, fexa_ip_addr &target_mask,
                uint8_t ip_version, fexa::RuleDiagnostic conflict, const char *message) {
  if (ip_version == 4 ? host.v4 == 0 : is_zero(host.v6, 16)) return true;
  if (!is_zero(target.v6, 16)) {
    rule_diagnostic(conflict, "%s", message);
    return false;
  }
  if (ip_version == 4) {
    target.v4 = host.v4;
    target_mask.v4 = mask.v4;
  } else {
    target = host;
    target_mask = mask;
  }
  return true;
}

// The addresses of one side, of its IP version (an IPv4 or IPv6 side; others carry none).
bool merge_wildcard_hosts(fexa_rule_core_fields_t &out, Side s) {
  const uint8_t v = s.f.ip_version;
  if (v != 4 && v != 6) return true;
  fexa_ip_addr &to_source = s.mirrored ? out.dhost : out.shost;
  fexa_ip_addr &to_source_mask = s.mirrored ? out.dhost_mask : out.shost_mask;
  fexa_ip_addr &to_destination = s.mirrored ? out.shost : out.dhost;
  fexa_ip_addr &to_destination_mask = s.mirrored ? out.shost_mask : out.dhost_mask;
  if (v == 4)
    return place_host(s.f.shost, s.f.shost_mask, to_source, to_source_mask, 4, fexa::kDiagSrcIpConflict,
                      "Conflict merging filters on src ip\n") &&
           place_host(s.f.dhost, s.f.dhost_mask, to_destination, to_destination_mask, 4, fexa::kDiagDstIpConflict,
                      "Conflict merging filters on dst ip\n");
  return place_host(s.f.shost, s.f.shost_mask, to_source, to_source_mask, 6, fexa::kDiagSrcIp6Conflict,
                    "Conflict merging filters on src ipv6\n") &&
         place_host(s.f.dhost, s.f.dhost_mask, to_destination, to_destination_mask, 6, fexa::kDiagDstIp6Conflict,
                    "Conflict merging filters on dst ipv6\n");
}

// The port ranges of both sides: sources first, then destinations.
bool merge_wildcard_ports(fexa_rule_core_fields_t &out, Side l, Side r) {
  auto place = [&](Side s, bool source) {
    uint16_t low = source ? s.f.sport_low : s.f.dport_low, high = source ? s.f.sport_high : s.f.dport_high;
    if (low == 0) return true;
    bool to_source = source != s.mirrored;
    uint16_t &target_low = to_source ? out.sport_low : out.dport_low;
    if (target_low != 0) {
      if (source)
        rule_diagnostic(fexa::kDiagSrcPortConflict, "Conflict merging filters on src port\n");
      else
        rule_diagnostic(fexa::kDiagDstPortConflict, "Conflict merging filters on dst port\n");
      return false;
    }
    target_low = low;
    (to_source ? out.sport_high : out.dport_high) = high;
    return true;
  };
  return place(l, true) && place(r, true) && place(l, false) && place(r, false);
}

// Two nonzero values of one field conflict, even when equal.
bool merge_single_value(uint16_t &out, uint16_t a, uint16_t b, fexa::RuleDiagnostic conflict, const char *message) {
  if (a != 0 && b != 0) {
    rule_diagnostic(conflict, "%s", message);
    return false;
  }
  out = a != 0 ? a : b;
  return true;
}

// The rule that holds where both sides hold; NULL when one field would need two values.
fexa_rule_list_item_t *merge_wildcard_filters_single(Side l, Side r) {
  const fexa_rule_core_fields_t &a = l.f, &b = r.f;
  if (a.ip_version != 0 && b.ip_version != 0 && a.ip_version != b.ip_version) return nullptr;
  fexa_rule_list_item_t *item = new_item();
  if (item == nullptr) return nullptr;
  fexa_rule_core_fields_t &out = item->fields;
  uint16_t proto = 0;
  out.vlan = a.vlan | b.vlan;
  out.mpls = a.mpls | b.mpls;
  bool merged =
      merge_single_value(out.vlan_id, a.vlan_id, b.vlan_id, fexa::kDiagVlanConflict,
                         "Conflict merging filters on VLAN\n") &&
      merge_single_value(out.mpls_label, a.mpls_label, b.mpls_label, fexa::kDiagMplsConflict,
                         "Conflict merging filters on MPLS\n") &&
      merge_single_value(proto, a.proto, b.proto, fexa::kDiagProtocolConflict, "Conflict merging filters on protocol\n") &&
      copy_byte_matches(out, a.byte_match) && copy_byte_matches(out, b.byte_match) && merge_wildcard_macs(out, l, r);
  if (merged) {
    out.proto = uint8_t(proto);
    out.ip_version = a.ip_version;
    merged = merge_wildcard_hosts(out, l);
  }
  if (merged) {
    if (b.ip_version != 0) out.ip_version = b.ip_version;
    merged = merge_wildcard_hosts(out, r) && merge_wildcard_ports(out, l, r);
  }
  if (merged && a.gtp != 0 && b.gtp != 0 && a.gtp != b.gtp) {
    rule_diagnostic(fexa::kDiagGtpConflict, "Conflict merging filters with different GTP version\n");
    merged = false;
  }
  if (!merged) {
    free_item(item);
    return nullptr;
  }
  out.gtp = a.gtp != 0 ? a.gtp : b.gtp;
  return item;
}

// A list being built: its first and last item.
struct RuleList {
  fexa_rule_list_item_t *head = nullptr;
  fexa_rule_list_item_t *tail = nullptr;

  void append(RuleList other) {
    if (other.head == nullptr) return;
    (tail != nullptr ? tail->next : head) = other.head;
    tail = other.tail;
  }
  void release() {
    fexa_rule_list_free(head);
    head = tail = nullptr;
  }
};

// The product of two lists: every rule of the left merged with every rule of the right, with the
// mirrored forms of bidirectional rules, in order. Takes both lists; false when a merge fails.
bool merge_filtering_rule_lists(RuleList left, RuleList right, RuleList &product) {
  if (left.head == nullptr || right.head == nullptr) {
    product = left.head != nullptr ? left : right;
    return true;
  }
  RuleList result;
  auto add = [&](const fexa_rule_list_item_t *a, bool a_mirrored, const fexa_rule_list_item_t *b, bool b_mirrored) {
    fexa_rule_list_item_t *item = merge_wildcard_filters_single({a->fields, a_mirrored}, {b->fields, b_mirrored});
    if (item == nullptr) return false;
    result.append({item, item});
    return true;
  };
  bool merged = true;
  for (const fexa_rule_list_item_t *a = left.head; a != nullptr && merged; a = a->next)
    for (const fexa_rule_list_item_t *b = right.head; b != nullptr && merged; b = b->next)
      merged = add(a, false, b, false) && (!a->bidirectional || add(a, true, b, false)) &&
               (!b->bidirectional || add(a, false, b, true)) &&
               (!(a->bidirectional && b->bidirectional) || add(a, true, b, true));
  left.release();
  right.release();
  if (!merged) {
    result.release();
    return false;
  }
  product = result;
  return true;
}

}  // namespace

namespace fexa {

fexa_rule_list_item_t *generate_tarvex_wildcard_filters(fexa_node_t *root, bool remarks) {
  std::vector<RuleList> lists;
  auto push = [&](RuleList list) {
    try {
      lists.push_back(list);
      return true;
    } catch (const std::bad_alloc &) {
      list.release();
      return false;
    }
  };
  auto pop = [&] {
    RuleList list = lists.back();
    lists.pop_back();
    return list;
  };
  bool built = visit_children_first(root, [&](fexa_node_t *node) {
    if (node == nullptr) return false;
    fexa_rule_list_item_t *item = nullptr;
    switch (node->type) {
      case FEXA_NODE_EMPTY:
        item = new_item();  // one rule that matches everything
        return item != nullptr && push({item, item});
      case FEXA_NODE_PRIMITIVE:
        item = primitive_to_wildcard_filter(node, remarks);
        return item != nullptr && push({item, item});
      case FEXA_NODE_OR: {
        RuleList right = pop();
        lists.back().append(right);
        return true;
      }
      case FEXA_NODE_AND: {
        RuleList right = pop(), left = pop();
        if (left.head->fields.not_rule || right.head->fields.not_rule) {
          left.append(right);
          return push(left);
        }
        RuleList product;
        return merge_filtering_rule_lists(left, right, product) && push(product);
      }
      default:
        rule_diagnostic(fexa::kDiagListNodeType, "Unexpected node type\n");
        return false;
    }
  });
  if (!built) {
    for (RuleList &list : lists) list.release();
    return nullptr;
  }
  return lists.back().head;
}

}  // namespace fexa

namespace {

// ---- rule blocks ------------------------------------------------------------------------------

// A block list being built: the rule list of each block.
using Blocks = std::vector<RuleList>;

void release(Blocks &blocks) {
  for (RuleList &list : blocks) list.release();
  blocks.clear();
}

bool holds_one_rule(const RuleList &list) { return list.head != nullptr && list.head == list.tail; }

// The blocks of a tree that passed the check with level 1. An AND of two single blocks is
// multiplied out when one of them holds a single rule (no more rules than the blocks hold); any
// other AND keeps both sides' blocks. An OR joins two single blocks; it cannot join lists of
// blocks, since "A and B or C" is not "(A or C) and B", nor negate a rule within a block.
bool generate_wildcard_filters_blocks(fexa_node_t *root, Blocks &result) {
  std::vector<Blocks> stack;
  // A new block list of one block.
  auto push = [&](RuleList block) {
    try {
      stack.emplace_back();
      stack.back().push_back(block);
      return true;
    } catch (const std::bad_alloc &) {
      block.release();
      return false;
    }
  };
  auto pop = [&] {
    Blocks blocks = std::move(stack.back());
    stack.pop_back();
    return blocks;
  };
  bool built = fexa::visit_children_first(root, [&](fexa_node_t *node) {
    if (node == nullptr) return false;
    fexa_rule_list_item_t *item = nullptr;
    switch (node->type) {
      case FEXA_NODE_EMPTY:
        item = new_item();  // one rule that matches everything
        return item != nullptr && push({item, item});
      case FEXA_NODE_PRIMITIVE:
        if (node->not_rule) {
          rule_diagnostic(fexa::kDiagBlockNegation, "Negated primitive: not supported with rule blocks\n");
          return false;
        }
        item = primitive_to_wildcard_filter(node, true);
        return item != nullptr && push({item, item});
      case FEXA_NODE_AND: {
        Blocks right = pop();
        Blocks &left = stack.back();
        if (left.size() == 1 && right.size() == 1 && (holds_one_rule(left[0]) || holds_one_rule(right[0]))) {
          RuleList l = left[0], r = right[0], product;
          left[0] = {};  // the product takes both lists, also when it fails
          if (!merge_filtering_rule_lists(l, r, product)) {
            rule_diagnostic(fexa::kDiagBlockMerge, "Error merging AND block into rule list\n");
            return false;
          }
          left[0] = product;
          return true;
        }
        try {
          left.reserve(left.size() + right.size());
        } catch (const std::bad_alloc &) {
          release(right);
          return false;
        }
        left.insert(left.end(), right.begin(), right.end());
        return true;
      }
      case FEXA_NODE_OR: {
        Blocks right = pop();
        Blocks &left = stack.back();
        if (left.size() != 1 || right.size() != 1) {
          release(right);
          rule_diagnostic(fexa::kDiagBlockOr, "Or of several rule blocks: not supported with rule blocks\n");
          return false;
        }
        left[0].append(right[0]);
        return true;
      }
      default:
        rule_diagnostic(fexa::kDiagBlockNodeType, "Unexpected node type\n");
        return false;
    }
  });
  if (!built) {
    for (Blocks &blocks : stack) release(blocks);
    return false;
  }
  result = std::move(stack.back());
  return true;
}

// One allocation of every block header, each followed by copies of its rules, linked as before.
// The copies take over the byte matches; the separately allocated items go. NULL, with every
// list released, when memory runs out.
fexa_rule_block_t *move_wildcard_filters_blocks_to_contiguous_memory(Blocks &blocks) {
  size_t rules = 0;
  for (const RuleList &list : blocks)
    for (const fexa_rule_list_item_t *item = list.head; item != nullptr; item = item->next) rules++;
  static_assert(sizeof(fexa_rule_block_t) % alignof(fexa_rule_list_item_t) == 0 &&
                    sizeof(fexa_rule_list_item_t) % alignof(fexa_rule_block_t) == 0,
                "headers and items alternate in one allocation");
  auto *area = static_cast<uint8_t *>(
      fexa::memory().allocate(blocks.size() * sizeof(fexa_rule_block_t) + rules * sizeof(fexa_rule_list_item_t)));
  if (area == nullptr) {
    release(blocks);
    return nullptr;
  }
  uint8_t *at = area;
  fexa_rule_block_t *previous = nullptr;
  for (RuleList &list : blocks) {
    auto *block = new (at) fexa_rule_block_t{nullptr, nullptr};
    at += sizeof(fexa_rule_block_t);
    if (previous != nullptr) previous->next = block;
    previous = block;
    fexa_rule_list_item_t **tail = &block->rules;
    for (fexa_rule_list_item_t *item = list.head; item != nullptr;) {
      auto *copy = new (at) fexa_rule_list_item_t(*item);
      at += sizeof(fexa_rule_list_item_t);
      copy->next = nullptr;
      *tail = copy;
      tail = &copy->next;
      fexa_rule_list_item_t *next = item->next;
      fexa::memory().release(item);
      item = next;
    }
    list = {};
  }
  blocks.clear();
  return reinterpret_cast<fexa_rule_block_t *>(area);
}

}  // namespace

extern "C" {

fexa_rule_list_item_t *fexa_generate_rules(fexa_tree_t *tree) {
  if (tree == nullptr || !fexa::check_filter_constraints(tree, 1)) return nullptr;
  return fexa::generate_tarvex_wildcard_filters(tree->root, true);
}

void fexa_rule_list_free(fexa_rule_list_item_t *list) {
  while (list != nullptr) {
    fexa_rule_list_item_t *next = list->next;
    free_item(list);
    list = next;
  }
}

fexa_rule_block_t *fexa_generate_optimized_rules(fexa_tree_t *tree) {
  if (tree == nullptr || !fexa::check_filter_constraints(tree, 1)) return nullptr;
  Blocks blocks;
  if (!generate_wildcard_filters_blocks(tree->root, blocks)) return nullptr;
  return move_wildcard_filters_blocks_to_contiguous_memory(blocks);
}

void fexa_rule_block_list_free(fexa_rule_block_t *blocks) {
  if (blocks == nullptr) return;
  for (const fexa_rule_block_t *block = blocks; block != nullptr; block = block->next)
    for (const fexa_rule_list_item_t *rule = block->rules; rule != nullptr; rule = rule->next)
      free_byte_matches(rule->fields.byte_match);
  fexa::memory().release(blocks);  // the first header starts the one allocation
}

}  // extern "C"

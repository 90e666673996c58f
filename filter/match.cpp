// Software matching of one packet description against a filter tree. Runs once per candidate
// packet or index record: no allocation, no lock, and an AND or OR stops as soon as its left
// child decides. A tree from fexa_parse or tree_clone runs its prepared program; any other root
// is walked node by node.
#include <atomic>

#include "match_primitives.h"
#include "program.h"

namespace {

// Callers set the switches before matching; a relaxed atomic costs a plain load and keeps a
// switch flipped during a match from being a data race (the match then sees either setting).
std::atomic<uint8_t> g_switches{0};

void set_switch(fexa::Switch which, uint8_t enable) {
  if (enable)
    g_switches.fetch_or(which, std::memory_order_relaxed);
  else
    g_switches.fetch_and(uint8_t(~which), std::memory_order_relaxed);
}

}  // namespace

namespace fexa {

// A node without children of its own: true for no node and the empty node (whatever their
// negation), a primitive's truth, false for an unknown type.
static inline bool match_leaf(const MatchContext &c, const fexa_node_t *node) {
  if (node == nullptr || node->type == FEXA_NODE_EMPTY) return true;
  if (node->type != FEXA_NODE_PRIMITIVE) return false;
  return match_primitive(c, node) != (node->not_rule != 0);
}

static inline bool is_operator(const fexa_node_t *node) {
  return node != nullptr && (node->type == FEXA_NODE_AND || node->type == FEXA_NODE_OR);
}

// Left child first, the right child only when the left does not decide, then the node's
// negation. Filters joined by "and"/"or" grow to the left, so the left spine is walked in a loop
// (kept in a small array to come back up) and only right children and very long spines recurse.
static bool packet_match_filter(const MatchContext &c, const fexa_node_t *node) {
  constexpr int kSpine = 16;
  const fexa_node_t *spine[kSpine];
  int depth = 0;
  while (is_operator(node) && depth < kSpine) {
    spine[depth++] = node;
    node = node->l;
  }
  bool result = is_operator(node) ? packet_match_filter(c, node) : match_leaf(c, node);
  while (depth > 0) {
    const fexa_node_t *parent = spine[--depth];
    if (parent->type == FEXA_NODE_AND ? result : !result)
      result = is_operator(parent->r) ? packet_match_filter(c, parent->r) : match_leaf(c, parent->r);
    if (parent->not_rule) result = !result;
  }
  return result;
}

}  // namespace fexa

extern "C" {

int fexa_match_custom(const fexa_tree_t *tree, const fexa_match_input_t *input, void *user) {
  if (input == nullptr) return 0;
  if (tree == nullptr) return 1;
  const fexa::MatchContext context{tree, input, user, g_switches.load(std::memory_order_relaxed)};
  const auto *block = reinterpret_cast<const fexa::TreeBlock *>(tree);
  if (block->program != nullptr && block->prepared_root == tree->root)
    return fexa::run_program(*block->program, context) ? 1 : 0;
  return fexa::packet_match_filter(context, tree->root) ? 1 : 0;
}

int fexa_match(const fexa_tree_t *tree, const fexa_match_input_t *input) {
  return fexa_match_custom(tree, input, nullptr);
}

void fexa_toggle_mac_match(fexa_tree_t *, uint8_t enable) { set_switch(fexa::kMacMatch, enable); }
void fexa_toggle_ipv6_l32_match(fexa_tree_t *, uint8_t enable) { set_switch(fexa::kIpv6Last32Match, enable); }
void fexa_toggle_l3_proto_match(fexa_tree_t *, uint8_t enable) { set_switch(fexa::kL3ProtoMatch, enable); }
void fexa_toggle_l7_proto_match(fexa_tree_t *, uint8_t enable) { set_switch(fexa::kL7ProtoMatch, enable); }
void fexa_toggle_inner_header_match(fexa_tree_t *, uint8_t enable) { set_switch(fexa::kInnerHeaderMatch, enable); }

}  // extern "C"

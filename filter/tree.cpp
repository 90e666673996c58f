// Releasing and copying node trees. Both walk without recursion: a filter of many terms joined by
// "or" is a left spine as long as the filter, deeper than any stack should be asked to follow.
#include <new>
#include <utility>
#include <vector>

#include "fexa_internal.h"
#include "program.h"

namespace fexa {

void node_purge(fexa_node_t *node) {
  // Rotates each left child up until the node at hand has none, then frees it and goes right:
  // every node is visited a bounded number of times and no stack is needed.
  while (node != nullptr) {
    if (node->l != nullptr) {
      fexa_node_t *left = node->l;
      node->l = left->r;
      left->r = node;
      node = left;
    } else {
      fexa_node_t *next = node->r;
      memory().release(node->custom_key);
      memory().release(node->custom_value);
      memory().release(node);
      node = next;
    }
  }
}

// One node with its own copies of the custom texts and no children yet.
static fexa_node_t *copy_one(const fexa_node_t *source) {
  auto *copy = static_cast<fexa_node_t *>(memory().allocate(sizeof(fexa_node_t)));
  if (copy == nullptr) return nullptr;
  *copy = *source;
  copy->l = copy->r = nullptr;
  copy->custom_key = copy->custom_value = nullptr;
  bool texts_copied = (source->custom_key == nullptr || (copy->custom_key = duplicate_text(source->custom_key))) &&
                      (source->custom_value == nullptr || (copy->custom_value = duplicate_text(source->custom_value)));
  if (!texts_copied) {
    node_purge(copy);
    return nullptr;
  }
  return copy;
}

fexa_node_t *node_clone(const fexa_node_t *node) {
  if (node == nullptr) return nullptr;
  fexa_node_t *root = copy_one(node);
  if (root == nullptr) return nullptr;
  // Pairs of (original, copy) whose children are still to be copied. The copy is a complete tree
  // at every step, so a failure releases it as it stands.
  std::vector<std::pair<const fexa_node_t *, fexa_node_t *>> pending;
  try {
    pending.emplace_back(node, root);
    while (!pending.empty()) {
      auto [source, copy] = pending.back();
      pending.pop_back();
      for (auto [from, to] : {std::pair{source->l, &copy->l}, std::pair{source->r, &copy->r}}) {
        if (from == nullptr) continue;
        *to = copy_one(from);
        if (*to == nullptr) throw std::bad_alloc();
        pending.emplace_back(from, *to);
      }
    }
  } catch (const std::bad_alloc &) {
    node_purge(root);
    return nullptr;
  }
  return root;
}

fexa_tree_t *new_tree() {
  auto *block = static_cast<TreeBlock *>(allocate_zeroed(sizeof(TreeBlock)));
  return block != nullptr ? &block->tree : nullptr;
}

void prepare_matching(fexa_tree_t *tree) {
  auto *block = reinterpret_cast<TreeBlock *>(tree);
  release_program(block->program);
  block->program = prepare_program(tree->root);
  block->prepared_root = tree->root;
}

}  // namespace fexa

extern "C" {

void fexa_free(fexa_tree_t *tree) {
  if (tree == nullptr) return;
  fexa::node_purge(tree->root);
  fexa::release_program(reinterpret_cast<fexa::TreeBlock *>(tree)->program);
  fexa::memory().release(tree);
}

fexa_tree_t *tree_clone(fexa_tree_t *tree) {
  if (tree == nullptr) return nullptr;
  fexa_tree_t *copy = fexa::new_tree();
  if (copy == nullptr) return nullptr;
  if (tree->root != nullptr) {
    copy->root = fexa::node_clone(tree->root);
    if (copy->root == nullptr) {
      fexa::memory().release(copy);
      return nullptr;
    }
  }
  fexa::prepare_matching(copy);
  return copy;
}

void fexa_set_custom_callback(fexa_tree_t *tree, fexa_custom_node_callback callback) {
  if (tree != nullptr) tree->custom_callback = callback;
}

void fexa_set_locality_callback(fexa_tree_t *tree, fexa_ip_locality_callback callback) {
  if (tree != nullptr) tree->locality_callback = callback;
}

}  // extern "C"

// Helpers of the filter-library tests: a one-line text of a node tree, the messages a parse
// reports, a memory table that fails on cue and counts what is still allocated, and a capture of
// the process's standard output and error.
#ifndef TARVEX_TESTS_FILTER_SUPPORT_H
#define TARVEX_TESTS_FILTER_SUPPORT_H

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fexa.h"
#include "output_capture.h"
#include "fexa_internal.h"
#include "tvx/addr_text.h"

namespace fexa_test {

inline std::string ipv4_text(uint32_t network_order) {
  char text[tvx::kIpv4TextLen];
  return tvx::ipv4_text(ntohl(network_order), text);
}

inline std::string ipv6_text(const uint8_t *address) {
  char text[tvx::kIpv6TextLen];
  return tvx::ipv6_text(address, text, sizeof text);
}

inline int prefix_bits(const uint8_t *mask, size_t size) {
  int bits = 0;
  for (size_t i = 0; i < size; i++)
    for (int b = 7; b >= 0; b--) bits += (mask[i] >> b) & 1;
  return bits;
}

// A node tree as text: "(L & R)", "(L | R)", "!" for negation, "empty", and for a primitive
// "{header.protocol.direction.address" followed by the fields it sets, then "}".
inline std::string describe(const fexa_node_t *n) {
  if (n == nullptr) return "null";
  std::string neg = n->not_rule ? "!" : "";
  switch (n->type) {
    case FEXA_NODE_EMPTY: return neg + "empty";
    case FEXA_NODE_AND: return neg + "(" + describe(n->l) + " & " + describe(n->r) + ")";
    case FEXA_NODE_OR: return neg + "(" + describe(n->l) + " | " + describe(n->r) + ")";
    case FEXA_NODE_PRIMITIVE: break;
    default: return neg + "type" + std::to_string(n->type);
  }
  const fexa_qualifiers_t &q = n->qualifiers;
  std::string s = neg + "{" + std::to_string(q.header) + "." + std::to_string(q.protocol) + "." +
                  std::to_string(q.direction) + "." + std::to_string(q.address);
  static const uint8_t zero[16] = {};
  if (std::memcmp(n->mac, zero, 6) != 0) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", n->mac[0], n->mac[1], n->mac[2], n->mac[3],
                  n->mac[4], n->mac[5]);
    s += std::string(" mac=") + text;
  }
  if (n->ip != 0 || n->mask != 0) s += " ip=" + ipv4_text(n->ip) + "/" + ipv4_text(n->mask);
  if (std::memcmp(n->ip6, zero, 16) != 0 || std::memcmp(n->mask6, zero, 16) != 0) {
    s += " ip6=" + ipv6_text(n->ip6) + "/" + std::to_string(prefix_bits(n->mask6, 16));
  }
  if (q.address == FEXA_ADDRESS_PORT || q.address == FEXA_ADDRESS_PORTRANGE)
    s += " port=" + std::to_string(ntohs(n->port_from)) + "-" + std::to_string(ntohs(n->port_to));
  if (n->protocol != 0) s += " proto=" + std::to_string(n->protocol);
  if (n->vlan_id_defined) s += " vlan=" + std::to_string(n->vlan_id);
  if (n->mpls_label_defined) s += " mpls=" + std::to_string(n->mpls_label);
  if (q.address == FEXA_ADDRESS_L7PROTO) s += " l7=" + std::to_string(n->l7protocol);
  if (q.address == FEXA_ADDRESS_DEVICE) s += " dev=" + std::to_string(n->device_id);
  if (q.address == FEXA_ADDRESS_INTERFACE) s += " if=" + std::to_string(n->interface_id);
  if (n->custom_key) s += std::string(" key=") + n->custom_key;
  if (n->custom_value) s += std::string(" value=") + n->custom_value;
  if (q.address == FEXA_ADDRESS_RELATION)
    s += " bm=" + std::to_string(n->byte_match.protocol) + "[" + std::to_string(n->byte_match.offset) + "]&" +
         std::to_string(n->byte_match.mask) + " op" + std::to_string(n->byte_match.relop) + " " +
         std::to_string(n->byte_match.value);
  return s + "}";
}

// The text of a parsed filter's tree, or "NULL" when the parse fails.
inline std::string parsed(const char *filter, fexa_l7_name_resolver resolver = nullptr) {
  fexa_tree_t *tree = fexa_parse(filter, resolver);
  if (tree == nullptr) return "NULL";
  std::string text = describe(tree->root);
  fexa_free(tree);
  return text;
}

// Collects the messages given to the library's error sink while it lives.
class ErrorMessages {
 public:
  ErrorMessages() {
    sink() = &messages_;
    fexa::error_observer_install(&record);
  }
  ~ErrorMessages() {
    fexa::error_observer_install(nullptr);
    sink() = nullptr;
  }
  const std::vector<std::string> &messages() const { return messages_; }
  void clear() { messages_.clear(); }

 private:
  static std::vector<std::string> *&sink() {
    static std::vector<std::string> *current = nullptr;
    return current;
  }
  static void record(const char *message) {
    if (sink() != nullptr) sink()->push_back(message);
  }
  std::vector<std::string> messages_;
};

// A memory table that fails the allocation numbered `fail_at` (0 = the first, -1 = none) and
// counts the blocks still allocated. Installed for its lifetime.
class FailingMemory {
 public:
  explicit FailingMemory(long fail_at = -1) {
    state().fail_at = fail_at;
    state().calls = 0;
    state().live.clear();
    previous_ = fexa::memory_install(&kTable);
  }
  ~FailingMemory() { fexa::memory_install(previous_); }
  long calls() const { return state().calls; }
  size_t live_blocks() const { return state().live.size(); }
  bool failed() const { return state().fail_at >= 0 && state().calls > state().fail_at; }

 private:
  struct State {
    long fail_at = -1;
    long calls = 0;
    std::map<void *, size_t> live;
  };
  static State &state() {
    static State s;
    return s;
  }
  static bool fail_now() { return state().calls++ == state().fail_at; }
  static void *allocate(size_t size) {
    if (fail_now()) return nullptr;
    void *block = std::malloc(size);
    if (block) state().live[block] = size;
    return block;
  }
  static void *reallocate(void *block, size_t size) {
    if (fail_now()) return nullptr;
    void *moved = std::realloc(block, size);
    if (moved) {
      state().live.erase(block);
      state().live[moved] = size;
    }
    return moved;
  }
  static void release(void *block) {
    if (block == nullptr) return;
    state().live.erase(block);
    std::free(block);
  }
  static constexpr fexa::Memory kTable{allocate, reallocate, release};
  const fexa::Memory *previous_;
};

using tvx::testing::OutputCapture;

}  // namespace fexa_test

#endif

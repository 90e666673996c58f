// Truth of one primitive for one packet description: shared by the tree walk and the prepared
// program of a parsed tree, so that both read every primitive the same way.
#pragma once

#include <arpa/inet.h>

#include <cstring>

#include "fexa_internal.h"

// Every packet pays for these calls: they are folded into their callers.
#define FEXA_HOT inline __attribute__((always_inline))

namespace fexa {

// The process-wide switches, one bit each in one byte, so that a match reads them with one load.
enum Switch : uint8_t {
  kMacMatch = 1 << 0,
  kIpv6Last32Match = 1 << 1,
  kL3ProtoMatch = 1 << 2,
  kL7ProtoMatch = 1 << 3,
  kInnerHeaderMatch = 1 << 4,
};

// What one match reads: the switches are taken once, at its start.
struct MatchContext {
  const fexa_tree_t *tree;
  const fexa_match_input_t *input;
  void *user;
  uint8_t switches;
  bool on(Switch which) const { return (switches & which) != 0; }
};

constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint16_t kEthIpv6 = 0x86DD;

inline uint32_t word_at(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint64_t dword_at(const uint8_t *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

FEXA_HOT bool by_direction(uint8_t direction, bool source, bool destination) {
  switch (direction) {
    case FEXA_DIRECTION_ANY:
    case FEXA_DIRECTION_SRC_OR_DST: return source || destination;
    case FEXA_DIRECTION_SRC: return source;
    case FEXA_DIRECTION_DST: return destination;
    case FEXA_DIRECTION_SRC_AND_DST: return source && destination;
    default: return false;
  }
}

// The tuple a primitive reads, or NULL when it is on the inner header and inner matching is off.
FEXA_HOT const fexa_match_tuple_t *tuple_of(const MatchContext &c, const fexa_node_t *node) {
  if (node->qualifiers.header != FEXA_HEADER_INNER) return &c.input->tuple;
  return c.on(kInnerHeaderMatch) ? &c.input->inner_tuple : nullptr;
}

// One IPv6 address against the node's address and mask: all 128 bits, or the last 32 while the
// l32 switch is on (index records keep only those).
FEXA_HOT bool match_ip6(const uint8_t *address, const fexa_node_t *node, bool last_32_bits) {
  if (last_32_bits) return (word_at(address + 12) & word_at(node->mask6 + 12)) == word_at(node->ip6 + 12);
  return (dword_at(address) & dword_at(node->mask6)) == dword_at(node->ip6) &&
         (dword_at(address + 8) & dword_at(node->mask6 + 8)) == dword_at(node->ip6 + 8);
}

FEXA_HOT bool packet_match_port(const fexa_match_tuple_t *t, const fexa_node_t *node) {
  uint16_t from = ntohs(node->port_from), to = ntohs(node->port_to);
  uint16_t sport = ntohs(t->sport), dport = ntohs(t->dport);
  return by_direction(node->qualifiers.direction, from <= sport && sport <= to, from <= dport && dport <= to);
}

FEXA_HOT bool match_address(const MatchContext &c, const fexa_node_t *node) {
  const fexa_qualifiers_t q = node->qualifiers;
  if (q.protocol == FEXA_PROTOCOL_LINK) {
    // The description has no inner MACs: an inner MAC primitive compares the outer ones.
    if (!c.on(kMacMatch) || (q.header == FEXA_HEADER_INNER && !c.on(kInnerHeaderMatch))) return true;
    return by_direction(q.direction, std::memcmp(c.input->smac, node->mac, 6) == 0,
                        std::memcmp(c.input->dmac, node->mac, 6) == 0);
  }
  const fexa_match_tuple_t *t = tuple_of(c, node);
  if (t == nullptr) return true;
  switch (q.protocol) {
    case FEXA_PROTOCOL_ANY:
    case FEXA_PROTOCOL_IP:
      if (t->eth_type != kEthIpv4) return false;
      return by_direction(q.direction, (word_at(t->shost) & node->mask) == node->ip,
                          (word_at(t->dhost) & node->mask) == node->ip);
    case FEXA_PROTOCOL_IP6:
      if (t->eth_type != kEthIpv6) return false;
      return by_direction(q.direction, match_ip6(t->shost, node, c.on(kIpv6Last32Match)),
                          match_ip6(t->dhost, node, c.on(kIpv6Last32Match)));
    default:
      return false;
  }
}

FEXA_HOT bool match_port(const MatchContext &c, const fexa_node_t *node) {
  const fexa_match_tuple_t *t = tuple_of(c, node);
  if (t == nullptr) return true;
  uint8_t ip_protocol;
  switch (node->qualifiers.protocol) {
    case FEXA_PROTOCOL_ANY: return packet_match_port(t, node);
    case FEXA_PROTOCOL_SCTP: ip_protocol = 132; break;
    case FEXA_PROTOCOL_TCP: ip_protocol = 6; break;
    case FEXA_PROTOCOL_UDP: ip_protocol = 17; break;
    default: return false;
  }
  if (c.on(kL3ProtoMatch) && t->proto != ip_protocol) return false;
  return packet_match_port(t, node);
}

FEXA_HOT bool match_protocol(const MatchContext &c, const fexa_node_t *node) {
  const fexa_match_tuple_t *t = tuple_of(c, node);
  if (t == nullptr) return true;
  switch (node->qualifiers.protocol) {
    case FEXA_PROTOCOL_LINK: return t->eth_type == node->protocol;
    case FEXA_PROTOCOL_IP6:
      // "ip6 proto 6" is about IPv6 packets only, whatever the protocol switch says.
      if (t->eth_type != kEthIpv6) return false;
      [[fallthrough]];
    case FEXA_PROTOCOL_ANY:
    case FEXA_PROTOCOL_IP: return !c.on(kL3ProtoMatch) || t->proto == node->protocol;
    default: return false;
  }
}

inline bool match_locality(const MatchContext &c, const fexa_node_t *node) {
  fexa_ip_locality_callback is_local = c.tree->locality_callback;
  if (is_local == nullptr) return true;
  const fexa_match_tuple_t *t = tuple_of(c, node);
  if (t == nullptr) return true;
  uint8_t version;
  if (t->eth_type == kEthIpv4)
    version = 4;
  else if (t->eth_type == kEthIpv6)
    version = 6;
  else
    return false;
  const uint8_t direction = node->qualifiers.direction;
  if (direction > FEXA_DIRECTION_SRC_AND_DST) return false;
  // Both addresses are asked about, source first, whenever the direction needs both.
  bool source = false, destination = false;
  if (direction != FEXA_DIRECTION_DST) source = is_local(t->shost, version, c.user) != 0;
  if (direction != FEXA_DIRECTION_SRC) destination = is_local(t->dhost, version, c.user) != 0;
  if (node->qualifiers.address == FEXA_ADDRESS_REMOTE) {
    source = !source;
    destination = !destination;
  }
  return by_direction(direction, source, destination);
}

FEXA_HOT bool match_primitive(const MatchContext &c, const fexa_node_t *node) {
  const fexa_match_input_t *in = c.input;
  switch (node->qualifiers.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
    case FEXA_ADDRESS_NET:
      return match_address(c, node);
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      return match_port(c, node);
    case FEXA_ADDRESS_PROTOCOL:
      return match_protocol(c, node);
    case FEXA_ADDRESS_VLAN:
      if (node->qualifiers.protocol != FEXA_PROTOCOL_LINK) return false;
      // "vlan" without an id asks for a tagged packet: one whose description carries an id.
      if (!node->vlan_id_defined) return in->vlan_ids[0] != 0 || in->vlan_ids[1] != 0;
      return in->vlan_ids[0] == node->vlan_id || in->vlan_ids[1] == node->vlan_id;
    case FEXA_ADDRESS_L7PROTO:
      if (!c.on(kL7ProtoMatch)) return true;
      return in->l7_protocols[0] == node->l7protocol || in->l7_protocols[1] == node->l7protocol;
    case FEXA_ADDRESS_CUSTOM:
      return c.tree->custom_callback != nullptr &&
             c.tree->custom_callback(node->custom_key, node->custom_value, c.user) != 0;
    case FEXA_ADDRESS_LOCAL:
    case FEXA_ADDRESS_REMOTE:
      return match_locality(c, node);
    case FEXA_ADDRESS_DEVICE:
      return node->device_id == in->device_id;
    case FEXA_ADDRESS_INTERFACE:
      return node->interface_id == in->interface_id;
    default:
      // MPLS and byte relations exist for hardware rules only.
      return false;
  }
}

}  // namespace fexa

// The index matcher: what index records can decide of a filter tree, the bitmap pre-match of a
// whole file, and the match of one digest record.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <tvx/bytes.h>

#include "index_match.h"
#include "zpak_index.h"

namespace {

bool is_ipv4_host_mask(uint32_t mask_network_order) { return mask_network_order == 0xFFFFFFFFu; }
bool is_ipv4_net24_mask(uint32_t mask_network_order) { return ntohl(mask_network_order) == 0xFFFFFF00u; }

bool all_ones(const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (bytes[i] != 0xFF) return false;
  return true;
}

int primitive_level(const fexa_node_t* node) {
  const fexa_qualifiers_t q = node->qualifiers;
  switch (q.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
    case FEXA_ADDRESS_NET:
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_IP:
          return is_ipv4_host_mask(node->mask) || is_ipv4_net24_mask(node->mask) ? INDEX_LEVEL_EXACT
                                                                                  : INDEX_LEVEL_APPROXIMATE;
        case FEXA_PROTOCOL_LINK:
          return INDEX_LEVEL_MAC;
        case FEXA_PROTOCOL_IP6:
          return all_ones(node->mask6, sizeof node->mask6) ? INDEX_LEVEL_EXACT : INDEX_LEVEL_APPROXIMATE;
        default:
          return INDEX_LEVEL_UNSUPPORTED;
      }
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_SCTP:
        case FEXA_PROTOCOL_TCP:
        case FEXA_PROTOCOL_UDP:
          return node->port_from == node->port_to ? INDEX_LEVEL_EXACT : INDEX_LEVEL_APPROXIMATE;
        default:
          return INDEX_LEVEL_UNSUPPORTED;
      }
    case FEXA_ADDRESS_PROTOCOL:
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY:
        case FEXA_PROTOCOL_LINK:
        case FEXA_PROTOCOL_IP:
        case FEXA_PROTOCOL_IP6:
          return INDEX_LEVEL_EXACT;
        default:
          return INDEX_LEVEL_UNSUPPORTED;
      }
    case FEXA_ADDRESS_VLAN:
      return INDEX_LEVEL_APPROXIMATE;
    case FEXA_ADDRESS_L7PROTO:
      return INDEX_LEVEL_EXACT;
    default:
      return INDEX_LEVEL_UNSUPPORTED;
  }
}

bool bit_set(const uint8_t* bitmap, uint32_t bit) { return (bitmap[bit / 8] >> (bit % 8)) & 1; }

// Whether any bit of [from, to] is set in the port bitmap.
bool any_port_set(const uint8_t* bitmap, uint16_t from, uint16_t to) {
  for (uint32_t port = from; port <= to; port++) {
    if ((port & 7) == 0 && port + 7 <= to) {
      if (bitmap[port / 8] != 0) return true;
      port += 7;
    } else if (bit_set(bitmap, port)) {
      return true;
    }
  }
  return false;
}

// The bitmaps summarise values that occur in the file, not which packet carries them, and not
// which tuple: each test below only rules a primitive out when the value it needs is absent.
bool address_can_match(const fexa_node_t* node, const index_bitmaps* b) {
  switch (node->qualifiers.protocol) {
    case FEXA_PROTOCOL_ANY:
    case FEXA_PROTOCOL_IP: {
      if (b->net24 == nullptr || b->host == nullptr) return true;
      const uint32_t address = ntohl(node->ip);
      if (is_ipv4_net24_mask(node->mask)) return bit_set(b->net24, (address >> 8) & 0xFFFF);
      if (is_ipv4_host_mask(node->mask)) return bit_set(b->host, address & 0xFFFFF);
      // A wider or narrower network covers hosts in more than one bit of either bitmap.
      return true;
    }
    case FEXA_PROTOCOL_LINK:
      if (b->mac == nullptr) return true;
      return bit_set(b->mac, uint32_t{node->mac[4]} << 8 | node->mac[5]);
    case FEXA_PROTOCOL_IP6:
      if (b->host == nullptr || !all_ones(node->mask6 + 12, 4)) return true;
      return bit_set(b->host, tvx::load_be32(node->ip6 + 12) & 0xFFFFF);
    default:
      return false;  // never true in software either (a GTP primitive, for one)
  }
}

bool port_can_match(const fexa_node_t* node, const index_bitmaps* b) {
  switch (node->qualifiers.protocol) {
    case FEXA_PROTOCOL_ANY:
    case FEXA_PROTOCOL_SCTP:
    case FEXA_PROTOCOL_TCP:
    case FEXA_PROTOCOL_UDP:
      break;
    default:
      return false;
  }
  if (b->port == nullptr) return true;
  const uint16_t from = ntohs(node->port_from), to = ntohs(node->port_to);
  return from <= to && any_port_set(b->port, from, to);
}

bool primitive_can_match(const fexa_node_t* node, const index_bitmaps* b) {
  const fexa_qualifiers_t q = node->qualifiers;
  // Whether inner tuples went into the bitmaps is the index writer's business; and while inner
  // matching is off, inner primitives hold for every packet.
  if (q.header == FEXA_HEADER_INNER) return true;
  const bool tests_direction = q.address == FEXA_ADDRESS_DEFAULT || q.address == FEXA_ADDRESS_HOST ||
                               q.address == FEXA_ADDRESS_NET || q.address == FEXA_ADDRESS_PORT ||
                               q.address == FEXA_ADDRESS_PORTRANGE;
  if (tests_direction && q.direction > FEXA_DIRECTION_SRC_AND_DST) return false;
  switch (q.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
    case FEXA_ADDRESS_NET:
      return address_can_match(node, b);
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE:
      return port_can_match(node, b);
    case FEXA_ADDRESS_L7PROTO:
      return b->l7 == nullptr || bit_set(b->l7, node->l7protocol & 0xFF);
    case FEXA_ADDRESS_MPLS:
    case FEXA_ADDRESS_RELATION:
      return false;  // never true in software
    default:
      // Protocols and VLANs leave no trace in the bitmaps; custom, locality, device and interface
      // primitives depend on what the caller's callbacks and inputs say.
      return true;
  }
}

bool bitmap_match_filter(const fexa_node_t* node, const index_bitmaps* b) {
  if (node == nullptr || node->type == FEXA_NODE_EMPTY || node->not_rule) return true;
  switch (node->type) {
    case FEXA_NODE_AND:
      return bitmap_match_filter(node->l, b) && bitmap_match_filter(node->r, b);
    case FEXA_NODE_OR:
      return bitmap_match_filter(node->l, b) || bitmap_match_filter(node->r, b);
    case FEXA_NODE_PRIMITIVE:
      return primitive_can_match(node, b);
    default:
      return false;
  }
}

bool has_negation(const fexa_node_t* node) {
  if (node == nullptr) return false;
  return node->not_rule || has_negation(node->l) || has_negation(node->r);
}

}  // namespace

namespace zpak {

bool index_filter_has_negation(const fexa_tree_t* tree) { return tree != nullptr && has_negation(tree->root); }

void report_digest_type(uint8_t type) { std::fprintf(stderr, "Invalid packet digest type %d", type); }

}  // namespace zpak

extern "C" {

int check_index_filter_constraints(const fexa_node_t* node) {
  if (node == nullptr || node->type == FEXA_NODE_EMPTY) return INDEX_LEVEL_EXACT;
  switch (node->type) {
    case FEXA_NODE_AND:
    case FEXA_NODE_OR:
      return check_index_filter_constraints(node->l) | check_index_filter_constraints(node->r);
    case FEXA_NODE_PRIMITIVE:
      return primitive_level(node);
    default:
      return INDEX_LEVEL_UNSUPPORTED;
  }
}

int bpf_parser_check_index_filter_constraints(const fexa_tree_t* tree, int* level) {
  const int found = tree == nullptr ? INDEX_LEVEL_EXACT : check_index_filter_constraints(tree->root);
  if (level != nullptr) *level = found;
  if (found == INDEX_LEVEL_EXACT) return 2;
  return found == INDEX_LEVEL_UNSUPPORTED ? 0 : 1;
}

int bpf_parser_bitmap_match_filter(const fexa_tree_t* tree, const index_bitmaps* bitmaps) {
  if (tree == nullptr || bitmaps == nullptr) return 1;
  return bitmap_match_filter(tree->root, bitmaps) ? 1 : 0;
}

int bpf_parser_indexed_packet_match_filter(const fexa_tree_t* tree, const uint8_t* record, uint32_t index_type,
                                           uint32_t index_version) {
  if (tree == nullptr) return 1;
  if (index_type > 1) {
    std::fprintf(stderr, "Invalid index type %d", static_cast<int>(index_type));
    return -1;
  }
  return zpak::match_digest(tree, record, index_type == 1, index_version == 5);
}

uint32_t index_record_stride(uint32_t version, uint32_t type, uint32_t flags) {
  if ((version != 5 && version != 7) || type > 1) return 0;
  const uint32_t digest = version == 5 ? (type == 1 ? ZPAK_INDEX_RECORD_V5_INNER : ZPAK_INDEX_RECORD_V5)
                                       : (type == 1 ? ZPAK_INDEX_RECORD_V7_INNER : ZPAK_INDEX_RECORD_V7);
  return digest + ((flags & ZPAK_INDEX_FLAG_TIMES) ? ZPAK_INDEX_RECORD_TIME : 0);
}

}  // extern "C"

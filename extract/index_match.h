// What the extraction asks of the index matcher beyond its public calls: the digest match in a
// form that inlines into the per-packet loop.
#pragma once

#include <cstdint>
#include <cstring>

#include <tvx/bytes.h>

#include "fexa.h"
#include "zpak_index.h"

namespace zpak {

// Whether any node of the tree is negated. Digest matching over-approximates several primitives
// (MAC addresses and the l3/l7 switches count as matched, IPv6 addresses compare 32 bits, VLAN
// tags are looked through); under a negation such an over-approximation turns into a wrong "no".
bool index_filter_has_negation(const fexa_tree_t* tree);

[[gnu::cold]] void report_digest_type(uint8_t type);

// The digest's tuple fields at their offsets in one record version.
struct TupleLayout {
  uint8_t type, proto, ports, addresses;
  bool type_in_low_nibble;
};

constexpr TupleLayout kOuterV5{2, 3, 8, 12, false};
constexpr TupleLayout kInnerV5{20, 21, 26, 30, false};
constexpr TupleLayout kOuterV7{2, 4, 8, 12, true};
constexpr TupleLayout kInnerV7{24, 26, 30, 34, true};

// Fills the tuple from the record; false for an unknown digest type. The IP protocol is taken for
// every IP digest: a protocol primitive must see it whether or not the packet had ports.
inline bool fill_tuple(fexa_match_tuple_t* t, const uint8_t* record, const TupleLayout& at, uint8_t* type_out) {
  uint8_t type = record[at.type];
  if (at.type_in_low_nibble) type &= 0x0F;
  *type_out = type;
  switch (type) {
    case ZPAK_DIGEST_NO_IP:
      return true;
    case ZPAK_DIGEST_IPV4:
    case ZPAK_DIGEST_IPV4_PORTS:
      t->eth_type = 0x0800;
      t->ip_version = 4;
      std::memcpy(t->shost, record + at.addresses, 4);
      std::memcpy(t->dhost, record + at.addresses + 4, 4);
      break;
    case ZPAK_DIGEST_IPV6:
    case ZPAK_DIGEST_IPV6_PORTS:
      t->eth_type = 0x86DD;
      t->ip_version = 6;
      std::memcpy(t->shost + 12, record + at.addresses, 4);
      std::memcpy(t->dhost + 12, record + at.addresses + 4, 4);
      break;
    default:
      report_digest_type(type);
      return false;
  }
  t->proto = record[at.proto];
  if (type == ZPAK_DIGEST_IPV4_PORTS || type == ZPAK_DIGEST_IPV6_PORTS) {
    std::memcpy(&t->sport, record + at.ports, 2);
    std::memcpy(&t->dport, record + at.ports + 2, 2);
  }
  return true;
}

// One digest record of an index of type 0 or 1 against the tree: 1 match, 0 no match, 2
// undetermined.
inline int match_digest(const fexa_tree_t* tree, const uint8_t* record, bool inner, bool v5) {
  fexa_match_input_t input;
  std::memset(&input, 0, sizeof input);
  if (v5) {
    input.vlan_ids[0] = tvx::load_host<uint16_t>(record + 4);
    input.vlan_ids[1] = tvx::load_host<uint16_t>(record + 6);
  } else {
    input.vlan_ids[0] = static_cast<uint16_t>(record[5] | (record[6] & 0x0F) << 8);
    input.vlan_ids[1] = static_cast<uint16_t>(record[6] >> 4 | record[7] << 4);
    input.l7_protocols[0] = tvx::load_host<uint16_t>(record + 20);
    input.l7_protocols[1] = tvx::load_host<uint16_t>(record + 22);
  }
  uint8_t type;
  if (!fill_tuple(&input.tuple, record, v5 ? kOuterV5 : kOuterV7, &type) || type == ZPAK_DIGEST_NO_IP) return 2;
  if (inner && !fill_tuple(&input.inner_tuple, record, v5 ? kInnerV5 : kInnerV7, &type)) return 2;
  return fexa_match(tree, &input) ? 1 : 0;
}

}  // namespace zpak

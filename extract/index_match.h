// What the extraction asks of the index matcher beyond its public calls.
#pragma once

#include "fexa.h"

namespace zpak {

// Whether any node of the tree is negated. Digest matching over-approximates several primitives
// (MAC addresses and the l3/l7 switches count as matched, IPv6 addresses compare 32 bits, VLAN
// tags are looked through); under a negation such an over-approximation turns into a wrong "no".
bool index_filter_has_negation(const fexa_tree_t* tree);

}  // namespace zpak

// A parsed tree prepared for matching: the tree turned into a flat list of tests, each with the
// test to go to when it holds and when it does not, so that a match runs down an array instead of
// chasing child pointers. Tests come in the tree's own order (left child first, the right child
// only when the left does not decide), so the callbacks see the calls a tree walk would make.
//
// The common primitives (IPv4 hosts and nets, ports and port ranges on the outer header) carry
// what they compare in the test itself; every other primitive is read from its node by
// match_primitive, as the tree walk reads it.
#pragma once

#include "fexa_internal.h"
#include "match_primitives.h"

namespace fexa {

enum TestKind : uint8_t {
  kTestPrimitive,    // match_primitive on `node`
  kTestIpv4Address,  // `ip` and `mask` against the outer addresses, by `direction`
  kTestPorts,        // `from`..`to` against the outer ports, by `direction`, after `ip_protocol`
  kTestIpv4Set,      // any of the set's addresses (an "or" of IPv4 primitives)
  kTestAlwaysTrue,
  kTestAlwaysFalse,
};

constexpr uint32_t kAccept = 0xFFFFFFFEu;
constexpr uint32_t kReject = 0xFFFFFFFFu;

struct Test {
  uint8_t kind;
  uint8_t direction;
  uint8_t ip_protocol;  // kTestPorts: the protocol a "tcp", "udp" or "sctp" port asks for, or 0
  uint32_t on_true;     // next test, or kAccept / kReject
  uint32_t on_false;
  union {
    const fexa_node_t *node;
    struct {
      uint32_t ip, mask;  // network order
    } v4;
    struct {
      uint16_t from, to;  // host order
    } ports;
    struct {
      uint32_t first, count;  // entries in the program's address arrays
    } set;
  };
};

// One allocation: this header, the tests, then the address arrays of all IPv4 sets.
struct Program {
  uint32_t tests;
  uint32_t addresses;
  Test *test;
  uint32_t *ip;  // network order
  uint32_t *mask;
  uint32_t *use_source;  // 1 when the entry looks at the source address
  uint32_t *use_destination;
};

// NULL when memory runs out (the tree is then walked instead).
Program *prepare_program(const fexa_node_t *root);
void release_program(Program *program);

FEXA_HOT bool match_ipv4_set(const Program &p, const Test &t, const fexa_match_tuple_t &tuple) {
  if (tuple.eth_type != kEthIpv4) return false;
  const uint32_t source = word_at(tuple.shost), destination = word_at(tuple.dhost);
  const uint32_t *ip = p.ip + t.set.first, *mask = p.mask + t.set.first;
  const uint32_t *use_source = p.use_source + t.set.first, *use_destination = p.use_destination + t.set.first;
  uint32_t hit = 0;
  for (uint32_t i = 0; i < t.set.count; i++)
    hit |= (uint32_t((source & mask[i]) == ip[i]) & use_source[i]) |
           (uint32_t((destination & mask[i]) == ip[i]) & use_destination[i]);
  return hit != 0;
}

FEXA_HOT bool run_test(const Program &p, const Test &t, const MatchContext &c) {
  const fexa_match_tuple_t &tuple = c.input->tuple;
  switch (t.kind) {
    case kTestIpv4Address:
      return tuple.eth_type == kEthIpv4 && by_direction(t.direction, (word_at(tuple.shost) & t.v4.mask) == t.v4.ip,
                                                        (word_at(tuple.dhost) & t.v4.mask) == t.v4.ip);
    case kTestPorts: {
      if (t.ip_protocol != 0 && c.on(kL3ProtoMatch) && tuple.proto != t.ip_protocol) return false;
      const uint16_t sport = ntohs(tuple.sport), dport = ntohs(tuple.dport);
      return by_direction(t.direction, t.ports.from <= sport && sport <= t.ports.to,
                          t.ports.from <= dport && dport <= t.ports.to);
    }
    case kTestPrimitive: return match_primitive(c, t.node);
    case kTestIpv4Set: return match_ipv4_set(p, t, tuple);
    case kTestAlwaysTrue: return true;
    default: return false;
  }
}

FEXA_HOT bool run_program(const Program &p, const MatchContext &c) {
  uint32_t at = 0;
  for (;;) {
    const Test &t = p.test[at];
    at = run_test(p, t, c) ? t.on_true : t.on_false;
    if (at >= kAccept) return at == kAccept;
  }
}

}  // namespace fexa

// Preparing and running the flat form of a tree (see program.h).
//
// The list is built back to front, so that when the code of a left child is written the first
// test of its right sibling, where the left child continues, is already known; there is no
// recursion, whatever the tree's height.
//
// A run of IPv4 host and net primitives joined by "or" becomes one test over all their addresses
// ("host a or b or c ..."): these primitives call nothing and change nothing, so testing them
// together gives what testing them one by one would, with one pass over a small array.
#include <algorithm>
#include <new>
#include <vector>

#include "program.h"

namespace fexa {

namespace {

// A primitive that may join an IPv4 set: an IPv4 address on the outer header, not negated, in one
// of the directions that are an "or" of source and destination.
bool joins_ipv4_set(const fexa_node_t *node) {
  if (node == nullptr || node->type != FEXA_NODE_PRIMITIVE || node->not_rule) return false;
  const fexa_qualifiers_t q = node->qualifiers;
  return q.address <= FEXA_ADDRESS_NET && (q.protocol == FEXA_PROTOCOL_ANY || q.protocol == FEXA_PROTOCOL_IP) &&
         q.header != FEXA_HEADER_INNER && q.direction <= FEXA_DIRECTION_SRC_OR_DST;
}

class Builder {
 public:
  Program *build(const fexa_node_t *root) {
    struct Task {
      const fexa_node_t *node;
      uint32_t on_true, on_false;
      bool true_is_front;  // the left child of an AND goes on at its sibling's first test
      bool false_is_front; // the left child of an OR likewise
    };
    std::vector<Task> tasks{{root, kAccept, kReject, false, false}};
    while (!tasks.empty()) {
      Task task = tasks.back();
      tasks.pop_back();
      if (task.true_is_front) task.on_true = front();
      if (task.false_is_front) task.on_false = front();
      const fexa_node_t *node = task.node;
      if (node == nullptr || node->type == FEXA_NODE_EMPTY) {
        emit(kTestAlwaysTrue, task.on_true, task.on_false);
        continue;
      }
      if (node->type != FEXA_NODE_PRIMITIVE && node->type != FEXA_NODE_AND && node->type != FEXA_NODE_OR) {
        emit(kTestAlwaysFalse, task.on_true, task.on_false);
        continue;
      }
      if (node->not_rule) std::swap(task.on_true, task.on_false);
      if (node->type == FEXA_NODE_PRIMITIVE) {
        reversed_.push_back(primitive_test(node, task.on_true, task.on_false));
      } else if (node->type == FEXA_NODE_AND) {
        tasks.push_back({node->l, 0, task.on_false, true, false});
        tasks.push_back({node->r, task.on_true, task.on_false, false, false});
      } else if (const fexa_node_t *rest; ipv4_set(node, task.on_true, task.on_false, &rest)) {
        if (rest != nullptr) tasks.push_back({rest, task.on_true, front(), false, false});
      } else {
        tasks.push_back({node->l, task.on_true, 0, false, true});
        tasks.push_back({node->r, task.on_true, task.on_false, false, false});
      }
    }
    return finish();
  }

 private:
  // Label of the test written last, which is the first of the code written so far.
  uint32_t front() const { return uint32_t(reversed_.size() - 1); }

  void emit(uint8_t kind, uint32_t on_true, uint32_t on_false) {
    Test t{};
    t.kind = kind;
    t.on_true = on_true;
    t.on_false = on_false;
    reversed_.push_back(t);
  }

  // The test of one primitive: its values carried in the test where it is one of the common
  // kinds, its node otherwise.
  static Test primitive_test(const fexa_node_t *node, uint32_t on_true, uint32_t on_false) {
    Test t{};
    t.on_true = on_true;
    t.on_false = on_false;
    t.kind = kTestPrimitive;
    t.node = node;
    const fexa_qualifiers_t q = node->qualifiers;
    if (q.header == FEXA_HEADER_INNER) return t;
    if (q.address <= FEXA_ADDRESS_NET && (q.protocol == FEXA_PROTOCOL_ANY || q.protocol == FEXA_PROTOCOL_IP)) {
      t.kind = kTestIpv4Address;
      t.direction = q.direction;
      t.v4.ip = node->ip;
      t.v4.mask = node->mask;
    } else if (q.address == FEXA_ADDRESS_PORT || q.address == FEXA_ADDRESS_PORTRANGE) {
      switch (q.protocol) {
        case FEXA_PROTOCOL_ANY: t.ip_protocol = 0; break;
        case FEXA_PROTOCOL_SCTP: t.ip_protocol = 132; break;
        case FEXA_PROTOCOL_TCP: t.ip_protocol = 6; break;
        case FEXA_PROTOCOL_UDP: t.ip_protocol = 17; break;
        default: return t;
      }
      t.kind = kTestPorts;
      t.direction = q.direction;
      t.ports.from = ntohs(node->port_from);
      t.ports.to = ntohs(node->port_to);
    }
    return t;
  }

  // From an OR node down its left spine of plain ORs, the right children that join an IPv4 set
  // (and the last left child when it joins too). With two or more, writes the set and returns in
  // `rest` what remains to be tested before it (NULL when nothing does).
  bool ipv4_set(const fexa_node_t *top, uint32_t on_true, uint32_t on_false, const fexa_node_t **rest) {
    std::vector<const fexa_node_t *> members;
    const fexa_node_t *node = top;
    *rest = top;
    while (joins_ipv4_set(node->r)) {
      members.push_back(node->r);
      const fexa_node_t *left = node->l;
      if (left != nullptr && left->type == FEXA_NODE_OR && !left->not_rule) {
        node = *rest = left;
        continue;
      }
      if (joins_ipv4_set(left)) {
        members.push_back(left);
        *rest = nullptr;
      } else {
        *rest = left;
      }
      break;
    }
    if (members.size() < 2) return false;
    const uint32_t first = uint32_t(ip_.size());
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      const fexa_node_t *m = *it;
      ip_.push_back(m->ip);
      mask_.push_back(m->mask);
      use_source_.push_back(m->qualifiers.direction != FEXA_DIRECTION_DST);
      use_destination_.push_back(m->qualifiers.direction != FEXA_DIRECTION_SRC);
    }
    Test t{};
    t.kind = kTestIpv4Set;
    t.on_true = on_true;
    t.on_false = on_false;
    t.set.first = first;
    t.set.count = uint32_t(members.size());
    reversed_.push_back(t);
    return true;
  }

  Program *finish() {
    const size_t tests = reversed_.size(), addresses = ip_.size();
    const size_t size = sizeof(Program) + tests * sizeof(Test) + 4 * addresses * sizeof(uint32_t);
    auto *program = static_cast<Program *>(memory().allocate(size));
    if (program == nullptr) return nullptr;
    program->tests = uint32_t(tests);
    program->addresses = uint32_t(addresses);
    program->test = reinterpret_cast<Test *>(program + 1);
    program->ip = reinterpret_cast<uint32_t *>(program->test + tests);
    program->mask = program->ip + addresses;
    program->use_source = program->mask + addresses;
    program->use_destination = program->use_source + addresses;
    // Forward order: label r of the reversed list is test (tests - 1 - r).
    auto forward = [&](uint32_t label) { return label >= kAccept ? label : uint32_t(tests - 1 - label); };
    for (size_t i = 0; i < tests; i++) {
      Test t = reversed_[tests - 1 - i];
      t.on_true = forward(t.on_true);
      t.on_false = forward(t.on_false);
      program->test[i] = t;
    }
    std::copy(ip_.begin(), ip_.end(), program->ip);
    std::copy(mask_.begin(), mask_.end(), program->mask);
    std::copy(use_source_.begin(), use_source_.end(), program->use_source);
    std::copy(use_destination_.begin(), use_destination_.end(), program->use_destination);
    return program;
  }

  std::vector<Test> reversed_;
  std::vector<uint32_t> ip_, mask_, use_source_, use_destination_;
};

}  // namespace

Program *prepare_program(const fexa_node_t *root) {
  try {
    return Builder().build(root);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void release_program(Program *program) { memory().release(program); }

}  // namespace fexa

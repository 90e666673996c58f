/*
 * Tests the intrusive doubly linked flow list, in which each flow embeds its own node and the list
 * keeps head, tail and count. The fixture builds four TCP flows with ids 1 to 4, each counted
 * once, and tests link their embedded nodes through the list calls. ids() walks the list in both
 * directions and checks that the walks agree with each other and with the count, and that the end
 * nodes have null outer links. TearDown frees directly every flow the list does not hold, then
 * lets cleanup release the rest, so each flow is freed exactly once however a test leaves the
 * list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vela_test_support.h"

using namespace vela_test;

namespace {

class ListTest : public ::testing::Test {
 protected:
  // Value-initialised, so head, tail and count start null and zero. Tests that assign {} drop
  // their nodes without freeing them; TearDown then frees those flows directly, because in_list no
  // longer finds them.
  tarvex_vela_list list{};
  std::vector<tarvex_vela_flow *> flows;

  void SetUp() override {
    for (uint16_t i = 0; i < 4; i++) {
      // Ports 1000 to 1003 give four distinct tuples, which the dump test prints as 1000 and 1001.
      tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", static_cast<uint16_t>(1000 + i), "10.0.0.2", 80));
      flow->id = i + 1;
      const struct timeval start = {0, 0};
      // One packet of 100 bytes in direction 0 at time 0. This is where the dump's "[100/0
      // bytes][1/0 pkts]" and "duration: 0 sec" come from.
      tarvex_vela_flow_count(flow, 0, &start, 100);
      flows.push_back(flow);
    }
  }
  void TearDown() override {
    /* Whatever the test left in the list is released through it. */
    for (tarvex_vela_flow *flow : flows)
      if (!in_list(flow)) tarvex_vela_flow_free(flow);
    // Runs after the loop because in_list reads the list; cleanup then releases every flow still
    // linked, and those flows were skipped above.
    tarvex_vela_list_cleanup(&list);
  }
  bool in_list(tarvex_vela_flow *flow) const {
    for (auto *n = list.head; n != nullptr; n = n->next)
      if (n->flow == flow) return true;
    return false;
  }
  // Ids are 1-based, as set in SetUp, so id 1 is flows[0]. The node lives inside the flow, so no
  // separate allocation is involved.
  tarvex_vela_list_node *node(int id) { return &flows[id - 1]->node; }
  /* Ids from head to tail, checking that both link directions agree with the count. */
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> forward, backward;
    for (auto *n = list.head; n != nullptr; n = n->next) forward.push_back(n->flow->id);
    // Inserting at the front while walking from the tail leaves backward in head-to-tail order, so
    // the two vectors can be compared directly.
    for (auto *n = list.tail; n != nullptr; n = n->prev) backward.insert(backward.begin(), n->flow->id);
    EXPECT_EQ(forward, backward) << "head-to-tail and tail-to-head walks disagree";
    EXPECT_EQ(forward.size(), list.count) << "count does not match the linked nodes";
    if (list.head != nullptr) {
      EXPECT_EQ(list.head->prev, nullptr);
    }
    if (list.tail != nullptr) {
      EXPECT_EQ(list.tail->next, nullptr);
    }
    return forward;
  }
};

TEST_F(ListTest, PrependPrependAppendGivesTwoOneThreeAndPopsTwo) {
  tarvex_vela_list_prepend(&list, node(1));
  tarvex_vela_list_prepend(&list, node(2));
  tarvex_vela_list_append(&list, node(3));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{2, 1, 3}));
  // After prepend 1, prepend 2 and append 3, the head is flow 2, which is flows[1]; pop_head
  // returns the flow and unlinks its node.
  EXPECT_EQ(tarvex_vela_list_pop_head(&list), flows[1]);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 3}));
  // get_next also takes from the head. Draining the last node must leave both head and tail null,
  // not only the count at zero.
  EXPECT_EQ(tarvex_vela_list_get_next(&list), flows[0]);
  EXPECT_EQ(tarvex_vela_list_get_next(&list), flows[2]);
  EXPECT_EQ(tarvex_vela_list_get_next(&list), nullptr);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
}

TEST_F(ListTest, RemoveFromEveryPosition) {
  struct Case {
    int build;  /* nodes 1..build appended */
    int remove;
    std::vector<uint64_t> left;
  };
  const Case cases[] = {
      {3, 1, {2, 3}}, /* head */
      {3, 2, {1, 3}}, /* middle */
      {3, 3, {1, 2}}, /* tail */
      {1, 1, {}},     /* only element */
  };
  for (const Case &c : cases) {
    // Each case starts from an empty list, and nodes 1 to build are appended anew.
    list = {};
    for (int i = 1; i <= c.build; i++) tarvex_vela_list_append(&list, node(i));
    tarvex_vela_list_remove(&list, node(c.remove));
    EXPECT_EQ(ids(), c.left) << "removing " << c.remove << " of " << c.build;
    // A removed node must have its own links cleared as well as being unlinked from its
    // neighbours.
    EXPECT_EQ(node(c.remove)->prev, nullptr);
    EXPECT_EQ(node(c.remove)->next, nullptr);
  }
  // The nodes still linked from the last case are dropped here, so TearDown frees them directly
  // rather than through cleanup.
  list = {};
}

TEST_F(ListTest, MovesToHeadAndTail) {
  for (int i = 1; i <= 3; i++) tarvex_vela_list_append(&list, node(i));
  // Both moves target the node already at that end, so the order must stay 1, 2, 3 and the links
  // must stay consistent.
  tarvex_vela_list_move_to_head(&list, node(1));
  tarvex_vela_list_move_to_tail(&list, node(3));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2, 3})) << "moving the head to the head or the tail to the tail";
  tarvex_vela_list_move_to_head(&list, node(2));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{2, 1, 3}));
  tarvex_vela_list_move_to_tail(&list, node(2));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 3, 2}));
}

TEST_F(ListTest, MergeCases) {
  tarvex_vela_list other{};
  tarvex_vela_list_append(&list, node(1));
  // Merging appends the source's nodes at the destination's tail and empties the source. An empty
  // source leaves the destination as it was.
  tarvex_vela_list_merge(&list, &other);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1})) << "an empty source changes nothing";

  tarvex_vela_list_append(&other, node(2));
  tarvex_vela_list_append(&other, node(3));
  tarvex_vela_list_merge(&list, &other);
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(other.count, 0u);
  EXPECT_EQ(other.head, nullptr);
  EXPECT_EQ(other.tail, nullptr);

  /* Into an empty destination: head, tail and count move over. */
  tarvex_vela_list empty{};
  // Into an empty destination, the source's head and tail become the destination's own.
  tarvex_vela_list_merge(&empty, &list);
  EXPECT_EQ(empty.head, node(1));
  EXPECT_EQ(empty.tail, node(3));
  EXPECT_EQ(empty.count, 3u);
  EXPECT_EQ(list.count, 0u);
  // The merged nodes are handed back to list so that TearDown's cleanup releases them; empty goes
  // out of scope without cleanup.
  list = empty;
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(ListTest, CleanupReleasesEveryFlow) {
  for (int i = 1; i <= 4; i++) tarvex_vela_list_append(&list, node(i));
  tarvex_vela_list_cleanup(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.head, nullptr);
  // Clearing the vector keeps TearDown from freeing these flows a second time.
  flows.clear(); /* released: the leak checker proves it */
}

TEST_F(ListTest, DumpPrintsEachFlowThenTheTally) {
  testing::internal::CaptureStdout();
  // Nothing is printed for an empty list, not even the tally line.
  tarvex_vela_list_dump_flows(&list, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "an empty list prints nothing";

  tarvex_vela_list_append(&list, node(1));
  tarvex_vela_list_append(&list, node(2));
  testing::internal::CaptureStdout();
  tarvex_vela_list_dump_flows(&list, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  // Each line shows the protocol, both endpoints, the per-direction bytes and packets, the vlan,
  // the TCP flags, the duration and the L7 name. The dumped/total tally comes last, with no
  // trailing newline.
  EXPECT_EQ(out,
            "[TCP] 10.0.0.1:1000 <-> 10.0.0.2:80 [100/0 bytes][1/0 pkts][vlan 0][TCP flags: 0/0][duration: 0 sec]"
            "[Unknown]\n"
            "[TCP] 10.0.0.1:1001 <-> 10.0.0.2:80 [100/0 bytes][1/0 pkts][vlan 0][TCP flags: 0/0][duration: 0 sec]"
            "[Unknown]\n"
            "2/2 flows dumped")
      << "flows are printed from head to tail";
}

}  // namespace

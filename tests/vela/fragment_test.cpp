/*
 * Exercises the IP fragment table: a power-of-two array of slots, found by a key sum plus the
 * datagram identification, probed linearly, with each entry expiring two seconds after its last
 * touch. The FragmentTable fixture gives each test an 8-slot table and frees it in TearDown. Its
 * find() builds a header at a given second and looks up or claims an entry, and slot() turns an
 * entry pointer back into an index. The tests cover sizing, probing, reuse and compaction of
 * expired slots, entry-to-flow bindings, and fragments of one datagram reaching a flow through a
 * Driver.
 */
#include <gtest/gtest.h>

#include "vela_test_support.h"

using namespace vela_test;

namespace {

// Only the second and a 100-byte length are set; zero-initialisation leaves the sub-second part at
// zero, so expiry depends on whole seconds alone.
tarvex_vela_pcap_pkthdr at(int64_t second) {
  tarvex_vela_pcap_pkthdr hdr{};
  hdr.ts.tv_sec = second;
  hdr.caplen = hdr.len = 100;
  return hdr;
}

class FragmentTable : public ::testing::Test {
 protected:
  // Eight slots give mask 7, so the home slot of key k below is k & 7.
  tarvex_vela_fragment_hash *table = tarvex_vela_fragment_hash_alloc(8);
  void TearDown() override { tarvex_vela_fragment_hash_free(table); }

  tarvex_vela_fragment_entry *find(uint32_t key, uint16_t id, int64_t second) {
    tarvex_vela_pcap_pkthdr hdr = at(second);
    return tarvex_vela_fragment_hash_find(table, key, id, &hdr);
  }
  // Subtracting the start of the slot array from the entry pointer gives its index.
  uint32_t slot(const tarvex_vela_fragment_entry *e) const { return static_cast<uint32_t>(e - table->slots); }
};

TEST(FragmentAlloc, SlotCountIsAPowerOfTwo) {
  // Each pair is a requested size and the expected slot count: sizes round up to a power of two,
  // so 9 gives 16, and 0 becomes one slot with mask 0.
  const uint32_t cases[][2] = {{8, 8}, {9, 16}, {65536, 65536}, {1, 1}, {0, 1}};
  for (const auto &c : cases) {
    tarvex_vela_fragment_hash *t = tarvex_vela_fragment_hash_alloc(c[0]);
    ASSERT_NE(t, nullptr) << c[0];
    EXPECT_EQ(t->slot_count, c[1]) << c[0];
    EXPECT_EQ(t->mask, c[1] - 1) << c[0];
    tarvex_vela_fragment_hash_free(t);
  }
}

TEST(FragmentAlloc, KeyIsTheHeaderSum) {
  // The key is a weighted sum: identification times 7, plus protocol, source, and destination
  // times 3, in unsigned arithmetic.
  EXPECT_EQ(tarvex_vela_fragment_key(0x1234, 17, 0x0A000001, 0x0A000002), 7u * 0x1234 + 17 + 0x0A000001 + 3u * 0x0A000002);
}

// A touch at second 10 sets expiry 12, and a touch at 11 moves it to 13. At 13 the entry counts as
// expired, so the lookup restarts it with zeroed counters and no flow.
TEST_F(FragmentTable, EntryLivesTwoSecondsFromItsLastTouch) {
  tarvex_vela_fragment_entry *e = find(21, 7, 10);
  ASSERT_NE(e, nullptr);
  // Key 21 and mask 7 give home slot 5.
  EXPECT_EQ(slot(e), 21u & 7) << "the first fragment claims its home slot";
  EXPECT_EQ(e->expiry, 12u);
  e->packets = 1;
  EXPECT_EQ(find(21, 7, 10), e);
  EXPECT_EQ(find(21, 7, 11), e) << "found again within the next second";
  EXPECT_EQ(e->expiry, 13u) << "each fragment refreshes the entry";
  EXPECT_EQ(e->packets, 1u);
  tarvex_vela_fragment_entry *late = find(21, 7, 13);
  EXPECT_EQ(late->packets, 0u) << "two seconds after the last touch the datagram starts over";
  EXPECT_EQ(late->flow, nullptr);
}

TEST_F(FragmentTable, SharedHomeSlotsProbeOnward) {
  // Keys 3, 11 and 19 all have home slot 3, so the second and third probe on to slots 4 and 5.
  tarvex_vela_fragment_entry *a = find(3, 1, 0), *b = find(3 + 8, 1, 0), *c = find(3 + 16, 2, 0);
  EXPECT_EQ(slot(a), 3u);
  EXPECT_EQ(slot(b), 4u);
  EXPECT_EQ(slot(c), 5u);
  EXPECT_EQ(find(3 + 8, 1, 1), b) << "found by probing past the first";
  // Entries match on key and identification, so key 3 with id 2 probes past slots 3 to 5 into slot
  // 6.
  EXPECT_EQ(slot(find(3, 2, 1)), 6u) << "same key, other identification: another entry";
}

TEST_F(FragmentTable, SameKeyAndIdentificationShareOneEntry) {
  // With id 5 and protocol 17: 35+17+10+3 = 65 and 35+17+7+6 = 65. Different address pairs thus
  // reach one key, and with equal ids one entry.
  uint32_t k1 = tarvex_vela_fragment_key(5, 17, 10, 1), k2 = tarvex_vela_fragment_key(5, 17, 7, 2);
  ASSERT_EQ(k1, k2);
  EXPECT_EQ(find(k1, 5, 0), find(k2, 5, 0));
}

TEST_F(FragmentTable, FullTableOfLiveEntriesHasNoRoom) {
  // All eight entries from second 0 expire at 2, so at second 1 no slot is free and the ninth key
  // gets null.
  for (uint32_t k = 0; k < 8; k++) ASSERT_NE(find(k, 1, 0), nullptr);
  EXPECT_EQ(find(100, 1, 1), nullptr);
  EXPECT_NE(find(100, 1, 2), nullptr) << "once they expire their slots are reused";
}

TEST_F(FragmentTable, LiveEntryMovesToAnEarlierExpiredSlotWithItsFlow) {
  // Key 10 also has home slot 2, so it probes on to slot 3.
  find(2, 1, 0);                                   /* slot 2, expires at 2 */
  tarvex_vela_fragment_entry *e = find(10, 9, 1);  /* slot 3, expires at 3 */
  ASSERT_EQ(slot(e), 3u);
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1, "10.0.0.2", 2));
  flow->id = 77;
  tarvex_vela_fragment_bind(e, flow);
  e->packets = 4;
  e->bytes = 400;

  // At second 2, slot 2 has expired, so the lookup moves the live entry from slot 3 back into it,
  // carrying flow, flow id and counters, and clears slot 3.
  tarvex_vela_fragment_entry *moved = find(10, 9, 2);
  EXPECT_EQ(slot(moved), 2u);
  EXPECT_EQ(moved->flow, flow);
  EXPECT_EQ(moved->flow_id, 77u);
  EXPECT_EQ(moved->packets, 4u);
  EXPECT_EQ(moved->bytes, 400u);
  EXPECT_EQ(flow->fragment, moved) << "the flow's binding follows its entry";
  EXPECT_EQ(e->flow, nullptr);
  EXPECT_EQ(e->expiry, 0u);
  EXPECT_EQ(find(10, 9, 3), moved);
  tarvex_vela_flow_free(flow);
  EXPECT_EQ(moved->flow, nullptr) << "releasing the flow unbinds its entry";
  EXPECT_EQ(moved->expiry, 0u);
}

// Keys 1, 9 and 17 fill slots 1 to 3 and all expire by second 5. Key 25 homes at 1 and reuses it,
// and slots 2 and 3 are freed because free slot 4 follows them.
TEST_F(FragmentTable, TrailingExpiredRunBeforeAFreeSlotIsCleared) {
  find(1, 1, 0);
  find(9, 1, 0);
  find(17, 1, 0);
  tarvex_vela_fragment_entry *e = find(25, 1, 5);
  EXPECT_EQ(slot(e), 1u) << "the first expired slot is reused";
  EXPECT_EQ(table->slots[2].in_use, 0u);
  EXPECT_EQ(table->slots[3].in_use, 0u);
}

TEST_F(FragmentTable, ExpiredRunInAFullTableIsKeptSoEntriesBehindItStayReachable) {
  /* Eight entries sharing home slot 4 fill slots 4..7 and 0..3. */
  for (uint32_t i = 0; i < 8; i++) find(4 + 8 * i, 1, 0);
  // Key 36 is the fifth to share home slot 4, so it wraps to slot 0. Touched at second 1, it
  // outlives the others, which expire at 2.
  tarvex_vela_fragment_entry *wrapped = find(4 + 8 * 4, 1, 1);
  ASSERT_EQ(slot(wrapped), 0u);
  wrapped->packets = 5;
  /* At second 2 only the entry in slot 0 is live. A datagram homed at 0 probes the whole table:
   * slot 1 becomes its entry and 2..7 are an expired run with no free slot after it. */
  tarvex_vela_fragment_entry *fresh = find(0 + 8 * 9, 1, 2);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(slot(fresh), 1u);
  // This lookup probes from slot 4 across the expired slots 5 to 7 and must still reach slot 0.
  tarvex_vela_fragment_entry *again = find(4 + 8 * 4, 1, 2);
  EXPECT_EQ(again->packets, 5u) << "the live entry behind the run was lost";
}

TEST_F(FragmentTable, RemoveRangeWraps) {
  for (uint32_t k = 0; k < 8; k++) find(k, 1, 0);
  // The range runs from 6 past the end to 1, clearing slots 6, 7, 0 and 1.
  tarvex_vela_fragment_hash_remove_range(table, 6, 1);
  const uint32_t in_use[8] = {0, 0, 1, 1, 1, 1, 0, 0};
  for (uint32_t s = 0; s < 8; s++) EXPECT_EQ(table->slots[s].in_use, in_use[s]) << "slot " << s;
}

TEST_F(FragmentTable, BindingsNeverDangle) {
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1, "10.0.0.2", 2));
  tarvex_vela_fragment_entry *first = find(1, 1, 0), *second = find(2, 2, 0);
  tarvex_vela_fragment_bind(first, flow);
  tarvex_vela_fragment_bind(second, flow);
  EXPECT_EQ(first->flow, nullptr) << "a flow follows one datagram at a time";
  EXPECT_EQ(flow->fragment, second);

  /* The expired entry is reused by another datagram: its old flow lets go of it. */
  tarvex_vela_fragment_entry *reused = find(2 + 8, 3, 5);
  EXPECT_EQ(reused, second);
  EXPECT_EQ(reused->flow, nullptr);
  EXPECT_EQ(flow->fragment, nullptr);

  // The flow is left bound when the table is freed; the table is nulled, so TearDown gets null.
  tarvex_vela_fragment_bind(find(3, 3, 5), flow);
  tarvex_vela_fragment_hash_free(table);
  table = nullptr;
  EXPECT_EQ(flow->fragment, nullptr) << "releasing the table detaches its flows";
  tarvex_vela_flow_free(flow);
}

/* Fragments of one datagram, as the packet path hands them over: every fragment goes through its
 * entry; the first one, which carries the ports, reaches the flow and binds it. */
TEST(FragmentFlows, LaterFragmentsJoinTheFirstFragmentsFlow) {
  // Runs the same fragment train from the client and from the server side.
  for (bool reply : {false, true}) {
    Driver d(1024);
    Packet client = tcp4("10.0.0.1", 5000, "10.0.0.2", 53, 10);
    // Protocol 17 is set so the packet matches the key computed below with protocol 17.
    client.proto = 17;
    tarvex_vela_flow *flow = d.account(client);
    Packet sender = reply ? client.reversed() : client;
    uint32_t direction = reply ? 1 : 0;
    uint16_t id = 0x4242;
    uint32_t key = tarvex_vela_fragment_key(id, 17, sender.saddr, sender.daddr);

    struct Fragment {
      int64_t second;
      bool first, last;
    };
    const Fragment train[] = {{10, true, false}, {10, false, false}, {11, false, true}};
    for (const Fragment &f : train) {
      tarvex_vela_pcap_pkthdr hdr = at(f.second);
      tarvex_vela_fragment_entry *entry = tarvex_vela_fragment_hash_find(d.table->fragment_hash, key, id, &hdr);
      ASSERT_NE(entry, nullptr);
      // Account returns 0 for the first fragment, which has no flow bound yet, and 1 for later
      // fragments, which count on the bound flow.
      int accounted = tarvex_vela_fragment_account(entry, &hdr, sender.saddr, 100, f.last);
      EXPECT_EQ(accounted, f.first ? 0 : 1) << "only fragments after the first count through the entry";
      if (f.first) {
        uint32_t dir;
        EXPECT_EQ(d.account(sender.at(f.second), &dir), flow);
        EXPECT_EQ(dir, direction);
        tarvex_vela_fragment_bind(entry, flow);
        EXPECT_EQ(flow->fragment, entry);
      }
      if (f.last) {
        EXPECT_EQ(entry->flow, nullptr) << "the last fragment releases the entry";
        EXPECT_EQ(entry->expiry, 0u);
        EXPECT_EQ(flow->fragment, nullptr);
      }
      EXPECT_EQ(entry->packets, f.first ? 1u : (f.last ? 3u : 2u));
    }
    const tarvex_vela_flow_dir_value &dir = tarvex_vela_flow_get_value(flow)->direction[direction];
    // Forward: the creating packet, the first fragment through d.account and two later fragments
    // give 4. In reply, creation counts in direction 0, leaving 3.
    EXPECT_EQ(dir.pkts, reply ? 3u : 4u) << "creating packet plus three fragments";
    EXPECT_EQ(dir.last.tv_sec, 11);

    /* A straggler two seconds after the last touch reaches no flow. */
    tarvex_vela_pcap_pkthdr late = at(13);
    tarvex_vela_fragment_entry *entry = tarvex_vela_fragment_hash_find(d.table->fragment_hash, key, id, &late);
    EXPECT_EQ(tarvex_vela_fragment_account(entry, &late, sender.saddr, 100, 0), 0);
    EXPECT_EQ(dir.pkts, reply ? 3u : 4u);
  }
}

}  // namespace

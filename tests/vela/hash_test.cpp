/*
 * Tests the flow tables: separate IPv4 and IPv6 hashes of power-of-two buckets with a capacity,
 * lookups that match a packet in either direction, and the ways flows leave. Flows leave by idle
 * timeout, by active lifetime, as slices, by LRU overflow, when a lookup passes them while idle,
 * and by flush. Driver owns a table built from a size and optional idle and lifetime timeouts, and
 * its recorder collects delivered exports. account() looks up or creates the packet's flow; feed()
 * is used where exports must appear as packets arrive. Decoded holds a packet's match data, whose
 * bucket tests overwrite to force flows into one chain.
 */
#include <gtest/gtest.h>

#include "vela_test_support.h"

using namespace vela_test;

namespace {

constexpr uint32_t kSmallTable = 16; /* under 100 buckets: only the LRU sweep expires flows */
// Large enough to have a bucket sweep, with 163 buckets per scan.
constexpr uint32_t kLargeTable = 1 << 14;

// Each n gives a distinct destination address and source port, so every n is a separate flow; the
// port repeats every 50000.
Packet nth_flow(uint32_t n, int64_t sec) {
  Packet p = tcp4("10.0.0.1", 1000, "10.1.0.0", 80, sec);
  p.daddr += n;
  p.sport = static_cast<uint16_t>(1000 + n % 50000);
  return p;
}

TEST(FlowHash, AllocSizesBucketsCapacityAndScanSlice) {
  struct Case {
    uint32_t size, buckets, capacity, per_scan;
  };
  // Buckets round the size up to a power of two and capacity is twice the requested size, so
  // 300000 gives 600000. The per-scan values fit bucket count divided by 100, at most 4096: 262144
  // gives 2621.
  const Case cases[] = {
      {64, 64, 128, 0},           /* fewer than 100 buckets: no bucket sweep */
      {100, 128, 200, 1},
      {524288, 524288, 1048576, 4096},
      {300000, 524288, 600000, 4096},
      {262144, 262144, 524288, 2621},
  };
  for (const Case &c : cases) {
    tarvex_vela_hash *hash = tarvex_vela_hash_alloc(c.size, 30);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->bucket_count, c.buckets) << c.size;
    EXPECT_EQ(hash->mask, c.buckets - 1) << c.size;
    EXPECT_EQ(hash->capacity, c.capacity) << c.size;
    EXPECT_EQ(hash->buckets_per_scan, c.per_scan) << c.size;
    EXPECT_EQ(hash->idle_timeout, 30u);
    tarvex_vela_hash_free(hash);
  }
}

TEST(FlowHash, BothDirectionsFindTheSameRecord) {
  const Packet cases[] = {
      tcp4("10.0.0.1", 1234, "10.0.0.2", 80),
      tcp6("2001:db8::1", 1234, "2001:db8:ffff::2", 443),
      tcp6("fe80::1", 53, "fe80::1", 53), /* same address and port on both sides */
  };
  for (const Packet &p : cases) {
    Driver d(1024);
    // Starting at 9 shows that the lookup writes the direction.
    uint32_t dir = 9;
    tarvex_vela_flow *flow = d.account(p, &dir);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(dir, 0u);
    EXPECT_EQ(d.account(p.reversed().at(1), &dir), flow) << "reply of " << (p.v6 ? "IPv6" : "IPv4");
    // In the fe80 case both orderings give the same key, so the forward match wins and the
    // direction stays 0.
    EXPECT_EQ(dir, p.sport == p.dport && p.saddr6 == p.daddr6 ? 0u : 1u) << "forward pairing is tried first";
    EXPECT_EQ(d.account(p.at(2), &dir), flow);
    EXPECT_EQ(dir, 0u);
    EXPECT_EQ(d.table->stats.flows_created, 1u);
    EXPECT_EQ(d.table->stats.active_flows, 1u);
    const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
    EXPECT_EQ(v->direction[0].pkts + v->direction[1].pkts, 3u);
    EXPECT_EQ((p.v6 ? d.table->ipv6_hash : d.table->ipv4_hash)->count, 1u);
  }
}

TEST(FlowHash, KeyFieldsThatSeparateFlowsAndOneThatDoesNot) {
  Driver d(1024);
  Packet base = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  tarvex_vela_flow *flow = d.account(base);
  Packet other_vlan = base;
  other_vlan.vlan = 7;
  Packet other_port = base;
  other_port.dport = 81;
  EXPECT_NE(d.account(other_vlan), flow) << "the VLAN id is part of the key";
  EXPECT_NE(d.account(other_port), flow);
  Packet udp = base;
  udp.proto = 17;
  /* The protocol is part of the bucket sum: put the UDP packet in the TCP flow's bucket. */
  Decoded tcp_decoded(base, d.table);
  Decoded udp_decoded(udp, d.table);
  // The UDP lookup walks the TCP flow's bucket and still matches it, so the protocol only steers
  // bucket choice.
  udp_decoded.m.bucket = tcp_decoded.m.bucket;
  EXPECT_EQ(tarvex_vela_hash_find(d.table, d.table->ipv4_hash, &udp_decoded.m), flow)
      << "the protocol is not compared";
}

TEST(FlowHash, CapacityRefusesNewFlowsAndCountsNoRoom) {
  Driver d(2); /* IPv4 hash: 2 buckets, room for 4 flows; IPv6 hash: room for 2 */
  for (uint32_t n = 0; n < 4; n++) ASSERT_NE(d.account(nth_flow(n, 0)), nullptr) << n;
  // The fifth distinct flow exceeds capacity 4 and is refused; the refusal is counted once in
  // err_no_room.
  EXPECT_EQ(d.account(nth_flow(4, 0)), nullptr);
  EXPECT_EQ(d.table->stats.err_no_room, 1u);
  EXPECT_EQ(d.table->ipv4_hash->count, 4u);
  EXPECT_EQ(d.table->stats.active_flows, 4u);
  EXPECT_NE(d.account(nth_flow(2, 0).reversed()), nullptr) << "known flows are still found";
  EXPECT_EQ(d.table->stats.err_no_room, 1u);

  Decoded extra(nth_flow(9, 0), d.table);
  // Adding straight to a full hash returns 0; the refused flow stays with the caller, which frees
  // it.
  tarvex_vela_flow *refused = tarvex_vela_flow_new(&extra.m, nullptr, 0);
  EXPECT_EQ(tarvex_vela_hash_add(d.table->ipv4_hash, refused), 0);
  tarvex_vela_flow_free(refused);

  // The IPv6 hash holds two flows, so a third is refused and err_no_room reaches 2.
  for (uint32_t n = 0; n < 2; n++) ASSERT_NE(d.account(tcp6("2001:db8::1", static_cast<uint16_t>(n), "::2", 1)), nullptr);
  EXPECT_EQ(d.account(tcp6("2001:db8::1", 7, "::2", 1)), nullptr);
  EXPECT_EQ(d.table->stats.err_no_room, 2u);
}

TEST(FlowHash, MaxLookupDepthIsTheLongestUnsuccessfulWalk) {
  Driver d(1024);
  /* Five flows forced into one bucket. */
  for (uint32_t n = 0; n < 5; n++) {
    Decoded dec(nth_flow(n, 0), d.table);
    dec.m.bucket = 3;
    ASSERT_NE(tarvex_vela_hash_new_flow(d.table, d.table->ipv4_hash, &dec.m), nullptr);
  }
  Decoded miss(nth_flow(99, 0), d.table);
  miss.m.bucket = 3;
  // The miss walks all five chained flows, setting the hash's max_lookup_depth to 5.
  EXPECT_EQ(tarvex_vela_hash_find(d.table, d.table->ipv4_hash, &miss.m), nullptr);
  Decoded hit(nth_flow(4, 0), d.table);
  hit.m.bucket = 3;
  EXPECT_NE(tarvex_vela_hash_find(d.table, d.table->ipv4_hash, &hit.m), nullptr);
  EXPECT_EQ(d.table->ipv4_hash->max_lookup_depth, 5u);
  EXPECT_EQ(d.table->stats.max_lookup_depth, 0u) << "refreshed only when the statistics are read";
  EXPECT_EQ(tarvex_vela_get_stats(d.table)->max_lookup_depth, 5u);
  d.table->ipv6_hash->max_lookup_depth = 8;
  EXPECT_EQ(tarvex_vela_get_stats(d.table)->max_lookup_depth, 8u) << "the larger of the two hashes";
}

/* One flow last seen at second 100; two other flows keep talking every second. The idle flow must
 * leave exactly when it has been idle for more than the timeout, whoever else is active. */
TEST(FlowExpiry, IdleFlowLeavesAtTheRightSecondNotEarlier) {
  // Runs at both sizes: the small table expires only through the LRU sweep, the large one also
  // through the bucket sweep. Last seen at 100 with timeout 30, the flow must leave at 131.
  for (uint32_t size : {kSmallTable, kLargeTable}) {
    Driver d(size, 30);
    Packet a = tcp4("10.0.0.1", 1, "10.0.0.9", 80), b = tcp4("10.0.0.2", 2, "10.0.0.9", 80);
    Packet idle = tcp4("10.0.0.3", 3, "10.0.0.9", 80);
    d.feed(a.at(100));
    d.feed(b.at(100));
    tarvex_vela_flow *quiet = d.feed(idle.at(100));
    uint64_t quiet_id = tarvex_vela_flow_get_id(quiet);
    for (int64_t s = 101; s <= 130; s++) {
      d.feed(a.at(s));
      d.feed(b.at(s));
    }
    EXPECT_TRUE(d.recorder.exports.empty()) << "exported before 131 in a table of " << size;
    d.feed(b.at(131));
    d.feed(a.at(131));
    ASSERT_EQ(d.recorder.exports.size(), 1u) << "not exported at 131 in a table of " << size;
    EXPECT_EQ(d.recorder.exports[0].id, quiet_id);
    EXPECT_EQ(d.recorder.exports[0].status, static_cast<uint32_t>(TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT));
    EXPECT_EQ(d.table->stats.active_flows, 2u);
  }
}

TEST(FlowExpiry, HousekeepingWithoutPacketsExportsIdleFlows) {
  Driver d(kLargeTable, 30);
  // Flows with n mod 3 equal to s are last seen at 100+s: 34 at second 100 and 33 each at 101 and
  // 102.
  for (uint32_t s = 0; s < 3; s++)
    for (uint32_t n = s; n < 100; n += 3) d.account(nth_flow(n, 100 + s));
  // At 131 only the flows from second 100 are idle beyond 30; at 133 all are.
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 131), 1);
  EXPECT_EQ(d.recorder.exports.size(), 34u) << "flows last seen at 100 only";
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 133), 1);
  EXPECT_EQ(d.recorder.exports.size(), 100u);
  EXPECT_EQ(d.table->stats.active_flows, 0u);
  EXPECT_EQ(d.table->ipv4_hash->count, 0u);
  EXPECT_EQ(d.table->ipv4_hash->lru.count, 0u);
}

TEST(FlowExpiry, LifetimeExportsAsActiveTimeoutAndStartsAFreshFlow) {
  // Lifetime 120: packets at seconds 0 to 120 make 121 in one flow, and the packet at 121 ends it
  // as an active timeout and opens a new flow.
  Driver d(kSmallTable, 30, 120);
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  tarvex_vela_flow *flow = d.feed(p.at(0));
  uint64_t id = tarvex_vela_flow_get_id(flow);
  for (int64_t s = 1; s <= 120; s++) ASSERT_EQ(d.feed(p.at(s)), flow) << "second " << s;
  EXPECT_TRUE(d.recorder.exports.empty());
  tarvex_vela_flow *fresh = d.feed(p.at(121));
  ASSERT_EQ(d.recorder.exports.size(), 1u) << "delivered by the housekeeping of second 121";
  EXPECT_EQ(d.recorder.exports[0].id, id);
  EXPECT_EQ(d.recorder.exports[0].status, static_cast<uint32_t>(TARVEX_VELA_FLOW_STATUS_ACTIVE_TIMEOUT));
  EXPECT_EQ(d.recorder.exports[0].pkts0, 121u);
  EXPECT_NE(tarvex_vela_flow_get_id(fresh), id);
  EXPECT_EQ(d.table->stats.flows_created, 2u);
  EXPECT_EQ(d.table->stats.active_flows, 1u);
}

TEST(FlowExpiry, PacketOlderThanItsFlowIsNoTimeout) {
  Driver d(kSmallTable, 30, 120);
  tarvex_vela_flow_set_flow_slicing(d.table, 10);
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  tarvex_vela_flow *flow = d.account(p.at(50));
  // A packet one second before the flow's start is neither a slice nor a timeout.
  EXPECT_EQ(d.account(p.reversed().at(49)), flow) << "reordered by a second: same flow, no export";
  EXPECT_EQ(d.table->ipv4_hash->exported.count, 0u);
  EXPECT_EQ(d.table->stats.flows_created, 1u);
}

TEST(FlowExpiry, SlicesAreTakenOnTheSliceTimeout) {
  Driver d(kSmallTable, 30, 1000);
  tarvex_vela_flow_set_flow_slicing(d.table, 10);
  EXPECT_EQ(d.table->ipv4_hash->slice_timeout, 10u);
  EXPECT_EQ(d.table->ipv6_hash->slice_timeout, 10u);
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  std::vector<int64_t> slice_seconds;
  // Slices come due at 11 and 21, splitting packets into seconds 0 to 10 and 11 to 20.
  for (int64_t s = 0; s <= 25; s++) {
    size_t before = d.table->ipv4_hash->exported.count;
    d.account(p.at(s));
    if (d.table->ipv4_hash->exported.count > before) slice_seconds.push_back(s);
  }
  EXPECT_EQ(slice_seconds, (std::vector<int64_t>{11, 21}));
  // Slices wait on the exported list until this housekeeping delivers them to the recorder.
  tarvex_vela_housekeeping(d.table, 25);
  ASSERT_EQ(d.recorder.exports.size(), 2u);
  for (const Export &e : d.recorder.exports) {
    EXPECT_TRUE(e.slice);
    EXPECT_EQ(e.status, static_cast<uint32_t>(TARVEX_VELA_FLOW_STATUS_SLICE_TIMEOUT));
  }
  EXPECT_EQ(d.recorder.exports[0].pkts0, 11u) << "seconds 0-10";
  EXPECT_EQ(d.recorder.exports[1].pkts0, 10u) << "seconds 11-20";
  EXPECT_EQ(d.table->stats.active_flows, 1u) << "slicing keeps the flow";
}

TEST(FlowExpiry, QuietFlowGivesNoSliceAndDoesNotKeepHousekeepingBusy) {
  // Idle timeout 300 keeps the flow alive, so only slicing can export it.
  Driver d(kLargeTable, 300, 1000);
  tarvex_vela_flow_set_flow_slicing(d.table, 10);
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  d.account(p.at(0));
  d.account(p.at(5));
  for (uint32_t s = 20; s < 40; s++) tarvex_vela_housekeeping(d.table, s);
  ASSERT_EQ(d.recorder.exports.size(), 1u) << "one slice for the packets of seconds 0-5, then nothing";
  EXPECT_EQ(d.recorder.exports[0].pkts0, 2u);
  /* A full round of the bucket sweep over the quiet flow finds nothing to do... */
  tarvex_vela_hash *hash = d.table->ipv4_hash;
  uint32_t found = 0;
  // bucket_count / buckets_per_scan + 1 calls visit every bucket at least once.
  for (uint32_t i = 0; i <= hash->bucket_count / hash->buckets_per_scan; i++)
    found += tarvex_vela_hash_check_expired_flows(d.table, hash, 50);
  EXPECT_EQ(found, 0u) << "a flow with nothing to slice counted as work";
  /* ...so a second housekeeping call in the same second has nothing to do. */
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 60), 1);
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 60), 0);
}

TEST(FlowExpiry, HousekeepingTwiceInOneSecond) {
  Driver d(kSmallTable, 30);
  // A flow last seen at 100 is not idle at 110 but is at 131 with timeout 30.
  d.account(tcp4("10.0.0.1", 1, "10.0.0.2", 2, 100));
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 110), 1);
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 110), 0) << "nothing found: the second is done";

  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 131), 1);
  EXPECT_EQ(d.recorder.exports.size(), 1u);
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 131), 1) << "something was exported: the second is looked at again";
  EXPECT_EQ(tarvex_vela_housekeeping(d.table, 131), 0);
}

TEST(FlowExpiry, LruSweepEvictsLiveFlowsBehindMoreIdleOnesThanTheLimit) {
  struct Case {
    uint32_t idle, live;
    size_t idle_exported, overflowed;
  };
  // Harvest limit 2048: 3000 idle flows exceed it and the 10 live ones behind them leave as table
  // overflow; 2000 do not, and the live ones stay.
  const Case cases[] = {{3000, 10, 3000, 10}, {2000, 10, 2000, 0}};
  for (const Case &c : cases) {
    Driver d(1 << 13, 30);
    for (uint32_t n = 0; n < c.idle; n++) d.account(nth_flow(n, 0));
    /* Live flows arrive while the others are not idle yet, so no lookup exports them early. */
    for (uint32_t n = 0; n < c.live; n++) d.account(nth_flow(c.idle + n, 20));
    uint32_t visited = tarvex_vela_hash_harvest_expired_flows(d.table, d.table->ipv4_hash, 35, 2048);
    tarvex_vela_deliver_exports(d.table);
    EXPECT_EQ(d.recorder.count_status(TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT), c.idle_exported) << c.idle;
    EXPECT_EQ(d.recorder.count_status(TARVEX_VELA_FLOW_STATUS_TABLE_OVERFLOW), c.overflowed) << c.idle;
    EXPECT_EQ(visited, c.idle_exported + c.overflowed) << c.idle;
    EXPECT_EQ(d.table->ipv4_hash->count, c.idle + c.live - visited);
  }
}

TEST(FlowExpiry, IdleFlowsPassedOverByALookupAreExported) {
  Driver d(kLargeTable, 30);
  Decoded old(nth_flow(1, 0), d.table), young(nth_flow(2, 100), d.table);
  // Both go to bucket 5; the young lookup at second 100 passes the old flow, idle for 100 seconds,
  // and moves it to the exported list.
  old.m.bucket = young.m.bucket = 5;
  tarvex_vela_hash_new_flow(d.table, d.table->ipv4_hash, &old.m);
  EXPECT_EQ(tarvex_vela_hash_find(d.table, d.table->ipv4_hash, &young.m), nullptr);
  EXPECT_EQ(d.table->ipv4_hash->exported.count, 1u);
  EXPECT_EQ(d.table->ipv4_hash->count, 0u);
  EXPECT_EQ(d.table->stats.active_flows, 0u);
}

TEST(FlowFlush, ExportsEveryFlowAsForcedEnd) {
  enum class Callback { none, per_flow, list };
  for (Callback cb : {Callback::none, Callback::per_flow, Callback::list}) {
    Driver d(kLargeTable, 30);
    // Per-flow callback only in the per_flow case; otherwise none is set here.
    tarvex_vela_set_flow_export_callback(d.table, cb == Callback::per_flow ? Recorder::on_flow : nullptr,
                                         &d.recorder);
    if (cb == Callback::list) tarvex_vela_set_flow_list_export_callback(d.table, Recorder::on_list, &d.recorder);
    for (uint32_t n = 0; n < 3000; n++) d.account(nth_flow(n, 10));
    d.account(tcp6("2001:db8::1", 1, "2001:db8::2", 2, 10));
    // Flush must not change last_housekeeping.
    uint32_t last_housekeeping = d.table->last_housekeeping;
    tarvex_vela_flush(d.table);
    EXPECT_EQ(d.table->ipv4_hash->count + d.table->ipv6_hash->count, 0u);
    EXPECT_EQ(d.table->stats.active_flows, 0u);
    EXPECT_EQ(d.table->last_housekeeping, last_housekeeping);
    if (cb == Callback::none) {
      EXPECT_TRUE(d.recorder.exports.empty()); /* released: the leak checker proves it */
    } else {
      ASSERT_EQ(d.recorder.exports.size(), 3001u);
      EXPECT_EQ(d.recorder.count_status(TARVEX_VELA_FLOW_STATUS_FORCED_END), 3001u);
      // The IPv6 flow is created last and gets id 3000, so it is delivered last.
      EXPECT_EQ(d.recorder.exports.back().id, 3000u) << "IPv4 exports first, then IPv6";
    }
    if (cb == Callback::list) {
      EXPECT_EQ(d.recorder.list_calls, 1u);
      tarvex_vela_flush(d.table);
      EXPECT_EQ(d.recorder.list_calls, 2u) << "a flush calls the list callback even with nothing to give";
    }
  }
}

TEST(FlowFlush, FlowsTheListCallbackLeavesAreReleased) {
  Driver d(kSmallTable, 30);
  // The callback frees only the first flow it is given; flush must release the other four and
  // empty the export list.
  tarvex_vela_set_flow_list_export_callback(
      d.table, [](tarvex_vela_list *list, void *) { tarvex_vela_flow_free(tarvex_vela_list_get_next(list)); },
      nullptr);
  for (uint32_t n = 0; n < 5; n++) d.account(nth_flow(n, 0));
  tarvex_vela_flush(d.table);
  EXPECT_EQ(d.table->export_list.count, 0u);
  EXPECT_EQ(d.table->export_list.head, nullptr); /* the other four: the leak checker proves it */
}

TEST(FlowHash, WalkVisitsEveryFlowUntilTold) {
  Driver d(kSmallTable);
  for (uint32_t n = 0; n < 10; n++) d.account(nth_flow(n, 0));
  int seen = 0;
  // The walk stops when the callback returns nonzero, here on the fourth flow.
  tarvex_vela_hash_walk(d.table->ipv4_hash, [](tarvex_vela_flow *, void *u) { return static_cast<int>(++*static_cast<int *>(u) == 4); },
                        &seen);
  EXPECT_EQ(seen, 4);
  seen = 0;
  // Always returning 0 lets the walk visit all ten flows.
  tarvex_vela_hash_walk(d.table->ipv4_hash, [](tarvex_vela_flow *, void *u) { return ++*static_cast<int *>(u) * 0; },
                        &seen);
  EXPECT_EQ(seen, 10);
}

}  // namespace

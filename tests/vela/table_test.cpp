/*
 * Tests the flow table's lifecycle: how creation sizes the hashes and fills in defaults, how
 * teardown treats flows still waiting for export or bound to fragment entries, who owns the DPI
 * handle and what replacing it does, how protocol loads rebuild the rule arrays, and how DPI calls
 * behave with no library at all. The tests read the table's internal fields directly. Packets go
 * through the support header's Driver, Decoded and Recorder helpers, and DPI results come from
 * FakeDpi's script. Checks that need the DPI library missing, or pages made unreadable, run in a
 * child process through EXPECT_EXIT, because both change the whole process.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "frames.h"
#include "vela_test_support.h"

using namespace vela_test;

namespace {

/* Runs the check in a fresh process whose DPI library cannot be loaded (the loader decides once
 * per process, so this cannot happen in-process once anything loaded it). The check returns "" when
 * it holds, else what went wrong. Must come before anything in the test loads the library: the
 * fresh process runs the test again up to this call. */
inline void expect_without_dpi_library(const std::function<std::string()> &check) {
  // The threadsafe style re-runs the test binary in the child, filtered to this test, from the
  // test's start up to this EXPECT_EXIT. That is why nothing may load the DPI library earlier in
  // the test: the child would load it too before the path is overridden.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the child the environment variable is overwritten after the support header's static
  // initializer has set it to the scripted library, so the first load attempt finds nothing. The
  // check's reason goes to stderr so a failing exit shows it, and the empty pattern accepts any
  // stderr output.
  EXPECT_EXIT(
      {
        setenv("LEMRA_LIB_PATH", "/nonexistent/liblemra.so", 1);
        std::string why = check();
        fprintf(stderr, "%s", why.c_str());
        fflush(nullptr);
        _exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}


// Each case is what creation must pick for one max_flows. IPv4 buckets are the next power of two
// at or above it (1000 gives 1024, 4000000 gives 4194304). IPv6 gets half that, and fragment slots
// an eighth. Zero selects the default of 524288, and every count stays at least 1.
TEST(TableCreate, SizesFollowMaxFlows) {
  struct Case {
    uint32_t max_flows, v4_buckets, v6_buckets, fragment_slots;
  };
  const Case cases[] = {
      {0, 524288, 262144, 65536},
      {4000000, 4194304, 2097152, 524288},
      {1000, 1024, 512, 128},
      {1, 1, 1, 1}, /* still usable: one bucket and one slot each */
  };
  for (const Case &c : cases) {
    tarvex_vela_table *t = tarvex_vela_create_table(0, c.max_flows, 0, 0, 0);
    ASSERT_NE(t, nullptr) << c.max_flows;
    EXPECT_EQ(t->ipv4_hash->bucket_count, c.v4_buckets) << c.max_flows;
    EXPECT_EQ(t->ipv6_hash->bucket_count, c.v6_buckets) << c.max_flows;
    EXPECT_EQ(t->fragment_hash->slot_count, c.fragment_slots) << c.max_flows;
    // The IPv4 hash holds up to twice as many flows as it has buckets: 1000 gives 1024 buckets and
    // room for 2048.
    EXPECT_EQ(t->ipv4_hash->capacity, 2 * c.v4_buckets) << c.max_flows;
    tarvex_vela_destroy_table(t);
  }
}

TEST(TableCreate, DefaultsAndGivenSettings) {
  // The last argument is 0x10010, and only its low 16 bits, 0x0010 = 16, become user_bytes. Idle
  // and lifetime of 0 select the defaults checked below.
  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_DECODE_TUNNELS, 1000, 0, 0, 0x10010);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->idle_timeout, 30u);
  EXPECT_EQ(t->lifetime_timeout, 120u);
  // Each hash keeps its own copy of the table's idle timeout, which is what lookups use when
  // expiring flows on their way.
  EXPECT_EQ(t->ipv4_hash->idle_timeout, 30u);
  EXPECT_EQ(t->ipv6_hash->idle_timeout, 30u);
  EXPECT_EQ(t->user_bytes, 16) << "only the low 16 bits of the user bytes";
  EXPECT_EQ(t->flags, static_cast<uint32_t>(TARVEX_VELA_DECODE_TUNNELS));
  EXPECT_EQ(t->dpi.min_tcp_packets, 12);
  EXPECT_EQ(t->dpi.min_udp_packets, 5);
  // Housekeeping runs at the latest once a million packets have passed within one second.
  EXPECT_EQ(t->housekeeping_countdown, 1000000u);
  EXPECT_EQ(t->lemra_handle, nullptr);
  const tarvex_vela_stats zero{};
  EXPECT_EQ(memcmp(tarvex_vela_get_stats(t), &zero, sizeof(zero)), 0) << "a fresh table counts nothing";
  EXPECT_EQ(tarvex_vela_get_stats(t), &t->stats) << "the live block, not a copy";
  // Five added and two taken away leave three active flows.
  tarvex_vela_table_inc_active_flows(t, 5);
  tarvex_vela_table_dec_active_flows(t, 2);
  EXPECT_EQ(t->stats.active_flows, 3u);
  tarvex_vela_set_default_action(t, TARVEX_VELA_ACTION_DISCARD);
  EXPECT_EQ(t->default_action, TARVEX_VELA_ACTION_DISCARD);
  tarvex_vela_destroy_table(t);

  // Non-zero timeouts are kept as given, and the IPv6 hash receives the given idle timeout as
  // well.
  t = tarvex_vela_create_table(0, 1000, 45, 600, 0);
  EXPECT_EQ(t->idle_timeout, 45u);
  EXPECT_EQ(t->lifetime_timeout, 600u);
  EXPECT_EQ(t->ipv6_hash->idle_timeout, 45u);
  tarvex_vela_destroy_table(t);
}

TEST(TableCreate, L7DetectionNeedsTheDpiLibrary) {
  // In the child, asking for L7 detection with no DPI library must make creation fail rather than
  // hand back a table without detection.
  expect_without_dpi_library([] {
    return tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 1000, 0, 0, 0) == nullptr ? ""
                                                                                         : "no DPI library, yet a table";
  });

  // FakeDpi resets its counters and installs its script before the table is created, so the
  // table's handle comes from the script's init_module.
  FakeDpi dpi;
  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION | TARVEX_VELA_DPI_EXTRA_DISSECTION, 1000, 0,
                                                  0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->lemra_handle, nullptr);
  EXPECT_EQ(t->owns_lemra_handle, 1);
  // The script reports 200 protocols, which need 8 bits, so each rule array is indexed by two
  // 8-bit protocol ids: 256 × 256 = 65536 entries.
  EXPECT_EQ(t->protocol_bits, 8) << "200 protocols: rule arrays of 256 x 256";
  EXPECT_EQ(t->rules.size, 65536u);
  EXPECT_NE(t->rules.filter, nullptr);
  EXPECT_NE(t->rules.shunt, nullptr);
  EXPECT_EQ(t->dpi.extra_dissection, 1);
  EXPECT_EQ(FakeDpi::handles_alive, 1);
  tarvex_vela_destroy_table(t);
  EXPECT_EQ(FakeDpi::handles_alive, 0) << "the table releases the handle it created";

  // Extra dissection asked for without L7 detection is dropped, and no handle is made: the live
  // handle count stays at 0.
  t = tarvex_vela_create_table(TARVEX_VELA_DPI_EXTRA_DISSECTION, 1000, 0, 0, 0);
  EXPECT_EQ(t->dpi.extra_dissection, 0) << "extra dissection needs L7 detection";
  EXPECT_EQ(FakeDpi::handles_alive, 0);
  tarvex_vela_destroy_table(t);
}

TEST(TableCreate, FlowsCarryTheTablesUserArea) {
  tarvex_vela_table *t = tarvex_vela_create_table(0, 1000, 0, 0, 32);
  Decoded d(tcp4("10.0.0.1", 1, "10.0.0.2", 2), t);
  tarvex_vela_flow *flow = tarvex_vela_hash_new_flow(t, t->ipv4_hash, &d.m);
  ASSERT_NE(flow, nullptr);
  ASSERT_NE(tarvex_vela_flow_get_value(flow)->user, nullptr);
  // The write covers exactly the 32 user bytes, so a bounds checker flags any shorter allocation
  // and a leak checker flags a user area the teardown forgets.
  memset(tarvex_vela_flow_get_value(flow)->user, 0xAB, 32); /* the leak and bounds checkers watch this */
  // Flow ids start at 0 and next_flow_id moves past each one handed out.
  EXPECT_EQ(tarvex_vela_flow_get_id(flow), 0u);
  EXPECT_EQ(t->next_flow_id, 1u);
  tarvex_vela_destroy_table(t);
}

/* Flows that left their hash before the table was destroyed, and were never delivered. */
TEST(TableDestroy, WaitingExportsAreDeliveredOrReleased) {
  enum class Callback { none, per_flow, list };
  // All three ways of receiving exports are tried: none, per-flow, and list. The per-flow callback
  // the Driver installed is replaced with nullptr in the none and list cases.
  for (Callback cb : {Callback::none, Callback::per_flow, Callback::list}) {
    auto *d = new Driver(1024, 30);
    Recorder recorder;
    tarvex_vela_set_flow_export_callback(d->table, cb == Callback::per_flow ? Recorder::on_flow : nullptr, &recorder);
    if (cb == Callback::list) tarvex_vela_set_flow_list_export_callback(d->table, Recorder::on_list, &recorder);
    /* An old flow and a new packet in one bucket: the lookup exports the old one on its way. */
    Decoded old(tcp4("10.0.0.1", 1, "10.0.0.2", 2, 0), d->table), young(tcp4("10.0.0.3", 1, "10.0.0.4", 2, 100), d->table);
    // Forcing both packets into bucket 9 makes the lookup of the young packet at second 100 walk
    // past the old flow from second 0. That flow has been idle more than 30 seconds, so the lookup
    // moves it to the hash's exported list.
    old.m.bucket = young.m.bucket = 9;
    tarvex_vela_hash_new_flow(d->table, d->table->ipv4_hash, &old.m);
    tarvex_vela_hash_find(d->table, d->table->ipv4_hash, &young.m);
    ASSERT_EQ(d->table->ipv4_hash->exported.count, 1u);
    // Destroying the table is the first chance to deliver that flow. With a callback the recorder
    // receives and frees it; without one the table must release it itself.
    delete d;
    if (cb == Callback::none)
      EXPECT_TRUE(recorder.exports.empty()); /* released: the leak checker proves it */
    else
      EXPECT_EQ(recorder.exports.size(), 1u);
  }
}

TEST(TableDestroy, FlowsQueuedForAnExporterThatNeverStartedAreReleased) {
  tarvex_vela_table *t = tarvex_vela_create_table(0, 1000, 0, 0, 0);
  // The three flows are put straight on the export queue, with the queued count kept in step, as
  // if they were waiting to be sent.
  for (uint16_t n = 0; n < 3; n++) {
    tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", n, "10.0.0.2", 2));
    tarvex_vela_list_append(&t->export_state.queue, &flow->node);
    t->export_state.queued++;
  }
  EXPECT_EQ(tarvex_vela_housekeeping(t, 5), 1);
  // Housekeeping at second 5 leaves all three on the queue, so only the teardown can release them.
  EXPECT_EQ(t->export_state.queue.count, 3u) << "a stopped exporter sends nothing";
  tarvex_vela_destroy_table(t); /* the leak checker proves the three are released */
}

/* The application still holds a slice when the table goes; the slice's parent was bound to a
 * fragment entry. Releasing the slice afterwards releases the parent too, and must not reach into
 * the fragment table that no longer exists. */
TEST(TableDestroy, SliceHeldByTheApplicationOutlivesTheTable) {
  FakeDpi dpi;
  auto *d = new Driver(1024, 30, 1000, TARVEX_VELA_L7_DETECTION);
  // Slicing every 10 seconds lets the flow be cut into a slice that shares the parent's DPI state.
  tarvex_vela_flow_set_flow_slicing(d->table, 10);
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  tarvex_vela_flow *flow = d->account(p.at(0));
  ASSERT_NE(tarvex_vela_flow_get_lemra_handle(flow), nullptr);
  tarvex_vela_pcap_pkthdr hdr{};
  hdr.ts.tv_sec = 0;
  // Looking up fragment ids 1 and 1 at time 0 claims a fresh entry, which is then bound to the
  // parent flow.
  tarvex_vela_fragment_entry *entry = tarvex_vela_fragment_hash_find(d->table->fragment_hash, 1, 1, &hdr);
  tarvex_vela_fragment_bind(entry, flow);
  // The slice lands on the hash's exported list. Popping it there keeps it from delivery, so the
  // test holds it as an application would.
  ASSERT_EQ(tarvex_vela_hash_export_flow_slice(d->table, d->table->ipv4_hash, flow), 1);
  tarvex_vela_flow *slice = tarvex_vela_list_pop_head(&d->table->ipv4_hash->exported);
  ASSERT_NE(slice, nullptr);

  // The teardown frees the fragment table, which must first unbind the parent from its entry. The
  // DPI state is not freed yet because the slice still refers to it.
  delete d;
  EXPECT_EQ(FakeDpi::states_freed, 0) << "the slice keeps the shared state alive";
  EXPECT_EQ(flow->fragment, nullptr) << "the gone fragment table let go of the parent";
  // Freeing the slice releases the parent and their shared state. The handle count is already 0
  // because the teardown released the table's own handle.
  tarvex_vela_flow_free(slice);
  EXPECT_EQ(FakeDpi::states_freed, 1);
  EXPECT_EQ(FakeDpi::handles_alive, 0);
}

TEST(TableDestroy, ExportedFlowLetsGoOfItsFragmentEntry) {
  auto *d = new Driver(1024, 30);
  // With no callback, the exported flow stays on the exported list instead of being delivered.
  tarvex_vela_set_flow_export_callback(d->table, nullptr, nullptr);
  tarvex_vela_flow *flow = d->account(tcp4("10.0.0.1", 1234, "10.0.0.2", 80, 0));
  tarvex_vela_pcap_pkthdr hdr{};
  tarvex_vela_fragment_entry *entry = tarvex_vela_fragment_hash_find(d->table->fragment_hash, 1, 1, &hdr);
  tarvex_vela_fragment_bind(entry, flow);
  flow->value.status = TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT;
  // Exporting an idle-timed-out flow breaks its fragment binding on both sides, the flow's pointer
  // and the entry's.
  tarvex_vela_hash_export_flow(d->table, d->table->ipv4_hash, flow);
  EXPECT_EQ(flow->fragment, nullptr);
  EXPECT_EQ(entry->flow, nullptr) << "later fragments must not count into a flow the receiver owns";
  // Popping the flow takes it out of the table's hands, so it is freed only after the table is
  // gone.
  tarvex_vela_flow *held = tarvex_vela_list_pop_head(&d->table->ipv4_hash->exported);
  ASSERT_EQ(held, flow);
  delete d;
  tarvex_vela_flow_free(held);
}

TEST(TableExport, UndetectedFlowsAreGuessedAndAnnouncedAtExport) {
  FakeDpi dpi;
  // Idle 30 seconds, and lifetime 0, which gives the default of 120.
  Driver d(1024, 30, 0, TARVEX_VELA_L7_DETECTION);
  struct Seen {
    int calls = 0;
    // Both pointers start as non-null markers, so the nullptr checks below prove the callback
    // overwrote them.
    const uint8_t *packet = reinterpret_cast<const uint8_t *>(1);
    const tarvex_vela_packet_metadata *metadata = reinterpret_cast<const tarvex_vela_packet_metadata *>(1);
  } seen;
  tarvex_vela_set_l7_detected_callback(
      d.table,
      [](const uint8_t *packet, const tarvex_vela_packet_metadata *metadata, tarvex_vela_flow *, void *user) {
        auto *s = static_cast<Seen *>(user);
        s->calls++;
        s->packet = packet;
        s->metadata = metadata;
      },
      &seen);
  // The script's guess for an undetected flow is master 0, application 7, category 0.
  FakeDpi::guess = {0, 7, 0};
  d.account(tcp4("10.0.0.1", 1234, "10.0.0.2", 80, 0));
  // At second 40 the flow from second 0 has been idle longer than 30 seconds and is exported.
  // Being undetected, it is first guessed and announced with no packet and no metadata.
  tarvex_vela_housekeeping(d.table, 40);
  ASSERT_EQ(d.recorder.exports.size(), 1u);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.packet, nullptr);
  EXPECT_EQ(seen.metadata, nullptr);
  EXPECT_EQ(FakeDpi::states_freed, 1) << "the exported flow was released by the recorder";
}

TEST(TableVersion, TextAndNumbers) {
  char text[32];
  // The buffer is filled with 'x' first, so EXPECT_STREQ also proves the call wrote the
  // terminating NUL.
  memset(text, 'x', sizeof(text));
  EXPECT_EQ(tarvex_vela_version(text), 0x80600u);
  EXPECT_STREQ(text, "8.6.0.231023");
  EXPECT_EQ(tarvex_vela_api_version(), 53u);
}

TEST(TableDpi, CallersHandleReplacesTheTablesOwn) {
  FakeDpi dpi;
  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 1000, 0, 0, 0);
  ASSERT_NE(t, nullptr);
  void *own = tarvex_vela_get_lemra_handle(t);
  ASSERT_NE(own, nullptr);
  // A rule set before the swap shows that the rule arrays are rebuilt without losing entries.
  t->rules.filter[7] = TARVEX_VELA_ACTION_DISCARD;

  void *callers = FakeDpi::alloc_handle();
  ASSERT_EQ(FakeDpi::handles_alive, 2);
  // Taking the caller's handle releases the one the table created, leaving only the caller's
  // alive, and clears the ownership mark.
  EXPECT_EQ(tarvex_vela_set_lemra_handle(t, callers), 0);
  EXPECT_EQ(FakeDpi::handles_alive, 1) << "the table released the handle it had created";
  EXPECT_EQ(tarvex_vela_get_lemra_handle(t), callers);
  EXPECT_EQ(t->owns_lemra_handle, 0);
  EXPECT_EQ(t->rules.filter[7], TARVEX_VELA_ACTION_DISCARD) << "rules survive the rebuild";

  // Installing the handle already in use succeeds and changes nothing.
  EXPECT_EQ(tarvex_vela_set_lemra_handle(t, callers), 0) << "the same handle again";
  // A null handle is refused with -1, and the current handle stays installed.
  EXPECT_EQ(tarvex_vela_set_lemra_handle(t, nullptr), -1);
  EXPECT_EQ(tarvex_vela_get_lemra_handle(t), callers);
  tarvex_vela_destroy_table(t);
  // The table never releases a handle it did not create.
  EXPECT_EQ(FakeDpi::handles_alive, 1) << "the caller's handle outlives the table";
  FakeDpi::free_handle(callers);
}

/* Per-flow states belong to the handle they have been detecting with: when the table lets go of
 * that handle, its flows still detecting finish with it, as at export. */
TEST(TableDpi, ReplacedHandleLeavesNoFlowDetecting) {
  using namespace frames;
  FakeDpi dpi;
  void *callers = FakeDpi::alloc_handle();
  {
    tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 1024, 0, 0, 0);
    ASSERT_NE(t, nullptr);
    int announced = 0;
    tarvex_vela_set_l7_detected_callback(
        t,
        [](const uint8_t *packet, const tarvex_vela_packet_metadata *, tarvex_vela_flow *, void *user) {
          if (packet == nullptr) ++*static_cast<int *>(user);
        },
        &announced);
    // A single TCP SYN, so the flow is created but the script's default all-zero detect result
    // leaves it undetected.
    const Bytes frame = eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1234, 80, 1, 1, 0x02));
    tarvex_vela_pcap_pkthdr hdr{};
    hdr.ts.tv_sec = 5;
    hdr.caplen = hdr.len = static_cast<uint32_t>(frame.size());
    tarvex_vela_ext_pkthdr ext{};
    tarvex_vela_process(t, frame.data(), &hdr, &ext);
    tarvex_vela_flow *flow = t->current_flow;
    ASSERT_EQ(flow->l7_done, 0u);
    // From here the script's give-up result is master protocol 9, and protocol 9 has a discard
    // rule.
    FakeDpi::giveup = {0, 9, 0};
    t->rules.filter[9] = TARVEX_VELA_ACTION_DISCARD;

    // Replacing the handle makes every flow still detecting give up with the old handle before it
    // goes. The flow gets the guess flag and the rules for protocol 9, and is announced with a
    // null packet.
    ASSERT_EQ(tarvex_vela_set_lemra_handle(t, callers), 0);
    EXPECT_EQ(FakeDpi::handles_alive, 1) << "the table's own handle is gone";
    EXPECT_EQ(flow->l7_done, 1u) << "the flow finished detecting with it";
    EXPECT_EQ(flow->value.l7_protocol.master_protocol, 9);
    EXPECT_EQ(flow->value.flags & TARVEX_VELA_FLOW_FLAG_L7_GUESS, TARVEX_VELA_FLOW_FLAG_L7_GUESS);
    EXPECT_EQ(tarvex_vela_flow_get_action(flow), TARVEX_VELA_ACTION_DISCARD) << "its L7 rules applied";
    EXPECT_EQ(announced, 1);

    // The next packet of the same flow returns the discard action, and the DPI process call count
    // does not change, so the finished state is never given to the new handle.
    const int seen = FakeDpi::packets_seen;
    EXPECT_EQ(tarvex_vela_process(t, frame.data(), &hdr, &ext), TARVEX_VELA_ACTION_DISCARD);
    EXPECT_EQ(t->current_flow, flow);
    EXPECT_EQ(FakeDpi::packets_seen, seen) << "its state never meets the new handle";
    tarvex_vela_destroy_table(t);
  }
  FakeDpi::free_handle(callers);
}

TEST(TableDpi, OwnHandleHandedBackStaysAlive) {
  FakeDpi dpi;
  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 1000, 0, 0, 0);
  ASSERT_NE(t, nullptr);
  // Handing back the table's own handle is treated like the same-handle case: it is neither
  // released nor disowned.
  EXPECT_EQ(tarvex_vela_set_lemra_handle(t, tarvex_vela_get_lemra_handle(t)), 0);
  EXPECT_EQ(FakeDpi::handles_alive, 1) << "not released and kept";
  tarvex_vela_destroy_table(t);
  EXPECT_EQ(FakeDpi::handles_alive, 0) << "the table still releases the handle it made";
}

TEST(TableDpi, HandleInstalledLaterTurnsDetectionOn) {
  FakeDpi dpi;
  // The extra-dissection flag alone is dropped at creation. Installing a handle later sets L7
  // detection, builds the 65536-entry rule arrays and turns extra dissection back on.
  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_DPI_EXTRA_DISSECTION, 1000, 0, 0, 0);
  void *callers = FakeDpi::alloc_handle();
  ASSERT_EQ(tarvex_vela_set_lemra_handle(t, callers), 0);
  EXPECT_EQ(t->flags, static_cast<uint32_t>(TARVEX_VELA_L7_DETECTION | TARVEX_VELA_DPI_EXTRA_DISSECTION));
  EXPECT_EQ(t->rules.size, 65536u);
  EXPECT_EQ(t->protocol_bits, 8);
  EXPECT_EQ(t->dpi.extra_dissection, 1);
  tarvex_vela_destroy_table(t);
  EXPECT_EQ(FakeDpi::handles_alive, 1);
  FakeDpi::free_handle(callers);
}

TEST(TableDpi, CustomProtocolsRebuildTheRuleArrays) {
  FakeDpi dpi;
  tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 1000, 0, 0, 0);
  // The rule byte at index 100 is set before the rebuild to check where it ends up.
  t->rules.shunt[100] = 9;
  FakeDpi::protocols_after_load = 300;
  // Debug output is switched on so the table prints the new protocol count to stdout.
  tarvex_vela_debug();
  testing::internal::CaptureStdout();
  EXPECT_EQ(tarvex_vela_load_lemra_protocols(t, "/etc/custom.protos"), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[VELA] The number of supported protocols is now 300\n");
  // 300 protocols need 9 bits, so each array grows to 512 × 512 entries.
  EXPECT_EQ(t->rules.size, 512u * 512u);
  EXPECT_EQ(t->protocol_bits, 9);
  EXPECT_EQ(t->rules.shunt[100], 9) << "bytes keep their positions";

  // A negative loader result is passed back unchanged, and the script leaves the protocol count
  // alone, so the arrays keep their size.
  FakeDpi::load_result = -5;
  FakeDpi::protocols_after_load = 1000;
  EXPECT_EQ(tarvex_vela_load_lemra_protocols(t, "/etc/bad.protos"), -5) << "the library's result unchanged";
  EXPECT_EQ(t->rules.size, 512u * 512u);

  FakeDpi::load_result = 3;
  EXPECT_EQ(tarvex_vela_load_lemra_categories(t, "/etc/hosts.categories"), 3);
  EXPECT_EQ(FakeDpi::loaded, (std::vector<std::string>{"/etc/custom.protos", "/etc/bad.protos",
                                                        "/etc/hosts.categories"}));

  FakeDpi::ids = {{"HTTP", 7}};
  EXPECT_EQ(tarvex_vela_l7_protocol_id(t, "HTTP"), 7);
  // A name the library does not know maps to id 0.
  EXPECT_EQ(tarvex_vela_l7_protocol_id(t, "NoSuch"), 0);
  tarvex_vela_l7_protocol l7 = {7, 91, 0};
  char name[32];
  // The name comes from the script's formatter, given master 7 and application 91.
  EXPECT_STREQ(tarvex_vela_l7_protocol_name(t, &l7, name, sizeof(name)), "P7.91");
  tarvex_vela_destroy_table(t);
}

/* What the DPI calls of a table without DPI handle answer: "" when each fails cleanly, else the
 * calls that did not. */
std::string calls_without_dpi_handle(bool library) {
  // Each failed expectation appends the call's name and "; ", so an empty string means every call
  // behaved.
  std::string failed;
  auto expect = [&failed](bool ok, const char *call) {
    if (!ok) failed += std::string(call) + "; ";
  };
  tarvex_vela_table *t = tarvex_vela_create_table(0, 1000, 0, 0, 0);
  tarvex_vela_l7_protocol l7 = {7, 91, 0};
  char name[32];
  expect(tarvex_vela_get_lemra_handle(t) == nullptr, "get handle");
  expect(tarvex_vela_load_lemra_protocols(t, "/etc/custom.protos") == -1, "load protocols");
  expect(tarvex_vela_load_lemra_categories(t, "/etc/hosts.categories") == -1, "load categories");
  expect(strcmp(tarvex_vela_l7_protocol_name(t, &l7, name, sizeof(name)), "Unknown") == 0, "protocol name");
  expect(tarvex_vela_l7_protocol_id(t, "HTTP") == 0, "protocol id");
  expect(tarvex_vela_load_configuration(t, "/dev/null") == -1, "load configuration");
  // Only without the library must installing a handle fail and leave the flags and handle
  // untouched. With the library, installing a handle turns detection on, as the test of a
  // later-installed handle shows.
  if (!library) {
    int marker = 0;
    expect(tarvex_vela_set_lemra_handle(t, &marker) == -1, "set handle");
    expect(t->flags == 0, "nothing changed: flags");
    expect(tarvex_vela_get_lemra_handle(t) == nullptr, "nothing changed: handle");
  }
  tarvex_vela_destroy_table(t);
  return failed;
}

TEST(TableDpi, WithoutTheLibraryEveryCallFailsCleanly) {
  // It runs once in a child with no DPI library, then in this process with the library loaded but
  // a table created without L7 detection.
  expect_without_dpi_library([] { return calls_without_dpi_handle(false); });
  FakeDpi dpi;
  EXPECT_EQ(calls_without_dpi_handle(true), "") << "table without L7 detection";
}

TEST(TableDebug, SwitchStaysOn) {
  // Calling the debug switch a second time leaves it on rather than toggling it.
  tarvex_vela_debug();
  EXPECT_EQ(tarvex_vela_debug_enabled(), 1);
  tarvex_vela_debug();
  EXPECT_EQ(tarvex_vela_debug_enabled(), 1);
}

}  // namespace

namespace {

/* The exit code of the check below: 0 when it holds. */
int destroy_a_table_with_most_of_its_pages_fenced_off() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto resident_pages = [&](const void *start, size_t bytes) {
    // mincore fills one byte per page, and its low bit marks a page as resident.
    std::vector<unsigned char> in_core((bytes + page - 1) / page);
    // On failure the count is ~0, so the sum checked below is non-zero and the test fails.
    if (mincore(const_cast<void *>(start), bytes, in_core.data()) != 0) return size_t(~0);
    size_t n = 0;
    for (unsigned char c : in_core) n += c & 1;
    return n;
  };
  // A max_flows of 0 gives the default sizes, the largest arrays any test here creates.
  tarvex_vela_table *t = tarvex_vela_create_table(0, 0, 0, 0, 0);
  if (t == nullptr) return 2;
  tarvex_vela_hash *v4 = t->ipv4_hash, *v6 = t->ipv6_hash;
  tarvex_vela_fragment_hash *fragments = t->fragment_hash;
  const size_t v4_bytes = v4->bucket_count * sizeof(tarvex_vela_flow *);
  const size_t v6_bytes = v6->bucket_count * sizeof(tarvex_vela_flow *);
  const size_t slot_bytes = fragments->slot_count * sizeof(tarvex_vela_fragment_entry);
  // After creation, not one page of the bucket arrays or fragment slots may be resident.
  if (resident_pages(v4->buckets, v4_bytes) + resident_pages(v6->buckets, v6_bytes) +
          resident_pages(fragments->slots, slot_bytes) !=
      0) {
    fprintf(stderr, "creation touched the bucket or fragment pages\n");
    return 3;
  }

  /* A few flows of each family, one of them bound to a fragment entry. */
  const tarvex_vela_ext_pkthdr ext{};
  // Eight IPv4 and eight IPv6 TCP flows at second 5, each with its own source port.
  for (uint16_t i = 0; i < 8; i++) {
    for (const Packet &p : {tcp4("10.0.0.1", uint16_t(1000 + i), "10.0.0.2", 80, 5),
                            tcp6("2001:db8::1", uint16_t(1000 + i), "2001:db8::2", 443, 5)}) {
      const frames::Bytes frame = frame_of(p);
      tarvex_vela_pcap_pkthdr hdr{};
      hdr.ts.tv_sec = p.sec;
      hdr.caplen = hdr.len = static_cast<uint32_t>(frame.size());
      tarvex_vela_process(t, frame.data(), &hdr, &ext);
    }
  }
  tarvex_vela_pcap_pkthdr hdr{};
  hdr.ts.tv_sec = 5;
  tarvex_vela_fragment_entry *entry = tarvex_vela_fragment_hash_find(fragments, 12345, 7, &hdr);
  // The flow at the head of the IPv4 LRU list is the one bound to the fragment entry.
  tarvex_vela_flow *bound = v4->lru.head->flow;
  tarvex_vela_fragment_bind(entry, bound);

  /* Everything else goes unreadable. */
  auto fence_off = [&](void *start, size_t bytes, const std::vector<const void *> &used) {
    auto *base = static_cast<uint8_t *>(start);
    for (size_t off = 0; off < bytes; off += page) {
      bool keep = false;
      for (const void *u : used) keep |= u >= base + off && u < base + off + page;
      if (!keep && mprotect(base + off, page, PROT_NONE) != 0) return false;
    }
    return true;
  };
  for (tarvex_vela_hash *h : {v4, v6}) {
    std::vector<const void *> used;
    for (tarvex_vela_list_node *n = h->lru.head; n != nullptr; n = n->next)
      used.push_back(&h->buckets[n->flow->bucket & h->mask]);
    if (!fence_off(h->buckets, h->bucket_count * sizeof(tarvex_vela_flow *), used)) return 4;
  }
  std::vector<const void *> claimed;
  // The teardown may read the whole group of slots around the claimed entry. Both the first and
  // last byte of each slot in the group are kept, so a slot that straddles two pages keeps both
  // readable.
  const uint32_t group_of_entry = static_cast<uint32_t>(entry - fragments->slots) / TARVEX_VELA_FRAGMENT_GROUP;
  for (uint32_t s = group_of_entry * TARVEX_VELA_FRAGMENT_GROUP;
       s < (group_of_entry + 1) * TARVEX_VELA_FRAGMENT_GROUP && s < fragments->slot_count; s++) {
    claimed.push_back(&fragments->slots[s]);
    claimed.push_back(reinterpret_cast<const uint8_t *>(&fragments->slots[s + 1]) - 1);
  }
  if (!fence_off(fragments->slots, slot_bytes, claimed)) return 4;

  Recorder recorder;
  // With a recorder in place, any live flow the teardown exported instead of releasing shows up,
  // making the check return 5.
  tarvex_vela_set_flow_export_callback(t, Recorder::on_flow, &recorder);
  tarvex_vela_destroy_table(t);
  return recorder.exports.empty() ? 0 : 5; /* live flows are released, not exported */
}

}  // namespace

/* A table sized for half a million flows costs what it holds: creation touches none of its bucket
 * or fragment pages, and teardown reads only the pages of live flows' buckets and of fragment slots
 * that were claimed. Every other page of those arrays is made unreadable before the table goes, so
 * a teardown that walks whole arrays dies on the first page it had no reason to read. */
TEST(TableDestroy, TouchesOnlyThePagesOfWhatTheTableHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code is the check's result: 0 when it holds, or the step that failed. A read
  // of a fenced page kills the child, and that also fails the expectation.
  EXPECT_EXIT(_exit(destroy_a_table_with_most_of_its_pages_fenced_off()), ::testing::ExitedWithCode(0), "");
}

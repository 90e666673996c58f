/*
 * Exercises single flow records of the vela table without a table: creation from decoded packet
 * metadata, counting per direction, the one-line print, status and action texts, slices that share
 * state with their parent, and the DPI steps. Packet values from vela_test_support are turned into
 * Decoded metadata before each call. FakeDpi answers the DPI calls; its static fields set what it
 * detects, guesses and returns, and count what it saw. Each test that builds a FakeDpi allocates a
 * handle, passes it to new_flow or the DPI calls, and frees it last. packets_until_done drives
 * detection one packet at a time.
 */
#include <gtest/gtest.h>

#include "vela_test_support.h"

using namespace vela_test;

namespace {

/* Counts one packet of p into the flow in the given direction. */
void count(tarvex_vela_flow *flow, Packet p, uint32_t direction, uint32_t bytes, uint8_t flags) {
  // p is a copy, so setting len and tcp_flags leaves the caller's packet alone. Direction 0 is
  // that of the creating packet, 1 the reply.
  p.len = bytes;
  p.tcp_flags = flags;
  Decoded d(p);
  // The direction is set after decoding, so it replaces whatever Decoded chose.
  d.m.direction = direction;
  tarvex_vela_flow_count_packet(flow, &d.m);
}

TEST(FlowRecord, NewIpv4FlowTakesItsKeyFromTheCreatingPacket) {
  Packet p = tcp4("192.168.1.10", 40000, "8.8.4.4", 443, 77);
  // usec and vlan show up below in the first timestamps and in the key.
  p.usec = 5;
  p.vlan = 12;
  Decoded d(p);
  // The tunnel fields go into the flow value, not into the key.
  d.m.tunnel_type = TARVEX_VELA_TUNNEL_VXLAN;
  d.m.tunnel_id = 100;
  // nullptr means no DPI handle; 16 is the size of the zeroed user area that the flow carries.
  tarvex_vela_flow *flow = tarvex_vela_flow_new(&d.m, nullptr, 16);
  ASSERT_NE(flow, nullptr);

  const tarvex_vela_flow_key *key = tarvex_vela_flow_get_key(flow);
  const uint8_t smac[6] = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}, dmac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(key->smac, smac, 6), 0) << "source MAC is bytes 6-11 of the Ethernet header";
  EXPECT_EQ(memcmp(key->dmac, dmac, 6), 0) << "destination MAC is bytes 0-5";
  EXPECT_EQ(key->ip_version, 4);
  EXPECT_EQ(key->protocol, 6);
  EXPECT_EQ(key->saddr.v4, ip4("192.168.1.10"));
  EXPECT_EQ(key->daddr.v4, ip4("8.8.4.4"));
  EXPECT_EQ(key->sport, 40000);
  EXPECT_EQ(key->dport, 443);
  EXPECT_EQ(key->vlan_id, 12);
  // The flow keeps the hash bucket that was computed for the metadata.
  EXPECT_EQ(flow->bucket, d.m.bucket);

  const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
  EXPECT_EQ(v->direction[0].first.tv_sec, 77);
  EXPECT_EQ(v->direction[0].first.tv_usec, 5);
  EXPECT_EQ(v->direction[0].last.tv_sec, 77);
  EXPECT_EQ(v->direction[1].first.tv_sec, 0) << "the reply direction starts unset";
  EXPECT_EQ(v->tunnel_type, static_cast<uint32_t>(TARVEX_VELA_TUNNEL_VXLAN));
  EXPECT_EQ(v->tunnel_id, 100u);
  EXPECT_EQ(tarvex_vela_flow_get_users(flow), 1u);
  EXPECT_EQ(flow->l7_done, 1u) << "without a DPI handle detection is over at once";
  EXPECT_EQ(tarvex_vela_flow_get_lemra_handle(flow), nullptr);
  ASSERT_NE(v->user, nullptr);
  // The user area lives inside the flow record itself, at user_area.
  EXPECT_EQ(v->user, flow->user_area);
  for (int i = 0; i < 16; i++) EXPECT_EQ(static_cast<uint8_t *>(v->user)[i], 0);
  tarvex_vela_flow_free(flow);

  // new_flow without a size asks for no user bytes.
  tarvex_vela_flow *bare = new_flow(p);
  EXPECT_EQ(tarvex_vela_flow_get_value(bare)->user, nullptr) << "no user bytes, no user area";
  tarvex_vela_flow_free(bare);
}

TEST(FlowRecord, NewIpv6FlowCopiesTheHeaderAddresses) {
  tarvex_vela_flow *flow = new_flow(tcp6("2001:db8::1", 5000, "2001:db8::2", 53));
  const tarvex_vela_flow_key *key = tarvex_vela_flow_get_key(flow);
  EXPECT_EQ(key->ip_version, 6);
  EXPECT_EQ(memcmp(key->saddr.v6, ip6("2001:db8::1").data(), 16), 0);
  EXPECT_EQ(memcmp(key->daddr.v6, ip6("2001:db8::2").data(), 16), 0);
  tarvex_vela_flow_free(flow);
}

TEST(FlowRecord, CountingFillsBothDirections) {
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80, 100);
  tarvex_vela_flow *flow = new_flow(p);
  // The creator sends 100 bytes with SYN. The reply sends 60 bytes with SYN and ACK (18) at second
  // 101, then 40 bytes with ACK (16) at 102.
  count(flow, p, 0, 100, 2);
  count(flow, p.at(101), 1, 60, 18);
  count(flow, p.at(102), 1, 40, 16);
  const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
  EXPECT_EQ(v->direction[1].first.tv_sec, 101) << "the reply's first time is its first packet's";
  EXPECT_EQ(v->direction[1].last.tv_sec, 102);
  EXPECT_EQ(v->direction[1].pkts, 2u);
  EXPECT_EQ(v->direction[1].bytes, 100u);
  // Flags are OR-ed together: 18 | 16 stays 18.
  EXPECT_EQ(v->direction[1].tcp_flags, 18);
  // The last second is that of the latest packet in either direction.
  EXPECT_EQ(tarvex_vela_flow_last_second(flow), 102u);
  EXPECT_EQ(tarvex_vela_flow_first_second(flow), 100u);
  EXPECT_EQ(tarvex_vela_flow_age(flow, 99), 0u) << "a packet older than the flow does not age it";
  tarvex_vela_flow_free(flow);
}

TEST(FlowRecord, PrintGivesTheOneLineForm) {
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80, 100);
  tarvex_vela_flow *flow = new_flow(p);
  // Three 100-byte packets from the creator at seconds 100 to 102 and two replies give 300/200
  // bytes and 3/2 pkts. The reply flags OR to 16 | 2 = 18, and the reply at 104 makes the duration
  // 104 - 100 = 4 seconds.
  for (int i = 0; i < 3; i++) count(flow, p.at(100 + i), 0, 100, 2);
  count(flow, p.at(101), 1, 100, 16);
  count(flow, p.at(104), 1, 100, 2);
  char line[512];
  EXPECT_STREQ(tarvex_vela_flow_print(flow, line, sizeof(line), nullptr),
               "[TCP] 10.0.0.1:1234 <-> 10.0.0.2:80 [300/200 bytes][3/2 pkts][vlan 0][TCP flags: 2/18]"
               "[duration: 4 sec][Unknown]");

  // A 10-byte buffer keeps 9 characters plus the NUL, and the result is the buffer itself.
  char small[10];
  EXPECT_EQ(tarvex_vela_flow_print(flow, small, sizeof(small), nullptr), small);
  EXPECT_STREQ(small, "[TCP] 10.") << "the text is cut to the buffer";
  tarvex_vela_flow_free(flow);

  Packet q = tcp6("2001:db8::1", 5353, "ff02::fb", 5353, 7);
  // Only the protocol changes, so the line says UDP; no packet is counted, hence all the zeros.
  q.proto = 17;
  tarvex_vela_flow *v6 = new_flow(q);
  EXPECT_STREQ(tarvex_vela_flow_print(v6, line, sizeof(line), nullptr),
               "[UDP] 2001:db8::1:5353 <-> ff02::fb:5353 [0/0 bytes][0/0 pkts][vlan 0][TCP flags: 0/0]"
               "[duration: 0 sec][Unknown]");
  tarvex_vela_flow_free(v6);
}

TEST(FlowRecord, PrintNamesTheL7ProtocolThroughTheDpiLibrary) {
  // With a handle the protocol name comes from the DPI library, here FakeDpi, whose text for
  // protocol 7 contains [P7.0].
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80));
  tarvex_vela_flow_get_value(flow)->l7_protocol = {7, 0, 0};
  char line[512];
  std::string text = tarvex_vela_flow_print(flow, line, sizeof(line), handle);
  EXPECT_NE(text.find("[P7.0]"), std::string::npos) << text;
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

TEST(FlowRecord, StatusAndActionTexts) {
  // Index 7 is one past the last status and gives an empty string, as index 5 does for actions.
  const char *status[] = {"active",     "idle-timeout",  "active-timeout", "end-of-flow",
                          "forced-end", "slice-timeout", "table-overflow", ""};
  for (uint32_t s = 0; s < 8; s++) EXPECT_STREQ(tarvex_vela_flow_status_text(s), status[s]) << "status " << s;
  const char *action[] = {"default", "forward", "discard", "user_1", "user_2", ""};
  for (uint32_t a = 0; a < 6; a++) EXPECT_STREQ(tarvex_vela_action_text(a), action[a]) << "action " << a;
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1, "10.0.0.2", 2));
  tarvex_vela_flow_set_action(flow, TARVEX_VELA_ACTION_DISCARD);
  EXPECT_EQ(tarvex_vela_flow_get_action(flow), TARVEX_VELA_ACTION_DISCARD);
  tarvex_vela_flow_free(flow);
}

// A slice copies the flow at one moment: id, action, key and counts. It shares the user area and
// raises the parent's user count to 2.
TEST(FlowSlice, CopiesTheFlowAndHoldsAReferenceOnIt) {
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80, 10);
  tarvex_vela_flow *flow = new_flow(p, nullptr, 8);
  flow->id = 42;
  tarvex_vela_flow_set_action(flow, TARVEX_VELA_ACTION_FORWARD);
  count(flow, p.at(10), 0, 100, 2);
  count(flow, p.at(12), 1, 50, 18);

  tarvex_vela_flow *slice = tarvex_vela_flow_slice(flow);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(tarvex_vela_flow_get_id(slice), 42u);
  EXPECT_EQ(tarvex_vela_flow_get_action(slice), TARVEX_VELA_ACTION_FORWARD);
  EXPECT_EQ(memcmp(tarvex_vela_flow_get_key(slice), tarvex_vela_flow_get_key(flow), sizeof(tarvex_vela_flow_key)), 0);
  EXPECT_EQ(tarvex_vela_flow_get_value(slice)->direction[1].bytes, 50u);
  EXPECT_EQ(tarvex_vela_flow_get_value(slice)->user, tarvex_vela_flow_get_value(flow)->user)
      << "a slice shares its parent's user area";
  EXPECT_EQ(tarvex_vela_flow_get_users(flow), 2u);
  EXPECT_EQ(tarvex_vela_flow_get_users(slice), 2u) << "a slice reports its parent's count";

  // Resetting the parent clears its packet and byte counts and sets each first time to the last
  // time, while the slice keeps its own copy.
  tarvex_vela_flow_reset_counters(flow);
  const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
  for (const auto &dir : v->direction) {
    EXPECT_EQ(dir.pkts, 0u);
    EXPECT_EQ(dir.bytes, 0u);
    EXPECT_EQ(dir.first.tv_sec, dir.last.tv_sec);
  }
  EXPECT_EQ(v->direction[1].tcp_flags, 18) << "flags survive a counter reset";
  EXPECT_EQ(tarvex_vela_flow_get_value(slice)->direction[0].pkts, 1u) << "the slice keeps the counts";
  tarvex_vela_flow_free(flow);
  tarvex_vela_flow_free(slice);
}

// A parent and its slice share one DPI state. Whichever is freed last releases it, which is tried
// with the slice freed first and then the parent freed first.
TEST(FlowSlice, SharedDpiStateIsReleasedOnceWhateverTheOrder) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  for (bool slice_first : {true, false}) {
    FakeDpi::states_freed = 0;
    tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80), handle);
    ASSERT_NE(tarvex_vela_flow_get_lemra_handle(flow), nullptr);
    FakeDpi::detect = {TARVEX_VELA_L7_HTTP, 0, 0};
    FakeDpi::host = "example.org";
    // The TCP packet threshold, the UDP threshold and the extra-dissection switch, as the cases of
    // DetectionEndsAtTheRightPacket show.
    tarvex_vela_dpi_params params{12, 5, 0};
    Decoded d(tcp4("10.0.0.1", 1234, "10.0.0.2", 80));
    // One run with FakeDpi detecting HTTP leaves a server_name copied from example.org in the
    // flow.
    tarvex_vela_flow_dpi_run(&params, flow, &d.m, 0, nullptr, 0, handle);
    tarvex_vela_flow *slice = tarvex_vela_flow_slice(flow);
    EXPECT_EQ(tarvex_vela_flow_get_lemra_handle(slice), tarvex_vela_flow_get_lemra_handle(flow));
    EXPECT_NE(slice->value.l7_metadata.http.server_name, flow->value.l7_metadata.http.server_name)
        << "the slice owns a copy of the texts";

    tarvex_vela_flow *first = slice_first ? slice : flow, *second = slice_first ? flow : slice;
    tarvex_vela_flow_free(first);
    EXPECT_EQ(FakeDpi::states_freed, 0) << (slice_first ? "slice" : "parent") << " freed first";
    tarvex_vela_flow_free(second);
    EXPECT_EQ(FakeDpi::states_freed, 1) << "the last reference releases the state, once";
  }
  FakeDpi::free_handle(handle);
}

/* Runs packets of one flow through detection until it ends; the packet number that ended it. */
uint32_t packets_until_done(tarvex_vela_flow *flow, const tarvex_vela_dpi_params &params, void *handle,
                            uint32_t max_packets) {
  // Only the flow's protocol is copied into the packet; since the rounds run in order, a count of
  // 0 means detection was still open after max_packets.
  Packet p;
  p.proto = flow->key.protocol;
  for (uint32_t n = 1; n <= max_packets; n++) {
    Decoded d(p);
    tarvex_vela_flow_count_packet(flow, &d.m);
    tarvex_vela_flow_dpi_run(&params, flow, &d.m, 0, nullptr, 0, handle);
    // Each round counts the packet before detection runs on it, and the loop stops at the first
    // packet after which l7_done is set.
    if (flow->l7_done) return n;
  }
  return 0;
}

TEST(FlowDpi, DetectionEndsAtTheRightPacket) {
  struct Case {
    const char *what;
    uint8_t proto;
    tarvex_vela_l7_protocol detect;
    uint8_t extra_dissection, extra_possible;
    uint32_t done_at;
  };
  // With nothing found, detection gives up one packet past the threshold: UDP at 6 after 5, TCP at
  // 13 after 12. A found protocol ends at packet 1 unless extra dissection is both on and
  // possible. In that case it runs to the protocol's limit: the UDP threshold for 40, 100 packets
  // for 77 and 20 for 3, so those end at 6, 101 and 21.
  const Case cases[] = {
      {"UDP, nothing found: give up after the 5-packet threshold", 17, {0, 0, 0}, 0, 0, 6},
      {"TCP, nothing found: give up after the 12-packet threshold", 6, {0, 0, 0}, 0, 0, 13},
      {"found, no extra dissection", 6, {40, 40, 1}, 0, 1, 1},
      {"found, extra dissection on but not possible", 6, {40, 40, 1}, 1, 0, 1},
      {"found, extra dissection possible: up to the threshold", 17, {40, 0, 1}, 1, 1, 6},
      {"protocol 77 with extra dissection: up to 100 packets", 6, {0, 77, 1}, 1, 1, 101},
      {"protocol 3 with extra dissection: up to 20 packets", 17, {3, 0, 1}, 1, 1, 21},
  };
  for (const Case &c : cases) {
    FakeDpi dpi;
    void *handle = FakeDpi::alloc_handle();
    FakeDpi::detect = c.detect;
    FakeDpi::extra_possible = c.extra_possible;
    // FakeDpi's give-up answer: first id 0, second 9, category 4. The checks below expect master
    // 9, category 4 and the guess flag.
    FakeDpi::giveup = {0, 9, 4};
    Packet p;
    p.proto = c.proto;
    tarvex_vela_flow *flow = new_flow(p, handle);
    ASSERT_EQ(flow->l7_done, 0u) << c.what;
    tarvex_vela_dpi_params params{12, 5, c.extra_dissection};
    EXPECT_EQ(packets_until_done(flow, params, handle, 200), c.done_at) << c.what;
    // FakeDpi saw each packet up to the one that ended detection, and no more.
    EXPECT_EQ(FakeDpi::packets_seen, static_cast<int>(c.done_at)) << c.what;
    const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
    if (c.detect.master_protocol == 0 && c.detect.app_protocol == 0) {
      EXPECT_EQ(v->l7_protocol.master_protocol, 9) << c.what << ": master takes the application id";
      EXPECT_EQ(v->l7_protocol.category, 4u) << c.what;
      EXPECT_EQ(v->flags & TARVEX_VELA_FLOW_FLAG_L7_GUESS, TARVEX_VELA_FLOW_FLAG_L7_GUESS) << c.what;
    } else {
      EXPECT_EQ(v->flags & TARVEX_VELA_FLOW_FLAG_L7_GUESS, 0u) << c.what;
      EXPECT_NE(v->l7_protocol.master_protocol, 0) << c.what << ": master takes the application id";
    }
    tarvex_vela_flow_free(flow);
    FakeDpi::free_handle(handle);
  }
}

TEST(FlowDpi, MetadataIsExtractedWhenDetectionEnds) {
  struct Case {
    const char *what;
    uint16_t master;
    const char *host;
    const char *url;
    const char *server_name, *url_text, *query;
  };
  // HTTP URLs are cut at the first '/' found from index 7 on, or become '/' when there is none. In
  // h.test/dir/x.html the slash at index 6 is skipped and the one at 10 gives /x.html. An empty
  // host gives no server name. Host names stop before CR LF, and DNS queries stop at a tab.
  const Case cases[] = {
      {"HTTP URL path searched from index 7", 7, "h.test", "h.test/dir/x.html", "h.test", "/x.html", nullptr},
      {"HTTP URL without a slash past index 7", 7, "h.test", "h.test/", "h.test", "/", nullptr},
      {"HTTP short URL", 7, "", "abc", nullptr, "/", nullptr},
      {"host name ending in CR LF", 91, "www.example.com\r\n", nullptr, "www.example.com", nullptr, nullptr},
      {"DNS query cut at a tab", 5, "example.org\tjunk", nullptr, nullptr, nullptr, "example.org"},
  };
  for (const Case &c : cases) {
    FakeDpi dpi;
    void *handle = FakeDpi::alloc_handle();
    FakeDpi::detect = {c.master, 0, 0};
    FakeDpi::host = c.host;
    FakeDpi::url = c.url;
    // Values for all three protocols are set each round; the switch below checks only those of the
    // case's master.
    FakeDpi::response_code = 404;
    FakeDpi::query_type = 28;
    FakeDpi::reply_code = 3;
    FakeDpi::tls = {0, 0, 1, 4, 5};
    tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80), handle);
    tarvex_vela_dpi_params params{12, 5, 0};
    // With extra dissection off, a found protocol ends detection at the first packet.
    ASSERT_EQ(packets_until_done(flow, params, handle, 1), 1u) << c.what;
    const tarvex_vela_l7_metadata &md = tarvex_vela_flow_get_value(flow)->l7_metadata;
    auto text = [](const char *s) { return std::string(s != nullptr ? s : "(null)"); };
    switch (c.master) {
      case 7:
        EXPECT_EQ(text(md.http.server_name), text(c.server_name)) << c.what;
        EXPECT_EQ(text(md.http.url), text(c.url_text)) << c.what;
        EXPECT_EQ(md.http.response_code, 404) << c.what;
        break;
      case 91:
        EXPECT_EQ(text(md.tls.server_name), text(c.server_name)) << c.what;
        ASSERT_NE(md.tls.tls_value, nullptr) << c.what;
        EXPECT_EQ(memcmp(md.tls.tls_value, FakeDpi::tls.data(), 20), 0) << c.what;
        break;
      case 5:
        EXPECT_EQ(text(md.dns.query), text(c.query)) << c.what;
        EXPECT_EQ(md.dns.query_type, 28) << c.what;
        EXPECT_EQ(md.dns.reply_code, 3) << c.what;
        break;
    }
    tarvex_vela_flow_free(flow);
    FakeDpi::free_handle(handle);
  }
}

TEST(FlowDpi, TlsValueWithZeroLeadIsNotKept) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  FakeDpi::detect = {TARVEX_VELA_L7_TLS, 0, 0};
  FakeDpi::tls = {0, 0, 0, 9};
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 443), handle);
  tarvex_vela_dpi_params params{12, 5, 0};
  packets_until_done(flow, params, handle, 1);
  EXPECT_EQ(tarvex_vela_flow_get_value(flow)->l7_metadata.tls.tls_value, nullptr);
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

// ICMP (1) and ICMPv6 (58) flows are guessed once at creation and never get a DPI state.
TEST(FlowDpi, OtherProtocolsAreGuessedAtCreation) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  FakeDpi::guess = {81, 81, 0};
  Packet p = tcp4("10.0.0.1", 0, "10.0.0.2", 2048);
  p.proto = 1;
  tarvex_vela_flow *flow = new_flow(p, handle);
  EXPECT_EQ(flow->l7_done, 1u);
  EXPECT_EQ(tarvex_vela_flow_get_lemra_handle(flow), nullptr) << "no DPI state for a guessed flow";
  EXPECT_EQ(flow->value.l7_protocol.master_protocol, 81);
  EXPECT_EQ(flow->value.flags & TARVEX_VELA_FLOW_FLAG_L7_GUESS, TARVEX_VELA_FLOW_FLAG_L7_GUESS);
  ASSERT_EQ(FakeDpi::guesses.size(), 1u);
  EXPECT_EQ(FakeDpi::guesses[0], (std::array<uint32_t, 5>{1, ip4("10.0.0.1"), 0, ip4("10.0.0.2"), 2048}))
      << "creation guesses with host-order addresses";
  tarvex_vela_flow_free(flow);

  FakeDpi::guesses.clear();
  Packet q = tcp6("2001:db8::1", 0, "2001:db8::2", 128 * 256);
  q.proto = 58;
  flow = new_flow(q, handle);
  ASSERT_EQ(FakeDpi::guesses.size(), 1u);
  EXPECT_EQ(FakeDpi::guesses[0][1], 0u) << "IPv6 flows are guessed without addresses";
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

TEST(FlowDpi, ExportPreparationGuessesUndetectedIpv4Flows) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80), handle);
  // Export preparation asks FakeDpi to guess an IPv4 flow that is still in detection. The default
  // guess finds nothing, so detection stays open.
  tarvex_vela_flow_prepare_for_export(flow, handle);
  EXPECT_EQ(flow->l7_done, 0u) << "a guess of nothing leaves detection open";
  ASSERT_EQ(FakeDpi::guesses.size(), 1u);
  EXPECT_EQ(FakeDpi::guesses[0], (std::array<uint32_t, 5>{6, htonl(ip4("10.0.0.1")), 1234, htonl(ip4("10.0.0.2")), 80}))
      << "export guesses with network-order addresses";

  FakeDpi::guess = {0, 7, 9};
  FakeDpi::url = "http://h.test/a/b";
  tarvex_vela_flow_prepare_for_export(flow, handle);
  EXPECT_EQ(flow->l7_done, 1u);
  EXPECT_EQ(flow->value.l7_protocol.master_protocol, 7) << "master takes the application id";
  EXPECT_EQ(flow->value.l7_protocol.category, 0u) << "a guess does not store the category";
  EXPECT_STREQ(flow->value.l7_metadata.http.url, "/a/b");
  tarvex_vela_flow_free(flow);

  flow = new_flow(tcp6("2001:db8::1", 1, "2001:db8::2", 2), handle);
  FakeDpi::guesses.clear();
  tarvex_vela_flow_prepare_for_export(flow, handle);
  EXPECT_TRUE(FakeDpi::guesses.empty()) << "only IPv4 flows are guessed at export";
  EXPECT_EQ(flow->l7_done, 0u);
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

TEST(FlowDpi, FlowWithoutStateNeverReachesTheLibrary) {
  FakeDpi dpi;
  FakeDpi::state_size = 0; /* the state cannot be had */
  void *handle = FakeDpi::alloc_handle();
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80), handle);
  // Without a state, detection ends at creation, so the run below returns before reaching FakeDpi.
  EXPECT_EQ(flow->l7_done, 1u);
  tarvex_vela_dpi_params params{12, 5, 0};
  Decoded d(tcp4("10.0.0.1", 1234, "10.0.0.2", 80));
  tarvex_vela_flow_dpi_run(&params, flow, &d.m, 0, nullptr, 0, handle);
  EXPECT_EQ(FakeDpi::packets_seen, 0);
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

/* What the flow table reads from a state is checked against the layout it knows. */
TEST(FlowDpi, StateReadsStayInsideTheState) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  // One byte short of lemra_flow_view: the flow keeps no handle and detection ends at once.
  FakeDpi::state_size = sizeof(lemra_flow_view) - 1;
  tarvex_vela_flow *flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80), handle);
  EXPECT_EQ(tarvex_vela_flow_get_lemra_handle(flow), nullptr) << "a state too small for the view is never used";
  EXPECT_EQ(flow->l7_done, 1u);
  tarvex_vela_flow_free(flow);

  FakeDpi::state_size = sizeof(lemra_flow_view);
  FakeDpi::detect = {TARVEX_VELA_L7_HTTP, 0, 0};
  // FakeDpi now leaves the host name with no end inside the state.
  FakeDpi::host_unterminated = true;
  flow = new_flow(tcp4("10.0.0.1", 1234, "10.0.0.2", 80), handle);
  tarvex_vela_dpi_params params{12, 5, 0};
  ASSERT_EQ(packets_until_done(flow, params, handle, 1), 1u);
  EXPECT_EQ(flow->value.l7_metadata.http.server_name, nullptr) << "a name without end is no name";
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

TEST(FlowDpi, GiveUpUnderAKnownMasterIsCompletedFromTheState) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  // The give-up answer has master 9 and nothing else; the flow then takes application 33 from the
  // state. The UDP threshold of 5 ends detection at packet 6.
  FakeDpi::giveup = {9, 0, 0};
  FakeDpi::completing = 33;
  Packet p = tcp4("10.0.0.1", 1234, "10.0.0.2", 80);
  p.proto = 17;
  tarvex_vela_flow *flow = new_flow(p, handle);
  tarvex_vela_dpi_params params{12, 5, 0};
  EXPECT_EQ(packets_until_done(flow, params, handle, 10), 6u);
  EXPECT_EQ(flow->value.l7_protocol.master_protocol, 9);
  EXPECT_EQ(flow->value.l7_protocol.app_protocol, 33);
  tarvex_vela_flow_free(flow);
  FakeDpi::free_handle(handle);
}

TEST(FlowDpi, IcmpMetadataNeverOverwritesTheTextsOfOtherFlows) {
  FakeDpi dpi;
  void *handle = FakeDpi::alloc_handle();
  FakeDpi::detect = {TARVEX_VELA_L7_HTTP, 0, 0};
  FakeDpi::host = "h.test";
  Packet p = tcp4("10.0.0.1", 0, "10.0.0.2", 2048);
  tarvex_vela_flow *flow = new_flow(p, handle);
  tarvex_vela_dpi_params params{12, 5, 0};
  packets_until_done(flow, params, handle, 1);
  char *name = flow->value.l7_metadata.http.server_name;
  /* An ICMP echo with the same addresses and "ports" lands on this TCP flow. */
  Packet echo = p;
  echo.proto = 1;
  Decoded d(echo);
  d.m.icmp_type = 8;
  // Counting the echo must write no ICMP fields into this TCP flow's l7_metadata, which holds the
  // HTTP server_name pointer.
  tarvex_vela_flow_count_packet(flow, &d.m);
  EXPECT_EQ(flow->value.l7_metadata.http.server_name, name);
  tarvex_vela_flow_free(flow); /* would free a corrupted pointer otherwise */

  Packet ping = echo;
  // A flow created from the ICMP packet itself, with no handle, does record the echo type.
  tarvex_vela_flow *icmp = new_flow(ping, nullptr);
  tarvex_vela_flow_count_packet(icmp, &d.m);
  EXPECT_EQ(icmp->value.l7_metadata.icmp.icmp_type, 8);
  tarvex_vela_flow_free(icmp);
  FakeDpi::free_handle(handle);
}

}  // namespace

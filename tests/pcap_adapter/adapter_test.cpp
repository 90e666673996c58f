// libpcap captures on the adapter's tests' own back end ("stack:<name>", scripted_backend.h): the
// read loop, filters, inject, statistics, clean-up and the environment switches. The redirect
// file cases need a private mount namespace (root) for /var/tmp and skip without one.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "fixed_path_namespace.h"
#include "frames.h"
#include "pcap_tarvex.h"
#include "scripted_backend.h"
#include "settings.h"

namespace {

using scripted::Packet;
using scripted::script;

// Every environment switch the adapter reads. setenv is process-wide, so SetUp and TearDown unset
// each name listed here; otherwise a switch set by one case would leak into the next case or test.
// A switch missing from this list is not cleared between cases.
const char* const kSwitches[] = {
    "PCAP_NO_TARVEX", "PCAP_TARVEX_ACTIVE_POLL", "PCAP_TARVEX_QELT_RSS", "PCAP_TARVEX_KIRO_RSS",
    "PCAP_TARVEX_STRIP_HW_TIMESTAMP", "PCAP_TARVEX_HW_TIMESTAMP", "PCAP_TARVEX_USERSPACE_BPF",
    "PCAP_TARVEX_RECV_ONLY", "PCAP_TARVEX_CLUSTER_ID", "PCAP_TARVEX_USE_CLUSTER_PER_FLOW",
    "PCAP_TARVEX_USE_CLUSTER_PER_FLOW_2_TUPLE", "PCAP_TARVEX_USE_CLUSTER_PER_FLOW_4_TUPLE",
    "PCAP_TARVEX_USE_CLUSTER_PER_FLOW_TCP_5_TUPLE", "PCAP_TARVEX_USE_CLUSTER_ROUNDROBIN",
    "PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW", "PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_2_TUPLE",
    "PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_4_TUPLE", "PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_5_TUPLE",
    "PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_TCP_5_TUPLE", "PCAP_TARVEX_USE_CLUSTER_PER_FLOW_IP_5_TUPLE",
    "PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_IP_5_TUPLE", "PCAP_TARVEX_USE_CLUSTER_PER_FLOW_IP_WITH_DUP_TUPLE",
    "PCAP_TARVEX_APPNAME", "PCAP_TARVEX_RSS_REHASH", "PCAP_TARVEX_ALWAYS_SYNC_FD",
};

using Env = std::vector<std::pair<const char*, std::string>>;

// Compiles `text` on a dead Ethernet capture, as programs do that filter without a live one.
int compile_dead(bpf_program* prog, const char* text, int snaplen = 65535) {
  // A dead capture has no ring, so this is libpcap's own compiler. The tests use its output as the
  // reference program. The snaplen is passed on because a compiled program's return instruction
  // carries the snapshot length.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, snaplen);
  // Optimise on and netmask 0 must match what the tests pass to pcap_compile on the live capture,
  // or same_program sees different instructions.
  const int rc = pcap_compile(dead, prog, text, 1, 0);
  pcap_close(dead);
  return rc;
}

// A zero `ns` means the back end offers no nanosecond time, so the adapter falls back to `ts`;
// TimestampsFollowThePrecision depends on this.
Packet packet(const frames::Bytes& bytes, timeval ts = {1600000000, 123456}, uint64_t ns = 0) {
  Packet p;
  p.bytes = bytes;
  p.ts = ts;
  p.timestamp_ns = ns;
  return p;
}
frames::Bytes udp_frame() { return frames::udp(60); }
frames::Bytes tcp_frame() {
  using namespace frames;
  // An IPv4 TCP frame (ethertype 0x0800, protocol 6), so a "udp" program rejects it and a "tcp"
  // program accepts it.
  return eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1, 2, 0, 0, 0x02));
}

// Zero or false leaves libpcap's default. A snaplen of 0 means pcap_set_snaplen is not called, and
// the timeout is in milliseconds.
struct Options {
  int timeout = 1000;
  bool nonblock = false;
  bool promisc = false;
  bool nano = false;
  int snaplen = 0;
};

class AdapterTest : public ::testing::Test {
 protected:
  // Table-driven tests call SetUp and TearDown themselves for each case, so both must be safe to
  // run more than once.
  void SetUp() override {
    scripted::reset();
    for (const char* v : kSwitches) unsetenv(v);
  }
  // Closes only what open() stored. Loop cases clear p_ after calling this, so the fixture's final
  // TearDown does not close the same capture twice.
  void TearDown() override {
    if (p_) pcap_close(p_);
    for (const char* v : kSwitches) unsetenv(v);
  }

  // An activated capture on `device`; nullptr when activation failed.
  pcap_t* open(const char* device = "stack:x", const Options& o = {}, const Env& env = {}) {
    // The switches stay set after open returns; only SetUp and TearDown remove them.
    for (auto& [name, value] : env) setenv(name, value.c_str(), 1);
    char err[PCAP_ERRBUF_SIZE];
    // The "stack:" prefix selects the scripted back end, which records the rest ("x") as its
    // device.
    pcap_t* p = pcap_create(device, err);
    if (!p) return nullptr;
    pcap_set_timeout(p, o.timeout);
    if (o.promisc) pcap_set_promisc(p, 1);
    if (o.nano) pcap_set_tstamp_precision(p, PCAP_TSTAMP_PRECISION_NANO);
    if (o.snaplen) pcap_set_snaplen(p, o.snaplen);
    // The error text is copied before pcap_close, because pcap_geterr points into the capture
    // being freed.
    if (pcap_activate(p) < 0) {
      activate_error_ = pcap_geterr(p);
      pcap_close(p);
      return nullptr;
    }
    // Non-blocking mode is set on the already activated capture, and its error is ignored.
    if (o.nonblock) pcap_setnonblock(p, 1, err);
    // The fixture owns the capture from here, and TearDown closes it.
    p_ = p;
    return p;
  }

  // Only header copies are kept, because libpcap's packet data pointer is valid only during the
  // callback.
  struct Seen {
    std::vector<pcap_pkthdr> headers;
  };
  // `user` is the Seen that dispatch passed through pcap_dispatch.
  static void collect(u_char* user, const pcap_pkthdr* h, const u_char*) {
    reinterpret_cast<Seen*>(user)->headers.push_back(*h);
  }
  // Returns the number of packets delivered, 0, PCAP_ERROR or PCAP_ERROR_BREAK, as pcap_dispatch
  // does.
  int dispatch(int count, Seen* seen) { return pcap_dispatch(p_, count, collect, reinterpret_cast<u_char*>(seen)); }

  pcap_t* p_ = nullptr;
  std::string activate_error_;
};

// ---- read loop ----------------------------------------------------------------------------------

TEST_F(AdapterTest, ReadLoopCounts) {
  struct Case {
    const char* name;
    int queued;
    int max_count;
    int expect;
  } cases[] = {
      {"ten asked, three there, non-blocking", 3, 10, 3},
      {"two asked of three", 3, 2, 2},
      {"count 0 delivers one packet a call", 3, 0, 1},
      {"count -1 delivers one packet a call", 3, -1, 1},
      {"empty ring, non-blocking", 0, 10, 0},
  };
  // Each case gets a fresh script and capture, so the enable count and poll waits start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_NE(open("stack:x", {.nonblock = true}), nullptr) << activate_error_;
    // Packets are queued before the first read, and that read is what enables the ring.
    for (int i = 0; i < c.queued; i++) script().packets.push_back(packet(udp_frame()));
    Seen seen;
    EXPECT_EQ(dispatch(c.max_count, &seen), c.expect);
    EXPECT_EQ(int(seen.headers.size()), c.expect);
    // The ring is enabled once even when the read finds nothing, as in the empty-ring case.
    EXPECT_EQ(script().enables, 1) << "the first read enables the ring";
    EXPECT_TRUE(script().poll_waits.empty()) << "a non-blocking read never waits";
    TearDown();
    p_ = nullptr;
  }
}

TEST_F(AdapterTest, BreakEndsTheReadAndIsCleared) {
  ASSERT_NE(open("stack:x", {.nonblock = true}), nullptr);
  script().packets.push_back(packet(udp_frame()));
  // The break is requested before any read, so the first dispatch ends without delivering the
  // queued packet, which comes on the second.
  pcap_breakloop(p_);
  EXPECT_NE(pcap_get_tarvex_handle(p_)->break_recv_loop_ext, 0) << "the ring's break flag is set too";
  Seen seen;
  EXPECT_EQ(dispatch(10, &seen), PCAP_ERROR_BREAK);
  EXPECT_EQ(dispatch(10, &seen), 1) << "the break flag was cleared";
}

TEST_F(AdapterTest, TimestampsFollowThePrecision) {
  struct Case {
    const char* name;
    bool nano;
    timeval ts;
    uint64_t ns;
    time_t sec;
    // When no time comes from the handle, the header time is taken from the clock, so only ranges
    // can be checked.
    long sub;  // -1: the clock's time
  } cases[] = {
      {"micro: the handle's time", false, {1600000000, 123456}, 0, 1600000000, 123456},
      {"nano: the nanosecond time first", true, {1600000000, 123456}, 1600000001987654321ull, 1600000001, 987654321},
      {"nano: microseconds scaled", true, {1600000000, 123456}, 0, 1600000000, 123456000},
      {"micro: no time from the handle", false, {0, 0}, 0, 0, -1},
      {"nano: no time from the handle", true, {0, 0}, 0, 0, -1},
  };
  // For example, the first nano case: 1600000001987654321 ns splits into 1600000001 s and
  // 987654321 ns, and this wins over `ts`. The scaled case: 123456 µs × 1000 gives 123456000 ns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_NE(open("stack:x", {.nonblock = true, .nano = c.nano}), nullptr);
    // Asking for nanosecond precision adds the hardware timestamp flag to the open flags; micro
    // precision leaves it clear.
    EXPECT_EQ(script().flags & TARVEX_OPEN_HW_TIMESTAMP, c.nano ? TARVEX_OPEN_HW_TIMESTAMP : 0u);
    script().packets.push_back(packet(udp_frame(), c.ts, c.ns));
    // Taken before the read, so a clock-stamped header can be no earlier than this.
    const time_t before = time(nullptr);
    Seen seen;
    ASSERT_EQ(dispatch(1, &seen), 1);
    if (c.sub >= 0) {
      EXPECT_EQ(seen.headers[0].ts.tv_sec, c.sec);
      EXPECT_EQ(seen.headers[0].ts.tv_usec, c.sub);
    } else {
      EXPECT_GE(seen.headers[0].ts.tv_sec, before);
      // Sub-second values stay below 10^6 for microseconds and below 10^9 for nanoseconds.
      EXPECT_LT(seen.headers[0].ts.tv_usec, c.nano ? 1000000000 : 1000000);
    }
    TearDown();
    p_ = nullptr;
  }
}

TEST_F(AdapterTest, CapturedLengthIsCutToTheSnapshot) {
  // A 200-byte frame under a 100-byte snapshot gives caplen 100 and keeps the wire length of 200.
  ASSERT_NE(open("stack:x", {.nonblock = true, .snaplen = 100}), nullptr);
  script().packets.push_back(packet(frames::udp(200)));
  Seen seen;
  ASSERT_EQ(dispatch(1, &seen), 1);
  EXPECT_EQ(seen.headers[0].caplen, 100u);
  EXPECT_EQ(seen.headers[0].len, 200u);
}

TEST_F(AdapterTest, UserspaceFilterRejectionEndsTheCall) {
  ASSERT_NE(open("stack:x", {.nonblock = true}), nullptr);
  // Compiled elsewhere, so the ring's kept text does not stand for it: libpcap filters in user
  // space (the handle is bound to no interface, so not in the kernel either).
  bpf_program udp_only;
  ASSERT_EQ(compile_dead(&udp_only, "udp"), 0);
  ASSERT_EQ(pcap_setfilter(p_, &udp_only), 0) << pcap_geterr(p_);
  // The program can be freed here because pcap_setfilter keeps its own copy.
  pcap_freecode(&udp_only);
  // No text reaches the handle because the program was compiled on another capture.
  EXPECT_TRUE(script().filters.empty());
  for (auto f : {udp_frame(), tcp_frame(), udp_frame()}) script().packets.push_back(packet(f));
  Seen seen;
  // The udp frame is delivered, the tcp frame is rejected and stops the call, and the last udp
  // frame waits for the next call.
  EXPECT_EQ(dispatch(10, &seen), 1) << "the rejected tcp packet ends the call";
  EXPECT_EQ(dispatch(10, &seen), 1);
  EXPECT_EQ(seen.headers.size(), 2u);
}

TEST_F(AdapterTest, AlwaysSyncPublishesEachPacket) {
  ASSERT_NE(open("stack:x", {.nonblock = true}, {{"PCAP_TARVEX_ALWAYS_SYNC_FD", "1"}}), nullptr);
  for (int i = 0; i < 3; i++) script().packets.push_back(packet(udp_frame()));
  Seen seen;
  EXPECT_EQ(dispatch(10, &seen), 3);
  // One sync per delivered packet: three packets give three syncs.
  EXPECT_EQ(script().syncs, 3);
}

// ---- blocking reads -------------------------------------------------------------------------------

TEST_F(AdapterTest, BlockingReadWaitsForTheReadTimeout) {
  // With nothing queued, the blocking read waits once for the full read timeout and then returns
  // 0.
  ASSERT_NE(open("stack:x", {.timeout = 250}), nullptr);
  Seen seen;
  EXPECT_EQ(dispatch(10, &seen), 0);
  EXPECT_EQ(script().poll_waits, std::vector<unsigned>{250});
}

TEST_F(AdapterTest, ReadTimeoutZeroWaitsInsteadOfSpinning) {
  ASSERT_NE(open("stack:x", {.timeout = 0}), nullptr);
  // After three polls the scripted back end calls pcap_breakloop on `capture`, which is the only
  // way this read can end.
  script().break_after_polls = true;
  script().polls_before_break = 3;
  script().capture = p_;
  Seen seen;
  EXPECT_EQ(dispatch(10, &seen), PCAP_ERROR_BREAK) << "without a timeout the read waits until a packet or a break";
  ASSERT_EQ(script().poll_waits.size(), 3u);
  // A zero wait would make the loop spin; every recorded wait must be positive.
  for (unsigned w : script().poll_waits) EXPECT_GT(w, 0u) << "each wait really waits";
}

TEST_F(AdapterTest, ActivePollNeverBlocks) {
  ASSERT_NE(open("stack:x", {.timeout = 1000}, {{"PCAP_TARVEX_ACTIVE_POLL", "1"}}), nullptr);
  Seen seen;
  EXPECT_EQ(dispatch(10, &seen), 0);
  EXPECT_TRUE(script().poll_waits.empty());
  // The switch is process-wide: an activation that sets it to 0 lets reads block again.
  pcap_close(p_);
  p_ = nullptr;
  ASSERT_NE(open("stack:x", {.timeout = 100}, {{"PCAP_TARVEX_ACTIVE_POLL", "0"}}), nullptr);
  EXPECT_EQ(dispatch(10, &seen), 0);
  // One wait of the 100 ms timeout, now that active polling is off.
  EXPECT_EQ(script().poll_waits.size(), 1u);
}

TEST_F(AdapterTest, PollAndReceiveErrors) {
  ASSERT_NE(open("stack:x", {.timeout = 100}), nullptr);
  Seen seen;
  // Script fields persist across reads, so each step below changes only one field.
  script().poll_result = -1;
  script().poll_errno = EINTR;
  // EINTR from the wait is not an error; the read returns what it delivered, here 0.
  EXPECT_EQ(dispatch(10, &seen), 0) << "an interrupted wait returns what was delivered";
  script().poll_errno = EIO;
  EXPECT_EQ(dispatch(10, &seen), PCAP_ERROR);
  EXPECT_NE(std::string(pcap_geterr(p_)), "");
  // With the wait succeeding, receive errors are tested. ENETDOWN is passed over and the queued
  // packet still arrives.
  script().poll_result = 0;
  script().recv_error_errno = ENETDOWN;
  script().packets.push_back(packet(udp_frame()));
  EXPECT_EQ(dispatch(10, &seen), 1) << "a blocking read goes on after ENETDOWN";
  script().recv_error_errno = EIO;
  EXPECT_EQ(dispatch(10, &seen), PCAP_ERROR);
}

// ---- compile and set-filter -----------------------------------------------------------------------

bool same_program(const bpf_program& a, const bpf_program& b) {
  // The memcmp uses a's length only after the lengths are known to be equal, so it stays within
  // b's instructions.
  return a.bf_len == b.bf_len && std::memcmp(a.bf_insns, b.bf_insns, a.bf_len * sizeof(bpf_insn)) == 0;
}

TEST_F(AdapterTest, CompileStripsTheTimeRange) {
  struct Case {
    const char* text;
    const char* compiles;
  } cases[] = {
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and host 10.0.0.1", "host 10.0.0.1"},
      {"start 2020-01-01 10:00:00 end 2020-01-01 11:00:00 and tcp", "tcp"},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00", ""},
      {"START 2020-01-01 10:00:00 AND END 2020-01-01 11:00:00 and udp", nullptr},  // case-sensitive: not a range
      {"udp", "udp"},
  };
  // Range stripping happens only on a capture with a ring, so a live one is opened before the
  // cases run.
  ASSERT_NE(open(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    bpf_program got{}, want{};
    // A "start … end …" prefix, with or without "and" between the two, is removed before
    // compiling. An empty remainder compiles as libpcap's empty filter. Upper-case keywords are
    // not recognised and reach libpcap's parser unchanged, which fails.
    const int rc = pcap_compile(p_, &got, c.text, 1, 0);
    if (!c.compiles) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    ASSERT_EQ(rc, 0);
    // Compiled with the live capture's snapshot length so the return instruction matches.
    ASSERT_EQ(compile_dead(&want, c.compiles, pcap_snapshot(p_)), 0);
    EXPECT_TRUE(same_program(got, want));
    pcap_freecode(&got);
    pcap_freecode(&want);
  }
  // A capture without ring, such as the dead one the core compiles its filters on, compiles the
  // text as libpcap always did.
  bpf_program dead;
  // The dead capture keeps libpcap's behaviour, so the time range reaches the parser and the
  // compile fails.
  EXPECT_EQ(compile_dead(&dead, cases[0].text), -1);
}

TEST_F(AdapterTest, SetFilterSendsTheKeptTextWithItsProgram) {
  ASSERT_NE(open(), nullptr);
  const char* text = "start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and tcp";
  bpf_program prog;
  // Compiling keeps the full text, range included, on the capture.
  ASSERT_EQ(pcap_compile(p_, &prog, text, 1, 0), 0) << pcap_geterr(p_);
  ASSERT_EQ(pcap_setfilter(p_, &prog), 0);
  pcap_freecode(&prog);
  // Installing the program compiled from the kept text sends that text to the handle, unstripped.
  EXPECT_EQ(script().filters, std::vector<std::string>{text}) << "the whole text reaches the handle";
}

TEST_F(AdapterTest, SetFilterInstallsTheProgramPassedIn) {
  ASSERT_NE(open("stack:x", {.nonblock = true}), nullptr);
  bpf_program tcp_prog, udp_prog;
  ASSERT_EQ(pcap_compile(p_, &tcp_prog, "tcp", 1, 0), 0);
  ASSERT_EQ(pcap_compile(p_, &udp_prog, "udp", 1, 0), 0);
  // The last text compiled is "udp", but the tcp program is the one installed.
  ASSERT_EQ(pcap_setfilter(p_, &tcp_prog), 0) << pcap_geterr(p_);
  // "udp" was the last text compiled, but tcp_prog did not come from it, so nothing is sent as
  // text and filtering happens in user space.
  EXPECT_TRUE(script().filters.empty()) << "the kept text does not stand for this program";
  for (auto f : {tcp_frame(), udp_frame()}) script().packets.push_back(packet(f));
  Seen seen;
  // The tcp frame is accepted and the udp frame is rejected, which ends the call after one packet.
  EXPECT_EQ(dispatch(10, &seen), 1);
  EXPECT_EQ(seen.headers.size(), 1u);
  EXPECT_EQ(seen.headers[0].len, tcp_frame().size());
  // The program the kept text compiled to goes to the handle as text.
  ASSERT_EQ(pcap_setfilter(p_, &udp_prog), 0);
  EXPECT_EQ(script().filters, std::vector<std::string>{"udp"});
  // A negative result from the handle's filter call turns pcap_setfilter into a failure.
  script().set_bpf_filter_result = -2;
  EXPECT_LT(pcap_setfilter(p_, &udp_prog), 0) << "a refusal of the handle is a failure";
  pcap_freecode(&tcp_prog);
  pcap_freecode(&udp_prog);
}

// ---- inject, direction, statistics ----------------------------------------------------------------

TEST_F(AdapterTest, InjectResults) {
  ASSERT_NE(open(), nullptr);
  const frames::Bytes f = udp_frame();
  // pcap_inject returns the bytes sent, and pcap_sendpacket returns 0 for the same frame.
  EXPECT_EQ(pcap_inject(p_, f.data(), f.size()), int(f.size()));
  EXPECT_EQ(script().enables, 1) << "the first send enables the ring";
  EXPECT_EQ(pcap_sendpacket(p_, f.data(), int(f.size())), 0);
  ASSERT_EQ(script().sent.size(), 2u);
  EXPECT_EQ(script().sent[0], f);
  // Every negative send result, whatever its value, becomes PCAP_ERROR with a message.
  for (int refusal : {-1, -2, -7, -12}) {
    SCOPED_TRACE(refusal);
    script().send_result = refusal;
    EXPECT_EQ(pcap_inject(p_, f.data(), f.size()), PCAP_ERROR);
    EXPECT_EQ(pcap_sendpacket(p_, f.data(), int(f.size())), PCAP_ERROR) << "libpcap must see the failure";
    EXPECT_NE(std::string(pcap_geterr(p_)), "");
  }
  // A zero length is refused with its own message, even though send_result still holds the last
  // refusal.
  EXPECT_EQ(pcap_inject(p_, f.data(), 0), PCAP_ERROR);
  EXPECT_NE(std::string(pcap_geterr(p_)).find("The number of bytes to be injected must not be zero"), std::string::npos);
}

TEST_F(AdapterTest, DirectionGoesToTheHandle) {
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(pcap_setdirection(p_, PCAP_D_OUT), 0);
  // PCAP_D_OUT is libpcap's value 2, passed to the handle unchanged.
  EXPECT_EQ(script().calls.back(), "direction 2");
}

TEST_F(AdapterTest, StatisticsCountDropsAsReceived) {
  ASSERT_NE(open(), nullptr);
  pcap_get_selectable_fd(p_);  // enables the ring
  script().stats_recv = 100;
  script().stats_drop = 5;
  pcap_stat st{};
  ASSERT_EQ(pcap_stats(p_, &st), 0);
  // Drops are counted as received: 100 + 5 = 105. Interface drops stay 0.
  EXPECT_EQ(st.ps_recv, 105u);
  EXPECT_EQ(st.ps_drop, 5u);
  EXPECT_EQ(st.ps_ifdrop, 0u);
  script().stats_result = -1;
  // When the handle's statistics fail, libpcap's socket statistics are tried, and with no socket
  // the call returns -1.
  EXPECT_EQ(pcap_stats(p_, &st), -1) << "libpcap's own socket statistics are tried, and there is no socket";
}

// ---- clean-up ------------------------------------------------------------------------------------

TEST_F(AdapterTest, CloseClosesTheRingOnceAndNoOtherDescriptor) {
  ASSERT_NE(open(), nullptr);
  const int number = script().socket_fd;
  ASSERT_GE(number, 0);
  EXPECT_EQ(pcap_fileno(p_), number) << "the capture's descriptor is the handle's socket";
  // The back end closes its socket; a descriptor that takes the number right after (another
  // thread's) must outlive the rest of the capture's clean-up.
  script().reuse_closed_fd = true;
  pcap_close(p_);
  p_ = nullptr;
  // The ring is closed exactly once.
  EXPECT_EQ(script().closes, 1);
  ASSERT_EQ(script().reused_fd, number) << "the freed number was taken again";
  // F_GETFD fails only on a closed descriptor, so success here means the clean-up left the reused
  // number alone.
  EXPECT_NE(fcntl(number, F_GETFD), -1) << "the clean-up closed a descriptor that was not its own";
  ::close(number);
}

// ---- environment switches ---------------------------------------------------------------------------

TEST_F(AdapterTest, EnvironmentTable) {
  // Worked cases. Either RSS switch sets the same flag whatever its value, even "" or "0". Cluster
  // ids 0, 255 and non-numbers make no cluster call. The cluster type is 4 with no type switch and
  // 1 for round robin, and two type switches still give one call. Names of 32 characters pass,
  // while 33 characters or empty do not. RSS rehash "0" makes no call. The calls keep one order
  // whatever the environment order, with "watermark 1" always last.
  struct Case {
    const char* name;
    Env env;
    Options options;
    uint32_t flags;                   // open flags beside TARVEX_OPEN_TIMESTAMP
    std::vector<std::string> calls;   // made at activation, in order
  } cases[] = {
      {"nothing set", {}, {}, 0, {"watermark 1"}},
      {"promiscuous", {}, {.promisc = true}, TARVEX_OPEN_PROMISC, {"watermark 1"}},
      {"QELT RSS", {{"PCAP_TARVEX_QELT_RSS", ""}}, {}, TARVEX_OPEN_KIRO_SYMMETRIC_RSS, {"watermark 1"}},
      {"KIRO RSS", {{"PCAP_TARVEX_KIRO_RSS", "0"}}, {}, TARVEX_OPEN_KIRO_SYMMETRIC_RSS, {"watermark 1"}},
      {"strip", {{"PCAP_TARVEX_STRIP_HW_TIMESTAMP", "1"}}, {}, TARVEX_OPEN_STRIP_HW_TIMESTAMP, {"watermark 1"}},
      {"hw timestamp", {{"PCAP_TARVEX_HW_TIMESTAMP", "1"}}, {}, TARVEX_OPEN_HW_TIMESTAMP, {"watermark 1"}},
      {"nanoseconds", {}, {.nano = true}, TARVEX_OPEN_HW_TIMESTAMP, {"watermark 1"}},
      {"user-space bpf", {{"PCAP_TARVEX_USERSPACE_BPF", "1"}}, {}, TARVEX_OPEN_USERSPACE_BPF, {"watermark 1"}},
      {"receive only", {{"PCAP_TARVEX_RECV_ONLY", "1"}}, {}, 0, {"socket_mode 2", "watermark 1"}},
      {"cluster 7, default type", {{"PCAP_TARVEX_CLUSTER_ID", "7"}}, {}, 0, {"cluster 7 4", "watermark 1"}},
      {"cluster 0", {{"PCAP_TARVEX_CLUSTER_ID", "0"}}, {}, 0, {"watermark 1"}},
      {"cluster 255", {{"PCAP_TARVEX_CLUSTER_ID", "255"}}, {}, 0, {"watermark 1"}},
      {"cluster not a number", {{"PCAP_TARVEX_CLUSTER_ID", "x7"}}, {}, 0, {"watermark 1"}},
      {"cluster round robin",
       {{"PCAP_TARVEX_CLUSTER_ID", "254"}, {"PCAP_TARVEX_USE_CLUSTER_ROUNDROBIN", "1"}}, {}, 0,
       {"cluster 254 1", "watermark 1"}},
      {"first cluster type wins",
       {{"PCAP_TARVEX_CLUSTER_ID", "1"}, {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW", "1"},
        {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW_2_TUPLE", "1"}},
       {}, 0, {"cluster 1 2", "watermark 1"}},
      {"appname of 32", {{"PCAP_TARVEX_APPNAME", std::string(32, 'a')}}, {}, 0,
       {"appname " + std::string(32, 'a'), "watermark 1"}},
      {"appname of 33 ignored", {{"PCAP_TARVEX_APPNAME", std::string(33, 'a')}}, {}, 0, {"watermark 1"}},
      {"empty appname ignored", {{"PCAP_TARVEX_APPNAME", ""}}, {}, 0, {"watermark 1"}},
      {"rss rehash", {{"PCAP_TARVEX_RSS_REHASH", "1"}}, {}, 0, {"rss_rehash", "watermark 1"}},
      {"rss rehash 0", {{"PCAP_TARVEX_RSS_REHASH", "0"}}, {}, 0, {"watermark 1"}},
      {"all in order",
       {{"PCAP_TARVEX_RSS_REHASH", "2"}, {"PCAP_TARVEX_APPNAME", "app"}, {"PCAP_TARVEX_CLUSTER_ID", "9"},
        {"PCAP_TARVEX_RECV_ONLY", ""}},
       {}, 0, {"socket_mode 2", "cluster 9 4", "appname app", "rss_rehash", "watermark 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_NE(open("stack:x", c.options, c.env), nullptr) << activate_error_;
    EXPECT_EQ(script().device, "x");
    // TARVEX_OPEN_TIMESTAMP is set in every case.
    EXPECT_EQ(script().flags, TARVEX_OPEN_TIMESTAMP | c.flags);
    EXPECT_EQ(script().calls, c.calls);
    TearDown();
    p_ = nullptr;
  }
}

TEST_F(AdapterTest, NoTarvexNeverOpensARing) {
  // The switch counts even when empty. No ring is opened, and libpcap's own socket cannot open
  // "stack:x", so activation fails.
  EXPECT_EQ(open("stack:x", {}, {{"PCAP_NO_TARVEX", ""}}), nullptr) << "libpcap's socket knows no such device";
  EXPECT_EQ(script().opens, 0);
}

TEST_F(AdapterTest, FailedOpenFallsBackToThePacketSocket) {
  // The open is tried once and then the fallback is used, which fails for this device.
  script().open_result = -1;
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(script().opens, 1) << "libpcap's socket then finds no such device";
}

TEST_F(AdapterTest, ClusterCallAgreesWithTheEnvironment) {
  ASSERT_NE(open(), nullptr);
  // Activation calls are dropped so only this test's calls are compared.
  script().calls.clear();
  EXPECT_EQ(pcap_set_cluster(p_, 9), 0);
  setenv("PCAP_TARVEX_USE_CLUSTER_ROUNDROBIN", "1", 1);
  // pcap_set_cluster reads the type switch at each call, so the same id gives type 4 and then 1.
  EXPECT_EQ(pcap_set_cluster(p_, 9), 0);
  EXPECT_EQ(script().calls, (std::vector<std::string>{"cluster 9 4", "cluster 9 1"}));
}

TEST_F(AdapterTest, AddedCalls) {
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(pcap_get_tarvex_id(p_), 77u);
  EXPECT_EQ(pcap_set_watermark(p_, 0x10005), 0);
  EXPECT_EQ(pcap_set_poll_watermark_timeout(p_, 0x20003), 0);
  EXPECT_EQ(pcap_set_master_id(p_, 3), 0);
  char name[] = "named";
  EXPECT_EQ(pcap_set_application_name(p_, name), 0);
  // The master is sent as its id, which matches what pcap_get_tarvex_id returns ("master 77").
  EXPECT_EQ(pcap_set_master(p_, p_), 0);
  // Only the last five calls are compared, so the calls made at activation do not matter.
  const std::vector<std::string> tail(script().calls.end() - 5, script().calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"watermark 5", "watermark_timeout 3", "master_id 3", "appname named",
                                            "master 77"}));
  // A capture on libpcap's own socket.
  char err[PCAP_ERRBUF_SIZE];
  // A capture with no ring: the watermark calls fail with -1, cluster and name succeed without
  // effect, and any master call with a ringless side returns -7.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  EXPECT_EQ(pcap_get_tarvex_id(dead), 0u);
  EXPECT_EQ(pcap_get_tarvex_handle(dead), nullptr);
  EXPECT_EQ(pcap_set_watermark(dead, 1), -1);
  EXPECT_EQ(pcap_set_poll_watermark_timeout(dead, 1), -1);
  EXPECT_EQ(pcap_set_cluster(dead, 1), 0);
  EXPECT_EQ(pcap_set_application_name(dead, name), 0);
  EXPECT_EQ(pcap_set_master_id(dead, 1), -7);
  EXPECT_EQ(pcap_set_master(dead, p_), -7);
  EXPECT_EQ(pcap_set_master(p_, dead), -7);
  pcap_close(dead);
  (void)err;
}

// ---- redirect files ----------------------------------------------------------------------------------

class RedirectTest : public AdapterTest {
 protected:
  // A private mount namespace lets each test replace /var/tmp; without one, the whole test is
  // skipped.
  void SetUp() override {
    AdapterTest::SetUp();
    if (const std::string& why = tvx::testing::enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(tvx::testing::fresh_directory("/var/tmp"), "");
  }
  // Each device has its own redirect file under /var/tmp/tarvex/dummy.
  static std::string path_of(const char* device) { return std::string("/var/tmp/tarvex/dummy/") + device; }
  static void place(const char* device, const std::string& text) {
    ASSERT_EQ(tvx::testing::place_text(text, path_of(device)), "");
  }
};

// Lines are key=value and a later key wins. "\r\n" is accepted. The limit is 255 characters:
// "path=/" plus 249 is 255 and is kept, while 250 makes 256 and drops the line. A line too long is
// dropped whole, and its tail is not read as a new line. A key must start its line.
TEST_F(RedirectTest, ParsedFileTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> interface, path;
  } cases[] = {
      {"interface", "interface=eth1\n", "eth1", std::nullopt},
      {"path", "type=dump\npath=/data/dump\n", std::nullopt, "/data/dump"},
      {"later line wins", "path=/a\npath=/b", std::nullopt, "/b"},
      {"line end of either kind", "interface=eth2\r\n", "eth2", std::nullopt},
      {"type only", "type=interface\n", std::nullopt, std::nullopt},
      {"255 characters", "path=/" + std::string(249, 'd') + "\n", std::nullopt, "/" + std::string(249, 'd')},
      {"a longer line is ignored whole", "path=/" + std::string(250, 'd') + "\n", std::nullopt, std::nullopt},
      {"the tail of a longer line is no line", "type=" + std::string(251, 'x') + "path=/evil\n", std::nullopt, std::nullopt},
      {"no prefix", " path=/x\nfoo\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tvx::pcap_adapter::parse_redirect(c.text);
    EXPECT_EQ(r.interface, c.interface);
    EXPECT_EQ(r.path, c.path);
  }
}

// Each of /var/tmp, /var/tmp/tarvex, /var/tmp/tarvex/dummy and the file, given an owner, a mode or a
// kind of its own on an otherwise usual tree (/var/tmp 1777, the directories 0755, the file 0644,
// all root's). Whoever may write to a step on the way could put another redirect in the file's
// place, so the file is read only when every step is root's or the caller's and closed to others.
TEST_F(RedirectTest, FileIsReadOnlyWhenNoOneElseCouldHaveWrittenIt) {
  using tvx::pcap_adapter::read_redirect_file;
  // A user id other than root, used both as an owner and as a non-root caller.
  constexpr uid_t kOther = 4321;
  // These values index `replace` below, so their order must match it.
  enum Kind { keep, fifo, link_to_copy, plain_file };
  struct Case {
    const char* name;
    const char* path;  // "" for none
    uid_t owner;
    mode_t mode;       // 0: unchanged
    Kind kind;
    uid_t caller;
    bool trusted;
  } const cases[] = {
      {"the usual tree", "", 0, 0, keep, 0, true},
      {"/var/tmp closed", "/var/tmp", 0, 0755, keep, 0, true},
      {"/var/tmp writable by all, not sticky", "/var/tmp", 0, 0777, keep, 0, false},
      {"/var/tmp someone else's", "/var/tmp", kOther, 01777, keep, 0, false},
      {"tarvex root's only", "/var/tmp/tarvex", 0, 0700, keep, 0, true},
      {"tarvex group-writable", "/var/tmp/tarvex", 0, 0775, keep, 0, false},
      {"tarvex writable by others", "/var/tmp/tarvex", 0, 0757, keep, 0, false},
      {"tarvex sticky and writable by all", "/var/tmp/tarvex", 0, 01777, keep, 0, false},
      {"tarvex someone else's", "/var/tmp/tarvex", kOther, 0755, keep, 0, false},
      {"tarvex a link", "/var/tmp/tarvex", 0, 0, link_to_copy, 0, false},
      {"tarvex a file", "/var/tmp/tarvex", 0, 0, plain_file, 0, false},
      {"dummy group-writable", "/var/tmp/tarvex/dummy", 0, 0775, keep, 0, false},
      {"dummy writable by others", "/var/tmp/tarvex/dummy", 0, 0757, keep, 0, false},
      {"dummy someone else's", "/var/tmp/tarvex/dummy", kOther, 0755, keep, 0, false},
      {"dummy a link", "/var/tmp/tarvex/dummy", 0, 0, link_to_copy, 0, false},
      {"file read-only", "/var/tmp/tarvex/dummy/dev", 0, 0444, keep, 0, true},
      {"file group-writable", "/var/tmp/tarvex/dummy/dev", 0, 0664, keep, 0, false},
      {"file writable by others", "/var/tmp/tarvex/dummy/dev", 0, 0646, keep, 0, false},
      {"file someone else's", "/var/tmp/tarvex/dummy/dev", kOther, 0644, keep, 0, false},
      {"file a link", "/var/tmp/tarvex/dummy/dev", 0, 0, link_to_copy, 0, false},
      {"file a FIFO", "/var/tmp/tarvex/dummy/dev", 0, 0, fifo, 0, false},
      {"caller's own tree", "/var/tmp/tarvex", kOther, 0755, keep, kOther, true},
      {"caller's own file", "/var/tmp/tarvex/dummy/dev", kOther, 0644, keep, kOther, true},
      {"another user's file, for a caller not root", "/var/tmp/tarvex/dummy/dev", kOther + 1, 0644, keep, kOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new tree with /var/tmp set to 01777.
    ASSERT_EQ(tvx::testing::fresh_directory("/var/tmp"), "");
    place("dev", "interface=eth9\n");
    // A twin tree names eth8, so following a link reads eth8 and the child can tell that apart
    // (exit 3).
    ASSERT_EQ(tvx::testing::place_text("interface=eth8\n", "/var/tmp/copy/dummy/dev"), "");
    ASSERT_EQ(chmod("/var/tmp", 01777), 0);
    const std::string path = c.path;
    // The replaced step's path after "/var/tmp/tarvex" (15 characters) is added to /var/tmp/copy.
    // For example, "/var/tmp/tarvex/dummy" gives "/var/tmp/copy/dummy", and shorter paths give
    // "/var/tmp/copy".
    const std::string copy = "/var/tmp/copy" + path.substr(std::min(path.size(), sizeof "/var/tmp/tarvex" - 1));
    const std::string replace[] = {"", "mkfifo -m 0644 " + path, "ln -s " + copy + " " + path, "touch " + path};
    if (c.kind != keep) {
      // The step is removed, then made again as a FIFO, a link to the twin tree, or an empty file.
      ASSERT_EQ(system(("rm -rf " + path + " && " + replace[c.kind]).c_str()), 0);
    }
    if (c.owner != 0) {
      // lchown changes the link itself, not what it points to.
      ASSERT_EQ(lchown(c.path, c.owner, c.owner), 0);
    }
    if (c.mode != 0) {
      // chmod follows links, but the link cases leave the mode at 0, so they are never changed
      // here.
      ASSERT_EQ(chmod(c.path, c.mode), 0);
    }
    // A root caller reads in this process.
    if (c.caller == 0) {
      EXPECT_EQ(read_redirect_file("dev").interface, c.trusted ? std::optional<std::string>("eth9") : std::nullopt);
      continue;
    }
    tvx::testing::ChildProcess child([&c] {
      // The group is switched before the user, because after dropping the effective user id the
      // process can no longer change its group. Exit codes: 2 when the switch fails, 1 when
      // refused, 3 for another interface, 0 for eth9.
      if (setegid(c.caller) != 0 || seteuid(c.caller) != 0) return 2;
      const auto interface = read_redirect_file("dev").interface;
      return !interface ? 1 : *interface == "eth9" ? 0 : 3;
    });
    EXPECT_EQ(child.wait_exit(), c.trusted ? 0 : 1);
  }
}

TEST_F(RedirectTest, DeviceNamesThatLeaveTheDirectoryAreRefused) {
  using tvx::pcap_adapter::read_redirect_file;
  // The name is first shown to work, so each later refusal comes from its form alone.
  place("dev0", "interface=eth9\n");
  EXPECT_EQ(read_redirect_file("dev0").interface, "eth9");
  // Names that contain a slash, and ".." or empty names, read nothing.
  for (const char* name : {"../dummy/dev0", "a/b", "..", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_redirect_file(name).interface, std::nullopt);
  }
}

TEST_F(RedirectTest, InterfaceLineOpensThatInterface) {
  place("stack:x", "type=interface\ninterface=stack:y\n");
  ASSERT_NE(open(), nullptr) << activate_error_;
  // The redirect opens "stack:y", so the back end receives "y".
  EXPECT_EQ(script().device, "y");
}

TEST_F(RedirectTest, PathLineReplaysTheDumpWithTheWholeFilter) {
  place("stack:x", "type=dump\npath=/data/dump\n");
  ASSERT_NE(open(), nullptr) << activate_error_;
  // The dump is opened instead of a ring.
  EXPECT_EQ(scripted::timeline().opened, std::vector<std::string>{"/data/dump"});
  EXPECT_EQ(script().opens, 0);
  const char* text = "start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and tcp";
  bpf_program prog;
  // The 0xA5 pattern shows that compile writes both fields rather than leaving them as found.
  std::memset(&prog, 0xA5, sizeof(prog));  // what an uninitialised program on the stack may hold
  ASSERT_EQ(pcap_compile(p_, &prog, text, 1, 0), 0);
  ASSERT_NE(prog.bf_insns, nullptr) << "the program is filled, so that the caller may free it";
  // The dump's program is a single instruction, and it is non-null so pcap_freecode can free it.
  EXPECT_EQ(prog.bf_len, 1u);
  ASSERT_EQ(pcap_setfilter(p_, &prog), 0) << pcap_geterr(p_);
  pcap_freecode(&prog);
  // The whole text, range included, reaches the dump.
  EXPECT_EQ(scripted::timeline().filters, std::vector<std::string>{text});
  pcap_close(p_);
  p_ = nullptr;
  // Closing the capture closes the dump once.
  EXPECT_EQ(scripted::timeline().closes, 1);
}

TEST_F(RedirectTest, UnopenableDumpLeavesLibpcapsOwnFilters) {
  place("lo", "path=/unreadable\n");
  // An unreadable dump falls back to libpcap's socket on lo, so activation still succeeds.
  ASSERT_NE(open("lo"), nullptr) << activate_error_;
  EXPECT_EQ(scripted::timeline().opened, std::vector<std::string>{"/unreadable"});
  EXPECT_EQ(pcap_get_tarvex_handle(p_), nullptr) << "libpcap's socket on lo";
  bpf_program prog, want;
  ASSERT_EQ(pcap_compile(p_, &prog, "tcp", 1, 0), 0);
  ASSERT_EQ(compile_dead(&want, "tcp", pcap_snapshot(p_)), 0);
  // Without a dump, compiling gives the same program as libpcap's own compiler.
  EXPECT_TRUE(same_program(prog, want)) << "the filter is compiled, not left to a dump that is not there";
  pcap_freecode(&prog);
  pcap_freecode(&want);
}

TEST_F(RedirectTest, RedirectThroughPcapToTheSameDeviceDoesNotRecurse) {
  place("lo", "interface=pcap:lo\n");
  ASSERT_NE(open("lo"), nullptr) << activate_error_;
  // The pcap back end reopens lo through libpcap; a depth of 1 means that inner open did not
  // follow the redirect again.
  EXPECT_EQ(scripted::pcap_row().deepest, 1) << "the pcap back end's own capture of lo opened another ring";
  EXPECT_FALSE(scripted::pcap_row().inner_had_ring) << scripted::pcap_row().inner_error;
  // The outer capture still has its handle.
  EXPECT_NE(pcap_get_tarvex_handle(p_), nullptr);
}

}  // namespace

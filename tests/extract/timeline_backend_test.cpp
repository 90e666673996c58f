// The timeline back end through the public calls: "timeline:<dir>" handles on fixture dumps return
// exactly the packets libpcap finds with the same filter and window, in copy and zero-copy mode;
// the range texts it accepts and refuses; and its handle operations with and without a socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "extract_test_util.h"
#include "scripted_port.h"
#include "tarvex.h"
#include "tarvex_kernel.h"

namespace {

using namespace extract_test;

// Closes the handle when the owning unique_ptr goes away, including on early test returns.
struct HandleCloser {
  void operator()(tarvex* ring) const { tarvex_close(ring); }
};
using Handle = std::unique_ptr<tarvex, HandleCloser>;

// The "timeline:" prefix in the device name selects the back end; caplen and flags pass straight
// to tarvex_open.
Handle open_timeline(const std::string& root, uint32_t flags = 0, uint32_t caplen = 16384) {
  return Handle(tarvex_open(("timeline:" + root).c_str(), caplen, flags));
}

// Joins the range and the filter with "and", leaving the trailing "and" out when the filter is
// empty, the form the back end accepts.
std::string range_text(const char* begin, const char* end, const std::string& filter) {
  std::string text = std::string("start ") + begin + " and end " + end;
  return filter.empty() ? text : text + " and " + filter;
}

// The const_cast only meets the C signature; the text must stay alive for the call.
int set_filter(tarvex* ring, const std::string& text) { return tarvex_set_bpf_filter(ring, const_cast<char*>(text.c_str())); }

// A received packet in the form of the libpcap reference: seconds, sub-second field in the dump's
// precision, captured and wire length, then the data.
Bytes as_record(const tarvex_pkthdr& h, const u_char* data) {
  // A microsecond dump leaves timestamp_ns at 0, which is how the precision is told apart here;
  // for a nanosecond packet the field is the nanoseconds modulo 10^9, for example 123456789.
  const bool nanosecond = h.extended_hdr.timestamp_ns != 0;
  const uint32_t fields[4] = {static_cast<uint32_t>(h.ts.tv_sec),
                              nanosecond ? static_cast<uint32_t>(h.extended_hdr.timestamp_ns % 1000000000)
                                         : static_cast<uint32_t>(h.ts.tv_usec),
                              h.caplen, h.len};
  // Four 32-bit fields in host order, then caplen bytes of data, matching the record layout
  // libpcap_reference builds.
  Bytes out(16);
  std::memcpy(out.data(), fields, 16);
  out.insert(out.end(), data, data + h.caplen);
  return out;
}

// Every packet until the receive returns -1 (bounded), in copy mode (a buffer of buffer_len bytes)
// or zero-copy mode (buffer_len 0).
std::vector<Bytes> receive_all(tarvex* ring, u_int buffer_len) {
  std::vector<Bytes> out;
  std::vector<u_char> buffer(buffer_len);
  // The bound ends the loop if the receive never reports the end with -1.
  for (int i = 0; i < 1000000; i++) {
    u_char* data = buffer.data();
    tarvex_pkthdr h{};
    // In zero-copy mode (buffer_len 0) the back end points data at its own bytes; in copy mode
    // data keeps pointing at buffer.
    const int rc = tarvex_recv(ring, &data, buffer_len, &h, 1);
    if (rc < 0) break;
    EXPECT_EQ(rc, 1);
    // Each replayed packet must report receive direction, layer 3 offset 0 and a microsecond field
    // below one second.
    EXPECT_EQ(h.extended_hdr.rx_direction, 1);
    EXPECT_EQ(h.extended_hdr.parsed_pkt.offset.l3_offset, 0);
    EXPECT_LT(h.ts.tv_usec, 1000000);
    out.push_back(as_record(h, data));
  }
  return out;
}

class TimelineBackend : public testing::Test {
 protected:
  // Resets the two match switches the back end may turn on, so later tests start with them off.
  void TearDown() override {
    fexa_toggle_mac_match(nullptr, 0);
    fexa_toggle_ipv6_l32_match(nullptr, 0);
  }
  // A fixed UTC zone makes the local-time range texts equal to t0_ plus seconds, independent of
  // the host's zone.
  FixedZone zone_{"UTC"};
  TempDir root_;
  const time_t t0_ = local_time("2020-01-01 10:00:00");
};

// The packets with their sub-second fields in nanoseconds.
std::vector<Packet> in_nanoseconds(std::vector<Packet> packets) {
  // A microsecond value of 250 becomes 250789 nanoseconds, so the extra digits are nonzero and the
  // precision is tested.
  for (Packet& p : packets) p.frac = p.frac * 1000 + 789;
  return packets;
}

TEST_F(TimelineBackend, SameAsLibpcapInCopyAndZeroCopyMode) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  std::vector<Bytes> plain;
  auto add = [&](DumpFile f) {
    // Each file name starts with its first packet's second, followed by ".1" and the extension.
    f.name = std::to_string(f.packets.front().sec) + ".1" + f.name;
    plain.push_back(add_to_dump(root_.path(), f.packets.front().sec, f).plain);
  };
  add({.name = ".pcap", .packets = packet_train(300, t0 + 10, 20000, 1514, 41), .index = IndexFormat{}});
  // Snapshot lengths above 16384 say nothing of the byte order: only the magic does.
  add({.name = ".zpak", .packets = in_nanoseconds(packet_train(300, t0 + 620, 20000, 1514, 42)),
       .format = {.nanosecond = true, .snaplen = 65535},
       .layout = {.chunk_plain = 8192, .codecs = {Codec::lzf, Codec::snappy}}, .index = IndexFormat{.version = 5, .times = true}});
  add({.name = ".pcap", .packets = in_nanoseconds(packet_train(300, t0 + 1230, 20000, 1514, 43)),
       .format = {.nanosecond = true, .swapped = true},
       .index = IndexFormat{.type = 1, .bitmaps = kPortBitmap | kNet24Bitmap | kHostBitmap}});
  add({.name = ".zpak", .packets = packet_train(300, t0 + 1840, 20000, 1514, 44), .format = {.swapped = true, .snaplen = 262144},
       .index = IndexFormat{.codec = Codec::stored}});
  // This file starts one second after the previous one, so the two overlap in time, and it has no
  // index.
  add({.name = ".pcap", .packets = packet_train(100, t0 + 1841, 20000, 1514, 45)});  // no index: the program decides

  const std::string filters[] = {"",
                                 "udp port 53",
                                 "not port 53 and not host 10.0.1.2",
                                 "ip6 host 2001:db8::a00:5 or ip6 host 2001:db9::a00:6",
                                 "portrange 440-450 and net 10.0.0.0/8",
                                 "vlan"};
  const char* begin = "2020-01-01 10:00:12";
  const char* end = "2020-01-01 10:30:42";
  for (const std::string& filter : filters) {
    // The range texts below are t0_ + 12 and t0_ + 1842 (30 minutes 42 seconds), the same window
    // given to libpcap.
    const std::vector<Bytes> expected = libpcap_reference(plain, filter, t0_ + 12, t0_ + 1842);
    for (u_int buffer_len : {0u, 16384u}) {
      for (uint32_t flags : {0u, unsigned{TARVEX_OPEN_REENTRANT}}) {
        // Zero copy on a reentrant handle is refused, so that pairing is skipped.
        if (buffer_len == 0 && flags != 0) continue;  // zero copy is refused on a reentrant handle
        Handle ring = open_timeline(root_.path(), flags);
        ASSERT_TRUE(ring);
        ASSERT_EQ(set_filter(ring.get(), range_text(begin, end, filter)), 0) << filter;
        ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
        const std::vector<Bytes> got = receive_all(ring.get(), buffer_len);
        EXPECT_EQ(got.size(), expected.size()) << "'" << filter << "' buffer " << buffer_len;
        EXPECT_TRUE(got == expected) << "'" << filter << "' buffer " << buffer_len;
        tarvex_stat stats{};
        // shunt is preset to check that tarvex_stats leaves that field untouched.
        stats.shunt = 77;
        EXPECT_EQ(tarvex_stats(ring.get(), &stats), 0);
        // recv must count exactly the delivered packets, and nothing may be counted as dropped.
        EXPECT_EQ(stats.recv, got.size());
        EXPECT_EQ(stats.drop, 0u);
        EXPECT_EQ(stats.shunt, 77u);
      }
    }
  }
}

// A dump written without index files replays through a filter all the same: each packet of the
// range goes through the program, none is lost for want of an index.
TEST_F(TimelineBackend, FilteredReplayOfADumpWithoutIndexFiles) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  std::vector<Bytes> plain;
  for (uint32_t i = 0; i < 3; i++) {
    // Three dumps 300 seconds apart, the middle one compressed; none has an index file.
    const std::vector<Packet> packets = packet_train(200, t0 + 300 * i + 5, 10000, 1514, 61 + i);
    const char* kind = i == 1 ? ".zpak" : ".pcap";
    plain.push_back(add_to_dump(root_.path(), packets.front().sec, {.name = std::to_string(packets.front().sec) + ".1" + kind,
                                                                    .packets = packets}).plain);
  }
  for (const std::string filter : {"udp port 53", "tcp and not host 10.0.3.4", "ip6", "vlan"}) {
    // The window runs from t0_ + 6 to t0_ + 605, matching the range text below.
    const std::vector<Bytes> expected = libpcap_reference(plain, filter, t0_ + 6, t0_ + 605);
    // Each filter must keep some packets and drop others, or the comparison would not show that
    // filtering took place.
    ASSERT_GT(expected.size(), 0u) << filter;
    ASSERT_LT(expected.size(), libpcap_reference(plain, "", t0_ + 6, t0_ + 605).size()) << filter;
    Handle ring = open_timeline(root_.path());
    ASSERT_TRUE(ring);
    ASSERT_EQ(set_filter(ring.get(), range_text("2020-01-01 10:00:06", "2020-01-01 10:10:05", filter)), 0) << filter;
    ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
    const std::vector<Bytes> got = receive_all(ring.get(), 16384);
    EXPECT_EQ(got.size(), expected.size()) << filter;
    EXPECT_TRUE(got == expected) << filter;
  }
}

TEST_F(TimelineBackend, RangeTexts) {
  add_to_dump(root_.path(), t0_, {.name = "1.1.pcap", .packets = packet_train(5, static_cast<uint32_t>(t0_), 1000, 200, 1)});
  // A date and time plus the 44 characters make 63, which is accepted; one more character, before
  // "end" or after the end time, is refused.
  const std::string long_tail(44, 'x');  // "2020-01-01 10:00:00" and 44 more: 63 characters
  struct Case {
    std::string text;
    int result;
  } cases[] = {
      {"start 2020-01-01 10:00:00 end 2020-01-01 11:00:00", 0},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and host 10.0.0.1", 0},
      {"start 2020-01-01 10:00:00 end 2020-01-01 11:00:00 and host 10.0.0.1", -2},
      {"START 2020-01-01 10:00:00 AND END 2020-01-01 11:00:00", 0},
      {"Start \"2020-01-01 10:00:00\" And End \"2020-01-01 11:00:00\" aNd udp", 0},
      {"start 2020-01-01 10:00:00" + long_tail + " end 2020-01-01 11:00:00", 0},
      {"start 2020-01-01 10:00:00" + long_tail + "y end 2020-01-01 11:00:00", -2},
      {"start 2020-01-01 10:00:00 end 2020-01-01 11:00:00" + long_tail + "y", -2},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and    ", 0},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and ether host 00:11:22:33:44:55", 0},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and ether host 00:11:22:33:44:55 and l7proto 7", -2},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and vlan 5 and l7proto 7", 0},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and mpls 5", -2},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and device 3", -2},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and interface 2", -2},
      {"start 2020-01-01 10:00:00 and end 2020-01-01 11:00:00 and host", -2},
      {"start 2020-01-01 10:00:00 end2020-01-01 11:00:00", -2},
      {"begin 2020-01-01 10:00:00 end 2020-01-01 11:00:00", -2},
      {"start yesterday end 2020-01-01 11:00:00", -2},
      {"start 2020-01-01 10:00:00 end noon", -2},
      {"", -2},
  };
  // A refusal sets errno to EINVAL and says why in one line; an accepted text says nothing.
  auto refusal_said = [&](const std::string& root, const std::function<int()>& call, int* error) {
    // errno is cleared first, so the value read afterwards comes from this call.
    testing::internal::CaptureStderr();
    errno = 0;
    const int rc = call();
    *error = errno;
    const std::string said = testing::internal::GetCapturedStderr();
    if (rc == 0) {
      EXPECT_EQ(said, "");
    } else {
      // A refusal's message must start with "timeline:<root>: " and be exactly one line.
      EXPECT_EQ(said.rfind("timeline:" + root + ": ", 0), 0u) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    return rc;
  };
  for (const Case& c : cases) {
    Handle ring = open_timeline(root_.path());
    ASSERT_TRUE(ring);
    int error = 0;
    EXPECT_EQ(refusal_said(root_.path(), [&] { return set_filter(ring.get(), c.text); }, &error), c.result) << c.text;
    if (c.result != 0) {
      EXPECT_EQ(error, EINVAL) << c.text << ": " << strerror(error);
    }
    // Enabling succeeds even after a refused range; the refusal only shows in the receive.
    ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
    if (c.result != 0) {  // refused: the handle has no extraction
      u_char buffer[2048], *data = buffer;
      tarvex_pkthdr h{};
      // A refused or missing range leaves nothing to extract, so a non-waiting receive returns -1.
      EXPECT_EQ(tarvex_recv(ring.get(), &data, sizeof buffer, &h, 0), -1) << c.text;
    }
  }
  Handle ring = open_timeline(root_.path());
  int error = 0;
  // A null text is refused like a malformed one, with -2 and EINVAL.
  EXPECT_EQ(refusal_said(root_.path(), [&] { return tarvex_set_bpf_filter(ring.get(), nullptr); }, &error), -2);
  EXPECT_EQ(error, EINVAL);
  // A dump directory that is not there keeps its own reason.
  const std::string missing_root = root_ / "missing";
  // Opening succeeds for a missing directory; the failure comes when the range is set, with ENOENT
  // instead of EINVAL.
  Handle missing = open_timeline(missing_root);
  ASSERT_TRUE(missing);
  EXPECT_EQ(refusal_said(
                missing_root,
                [&] { return set_filter(missing.get(), "start 2020-01-01 10:00:00 end 2020-01-01 11:00:00"); }, &error),
            -2);
  EXPECT_EQ(error, ENOENT);
}

TEST_F(TimelineBackend, ReceiveBeforeTheRangeAndAfterItsEnd) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  add_to_dump(root_.path(), t0_, {.name = "1.1.pcap", .packets = packet_train(3, t0, 1000, 1514, 1), .index = IndexFormat{}});
  Handle ring = open_timeline(root_.path());
  ASSERT_TRUE(ring);
  ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
  u_char* data = nullptr;
  tarvex_pkthdr h{};
  // Before any range is set, there is nothing to replay.
  EXPECT_EQ(tarvex_recv(ring.get(), &data, 0, &h, 1), -1);
  // A start equal to the end still covers that whole second, which holds all three packets.
  ASSERT_EQ(set_filter(ring.get(), "start 2020-01-01 10:00:00 end 2020-01-01 10:00:00"), 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tarvex_recv(ring.get(), &data, 0, &h, 1), 1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tarvex_recv(ring.get(), &data, 0, &h, 1), -1);
  // After the range is exhausted, receive returns -1 while poll still reports 1.
  EXPECT_EQ(tarvex_poll(ring.get(), 1000), 1);
  // A second call replaces the range.
  ASSERT_EQ(set_filter(ring.get(), "start 2020-01-01 10:00:00 and end 2020-01-01 10:00:00 and udp"), 0);
  EXPECT_EQ(tarvex_recv(ring.get(), &data, 0, &h, 1), 1);
}

TEST_F(TimelineBackend, CopyIntoASmallBufferAndTimestamps) {
  const uint32_t t0 = static_cast<uint32_t>(t0_);
  Packet micro;
  micro.sec = t0 + 1;
  micro.frac = 250000;
  micro.data = ipv4_frame(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 1000, 53, 300);
  Packet nano = micro;
  nano.sec = t0 + 2;
  nano.frac = 123456789;
  // The two files differ in precision and byte order, so both timestamp paths are tested.
  add_to_dump(root_.path(), t0_, {.name = "1.1.pcap", .packets = {micro}});
  add_to_dump(root_.path(), t0_, {.name = "1.2.zpak", .packets = {nano}, .format = {.nanosecond = true, .swapped = true}});
  Handle ring = open_timeline(root_.path());
  ASSERT_EQ(set_filter(ring.get(), "start 2020-01-01 10:00:00 end 2020-01-01 10:00:59"), 0);
  ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
  u_char buffer[64], *data = buffer;
  tarvex_pkthdr h{};
  ASSERT_EQ(tarvex_recv(ring.get(), &data, sizeof buffer, &h, 0), 1);
  // Copy mode truncates caplen to the 64-byte buffer, while len keeps the full frame size.
  EXPECT_EQ(h.caplen, 64u);
  EXPECT_EQ(h.len, micro.data.size());
  EXPECT_EQ(0, std::memcmp(buffer, micro.data.data(), 64));
  EXPECT_EQ(h.ts.tv_sec, t0 + 1);
  EXPECT_EQ(h.ts.tv_usec, 250000);
  // A microsecond dump reports no nanosecond timestamp.
  EXPECT_EQ(h.extended_hdr.timestamp_ns, 0u);
  ASSERT_EQ(tarvex_recv(ring.get(), &data, sizeof buffer, &h, 0), 1);
  EXPECT_EQ(h.ts.tv_sec, t0 + 2);
  // The microsecond field is the nanoseconds divided by 1000 and truncated: 123456789 gives
  // 123456.
  EXPECT_EQ(h.ts.tv_usec, 123456);
  // timestamp_ns holds the full time in nanoseconds: (t0 + 2) * 10^9 + 123456789.
  EXPECT_EQ(h.extended_hdr.timestamp_ns, (uint64_t{t0} + 2) * 1000000000 + 123456789);
  EXPECT_EQ(h.caplen, 64u);
  EXPECT_EQ(h.len, nano.data.size());
}

// A capture length of 0 still gives a program that accepts packets.
TEST_F(TimelineBackend, FilterOfAHandleWithCaptureLengthZero) {
  add_to_dump(root_.path(), t0_, {.name = "1.1.pcap", .packets = packet_train(7, static_cast<uint32_t>(t0_), 1000, 1514, 1),
                                  .index = IndexFormat{}});
  // The third argument opens the handle with a capture length of 0.
  Handle ring = open_timeline(root_.path(), 0, 0);
  ASSERT_TRUE(ring);
  ASSERT_EQ(set_filter(ring.get(), "start 2020-01-01 10:00:00 and end 2020-01-01 10:00:59 and udp"), 0);
  ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
  EXPECT_EQ(receive_all(ring.get(), 0).size(), 3u);  // UDP over IPv4 and IPv6, untagged
}

// A handle opened to filter in user space never hands the text to the back end: no extraction.
TEST_F(TimelineBackend, UserSpaceFilteringGetsNoExtraction) {
  add_to_dump(root_.path(), t0_, {.name = "1.1.pcap", .packets = packet_train(3, static_cast<uint32_t>(t0_), 1000, 1514, 1)});
  Handle ring = open_timeline(root_.path(), TARVEX_OPEN_USERSPACE_BPF);
  ASSERT_TRUE(ring);
  // With user-space filtering, the range text is refused, so no extraction is set up.
  EXPECT_NE(set_filter(ring.get(), "start 2020-01-01 10:00:00 end 2020-01-01 10:00:59"), 0);
  ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
  u_char* data;
  tarvex_pkthdr h{};
  // data is never written, since the receive returns -1 at once.
  EXPECT_EQ(tarvex_recv(ring.get(), &data, 0, &h, 0), -1);
}

TEST_F(TimelineBackend, SocketOptions) {
  // The scripted port records each socket option the handle sets and counts open sockets.
  tvx::testing::ScopedScriptedPort port;
  Handle ring = open_timeline(root_.path());
  ASSERT_TRUE(ring);
  EXPECT_EQ(port->open_sockets(), 1);
  port->clear_log();
  // Send-only mode is refused and records no option, so only three sets appear below.
  EXPECT_EQ(tarvex_set_socket_mode(ring.get(), send_only_mode), -1);
  EXPECT_EQ(tarvex_set_socket_mode(ring.get(), recv_only_mode), 0);
  EXPECT_EQ(tarvex_set_direction(ring.get(), rx_only_direction), 0);
  EXPECT_EQ(tarvex_enable_ring(ring.get()), 0);
  // The second enable adds no second activation to the log.
  EXPECT_EQ(tarvex_enable_ring(ring.get()), 0);
  const std::vector<tvx::testing::PortCall> sets = port->sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].opt, TARVEX_OPT_SOCKET_MODE);
  // The option bytes are checked exactly: a 4-byte value for the mode and the direction, and one
  // byte for activation.
  EXPECT_EQ(sets[0].bytes, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(sets[1].opt, TARVEX_OPT_DIRECTION);
  EXPECT_EQ(sets[1].bytes, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(sets[2].opt, TARVEX_OPT_ACTIVATE_RING);
  EXPECT_EQ(sets[2].bytes, (std::vector<uint8_t>{0}));
  int if_index = -1;
  EXPECT_EQ(tarvex_get_bound_device_ifindex(ring.get(), &if_index), 0);
  EXPECT_EQ(if_index, 0);
  EXPECT_EQ(tarvex_get_interface_speed(ring.get()), 0u);
  EXPECT_EQ(tarvex_set_poll_watermark(ring.get(), 5), 0);
  EXPECT_EQ(tarvex_set_poll_duration(ring.get(), 5), 0);
  // Channel selection is refused with -7; the watermark and duration calls above succeed.
  EXPECT_EQ(tarvex_set_channel_id(ring.get(), 1), -7);
  ring.reset();
  // Dropping the handle closes its socket.
  EXPECT_EQ(port->open_sockets(), 0);
}

TEST_F(TimelineBackend, WorksWithoutSocket) {
  tvx::testing::ScopedScriptedPort port;
  // Making socket creation fail forces the handle to run without a socket.
  port->fail("socket", -1, EAFNOSUPPORT);
  add_to_dump(root_.path(), t0_, {.name = "1.1.pcap", .packets = packet_train(3, static_cast<uint32_t>(t0_), 1000, 1514, 1)});
  Handle ring = open_timeline(root_.path());
  ASSERT_TRUE(ring);
  // Without a socket, setting the direction fails, while receive-only mode is still accepted.
  EXPECT_EQ(tarvex_set_direction(ring.get(), rx_only_direction), -1);
  EXPECT_EQ(tarvex_set_socket_mode(ring.get(), recv_only_mode), 0);
  EXPECT_EQ(tarvex_set_socket_mode(ring.get(), send_only_mode), -1);
  ASSERT_EQ(set_filter(ring.get(), "start 2020-01-01 10:00:00 end 2020-01-01 10:00:59"), 0);
  ASSERT_EQ(tarvex_enable_ring(ring.get()), 0);
  // The replay itself needs no socket: all three packets arrive.
  EXPECT_EQ(receive_all(ring.get(), 0).size(), 3u);
}

}  // namespace

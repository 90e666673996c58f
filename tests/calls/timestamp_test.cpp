// Timestamp trailers: each vendor's layout, frames too short for a trailer, and the Arista tick
// calibration. The Arista calibration is process-wide, so the test that needs "no key frame seen
// yet" comes first in this file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "tarvex_timestamp.h"

namespace {

// Runs during static initialisation, before any test, so every conversion from local time in this
// file sees the same zone. The flag itself is never read.
const bool zone_fixed = [] {
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  return true;
}();
// Seconds east of UTC for the zone set above. The Ixia and VSS/APCON cases expect the trailer's
// seconds minus this (1700000000 becomes 1699992800), while Metawatch expects them unchanged.
constexpr int64_t kLocalOffset = 7200;
constexpr uint64_t kNs = 1000000000ull;

using frames::Bytes;
using Handler = int (*)(u_char*, struct tarvex_pkthdr*);

// Adapts the VSS/APCON handler to the Handler signature and always reports 0, so every VSS/APCON
// row in the trailer table expects 0, even when nothing is decoded.
int handle_vss(u_char* b, struct tarvex_pkthdr* h) {
  tarvex_handle_vss_apcon_hw_timestamp(b, h);
  return 0;
}

// A header as a back end leaves it, with a recognisable time.
struct tarvex_pkthdr header_for(uint32_t caplen, uint32_t len) {
  // Zeroing first leaves fields the test never sets, such as device_id and port_id, at a known
  // value.
  struct tarvex_pkthdr h;
  memset(&h, 0, sizeof h);
  // 111 s, 222 us and 999 ns mark a header no handler has touched. DecodeAndStrip checks them for
  // rows with nothing stripped, and key frames keep 999.
  h.ts.tv_sec = 111;
  h.ts.tv_usec = 222;
  h.extended_hdr.timestamp_ns = 999;
  h.caplen = caplen;
  h.len = len;
  return h;
}

// Takes the frame by value and returns a shorter copy, used to cut key frames at 20 and 13 bytes.
Bytes truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

/* ---- Arista: key frame, then packets ------------------------------------------------------- */

struct AristaStep {
  const char* name;
  Bytes frame;
  int expected;             // handler result
  uint64_t expected_ns;     // timestamp_ns afterwards
};

// The expectations imply 2857 ns per 1000 ticks, counted modulo 2^32. From the key at 0xFFFFFF00,
// a packet at 0x100 is 512 ticks on (1462 ns) and one at 0 is 256 ticks on (731 ns). The steps run
// in order against process-wide state, so each packet is timed by the latest key frame.
TEST(Arista, KeyFramesCalibrateTheTicksOfLaterPackets) {
  // 1700000000.5 s, in nanoseconds.
  const uint64_t key1 = 1700000000ull * kNs + 500000000ull;
  const uint64_t key2 = 1700000100ull * kNs;
  const std::vector<AristaStep> steps = {
      {"packet before any key frame", frames::arista_packet(123456), 0, 0},
      {"key frame", frames::arista_key(1000, key1), 1, 999},
      {"packet 1,000,000 ticks later", frames::arista_packet(1000 + 1000000), 0, key1 + 2857000},
      {"packet at the key frame's ticks", frames::arista_packet(1000), 0, key1},
      {"key frame just before the counter wraps", frames::arista_key(0xFFFFFF00u, key2), 1, 999},
      {"packet after the wrap", frames::arista_packet(0x100), 0, key2 + 512 * 2857 / 1000},
      {"packet at the wrap itself", frames::arista_packet(0), 0, key2 + 256 * 2857 / 1000},
      {"key frame behind two VLAN tags and IP options", frames::arista_key(10, key1, 2, 6), 1, 999},
      {"packet after it", frames::arista_packet(1010), 0, key1 + 2857},
  };
  for (const AristaStep& s : steps) {
    SCOPED_TRACE(s.name);
    // The steps are const and the handler takes a writable pointer, so each frame is copied.
    Bytes f = s.frame;
    uint32_t size = static_cast<uint32_t>(f.size());
    struct tarvex_pkthdr h = header_for(size, size);
    ASSERT_EQ(tarvex_handle_arista_hw_timestamp(f.data(), &h), s.expected);
    EXPECT_EQ(h.extended_hdr.timestamp_ns, s.expected_ns);
    if (s.expected == 1) {
      EXPECT_EQ(h.len, size) << "a key frame keeps its header";
      continue;
    }
    // Packets lose their 4 tick bytes even before any key frame has been seen; the first step
    // still checks this with a time of 0.
    EXPECT_EQ(h.len, size - 4);
    EXPECT_EQ(h.caplen, size - 4);
    // Seconds and microseconds are derived from the nanoseconds. For key1 + 2857000 that gives
    // tv_sec 1700000000 and tv_usec 502857.
    EXPECT_EQ(static_cast<uint64_t>(h.ts.tv_sec), s.expected_ns / kNs);
    EXPECT_EQ(static_cast<uint64_t>(h.ts.tv_usec), s.expected_ns % kNs / 1000);
  }
}

struct KeyFrameCase {
  const char* name;
  Bytes frame;
  int expected;
  uint32_t ticks;
};

// The reader returns 0 and fills ticks and ns on a match, and -1 otherwise. Each accepted frame is
// built with ns equal to ten times its ticks (7 and 70), which the success check relies on.
TEST(Arista, KeyFrameRecognition) {
  Bytes not_broadcast = frames::arista_key(7, 70);
  not_broadcast[0] = 0x01;
  // The destination is broadcast and 0x8100 sits at 12, 16, and so on up to 36. No EtherType
  // follows inside the 40 bytes, so the tag walk must stop at the end of the capture and refuse
  // the frame.
  Bytes all_tags(40, 0);  // 802.1Q tags up to the last captured byte
  for (size_t i = 0; i < 6; i++) all_tags[i] = 0xff;
  for (size_t off = 12; off + 1 < all_tags.size(); off += 4) frames::put_be16(all_tags, off, 0x8100);
  Bytes short_ihl = frames::arista_key(7, 70);
  // Version 4 with 4 header words, 16 bytes, below the 20-byte minimum.
  short_ihl[14] = 0x44;

  const std::vector<KeyFrameCase> cases = {
      {"plain key frame", frames::arista_key(7, 70), 0, 7},
      {"behind three VLAN tags", frames::arista_key(8, 80, 3), 0, 8},
      {"IP header with options", frames::arista_key(9, 90, 0, 15), 0, 9},
      {"not broadcast", not_broadcast, -1, 0},
      {"other IP protocol", frames::arista_key(7, 70, 0, 5, 17), -1, 0},
      {"payload one byte short", frames::arista_key(7, 70, 0, 5, 253, 45), -1, 0},
      {"VLAN tags up to the end of the capture", all_tags, -1, 0},
      {"IP header length below 20", short_ihl, -1, 0},
      {"cut inside the IP header", truncated(frames::arista_key(7, 70), 20), -1, 0},
      {"cut inside the Ethernet header", truncated(frames::arista_key(7, 70), 13), -1, 0},
      {"empty", Bytes{}, -1, 0},
  };
  for (const KeyFrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = c.frame;  // exactly as long as the capture
    uint64_t ns = 0;
    uint32_t ticks = 0;
    EXPECT_EQ(tarvex_read_arista_keyframe(f.data(), static_cast<uint32_t>(f.size()), &ns, &ticks), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(ticks, c.ticks);
      EXPECT_EQ(ns, c.ticks * 10ull);
    }
  }
}

// Key frames arrive on one thread while another decodes packets: a packet must never be timed
// with the nanoseconds of one key frame and the ticks of another.
TEST(Arista, KeyFrameStateIsConsistentAcrossThreads) {
  // every key frame k has ticks k*1000 and the time k*2857 ns, so all of them place the packet
  // at 2,000,000 ticks at exactly 5,714,000 ns
  std::vector<Bytes> keys;
  // A torn read, say key 1's 2857 ns with key 2's 2000 ticks, would give 2857 + 1998000 * 2857 /
  // 1000 = 5711143 ns. That value counts as a mismatch.
  for (uint32_t k = 1; k <= 1000; k++) keys.push_back(frames::arista_key(k * 1000, k * 2857ull));
  Bytes packet = frames::arista_packet(2000000);
  uint64_t ns = 0;
  uint32_t ticks = 0;
  // Seeds a key frame before the writer starts, so even the reader's first packets have a
  // calibration to use.
  ASSERT_EQ(tarvex_read_arista_keyframe(keys[0].data(), static_cast<uint32_t>(keys[0].size()), &ns, &ticks), 0);

  // the writer keeps publishing until the reader has timed enough packets
  constexpr int kReads = 200000;
  std::atomic<bool> reading{true};
  std::thread writer([&] {
    // A relaxed load is enough for a stop flag. A pass over all 1000 keys may still finish after
    // the flag drops; join waits for it.
    while (reading.load(std::memory_order_relaxed))
      for (Bytes& k : keys) {
        uint64_t n;
        uint32_t t;
        tarvex_read_arista_keyframe(k.data(), static_cast<uint32_t>(k.size()), &n, &t);
      }
  });
  int mismatches = 0;
  for (int i = 0; i < kReads; i++) {
    uint64_t at;
    tarvex_read_arista_hw_timestamp(packet.data(), static_cast<uint32_t>(packet.size()), &at);
    if (at != 5714000u) mismatches++;
  }
  reading = false;
  writer.join();
  EXPECT_EQ(mismatches, 0);
}

/* ---- Ixia, VSS/APCON, Metawatch ------------------------------------------------------------ */

struct TrailerCase {
  const char* name;
  Handler handle;
  Bytes frame;
  // When this is below the frame's size, the trailer at the wire frame's end lies partly or wholly
  // outside the capture.
  uint32_t caplen;          // of the frame's bytes, how many were captured
  int expected;
  uint32_t stripped;        // bytes removed from both lengths (0: header untouched)
  // Signed, because the local-time rows subtract kLocalOffset.
  int64_t sec;
  uint32_t nsec;
};

TEST(Trailers, DecodeAndStrip) {
  const uint32_t s = 1700000000, n = 987654321;
  // Trailer lengths are 19 for Ixia, 12 for VSS/APCON and 16 for Metawatch. An Ixia frame without
  // its marker is left alone with result 0, while cut captures and frames shorter than the trailer
  // give -1, except through the VSS/APCON wrapper.
  const std::vector<TrailerCase> cases = {
      {"ixia", tarvex_handle_ixia_hw_timestamp, frames::ixia(s, n), 100, 0, 19, s - kLocalOffset, n},
      {"ixia trailer alone", tarvex_handle_ixia_hw_timestamp, frames::ixia(s, n, 19), 19, 0, 19, s - kLocalOffset, n},
      {"ixia without marker", tarvex_handle_ixia_hw_timestamp, frames::ixia(s, n, 100, false), 100, 0, 0, 0, 0},
      {"ixia truncated capture", tarvex_handle_ixia_hw_timestamp, frames::ixia(s, n), 90, -1, 0, 0, 0},
      {"ixia frame shorter than the trailer", tarvex_handle_ixia_hw_timestamp, Bytes(18, 0xAF), 18, -1, 0, 0, 0},
      {"vss/apcon", handle_vss, frames::vss_apcon(s, n), 100, 0, 12, s - kLocalOffset, n},
      {"vss/apcon truncated capture", handle_vss, frames::vss_apcon(s, n), 99, 0, 0, 0, 0},
      {"vss/apcon frame shorter than the trailer", handle_vss, Bytes(11, 0x55), 11, 0, 0, 0, 0},
      {"metawatch", tarvex_handle_metawatch_hw_timestamp, frames::metawatch(s, n, 0x1234, 7), 100, 0, 16, s, n},
      {"metawatch truncated capture", tarvex_handle_metawatch_hw_timestamp, frames::metawatch(s, n, 1, 2), 84, -1, 0,
       0, 0},
      {"metawatch frame shorter than the trailer", tarvex_handle_metawatch_hw_timestamp, Bytes(15, 0x77), 15, -1, 0,
       0, 0},
      {"arista frame shorter than the trailer", tarvex_handle_arista_hw_timestamp, Bytes(3, 0x11), 3, -1, 0, 0, 0},
      {"arista truncated capture", tarvex_handle_arista_hw_timestamp, frames::arista_packet(5), 40, -1, 0, 0, 0},
      {"empty frame", tarvex_handle_ixia_hw_timestamp, Bytes{}, 0, -1, 0, 0, 0},
  };
  for (const TrailerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // only the captured bytes exist, so any read past them is caught
    Bytes f(c.frame.begin(), c.frame.begin() + c.caplen);
    // The header's len is the whole frame, so a smaller caplen stands for a capture cut short on
    // the wire.
    const uint32_t len = static_cast<uint32_t>(c.frame.size());
    struct tarvex_pkthdr h = header_for(c.caplen, len);
    EXPECT_EQ(c.handle(f.data(), &h), c.expected);
    if (c.stripped == 0) {
      EXPECT_EQ(h.len, len);
      EXPECT_EQ(h.caplen, c.caplen);
      EXPECT_EQ(h.ts.tv_sec, 111);
      EXPECT_EQ(h.extended_hdr.timestamp_ns, 999u);
      continue;
    }
    EXPECT_EQ(h.len, len - c.stripped);
    EXPECT_EQ(h.caplen, c.caplen - c.stripped);
    EXPECT_EQ(h.ts.tv_sec, c.sec);
    EXPECT_EQ(h.ts.tv_usec, c.nsec / 1000);
    // For the Ixia row this is (1700000000 - 7200) * 10^9 + 987654321, with tv_usec 987654.
    EXPECT_EQ(h.extended_hdr.timestamp_ns, static_cast<uint64_t>(c.sec) * kNs + c.nsec);
  }
}

TEST(Trailers, MetawatchCarriesDeviceAndPort) {
  Bytes f = frames::metawatch(10, 20, 0xBEEF, 9);
  struct tarvex_pkthdr h = header_for(100, 100);
  ASSERT_EQ(tarvex_handle_metawatch_hw_timestamp(f.data(), &h), 0);
  EXPECT_EQ(h.extended_hdr.device_id, 0xBEEF);
  EXPECT_EQ(h.extended_hdr.port_id, 9);

  uint16_t device = 0;
  uint8_t port = 0;
  // On success the device-info reader returns 16, the Metawatch trailer length.
  EXPECT_EQ(tarvex_read_metawatch_device_info(f.data(), 100, &device, &port), 16);
  EXPECT_EQ(device, 0xBEEF);
  EXPECT_EQ(port, 9);
}

// Each length is one byte below its trailer (18, 11, 15, and 3 for Arista). The readers return 0
// and overwrite the preset {5, 5} and 42 with zeros.
TEST(Trailers, ReadersOnFramesTooShort) {
  struct Case {
    const char* name;
    int (*read)(u_char*, uint32_t, struct timespec*);
    uint32_t len;
  };
  const Case cases[] = {
      {"ixia", tarvex_read_ixia_hw_timestamp, 18},
      {"vss/apcon", tarvex_read_vss_apcon_hw_timestamp, 11},
      {"metawatch", tarvex_read_metawatch_hw_timestamp, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xAF fill matches the first byte of the Ixia marker.
    Bytes f(c.len, 0xAF);
    struct timespec ts = {5, 5};
    EXPECT_EQ(c.read(f.data(), c.len, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 0);
    EXPECT_EQ(ts.tv_nsec, 0);
  }
  Bytes three(3, 0xFF);
  uint64_t ns = 42;
  EXPECT_EQ(tarvex_read_arista_hw_timestamp(three.data(), 3, &ns), 0);
  EXPECT_EQ(ns, 0u);
}

// Last: switches the process-wide debug lines on.
TEST(Trailers, DebugLines) {
  tarvex_enable_hw_timestamp_debug();
  // The key frame is at 1700000000 s plus 5 ns, and the packet has the same 100 ticks. Both lines
  // therefore print 1700000000.5, with nanoseconds unpadded.
  Bytes key = frames::arista_key(100, 1700000000ull * kNs + 5);
  Bytes pkt = frames::arista_packet(100);
  // Flags 1, device 0x0102 (printed as 258), port 3, and extension 0x80000000, which prints as
  // -2147483648.
  Bytes mw = frames::metawatch(1700000000, 250, 0x0102, 3, 1, 0x80000000u);
  uint64_t ns;
  uint32_t ticks;
  struct timespec ts;

  // Arista lines go to stdout and the Metawatch line to stderr, so each stream is captured around
  // only its own calls.
  testing::internal::CaptureStdout();
  tarvex_read_arista_keyframe(key.data(), static_cast<uint32_t>(key.size()), &ns, &ticks);
  tarvex_read_arista_hw_timestamp(pkt.data(), static_cast<uint32_t>(pkt.size()), &ns);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[ARISTA][Key-Frame] Ticks: 100 UTC: 1700000000.5\n"
            "[ARISTA][Packet] Ticks: 100 UTC: 1700000000.5\n");

  testing::internal::CaptureStderr();
  tarvex_read_metawatch_hw_timestamp(mw.data(), static_cast<uint32_t>(mw.size()), &ts);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[METAWATCH] Flags: 1 Timestamp: 1700000000.250(0.500000000) DeviceID: 258 PortID: 3 TLV: "
            "-2147483648\n");
}

}  // namespace

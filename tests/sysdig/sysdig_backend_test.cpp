// The sysdig back end over the module's stand-in: open and close, the merged receive, the wrap
// point, zero-copy validity, the watermark, readiness, statistics and damaged rings.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "param_name.h"
#include "sysdig_ring.h"
#include "sysdig_test_util.h"

using namespace tvx::testing;
using Step = Stand::Step;

namespace {

// Event times are this base plus small offsets in nanoseconds, so each test can tell its events
// apart by offset and check the seconds and microseconds derived from them.
constexpr uint64_t kBaseTime = 1700000000123456789ull;

// ---- open and close --------------------------------------------------------------------------

TEST_F(SysdigTest, OpenSetsUpOneDevicePerProcessorAndCloseReleasesThem) {
  Stand& s = standin(4);
  tarvex* ring = open(0, 70000);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  // One device per processor. The handle starts with the default byte watermark, a capture length
  // of 65535, a poll duration of 500 and device id 0.
  EXPECT_EQ(sysdig_priv(ring)->num_devices, 4);
  EXPECT_EQ(sysdig_priv(ring)->bytes_watermark, TARVEX_SYSDIG_DEFAULT_WATERMARK);
  EXPECT_EQ(ring->caplen, 65535u);
  EXPECT_EQ(ring->poll_duration, 500);
  EXPECT_EQ(ring->device_id, 0);
  EXPECT_EQ(s.open_descriptors(), 4);
  // Two mappings per device: its event ring and its info ring, which the map_ring and map_info
  // failure messages below name separately.
  EXPECT_EQ(s.live_mappings(), 8);
  for (unsigned n = 0; n < 4; n++) {
    std::vector<unsigned long> requests;
    for (auto& c : s.calls())
      if (c.device == n && c.step == Step::ioctl) requests.push_back(c.request);
    // At open, each device gets exactly a reset followed by a stop-capture request, in that order,
    // and nothing else by ioctl.
    EXPECT_EQ(requests, (std::vector<unsigned long>{TARVEX_SYSDIG_REQ_RESET, TARVEX_SYSDIG_REQ_STOP_CAPTURE}))
        << "device " << n;
    EXPECT_FALSE(s.capturing(n)) << "capture starts only when the handle is enabled";
  }
  // The back end only receives, so any mode that sends is refused with -1.
  EXPECT_EQ(tarvex_set_socket_mode(ring, recv_only_mode), 0);
  EXPECT_EQ(tarvex_set_socket_mode(ring, send_and_recv_mode), -1);
  EXPECT_EQ(tarvex_set_socket_mode(ring, send_only_mode), -1);
  close(ring);
  EXPECT_EQ(s.open_descriptors(), 0);
  EXPECT_EQ(s.live_mappings(), 0);
}

// One way for a device to fail: the Stand step that fails, the ioctl request when that step is
// ioctl (0 otherwise), the errno it sets, and the exact stderr text expected, with %u filled with
// the failing device.
struct DeviceFailure {
  Step step;
  unsigned long request;
  int err;
  const char* message;  // %u: the device
};

// Parameters are the failure and the index of the device it strikes, among four.
class FailedDevice : public SysdigTest, public ::testing::WithParamInterface<std::tuple<DeviceFailure, unsigned>> {};

// A failure at any setup step of device k must make open return null, print one line naming k,
// keep the failing call's errno, and undo everything already opened or mapped for devices 0 to k.
TEST_P(FailedDevice, LeaksNothing) {
  const auto& [failure, k] = GetParam();
  Stand& s = standin(4);
  s.fail(failure.step, k, failure.err, failure.request);
  ::testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(open(), nullptr);
  const int err = errno;
  const std::string printed = ::testing::internal::GetCapturedStderr();
  char expected[96];
  std::snprintf(expected, sizeof expected, failure.message, k);
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(err, failure.err) << "the failing call's errno";
  unsigned opened = 0;
  for (auto& c : s.calls()) opened += c.step == Step::open;
  // For example, a failure at device 2 means devices 0, 1 and 2 were opened and device 3 never
  // was.
  EXPECT_EQ(opened, k + 1) << "devices before the failing one were set up, none after it";
  EXPECT_EQ(s.open_descriptors(), 0);
  EXPECT_EQ(s.live_mappings(), 0);
  EXPECT_EQ(s.bad_unmaps(), 0);
}

// Builds names such as an ioctl step followed by its request number and "_at_device_3". The array
// is indexed by Step's integer value, so its order must follow Step's enumerators.
std::string failure_name(const ::testing::TestParamInfo<std::tuple<DeviceFailure, unsigned>>& info) {
  static const char* steps[] = {"open", "ioctl", "map_ring", "map_info", "unmap", "close"};
  const DeviceFailure& failure = std::get<0>(info.param);
  return std::string(steps[static_cast<int>(failure.step)]) + (failure.request ? std::to_string(failure.request) : "") +
         "_at_device_" + std::to_string(std::get<1>(info.param));
}

// Five failures times devices 0, 2 and 3 give fifteen cases: the first device, one in the middle
// and the last.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailedDevice,
    ::testing::Combine(::testing::Values(DeviceFailure{Step::open, 0, EACCES, "Error opening /dev/sysdig%u\n"},
                                         DeviceFailure{Step::ioctl, TARVEX_SYSDIG_REQ_RESET, EIO, "Error opening /dev/sysdig%u\n"},
                                         DeviceFailure{Step::ioctl, TARVEX_SYSDIG_REQ_STOP_CAPTURE, EIO, "Error opening /dev/sysdig%u\n"},
                                         DeviceFailure{Step::map_ring, 0, ENOMEM, "Unable to mmap ring for /dev/sysdig%u\n"},
                                         DeviceFailure{Step::map_info, 0, ENOMEM, "Unable to mmap info ring for /dev/sysdig%u\n"}),
                       ::testing::Values(0u, 2u, 3u)),
    failure_name);

TEST_F(SysdigTest, ProcessorCountIsCheckedBeforeItIsNarrowed) {
  struct Case {
    long processors;
    const char* message;
  };
  // Counts above 64 are refused with a message, including 256 and 257, which would wrap to small
  // counts if narrowed before the check. Zero and negative counts are refused without a message.
  // In every case errno is ENODEV and no device is touched.
  for (const Case& c : {Case{65, "Internal error: too many devices 65\n"}, Case{257, "Internal error: too many devices 257\n"},
                        Case{256, "Internal error: too many devices 256\n"}, Case{0, ""}, Case{-1, ""}}) {
    // A Stand built directly for each count, so each case starts with an empty call log.
    Stand s(c.processors);
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(tarvex_open("sysdig:", 1518, 0), nullptr) << c.processors << " processors";
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_TRUE(s.calls().empty()) << "no device is touched";
  }
  // 64 is the largest count that is served, with one device per processor.
  Stand s(64);
  tarvex* ring = tarvex_open("sysdig:", 1518, 0);
  ASSERT_NE(ring, nullptr) << "64 processors are served";
  EXPECT_EQ(sysdig_priv(ring)->num_devices, 64);
  tarvex_close(ring);
  EXPECT_EQ(s.open_descriptors(), 0);
}

// Runs against the real system. When the module's first device is absent, open fails on device 0
// with ENODEV.
TEST(SysdigSystemPort, WithoutTheModuleThereIsNoSuchDevice) {
  struct stat st;
  if (stat("/dev/sysdig0", &st) == 0) GTEST_SKIP() << "the sysdig module is loaded on this machine";
  ::testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(tarvex_open("sysdig:", 1518, 0), nullptr);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error opening /dev/sysdig0\n");
}

// ---- receive ---------------------------------------------------------------------------------

TEST_F(SysdigTest, ReceiveMergesTheRingsByTimeTheLowerDeviceFirstOnTies) {
  Stand& s = standin(3);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  struct Event {
    unsigned device;
    uint64_t offset;
  };
  // Written per device in time order, as the module writes them.
  for (const Event& e : {Event{0, 10}, Event{0, 40}, Event{0, 70}, Event{1, 20}, Event{1, 40}, Event{1, 50},
                         Event{2, 5}, Event{2, 40}, Event{2, 40}})
    ASSERT_TRUE(s.record(e.device, kBaseTime + e.offset, 2, 24 + e.device));
  // Ascending time. At the tie at 40, device 0 comes before device 1, then device 2's two events
  // in the order they were written.
  const std::vector<Event> expected = {{2, 5},  {0, 10}, {1, 20}, {0, 40}, {1, 40},
                                       {2, 40}, {2, 40}, {1, 50}, {0, 70}};
  for (const Event& e : expected) {
    Received r = receive(ring);
    ASSERT_EQ(r.rc, 1);
    const uint64_t time = kBaseTime + e.offset;
    EXPECT_EQ(r.hdr.extended_hdr.timestamp_ns, time);
    EXPECT_EQ(r.hdr.extended_hdr.if_index, static_cast<int>(e.device)) << "at " << e.offset;
    EXPECT_EQ(r.hdr.extended_hdr.pkt_hash, e.device);
    // The timeval comes from the nanosecond time: seconds are time / 1e9 and microseconds are
    // (time / 1000) mod 1e6.
    EXPECT_EQ(r.hdr.ts.tv_sec, static_cast<time_t>(time / 1000000000));
    EXPECT_EQ(r.hdr.ts.tv_usec, static_cast<suseconds_t>(time / 1000 % 1000000));
    EXPECT_EQ(r.hdr.caplen, 24 + e.device);
    EXPECT_EQ(r.hdr.len, 24 + e.device);
    EXPECT_EQ(tvx::sysdig::event_time(reinterpret_cast<const char*>(r.data)), time) << "the event itself is the packet";
  }
  // All nine delivered, so the merge is empty, and every ring's tail has caught up with its head.
  EXPECT_EQ(receive(ring).rc, 0);
  for (unsigned n = 0; n < 3; n++) EXPECT_EQ(s.info(n).tail, s.info(n).head) << "device " << n << " consumed";
}

// Every device of the largest machine, rings refilled between receives and drained only partly,
// each wrapping somewhere in the run, with many equal times across devices: each refill is later
// than everything before it, as the module's clock is, so the merged order must be the one time
// order of everything written, equal times to the lower device.
TEST_F(SysdigTest, RefilledRingsOfEveryDeviceMergeIntoOneTimeOrder) {
  constexpr unsigned kDevices = TARVEX_SYSDIG_MAX_DEVICES;
  Stand& s = standin(kDevices);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  std::mt19937 rng(7);
  uint32_t start_at[kDevices];
  for (unsigned n = 0; n < kDevices; n++) {
    // Each ring starts 24 to 960 bytes (24 times 1 to 40) before its end, so every device wraps
    // early in the run.
    start_at[n] = TARVEX_SYSDIG_RING_SIZE - 24 * (1 + rng() % 40);
    s.set_positions(n, start_at[n], start_at[n]);
  }
  // The set ordered by (time, device, sequence) is the expected merge order. The sequence keeps
  // equal-time events from one device distinct and in the order written.
  struct Written {
    uint64_t time;
    unsigned device;
    uint64_t sequence;
    uint32_t length;
    bool operator<(const Written& o) const {
      return std::tie(time, device, sequence) < std::tie(o.time, o.device, o.sequence);
    }
  };
  std::set<Written> waiting;
  uint64_t sequence = 0, latest = kBaseTime;
  for (int round = 0; round < 60; round++) {
    // Each round starts after the latest time written so far, so every refill is later than all
    // that came before.
    const uint64_t base = latest + 1;
    for (unsigned n = 0; n < kDevices; n++) {
      if (rng() % 3 == 0) continue;
      // A third of the devices skip each round. The others write 0 to 5 events of 24, 32, 40 or 48
      // bytes, starting at base plus 0 to 7 and stepping 0 to 2, so equal times occur within a
      // device and across devices.
      uint64_t time = base + rng() % 8;
      for (unsigned k = rng() % 6; k > 0; k--) {
        const uint32_t length = 24 + 8 * (rng() % 4);
        ASSERT_TRUE(s.record(n, time, 2, length));
        waiting.insert({time, n, sequence++, length});
        latest = std::max(latest, time);
        time += rng() % 3;
      }
    }
    // Some rounds drain everything, most leave part of it for the next.
    const size_t take = round % 5 == 4 ? waiting.size() + 1 : rng() % (waiting.size() + 2);
    for (size_t k = 0; k < take; k++) {
      Received r = receive(ring);
      if (waiting.empty()) {
        ASSERT_EQ(r.rc, 0) << "round " << round << ": an event nobody wrote";
        break;
      }
      ASSERT_EQ(r.rc, 1) << "round " << round << ": " << waiting.size() << " events written are not delivered";
      const Written expected = *waiting.begin();
      waiting.erase(waiting.begin());
      ASSERT_EQ(r.hdr.extended_hdr.timestamp_ns, expected.time) << "round " << round;
      ASSERT_EQ(r.hdr.extended_hdr.if_index, static_cast<int>(expected.device))
          << "round " << round << ", time " << expected.time - kBaseTime;
      ASSERT_EQ(r.hdr.len, expected.length);
    }
  }
  EXPECT_EQ(receive(ring).rc, 0);
  for (unsigned n = 0; n < kDevices; n++) {
    // A head below its starting offset shows that the device's writes wrapped past the ring's end.
    EXPECT_LT(s.info(n).head, start_at[n]) << "device " << n << " never wrapped";
    EXPECT_EQ(s.info(n).tail, s.info(n).head) << "device " << n << " consumed";
  }
}

// A device that had nothing when last looked at is not left behind a device with a long backlog:
// its event joins the merge within a round of as many events as there are devices.
TEST_F(SysdigTest, AnEventOnAnIdleDeviceJoinsWithinARoundOfTheDevices) {
  Stand& s = standin(4);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  // Fifty events on device 0 at base+100 to base+149. One receive then reads them while device 2
  // is still empty.
  for (int i = 0; i < 50; i++) ASSERT_TRUE(s.record(0, kBaseTime + 100 + i, 2, 64));
  ASSERT_EQ(receive(ring).rc, 1);
  ASSERT_TRUE(s.record(2, kBaseTime, 2, 64)) << "older than all of device 0's";
  int waited = 0;
  Received r;
  while ((r = receive(ring)).rc == 1 && r.hdr.extended_hdr.if_index == 0) waited++;
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.hdr.extended_hdr.timestamp_ns, kBaseTime);
  EXPECT_LE(waited, 4) << "events of the backlog delivered before the idle device was looked at";
}

// The module writing while the merge reads: every event is delivered once, each device's in the
// order written, whichever device's head the merge happened to read last.
TEST_F(SysdigTest, EventsWrittenDuringReceivesAreEachDeliveredOnceInTheirDevicesOrder) {
  constexpr unsigned kDevices = 16;
  constexpr uint64_t kEvents = 40000;
  Stand& s = standin(kDevices);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::mt19937 rng(11);
    // Times rise with every event, so each device's own times rise strictly. A delivered time not
    // above its device's last one means an event was reordered or delivered twice.
    for (uint64_t k = 0; k < kEvents; k++) s.record(rng() % kDevices, kBaseTime + k, 2, 24 + 8 * (k % 3));
    written = true;
  });
  std::vector<uint64_t> last(kDevices, 0);
  uint64_t delivered = 0, out_of_order = 0;
  for (;;) {
    const bool done = written;  // read before the receive: a receive after it finds everything
    Received r = receive(ring);
    if (r.rc == 0) {
      if (done) break;
      continue;
    }
    ASSERT_EQ(r.rc, 1);
    const unsigned device = static_cast<unsigned>(r.hdr.extended_hdr.if_index);
    ASSERT_LT(device, kDevices);
    out_of_order += r.hdr.extended_hdr.timestamp_ns <= last[device];
    last[device] = r.hdr.extended_hdr.timestamp_ns;
    delivered++;
  }
  writer.join();
  tarvex_stat stats{};
  ASSERT_EQ(tarvex_stats(ring, &stats), 0);
  // No drops, so every one of the 40000 events must be delivered exactly once.
  EXPECT_EQ(stats.drop, 0u) << "the rings were large enough";
  EXPECT_EQ(delivered, kEvents);
  EXPECT_EQ(out_of_order, 0u) << "a device's events out of their order, or one delivered twice";
}

TEST_F(SysdigTest, AnEventAcrossTheWrapPointReadsInOnePiece) {
  Stand& s = standin(1);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  // An event of 100 bytes written 40 bytes before the end leaves 60 bytes at the ring's start.
  const uint32_t near_end = TARVEX_SYSDIG_RING_SIZE - 40;
  // Length 0 asks for zero copy; 512 asks for a copy into the caller's buffer. Each pass uses its
  // own fill byte, so bytes left over from the first pass cannot satisfy the second.
  for (uint32_t buffer_len : {0u, 512u}) {
    SCOPED_TRACE(buffer_len ? "copy" : "zero copy");
    const u_char fill = buffer_len ? 0xcd : 0xab;
    s.set_positions(0, near_end, near_end);
    ASSERT_TRUE(s.record(0, kBaseTime, 8, 100, fill));
    std::vector<u_char> copy(buffer_len);
    u_char* data = copy.data();
    struct tarvex_pkthdr hdr {};
    ASSERT_EQ(tarvex_recv(ring, &data, buffer_len, &hdr, 0), 1);
    ASSERT_EQ(hdr.caplen, 100u);
    EXPECT_EQ(tvx::sysdig::event_length(reinterpret_cast<const char*>(data)), 100u);
    // Past the header, every byte holds the fill, so the event reads as one contiguous piece
    // despite the wrap.
    for (uint32_t i = Stand::kEventHeaderLength; i < 100; i++) ASSERT_EQ(data[i], fill) << "byte " << i;
    ASSERT_EQ(tarvex_recv(ring, &data, buffer_len, &hdr, 0), 0);
  }
}

TEST_F(SysdigTest, TailWrapsBackToTheStartOfTheRing) {
  Stand& s = standin(1);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  s.set_positions(0, TARVEX_SYSDIG_RING_SIZE - 40, TARVEX_SYSDIG_RING_SIZE - 40);
  ASSERT_TRUE(s.record(0, kBaseTime, 8, 100));
  ASSERT_EQ(receive(ring).rc, 1);
  // A returned event is consumed only by the next receive, so the tail still points at it.
  EXPECT_EQ(s.info(0).tail, TARVEX_SYSDIG_RING_SIZE - 40) << "not consumed before the next receive";
  ASSERT_EQ(receive(ring).rc, 0);
  // The consumed event ended 100 - 40 = 60 bytes into the ring.
  EXPECT_EQ(s.info(0).tail, 60u);

  // An event that ends exactly at the wrap point leaves the next one at offset 0.
  s.set_positions(0, TARVEX_SYSDIG_RING_SIZE - 100, TARVEX_SYSDIG_RING_SIZE - 100);
  ASSERT_TRUE(s.record(0, kBaseTime + 1, 8, 100));
  EXPECT_EQ(s.info(0).head, 0u);
  ASSERT_EQ(receive(ring).rc, 1);
  ASSERT_TRUE(s.record(0, kBaseTime + 2, 8, 30));
  Received r = receive(ring);
  ASSERT_EQ(r.rc, 1);
  // The first receive's event has been consumed up to the wrap point, leaving the tail at 0. The
  // 30-byte event just returned is still unconsumed.
  EXPECT_EQ(s.info(0).tail, 0u);
  EXPECT_EQ(r.hdr.len, 30u);
}

TEST_F(SysdigTest, AZeroCopyEventStaysInPlaceUntilTheNextReceive) {
  Stand& s = standin(2);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  ASSERT_TRUE(s.record(1, kBaseTime, 4, 64, 0x11));
  Received first = receive(ring);
  ASSERT_EQ(first.rc, 1);
  const std::vector<u_char> before(first.data, first.data + 64);
  // The module fills the ring behind it: everything but the returned event may be overwritten.
  uint64_t time = kBaseTime + 1;
  // Fills device 1 with 4096-byte events until the Stand refuses, then with 24-byte events, so
  // that nothing is left but the returned event's 64 bytes.
  while (s.record(1, time++, 4, 4096, 0x22)) {
  }
  while (s.record(1, time++, 4, 24, 0x22)) {
  }
  EXPECT_EQ(std::vector<u_char>(first.data, first.data + 64), before) << "the returned event was overwritten";
  // The returned event sits at offset 0 and is not yet consumed, so it holds its place in the
  // ring.
  EXPECT_EQ(s.info(1).tail, 0u) << "consumed before the next receive";
  Received second = receive(ring);
  ASSERT_EQ(second.rc, 1);
  // The next receive advances the tail by exactly 64 bytes, the returned event's length.
  EXPECT_EQ(s.info(1).tail, 64u) << "the next receive hands exactly the returned event back";
  EXPECT_EQ(second.hdr.extended_hdr.timestamp_ns, kBaseTime + 1);
  EXPECT_TRUE(s.record(1, time++, 4, 24)) << "room again once the event was handed back";
}

TEST_F(SysdigTest, CopyModeCutsToTheBufferAndTheCaptureLength) {
  Stand& s = standin(1);
  struct Case {
    uint32_t caplen, buffer, event, copied;
  };
  // The copied length is the smallest of buffer, capture length and event: 64 = min(65535, 64,
  // 200), 32 = min(32, 64, 200) and 200 = min(65535, 512, 200).
  for (const Case& c : {Case{65535, 64, 200, 64}, Case{32, 64, 200, 32}, Case{65535, 512, 200, 200}}) {
    tarvex* ring = start(0, c.caplen);
    ASSERT_NE(ring, nullptr);
    ASSERT_TRUE(s.record(0, kBaseTime, 6, c.event, 0x5a));
    // Eight extra bytes of 0xee after the buffer show any write past the copied length.
    std::vector<u_char> buffer(c.buffer + 8, 0xee);
    u_char* data = buffer.data();
    struct tarvex_pkthdr hdr {};
    ASSERT_EQ(tarvex_recv(ring, &data, c.buffer, &hdr, 0), 1);
    EXPECT_EQ(hdr.caplen, c.copied);
    EXPECT_EQ(hdr.len, c.event);
    EXPECT_EQ(data, buffer.data()) << "copy mode keeps the caller's buffer";
    EXPECT_EQ(buffer[c.copied - 1], 0x5a);
    EXPECT_EQ(buffer[c.copied], 0xee) << "copied past the captured length";
    close(ring);
  }
}

// ---- the watermark and readiness ---------------------------------------------------------------

TEST_F(SysdigTest, BelowTheDefaultWatermarkADeviceOffersNothing) {
  Stand& s = standin(2);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // 99 events of 1000 bytes give 99000 buffered, which the default does not reach. The 100th makes
  // 100000, which does, so the default lies above 99000 and at most 100000 bytes.
  for (int i = 0; i < 99; i++) ASSERT_TRUE(s.record(0, kBaseTime + i, 2, 1000));
  EXPECT_EQ(receive(ring).rc, 0) << "99000 bytes buffered";
  EXPECT_EQ(tarvex_poll(ring, 0), 0);
  ASSERT_TRUE(s.record(0, kBaseTime + 99, 2, 1000));
  EXPECT_EQ(tarvex_poll(ring, 0), 1);
  Received r = receive(ring);
  EXPECT_EQ(r.rc, 1) << "100000 bytes buffered";
  EXPECT_EQ(r.hdr.extended_hdr.timestamp_ns, kBaseTime);
  // Once one event is handed back, 99000 bytes remain, which is below the default again.
  EXPECT_EQ(receive(ring).rc, 0) << "99000 bytes left";
  // A watermark of 1 means 1 byte, so every remaining event is offered.
  ASSERT_EQ(tarvex_set_poll_watermark(ring, 1), 0);
  int delivered = 0;
  while (receive(ring).rc == 1) delivered++;
  EXPECT_EQ(delivered, 99);
}

TEST_F(SysdigTest, WatermarkIsInUnitsOfEightKilobytesAndNeverBeyondTheRing) {
  standin(1);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  struct Case {
    uint16_t watermark;
    uint32_t bytes;
  };
  // Units of 8192 bytes, with 0 treated as 1 byte and 1 unit also as 1 byte. From 1024 units on,
  // the result is held at one byte less than the ring.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{2, 16384}, Case{12, 98304}, Case{1023, 1023 * 8192},
                        Case{1024, TARVEX_SYSDIG_RING_SIZE - 1}, Case{65535, TARVEX_SYSDIG_RING_SIZE - 1}}) {
    ASSERT_EQ(tarvex_set_poll_watermark(ring, c.watermark), 0);
    EXPECT_EQ(sysdig_priv(ring)->bytes_watermark, c.bytes) << "watermark " << c.watermark;
  }
}

TEST_F(SysdigTest, TheLargestWatermarkIsReachedByAFullRing) {
  Stand& s = standin(1);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  ASSERT_EQ(tarvex_set_poll_watermark(ring, 65535), 0);
  uint64_t time = kBaseTime;
  uint32_t buffered = 0;
  while (TARVEX_SYSDIG_RING_SIZE - 1 - buffered >= 4096 && s.record(0, time++, 2, 4096)) buffered += 4096;
  ASSERT_EQ(receive(ring).rc, 0);
  // The last event fills exactly the bytes still missing, bringing the ring to size minus one.
  ASSERT_TRUE(s.record(0, time++, 2, TARVEX_SYSDIG_RING_SIZE - 1 - buffered)) << "fills the ring";
  EXPECT_EQ(receive(ring).rc, 1) << "a full ring must reach the watermark";
}

TEST_F(SysdigTest, PollReportsWhatTheNextReceiveFinds) {
  Stand& s = standin(2);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  // Nothing written, so poll gives 0 after waiting.
  EXPECT_EQ(tarvex_poll(ring, 2), 0) << "after two rounds of waiting";
  ASSERT_TRUE(s.record(1, kBaseTime, 2, 100));
  EXPECT_EQ(tarvex_poll(ring, 2), 1);
  ASSERT_EQ(receive(ring).rc, 1);
  // Poll does not count the event already handed out that the next receive will consume.
  EXPECT_EQ(tarvex_poll(ring, 0), 0) << "the event returned already is no reason to wake";
  EXPECT_EQ(receive(ring).rc, 0);
  ASSERT_TRUE(s.record(0, kBaseTime + 1, 2, 100));
  ASSERT_EQ(receive(ring).rc, 1);
  ASSERT_TRUE(s.record(0, kBaseTime + 2, 2, 100));
  EXPECT_EQ(tarvex_poll(ring, 0), 1) << "an event behind the returned one";
}

// The receive asks to wait, so it blocks until the writer's event arrives 50 ms later.
TEST_F(SysdigTest, AWaitingReceiveGetsALaterEventAndEndsOnBreak) {
  Stand& s = standin(2);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.record(1, kBaseTime, 2, 64);
  });
  Received r = receive(ring, 1);
  writer.join();
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.hdr.extended_hdr.if_index, 1);

  // A break from another thread ends a waiting receive, which then returns 0.
  std::thread breaker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tarvex_breakloop(ring);
  });
  EXPECT_EQ(receive(ring, 1).rc, 0);
  breaker.join();
}

TEST_F(SysdigTest, AReentrantHandleReceivesCopiesOnly) {
  Stand& s = standin(2);
  tarvex* ring = start(TARVEX_OPEN_REENTRANT);
  ASSERT_NE(ring, nullptr);
  ASSERT_TRUE(s.record(0, kBaseTime, 2, 64));
  // On a reentrant handle, receive() is refused with TARVEX_ERR_INVALID. A copy into the caller's
  // buffer works.
  EXPECT_EQ(receive(ring).rc, TARVEX_ERR_INVALID);
  u_char buffer[128];
  u_char* data = buffer;
  struct tarvex_pkthdr hdr {};
  EXPECT_EQ(tarvex_recv(ring, &data, sizeof buffer, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 64u);
}

// ---- enable, statistics ----------------------------------------------------------------------

TEST_F(SysdigTest, EnableDiscardsWhatIsBufferedThenStartsCapture) {
  Stand& s = standin(3);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  // A watermark of 1 byte, so any byte left buffered after enable would be offered.
  ASSERT_EQ(tarvex_set_poll_watermark(ring, 1), 0);
  // Raw 40-byte events written before capture starts, five per device, which enable must throw
  // away.
  tarvex_sysdig_event_header stale{.ts = kBaseTime, .reserved = 0, .len = 40};
  u_char bytes[40] = {};
  std::memcpy(bytes, &stale, sizeof stale);
  for (unsigned n = 0; n < 3; n++)
    for (int i = 0; i < 5; i++) ASSERT_TRUE(s.place(n, bytes, sizeof bytes));
  // Clears the log so that only the calls made by enable are counted.
  s.clear_log();
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  for (unsigned n = 0; n < 3; n++) {
    EXPECT_EQ(s.info(n).tail, s.info(n).head) << "device " << n << " drained";
    EXPECT_TRUE(s.capturing(n));
  }
  // One start-capture request per device.
  EXPECT_EQ(s.ioctls(TARVEX_SYSDIG_REQ_START_CAPTURE).size(), 3u);
  EXPECT_EQ(receive(ring).rc, 0);
}

TEST_F(SysdigTest, EnableFailsWhenADeviceDoesNotStart) {
  Stand& s = standin(3);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  // Device 1 refuses to start, so enable returns -1 and the handle stays disabled.
  s.fail(Step::ioctl, 1, EIO, TARVEX_SYSDIG_REQ_START_CAPTURE);
  EXPECT_EQ(tarvex_enable_ring(ring), -1);
  EXPECT_FALSE(ring->enabled);
}

TEST_F(SysdigTest, StatisticsSumTheDevicesCounters) {
  Stand& s = standin(2);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  // Drops recorded on device 0 before enable. Stats starting at 1,1,1 show that the call
  // overwrites every field with 0 while not enabled.
  s.add_drops(0, 4, 1);
  tarvex_stat stats{1, 1, 1};
  EXPECT_EQ(tarvex_stats(ring, &stats), 0);
  EXPECT_EQ(stats.recv + stats.drop + stats.shunt, 0u) << "not enabled yet";
  ASSERT_EQ(tarvex_set_poll_watermark(ring, 1), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s.record(0, kBaseTime + i, 2, 64));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(s.record(1, kBaseTime + i, 2, 64));
  s.add_drops(1, 0, 2);
  ASSERT_EQ(tarvex_stats(ring, &stats), 0);
  // Received events number 3 + 2 = 5. Drops are 4 + 1 on device 0 plus 2 on device 1, giving 7.
  EXPECT_EQ(stats.recv, 5u);
  EXPECT_EQ(stats.drop, 7u);
  EXPECT_EQ(stats.shunt, 0u);
}

// ---- damaged rings ---------------------------------------------------------------------------

struct Damage {
  const char* name;
  uint32_t length_field;  // written into the event's length
  uint32_t placed;        // bytes placed in the ring
};

class DamagedRing : public SysdigTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedRing, NeitherLoopsNorReadsPastWhatIsBuffered) {
  const Damage& d = GetParam();
  Stand& s = standin(2);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  // An event on device 1 later than the damaged one on device 0. If the damaged event were taken
  // as sound, it would be merged first.
  ASSERT_TRUE(s.record(1, kBaseTime + 10, 2, 64)) << "a sound event on another device";
  std::vector<u_char> bytes(d.placed, 0);
  tarvex_sysdig_event_header header{.ts = kBaseTime, .reserved = 0, .len = d.length_field};
  std::memcpy(bytes.data(), &header, std::min<size_t>(sizeof header, bytes.size()));
  // Close to the end of the ring, so that a wrong length would run past the mapping's end.
  s.set_positions(0, TARVEX_SYSDIG_RING_SIZE - 8, TARVEX_SYSDIG_RING_SIZE - 8);
  ASSERT_TRUE(s.place(0, bytes.data(), d.placed));
  int delivered = 0;
  Received r;
  // Stops after ten receives, so a merge that loops on the damage fails the test instead of
  // hanging.
  while ((r = receive(ring)).rc == 1 && delivered < 10) {
    delivered++;
    EXPECT_EQ(r.hdr.extended_hdr.if_index, 1) << "a damaged event was delivered";
  }
  EXPECT_EQ(delivered, 1);
  // Device 0's tail is moved to its head, dropping the damaged bytes, and the next event written
  // there is delivered.
  EXPECT_EQ(s.info(0).tail, s.info(0).head) << "the damaged bytes are given up";
  ASSERT_TRUE(s.record(0, kBaseTime + 20, 2, 48));
  r = receive(ring);
  EXPECT_EQ(r.rc, 1) << "the device delivers again after the damage";
  EXPECT_EQ(r.hdr.len, 48u);
}

// Bad lengths: zero; shorter than a header; longer than what is buffered; a length that runs past
// the mapping; and fewer bytes buffered than one header.
INSTANTIATE_TEST_SUITE_P(Lengths, DamagedRing,
                         ::testing::Values(Damage{"zero", 0, 24}, Damage{"shorter_than_its_header", 19, 24},
                                           Damage{"longer_than_buffered", 4096, 64},
                                           Damage{"past_the_mapping", 0xffffffffu, 64},
                                           Damage{"less_than_a_header_buffered", 20, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysdigTest, OffsetsOutsideTheRingAreNotFollowed) {
  Stand& s = standin(1);
  tarvex* ring = start();
  ASSERT_NE(ring, nullptr);
  // A head past the ring's end is ignored, so neither receive nor poll reports anything.
  s.set_positions(0, TARVEX_SYSDIG_RING_SIZE + 4096, 0);
  EXPECT_EQ(receive(ring).rc, 0) << "a head outside the ring";
  EXPECT_EQ(tarvex_poll(ring, 0), 0);
  // A tail outside the ring is reset to the head at 128, and capture goes on from there.
  s.set_positions(0, 128, 0xfffffff0u);
  EXPECT_EQ(receive(ring).rc, 0) << "a tail outside the ring";
  EXPECT_EQ(s.info(0).tail, 128u) << "reading restarts at head";
  ASSERT_TRUE(s.record(0, kBaseTime, 2, 64));
  EXPECT_EQ(receive(ring).rc, 1);
}

}  // namespace

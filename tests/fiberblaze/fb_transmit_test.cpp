// The Fiberblaze back end's transmit area ring, flushes and close, statistics, clock and link
// speed, against the library stand-in at its fixed path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "fb_test_support.h"

namespace tvx::testing {
namespace {

using ::testing::HasSubstr;

// Drives the back end's send path through a send-only handle and reads back what the library
// simulation recorded: frames, the area and offset of the last one, flushes, held-back sequence
// numbers and live contexts and areas. Each test opens its handle through the FbTest fixture's
// open_enabled, sends through the send helper or tarvex_fb_send directly, and then checks sim()
// counters. The two tests that call fbsim_tx_hold(1) end by setting it back to 0. FbCard reuses
// the same fixture unchanged for link speed, clock and statistics.
class FbTransmit : public FbTest {
 protected:
  // A send-only handle on port 3 of card 0.
  tarvex* sender() {
    // Opens and enables in one step, so a null result covers a failed open as well as a failed
    // enable; the EXPECT records it and the caller's ASSERT stops the test.
    tarvex* ring = open_enabled("fbcard:0:3", send_only_mode);
    EXPECT_NE(ring, nullptr);
    return ring;
  }
  // Goes through the generic tarvex_send, not tarvex_fb_send, so the dispatch to this back end is
  // exercised too; flush 0 leaves flushing to the back end's own count.
  static int send(tarvex* ring, std::vector<char>& frame, uint8_t flush = 0) {
    return tarvex_send(ring, frame.data(), static_cast<u_int>(frame.size()), flush);
  }
};

constexpr size_t kFrame = 9000;                                 // MTU 9000 + 18 allows it
// With this count the last frame that fits in an area starts at (233 - 1) * 9000 = 2088000.
constexpr int kFramesPerArea = FB_TX_AREA_SIZE / kFrame;        // 233: the 234th starts the next area

TEST_F(FbTransmit, FramesGoOutOfTheAreasOnTheNamedPort) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(sim().fbsim_tx_port(), 3);
  // Enabling a send-only handle already holds four transmit areas before anything is sent.
  EXPECT_EQ(sim().fbsim_tx_live_areas(), 4);
  EXPECT_FALSE(sim().fbsim_prb_acquired(0, "3")) << "a send-only handle takes no ring buffer";
  std::vector<char> frame(100);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<char>(i);
  ASSERT_EQ(send(ring, frame), 100);
  ASSERT_EQ(send(ring, frame), 100);
  EXPECT_EQ(sim().fbsim_tx_frames(), 2u);
  EXPECT_EQ(sim().fbsim_tx_last_area(), 0);
  // The second 100-byte frame starts at offset 100, so frames are packed back to back with no
  // padding between them.
  EXPECT_EQ(sim().fbsim_tx_last_offset(), 100u) << "consecutive sends fill the area";
  std::vector<char> sent(200);
  // The 200-byte buffer is larger than the frame, so the returned 100 is the frame's recorded
  // length and not the buffer size.
  ASSERT_EQ(sim().fbsim_tx_last_frame(sent.data(), sent.size()), 100u);
  EXPECT_EQ(std::vector<char>(sent.begin(), sent.begin() + 100), frame);
}

TEST_F(FbTransmit, FlushesEvery8192FramesOrWhenAsked) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  std::vector<char> frame(60);
  // 8191 sends stay one short of the automatic flush, which shows that no flush is taken early.
  for (int i = 0; i < 8191; i++) ASSERT_EQ(send(ring, frame), 60);
  EXPECT_EQ(sim().fbsim_tx_flushes(), 0u);
  ASSERT_EQ(send(ring, frame), 60);
  EXPECT_EQ(sim().fbsim_tx_flushes(), 1u) << "the 8192nd send flushes";
  ASSERT_EQ(send(ring, frame, 1), 60);
  EXPECT_EQ(sim().fbsim_tx_flushes(), 2u) << "a send asking for it flushes at once";
  // An explicit flush returns 0 and counts as one more flush, even right after a send that
  // flushed.
  EXPECT_EQ(tarvex_flush_tx_packets(ring), 0);
  EXPECT_EQ(sim().fbsim_tx_flushes(), 3u);
}

TEST_F(FbTransmit, AFrameThatDoesNotFitStartsTheNextAreaAtOffsetZero) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  std::vector<char> frame(kFrame);
  for (int i = 0; i < kFramesPerArea; i++) ASSERT_EQ(send(ring, frame), static_cast<int>(kFrame));
  EXPECT_EQ(sim().fbsim_tx_last_area(), 0);
  // After 233 frames of 9000 bytes, area 0 still holds the last of them, at 232 * 9000.
  EXPECT_EQ(sim().fbsim_tx_last_offset(), (kFramesPerArea - 1) * kFrame);
  ASSERT_EQ(send(ring, frame), static_cast<int>(kFrame));
  EXPECT_EQ(sim().fbsim_tx_last_area(), 1);
  // The 234th frame goes to the start of area 1 and not to the tail room left in area 0.
  EXPECT_EQ(sim().fbsim_tx_last_offset(), 0u);
}

TEST_F(FbTransmit, AreasWaitForHeldBackSequenceNumbers) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  // Holds back the sequence numbers the card reports as reached, so no area counts as sent until
  // fbsim_tx_set_reached moves that number on.
  sim().fbsim_tx_hold(1);
  std::vector<char> frame(kFrame);
  // Areas 0 and 1 fill; area 2 would leave no area known to be sent.
  for (int i = 0; i < 2 * kFramesPerArea; i++) ASSERT_EQ(send(ring, frame), static_cast<int>(kFrame)) << i;
  EXPECT_EQ(send(ring, frame), -1);
  EXPECT_EQ(send(ring, frame), -1) << "still none free";
  // Neither refused send reached the simulation: only the frames of areas 0 and 1 are counted.
  EXPECT_EQ(sim().fbsim_tx_frames(), 2u * kFramesPerArea);
  // Sequence 232 is one short of frame 233, the last frame placed in area 0.
  sim().fbsim_tx_set_reached(kFramesPerArea - 1);
  EXPECT_EQ(send(ring, frame), -1) << "area 0 is free only once its last send is reached";
  sim().fbsim_tx_set_reached(kFramesPerArea);
  // Reaching 233 frees area 0, so the send now proceeds and the frame lands at the start of area
  // 2.
  ASSERT_EQ(send(ring, frame), static_cast<int>(kFrame));
  EXPECT_EQ(sim().fbsim_tx_last_area(), 2);
  EXPECT_EQ(sim().fbsim_tx_last_offset(), 0u);
  sim().fbsim_tx_hold(0);
}

TEST_F(FbTransmit, FramesBeyondWhatTheChannelTakesAreRefused) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  std::vector<char> frame(0x10000);
  errno = 0;
  // 0x10000 is one past the largest 16-bit length, so it is refused with EMSGSIZE.
  EXPECT_EQ(tarvex_fb_send(ring, frame.data(), 0x10000, 0), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  std::vector<char> huge(FB_TX_AREA_SIZE + 1);
  // A frame larger than a whole area is refused as well.
  EXPECT_EQ(tarvex_fb_send(ring, huge.data(), static_cast<u_int>(huge.size()), 0), -1);
  EXPECT_EQ(sim().fbsim_tx_frames(), 0u) << "nothing cut to 16 bits went out";
  // 0xFFFF, the largest 16-bit length, is accepted and its full length is returned.
  EXPECT_EQ(tarvex_fb_send(ring, frame.data(), 0xFFFF, 0), 0xFFFF);
}

TEST_F(FbTransmit, RefusedSendsAndReceiveOnlyHandles) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  std::vector<char> frame(60);
  // Makes only the next send-from-area call fail; the send after it goes through.
  sim().fbsim_fail("FBTxChannelSendFromTxArea", 1);
  EXPECT_EQ(send(ring, frame), -1);
  EXPECT_EQ(send(ring, frame), 60);
  EXPECT_EQ(sim().fbsim_tx_last_offset(), 0u) << "the refused frame took no room";

  tarvex* receiver = open_enabled("fbcard:0:a00", recv_only_mode);
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(tarvex_fb_send(receiver, frame.data(), 60, 0), -1) << "a receive-only handle has no channel";
  // Only the sender holds a transmit context: the receive-only handle allocated none.
  EXPECT_EQ(sim().fbsim_tx_live_contexts(), 1);
}

TEST_F(FbTransmit, CloseWaitsForTheLastSendWithABound) {
  tarvex* ring = sender();
  ASSERT_NE(ring, nullptr);
  std::vector<char> frame(60);
  ASSERT_EQ(send(ring, frame), 60);
  // The first frame completes; from here on the second frame's sequence number is never reported
  // as reached, so close cannot see it finish.
  sim().fbsim_tx_hold(1);
  ASSERT_EQ(send(ring, frame), 60);
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  close(ring);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(err, HasSubstr("[FB] Transmission not completed at close (sequence 2)"));
  // Close gives up on the held frame within a bounded wait instead of blocking until it is
  // reached.
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The areas and the context are released even though the last send never completed.
  EXPECT_EQ(sim().fbsim_tx_live_areas(), 0);
  EXPECT_EQ(sim().fbsim_tx_live_contexts(), 0);
  EXPECT_GE(sim().fbsim_tx_flushes(), 1u) << "close flushes before it waits";
  sim().fbsim_tx_hold(0);
}

TEST_F(FbTransmit, AFailedEnableUndoesItselfAndMayBeRetried) {
  struct {
    const char* device;
    socket_mode mode;
    const char* function;
    int result;
    const char* message;
  } cases[] = {
      {"fbcard:0:0", send_only_mode, "FBTxContextAllocate", -2, ""},
      {"fbcard:0:0", send_only_mode, "FBTxChannelAllocate", -3, ""},
      {"fbcard:0:0", send_only_mode, "FBTxAreaAllocate", -2, "TX buffers allocation failure (0 allocated successfully)\n"},
      {"fbcard:0:a00", recv_only_mode, "FBAcquirePRBByName", -1, "[FB] Unable to open packet ring buffer a00 [0:a00]\n"},
      {"fbcard:0:a00", send_and_recv_mode, "FBTxContextAllocate", -2, ""},
      {"fbcard:0:a00", recv_only_mode, "FBConnectFilterPRB", -4, ""},
  };
  for (const auto& c : cases) {
    tarvex* ring = open(c.device);
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("fbcard:x")), 0);
    ASSERT_EQ(tarvex_set_socket_mode(ring, c.mode), 0);
    sim().fbsim_fail(c.function, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tarvex_enable_ring(ring), c.result) << c.function;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(sim().fbsim_tx_live_contexts(), 0) << c.function;
    EXPECT_EQ(sim().fbsim_tx_live_areas(), 0) << c.function;
    // After any failure the packet ring buffer is not left acquired, whichever step failed.
    EXPECT_FALSE(sim().fbsim_prb_acquired(0, "a00")) << c.function;
    // The failure is injected only once, so a second enable on the same handle must succeed, which
    // needs the first attempt to have left nothing half-allocated.
    EXPECT_EQ(tarvex_enable_ring(ring), 0) << c.function << ": a second enable starts afresh";
    close(ring);
  }
}

// ---- statistics, clock, speed -------------------------------------------------------------

using FbCard = FbTest;

TEST_F(FbCard, LinkSpeedCodesTranslateToMbits) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 1000},  {2, 10000}, {3, 25000}, {4, 40000}, {5, 100000},
                                                 {6, 10},    {7, 100},   {0, 100000}, {8, 100000}};
  for (auto [code, mbits] : cases) {
    sim().fbsim_set_link_speed(code);
    EXPECT_EQ(tarvex_get_interface_speed(ring), mbits) << "code " << code;
  }
}

TEST_F(FbCard, ClockStatisticsAndPanic) {
  tarvex* ring = open_enabled("fbcard:0:0", send_only_mode);
  ASSERT_NE(ring, nullptr);
  sim().fbsim_set_clock(1700000000, 42);
  timespec ts{};
  EXPECT_EQ(tarvex_get_device_clock(ring, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 1700000000);
  EXPECT_EQ(ts.tv_nsec, 42);
  // A failed clock status call makes tarvex_get_device_clock return -1.
  sim().fbsim_fail("FBGetCardClockStatus", 1);
  EXPECT_EQ(tarvex_get_device_clock(ring, &ts), -1);

  // The counters start non-zero so the test shows that recv and drop are overwritten.
  tarvex_stat st{1, 1, 77};
  // A non-zero panic value makes tarvex_stats print it, yet the call still returns 0.
  sim().fbsim_set_fpga_panic(3);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[FB] FPGA panic detected! (3)\n");
  EXPECT_EQ(st.recv, 0u) << "a send-only handle has nothing received";
  EXPECT_EQ(st.drop, 0u);
  EXPECT_EQ(st.shunt, 77u) << "shunt is not written";
}

}  // namespace
}  // namespace tvx::testing

// The e1000 (model 6) and e1000e (model 0) drivers on simulated NICs: single-queue init, flush
// thresholds, arming where the NIC's heads stand followed by ring laps, re-arming while frames
// arrive, lengths, drop counters and the transmit tail functions.
#include <gtest/gtest.h>

#include "driver_test_util.h"
#include "drivers/e1000.h"
#include "drivers/e1000_hw.h"
#include "drivers/nic_io.h"

using namespace tvx::testing;
using namespace tvx::kiro::e1000;
using tvx::simnic::Frame;

namespace {

// The two model numbers every test covers. The plain TEST_F cases loop over them, and E1000Model
// takes them one at a time through ValuesIn at the end of the file.
constexpr uint32_t kModels[] = {0, 6};

// Used only in failure messages and generated test names. Any model other than 0 is reported as
// "e1000".
const char* name_of(uint32_t model) { return model == 0 ? "e1000e" : "e1000"; }

class E1000 : public DriverTest {};
class E1000Model : public E1000, public ::testing::WithParamInterface<uint32_t> {};

// Standard output is captured around open() so that any message printed while refusing a two-queue
// port fails the test, besides the nullptr check.
TEST_F(E1000, MultiQueueDevicesAreRefusedSilently) {
  for (uint32_t model : kModels) {
    tvx::simnic::Port* p = add_port({.model = model, .queues = 2});
    ASSERT_NE(p, nullptr);
    ::testing::internal::CaptureStdout();
    tarvex* r = open(p, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << name_of(model);
    EXPECT_EQ(r, nullptr) << name_of(model);
    // Reached only if the refusal failed. It closes the handle so the next model starts from a
    // closed device.
    if (r) tarvex_close(r);
  }
}

// Expected values traced from the table: model 6 gives 32 at 256 and 4096 slots, model 0 gives 128
// at the same sizes. At the smallest rings both give half the ring (32 slots give 16, 64 give 32).
// Receive and transmit always share one threshold.
TEST_F(E1000, FlushThresholdsByModel) {
  struct {
    uint32_t model, slots;
    uint16_t thresh;
  } cases[] = {{6, 256, 32}, {0, 256, 128}, {0, 4096, 128}, {6, 4096, 32}, {0, 64, 32}, {6, 32, 16}};
  for (auto& c : cases) {
    tvx::simnic::Port* p = add_port({.model = c.model, .rx_slots = c.slots, .tx_slots = c.slots});
    tarvex* r = open(p, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ctx(r)->rx_flush_thresh, c.thresh) << name_of(c.model) << ", " << c.slots << " slots";
    EXPECT_EQ(ctx(r)->tx_flush_thresh, c.thresh) << name_of(c.model) << ", " << c.slots << " slots";
    // Tail pointers are checked as offsets from the register base, so queue 0's tails sit at
    // 0x02818 and 0x03818 for both models.
    const uintptr_t regs = uintptr_t(ctx(r)->info.reg_addr);
    EXPECT_EQ(uintptr_t(ctx(r)->rx_tail_reg) - regs, 0x02818u);
    EXPECT_EQ(uintptr_t(ctx(r)->tx_tail_reg) - regs, 0x03818u);
    tarvex_close(r);
  }
}

// Model 6 initialises, terminates and receives through e1000 functions but transmits through the
// e1000e ones, and leaves the receive indirection hook empty.
TEST_F(E1000, TransmitTableOfModel6) {
  ASSERT_TRUE(start({.model = 6, .rx_slots = 64, .tx_slots = 64}));
  EXPECT_EQ(tx().init, e1000_init);
  EXPECT_EQ(tx().term, e1000_term);
  EXPECT_EQ(tx().transfer, e1000e_send);
  EXPECT_EQ(tx().ready, e1000e_send_ready);
  EXPECT_EQ(tx().sync_ring, e1000e_sync_tx_ring);
  EXPECT_EQ(tx().cleanup_ring, e1000e_cleanup_tx_ring);
  EXPECT_EQ(rx().transfer, e1000_recv);
  EXPECT_EQ(rx().set_rxfh_indir, nullptr);
}

// The rings continue where the NIC stands: the first frame after arming lands in the descriptor
// at the receive head, and sending goes on from the transmit head.
struct ArmCase {
  uint32_t model, head;
};

class E1000Arming : public E1000, public ::testing::WithParamInterface<ArmCase> {};

// The setup callback runs before arming and parks both rings' head and tail at c.head, so the
// driver must take its positions from the NIC rather than from zero.
TEST_P(E1000Arming, AtTheHeadThenLaps) {
  const ArmCase& c = GetParam();
  const uint32_t slots = 256;
  ASSERT_TRUE(start({.model = c.model, .rx_slots = slots, .tx_slots = 64}, 0, 0, [&](tvx::simnic::Port* p) {
    p->set_reg(RDH(0), c.head);
    p->set_reg(RDT(0), c.head);
    p->set_reg(TDH(0), c.head);
    p->set_reg(TDT(0), c.head);
  }));
  // One slot behind the head, wrapping: head 0 gives 255, head 37 gives 36. The tail stops there
  // so the NIC never owns the full ring.
  const uint32_t before = (c.head + slots - 1) % slots;
  EXPECT_EQ(ctx(ring)->rx_next, c.head);
  EXPECT_EQ(ctx(ring)->rx_tail, before);
  EXPECT_EQ(port->rx_tail(0), before) << "the NIC gets every descriptor but one";
  EXPECT_EQ(ctx(ring)->tx_next, c.head);
  EXPECT_EQ(port->tx_tail(0), c.head);
  EXPECT_EQ(rx().ready(ring), 0);

  // 3 * 256 + 5 = 773 frames starting at the head, so the receive ring wraps three times and ends
  // five slots past the start.
  receive_laps(3 * slots + 5, c.head);
  send_laps(3);
}

INSTANTIATE_TEST_SUITE_P(Heads, E1000Arming,
                         ::testing::Values(ArmCase{0, 0}, ArmCase{0, 10}, ArmCase{0, 37}, ArmCase{6, 0}, ArmCase{6, 10},
                                           ArmCase{6, 37}),
                         [](const auto& info) {
                           // Produces names such as "e1000e_head_37" from the model and head.
                           return std::string(name_of(info.param.model)) + "_head_" + std::to_string(info.param.head);
                         });

#ifdef TARVEX_NIC_REGISTER_HOOK
// Frames the NIC takes while the rings are re-armed go into descriptors the driver has not yet
// rewritten: afterwards no descriptor holds a stale frame and the NIC never meets a descriptor
// still marked done.
class FramesDuringArming final : public tvx::kiro::nic::RegisterHook {
 public:
  // Saves whatever hook was installed before installing itself, so nested hooks keep working and
  // the destructor can put the previous one back.
  FramesDuringArming(tvx::simnic::Port* port, const uint32_t* head_reg)
      : port_(port), head_reg_(head_reg), prev_(tvx::kiro::nic::g_register_hook) {
    tvx::kiro::nic::install_register_hook(this);
  }
  ~FramesDuringArming() override { tvx::kiro::nic::install_register_hook(prev_); }
  // Only the first read of the watched head register triggers the injection. The three frames
  // reach queue 0 before the read is passed on to the hook this one replaced; with no earlier hook
  // the call returns false.
  bool read(const uint32_t* reg, uint32_t* value) override {
    if (reg == head_reg_ && !fired_) {
      fired_ = true;
      for (uint32_t i = 0; i < 3; i++) port_->receive(0, numbered_frame(1000 + i, 60));
    }
    return prev_ && prev_->read(reg, value);
  }
  // Writes are not observed; they are passed straight through to the earlier hook.
  bool write(uint32_t* reg, uint32_t value) override { return prev_ && prev_->write(reg, value); }

 private:
  tvx::simnic::Port* port_;
  const uint32_t* head_reg_;
  tvx::kiro::nic::RegisterHook* prev_;
  // Keeps the injection to a single burst even if the driver reads the head register again during
  // arming.
  bool fired_ = false;
};

// After 40 frames the head sits at 40. Five more are left unconsumed in the ring, then re-arming
// runs with three more frames arriving mid-way.
TEST_P(E1000Model, RearmingWhileFramesArrive) {
  const uint32_t model = GetParam();
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  const uint32_t slots = 64;
  ASSERT_TRUE(start({.model = model, .rx_slots = slots, .tx_slots = 64}));
  receive_laps(40, 0);
  for (uint32_t i = 0; i < 5; i++) ASSERT_TRUE(port->receive(0, numbered_frame(500 + i, 60)));  // left in the ring
  {
    // The hook compares register pointers, so it is given the exact address reg_at computes for
    // RDH(0) within the driver's register block.
    FramesDuringArming hook(port, tvx::kiro::nic::reg_at(reinterpret_cast<uint8_t*>(uintptr_t(ctx(ring)->info.reg_addr)),
                                                           RDH(0)));
    // The inner block bounds the hook's lifetime: it is removed again before the checks below read
    // any registers.
    rx().cleanup_ring(ring, rx_slot_buf.data());
  }
  EXPECT_EQ(rx().ready(ring), 0) << name_of(model) << ": no frame from before the arming";
  EXPECT_EQ(ctx(ring)->rx_next, port->rx_head(0)) << name_of(model);
  receive_laps(3 * slots, port->rx_head(0));
  expect_by_the_rules(port);
}
#endif  // TARVEX_NIC_REGISTER_HOOK

// Frames queued but not yet sent are dropped by re-arming: the NIC owns no descriptor while they
// are rewritten, and sending goes on from its head.
TEST_F(E1000, RearmingTheTransmitRingWithFramesQueued) {
  // Five frames go into a 16-slot ring, and only the fifth call passes true. The NIC then
  // transmits two, leaving three queued.
  ASSERT_TRUE(start({.model = 0, .rx_slots = 64, .tx_slots = 16}));
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(give(numbered_frame(i, 60), i == 4), 1);
  ASSERT_EQ(port->transmit(0, 2).size(), 2u);
  tx().sync_ring(ring);
  tx().cleanup_ring(ring, tx_slot_buf.data());
  // Sending resumes at 2, the NIC's head after its two transmissions, not at 5 where the driver
  // had queued.
  EXPECT_EQ(ctx(ring)->tx_next, 2u);
  EXPECT_EQ(port->tx_tail(0), 2u);
  // Empty because the tail was pulled back to the head, so the three queued frames are never
  // handed to the NIC.
  EXPECT_TRUE(port->transmit(0).empty());
  send_laps(3);
}

TEST_P(E1000Model, LengthsAndHashes) {
  const uint32_t model = GetParam();
  ASSERT_TRUE(start({.model = model, .rx_slots = 64, .tx_slots = 64}));
  ASSERT_TRUE(port->receive(0, numbered_frame(1, 64), {.hash = 0x1234, .ip = tvx::simnic::Check::kGood}));
  tarvex_kiro_dev_slot slot = {};
  // Both fields are preset to 99, so reading 0 afterwards proves the driver wrote them. The NIC's
  // offered hash 0x1234 and good IP check do not pass through.
  slot.hash = 99, slot.flags = 99;
  uint8_t* data;
  ASSERT_TRUE(take(&slot, &data));
  EXPECT_EQ(slot.len, 64u) << name_of(model);
  EXPECT_EQ(slot.caplen, 64u) << name_of(model);
  EXPECT_EQ(slot.hash, 0u) << name_of(model);
  EXPECT_EQ(slot.flags, 0u) << name_of(model);
  EXPECT_EQ(give(Frame{}), 0) << "an empty frame is refused";
}

TEST_P(E1000Model, DropsAreCountedOnceFromTheReset) {
  const uint32_t model = GetParam();
  if (!tvx::simnic::register_hook_built()) GTEST_SKIP() << "built without the simulated NICs' register hook";
  ASSERT_TRUE(start({.model = model, .rx_slots = 64, .tx_slots = 64}));
  // A 64-slot ring accepts 63 frames, one descriptor being held back, so the last three of 66 are
  // dropped.
  for (int i = 0; i < 63 + 3; i++) port->receive(0, numbered_frame(i, 60));
  EXPECT_EQ(port->rx_dropped(0), 3u);
  rx().reset_counters(ring);
  for (int i = 0; i < 2; i++) port->receive(0, numbered_frame(i, 60));
  tarvex_stat st = {};
  EXPECT_EQ(rx().stats(ring, &st), 0);
  // Only the two drops after reset_counters are counted. The second stats call must return the
  // same 2, not add to it.
  EXPECT_EQ(st.drop, 2u) << name_of(model);
  EXPECT_EQ(rx().stats(ring, &st), 0);
  EXPECT_EQ(st.drop, 2u) << name_of(model) << ": read twice, counted once";
}

TEST_F(E1000, TransmitTailFunctions) {
  ASSERT_TRUE(start({.model = 0, .rx_slots = 64, .tx_slots = 64}));
  // Setting the tail moves both TDT and the driver's tx_next to 9. The get function then copies a
  // TDT written behind the driver's back into tx_next.
  __e1000e_set_tx_register(ring, 9);
  EXPECT_EQ(port->tx_tail(0), 9u);
  EXPECT_EQ(ctx(ring)->tx_next, 9u);
  port->set_reg(TDT(0), 11);
  __e1000e_get_tx_register(ring);
  EXPECT_EQ(ctx(ring)->tx_next, 11u);
  // Puts the tail back at 0 once the checks are done.
  __e1000e_set_tx_register(ring, 0);
}

INSTANTIATE_TEST_SUITE_P(Models, E1000Model, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(name_of(info.param)); });

}  // namespace

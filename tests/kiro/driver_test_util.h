// A driver on a simulated NIC, reached through its operation tables as the device back end and the
// device queues reach it: a port with one handle, its rings armed with buffers of the kernel module,
// and receives and sends that swap buffers as callers do.
#ifndef TARVEX_TEST_DRIVER_TEST_UTIL_H
#define TARVEX_TEST_DRIVER_TEST_UTIL_H

#include <algorithm>
#include <deque>
#include <functional>

#include "simnic_test_util.h"

namespace tvx::testing {

// A frame of `len` bytes whose bytes tell which frame it is.
inline simnic::Frame numbered_frame(uint32_t n, size_t len) {
  simnic::Frame f(len);
  for (size_t i = 0; i < len; i++) f[i] = uint8_t(n * 7 + i);
  return f;
}

class DriverTest : public SimNicTest {
 protected:
  static constexpr uint32_t kBuffer = 2048;
  static constexpr uint32_t kSpare = 32;

  // A port with one handle on `queue`; `before_arming` may move the NIC's heads first.
  bool start(const simnic::PortConfig& config, uint16_t queue = 0, uint32_t flags = 0,
             const std::function<void(simnic::Port*)>& before_arming = {}) {
    port = add_port(config);
    if (!port) return false;
    ring = open(port, queue, flags);
    if (!ring) return false;
    const uint32_t rx = config.rx_slots, tx = config.tx_slots;
    if (!bufs.get(ring, rx + tx + kSpare, kBuffer)) return false;
    rx_slot_buf.assign(bufs.dma.begin(), bufs.dma.begin() + rx);
    tx_slot_buf.assign(bufs.dma.begin() + rx, bufs.dma.begin() + rx + tx);
    spare.assign(bufs.dma.begin() + rx + tx, bufs.dma.end());
    if (before_arming) before_arming(port);
    arm();
    return true;
  }

  void arm() {
    rx().cleanup_ring(ring, rx_slot_buf.data());
    tx().cleanup_ring(ring, tx_slot_buf.data());
  }

  void TearDown() override {
    if (ring) tarvex_close(ring);
    if (port) expect_by_the_rules(port);
    SimNicTest::TearDown();
  }

  tarvex_kiro_dev_sal_ops& rx() { return ctx(ring)->rx_table; }
  tarvex_kiro_dev_sal_ops& tx() { return ctx(ring)->tx_table; }

  // One receive: a spare buffer in, the received one out (its data at *data).
  bool take(tarvex_kiro_dev_slot* slot, uint8_t** data) {
    slot->dma_addr = spare.front();
    if (rx().transfer(ring, slot, 0) != 1) return false;
    spare.pop_front();
    const uint64_t got = rx_slot_buf[slot->slot_idx];
    rx_slot_buf[slot->slot_idx] = slot->dma_addr;
    spare.push_back(got);
    *data = bufs.at(got);
    return true;
  }

  // One send of `frame` from a spare buffer; the slot's previous buffer comes back.
  int give(const simnic::Frame& frame, uint8_t flush = 0) {
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = spare.front();
    if (!frame.empty()) std::memcpy(bufs.at(slot.dma_addr), frame.data(), frame.size());
    slot.len = uint32_t(frame.size());
    const int rc = tx().transfer(ring, &slot, flush);
    if (rc == 1) {
      spare.pop_front();
      spare.push_back(tx_slot_buf[slot.slot_idx]);
      tx_slot_buf[slot.slot_idx] = slot.dma_addr;
    }
    return rc;
  }

  // Frames in as many laps as `frames` makes, each batch as large as the NIC has descriptors for;
  // every frame comes out whole and in order. The first frame goes to the descriptor at `first`.
  void receive_laps(uint32_t frames, uint32_t first) {
    const uint32_t slots = port->config().rx_slots;
    uint32_t n = 0, batch = 1;
    bool first_checked = false;
    while (n < frames) {
      rx().sync_ring(ring);
      const uint32_t room = (port->rx_tail(0) + slots - port->rx_head(0)) % slots;
      ASSERT_GT(room, 0u) << "the NIC has no descriptor after frame " << n;
      const uint32_t count = std::min({batch, room, frames - n});
      for (uint32_t i = 0; i < count; i++)
        ASSERT_TRUE(port->receive(0, numbered_frame(n + i, 60 + (n + i) % 700))) << "frame " << n + i;
      for (uint32_t i = 0; i < count; i++, n++) {
        tarvex_kiro_dev_slot slot = {};
        uint8_t* data = nullptr;
        ASSERT_TRUE(take(&slot, &data)) << "frame " << n << " was not received";
        if (!first_checked) {
          EXPECT_EQ(slot.slot_idx, first) << "the first frame's descriptor";
          first_checked = true;
        }
        const simnic::Frame want = numbered_frame(n, 60 + n % 700);
        ASSERT_EQ(slot.len, want.size()) << "frame " << n;
        EXPECT_EQ(slot.caplen, want.size());
        ASSERT_EQ(simnic::Frame(data, data + slot.len), want) << "frame " << n;
      }
      ASSERT_EQ(rx().ready(ring), 0) << "after frame " << n;
      batch = batch * 3 % 61 + 1;
    }
  }

  // Sends in laps of a full ring (one slot stays free); the NIC sends them all, in order.
  void send_laps(int laps) {
    const uint32_t slots = port->config().tx_slots;
    uint32_t n = 0;
    for (int lap = 0; lap < laps; lap++) {
      std::vector<simnic::Frame> sent;
      for (uint32_t i = 0; i < slots - 1; i++, n++) {
        sent.push_back(numbered_frame(n, 60 + n % 300));
        ASSERT_EQ(give(sent.back()), 1) << "lap " << lap << " frame " << i;
      }
      EXPECT_EQ(tx().ready(ring), 0) << "lap " << lap << ": the ring is full";
      EXPECT_EQ(give(numbered_frame(n, 60)), 0) << "lap " << lap << ": a full ring refuses";
      tx().sync_ring(ring);
      EXPECT_NE(port->tx_tail(0), port->tx_head(0)) << "the tail never catches up with the head";
      ASSERT_EQ(port->transmit(0), sent) << "lap " << lap;
      EXPECT_EQ(tx().ready(ring), 1) << "lap " << lap << ": the sent descriptors are free again";
    }
  }

  simnic::Port* port = nullptr;
  tarvex* ring = nullptr;
  DmaBuffers bufs;
  std::vector<uint64_t> rx_slot_buf, tx_slot_buf;
  std::deque<uint64_t> spare;
};

}  // namespace tvx::testing

#endif

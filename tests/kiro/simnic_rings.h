// A `kiro:` handle on a simulated NIC with both rings armed with buffers of the kernel module, as
// a device queue arms them: the slot-address hooks and the usable buffer size set, a spare buffer
// offered with every receive and every send, and the buffer each slot holds kept track of.
#ifndef TARVEX_TEST_SIMNIC_RINGS_H
#define TARVEX_TEST_SIMNIC_RINGS_H

#include <deque>
#include <memory>

#include "simnic_test_util.h"

namespace tvx::testing {

// A frame of `len` bytes whose bytes tell which frame it is.
inline simnic::Frame numbered_frame(uint32_t n, size_t len) {
  simnic::Frame f(len);
  for (size_t i = 0; i < len; i++) f[i] = uint8_t(n * 7 + i * 13 + (i >> 8));
  return f;
}

class SimNicRings : public SimNicTest {
 protected:
  bool start(const simnic::PortConfig& config, uint32_t buffer = 2048, uint16_t queue = 0, uint32_t flags = 0) {
    port = add_port(config);
    if (!port) return false;
    ring = open(port, queue, flags);
    if (!ring) return false;
    buffer_len = buffer;
    const uint32_t rx = config.rx_slots, tx = config.tx_slots;
    buffers = std::make_unique<DmaBuffers>();
    if (!buffers->get(ring, rx + tx + kSpare, buffer)) return false;
    const std::vector<uint64_t>& dma = buffers->dma;
    rx_slot_buf.assign(dma.begin(), dma.begin() + rx);
    tx_slot_buf.assign(dma.begin() + rx, dma.begin() + rx + tx);
    spare.assign(dma.begin() + rx + tx, dma.end());
    tarvex_kiro_dev_ctx* c = ctx(ring);
    c->slot_to_va = [](void* self, uint32_t, uint32_t slot) {
      auto* t = static_cast<SimNicRings*>(self);
      return t->buffers->at(t->rx_slot_buf[slot]);
    };
    c->slot_to_dma = [](void* self, uint32_t, uint32_t slot) { return static_cast<SimNicRings*>(self)->rx_slot_buf[slot]; };
    c->hook_ctx = this;
    c->buffer_size = buffer;
    return arm();
  }

  bool arm() {
    tarvex_kiro_dev_ctx* c = ctx(ring);
    return c->rx_table.cleanup_ring(ring, rx_slot_buf.data()) == 0 && c->tx_table.cleanup_ring(ring, tx_slot_buf.data()) == 0;
  }

  void TearDown() override {
    if (ring) tarvex_close(ring);
    if (port) expect_by_the_rules(port);
    SimNicTest::TearDown();
  }

  // One receive as a caller makes it: a spare buffer in, the received one out (nullptr: none).
  int take(tarvex_kiro_dev_slot* slot, uint8_t** data) {
    *slot = {};
    slot->dma_addr = spare.front();
    const int rc = ctx(ring)->rx_table.transfer(ring, slot, 0);
    if (rc != 1) return rc;
    spare.pop_front();
    const uint64_t got = rx_slot_buf[slot->slot_idx];
    rx_slot_buf[slot->slot_idx] = slot->dma_addr;
    spare.push_back(got);
    *data = buffers->at(got);
    return 1;
  }

  // One send of `frame` from a spare buffer; the buffer of the slot the driver names comes back.
  int give(const simnic::Frame& frame, uint8_t flush = 0, tarvex_kiro_dev_slot* out = nullptr) {
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = spare.front();
    std::memcpy(buffers->at(slot.dma_addr), frame.data(), std::min<size_t>(frame.size(), buffer_len));
    slot.len = uint32_t(frame.size());
    const int rc = ctx(ring)->tx_table.transfer(ring, &slot, flush);
    if (rc == 1) swap_sent(slot);
    if (out) *out = slot;
    return rc;
  }

  void swap_sent(const tarvex_kiro_dev_slot& slot) {
    spare.pop_front();
    spare.push_back(tx_slot_buf[slot.slot_idx]);
    tx_slot_buf[slot.slot_idx] = slot.dma_addr;
  }

  template <typename Desc>
  Desc* tx_ring() const {
    return reinterpret_cast<Desc*>(uintptr_t(ctx(ring)->info.tx_desc_addr));
  }
  template <typename Desc>
  Desc* rx_ring() const {
    return reinterpret_cast<Desc*>(uintptr_t(ctx(ring)->info.rx_desc_addr));
  }

  static constexpr uint32_t kSpare = 32;
  simnic::Port* port = nullptr;
  tarvex* ring = nullptr;
  uint32_t buffer_len = 0;
  std::unique_ptr<DmaBuffers> buffers;
  std::vector<uint64_t> rx_slot_buf, tx_slot_buf;
  std::deque<uint64_t> spare;
};

}  // namespace tvx::testing

#endif

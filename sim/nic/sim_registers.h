// What the simulated 40- and 100-gigabit NICs keep beside the datasheet's registers: an area of
// their own behind the register window for the queue heads (which these families keep in their
// queue contexts, not in registers) and the hardware state of the kernel module's options; and the
// receive-queue enable handshake both families share (a request bit software writes, a status bit
// the NIC sets once the queue follows).
#pragma once

#include <cstdint>

#include "codec.h"

namespace tvx::simnic {

// The simulated NIC's own area, `base` bytes into the window: per-queue words for up to 1024
// queues, then single words.
struct SimArea {
  uint32_t base;
  static constexpr uint32_t kBytes = 0x4000;
  uint32_t rx_head(uint32_t q) const { return base + 4 * (q % 1024); }
  uint32_t tx_head(uint32_t q) const { return base + 0x1000 + 4 * (q % 1024); }
  uint32_t enable_countdown(uint32_t q) const { return base + 0x2000 + 4 * (q % 1024); }
  uint32_t tx_timestamp() const { return base + 0x3000; }  // u64: the word option 188 reports
  uint32_t rx_drops() const { return base + 0x3008; }      // u64: the count option 189 reports
};

inline uint64_t load_u64(uint8_t* regs, uint32_t offset) {
  return __atomic_load_n(reinterpret_cast<uint64_t*>(regs + offset), __ATOMIC_ACQUIRE);
}
inline void store_u64(uint8_t* regs, uint32_t offset, uint64_t v) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(regs + offset), v, __ATOMIC_RELEASE);
}

// The enable handshake of the receive queues whose control registers start at `control`: the
// status bit follows the request bit after config.queue_enable_reads reads of the register.
struct QueueEnableHandshake {
  uint32_t control;
  uint32_t request_bit, status_bit;
  uint32_t queues = 1024;

  bool owns(uint32_t offset) const { return offset >= control && offset < control + 4 * queues && offset % 4 == 0; }

  bool write(uint8_t* regs, const PortConfig& config, const SimArea& area, uint32_t offset, uint32_t value) const {
    if (!owns(offset)) return false;
    uint32_t* reg = register_at(regs, offset);
    const uint32_t status = __atomic_load_n(reg, __ATOMIC_ACQUIRE) & status_bit;
    __atomic_store_n(reg, (value & ~status_bit) | status, __ATOMIC_RELEASE);
    *register_at(regs, area.enable_countdown((offset - control) / 4)) = config.queue_enable_reads;
    settle(reg, register_at(regs, area.enable_countdown((offset - control) / 4)));
    return true;
  }

  bool read(uint8_t* regs, const SimArea& area, uint32_t offset, uint32_t* value) const {
    if (!owns(offset)) return false;
    uint32_t* reg = register_at(regs, offset);
    uint32_t* countdown = register_at(regs, area.enable_countdown((offset - control) / 4));
    if (*countdown != 0 && *countdown != UINT32_MAX) --*countdown;
    settle(reg, countdown);
    *value = __atomic_load_n(reg, __ATOMIC_ACQUIRE);
    return true;
  }

 private:
  // Once the countdown ran out, the status shows what was requested.
  void settle(uint32_t* reg, const uint32_t* countdown) const {
    if (*countdown != 0) return;
    const uint32_t v = __atomic_load_n(reg, __ATOMIC_ACQUIRE);
    __atomic_store_n(reg, (v & request_bit) ? (v | status_bit) : (v & ~status_bit), __ATOMIC_RELEASE);
  }
};

}  // namespace tvx::simnic

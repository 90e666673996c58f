// Feeds arbitrary receive write-backs (what a NIC, or a NIC gone wrong, leaves in the 32-byte
// descriptors: lengths, done and end-of-frame bits, hashes, timestamps) and arbitrary shadow
// words through the i40e, iavf and ice receive, arming included: no access leaves the ring, the
// slot buffers or the register window, the cursor stays inside the ring, and a frame spread over
// several descriptors never fills the first buffer beyond its usable size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/dev_sal.h"
#include "drivers/i40e.h"
#include "drivers/i40e_hw.h"
#include "drivers/ice.h"
#include "drivers/ice_hw.h"
#include "drivers/nic_io.h"
#include "tarvex_backend.h"

namespace {

constexpr uint32_t kSlots = 16, kBuffers = kSlots * 2, kBufferLen = 512;
constexpr uint32_t kModels[] = {8, 12, 11};

// The NIC's side of the receive-queue handshake (both families keep it at the same offsets): the
// status follows every request at once.
bool is_queue_control(const uint8_t* regs, const uint32_t* reg) {
  const auto* p = reinterpret_cast<const uint8_t*>(reg);
  return p >= regs + tvx::kiro::i40e::QRX_ENA(0) && p < regs + tvx::kiro::i40e::QRX_ENA(kSlots);
}

struct Rig {
  std::vector<uint8_t> buffers = std::vector<uint8_t>(size_t(kBuffers) * kBufferLen);
  std::vector<uint8_t> ring = std::vector<uint8_t>(kSlots * 32 + 64);
  std::vector<uint8_t> regs = std::vector<uint8_t>(tvx::kiro::i40e::kRegisterWindow);
  std::vector<uint32_t> ids = std::vector<uint32_t>(kSlots);
  tarvex_kiro_dev_ctx ctx = {};
  tarvex* handle = tarvex_handle_alloc();

  static uint8_t* slot_to_va(void* self, uint32_t, uint32_t slot) {
    auto* r = static_cast<Rig*>(self);
    if (slot >= kSlots) __builtin_trap();
    return &r->buffers[size_t(r->ids[slot]) * kBufferLen];
  }
  static uint64_t slot_to_dma(void* self, uint32_t, uint32_t slot) {
    if (slot >= kSlots) __builtin_trap();
    return 0x100000ull * (static_cast<Rig*>(self)->ids[slot] + 1);
  }

  void reset(uint32_t model) {
    std::memset(ring.data(), 0, ring.size());
    std::memset(regs.data() + tvx::kiro::i40e::QRX_ENA(0), 0, 4 * kSlots);
    tarvex* h = handle;
    ctx = {};
    ctx.info.rx_slots = kSlots;
    ctx.info.rx_buffer_size = kBufferLen;
    ctx.info.rx_desc_len = uint32_t(ring.size());
    ctx.info.rx_desc_addr = uintptr_t(ring.data());
    ctx.info.reg_addr = uintptr_t(regs.data());
    ctx.info.reg_len = uint32_t(regs.size());
    ctx.info.model = model;
    ctx.slot_to_va = slot_to_va;
    ctx.slot_to_dma = slot_to_dma;
    ctx.hook_ctx = this;
    ctx.buffer_size = kBufferLen;
    h->priv_data = &ctx;
    h->fd = -1;
    ctx.rx_table.ring = h;
    ctx.rx_table.direction = TARVEX_KIRO_DEV_RX;
    tarvex_kiro_dev_sal_set_ptrs(&ctx.rx_table);
    ctx.rx_flush_thresh = 4;
    for (uint32_t i = 0; i < kSlots; i++) ids[i] = i;
  }
};

#ifdef TARVEX_NIC_REGISTER_HOOK
struct QueueControl final : tvx::kiro::nic::RegisterHook {
  const uint8_t* regs;
  explicit QueueControl(const uint8_t* r) : regs(r) {}
  bool read(const uint32_t*, uint32_t*) override { return false; }
  bool write(uint32_t* reg, uint32_t value) override {
    if (!is_queue_control(regs, reg)) return false;
    *reg = (value & tvx::kiro::i40e::QRX_ENA_QENA_REQ) ? (value | tvx::kiro::i40e::QRX_ENA_QENA_STAT)
                                                        : (value & ~tvx::kiro::i40e::QRX_ENA_QENA_STAT);
    return true;
  }
};
#endif

Rig& rig() {
  static Rig r;
#ifdef TARVEX_NIC_REGISTER_HOOK
  static QueueControl control(r.regs.data());
  tvx::kiro::nic::install_register_hook(&control);
#endif
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  Rig& r = rig();
  const uint32_t model = kModels[data[0] % 3];
  r.handle->hw_ts.enable_hw_timestamp = (data[0] & 0x10) != 0;
  r.reset(model);
  uint32_t shadow;
  std::memcpy(&shadow, data + 1, 4);
  const uint8_t done = data[5] % (kSlots + 1);
  data += 6, size -= 6;

  // What the kernel module left: descriptors written back, a shadow word behind the ring.
  std::vector<uint64_t> dma(kSlots);
  for (uint32_t i = 0; i < kSlots; i++) dma[i] = Rig::slot_to_dma(&r, 1, i);
  auto fill = [&](uint32_t from) {
    for (uint32_t i = 0; i < done; i++) {
      uint8_t w[32] = {};
      const size_t n = size < sizeof(w) ? size : sizeof(w);
      std::memcpy(w, data, n);
      data += n, size -= n;
      w[8] |= 1;  // done, as the NIC leaves it
      std::memcpy(&r.ring[size_t((from + i) % kSlots) * 32], w, sizeof(w));
    }
  };
  std::memcpy(&r.ring[kSlots * 32], &shadow, sizeof(shadow));
  fill(1);
  if (r.ctx.rx_table.init(r.handle) != 0) __builtin_trap();
  r.ctx.rx_table.cleanup_ring(r.handle, dma.data());
  fill(r.ctx.rx_next);

  uint32_t spare = kSlots;
  for (uint32_t k = 0; k < 2 * kSlots; k++) {
    tarvex_kiro_dev_slot slot = {};
    slot.dma_addr = Rig::slot_to_dma(&r, 1, 0) - 0x100000ull * r.ids[0] + 0x100000ull * spare;
    (void)r.ctx.rx_table.ready(r.handle);
    if (r.ctx.rx_table.transfer(r.handle, &slot, 0) != 1) break;
    if (slot.slot_idx >= kSlots || r.ctx.rx_next >= kSlots || r.ctx.rx_tail >= kSlots) __builtin_trap();
    if (slot.caplen > slot.len) __builtin_trap();
    const uint32_t got = r.ids[slot.slot_idx];
    r.ids[slot.slot_idx] = spare;
    spare = got;
  }
  r.ctx.rx_table.sync_ring(r.handle);
  return 0;
}

// Feeds arbitrary write-backs of a receive ring (what a NIC, or a NIC gone wrong, leaves in the
// descriptors: lengths, status bits, hashes) and arbitrary frame bytes through the ixgbe receive
// of a zero-copy device queue, its burst and the generic loop, with any of the timestamp trailers
// switched on: no access leaves the cluster's buffers, every handle that comes back holds a frame
// inside its buffer, and the queue and the caller together still hold every buffer once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_queue.h"
#include "drivers/ixgbe.h"
#include "drivers/ixgbe_hw.h"
#include "drivers/nic_io.h"
#include "tarvex_backend.h"

namespace {

using namespace tvx::kiro;

constexpr uint32_t kSlots = 16, kCallerHandles = 16, kBuffers = kSlots + kCallerHandles;
constexpr uint32_t kBufferLen = 512, kSlotSize = kBufferLen + kHeadroom, kStride = 64;

struct Rig {
  std::vector<uint8_t> buffers = std::vector<uint8_t>(size_t(kBuffers) * kSlotSize);
  std::vector<uint8_t> handle_table = std::vector<uint8_t>(size_t(kBuffers) * kStride);
  std::vector<tarvex_kiro_buffer_addr> table = std::vector<tarvex_kiro_buffer_addr>(kBuffers);
  std::vector<ixgbe::adv_rx_desc> ring = std::vector<ixgbe::adv_rx_desc>(kSlots);
  std::vector<uint8_t> regs = std::vector<uint8_t>(ixgbe::kRegisterWindow);
  tarvex_kiro_dev_ctx ctx = {};
  tarvex* handle = tarvex_handle_alloc();
  DeviceQueueState* state =
      static_cast<DeviceQueueState*>(std::calloc(1, sizeof(DeviceQueueState) + kSlots * sizeof(uint32_t)));
  tarvex_kiro_queue q = {};

  Rig() {
    for (uint32_t i = 0; i < kBuffers; i++) {
      table[i] = {0x100000ull * (i + 1), &buffers[size_t(i) * kSlotSize]};
      record_at(handle_table.data(), kStride, i)->buffer_id = i;
    }
    ctx.info.rx_slots = kSlots;
    ctx.info.rx_buffer_size = kBufferLen;
    ctx.info.rx_desc_addr = uintptr_t(ring.data());
    ctx.info.reg_addr = uintptr_t(regs.data());
    ctx.info.model = 4;
    ctx.rx_tail_reg = nic::reg_at(regs.data(), ixgbe::RDT(0));
    ctx.rx_flush_thresh = 8;
    handle->priv_data = &ctx;
    state->table.ring = handle;
    tarvex_kiro_dev_sal_set_ptrs(&state->table);
    q.buffer_table = table.data();
    q.handle_table = handle_table.data();
    q.stride = kStride;
    q.max_pkt_len = kBufferLen;
    q.buffer_count = kBuffers;
    q.state = state;
    q.kind = TARVEX_KIRO_QUEUE_DEVICE;
    install_zero_copy_ops(&q, TARVEX_KIRO_QUEUE_MODE_RECV, dev::driver_of(4));
  }

  // The ring armed with buffers 0..15, the caller holding 16..31.
  void reset(std::vector<tarvex_kiro_pkt_buff*>* caller) {
    ctx.rx_next = ctx.rx_tail = ctx.rx_pending = 0;
    std::memset(ring.data(), 0, ring.size() * sizeof(ring[0]));
    for (uint32_t i = 0; i < kSlots; i++) state->ids[i] = i;
    caller->clear();
    for (uint32_t i = kSlots; i < kBuffers; i++) caller->push_back(&record_at(handle_table.data(), kStride, i)->pkt);
    handle->hw_ts.last_hw_timestamp = {0, 0};
  }

  // Every handle the caller got names a buffer; no buffer is held twice; its frame lies inside it.
  void check(const std::vector<tarvex_kiro_pkt_buff*>& caller) {
    std::vector<uint32_t> held(state->ids, state->ids + kSlots);
    for (tarvex_kiro_pkt_buff* h : caller) {
      tarvex_kiro_pkt_record* rec = record_of(h);
      if (rec->buffer_id >= kBuffers || !frame_in_buffer(&q, rec)) __builtin_trap();
      held.push_back(rec->buffer_id);
    }
    std::sort(held.begin(), held.end());
    for (uint32_t i = 0; i < kBuffers; i++)
      if (held[i] != i) __builtin_trap();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Rig& r = rig();
  const uint8_t mode = data[0];
  const uint32_t done = data[1] % (kSlots + 1);
  data += 2, size -= 2;

  tarvex* h = r.handle;
  h->flags = ((mode & 0x01) ? TARVEX_OPEN_KEEP_FCS : 0) | ((mode & 0x02) ? TARVEX_OPEN_ARISTA_TIMESTAMP : 0) |
             ((mode & 0x04) ? TARVEX_OPEN_METAWATCH_TIMESTAMP : 0);
  h->strip_hw_timestamp = (mode & 0x08) != 0;
  h->hw_ts.is_silicom_hw_timestamp_card = (mode >> 4) % 3;
  h->ixia_timestamp_enabled = (mode & 0x40) != 0;
  h->force_timestamp = 0;

  for (int way = 0; way < 3; way++) {
    std::vector<tarvex_kiro_pkt_buff*> caller;
    r.reset(&caller);
    const uint8_t* p = data;
    size_t left = size;
    for (uint32_t i = 0; i < done; i++) {
      uint8_t w[10] = {};
      const size_t n = std::min<size_t>(sizeof(w), left);
      std::memcpy(w, p, n);
      p += n, left -= n;
      ixgbe::adv_rx_desc& d = r.ring[i];
      std::memcpy(&d.wb.length, w, 2);
      std::memcpy(&d.wb.rss, w + 6, 4);
      uint32_t status;
      std::memcpy(&status, w + 2, 4);
      d.wb.status_error = status | ixgbe::RXD_STAT_DD;
    }
    for (uint32_t i = 0; i < kSlots; i++) {
      const size_t n = std::min<size_t>(kBufferLen, left);
      std::memcpy(r.table[i].virt_addr + kHeadroom, p, n);
      p += n, left -= n;
    }
    if (way == 2) {
      for (uint32_t i = 0; i < kCallerHandles && r.q.recv_pkt(&r.q, &caller[i], 0) == 1; i++) {
      }
    } else {
      if (way == 1) use_generic_bursts(&r.q);
      const int got = r.q.recv_pkt_burst(&r.q, caller.data(), kCallerHandles, 0);
      if (got < 0 || uint32_t(got) > kCallerHandles) __builtin_trap();
      install_zero_copy_ops(&r.q, TARVEX_KIRO_QUEUE_MODE_RECV, dev::driver_of(4));
    }
    r.check(caller);
  }
  return 0;
}

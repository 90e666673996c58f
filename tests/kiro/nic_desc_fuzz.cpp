// Feeds arbitrary bytes to what the drivers read from NIC-written memory: receive descriptors of
// the igb, e1000e and e1000 families in a small ring (their lengths, status words and timestamp
// flags as the NIC might leave them), the igb timestamp header in front of a frame, and the frame
// itself through the symmetric RSS hash in a buffer of exactly its size; and the simulated NICs'
// codecs of these families reading descriptors as a driver might leave them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec.h"
#include "drivers/dev_sal.h"
#include "drivers/e1000.h"
#include "drivers/igb.h"
#include "tarvex_kiro.h"

namespace {

constexpr uint32_t kSlots = 4;
constexpr uint32_t kWindow = 0x10000;

struct Rig {
  tarvex ring;
  tarvex_kiro_dev_ctx ctx;
  alignas(16) uint8_t desc[kSlots * 16];
  std::vector<uint8_t> regs = std::vector<uint8_t>(kWindow);

  Rig() {
    std::memset(&ring, 0, sizeof(ring));
    std::memset(&ctx, 0, sizeof(ctx));
    ring.priv_data = &ctx;
    ctx.info.rx_slots = kSlots;
    ctx.info.rx_desc_addr = uint64_t(uintptr_t(desc));
    ctx.info.reg_addr = uint64_t(uintptr_t(regs.data()));
    ctx.rx_tail_reg = reinterpret_cast<uint32_t*>(regs.data() + 0x02818);
    ctx.rx_flush_thresh = 2;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size > 4096) size = 4096;
  const uint8_t selector = size ? data[0] : 0;

  // The descriptors: the first bytes of the input, as the NIC wrote them back.
  std::memset(rig.desc, 0, sizeof(rig.desc));
  std::memcpy(rig.desc, data, size < sizeof(rig.desc) ? size : sizeof(rig.desc));
  rig.ctx.rx_next = selector % kSlots;
  rig.ring.hw_ts.enable_hw_timestamp = selector & 0x80 ? 1 : 0;
  std::memcpy(rig.regs.data() + 0x0B620, data, size < 12 ? size : 12);  // timestamp control and registers

  tarvex_kiro_dev_slot slot = {};
  slot.dma_addr = 0x1000;
  int (*recv)(tarvex*, tarvex_kiro_dev_slot*, uint8_t) = selector % 3 == 0 ? igb_recv : selector % 3 == 1 ? e1000e_recv : e1000_recv;
  if (recv(&rig.ring, &slot, 0) == 1) {
    if (slot.slot_idx >= kSlots || slot.len > 0xFFFF || slot.caplen != slot.len) __builtin_trap();
    if (rig.ctx.rx_next >= kSlots) __builtin_trap();
  }

  // The frame behind a 16-byte timestamp header, in a buffer of exactly that size.
  std::vector<uint8_t> buffer(16 + size);
  if (size) std::memcpy(buffer.data() + 16, data, size);
  rig.ring.hw_ts.last_hw_timestamp_head_offset = selector & 0x40 ? 16 : 0;
  uint32_t out[2];
  read_igb_ts(&rig.ring, buffer.data() + 16, uint32_t(size), out);

  for (uint32_t model : {0u, 1u, 6u}) {
    const tvx::simnic::Codec* codec = tvx::simnic::codec_for_model(model);
    uint64_t dma = 0;
    tvx::simnic::TxPiece piece;
    codec->rx_buffer(rig.desc, &dma);
    if (codec->tx_read(rig.desc, &piece) && (piece.len == 0 || piece.len > 0xFFFF)) __builtin_trap();
  }

  std::vector<uint8_t> frame(data, data + size);
  uint32_t queue = 0;
  symmetric_rss_hash(frame.empty() ? nullptr : frame.data(), uint32_t(frame.size()), selector, &queue);
  if (selector && queue >= selector) __builtin_trap();
  return 0;
}

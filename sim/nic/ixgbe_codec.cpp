// The 10-gigabit family (models 2, 3, 4, 7 and 10) as the simulated hardware sees it: the
// advanced descriptors and the registers of kiro/drivers/ixgbe_hw.h, read from the NIC's side.
#include <cstring>

#include "codec.h"
#include "drivers/ixgbe_hw.h"

namespace tvx::simnic {
namespace {

using namespace tvx::kiro::ixgbe;

// Holds no state, so the one instance from ixgbe_codec() can serve every port; the igb and ixgbevf
// codecs pass their descriptor handling through to it.
class IxgbeCodec final : public Codec {
 public:
  const char* family() const override { return "Intel ixgbe"; }
  uint32_t register_window() const override { return kRegisterWindow; }
  uint32_t rx_desc_size() const override { return sizeof(adv_rx_desc); }
  uint32_t tx_desc_size() const override { return sizeof(adv_tx_desc); }
  QueueRegisters queue_registers(uint32_t q) const override { return {RDH(q), RDT(q), TDH(q), TDT(q)}; }

  // A descriptor holds a buffer only if its packet address is non-zero and the done bit in its
  // header-address word is clear; a set bit there means the descriptor still reads as written back
  // and has not been re-armed.
  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override {
    const auto* d = reinterpret_cast<const adv_rx_desc*>(desc);
    const uint64_t addr = __atomic_load_n(&d->read.pkt_addr, __ATOMIC_ACQUIRE);
    const uint64_t hdr = __atomic_load_n(&d->read.hdr_addr, __ATOMIC_ACQUIRE);
    if (addr == 0 || (hdr & RXD_STAT_DD)) return false;
    *dma = addr;
    return true;
  }

  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const override {
    auto* d = reinterpret_cast<adv_rx_desc*>(desc);
    uint32_t status = RXD_STAT_DD | RXD_STAT_EOP;
    // The checksum bits appear only for checks that ran, with the error bit added on a bad result:
    // meta.ip == kBad gives IPCS | IPE, kNotChecked gives neither.
    if (meta.ip != Check::kNotChecked) status |= RXD_STAT_IPCS | (meta.ip == Check::kBad ? RXDADV_ERR_IPE : 0);
    if (meta.l4 != Check::kNotChecked) status |= RXD_STAT_L4CS | (meta.l4 == Check::kBad ? RXDADV_ERR_TCPE : 0);
    __atomic_store_n(&d->wb.pkt_info, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.rss, meta.hash, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.length, uint16_t(len), __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.vlan, uint16_t(0), __ATOMIC_RELAXED);
    // Stored last with release, so a driver that sees the done bit also sees the length, hash and
    // other fields above.
    __atomic_store_n(&d->wb.status_error, status, __ATOMIC_RELEASE);
  }

  bool tx_read(const uint8_t* desc, TxPiece* piece) const override {
    const auto* d = reinterpret_cast<const adv_tx_desc*>(desc);
    const uint32_t cmd = __atomic_load_n(&d->read.cmd_type_len, __ATOMIC_ACQUIRE);
    const uint32_t status = __atomic_load_n(&d->read.olinfo_status, __ATOMIC_ACQUIRE);
    const uint32_t len = cmd & ADVTXD_DTALEN_MASK;
    // Refuses a descriptor that is already done, has zero length, lacks the extended bit, or whose
    // type field (bits 20 to 23) is not data.
    if ((status & TXD_STAT_DD) || len == 0 || (cmd & ADVTXD_DCMD_DEXT) == 0 || (cmd & (0xFu << 20)) != ADVTXD_DTYP_DATA)
      return false;
    piece->dma = __atomic_load_n(&d->read.buffer_addr, __ATOMIC_RELAXED);
    piece->len = len;
    piece->end_of_packet = (cmd & ADVTXD_DCMD_EOP) != 0;
    return true;
  }

  void tx_write_back(uint8_t* desc) const override {
    auto* d = reinterpret_cast<adv_tx_desc*>(desc);
    // Sets done on every descriptor, unlike the igb codec, which does so only where report status
    // was asked for.
    __atomic_store_n(&d->wb.status, TXD_STAT_DD, __ATOMIC_RELEASE);
  }

  void reset_registers(uint8_t* regs, const PortConfig& config) const override {
    std::memset(regs, 0, kRegisterWindow);
    set_link(regs, true);
    for (uint32_t q = 0; q < config.queues; q++) {
      *register_at(regs, RXDCTL(q)) = RXDCTL_ENABLE;
      *register_at(regs, TXDCTL(q)) = TXDCTL_ENABLE;
    }
  }

  void set_link(uint8_t* regs, bool up) const override {
    uint32_t* links = register_at(regs, LINKS);
    // Changes only the LINKS_UP bit and keeps the rest of the register.
    __atomic_store_n(links, up ? (__atomic_load_n(links, __ATOMIC_RELAXED) | LINKS_UP)
                               : (__atomic_load_n(links, __ATOMIC_RELAXED) & ~LINKS_UP),
                     __ATOMIC_RELEASE);
  }

  bool clears_on_read(uint32_t off) const override {
    // Eight missed-packet and no-buffer counters, and sixteen per-queue drop counters, clear when
    // read.
    for (uint32_t i = 0; i < 8; i++)
      if (off == MPC(i) || off == RNBC(i)) return true;
    for (uint32_t i = 0; i < 16; i++)
      if (off == QPRDC(i)) return true;
    return false;
  }

  // A frame without a descriptor: the per-queue drop counter where the model has one, the missed
  // packets of the queue's packet buffer otherwise.
  void count_drop(uint8_t* regs, uint32_t q, uint32_t model) const override {
    // The queue number wraps to the counter count: queue 9 on model 2 adds to MPC(1); queue 17 on
    // model 4 adds to QPRDC(1).
    switch (model) {
      case 3:
        add_to_register(regs, RNBC(q % 8), 1);
        break;
      case 4:
      case 7:
      case 10:
        add_to_register(regs, QPRDC(q % 16), 1);
        break;
      default:
        add_to_register(regs, MPC(q % 8), 1);
        break;
    }
  }
};

}  // namespace

const Codec& ixgbe_codec() {
  // Built on the first call and shared by every later caller.
  static const IxgbeCodec codec;
  return codec;
}

}  // namespace tvx::simnic

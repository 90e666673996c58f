// The igb family (models 1 and 5) as the simulated hardware sees it: the advanced descriptors it
// shares with the 10-gigabit family (read through that codec), its own register banks, the
// timestamp header and registers of its receive timestamps, and a transmit write-back only for
// descriptors that ask for report status.
#include <cstring>

#include "codec.h"
#include "drivers/igb_hw.h"
#include "tvx/bytes.h"

namespace tvx::simnic {

const Codec& ixgbe_codec();

namespace {

using namespace tvx::kiro::igb;

constexpr uint32_t STATUS_LU = 1u << 1;  // link up

class IgbCodec final : public Codec {
 public:
  const char* family() const override { return "Intel igb"; }
  uint32_t register_window() const override { return kRegisterWindow; }
  uint32_t rx_desc_size() const override { return sizeof(adv_rx_desc); }
  uint32_t tx_desc_size() const override { return sizeof(adv_tx_desc); }
  QueueRegisters queue_registers(uint32_t q) const override { return {RDH(q), RDT(q), TDH(q), TDT(q)}; }
  // The NIC strips the FCS.
  bool keeps_fcs() const override { return false; }

  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override { return advanced().rx_buffer(desc, dma); }

  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const override {
    auto* d = reinterpret_cast<adv_rx_desc*>(desc);
    uint32_t status = kiro::ixgbe::RXD_STAT_DD | kiro::ixgbe::RXD_STAT_EOP;
    if (meta.timestamp) status |= meta.timestamp_in_packet ? RXDADV_STAT_TSIP : RXD_STAT_TS;
    __atomic_store_n(&d->wb.pkt_info, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.rss, meta.hash, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.length, uint16_t(len), __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.vlan, uint16_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.status_error, status, __ATOMIC_RELEASE);
  }

  uint32_t rx_header_len(const RxMeta& meta) const override {
    return meta.timestamp && meta.timestamp_in_packet ? kTimestampHeaderLen : 0;
  }

  // The header: 8 reserved bytes, then the time (low word first); or the time held in the
  // receive timestamp registers.
  void rx_stamp(uint8_t* regs, uint8_t* buffer, const RxMeta& meta) const override {
    if (!meta.timestamp) return;
    const uint64_t t = meta.timestamp;  // bits above the clock's 40 as given: the driver drops them
    if (meta.timestamp_in_packet) {
      std::memset(buffer, 0, kTimestampHeaderTimeAt);
      store_le64(buffer + kTimestampHeaderTimeAt, t);
      return;
    }
    __atomic_store_n(register_at(regs, RXSTMPL), uint32_t(t), __ATOMIC_RELAXED);
    __atomic_store_n(register_at(regs, RXSTMPH), uint32_t(t >> 32), __ATOMIC_RELAXED);
    __atomic_store_n(register_at(regs, TSYNCRXCTL), TSYNCRXCTL_VALID, __ATOMIC_RELEASE);
  }

  bool tx_read(const uint8_t* desc, TxPiece* piece) const override { return advanced().tx_read(desc, piece); }

  // Done is reported only where the driver asked for it.
  void tx_write_back(uint8_t* desc) const override {
    auto* d = reinterpret_cast<adv_tx_desc*>(desc);
    if (__atomic_load_n(&d->read.cmd_type_len, __ATOMIC_ACQUIRE) & kiro::ixgbe::ADVTXD_DCMD_RS)
      __atomic_store_n(&d->wb.status, kiro::ixgbe::TXD_STAT_DD, __ATOMIC_RELEASE);
  }

  void reset_registers(uint8_t* regs, const PortConfig& config) const override {
    std::memset(regs, 0, kRegisterWindow);
    set_link(regs, true);
    for (uint32_t q = 0; q < config.queues && q < kMaxQueues; q++) {
      *register_at(regs, RXDCTL(q)) = RXDCTL_ENABLE;
      *register_at(regs, TXDCTL(q)) = TXDCTL_ENABLE;
    }
  }

  void set_link(uint8_t* regs, bool up) const override {
    uint32_t* status = register_at(regs, STATUS);
    const uint32_t v = __atomic_load_n(status, __ATOMIC_RELAXED);
    __atomic_store_n(status, up ? (v | STATUS_LU) : (v & ~STATUS_LU), __ATOMIC_RELEASE);
  }

  bool clears_on_read(uint32_t off) const override {
    if (off == MPC || off == RNBC) return true;
    for (uint32_t q = 0; q < kMaxQueues; q++)
      if (off == RQDPC(q)) return true;
    return false;
  }

  // A frame without a descriptor: the queue's drop counter (12 bits).
  void count_drop(uint8_t* regs, uint32_t q, uint32_t) const override {
    uint32_t* reg = register_at(regs, RQDPC(q));
    __atomic_store_n(reg, (__atomic_load_n(reg, __ATOMIC_RELAXED) + 1) & RQDPC_MASK, __ATOMIC_RELAXED);
  }

 private:
  static const Codec& advanced() { return ixgbe_codec(); }
};

}  // namespace

const Codec& igb_codec() {
  static const IgbCodec codec;
  return codec;
}

}  // namespace tvx::simnic

// The older gigabit controllers as the simulated hardware sees them: model 0 (e1000e) receives into
// extended descriptors, model 6 (e1000) into legacy ones, and both send from legacy descriptors.
// One receive queue, the registers of kiro/drivers/e1000_hw.h.
#include <cstring>

#include "codec.h"
#include "drivers/e1000_hw.h"

namespace tvx::simnic {
namespace {

using namespace tvx::kiro::e1000;

// The device status register; set_link changes only its link-up bit.
constexpr uint32_t STATUS = 0x00008;
constexpr uint32_t STATUS_LU = 1u << 1;  // link up
constexpr uint32_t TXD_CMD_DEXT = 1u << 29;  // an extended descriptor, which these codecs do not take

// Shared by both gigabit models: legacy transmit descriptors, the driver header's queue register
// offsets and one missed-packet counter. The two subclasses differ only in the receive descriptor
// they read and write back.
class GigabitCodec : public Codec {
 public:
  uint32_t register_window() const override { return kRegisterWindow; }
  // Fixed at 16 bytes for both receive formats the subclasses use.
  uint32_t rx_desc_size() const override { return 16; }
  uint32_t tx_desc_size() const override { return sizeof(legacy_tx_desc); }
  QueueRegisters queue_registers(uint32_t q) const override { return {RDH(q), RDT(q), TDH(q), TDT(q)}; }
  // The NIC strips the FCS.
  bool keeps_fcs() const override { return false; }

  // Command, length and status are loaded with acquire before the buffer address, so the address
  // read is the one the driver stored before handing the descriptor over. A descriptor already
  // done, of length 0 or with the extended bit is refused; a DEXT descriptor is skipped even when
  // its length is nonzero.
  bool tx_read(const uint8_t* desc, TxPiece* piece) const override {
    const auto* d = reinterpret_cast<const legacy_tx_desc*>(desc);
    const uint32_t cmd = __atomic_load_n(&d->read.cmd_len, __ATOMIC_ACQUIRE);
    const uint32_t status = __atomic_load_n(&d->read.status, __ATOMIC_ACQUIRE);
    const uint32_t len = cmd & TXD_LENGTH_MASK;
    if ((status & TXD_STAT_DD) || len == 0 || (cmd & TXD_CMD_DEXT)) return false;
    piece->dma = __atomic_load_n(&d->read.buffer_addr, __ATOMIC_RELAXED);
    piece->len = len;
    // Without EOP, the following descriptors carry more of the same frame.
    piece->end_of_packet = (cmd & TXD_CMD_EOP) != 0;
    return true;
  }

  // Done is reported only where the driver asked for it.
  void tx_write_back(uint8_t* desc) const override {
    auto* d = reinterpret_cast<legacy_tx_desc*>(desc);
    if (__atomic_load_n(&d->read.cmd_len, __ATOMIC_ACQUIRE) & TXD_CMD_RS)
      __atomic_store_n(&d->fields.status, uint8_t(TXD_STAT_DD), __ATOMIC_RELEASE);
  }

  // The NIC comes up receiving and sending, its rings wherever the last driver left them.
  void reset_registers(uint8_t* regs, const PortConfig&) const override {
    // Clearing the window first leaves only RCTL's enable bit and, through set_link, the link-up
    // bit nonzero.
    std::memset(regs, 0, kRegisterWindow);
    *register_at(regs, RCTL) = RCTL_EN;
    set_link(regs, true);
  }

  // The status word is loaded, then stored with only bit 1 changed: from 0 with up it becomes 2,
  // and down clears bit 1 while keeping the others.
  void set_link(uint8_t* regs, bool up) const override {
    uint32_t* status = register_at(regs, STATUS);
    const uint32_t v = __atomic_load_n(status, __ATOMIC_RELAXED);
    __atomic_store_n(status, up ? (v | STATUS_LU) : (v & ~STATUS_LU), __ATOMIC_RELEASE);
  }

  // Only the missed-packet counter clears when read, and count_drop adds every drop there whatever
  // the queue or model.
  bool clears_on_read(uint32_t off) const override { return off == MPC; }
  void count_drop(uint8_t* regs, uint32_t, uint32_t) const override { add_to_register(regs, MPC, 1); }
};

// Model 0 receives into extended descriptors; the second quadword of the read format holds the
// done bit once the NIC has written one back.
class E1000eCodec final : public GigabitCodec {
 public:
  const char* family() const override { return "Intel e1000e"; }

  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override {
    const auto* d = reinterpret_cast<const ext_rx_desc*>(desc);
    const uint64_t addr = __atomic_load_n(&d->read.buffer_addr, __ATOMIC_ACQUIRE);
    const uint64_t second = __atomic_load_n(&d->read.reserved, __ATOMIC_ACQUIRE);
    if (addr == 0 || (second & RXD_STAT_DD)) return false;
    *dma = addr;
    return true;
  }

  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const override {
    auto* d = reinterpret_cast<ext_rx_desc*>(desc);
    // The write-back fields overlay the read fields. They are stored relaxed and the status word
    // last with release, so a driver that sees DD also sees length and hash.
    __atomic_store_n(&d->wb.mrq, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.rss, meta.hash, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.length, uint16_t(len), __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.vlan, uint16_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.status_error, RXD_STAT_DD | RXD_STAT_EOP, __ATOMIC_RELEASE);
  }
};

// Model 6 receives into legacy descriptors, which carry no hash, so the metadata goes unused.
class E1000Codec final : public GigabitCodec {
 public:
  const char* family() const override { return "Intel e1000"; }

  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override {
    const auto* d = reinterpret_cast<const legacy_rx_desc*>(desc);
    const uint64_t addr = __atomic_load_n(&d->buffer_addr, __ATOMIC_ACQUIRE);
    if (addr == 0 || (__atomic_load_n(&d->status, __ATOMIC_ACQUIRE) & RXD_STAT_DD)) return false;
    *dma = addr;
    return true;
  }

  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta&) const override {
    auto* d = reinterpret_cast<legacy_rx_desc*>(desc);
    // The length is cut to 16 bits; each frame fills one descriptor, so EOP is always set
    // alongside DD.
    __atomic_store_n(&d->length, uint16_t(len), __ATOMIC_RELAXED);
    __atomic_store_n(&d->csum, uint16_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&d->errors, uint8_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&d->special, uint16_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&d->status, uint8_t(RXD_STAT_DD | RXD_STAT_EOP), __ATOMIC_RELEASE);
  }
};

}  // namespace

// One codec object per family for the whole process, built on first use.
const Codec& e1000e_codec() {
  static const E1000eCodec codec;
  return codec;
}

const Codec& e1000_codec() {
  static const E1000Codec codec;
  return codec;
}

}  // namespace tvx::simnic

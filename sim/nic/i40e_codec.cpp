// The 40-gigabit family as the simulated hardware sees it: the physical function (model 8) and its
// virtual function (model 12), with the descriptors and registers of kiro/drivers/i40e_hw.h read
// from the NIC's side. Frames longer than a receive buffer spread over several descriptors; the
// transmit head is written behind the ring after each descriptor that asks for a report; the NIC
// strips the FCS. The physical function counts drops in its VSI's discard counter and switches its
// receive queues by handshake; the virtual function's drops are counted where the kernel module
// reads them (option 189).
#include <cerrno>
#include <cstring>

#include "codec.h"
#include "drivers/i40e_hw.h"
#include "sim_registers.h"

namespace tvx::simnic {
namespace {

using namespace tvx::kiro::i40e;

class I40eCodec final : public Codec {
 public:
  explicit I40eCodec(bool vf) : vf_(vf), area_{vf ? kVfRegisterWindow : kRegisterWindow} {}

  const char* family() const override { return vf_ ? "Intel iavf" : "Intel i40e"; }
  uint32_t register_window() const override { return area_.base + SimArea::kBytes; }
  uint32_t rx_desc_size() const override { return sizeof(rx_desc); }
  uint32_t tx_desc_size() const override { return sizeof(tx_desc); }
  QueueRegisters queue_registers(uint32_t q) const override {
    return {area_.rx_head(q), vf_ ? QRX_TAIL1(q) : QRX_TAIL(q), area_.tx_head(q), vf_ ? QTX_TAIL1(q) : QTX_TAIL(q)};
  }
  bool keeps_fcs() const override { return false; }
  bool rx_spreads_frames() const override { return true; }

  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override {
    const auto* d = reinterpret_cast<const rx_desc*>(desc);
    const uint64_t addr = __atomic_load_n(&d->read.pkt_addr, __ATOMIC_ACQUIRE);
    const uint64_t qw1 = __atomic_load_n(&d->read.hdr_addr, __ATOMIC_ACQUIRE);
    if (addr == 0 || (qw1 & RXD_STATUS_DD)) return false;
    *dma = addr;
    return true;
  }

  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const override {
    rx_write_back_piece(desc, len, true, meta);
  }

  void rx_write_back_piece(uint8_t* desc, uint32_t len, bool end_of_frame, const RxMeta& meta) const override {
    auto* d = reinterpret_cast<rx_desc*>(desc);
    __atomic_store_n(&d->wb.mirror_l2tag1, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.rss, meta.hash, __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.qword2, uint64_t(0), __ATOMIC_RELAXED);
    __atomic_store_n(&d->wb.qword3, uint64_t(0), __ATOMIC_RELAXED);
    const uint64_t qw1 = RXD_STATUS_DD | (end_of_frame ? RXD_STATUS_EOF : 0) |
                         (uint64_t(len & RXD_QW1_LENGTH_PBUF_MASK) << RXD_QW1_LENGTH_PBUF_SHIFT);
    __atomic_store_n(&d->wb.status_error_len, qw1, __ATOMIC_RELEASE);
  }

  bool tx_read(const uint8_t* desc, TxPiece* piece) const override {
    const auto* d = reinterpret_cast<const tx_desc*>(desc);
    const uint64_t qw1 = __atomic_load_n(&d->cmd_type_offset_bsz, __ATOMIC_ACQUIRE);
    const uint32_t len = txd_length(qw1);
    if ((qw1 & TX_DESC_DTYPE_MASK) != TX_DESC_DTYPE_DATA || len == 0) return false;
    piece->dma = __atomic_load_n(&d->buffer_addr, __ATOMIC_RELAXED);
    piece->len = len;
    piece->end_of_packet = (txd_command(qw1) & TX_DESC_CMD_EOP) != 0;
    return true;
  }

  // With head write-back the descriptors stay as they are.
  void tx_write_back(uint8_t*) const override {}

  void tx_done(uint8_t* ring, uint32_t slots, uint32_t index) const override {
    const auto* d = reinterpret_cast<const tx_desc*>(ring) + index;
    if (!(txd_command(__atomic_load_n(&d->cmd_type_offset_bsz, __ATOMIC_ACQUIRE)) & TX_DESC_CMD_RS)) return;
    auto* head = reinterpret_cast<uint32_t*>(ring + size_t(slots) * sizeof(tx_desc));
    __atomic_store_n(head, index + 1 == slots ? 0 : index + 1, __ATOMIC_RELEASE);
  }

  void reset_registers(uint8_t* regs, const PortConfig& config) const override {
    std::memset(regs, 0, register_window());
    if (vf_) return;
    for (uint32_t q = 0; q < config.queues; q++) *register_at(regs, QRX_ENA(q)) = QRX_ENA_QENA_REQ | QRX_ENA_QENA_STAT;
  }
  void set_link(uint8_t*, bool) const override {}
  bool clears_on_read(uint32_t) const override { return false; }

  void count_drop(uint8_t* regs, uint32_t, uint32_t) const override {
    if (vf_)
      store_u64(regs, area_.rx_drops(), load_u64(regs, area_.rx_drops()) + 1);
    else
      add_to_register(regs, GLV_RDPC(0), 1);
  }

  bool serve_read(uint8_t* regs, const PortConfig&, uint32_t offset, uint32_t* value) const override {
    return !vf_ && enable_.read(regs, area_, offset, value);
  }
  // A queue switched on starts from the head of its queue context, 0.
  bool serve_write(uint8_t* regs, const PortConfig& config, uint32_t offset, uint32_t value) const override {
    if (vf_ || !enable_.owns(offset)) return false;
    const uint32_t before = __atomic_load_n(register_at(regs, offset), __ATOMIC_ACQUIRE);
    if ((value & QRX_ENA_QENA_REQ) && !(before & QRX_ENA_QENA_REQ))
      __atomic_store_n(register_at(regs, area_.rx_head((offset - QRX_ENA(0)) / 4)), 0u, __ATOMIC_RELEASE);
    return enable_.write(regs, config, area_, offset, value);
  }

  int get_device_option(uint8_t* regs, int opt, void* val, socklen_t* len) const override {
    if (!vf_ || opt != TARVEX_SO_GET_DEVICE_RX_DROPS) return Codec::get_device_option(regs, opt, val, len);
    const uint64_t drops = load_u64(regs, area_.rx_drops());
    if (*len < sizeof(drops)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(val, &drops, sizeof(drops));
    *len = sizeof(drops);
    return 0;
  }

 private:
  bool vf_;
  SimArea area_;
  QueueEnableHandshake enable_{QRX_ENA(0), QRX_ENA_QENA_REQ, QRX_ENA_QENA_STAT};
};

}  // namespace

const Codec& i40e_codec() {
  static const I40eCodec codec(false);
  return codec;
}

const Codec& iavf_codec() {
  static const I40eCodec codec(true);
  return codec;
}

}  // namespace tvx::simnic

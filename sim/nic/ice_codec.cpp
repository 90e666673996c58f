// The 100-gigabit family (model 11) as the simulated hardware sees it: the flexible receive
// descriptors, data and context transmit descriptors and registers of kiro/drivers/ice_hw.h read
// from the NIC's side. The NIC writes "done" only into descriptors that ask for a report, strips
// the FCS, switches its receive queues by handshake, runs a clock that moves on by the port's
// clock step at each read, and records the transmit time of a frame whose context descriptor asks
// for it, for the kernel module's option 188.
#include <cerrno>
#include <cstring>

#include "codec.h"
#include "drivers/ice_hw.h"
#include "sim_registers.h"

namespace tvx::simnic {
namespace {

using namespace tvx::kiro::ice;

uint64_t clock_of(uint8_t* regs) {
  return uint64_t(__atomic_load_n(register_at(regs, GLTSYN_TIME_H), __ATOMIC_ACQUIRE)) << 32 |
         __atomic_load_n(register_at(regs, GLTSYN_TIME_L), __ATOMIC_ACQUIRE);
}

void set_clock(uint8_t* regs, uint64_t ns) {
  __atomic_store_n(register_at(regs, GLTSYN_TIME_L), uint32_t(ns), __ATOMIC_RELEASE);
  __atomic_store_n(register_at(regs, GLTSYN_TIME_H), uint32_t(ns >> 32), __ATOMIC_RELEASE);
}

class IceCodec final : public Codec {
 public:
  const char* family() const override { return "Intel ice"; }
  uint32_t register_window() const override { return area_.base + SimArea::kBytes; }
  uint32_t rx_desc_size() const override { return sizeof(rx_flex_desc); }
  uint32_t tx_desc_size() const override { return sizeof(tx_desc); }
  QueueRegisters queue_registers(uint32_t q) const override {
    return {area_.rx_head(q), QRX_TAIL(q), area_.tx_head(q), QTX_COMM_DBELL(q)};
  }
  bool keeps_fcs() const override { return false; }

  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override {
    const auto* d = reinterpret_cast<const rx_flex_desc*>(desc);
    const uint64_t addr = __atomic_load_n(&d->read.pkt_addr, __ATOMIC_ACQUIRE);
    const uint64_t qw1 = __atomic_load_n(&d->read.hdr_addr, __ATOMIC_ACQUIRE);
    if (addr == 0 || (qw1 & RX_FLEX_DESC_STATUS0_DD)) return false;
    *dma = addr;
    return true;
  }

  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const override {
    auto* d = reinterpret_cast<rx_flex_desc*>(desc);
    uint8_t image[sizeof(rx_flex_desc)] = {};
    auto* wb = reinterpret_cast<rx_flex_desc*>(image);
    wb->wb.rxdid = 2;
    wb->wb.pkt_len = uint16_t(len & RX_FLEX_DESC_PKT_LEN_MASK);
    wb->wb.rss_hash = meta.hash;
    wb->wb.ts_high = meta.ts32;
    // Everything but the status word, which goes last.
    std::memcpy(desc, image, offsetof(rx_flex_desc, wb.status_error0));
    std::memcpy(desc + offsetof(rx_flex_desc, wb.l2tag1), image + offsetof(rx_flex_desc, wb.l2tag1),
                sizeof(rx_flex_desc) - offsetof(rx_flex_desc, wb.l2tag1));
    const uint16_t status = RX_FLEX_DESC_STATUS0_DD | (meta.hash ? RX_FLEX_DESC_STATUS0_RSS_VALID : 0);
    __atomic_store_n(&d->wb.status_error0, status, __ATOMIC_RELEASE);
  }

  bool tx_read(const uint8_t* desc, TxPiece* piece) const override {
    const auto* d = reinterpret_cast<const tx_desc*>(desc);
    const uint64_t qw1 = __atomic_load_n(&d->cmd_type_offset_bsz, __ATOMIC_ACQUIRE);
    const uint64_t type = qw1 & TX_DESC_DTYPE_MASK;
    if (type == TX_DESC_DTYPE_CTX) {
      piece->dma = 0;
      piece->len = 0;
      piece->end_of_packet = false;
      piece->context = true;
      piece->timestamp = (txd_command(qw1) & TX_CTX_DESC_TSYN) != 0;
      return true;
    }
    const uint32_t len = txd_length(qw1);
    if (type != TX_DESC_DTYPE_DATA || len == 0) return false;
    piece->dma = __atomic_load_n(&d->buf_addr, __ATOMIC_RELAXED);
    piece->len = len;
    piece->end_of_packet = (txd_command(qw1) & TX_DESC_CMD_EOP) != 0;
    return true;
  }

  // "Done" replaces the type of the descriptor; the rest stays.
  void tx_write_back(uint8_t* desc) const override {
    auto* d = reinterpret_cast<tx_desc*>(desc);
    const uint64_t qw1 = __atomic_load_n(&d->cmd_type_offset_bsz, __ATOMIC_ACQUIRE);
    __atomic_store_n(&d->cmd_type_offset_bsz, (qw1 & ~TX_DESC_DTYPE_MASK) | TX_DESC_DTYPE_DESC_DONE,
                     __ATOMIC_RELEASE);
  }

  // Only a data descriptor that asks for a report gets one.
  void tx_done(uint8_t* ring, uint32_t, uint32_t index) const override {
    uint8_t* desc = ring + size_t(index) * sizeof(tx_desc);
    const uint64_t qw1 = __atomic_load_n(&reinterpret_cast<tx_desc*>(desc)->cmd_type_offset_bsz, __ATOMIC_ACQUIRE);
    if ((qw1 & TX_DESC_DTYPE_MASK) == TX_DESC_DTYPE_DATA && (txd_command(qw1) & TX_DESC_CMD_RS)) tx_write_back(desc);
  }

  void tx_timestamped(uint8_t* regs) const override {
    const uint64_t word = TX_TIMESTAMP_VALID | uint64_t(uint32_t(clock_of(regs))) << TX_TIMESTAMP_SHIFT;
    store_u64(regs, area_.tx_timestamp(), word);
  }

  void reset_registers(uint8_t* regs, const PortConfig& config) const override {
    std::memset(regs, 0, register_window());
    // As the kernel module leaves a ring it ran: its receive tail, and the shadow word in the
    // still empty ring memory, at 0, the NIC's head one further.
    for (uint32_t q = 0; q < config.queues; q++) {
      *register_at(regs, QRX_CTRL(q)) = QRX_CTRL_QENA_REQ | QRX_CTRL_QENA_STAT;
      *register_at(regs, area_.rx_head(q)) = 1;
    }
  }
  void set_link(uint8_t*, bool) const override {}
  bool clears_on_read(uint32_t) const override { return false; }
  void count_drop(uint8_t* regs, uint32_t, uint32_t) const override { add_to_register(regs, GLV_RDPC(0), 1); }

  // The clock's words are read as they stand, and the clock then moves on by the step.
  bool serve_read(uint8_t* regs, const PortConfig& config, uint32_t offset, uint32_t* value) const override {
    if (offset == GLTSYN_TIME_L || offset == GLTSYN_TIME_H) {
      const uint64_t now = clock_of(regs);
      *value = offset == GLTSYN_TIME_L ? uint32_t(now) : uint32_t(now >> 32);
      set_clock(regs, now + config.clock_step);
      return true;
    }
    return enable_.read(regs, area_, offset, value);
  }
  bool serve_write(uint8_t* regs, const PortConfig& config, uint32_t offset, uint32_t value) const override {
    return enable_.write(regs, config, area_, offset, value);
  }

  int get_device_option(uint8_t* regs, int opt, void* val, socklen_t* len) const override {
    if (opt != TARVEX_SO_GET_TX_TIMESTAMP) return Codec::get_device_option(regs, opt, val, len);
    const uint64_t word = load_u64(regs, area_.tx_timestamp());
    if (*len < sizeof(word)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(val, &word, sizeof(word));
    *len = sizeof(word);
    return 0;
  }

  int set_device_option(uint8_t* regs, int opt, const void* val, socklen_t len) const override {
    int64_t ns = 0;
    if (opt != TARVEX_SO_SET_DEVICE_CLOCK && opt != TARVEX_SO_ADJUST_DEVICE_CLOCK)
      return Codec::set_device_option(regs, opt, val, len);
    if (!val || len != sizeof(ns)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(&ns, val, sizeof(ns));
    set_clock(regs, opt == TARVEX_SO_SET_DEVICE_CLOCK ? uint64_t(ns) : clock_of(regs) + uint64_t(ns));
    return 0;
  }

 private:
  SimArea area_{kRegisterWindow};
  QueueEnableHandshake enable_{QRX_CTRL(0), QRX_CTRL_QENA_REQ, QRX_CTRL_QENA_STAT};
};

}  // namespace

const Codec& ice_codec() {
  static const IceCodec codec;
  return codec;
}

}  // namespace tvx::simnic

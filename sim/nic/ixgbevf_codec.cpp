// The virtual function of the 10-gigabit family (model 9) as the simulated hardware sees it: the
// physical function's descriptors on the virtual function's queue registers
// (kiro/drivers/ixgbevf_hw.h). The NIC strips the FCS; the function has no drop counters.
#include <cstring>

#include "codec.h"
#include "drivers/ixgbevf_hw.h"

namespace tvx::simnic {

const Codec& ixgbe_codec();

namespace {

using namespace tvx::kiro::ixgbevf;

class IxgbevfCodec final : public Codec {
 public:
  const char* family() const override { return "Intel ixgbevf"; }
  uint32_t register_window() const override { return kRegisterWindow; }
  uint32_t rx_desc_size() const override { return pf().rx_desc_size(); }
  uint32_t tx_desc_size() const override { return pf().tx_desc_size(); }
  QueueRegisters queue_registers(uint32_t q) const override { return {VFRDH(q), VFRDT(q), VFTDH(q), VFTDT(q)}; }
  bool keeps_fcs() const override { return false; }

  bool rx_buffer(const uint8_t* desc, uint64_t* dma) const override { return pf().rx_buffer(desc, dma); }
  void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const override {
    pf().rx_write_back(desc, len, meta);
  }
  bool tx_read(const uint8_t* desc, TxPiece* piece) const override { return pf().tx_read(desc, piece); }
  void tx_write_back(uint8_t* desc) const override { pf().tx_write_back(desc); }

  void reset_registers(uint8_t* regs, const PortConfig& config) const override {
    std::memset(regs, 0, kRegisterWindow);
    for (uint32_t q = 0; q < config.queues && q < 64; q++) {
      *register_at(regs, VFRXDCTL(q)) = VFRXDCTL_ENABLE;
      *register_at(regs, VFTXDCTL(q)) = VFTXDCTL_ENABLE;
    }
  }
  void set_link(uint8_t*, bool) const override {}
  bool clears_on_read(uint32_t) const override { return false; }
  void count_drop(uint8_t*, uint32_t, uint32_t) const override {}

 private:
  static const Codec& pf() { return ixgbe_codec(); }
};

}  // namespace

const Codec& ixgbevf_codec() {
  static const IxgbevfCodec codec;
  return codec;
}

}  // namespace tvx::simnic

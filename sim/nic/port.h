// A simulated NIC port: its register window, a receive and a transmit descriptor ring per queue
// pair in shared memory (the driver maps them through the kernel port), and the ring engine that
// plays the hardware side over them with the family's codec.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec.h"
#include "drivers/dev_sal.h"
#include "simnic.h"

namespace tvx::simnic {

// Memory the NIC shares with a driver: a memfd, mapped here once and by the driver as often as
// it maps it.
struct SharedMemory {
  int fd = -1;
  uint8_t* base = nullptr;
  size_t len = 0;

  bool create(const char* name, size_t bytes);
  void release();
  // A further mapping of the first `bytes` bytes; MAP_FAILED with errno on failure.
  void* map(size_t bytes) const;
};

class SimPort final : public Port {
 public:
  struct Queue {
    SharedMemory rx, tx;
    std::atomic<int> sockets{0};  // attached to the queue pair (a receiving and a sending one may share it)
    uint64_t dropped = 0;
  };

  SimPort(const PortConfig& config, const Codec& codec);
  ~SimPort() override;
  bool ready() const { return ready_; }

  const PortConfig& config() const override { return config_; }
  bool receive(uint16_t queue, const Frame& frame, const RxMeta& meta) override;
  std::vector<Frame> transmit(uint16_t queue, size_t max) override;
  void set_link(bool up) override;
  uint32_t reg(uint32_t offset) const override;
  void set_reg(uint32_t offset, uint32_t value) override;
  uint32_t rx_head(uint16_t queue) const override;
  uint32_t rx_tail(uint16_t queue) const override;
  uint32_t tx_head(uint16_t queue) const override;
  uint32_t tx_tail(uint16_t queue) const override;
  uint64_t rx_dropped(uint16_t queue) const override;
  bool attached(uint16_t queue) const override;
  void set_rx_head(uint16_t queue, uint32_t head) override;
  void set_tx_head(uint16_t queue, uint32_t head) override;
  std::vector<std::string> violations() const override;

  // The provider's side, under the provider's lock.
  const Codec& codec() const { return codec_; }
  const SharedMemory& registers() const { return regs_; }
  Queue& queue(uint16_t q) { return queues_[q]; }
  uint16_t queue_count() const { return uint16_t(queues_.size()); }
  tarvex_kiro_dev_ring_info ring_info(uint16_t q) const;
  int ifindex() const;

 private:
  uint32_t load_reg(uint32_t offset) const;
  void store_reg(uint32_t offset, uint32_t value);
  void violation(std::string what);

  PortConfig config_;
  const Codec& codec_;
  SharedMemory regs_;
  std::vector<Queue> queues_;
  bool link_up_ = true;
  bool ready_ = false;
  mutable std::mutex lock_;  // the hardware side: one step at a time
  std::vector<std::string> violations_;
};

}  // namespace tvx::simnic

// Test API of the simulated NICs: which interfaces are simulated NICs, and the hardware side of
// each, which a test steps by hand.
//
// A simulated NIC is attached to an interface name (a veth or dummy interface of the test's
// namespace, or a name of its own). The user-space kernel module then serves it as the kernel
// module serves a NIC it hands to user space: the information file "dev/<if>/info" of its run
// directory, attaching a queue pair (option 190), the ring information (173), DMA buffers (183)
// and the mappings of descriptors, registers and DMA chunks. Programs reach it through the kernel
// port like any other NIC; only the hardware side below belongs to tests.
//
// The hardware side is deterministic: it moves frames only when the test asks, fills receive
// descriptors only between the head and the tail the driver published and writes each back with
// its done bit last, consumes transmit descriptors up to the tail and marks them done, counts the
// frames it had no descriptor for, and records every descriptor it finds in a state the driver
// never hands over (a violation).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tvx::simnic {

struct PortConfig {
  std::string ifname;  // the interface the NIC is attached to (at most 15 characters)
  uint32_t model = 4;  // the device model reported on attach
  uint16_t queues = 1;    // queue pairs
  uint16_t channels = 0;  // the receive channel count reported; 0: one per queue pair
  uint32_t rx_slots = 512;
  uint32_t tx_slots = 512;
  uint32_t rx_buffer = 2048;  // the largest frame (with FCS) a receive slot takes
  uint32_t tx_buffer = 2048;
  int ifindex = 0;  // 0: the interface's own index (0 when there is no such interface)
  bool rx_ring = true;  // false: the kernel module gives no receive ring (one-copy mode)
  // Families with a receive-queue enable handshake: reads of the queue's control register before
  // its status follows a request (0: at once; UINT32_MAX: never).
  uint32_t queue_enable_reads = 0;
  uint64_t clock_step = 0;             // ns the NIC clock moves on at each read of it
  bool refuse_device_options = false;  // the kernel module refuses the clock, drop and timestamp options
};

// The checksum verdicts a frame is received with.
enum class Check { kNotChecked, kGood, kBad };

struct RxMeta {
  uint32_t hash = 0;
  Check ip = Check::kNotChecked;
  Check l4 = Check::kNotChecked;
  // igb: the NIC clock's time for the frame (40 bits of nanoseconds), 0 for none; put in a
  // timestamp header in front of the frame, or else in the receive timestamp registers.
  uint64_t timestamp = 0;
  bool timestamp_in_packet = false;
  uint32_t ts32 = 0;  // the 32-bit receive timestamp, where the family writes one
};

using Frame = std::vector<uint8_t>;

class Port {
 public:
  virtual ~Port() = default;
  virtual const PortConfig& config() const = 0;

  // A frame arrives for queue `queue` (an FCS is added when the family keeps it). false when it
  // was not received: no descriptor (counted as a drop), too long for a buffer, or link down.
  virtual bool receive(uint16_t queue, const Frame& frame, const RxMeta& meta = {}) = 0;
  // Transmits what the driver handed over on queue `queue`, at most `max` frames; none while the
  // link is down.
  virtual std::vector<Frame> transmit(uint16_t queue, size_t max = SIZE_MAX) = 0;
  virtual void set_link(bool up) = 0;

  // The register window and the queue state as the NIC sees them.
  virtual uint32_t reg(uint32_t offset) const = 0;
  virtual void set_reg(uint32_t offset, uint32_t value) = 0;
  virtual uint32_t rx_head(uint16_t queue) const = 0;
  virtual uint32_t rx_tail(uint16_t queue) const = 0;
  virtual uint32_t tx_head(uint16_t queue) const = 0;
  virtual uint32_t tx_tail(uint16_t queue) const = 0;
  // Frames dropped for want of a receive descriptor.
  virtual uint64_t rx_dropped(uint16_t queue) const = 0;
  // Whether any socket is attached to the queue pair.
  virtual bool attached(uint16_t queue) const = 0;
  // Moves the NIC's heads, as a kernel driver that ran the rings before would have left them.
  virtual void set_rx_head(uint16_t queue, uint32_t head) = 0;
  virtual void set_tx_head(uint16_t queue, uint32_t head) = 0;

  // What the hardware side found the driver doing wrong; empty when all went by the rules.
  virtual std::vector<std::string> violations() const = 0;
};

// Attaches a simulated NIC to an interface name; nullptr when the name is taken or invalid, or the
// model has no codec. The NIC lives until remove_port or the end of the process.
Port* add_port(const PortConfig& config);
void remove_port(const std::string& ifname);
Port* find_port(const std::string& ifname);

// The Ethernet FCS of a frame (CRC-32), as the NIC appends it.
uint32_t frame_check_sequence(const uint8_t* data, size_t len);

// Whether the drivers' side-effect registers (counters that clear on read) reach the simulated
// NICs in this build.
bool register_hook_built();

}  // namespace tvx::simnic

// One NIC family as the simulated hardware sees it: descriptor formats, where each queue's head
// and tail registers lie, and the registers with side effects. The ring engine (port.cpp) does the
// rest for every family.
//
// Adding a family: one file with its codec (see ixgbe_codec.cpp) and its line in the model table
// of codecs.cpp.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "simnic.h"

namespace tvx::simnic {

struct QueueRegisters {
  uint32_t rx_head, rx_tail, tx_head, tx_tail;
};

struct TxPiece {
  uint64_t dma;
  uint32_t len;
  bool end_of_packet;
  bool context = false;    // a context descriptor: no data, settings for the frame that follows
  bool timestamp = false;  // the context asks for the transmit time of that frame
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual const char* family() const = 0;  // for the information file
  virtual uint32_t register_window() const = 0;
  virtual uint32_t rx_desc_size() const = 0;
  virtual uint32_t tx_desc_size() const = 0;
  virtual QueueRegisters queue_registers(uint32_t queue) const = 0;
  // Whether the NIC leaves the FCS at the end of a received frame (and counts it in its length).
  virtual bool keeps_fcs() const { return true; }

  // Receive: the buffer of a descriptor handed to the NIC, or false when the driver handed it over
  // without arming it (done bit still set, no buffer).
  virtual bool rx_buffer(const uint8_t* desc, uint64_t* dma) const = 0;
  // Writes the frame's descriptor back, the done bit last.
  virtual void rx_write_back(uint8_t* desc, uint32_t len, const RxMeta& meta) const = 0;
  // Receive timestamps: the bytes the NIC puts in front of the frame (counted in its length), and
  // the writing of that header, or of the family's timestamp registers.
  virtual uint32_t rx_header_len(const RxMeta&) const { return 0; }
  virtual void rx_stamp(uint8_t* /*regs*/, uint8_t* /*buffer*/, const RxMeta&) const {}

  // Transmit: one descriptor handed to the NIC, or false when it is no data descriptor the NIC
  // may send (already done, no length).
  virtual bool tx_read(const uint8_t* desc, TxPiece* piece) const = 0;
  virtual void tx_write_back(uint8_t* desc) const = 0;

  // Registers: the values after reset, the link, the counters that clear on read, and where a
  // frame without a descriptor is counted.
  virtual void reset_registers(uint8_t* regs, const PortConfig& config) const = 0;
  virtual void set_link(uint8_t* regs, bool up) const = 0;
  virtual bool clears_on_read(uint32_t offset) const = 0;
  virtual void count_drop(uint8_t* regs, uint32_t queue, uint32_t model) const = 0;

  // What the 40- and 100-gigabit families add; the defaults are the 10-gigabit family's ways.
  // A frame longer than one receive buffer spreads over several descriptors, each written back
  // with its own length and the last one marked as ending the frame.
  virtual bool rx_spreads_frames() const { return false; }
  virtual void rx_write_back_piece(uint8_t* desc, uint32_t len, bool end_of_frame, const RxMeta& meta) const {
    (void)end_of_frame;
    rx_write_back(desc, len, meta);
  }
  // Descriptor `index` of a transmit ring of `slots` slots is done: reported in the descriptor,
  // or only for some descriptors, or by a head written behind the ring.
  virtual void tx_done(uint8_t* ring, uint32_t slots, uint32_t index) const {
    (void)slots;
    tx_write_back(ring + size_t(index) * tx_desc_size());
  }
  // A frame went out whose context descriptor asked for its transmit time.
  virtual void tx_timestamped(uint8_t* regs) const { (void)regs; }
  // Registers with side effects beyond clearing on read (handshakes, clocks): true when served.
  virtual bool serve_read(uint8_t* regs, const PortConfig& config, uint32_t offset, uint32_t* value) const {
    (void)regs, (void)config, (void)offset, (void)value;
    return false;
  }
  virtual bool serve_write(uint8_t* regs, const PortConfig& config, uint32_t offset, uint32_t value) const {
    (void)regs, (void)config, (void)offset, (void)value;
    return false;
  }
  // The kernel module's options on the device (clock, transmit time, drop count): 0, or -1 with
  // errno (EOPNOTSUPP for an option the family does not have).
  virtual int get_device_option(uint8_t* regs, int opt, void* val, socklen_t* len) const;
  virtual int set_device_option(uint8_t* regs, int opt, const void* val, socklen_t len) const;
};

// The codec of a device model, or nullptr.
const Codec* codec_for_model(uint32_t model);

// A register of a window, read and written as the NIC does (atomically, beside the driver).
inline uint32_t* register_at(uint8_t* regs, uint32_t offset) { return reinterpret_cast<uint32_t*>(regs + offset); }
inline void add_to_register(uint8_t* regs, uint32_t offset, uint32_t n) {
  __atomic_fetch_add(register_at(regs, offset), n, __ATOMIC_RELAXED);
}

}  // namespace tvx::simnic

// The transmit side of the user-space module: a packet socket of its own per socket of the
// family, on the first interface the socket was bound to, so that sends never wait for the
// producer or contend with the receive ring. A send copies the frame into the packet socket's
// transmit ring; the kernel takes the queued frames in one system call (a kick) once a batch is
// pending, when the ring is full, before any other call on the socket acts, and from a flusher
// thread a few tens of microseconds after a send that no other send followed; a sender that keeps
// sending short of a batch kicks at the flusher's request (transmit.cpp).
#pragma once

#include <linux/if_packet.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tvx::usermod {

class Transmitter {
 public:
  // nullptr (errno set) when no packet socket can be had on the interface.
  static std::shared_ptr<Transmitter> open(int ifindex);
  // Sends whatever is still queued.
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // As send(2) on a packet socket bound to the interface: the frame's length once it is queued
  // for the wire, -1 with errno otherwise (EAGAIN with MSG_DONTWAIT, else ENOBUFS, when the ring
  // stays full; an error the kernel gave for an earlier queued frame).
  ssize_t send(const void* buf, size_t len, int flags);
  // Hands every frame queued so far to the interface before it returns.
  void flush();

 private:
  Transmitter() = default;
  bool map_ring();
  tpacket2_hdr* slot(uint32_t i) const;
  bool kick();
  bool wait_for_slot(tpacket2_hdr* h, int flags);
  void run_flusher();

  int fd_ = -1;         // with the transmit ring
  int direct_fd_ = -1;  // frames the ring's slots do not take, sent one by one
  uint8_t* map_ = nullptr;
  size_t map_len_ = 0;
  uint32_t slots_ = 0;
  size_t ring_max_len_ = 0;  // longest frame a slot takes

  std::mutex lock_;    // senders: the next slot and its copy
  uint32_t head_ = 0;  // under lock_
  // Frames requested since the last kick began, plus one after a kick that left some behind.
  std::atomic<uint32_t> pending_{0};
  std::atomic<int> deferred_error_{0};
  std::atomic<uint64_t> kicks_{0};  // ended
  std::atomic<uint32_t> in_kick_{0};
  // Set by the flusher when a busy sender has left frames waiting too long: the sender kicks on
  // its next send, so that the two do not meet in the kernel.
  std::atomic<bool> kick_wanted_{false};

  std::thread flusher_;
  std::mutex flusher_lock_;
  std::condition_variable flusher_cv_;
  std::atomic<bool> flusher_idle_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace tvx::usermod

// The transmit side of the user-space module: a packet socket of its own per socket of the
// family, on the first interface the socket was bound to, so that sends never wait for the
// producer or contend with the receive ring (transmit.cpp).
#pragma once

#include <sys/types.h>

#include <memory>

namespace tvx::usermod {

class Transmitter {
 public:
  // nullptr (errno set) when no packet socket can be had on the interface.
  static std::shared_ptr<Transmitter> open(int ifindex);
  ~Transmitter();
  Transmitter(const Transmitter&) = delete;
  Transmitter& operator=(const Transmitter&) = delete;

  // As send(2) on a packet socket bound to the interface.
  ssize_t send(const void* buf, size_t len, int flags);
  // Hands every queued frame to the interface before it returns.
  void flush() {}

 private:
  Transmitter() = default;
  int fd_ = -1;
};

}  // namespace tvx::usermod

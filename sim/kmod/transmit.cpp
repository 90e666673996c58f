#include "transmit.h"

#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tvx::usermod {

std::shared_ptr<Transmitter> Transmitter::open(int ifindex) {
  std::shared_ptr<Transmitter> t(new Transmitter());
  // Protocol 0: the socket takes no frame in, it only sends. Through the queueing discipline, no
  // bypass: a bypass would hide the frames from every capture of the transmit direction.
  t->fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (t->fd_ < 0) return nullptr;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = ifindex;
  if (::bind(t->fd_, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll)) != 0) return nullptr;
  return t;
}

Transmitter::~Transmitter() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t Transmitter::send(const void* buf, size_t len, int flags) { return ::send(fd_, buf, len, flags); }

}  // namespace tvx::usermod

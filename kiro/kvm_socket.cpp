// The ivshmem server's messages and the request ports' record reads and writes.
#include "kvm_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kiro_log.h"

namespace tvx::kiro {
namespace {

// Every ivshmem server message carries one int64 value, so a requested length above these 8 bytes
// is cut down to 8.
constexpr size_t kMessageLen = sizeof(int64_t);

// A send that never raises SIGPIPE on a socket; other descriptors (the guest's port device)
// take a plain write.
ssize_t write_some(int fd, const void* buf, size_t len) {
  // MSG_DONTWAIT keeps a socket from blocking: a full buffer returns EAGAIN, and write_full then
  // polls for POLLOUT within its own deadline.
  ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, len);
  return n;
}

ssize_t read_some(int fd, void* buf, size_t len) {
  ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buf, len);
  return n;
}

// Sends the first len bytes of value in host byte order, and fd, when it is not negative, as one
// SCM_RIGHTS descriptor. Returns 1 when all len bytes went, 0 on a short send and -1 on an error.
int send_message(int sock, int64_t value, size_t len, int fd) {
  if (len > kMessageLen) len = kMessageLen;
  struct iovec iov = {&value, len};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  if (n < 0) {
    debug("sendmsg error\n");
    return -1;
  }
  return size_t(n) == len ? 1 : 0;
}

// Closes every descriptor a control area carries.
void close_received(struct msghdr* msg) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The descriptor count comes from the payload size. For example, cmsg_len equal to CMSG_LEN(8)
    // holds two 4-byte descriptors, and both are closed.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      ::close(fd);
    }
  }
}

}  // namespace

int64_t monotonic_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated to whole milliseconds: 2 s plus 999999999 ns gives 2999.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wait_ready(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - monotonic_ms();
    // A deadline that has already passed fails without polling. After EINTR the loop polls again
    // with the time that is left.
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int write_full(int fd, const void* buf, size_t len, int timeout_ms) {
  const int64_t deadline = monotonic_ms() + timeout_ms;
  auto* p = static_cast<const uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = write_some(fd, p, len);
    if (n > 0) {
      p += n;
      len -= size_t(n);
      continue;
    }
    // A zero-byte write, EAGAIN or EINTR waits for room. All retries share one deadline, so the
    // whole write, not each piece, is bounded by timeout_ms.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    if (!wait_ready(fd, POLLOUT, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
  return 0;
}

int read_full(int fd, void* buf, size_t len, int timeout_ms) {
  const int64_t deadline = monotonic_ms() + timeout_ms;
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    if (!wait_ready(fd, POLLIN, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = read_some(fd, p, len);
    // A zero read after poll reported input means the peer closed the stream.
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    p += n;
    len -= size_t(n);
  }
  return 0;
}

bool peer_is_own_user(int sock) {
  struct ucred cred = {};
  socklen_t len = sizeof(cred);
  // A failed getsockopt or a short credential record counts as a foreign peer.
  return ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred) &&
         cred.uid == ::geteuid();
}

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

int kvm_socket_send_position(int sock, int64_t id) {
  // A short send is not retried; only all 8 bytes in one call count as success.
  if (::send(sock, &id, sizeof(id), MSG_NOSIGNAL) != ssize_t(sizeof(id))) {
    debug("Error sending posn\n");
    return -1;
  }
  return 0;
}

int kvm_socket_send_update(int sock, int64_t value, size_t len, int fd) { return send_message(sock, value, len, fd); }

// A socket whose peer hung up is skipped; a writable or readable one is not a hang-up.
int kvm_socket_send_kill(int sock, int64_t id, size_t len) {
  struct pollfd p = {sock, 0, 0};
  // The poll asks for no events, so only hang-up, error or invalid bits can show. Such a peer gets
  // no message, and the result is 0, the same as a short send.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return 0;
  return send_message(sock, id, len, -1);
}

int kvm_socket_send_rights(int sock, int64_t new_id, size_t len, const ivshmem_peer* peers, int vectors) {
  // peers must hold at least new_id + 1 entries. Each active peer sends one update per vector,
  // each with that vector's eventfd. The result of each send is ignored, and the function always
  // returns 0.
  for (int64_t id = 0; id <= new_id; id++) {
    if (!peers[id].active) continue;
    for (int v = 0; v < vectors; v++) kvm_socket_send_update(sock, peers[id].id, len, peers[id].efd[v]);
  }
  return 0;
}

int kvm_socket_read_update(int sock, int64_t* value, int* fd) {
  *fd = -1;
  int64_t v = 0;
  struct iovec iov = {&v, sizeof(v)};
  struct msghdr msg = {};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  for (;;) {
    // An EAGAIN on a nonblocking socket waits with no time limit.
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      struct pollfd p = {sock, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    debug("recvmsg error\n");
    return -1;
  }
  // A message cut short, or a descriptor the control area could not hold, is no message.
  if (size_t(n) != sizeof(v) || (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC))) {
    close_received(&msg);
    if (n != 0) debug("Bad data in packet\n");
    errno = n == 0 ? ECONNRESET : EBADMSG;
    return -1;
  }
  *value = v;
  struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  // A message without a descriptor returns 8 with *fd at -1. One that carries a descriptor returns
  // 0.
  if (!cmsg) return int(n);
  // Only a control area holding exactly one SCM_RIGHTS descriptor is accepted.
  if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    close_received(&msg);
    debug("Bad data in packet\n");
    errno = EBADMSG;
    return -1;
  }
  std::memcpy(fd, CMSG_DATA(cmsg), sizeof(int));
  return 0;
}

int kvm_socket_read_rights(int sock, int64_t last_id, void*, int** fds, int vectors) {
  if (vectors <= 0) return 0;  // without vectors the server sends none
  for (;;) {
    int64_t id = 0;
    int fd = -1;
    // Each id must lie within 0..last_id, because it indexes fds. The loop ends only when
    // last_id's set is complete, so earlier ids may come in any order.
    if (kvm_socket_read_update(sock, &id, &fd) != 0 || id < 0 || id > last_id) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    // The first time an id appears, an array of vectors ints is allocated. A repeated id reuses
    // its array after closing the descriptors it held.
    if (!fds[id]) {
      fds[id] = static_cast<int*>(std::malloc(sizeof(int) * size_t(vectors)));
      if (!fds[id]) {
        ::close(fd);
        return -1;
      }
    } else {
      for (int v = 0; v < vectors; v++)
        if (fds[id][v] >= 0) ::close(fds[id][v]);
    }
    for (int v = 0; v < vectors; v++) fds[id][v] = -1;
    fds[id][0] = fd;
    for (int v = 1; v < vectors; v++) {
      int64_t same = 0;
      // Each further vector must come next with the same id. If one fails, the array keeps what
      // was read so far, and the remaining slots stay -1.
      if (kvm_socket_read_update(sock, &same, &fds[id][v]) != 0 || same != id) return -1;
    }
    if (id == last_id) return 0;
  }
}

}  // extern "C"

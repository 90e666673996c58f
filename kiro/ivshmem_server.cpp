// The ivshmem server of a cluster's VMs: each QEMU that connects gets the protocol version, its
// id, the cluster's hugepage file and the interrupt vectors of every peer, and learns of every peer
// that comes or goes. QEMU's memory device reads the first three while it is being added and
// refuses a server that does not open with the version it speaks.
//
// The server thread alone owns the peer table while it runs; peers are watched with poll(), so any
// descriptor number serves, 0 and those above FD_SETSIZE included.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "kiro_log.h"
#include "kvm.h"

namespace tvx::kiro {
namespace {

constexpr int kPollMs = 1;
constexpr int kBacklog = 5;
constexpr size_t kMessageLen = sizeof(int64_t);
constexpr int64_t kProtocolVersion = 0;

void close_vectors(ivshmem_peer* peer, int vectors) {
  if (!peer->efd) return;
  for (int v = 0; v < vectors; v++)
    if (peer->efd[v] >= 0) ::close(peer->efd[v]);
  std::free(peer->efd);
  peer->efd = nullptr;
}

// The vectors of a new peer, or false when one cannot be made (none is left open then).
bool make_vectors(ivshmem_peer* peer, int vectors) {
  peer->efd = nullptr;
  if (vectors <= 0) return true;
  peer->efd = static_cast<int*>(std::malloc(sizeof(int) * size_t(vectors)));
  if (!peer->efd) return false;
  for (int v = 0; v < vectors; v++) peer->efd[v] = -1;
  for (int v = 0; v < vectors; v++) {
    peer->efd[v] = ::eventfd(0, EFD_CLOEXEC);
    if (peer->efd[v] < 0) {
      close_vectors(peer, vectors);
      return false;
    }
    debug("\tefd[%ld] = %d\n", long(v), peer->efd[v]);
  }
  return true;
}

void accept_peer(tarvex_kiro_kvm_backend* b) {
  debug("SHM new connection\n");
  const int sock = ::accept4(b->listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock < 0) {
    debug("SHM accept failed\n");
    return;
  }
  if (!peer_is_own_user(sock)) {
    debug("SHM connection of another user refused\n");
    ::close(sock);
    return;
  }
  if (b->peers.size() == b->peers.capacity()) {
    debug("SHM increasing vm slots\n");
    try {
      b->peers.reserve(b->peers.empty() ? 16 : b->peers.size() * 2);
    } catch (const std::bad_alloc&) {
      debug("SHM realloc failed\n");
      ::close(sock);
      return;
    }
  }
  const int64_t id = b->peers_used;
  debug("SHM Live_vms[%ld]\n", long(id));
  ivshmem_peer peer = {int32_t(id), sock, nullptr, 0};
  if (!make_vectors(&peer, b->vectors)) {
    ::close(sock);
    return;
  }
  peer.active = 1;
  b->peers.push_back(peer);

  kvm_socket_send_update(sock, kProtocolVersion, kMessageLen, -1);
  kvm_socket_send_position(sock, id);
  kvm_socket_send_update(sock, -1, kMessageLen, b->shm_fd);
  debug("SHM trying to send fds to new connection\n");
  kvm_socket_send_rights(sock, id, kMessageLen, b->peers.data(), b->vectors);
  debug("SHM Connected (count = %ld).\n", long(b->live_peers + 1));
  for (int64_t other = 0; other < id; other++) {
    const ivshmem_peer& p = b->peers[size_t(other)];
    if (!p.active) continue;
    if (debug_on()) {
      debug("SHM sending fd[%ld] to %ld. MSI-efd: ", long(id), long(other));
      for (int v = 0; v < b->vectors; v++) std::printf("efd[%ld] = [%d] ", long(v), peer.efd[v]);
      std::printf("\n");
    }
    for (int v = 0; v < b->vectors; v++) kvm_socket_send_update(p.sock, id, kMessageLen, peer.efd[v]);
  }
  b->peers_used++;
  b->live_peers++;
  debug("SHM Live_count is %ld\n", long(b->live_peers));
}

// QEMU never writes on this socket: readable means it closed it.
void drop_peer(tarvex_kiro_kvm_backend* b, size_t index) {
  debug("SHM disconnection\n");
  ivshmem_peer& gone = b->peers[index];
  char byte;
  (void)!::recv(gone.sock, &byte, 1, MSG_DONTWAIT);
  const int sock = gone.sock;
  gone.active = 0;
  close_vectors(&gone, b->vectors);
  gone.sock = -1;
  for (ivshmem_peer& p : b->peers) {
    if (!p.active) continue;
    debug("SHM sending kill of fd[%ld] to %ld\n", long(gone.id), long(p.id));
    kvm_socket_send_kill(p.sock, gone.id, kMessageLen);
  }
  b->live_peers--;
  ::close(sock);
}

void serve(tarvex_kiro_kvm_backend* b) {
  std::vector<struct pollfd> fds;
  std::vector<size_t> owners;  // the peer index of each entry after the first
  while (!b->shm_stop.load(std::memory_order_acquire)) {
    fds.assign(1, {b->listen_sock, POLLIN, 0});
    owners.clear();
    for (size_t i = 0; i < b->peers.size(); i++) {
      if (!b->peers[i].active) continue;
      fds.push_back({b->peers[i].sock, POLLIN, 0});
      owners.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    for (size_t k = 1; k < fds.size(); k++)
      if (fds[k].revents) drop_peer(b, owners[k - 1]);
    if (fds[0].revents & POLLIN) accept_peer(b);
  }
}

int fail_create(tarvex_kiro_kvm_backend* b, const char* what) {
  debug("%s\n", what);
  const int err = errno;
  if (b->listen_sock >= 0) ::close(b->listen_sock);
  b->listen_sock = -1;
  errno = err;
  return -1;
}

}  // namespace
}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

int __tarvex_kiro_kvm_create_ivshmem_server(tarvex_kiro_kvm_backend* b, int shm_fd, const char* path, int vectors) {
  b->shm_fd = shm_fd;
  b->vectors = vectors < 0 ? 0 : vectors;
  b->live_peers = 0;
  b->peers_used = 0;
  b->shm_stop.store(0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return fail_create(b, "Socket error");
  }
  std::strcpy(addr.sun_path, path);
  b->listen_sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b->listen_sock < 0) return fail_create(b, "Socket error");
  ::unlink(path);
  if (::bind(b->listen_sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
    return fail_create(b, "Bind error");
  debug("Listening on socket %s\n", path);
  if (::listen(b->listen_sock, kBacklog) != 0) return fail_create(b, "Listen error");
  try {
    b->shm_thread = std::thread(serve, b);
  } catch (const std::system_error&) {
    return fail_create(b, "Socket error");
  }
  return 0;
}

int __tarvex_kiro_kvm_kill_ivshmem_server(tarvex_kiro_kvm_backend* b) {
  b->shm_stop.store(1, std::memory_order_release);
  if (b->shm_thread.joinable()) b->shm_thread.join();
  for (ivshmem_peer& p : b->peers) {
    if (!p.active) continue;
    ::close(p.sock);
    close_vectors(&p, b->vectors);
    p.sock = -1;
    p.active = 0;
    b->live_peers--;
  }
  const int r = b->listen_sock >= 0 ? ::close(b->listen_sock) : 0;
  b->listen_sock = -1;
  return r;
}

}  // extern "C"

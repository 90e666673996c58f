// The user-space kernel module: serves the kernel port when the kernel has no module for the
// framework's family. Each socket of the family is an eventfd (the descriptor poll() wakes on)
// with a ring in shared memory, fed from AF_PACKET memory-mapped rings on the bound interfaces by
// one producer thread per socket (producer.cpp). Clusters are PACKET_FANOUT groups, so several
// processes share one cluster (cluster.h); information and statistics files live under a run
// directory of the module's own (run_files.cpp). Options are dispatched in options.cpp; those of
// the cluster registry and of simulated NICs go through the slots of hooks.h.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <shared_mutex>

#include "hooks.h"
#include "kport.h"
#include "registry.h"
#include "usermod_socket.h"

namespace tvx::usermod {
namespace {

// Bumped on every change of any port's socket table: a thread's last send lookup stands while it
// does not move, so that sends on one socket need not take the table's lock.
std::atomic<uint64_t> table_generation{0};

struct SendLookup {
  const void* port = nullptr;
  int fd = -1;
  uint64_t generation = 0;
  std::weak_ptr<Socket> socket;  // weak: a closed socket goes with its descriptors
};
thread_local SendLookup last_send_lookup;

class UserKernelPort final : public KernelPort {
 public:
  // The host's cluster registry serves this port unless a test put its own in the slot; the NIC
  // slot stays empty (standard NICs) until a test installs the simulated NICs. Files that
  // processes killed before they closed their sockets left behind go before any is listed.
  UserKernelPort() {
    if (!cluster_registry()) install_cluster_registry(&file_cluster_registry());
    remove_files_of_ended_processes(run_dir());
  }
  const char* name() const override { return "user"; }

  int socket() override {
    auto s = std::make_shared<Socket>();
    s->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s->ctl_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->fd < 0 || s->ctl_fd < 0) return set_errno(EMFILE);
    s->ring_id = next_ring_id_++;
    std::unique_lock<std::shared_mutex> g(table_lock_);
    sockets_[s->fd] = s;
    table_generation.fetch_add(1, std::memory_order_release);
    return s->fd;
  }

  int bind(int fd, const void* addr, socklen_t len) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    tarvex_bind_addr a;
    if (!addr || len != sizeof(a)) return set_errno(EINVAL);
    std::memcpy(&a, addr, sizeof(a));
    if (a.family != AF_TARVEX) return set_errno(EAFNOSUPPORT);
    flush_sends(*s);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->bind_interface(a.if_index) != 0) return -1;
    if (!s->tx) s->tx = Transmitter::open(s->bound_ifindex());  // without: through the receive socket
    return 0;
  }

  int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    flush_sends(*s);
    if (level == SOL_SOCKET) {
      if (opt != SO_DETACH_FILTER) return set_errno(ENOPROTOOPT);
      std::lock_guard<std::mutex> g(s->lock);
      if (s->bpf.empty()) return set_errno(ENOENT);
      s->bpf.clear();
      return 0;
    }
    if (level != 0) return set_errno(ENOPROTOOPT);
    switch (set_route(opt, fd)) {
      case Route::kModule: {
        std::lock_guard<std::mutex> g(s->lock);
        return set_option(*s, opt, val, len);
      }
      case Route::kRegistry:
        if (ClusterRegistry* registry = cluster_registry()) return registry->set_option(fd, opt, val, len);
        return set_errno(ENOPROTOOPT);
      case Route::kNic:
        return nic_provider().set_option(fd, bound_ifindex(*s), opt, val, len);
      case Route::kNoSupport:
        return set_errno(EOPNOTSUPP);
      case Route::kUnknown:
        break;
    }
    return set_errno(ENOPROTOOPT);
  }

  int getsockopt(int fd, int level, int opt, void* val, socklen_t* len) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    flush_sends(*s);
    if (!val || !len) return set_errno(EFAULT);
    if (level == SOL_SOCKET) {
      // The socket's pending error, as any socket reports it. It stays: a socket whose interfaces
      // are gone keeps failing, as the reader would find out anyway.
      if (opt != SO_ERROR) return set_errno(ENOPROTOOPT);
      if (*len < socklen_t(sizeof(int))) return set_errno(EINVAL);
      const int err = s->link_error.load(std::memory_order_acquire);
      std::memcpy(val, &err, sizeof(err));
      *len = sizeof(err);
      return 0;
    }
    if (level != 0) return set_errno(ENOPROTOOPT);
    switch (get_route(opt)) {
      case Route::kModule: {
        int ifindex = 0;
        unsigned rx_queues = 0;
        if (answered_by_attached_nic(opt) && bound_ifindex(*s) == 0 &&
            nic_provider().attachment(fd, &ifindex, &rx_queues))
          return get_attached_nic_option(opt, ifindex, rx_queues, val, len);
        std::lock_guard<std::mutex> g(s->lock);
        return get_option(*s, opt, val, len);
      }
      case Route::kNic:
        return nic_provider().get_option(fd, bound_ifindex(*s), opt, val, len);
      default:
        return set_errno(ENOPROTOOPT);
    }
  }

  void* mmap(int fd, size_t len, off_t offset) override {
    auto s = find(fd);
    if (!s) {
      errno = EBADF;
      return MAP_FAILED;
    }
    flush_sends(*s);
    if (offset != 0) return nic_provider().mmap(fd, len, offset);
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->ring) {
      auto r = std::make_unique<RingProducer>();
      const uint16_t header_len = s->long_header ? kLongHeaderLen : kShortHeaderLen;
      if (!r->create_sized(s->caplen, header_len, kRingSlotBytes, kRingMinSlots)) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
      s->ring = std::move(r);
    }
    if (len == 0 || len > s->ring->tot_mem) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, s->ring->memfd, 0);
  }

  int munmap(int, void* addr, size_t len) override { return ::munmap(addr, len); }

  ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr*, socklen_t) override {
    auto s = find_for_send(fd);
    if (!s) return set_errno(EBADF);
    Transmitter* tx;
    {
      std::lock_guard<std::mutex> g(s->lock);
      if (s->bindings.empty()) return set_errno(ENXIO);
      if (s->mode == recv_only_mode || s->mode == management_only_mode) return set_errno(EPERM);
      tx = s->tx.get();
      if (!tx) return ::send(s->bindings.front()->fd, buf, len, flags);
    }
    // The socket (held by `s`) keeps its transmitter until it goes.
    return tx->send(buf, len, flags);
  }

  int poll(int fd, int timeout_ms) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    flush_sends(*s);
    auto waiting = [&] {
      std::lock_guard<std::mutex> g(s->lock);
      return s->ring && s->ring->info->tot_insert != ring::load_acquire(&s->ring->info->tot_read);
    };
    // Packets first; then the error of a socket whose interfaces are gone (the producer wakes
    // the descriptor when it sets it, so it is looked at again after the rearm).
    auto lost = [&] { return s->link_error.load(std::memory_order_acquire); };
    if (waiting()) return 1;
    if (int err = lost()) return set_errno(err);
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof(v));  // rearm: the producer writes after every batch
    (void)n;
    if (waiting()) return 1;
    if (int err = lost()) return set_errno(err);
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms);
  }

  int close(int fd) override {
    std::shared_ptr<Socket> s;
    {
      std::unique_lock<std::shared_mutex> g(table_lock_);
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return set_errno(EBADF);
      s = std::move(it->second);
      sockets_.erase(it);
      table_generation.fetch_add(1, std::memory_order_release);
    }
    // Before the descriptor number can be handed out again.
    if (ClusterRegistry* registry = cluster_registry()) registry->socket_closed(fd);
    nic_provider().socket_closed(fd);
    flush_sends(*s);
    s->stop_producer();
    return 0;  // the descriptors go with the socket
  }

  std::string info_path(std::string_view rel) override {
    const std::string& dir = run_dir();
    if (dir.empty()) return std::string(TARVEX_PROC_DIR "/").append(rel);
    return dir + "/" + std::string(rel);
  }

 private:
  // Read-mostly: every send looks its socket up, only socket() and close() change the table.
  std::shared_ptr<Socket> find(int fd) {
    std::shared_lock<std::shared_mutex> g(table_lock_);
    auto it = sockets_.find(fd);
    return it == sockets_.end() ? nullptr : it->second;
  }

  // The generation is read before the lookup, so a table changed meanwhile makes the next send
  // look again.
  std::shared_ptr<Socket> find_for_send(int fd) {
    const uint64_t generation = table_generation.load(std::memory_order_acquire);
    SendLookup& last = last_send_lookup;
    if (last.port == this && last.fd == fd && last.generation == generation)
      if (auto s = last.socket.lock()) return s;
    auto s = find(fd);
    last.port = this;
    last.fd = fd;
    last.generation = generation;
    last.socket = s;
    return s;
  }

  // Every frame sent before a call on the socket is on the wire when the call acts.
  static void flush_sends(Socket& s) {
    std::shared_ptr<Transmitter> tx;
    {
      std::lock_guard<std::mutex> g(s.lock);
      tx = s.tx;
    }
    if (tx) tx->flush();
  }

  static int bound_ifindex(Socket& s) {
    std::lock_guard<std::mutex> g(s.lock);
    return s.bound_ifindex();
  }

  std::shared_mutex table_lock_;
  std::map<int, std::shared_ptr<Socket>> sockets_;
  std::atomic<uint32_t> next_ring_id_{1};
};

}  // namespace
}  // namespace tvx::usermod

namespace tvx {
std::unique_ptr<KernelPort> make_user_kernel_port() { return std::make_unique<usermod::UserKernelPort>(); }
}  // namespace tvx

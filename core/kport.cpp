// The kernel port and the port that talks to the real kernel module.
#include "kport.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "tarvex_kernel.h"

namespace tvx {
namespace {

class SystemKernelPort final : public KernelPort {
 public:
  const char* name() const override { return "kernel"; }
  int socket() override { return ::socket(AF_TARVEX, SOCK_RAW, htons(ETH_P_ALL)); }
  int bind(int fd, const void* addr, socklen_t len) override {
    return ::bind(fd, static_cast<const struct sockaddr*>(addr), len);
  }
  int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) override {
    return ::setsockopt(fd, level, opt, val, len);
  }
  int getsockopt(int fd, int level, int opt, void* val, socklen_t* len) override {
    return ::getsockopt(fd, level, opt, val, len);
  }
  void* mmap(int fd, size_t len, off_t offset) override {
    return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  }
  int munmap(int, void* addr, size_t len) override { return ::munmap(addr, len); }
  ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                 socklen_t tolen) override {
    return ::sendto(fd, buf, len, flags, to, tolen);
  }
  // An error the module flagged on the socket (ENETDOWN: the interface went away) is read, which
  // clears it, and reported; left unread it would make every later poll return at once.
  int poll(int fd, int timeout_ms) override {
    struct pollfd pfd = {fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout_ms);
    if (rc > 0 && (pfd.revents & POLLERR)) {
      int err = 0;
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        errno = err;
        return -1;
      }
    }
    return rc;
  }
  int close(int fd) override { return ::close(fd); }
  std::string info_path(std::string_view rel) override {
    return std::string(TARVEX_PROC_DIR "/").append(rel);
  }
};

std::mutex g_port_lock;
std::unique_ptr<KernelPort> g_port;
KernelPort* g_current = nullptr;

// The kernel module is missing when the kernel refuses its family; any other answer (a socket,
// or EPERM for a caller without the right) comes from the module itself.
std::unique_ptr<KernelPort> choose_port() {
  int fd = ::socket(AF_TARVEX, SOCK_RAW, htons(ETH_P_ALL));
  if (fd >= 0) ::close(fd);
  if (fd < 0 && errno == EAFNOSUPPORT) return make_user_kernel_port();
  return make_system_kernel_port();
}

}  // namespace

std::unique_ptr<KernelPort> make_system_kernel_port() { return std::make_unique<SystemKernelPort>(); }

KernelPort& kport() {
  KernelPort* p = __atomic_load_n(&g_current, __ATOMIC_ACQUIRE);
  if (p) return *p;
  std::lock_guard<std::mutex> guard(g_port_lock);
  if (!g_port) {
    int saved = errno;
    g_port = choose_port();
    errno = saved;
  }
  __atomic_store_n(&g_current, g_port.get(), __ATOMIC_RELEASE);
  return *g_port;
}

std::unique_ptr<KernelPort> kport_install(std::unique_ptr<KernelPort> port) {
  std::lock_guard<std::mutex> guard(g_port_lock);
  std::unique_ptr<KernelPort> old = std::move(g_port);
  g_port = std::move(port);
  __atomic_store_n(&g_current, g_port.get(), __ATOMIC_RELEASE);
  return old;
}

}  // namespace tvx

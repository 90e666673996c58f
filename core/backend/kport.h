// The kernel port: the one place through which the framework talks to its kernel module. Every
// call on a socket of family 27 and every look into /proc/net/tarvex goes through here.
//
// At the first use the port asks the kernel for a socket of the family. When the kernel refuses it
// (EAFNOSUPPORT: the module is not loaded, as on a stock kernel) the user-space module serves the
// same interface instead, so every program of the framework runs on any Linux machine.
//
// Per-packet receive paths never come here: they read the mapped ring directly.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace tvx {

class KernelPort {
 public:
  virtual ~KernelPort() = default;
  virtual const char* name() const = 0;

  // socket(AF_TARVEX, SOCK_RAW, htons(ETH_P_ALL)); the result is a real descriptor that poll()
  // wakes on when packets are waiting.
  virtual int socket() = 0;
  virtual int bind(int fd, const void* addr, socklen_t len) = 0;
  // level 0 for the framework's options; SOL_SOCKET reaches the socket layer itself (SO_ERROR:
  // the socket's pending error, 0 for none).
  virtual int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) = 0;
  virtual int getsockopt(int fd, int level, int opt, void* val, socklen_t* len) = 0;
  // Maps `len` bytes at `offset` (a multiple of the page size); MAP_FAILED on failure.
  virtual void* mmap(int fd, size_t len, off_t offset) = 0;
  virtual int munmap(int fd, void* addr, size_t len) = 0;
  virtual ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                         socklen_t tolen) = 0;
  // poll() for input on the socket; the result of poll(), or -1 with the socket's pending error
  // (SO_ERROR, e.g. ENETDOWN when its interface is gone) when no packet is waiting.
  virtual int poll(int fd, int timeout_ms) = 0;
  virtual int close(int fd) = 0;
  // Path of an entry of the module's information directory, `rel` relative to it
  // ("dev/eth0/info", "stats/..."): /proc/net/tarvex/<rel> for the kernel module.
  virtual std::string info_path(std::string_view rel) = 0;
};

// The port in use (chosen at the first call).
KernelPort& kport();

// Test API: replaces the port of this process; returns the previous one. Not for applications.
std::unique_ptr<KernelPort> kport_install(std::unique_ptr<KernelPort> port);

// The two ports the framework itself provides.
std::unique_ptr<KernelPort> make_system_kernel_port();
std::unique_ptr<KernelPort> make_user_kernel_port();

}  // namespace tvx

// Helpers of the zero-copy library's tests: areas over plain memory, child processes.
#ifndef TARVEX_TEST_KIRO_UTIL_H
#define TARVEX_TEST_KIRO_UTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "mm.h"
#include "tarvex.h"

namespace tvx::testing {

// An area over memory of the test's own, as a process that mapped it from a device sees it.
struct MemoryArea {
  std::vector<uint8_t> bytes;
  uio_handle uio = {};
  tarvex_kiro_mm_area area = {};

  explicit MemoryArea(size_t len) : bytes(len, 0) { attach(); }
  explicit MemoryArea(std::vector<uint8_t> image) : bytes(std::move(image)) { attach(); }
  void attach() {
    uio.len = bytes.size();
    uio.fd = -1;
    uio.addr = bytes.data();
    area.uio = &uio;
  }
  tarvex_kiro_mm_segment_hdr* hdr_at(size_t off) { return reinterpret_cast<tarvex_kiro_mm_segment_hdr*>(&bytes[off]); }
};

// Writes a segment header into an image.
inline void put_header(std::vector<uint8_t>& image, size_t off, uint16_t type, uint16_t id, uint32_t flags,
                       uint64_t data_len, uint32_t cluster_id = 0, uint64_t area_len = 0) {
  tarvex_kiro_mm_segment_hdr h = {TARVEX_KIRO_MM_MAGIC, cluster_id, type, id, flags, data_len, area_len};
  std::memcpy(&image[off], &h, sizeof(h));
}

// Sets the socket mode of an opened handle (send_and_recv_mode, the default, is left alone) and
// enables it; false when either step fails.
inline bool set_mode_and_enable(tarvex* ring, socket_mode mode) {
  if (mode != send_and_recv_mode && tarvex_set_socket_mode(ring, mode) != 0) return false;
  return tarvex_enable_ring(ring) == 0;
}

// Runs `body` in a child process; its result is the child's exit status (or -1 when it died).
inline int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A one-way signal between a parent and a child: one byte through a pipe.
struct Signal {
  int fds[2] = {-1, -1};
  Signal() {
    if (::pipe(fds) != 0) std::abort();
  }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void post(char c = 1) { (void)!::write(fds[1], &c, 1); }
  char wait() {
    char c = 0;
    return ::read(fds[0], &c, 1) == 1 ? c : char(-1);
  }
};

}  // namespace tvx::testing

#endif

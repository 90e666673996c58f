// The scripted kernel port: a test API that replaces the kernel port of the test process. It logs
// every call with its exact bytes, answers chosen get options, fails chosen calls with a chosen
// errno, and writes synthetic frames into a ring whose version and slot header length the test
// sets.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kport.h"
#include "tarvex.h"

namespace tvx {
struct RingProducer;
}

namespace tvx::testing {

struct PortCall {
  std::string op;  // "socket", "bind", "set", "get", "mmap", "munmap", "sendto", "poll", "close"
  int level = 0;
  int opt = -1;  // option number, or the mmap offset
  std::vector<uint8_t> bytes;
};

class ScriptedPort final : public KernelPort {
 public:
  ScriptedPort();
  ~ScriptedPort() override;

  // -- script --
  uint16_t ring_version = TARVEX_RING_VERSION;
  uint16_t slot_header_len = sizeof(struct tarvex_pkthdr);
  uint32_t ring_slots = 64;
  uint32_t ring_caplen = 0;  // 0: the capture length the handle sent with its option
  // Rewrites the ring's header before each mapping of it, with the length about to be mapped (a
  // corrupt or foreign ring); the producer keeps walking the ring as it made it.
  std::function<void(FlowSlotInfo&, size_t)> shape_ring;
  // Interface indexes by name; when set, a name not listed is refused with ENODEV.
  std::map<std::string, int> ifindex_of;
  void answer(int opt, std::vector<uint8_t> bytes);
  template <typename T>
  void answer_value(int opt, T v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    answer(opt, std::move(b));
  }
  // Fails the next matching calls (op, and opt unless -1) with `err`, `times` times (-1: always).
  void fail(const std::string& op, int opt, int err, int times = -1);

  // -- frames --
  // Writes one frame into the ring of `fd` (the first socket when -1); false when the ring is full
  // (counted in tot_lost) or there is no ring.
  bool push_frame(const std::vector<uint8_t>& frame, uint32_t caplen = UINT32_MAX, int fd = -1, uint64_t ts_ns = 0);
  RingProducer* ring(int fd = -1);

  // -- log --
  std::vector<PortCall> calls() const;
  std::vector<PortCall> sets() const;  // set options only, level 0
  void clear_log();
  int open_sockets() const;

  // -- KernelPort --
  const char* name() const override { return "scripted"; }
  int socket() override;
  int bind(int fd, const void* addr, socklen_t len) override;
  int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) override;
  int getsockopt(int fd, int level, int opt, void* val, socklen_t* len) override;
  void* mmap(int fd, size_t len, off_t offset) override;
  int munmap(int fd, void* addr, size_t len) override;
  ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) override;
  int poll(int fd, int timeout_ms) override;
  int close(int fd) override;
  std::string info_path(std::string_view rel) override;

 private:
  struct Sock;
  bool should_fail(const std::string& op, int opt);
  void log(const std::string& op, int level, int opt, const void* bytes, size_t len);
  Sock* sock(int fd);

  mutable std::mutex lock_;
  std::vector<PortCall> calls_;
  std::map<int, std::vector<uint8_t>> answers_;
  struct Failure {
    std::string op;
    int opt;
    int err;
    int times;
  };
  std::vector<Failure> failures_;
  std::map<int, std::unique_ptr<Sock>> socks_;
  std::string info_dir_;
};

// Installs a scripted port for the life of the object and puts the previous port back after.
class ScopedScriptedPort {
 public:
  ScopedScriptedPort();
  ~ScopedScriptedPort();
  ScriptedPort& operator*() { return *port_; }
  ScriptedPort* operator->() { return port_; }

 private:
  ScriptedPort* port_;
  std::unique_ptr<KernelPort> previous_;
};

// Resource counts of this process, for leak checks.
int count_open_fds();
int count_ring_mappings();
int count_threads();

}  // namespace tvx::testing

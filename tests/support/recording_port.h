// A kernel port that forwards every call to the port the process had, logs the zero-copy
// library's lock and unlock requests (options 137 and 138), and can grant or refuse chosen ones
// without asking the module. A test API: installed for one test and removed again.
#ifndef TARVEX_TEST_RECORDING_PORT_H
#define TARVEX_TEST_RECORDING_PORT_H

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kport.h"

namespace tvx::testing {

struct ObjectRequestLog {
  uint32_t cluster_id, type, id, access, code;
  bool operator==(const ObjectRequestLog&) const = default;
};

class RecordingPort final : public KernelPort {
 public:
  // An override of the module's answer: requests of `code` for objects of `type` (and `id`, unless
  // -1) get `result` (0 granted; otherwise -1 with errno `result`), `times` times.
  struct Override {
    uint32_t code, type;
    int64_t id;
    int result;
    int times;
  };

  // Installs a recorder in front of the process's port; uninstall() puts the old port back.
  static RecordingPort* install() {
    kport();  // the port in use is chosen before it is wrapped
    auto rec = std::unique_ptr<RecordingPort>(new RecordingPort);
    RecordingPort* raw = rec.get();
    raw->inner_ = kport_install(std::move(rec));
    return raw;
  }
  void uninstall() {
    std::unique_ptr<KernelPort> inner = std::move(inner_);
    std::unique_ptr<KernelPort> self = kport_install(std::move(inner));
    self.reset();  // this recorder: nothing of it may be used afterwards
  }

  void override_next(Override o) {
    std::lock_guard<std::mutex> g(lock_);
    overrides_.push_back(o);
  }
  std::vector<ObjectRequestLog> requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
  }

  const char* name() const override { return "recording"; }
  int socket() override { return inner_->socket(); }
  int bind(int fd, const void* addr, socklen_t len) override { return inner_->bind(fd, addr, len); }
  int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) override {
    if (level == 0 && (opt == 137 || opt == 138) && val && len >= sizeof(ObjectRequestLog)) {
      ObjectRequestLog r;
      std::memcpy(&r, val, sizeof(r));
      std::lock_guard<std::mutex> g(lock_);
      log_.push_back(r);
      for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
        if (it->code != r.code || it->type != r.type || (it->id >= 0 && uint32_t(it->id) != r.id)) continue;
        const int result = it->result;
        if (--it->times <= 0) overrides_.erase(it);
        if (result == 0) return 0;
        errno = result;
        return -1;
      }
    }
    return inner_->setsockopt(fd, level, opt, val, len);
  }
  int getsockopt(int fd, int level, int opt, void* val, socklen_t* len) override {
    return inner_->getsockopt(fd, level, opt, val, len);
  }
  void* mmap(int fd, size_t len, off_t offset) override { return inner_->mmap(fd, len, offset); }
  int munmap(int fd, void* addr, size_t len) override { return inner_->munmap(fd, addr, len); }
  ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
                 socklen_t tolen) override {
    return inner_->sendto(fd, buf, len, flags, to, tolen);
  }
  int poll(int fd, int timeout_ms) override { return inner_->poll(fd, timeout_ms); }
  int close(int fd) override { return inner_->close(fd); }
  std::string info_path(std::string_view rel) override { return inner_->info_path(rel); }

 private:
  RecordingPort() = default;
  std::unique_ptr<KernelPort> inner_;
  mutable std::mutex lock_;
  std::vector<ObjectRequestLog> log_;
  std::vector<Override> overrides_;
};

}  // namespace tvx::testing

#endif

// Option payloads reach the user-space module from applications: any sequence of set and get
// options with any bytes must be answered or refused without a fault. Input: records of
// [option][0 set, 1 get][length][payload bytes].
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kport.h"
#include "tarvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<tvx::KernelPort> port = tvx::make_user_kernel_port();
  const int fd = port->socket();
  if (fd < 0) return 0;
  size_t at = 0;
  while (at + 3 <= size) {
    const int opt = data[at];
    const bool get = data[at + 1] & 1;
    size_t len = data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> payload(data + at, data + at + len);
    at += len;
    if (get) {
      payload.resize(std::max<size_t>(payload.size(), 1));
      socklen_t n = socklen_t(len);
      (void)port->getsockopt(fd, 0, opt, payload.data(), &n);
      if (n > payload.size()) __builtin_trap();
    } else if (opt != TARVEX_OPT_ATTACH_FILTER) {  // its payload holds a pointer the caller vouches for
      (void)port->setsockopt(fd, 0, opt, payload.empty() ? nullptr : payload.data(), socklen_t(len));
    }
  }
  port->close(fd);
  return 0;
}

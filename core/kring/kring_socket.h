// The kernel ring's socket options, shared by the ring and the control operations: every call goes
// through the kernel port, at level 0.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "handle.h"
#include "kport.h"
#include "tarvex.h"

namespace tvx::kring {

inline int set_opt(tarvex* ring, int opt, const void* val, socklen_t len) {
  return kport().setsockopt(ring->fd, 0, opt, val, len);
}

inline int get_opt(tarvex* ring, int opt, void* val, socklen_t* len) {
  return kport().getsockopt(ring->fd, 0, opt, val, len);
}

template <typename T>
int set_value(tarvex* ring, int opt, T value) {
  return set_opt(ring, opt, &value, sizeof(value));
}

// A get option read into a T, or `fallback` when the module refuses it.
template <typename T>
T get_value(tarvex* ring, int opt, T fallback) {
  T value{};
  socklen_t len = sizeof(value);
  return get_opt(ring, opt, &value, &len) < 0 ? fallback : value;
}

inline int set_text(tarvex* ring, int opt, const char* text) {
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  return set_opt(ring, opt, text, socklen_t(std::strlen(text)));  // sent without its NUL
}

inline void lock_rx(tarvex* ring) {
  if (ring->reentrant) pthread_rwlock_wrlock(&ring->rx_lock);
}
inline void unlock_rx(tarvex* ring) {
  if (ring->reentrant) pthread_rwlock_unlock(&ring->rx_lock);
}

inline Reader& reader_of(tarvex* ring) { return core_of(ring)->kring; }

}  // namespace tvx::kring

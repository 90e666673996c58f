// What the `kiro:` back ends' receives share: the receive lock of a reentrant handle and the
// handle's break flag.
#pragma once

#include <pthread.h>

#include "tarvex.h"

namespace tvx::kiro {

// The receive lock of a reentrant handle, for one scope or until unlock(); nothing on a handle
// that asked for no locks.
class ReceiveLock {
 public:
  explicit ReceiveLock(tarvex *ring) : lock_(ring->reentrant ? &ring->rx_lock : nullptr) {
    if (lock_) pthread_rwlock_wrlock(lock_);
  }
  ~ReceiveLock() { unlock(); }
  void unlock() {
    if (lock_) pthread_rwlock_unlock(lock_);
    lock_ = nullptr;
  }
  ReceiveLock(const ReceiveLock &) = delete;
  ReceiveLock &operator=(const ReceiveLock &) = delete;

 private:
  pthread_rwlock_t *lock_;
};

// The handle's break flag is a plain byte that tarvex_breakloop writes from any thread.
inline bool break_requested(const tarvex *ring) {
  return __atomic_load_n(const_cast<const uint8_t *>(&ring->break_recv_loop), __ATOMIC_RELAXED) != 0;
}
inline void clear_break(tarvex *ring) {
  __atomic_store_n(const_cast<uint8_t *>(&ring->break_recv_loop), uint8_t(0), __ATOMIC_RELAXED);
}

}  // namespace tvx::kiro

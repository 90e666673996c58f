// How the drivers touch NIC memory: descriptor words, tail doorbells and the other registers.
//
// The protocol with the NIC, the same for every family:
//   - the driver owns a descriptor until it publishes a tail past it, and owns it again once the
//     NIC has written its done bit;
//   - the descriptor words are written first, then a store fence, then the tail (an uncached
//     device write, which the fence keeps behind the descriptor writes);
//   - the done bit is read with acquire, so the rest of a written-back descriptor is read after
//     it: the NIC writes the done bit last.
// Tails are written by the ring paths directly. Registers that act when read or written (counters
// that clear on read, enable bits the NIC acknowledges, status) go through reg_read and
// reg_write, where a simulated NIC can take the access over (test builds only).
#pragma once

#include <stdint.h>
#include <time.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tvx::kiro::nic {

#ifdef TARVEX_NIC_REGISTER_HOOK
// Test API: the simulated NIC's view of its register window. Registers outside a simulated
// window fall through to memory.
struct RegisterHook {
  virtual ~RegisterHook() = default;
  // true when the access was served (the value in *value for a read).
  virtual bool read(const uint32_t *reg, uint32_t *value) = 0;
  virtual bool write(uint32_t *reg, uint32_t value) = 0;
};
void install_register_hook(RegisterHook *hook);
extern RegisterHook *g_register_hook;
#endif

inline void store_fence() {
#if defined(__x86_64__)
  _mm_sfence();
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

inline void load_fence() {
#if defined(__x86_64__)
  _mm_lfence();
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

inline uint32_t *reg_at(uint8_t *regs, uint32_t offset) { return reinterpret_cast<uint32_t *>(regs + offset); }

// A register with side effects.
inline uint32_t reg_read(uint8_t *regs, uint32_t offset) {
  uint32_t *reg = reg_at(regs, offset);
#ifdef TARVEX_NIC_REGISTER_HOOK
  uint32_t v;
  if (RegisterHook *hook = __atomic_load_n(&g_register_hook, __ATOMIC_ACQUIRE); hook && hook->read(reg, &v)) return v;
#endif
  return __atomic_load_n(reg, __ATOMIC_ACQUIRE);
}

inline void reg_write(uint8_t *regs, uint32_t offset, uint32_t value) {
  uint32_t *reg = reg_at(regs, offset);
#ifdef TARVEX_NIC_REGISTER_HOOK
  if (RegisterHook *hook = __atomic_load_n(&g_register_hook, __ATOMIC_ACQUIRE); hook && hook->write(reg, value)) return;
#endif
  __atomic_store_n(reg, value, __ATOMIC_RELEASE);
}

// A tail doorbell: the fence orders every descriptor write before it.
inline void write_tail(uint32_t *tail_reg, uint32_t value) {
  store_fence();
  __atomic_store_n(tail_reg, value, __ATOMIC_RELEASE);
}

// Descriptor words. Stores are relaxed: the tail publishes them. The done word is loaded with
// acquire, so the words the NIC wrote before it are read after it.
template <typename T>
inline void desc_store(T *word, T value) {
  __atomic_store_n(word, value, __ATOMIC_RELAXED);
}
template <typename T>
inline T desc_load(const T *word) {
  return __atomic_load_n(word, __ATOMIC_RELAXED);
}
template <typename T>
inline T desc_load_done(const T *word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

inline void prefetch(const void *p) { __builtin_prefetch(p, 0, 3); }
inline void prefetch_for_write(const void *p) { __builtin_prefetch(p, 1, 3); }

inline void sleep_us(long us) {
  const struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  ::nanosleep(&ts, nullptr);
}

}  // namespace tvx::kiro::nic

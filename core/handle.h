// The part of a capture handle that only the core sees. tarvex_open (and tarvex_handle_alloc for
// the inner handles some back ends open themselves) allocates it behind the public handle, whose
// layout stays as applications know it; priv_data remains free for the back end that fills the
// handle, including the back ends that reuse the kernel ring's open.
#pragma once

#include <type_traits>

#include "kring/kring_reader.h"
#include "tarvex.h"

namespace tvx {

struct CoreHandle {
  tarvex pub;  // first, so that the handle's address is the CoreHandle's
  kring::Reader kring;
};

inline CoreHandle* core_of(tarvex* ring) { return reinterpret_cast<CoreHandle*>(ring); }

// Words of the handle that threads share without a lock: the break flags and the shutting-down
// mark (set from any thread or a signal handler, cleared and read by every receiver of a reentrant
// handle), the poll duration (changed while receivers wait with it) and the poll count (kept by
// every receiver). The public layout keeps them plain fields, so every access goes through these.
// Relaxed is enough: each word stands alone, no other data is published with it.
template <typename T>
inline T shared_load(const volatile T* word) {
  return __atomic_load_n(const_cast<const T*>(word), __ATOMIC_RELAXED);
}
template <typename T>
inline void shared_store(volatile T* word, std::type_identity_t<T> value) {
  __atomic_store_n(const_cast<T*>(word), value, __ATOMIC_RELAXED);
}
template <typename T>
inline void shared_add(volatile T* word, std::type_identity_t<T> n) {
  __atomic_fetch_add(const_cast<T*>(word), n, __ATOMIC_RELAXED);
}

// The entries that serve a row of the back-end table: the row's own, unless a test has put a back
// end of its own in its place (backend_table_test_api.h).
const tarvex_module_entry* serving_row(const tarvex_module_entry* row);

}  // namespace tvx

extern "C" {
// Creates and loads the handle's flow table when the open flags or TARVEX_VELA_CONF ask for one
// (0, or -1 with errno set); destroys it at close or after a failed open.
int tarvex_core_attach_flow_table(tarvex* ring);
void tarvex_core_detach_flow_table(tarvex* ring);
}

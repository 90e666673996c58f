// The part of a capture handle that only the core sees. tarvex_open (and tarvex_handle_alloc for
// the inner handles some back ends open themselves) allocates it behind the public handle, whose
// layout stays as applications know it; priv_data remains free for the back end that fills the
// handle, including the back ends that reuse the kernel ring's open.
#pragma once

#include "kring/kring_reader.h"
#include "tarvex.h"

namespace tvx {

struct CoreHandle {
  tarvex pub;  // first, so that the handle's address is the CoreHandle's
  kring::Reader kring;
};

inline CoreHandle* core_of(tarvex* ring) { return reinterpret_cast<CoreHandle*>(ring); }

}  // namespace tvx

extern "C" {
// Creates and loads the handle's flow table when the open flags or TARVEX_VELA_CONF ask for one
// (0, or -1 with errno set); destroys it at close or after a failed open.
int tarvex_core_attach_flow_table(tarvex* ring);
void tarvex_core_detach_flow_table(tarvex* ring);
}

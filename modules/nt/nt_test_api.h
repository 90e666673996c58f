// Test API of the Napatech back end: not for applications.
#pragma once

#include "tarvex_backend.h"

namespace tvx::nt::testing {

// The operation tables a handle carries, one per receive mode; a handle's operations are always
// exactly one of them.
const tarvex_ops& packet_mode_ops();
const tarvex_ops& chunk_mode_ops();

}  // namespace tvx::nt::testing

// Test API of the Fiberblaze back end: not for applications.
#pragma once

#include "tarvex_backend.h"

namespace tvx::fb::testing {

// The operation tables a handle carries, one per receive mode; a handle's operations are always
// exactly one of them.
const tarvex_ops& packet_mode_ops();
const tarvex_ops& chunk_mode_ops();

}  // namespace tvx::fb::testing

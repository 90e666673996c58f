// Test API of the `kiro:` back ends: not for applications.
#pragma once

#include "tarvex_backend.h"

namespace tvx::kiro::testing {

// The device back end's operation tables, one per mode (zero-copy: the driver's receive ring;
// one-copy: an inner kernel-ring handle receives). A device handle carries exactly one of them.
const tarvex_ops& device_zero_copy_ops();
const tarvex_ops& device_one_copy_ops();
// The queue back end's one table, whatever socket mode the handle is in.
const tarvex_ops& queue_ops();

}  // namespace tvx::kiro::testing

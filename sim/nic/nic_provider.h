// The simulated NICs as the user-space kernel module installs them in its NIC slot.
#pragma once

#include "hooks.h"

namespace tvx::simnic {
usermod::NicProvider& simulated_nics();
}  // namespace tvx::simnic

// The virtual function of the 10-gigabit controllers: its queue registers as the datasheet names
// them. The descriptors are the physical function's (ixgbe_hw.h).
#pragma once

#include <stdint.h>

namespace tvx::kiro::ixgbevf {

// Registers, as offsets in the virtual function's window; q is the queue number within the port.
constexpr uint32_t VFRDH(uint32_t q) { return 0x01010 + 0x40 * q; }
constexpr uint32_t VFRDT(uint32_t q) { return 0x01018 + 0x40 * q; }
constexpr uint32_t VFRXDCTL(uint32_t q) { return 0x01028 + 0x40 * q; }
constexpr uint32_t VFTDH(uint32_t q) { return 0x02010 + 0x40 * q; }
constexpr uint32_t VFTDT(uint32_t q) { return 0x02018 + 0x40 * q; }
constexpr uint32_t VFTXDCTL(uint32_t q) { return 0x02028 + 0x40 * q; }
// The window the driver addresses: the queue registers of up to 64 queues.
constexpr uint32_t kRegisterWindow = 0x4000;

constexpr uint32_t VFRXDCTL_ENABLE = 1u << 25;
// Written when the ring is armed: the enable bit and bit 30, VLAN tag stripping (VME).
constexpr uint32_t VFRXDCTL_ARM = 0x42000000;
constexpr uint32_t VFTXDCTL_ENABLE = 1u << 25;
constexpr uint32_t VFTXDCTL_STOP = 0x04000000;

}  // namespace tvx::kiro::ixgbevf

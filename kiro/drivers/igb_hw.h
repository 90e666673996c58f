// The gigabit controllers of the igb family as their datasheets name them: the registers the igb
// driver (igb.cpp) and the simulated NIC (sim/nic/igb_codec.cpp) use. The descriptors are the
// advanced ones of the 10-gigabit family (ixgbe_hw.h), with the receive timestamp bits below.
#pragma once

#include <stdint.h>

#include "ixgbe_hw.h"

namespace tvx::kiro::igb {

using ixgbe::adv_rx_desc;
using ixgbe::adv_tx_desc;

// Receive write-back, dword 2: the NIC put a timestamp header in front of the frame (TSIP), or
// holds the frame's time in the receive timestamp registers (TS).
constexpr uint32_t RXDADV_STAT_TSIP = 1u << 15;
constexpr uint32_t RXD_STAT_TS = 1u << 16;
// The timestamp header: 16 bytes in front of the frame, the time in its last 8 (little-endian).
constexpr uint32_t kTimestampHeaderLen = 16;
constexpr uint32_t kTimestampHeaderTimeAt = 8;

// Queue registers: queues 0 to 3 in the first bank (stride 0x100), higher queues in the second
// (stride 0x40).
constexpr uint32_t queue_reg(uint32_t q, uint32_t low, uint32_t high) {
  return q <= 3 ? low + 0x100 * q : high + 0x40 * q;
}
constexpr uint32_t RDH(uint32_t q) { return queue_reg(q, 0x02810, 0x0C010); }
constexpr uint32_t RDT(uint32_t q) { return queue_reg(q, 0x02818, 0x0C018); }
constexpr uint32_t RXDCTL(uint32_t q) { return queue_reg(q, 0x02828, 0x0C028); }
constexpr uint32_t RQDPC(uint32_t q) { return queue_reg(q, 0x02830, 0x0C030); }  // 12 bits, clears on read
constexpr uint32_t TDH(uint32_t q) { return queue_reg(q, 0x03810, 0x0E010); }
constexpr uint32_t TDT(uint32_t q) { return queue_reg(q, 0x03818, 0x0E018); }
constexpr uint32_t TXDCTL(uint32_t q) { return queue_reg(q, 0x03828, 0x0E028); }

constexpr uint32_t STATUS = 0x00008;  // read to flush posted writes
constexpr uint32_t MPC = 0x04010;     // missed packets, clears on read
constexpr uint32_t RNBC = 0x040A0;    // receive no buffers, clears on read
constexpr uint32_t RETA(uint32_t i) { return 0x05C00 + 4 * i; }   // i < 32
constexpr uint32_t RSSRK(uint32_t i) { return 0x05C80 + 4 * i; }  // i < 10

// The NIC clock: 40 bits of nanoseconds.
constexpr uint32_t SYSTIML = 0x0B600;
constexpr uint32_t SYSTIMH = 0x0B604;  // bits 0-7
constexpr uint32_t SYSTIMR = 0x0B6F8;  // residue; reading it latches the clock
constexpr uint32_t TIMADJL = 0x0B60C;
constexpr uint32_t TIMADJH = 0x0B610;  // bit 31: subtract
constexpr uint32_t TSAUXC = 0x0B640;   // 0x80000000 stops the clock
constexpr uint32_t TSYNCRXCTL = 0x0B620;  // bit 0: a receive timestamp is held
constexpr uint32_t RXSTMPL = 0x0B624;
constexpr uint32_t RXSTMPH = 0x0B628;

constexpr uint32_t TIMADJH_SUBTRACT = 0x80000000;
constexpr uint32_t TSAUXC_DISABLE_SYSTIME = 0x80000000;
constexpr uint32_t TSYNCRXCTL_VALID = 1u << 0;
constexpr uint32_t SYSTIMH_MASK = 0xFF;
constexpr uint32_t RQDPC_MASK = 0xFFF;
constexpr uint64_t kClockMask = (uint64_t(1) << 40) - 1;

constexpr uint32_t RXDCTL_ENABLE = 1u << 25;
constexpr uint32_t TXDCTL_ENABLE = 1u << 25;

constexpr uint32_t kRetaRegs = 32;
constexpr uint32_t kRssKeyWords = 10;
constexpr uint32_t kMaxQueues = 8;
// The window the driver addresses: up to the last queue of the second bank.
constexpr uint32_t kRegisterWindow = 0x10000;

// Both flush thresholds, whatever the ring size.
constexpr uint16_t kFlushThreshold = 128;

}  // namespace tvx::kiro::igb

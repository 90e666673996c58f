// Feeds arbitrary bytes to the built-in hashes as a frame whose last byte lies against a guard
// page, so that any read past the frame's length faults.
#include <cstdint>
#include <vector>

#include "frame_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tvx::testing::GuardedFrame guarded;
  if (size > 2048) size = 2048;
  const std::vector<uint8_t> frame(data, data + size);
  tarvex_kiro_pkt_buff* h = guarded.place(frame, size);
  uint32_t kind = 0;
  tarvex_kiro_builtin_ip_hash(h, guarded.queue());
  tarvex_kiro_builtin_5tuple_hash(h, guarded.queue());
  tarvex_kiro_builtin_gtp_hash(h, guarded.queue(), &kind);
  tarvex_kiro_builtin_gre_hash(h, guarded.queue());
  if (kind != 0 && kind != 5 && kind != 6 && kind != 9) __builtin_trap();
  return 0;
}

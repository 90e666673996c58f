// Arbitrary blocks through every codec kind: byte 0 is the kind, bytes 1 and 2 the destination's
// capacity (little-endian), the rest the stored block. The destination is allocated at exactly
// its capacity, so any write past it shows up under AddressSanitizer; a result above the capacity
// aborts.
#include <cstdint>
#include <cstdlib>

#include "zpak_compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int kind = data[0] % 4;
  const size_t capacity = data[1] | size_t{data[2]} << 8;
  auto* destination = static_cast<uint8_t*>(std::malloc(capacity ? capacity : 1));
  const int rc = decompressBlock(kind, data + 3, size - 3, destination, capacity);
  if (rc > static_cast<int>(capacity) || (rc < 0 && rc != -3 && rc != -5 && rc != -6)) abort();
  std::free(destination);
  return 0;
}

// Feeds arbitrary bytes to the packet parser as a captured frame, at every parse level, so that
// any read past caplen shows up under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes: the parser must never look one byte further.
  auto* frame = static_cast<u_char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(frame, data, size);
  for (uint8_t level = 2; level <= 6; level++) {
    tarvex_pkthdr hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    hdr.caplen = hdr.len = static_cast<uint32_t>(size);
    int result = tarvex_parse_pkt(frame, &hdr, level, 0, 1);
    if (result < 1 || result > 6) std::abort();
    // A second pass over the same header takes the stored offsets as given.
    hdr.extended_hdr.pkt_hash = 0;
    tarvex_parse_pkt(frame, &hdr, level, 0, 1);
  }
  // The inner-packet parser is callable on its own at any offset.
  for (uint16_t version = 4; version <= 6; version += 2) {
    tarvex_pkthdr hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    hdr.caplen = static_cast<uint32_t>(size);
    uint16_t offset = size ? data[0] : 0;
    if (__tarvex_parse_tunneled_pkt(frame, &hdr, version, offset) > 2) std::abort();
  }
  std::free(frame);
  return 0;
}

// The sysdig back end's ring reader on rings of arbitrary bytes and offsets: every receive ends,
// runs dry within as many events as the bytes can hold, and hands out only bytes inside the ring's
// mapping and the caller's buffer.
//
// Input: byte 0 flags (bit 0 copy mode, bit 1 head taken raw, bit 2 tail taken raw, bit 3 the
// device), bytes 1-4 the tail, bytes 5-8 the head (little-endian), then the ring's bytes at tail.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tvx/bytes.h>

#include "sysdig_ring.h"
#include "sysdig_standin.h"
#include "tarvex.h"

namespace {

using tvx::sim::SysdigStandIn;
using namespace tvx::sysdig;

constexpr size_t kMaxBytes = 1 << 16;

struct Harness {
  SysdigStandIn standin{2};
  tarvex* ring = nullptr;
  Harness() {
    ring = tarvex_open("sysdig:", 65535, 0);
    if (ring == nullptr || tarvex_set_poll_watermark(ring, 1) != 0 || tarvex_enable_ring(ring) != 0) std::abort();
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "sysdig ring reader: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  Harness& h = harness();
  const uint8_t flags = data[0];
  const bool copy = flags & 1;
  const unsigned device = (flags >> 3) & 1;
  const uint32_t raw_tail = tvx::load_le32(data + 1), raw_head = tvx::load_le32(data + 5);
  const uint32_t start = raw_tail % kRingSize;
  const size_t length = std::min(size - 9, kMaxBytes);
  uint8_t* ring = h.standin.ring(device);
  std::memcpy(ring + start, data + 9, length);  // the second copy of the ring takes what passes the end
  const uint32_t head = (flags & 2) ? raw_head : ring_advance(start, static_cast<uint32_t>(length));
  const uint32_t tail = (flags & 4) ? raw_tail : start;
  h.standin.set_positions(device, head, tail);

  const auto* priv = static_cast<const tarvex_sysdig_priv*>(h.ring->priv_data);
  const char* mapping = priv->devices[device].ring_mmap;
  std::vector<u_char> buffer(copy ? 256 : 0);
  // Every byte not placed here is zero, which is no event: at most one event per header's worth.
  const size_t most = length / kEventHeaderLength + 1;
  size_t delivered = 0;
  for (;;) {
    u_char* packet = buffer.data();
    struct tarvex_pkthdr hdr {};
    const int rc = tarvex_recv(h.ring, &packet, static_cast<u_int>(buffer.size()), &hdr, 0);
    if (rc == 0) break;
    if (rc != 1) fault("a receive failed");
    if (++delivered > most) fault("the ring never runs dry");
    if (hdr.len < kEventHeaderLength || hdr.len >= kRingSize) fault("an event of impossible length");
    if (copy) {
      if (packet != buffer.data() || hdr.caplen > buffer.size()) fault("copied past the buffer");
    } else {
      const char* event = reinterpret_cast<const char*>(packet);
      if (hdr.caplen != hdr.len || event < mapping || event + hdr.caplen > mapping + TARVEX_SYSDIG_RING_MMAP_SIZE)
        fault("an event outside the ring's mapping");
    }
  }
  // The next input finds zeroes and an empty ring again.
  std::memset(ring + start, 0, length);
  h.standin.set_positions(device, 0, 0);
  return 0;
}

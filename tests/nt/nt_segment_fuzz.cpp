// What the adapter hands out is outside input: the pcap records of a segment, walked to its end,
// and a packet descriptor (its first NT_DESCRIPTOR_MAX bytes, when the input holds that many).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nt_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = size < UINT32_MAX ? static_cast<uint32_t>(size) : UINT32_MAX;
  uint32_t offset = 0;
  tvx::nt::PcapRecord record;
  uint64_t sum = 0;
  while (tvx::nt::next_record(data, length, &offset, &record)) {
    if (record.data < data || record.data + record.caplen > data + length || offset > length) std::abort();
    for (uint32_t i = 0; i < record.caplen; i++) sum += record.data[i];  // every byte must be readable
  }
  if (offset != length) std::abort();

  if (size >= NT_DESCRIPTOR_MAX) {
    const tvx::nt::Descriptor d = tvx::nt::decode_descriptor(data);
    if (d.wire_length > d.stored_length && (data[7] & 0x80)) std::abort();
    if (d.hash > 0xffffff) std::abort();
    if (tvx::nt::without_fcs(d.wire_length) > d.wire_length) std::abort();
    tvx::nt::TickClock clock;
    uint64_t ticks;
    tvx::nt::unix_ticks(&clock, data[0] & 7, d.ticks, 1, &ticks);
    tvx::nt::ticks_to_time(&clock, ticks);
    if (clock.nsec > 999999999) std::abort();
  }
  return sum == 0xffffffffffffffffull;  // keeps the sum
}

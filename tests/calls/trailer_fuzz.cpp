// Every trailer reader and handler over arbitrary frames: whole captures and captures cut short.
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "tarvex_timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  auto* frame = const_cast<u_char*>(data);
  const uint32_t len = static_cast<uint32_t>(size);

  struct timespec ts;
  uint64_t ns;
  uint32_t ticks;
  uint16_t device_id;
  uint8_t port_id;
  tarvex_read_ixia_hw_timestamp(frame, len, &ts);
  tarvex_read_vss_apcon_hw_timestamp(frame, len, &ts);
  tarvex_read_metawatch_hw_timestamp(frame, len, &ts);
  tarvex_read_metawatch_device_info(frame, len, &device_id, &port_id);
  tarvex_read_arista_keyframe(frame, len, &ns, &ticks);
  tarvex_read_arista_hw_timestamp(frame, len, &ns);

  // the same bytes as a whole capture, then as the first part of a longer frame
  for (uint32_t wire : {len, len + 1}) {
    struct tarvex_pkthdr hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.caplen = len;
    hdr.len = wire;
    tarvex_handle_ixia_hw_timestamp(frame, &hdr);
    hdr.caplen = len, hdr.len = wire;
    tarvex_handle_vss_apcon_hw_timestamp(frame, &hdr);
    hdr.caplen = len, hdr.len = wire;
    tarvex_handle_metawatch_hw_timestamp(frame, &hdr);
    hdr.caplen = len, hdr.len = wire;
    tarvex_handle_arista_hw_timestamp(frame, &hdr);
    if (hdr.caplen > len) __builtin_trap();
  }
  return 0;
}

// Device strings come from command lines and configuration: any byte string must parse or be
// refused without a fault, and a parsed device must keep the limits the bind relies on.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  std::string text(reinterpret_cast<const char*>(data), size);

  tarvex_device* device = tarvex_parse_device_name(text.c_str());
  if (device != nullptr) {
    for (tarvex_device_elem* e = device->elems; e != nullptr; e = e->next) {
      if (e->name == nullptr || std::strlen(e->name) > 15) __builtin_trap();
      if (e->vlan_id > 4095) __builtin_trap();
    }
    if (sink != nullptr) tarvex_device_fprint(device, sink);
    tarvex_device_free(device);
  }

  const char* at = std::strchr(text.c_str(), '@');
  (void)tarvex_parse_channel_mask_string(at != nullptr ? at + 1 : text.c_str());
  return 0;
}

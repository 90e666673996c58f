// Device names come from command lines: any text must parse into names that fit their buffers,
// or be refused, and every listed name must be whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fb_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tvx::fb::DeviceName name;
  if (tvx::fb::parse_device_name(text.c_str(), &name)) {
    if (std::strlen(name.prb_name) >= sizeof(name.prb_name) || name.prb_name[0] == '\0') __builtin_trap();
    if (name.prb_id < 0 || name.tx_port < 0) __builtin_trap();
  }
  // The text as a card name and as a ring buffer name of the device list.
  char* listed = tvx::fb::list_device_name(text.c_str(), 3, text.c_str());
  if (listed == nullptr || std::strncmp(listed, "fbcard:", 7) != 0) __builtin_trap();
  if (std::strlen(listed) < std::strlen(text.c_str()) + 8) __builtin_trap();
  std::free(listed);
  return 0;
}

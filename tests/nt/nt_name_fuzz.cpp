// Device names after "nt:" are outside input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nt_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // c_str() ends the name at the first NUL byte, so the parser never sees any bytes that follow
  // it.
  const std::string name(reinterpret_cast<const char*>(data), size);
  tvx::nt::DeviceName parsed;
  if (!tvx::nt::parse_device_name(name.c_str(), &parsed)) return 0;
  if (parsed.stream) {
    // An accepted name must stay within these ranges; abort() marks a violation for the fuzzer.
    if (parsed.stream_id < 0 || parsed.stream_id > tvx::nt::kMaxStreamId) std::abort();
    return 0;
  }
  if (parsed.num_ports < 1 || parsed.num_ports > TARVEX_NT_MAX_PORTS) std::abort();
  for (int i = 0; i < parsed.num_ports; i++)
    if (parsed.ports[i] < 0 || parsed.ports[i] > tvx::nt::kMaxPortNumber) std::abort();
  return 0;
}

// Device parts of `kiro:` queue names: any text is read in place without a fault, and a name that
// opens never asks for a queue beyond the 32-bit ids.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mod_kiro/queue_backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name.push_back('\0');
  const size_t text_len = std::strlen(name.c_str());
  uint32_t cluster_id = 0xDEADBEEF, queue_id = 0xDEADBEEF;
  const int r = tvx::kiro::parse_queue_name(name.data(), &cluster_id, &queue_id);
  if (r != 0 && r != -1 && r != -2) std::abort();
  // Only "@" characters become NULs; nothing past the text is written.
  if (std::strlen(name.c_str()) > text_len) std::abort();
  return 0;
}

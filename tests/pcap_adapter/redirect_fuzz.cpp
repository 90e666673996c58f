// A redirect file's text comes from a file in a world-writable directory: any bytes must parse
// into at most one interface and one path, each a whole line's rest of at most 255 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = tvx::pcap_adapter::parse_redirect(text);
  for (const auto& value : {r.interface, r.path}) {
    if (!value) continue;
    if (value->size() > 255 || value->find('\n') != std::string::npos) abort();
  }
  // A line's value is the rest of a line of the text.
  if (r.interface && text.find("interface=" + *r.interface) == std::string_view::npos) abort();
  if (r.path && text.find("path=" + *r.path) == std::string_view::npos) abort();
  return 0;
}

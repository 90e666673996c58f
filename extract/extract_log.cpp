// The extraction library's settings and message output.
#include "extract_log.h"

#include <cstdarg>
#include <cstdio>

#include "zpak_extract.h"

namespace zpak {

// The one instance read by every logging check; the extern "C" setters below write it and nothing
// locks it.
Settings settings;

void log(Level level, const char* format, ...) {
  // Returns before reading the arguments unless settings.debug is above level, so at debug 0 even
  // errors print nothing.
  if (!logging(level)) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace zpak

extern "C" {

// Only the low byte is kept: a level of 256 becomes 0.
void extract_set_debug_level(int level) { zpak::settings.debug = static_cast<uint8_t>(level); }
void extract_toggle_index_scan_only(int enable) { zpak::settings.index_scan_only = static_cast<uint8_t>(enable); }
void extract_toggle_files_list_only(int enable) { zpak::settings.files_list_only = static_cast<uint8_t>(enable); }

}  // extern "C"

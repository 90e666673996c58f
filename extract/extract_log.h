// The extraction library's process-wide settings and its messages.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace zpak {

struct Settings {
  uint8_t debug = 0;
  uint8_t index_scan_only = 0;
  uint8_t files_list_only = 0;
  uint64_t warn_invalid_len = 0;  // invalid packet lengths seen; warned about only the first
};

// Process-wide and unlocked: set before extraction starts.
extern Settings settings;

// Messages of a level print only while the debug level is above it.
enum Level : uint8_t { kError = 0, kWarning = 0, kPermissions = 0, kIndexStats = 1, kInfo = 2, kDebug = 3 };

inline bool logging(Level level) { return settings.debug > level; }

// A message on standard error when the debug level is above level.
void log(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

inline uint64_t tv2msec(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

inline uint64_t msec_since(const timeval& start) {
  timeval now;
  gettimeofday(&now, nullptr);
  return tv2msec(now) - tv2msec(start);
}

}  // namespace zpak

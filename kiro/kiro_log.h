// Messages of the zero-copy library: errors to the system log, debug lines to standard output.
#pragma once

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "tarvex_kiro.h"

namespace tvx::kiro {

// The log is opened and closed around each message, so the library never keeps the
// application's own syslog connection in its ident.
__attribute__((format(printf, 1, 2))) inline void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ::openlog("KIRO", LOG_PID, LOG_DAEMON);
  ::vsyslog(LOG_ERR, fmt, ap);
  ::closelog();
  va_end(ap);
}

inline bool debug_on() { return __atomic_load_n(&kiro_runtime_debug, __ATOMIC_RELAXED) != 0; }

// One debug text (the caller ends a line with its own newline).
__attribute__((format(printf, 1, 2))) inline void debug(const char* fmt, ...) {
  if (!debug_on()) return;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("[TARVEX-KIRO][DEBUG] ", stdout);
  std::vprintf(fmt, ap);
  va_end(ap);
}

}  // namespace tvx::kiro

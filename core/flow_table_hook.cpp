// The capture core's own flow table. The flow table library is not linked into the core yet, so
// a handle that asks for one (TARVEX_OPEN_FLOW_TABLE or TARVEX_VELA_CONF) is refused at open
// rather than opened without the filtering it asked for.
#include <cerrno>
#include <cstdlib>

#include "tarvex_backends.h"

extern "C" {

int tarvex_core_attach_flow_table(tarvex* ring) {
  if (secure_getenv("TARVEX_VELA_CONF")) ring->vela_enabled = 1;
  if (!ring->vela_enabled) return 0;
  errno = EOPNOTSUPP;
  return -1;
}

void tarvex_core_detach_flow_table(tarvex* ring) { ring->vela = nullptr; }

}  // extern "C"

// The capture core's own flow table: created at open when the handle asks for one
// (TARVEX_OPEN_FLOW_TABLE or a rules file named by TARVEX_VELA_CONF), fed by the receive path and
// destroyed at close.
#include <cerrno>
#include <cstdlib>

#include "handle.h"
#include "tarvex_vela.h"

extern "C" {

int tarvex_core_attach_flow_table(tarvex* ring) {
  // Names of files to read: never taken from the environment of a set-id program.
  const char* rules = secure_getenv("TARVEX_VELA_CONF");
  if (rules != nullptr) ring->vela_enabled = 1;
  if (!ring->vela_enabled) return 0;

  ring->vela = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 0, 0, 0, 0);
  if (ring->vela == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  const char* protocols = secure_getenv("TARVEX_VELA_PROTOCOLS");
  if ((protocols != nullptr && tarvex_vela_load_lemra_protocols(ring->vela, protocols) != 0) ||
      (rules != nullptr && tarvex_vela_load_configuration(ring->vela, rules) != 0)) {
    tarvex_core_detach_flow_table(ring);
    errno = EINVAL;
    return -1;
  }
  return 0;
}

void tarvex_core_detach_flow_table(tarvex* ring) {
  if (ring->vela != nullptr) tarvex_vela_destroy_table(ring->vela);
  ring->vela = nullptr;
}

}  // extern "C"

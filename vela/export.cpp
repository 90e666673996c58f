/*
 * The table's side of the ZeroMQ export state: what housekeeping and teardown ask of it. The
 * exporter itself (publisher, serializer, batching) plugs in behind these two calls.
 */
#include "vela_internal.h"

extern "C" {

int tarvex_vela_export_process_queue(tarvex_vela_export *export_state, uint8_t all) {
  (void)all;
  /* Serialising and sending are the exporter's; until it has started nothing leaves the queue. */
  (void)export_state;
  return 0;
}

void tarvex_vela_export_destroy(tarvex_vela_export *export_state) {
  /* Flows queued for an exporter that never started would otherwise outlive their table. */
  if (!export_state->started) {
    tarvex_vela_list_cleanup(&export_state->queue);
    export_state->queued = 0;
  }
}

} /* extern "C" */

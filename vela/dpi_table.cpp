/*
 * What a table does with its flows when its DPI handle changes hands.
 */
#include "dpi.h"

namespace {

/* A per-flow state is the library's, tied to the handle it has been detecting with: it is never
 * handed to another one. */
void end_detection(tarvex_vela_table *table, tarvex_vela_flow *flow) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  void *handle = table->lemra_handle;
  tarvex_vela_l7_protocol *l7 = &flow->value.l7_protocol;
  if (l7->master_protocol == 0 && l7->app_protocol == 0 && flow->dpi_state != nullptr) {
    *l7 = dpi->giveup_and_guess(handle, flow->dpi_state);
    flow->value.flags |= TARVEX_VELA_FLOW_FLAG_L7_GUESS;
  }
  tarvex_vela_flow_prepare_for_export(flow, handle);
  flow->l7_done = 1;
  tarvex_vela_apply_l7_rules(table, flow);
  if (table->l7_detected_callback != nullptr)
    table->l7_detected_callback(nullptr, nullptr, flow, table->l7_detected_user);
}

void end_detection_in(tarvex_vela_table *table, tarvex_vela_hash *hash) {
  if (hash == nullptr) return;
  for (tarvex_vela_list_node *node = hash->lru.head; node != nullptr; node = node->next)
    if (!node->flow->l7_done) end_detection(table, node->flow);
}

} /* namespace */

extern "C" {

void tarvex_vela_table_end_detection(tarvex_vela_table *table) {
  if (table->lemra_handle == nullptr || tarvex_vela_dpi == nullptr) return;
  end_detection_in(table, table->ipv4_hash);
  end_detection_in(table, table->ipv6_hash);
}

} /* extern "C" */

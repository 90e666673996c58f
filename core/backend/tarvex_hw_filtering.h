/*
 * Hardware filtering rules of the NIC a kernel-ring handle is bound to. The kernel ring installs
 * the rule operations and sends its wildcard and exact rules on to the NIC through them; the
 * zero-copy device back end installs the rule operations too.
 */
#ifndef TARVEX_HW_FILTERING_H
#define TARVEX_HW_FILTERING_H

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

void tarvex_hw_vela_init(tarvex *ring);
int tarvex_hw_vela_add_hw_rule(tarvex *ring, hw_filtering_rule *rule);
int tarvex_hw_vela_remove_hw_rule(tarvex *ring, uint16_t rule_id);
int tarvex_hw_vela_set_traffic_policy(tarvex *ring, uint8_t rules_default_accept_policy);
int tarvex_hw_vela_add_filtering_rule(tarvex *ring, filtering_rule *rule);
int tarvex_hw_vela_remove_filtering_rule(tarvex *ring, uint16_t rule_id);
int tarvex_hw_vela_handle_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule, u_char add_rule);
int i82599_add_filtering_rule(tarvex *ring, filtering_rule *rule);
int i82599_add_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule);
int i82599_remove_filtering_rule(tarvex *ring, uint16_t rule_id);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_HW_FILTERING_H */

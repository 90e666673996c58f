// Hardware filtering rules: handed to the kernel module only when the bound NIC can take them
// (the Intel 82599 family, learnt at open); a standard NIC is sent nothing.
#include <cstring>

#include "kport.h"
#include "tarvex.h"
#include "tarvex_hw_filtering.h"

using tvx::kport;

namespace {

bool is_82599(tarvex* ring) { return ring->vela_device_type == intel_82599_family; }

int send_hw_rule(tarvex* ring, hw_filtering_rule* rule) {
  return kport().setsockopt(ring->fd, 0, TARVEX_OPT_ADD_HW_RULE, rule, sizeof(*rule));
}

// Only a drop can be programmed; forwarding needs no rule; anything else the NIC cannot do.
int check_action(uint32_t action) {
  if (action == dont_forward_packet_and_stop_rule_evaluation) return 1;
  if (action == forward_packet_and_stop_rule_evaluation || action == forward_packet_add_rule_and_stop_rule_evaluation)
    return 0;
  return TARVEX_ERR_NO_PACKET;
}

// The five-tuple filter matches whole IPv4 addresses (or any) and single ports (or any); a rule
// it cannot express exactly is refused rather than programmed as a wider or narrower one.
bool five_tuple_expressible(const filtering_rule& r) {
  const auto& c = r.core_fields;
  const ip_addr addrs[] = {c.shost, c.dhost, c.shost_mask, c.dhost_mask};
  for (const ip_addr& a : addrs)
    for (int i = 4; i < 16; i++)
      if (a.v6.s6_addr[i]) return false;
  if (c.eth_type == 0x86DD) return false;
  if (c.shost_mask.v4 != 0 && c.shost_mask.v4 != 0xFFFFFFFF) return false;
  if (c.dhost_mask.v4 != 0 && c.dhost_mask.v4 != 0xFFFFFFFF) return false;
  if (c.sport_high != 0 && c.sport_high != c.sport_low) return false;
  if (c.dport_high != 0 && c.dport_high != c.dport_low) return false;
  return true;
}

}  // namespace

extern "C" {

void tarvex_hw_vela_init(tarvex* ring) {
  uint32_t type = standard_nic_family;
  socklen_t len = sizeof(type);
  if (kport().getsockopt(ring->fd, 0, TARVEX_OPT_GET_DEVICE_TYPE, &type, &len) < 0) type = standard_nic_family;
  ring->vela_device_type = type == intel_82599_family ? intel_82599_family : standard_nic_family;
}

int tarvex_hw_vela_add_hw_rule(tarvex* ring, hw_filtering_rule* rule) {
  if (!rule) return TARVEX_ERR_INVALID;
  if (!is_82599(ring)) return 0;
  return send_hw_rule(ring, rule);
}

int tarvex_hw_vela_remove_hw_rule(tarvex* ring, uint16_t rule_id) {
  if (!is_82599(ring)) return 0;
  return i82599_remove_filtering_rule(ring, rule_id);
}

int tarvex_hw_vela_set_traffic_policy(tarvex*, uint8_t) { return 0; }

int tarvex_hw_vela_add_filtering_rule(tarvex* ring, filtering_rule* rule) {
  if (!rule) return TARVEX_ERR_INVALID;
  if (!is_82599(ring)) return 0;
  return i82599_add_filtering_rule(ring, rule);
}

int tarvex_hw_vela_remove_filtering_rule(tarvex* ring, uint16_t rule_id) {
  if (!is_82599(ring)) return 0;
  return i82599_remove_filtering_rule(ring, rule_id);
}

int tarvex_hw_vela_handle_hash_filtering_rule(tarvex* ring, hash_filtering_rule* rule, u_char add_rule) {
  if (!rule) return TARVEX_ERR_INVALID;
  if (!is_82599(ring)) return 0;
  if (add_rule) return i82599_add_hash_filtering_rule(ring, rule);
  return i82599_remove_filtering_rule(ring, rule->rule_id);
}

int i82599_add_filtering_rule(tarvex* ring, filtering_rule* rule) {
  int ok = check_action(rule->rule_action);
  if (ok <= 0) return ok;
  if (!five_tuple_expressible(*rule)) return TARVEX_ERR_NO_PACKET;
  hw_filtering_rule hw;
  std::memset(&hw, 0, sizeof(hw));
  hw.rule_family_type = intel_82599_five_tuple_rule;
  hw.rule_id = rule->rule_id;
  hw.priority = 0;
  auto& ft = hw.rule_family.five_tuple_rule;
  ft.proto = rule->core_fields.proto;
  ft.s_addr = rule->core_fields.shost.v4;
  ft.d_addr = rule->core_fields.dhost.v4;
  ft.s_port = rule->core_fields.sport_low;
  ft.d_port = rule->core_fields.dport_low;
  ft.queue_id = 0xFFFF;
  return send_hw_rule(ring, &hw);
}

int i82599_add_hash_filtering_rule(tarvex* ring, hash_filtering_rule* rule) {
  int ok = check_action(rule->rule_action);
  if (ok <= 0) return ok;
  if (rule->ip_version == 6) return TARVEX_ERR_NO_PACKET;  // the perfect filter holds IPv4 words only
  hw_filtering_rule hw;
  std::memset(&hw, 0, sizeof(hw));
  hw.rule_family_type = intel_82599_perfect_filter_rule;
  hw.rule_id = rule->rule_id;
  hw.priority = 0;
  auto& pr = hw.rule_family.perfect_rule;
  pr.vlan_id = rule->vlan_id;
  pr.proto = rule->proto;
  pr.s_addr = rule->host_peer_a.v4;
  pr.d_addr = rule->host_peer_b.v4;
  pr.s_port = rule->port_peer_a;
  pr.d_port = rule->port_peer_b;
  pr.queue_id = 0xFFFF;
  return send_hw_rule(ring, &hw);
}

int i82599_remove_filtering_rule(tarvex* ring, uint16_t rule_id) {
  return kport().setsockopt(ring->fd, 0, TARVEX_OPT_DEL_HW_RULE, &rule_id, sizeof(rule_id));
}

}  // extern "C"

// Hardware rules and filters of the verbs back end: each rule is a flow in front of the steering
// flows that either drops what it matches or steers it onto a hash queue pair; a filter expression
// becomes such rules through the filter-language library. Rules belong to the shared adapter.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "mlx_internal.h"
#include "tarvex_mlx.h"

namespace {

// Row indices of the hash queue pairs in mlx_queues.cpp's rx_hash_attr table; they must match it.
constexpr int kIpv4Row = 2;
constexpr int kEthRow = 6;
// Holds the header plus Ethernet, IPv6, TCP and drop specs, the largest flow build_rule_flow
// writes.
constexpr size_t kFlowAreaSize = 196;

mlx_adapter* adapter_of(tarvex* ring) { return static_cast<tarvex_mlx*>(ring->priv_data)->adapter; }

bool all_zero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

extern "C" {

// A spec with zero value and mask matches any Ethernet frame; the area must be zeroed beforehand.
// Returns the bytes taken, to advance the offset.
int __tarvex_mlx_rule_set_eth(void* at) {
  ibv_flow_spec_eth* s = static_cast<ibv_flow_spec_eth*>(at);
  s->type = IBV_FLOW_SPEC_ETH;
  s->size = sizeof(*s);
  return sizeof(*s);
}

// Narrows the already written Ethernet spec to one VLAN id; only the low 12 bits count, so 0x1064
// becomes 0x064.
void __tarvex_mlx_rule_set_vlan(void* at, uint16_t vlan_id) {
  ibv_flow_spec_eth* s = static_cast<ibv_flow_spec_eth*>(at);
  s->val.vlan_tag = htons(vlan_id & 0x0FFF);
  s->mask.vlan_tag = htons(0x0FFF);
}

// Rule addresses are in host order and converted to network order here. An address of 0 means the
// field is not matched; a mask of 0 with a set address means an exact match.
int __tarvex_mlx_rule_set_ipv4(void* at, const generic_flow_tuple_hw_rule* r) {
  ibv_flow_spec_ipv4* s = static_cast<ibv_flow_spec_ipv4*>(at);
  s->type = IBV_FLOW_SPEC_IPV4;
  s->size = sizeof(*s);
  if (r->src_ip.v4 != 0) {
    s->val.src_ip = htonl(r->src_ip.v4);
    // 0xFFFFFFFF reads the same in either byte order; a given mask such as 0xFF000000 matches the
    // whole /8.
    s->mask.src_ip = r->src_ip_mask.v4 != 0 ? htonl(r->src_ip_mask.v4) : 0xFFFFFFFFu;
  }
  if (r->dst_ip.v4 != 0) {
    s->val.dst_ip = htonl(r->dst_ip.v4);
    s->mask.dst_ip = r->dst_ip_mask.v4 != 0 ? htonl(r->dst_ip_mask.v4) : 0xFFFFFFFFu;
  }
  return sizeof(*s);
}

// IPv6 addresses are copied in the byte order they hold and matched whole; an all-zero address
// means the field is not matched.
int __tarvex_mlx_rule_set_ipv6(void* at, const generic_flow_tuple_hw_rule* r) {
  ibv_flow_spec_ipv6* s = static_cast<ibv_flow_spec_ipv6*>(at);
  s->type = IBV_FLOW_SPEC_IPV6;
  s->size = sizeof(*s);
  if (!all_zero(&r->src_ip.v6, 16)) {
    memcpy(s->val.src_ip, &r->src_ip.v6, 16);
    memset(s->mask.src_ip, 0xFF, 16);
  }
  if (!all_zero(&r->dst_ip.v6, 16)) {
    memcpy(s->val.dst_ip, &r->dst_ip.v6, 16);
    memset(s->mask.dst_ip, 0xFF, 16);
  }
  return sizeof(*s);
}

namespace {
// Shared by the TCP and UDP specs, which differ only in type. Ports are in host order; 0 means any
// port.
int set_ports(void* at, ibv_flow_spec_type type, const generic_flow_tuple_hw_rule* r) {
  ibv_flow_spec_tcp_udp* s = static_cast<ibv_flow_spec_tcp_udp*>(at);
  s->type = type;
  s->size = sizeof(*s);
  if (r->src_port != 0) {
    s->val.src_port = htons(r->src_port);
    // An exact-port mask, the same in either byte order.
    s->mask.src_port = 0xFFFF;
  }
  if (r->dst_port != 0) {
    s->val.dst_port = htons(r->dst_port);
    s->mask.dst_port = 0xFFFF;
  }
  return sizeof(*s);
}
}  // namespace

int __tarvex_mlx_rule_set_tcp(void* at, const generic_flow_tuple_hw_rule* r) { return set_ports(at, IBV_FLOW_SPEC_TCP, r); }
int __tarvex_mlx_rule_set_udp(void* at, const generic_flow_tuple_hw_rule* r) { return set_ports(at, IBV_FLOW_SPEC_UDP, r); }

// A flow with this spec drops what it matches instead of delivering it to its queue pair.
int __tarvex_mlx_rule_set_drop(void* at) {
  ibv_flow_spec_action_drop* s = static_cast<ibv_flow_spec_action_drop*>(at);
  s->type = IBV_FLOW_SPEC_ACTION_DROP;
  s->size = sizeof(*s);
  return sizeof(*s);
}

namespace {

// Builds the flow of one rule into `area`: 0, or the rule error.
int build_rule_flow(const hw_filtering_rule* rule, uint32_t port, uint8_t* area) {
  // Specs go in the order Ethernet, IP, layer 4, then drop; area must be zeroed, since unwritten
  // values and masks stay zero and so match anything.
  const generic_flow_tuple_hw_rule* r = &rule->rule_family.flow_tuple_rule;
  ibv_flow_attr* attr = reinterpret_cast<ibv_flow_attr*>(area);
  attr->type = tarvex_mlx_sniffer_mode ? IBV_FLOW_ATTR_SNIFFER : IBV_FLOW_ATTR_NORMAL;
  attr->priority = rule->priority;
  attr->port = static_cast<uint8_t>(port);
  size_t off = sizeof(ibv_flow_attr);
  int specs = 0;
  void* eth = area + off;
  off += __tarvex_mlx_rule_set_eth(eth);
  specs++;
  if (r->vlan_id != 0) __tarvex_mlx_rule_set_vlan(eth, r->vlan_id);
  if (r->ip_version == 4) {
    off += __tarvex_mlx_rule_set_ipv4(area + off, r);
    specs++;
  } else if (r->ip_version == 6) {
    off += __tarvex_mlx_rule_set_ipv6(area + off, r);
    specs++;
  }
  if (r->protocol != 0) {
    // A layer-4 spec needs the IP layer under it.
    if (r->ip_version != 4 && r->ip_version != 6) return -8;
    if (r->protocol == IPPROTO_TCP) {
      MLX_HW_DEBUG("[Mellanox] TCP Src Port = %u Dst Port = %u\n", r->src_port, r->dst_port);
      off += __tarvex_mlx_rule_set_tcp(area + off, r);
      specs++;
    } else if (r->protocol == IPPROTO_UDP) {
      MLX_HW_DEBUG("[Mellanox] UDP Src Port = %u Dst Port = %u\n", r->src_port, r->dst_port);
      off += __tarvex_mlx_rule_set_udp(area + off, r);
      specs++;
    }
  } else if (r->src_port != 0 || r->dst_port != 0) {
    return -9;
  }
  if (r->action == flow_drop_rule) {
    off += __tarvex_mlx_rule_set_drop(area + off);
    specs++;
  }
  attr->num_of_specs = static_cast<uint8_t>(specs);
  attr->size = static_cast<uint16_t>(off);
  return 0;
}

}  // namespace

// Installs one flow-tuple rule as a flow on a hash queue pair under the adapter lock. Returns -1
// for a wrong family, -2 for an unknown action, -4 when the id is taken or none is free, -5 with
// no receive side, -6 when the flow is refused, or the build error (-8, -9); on failure the id
// stays free.
int __tarvex_mlx_add_hw_rule(mlx_adapter* a, hw_filtering_rule* rule) {
  if (rule == nullptr || rule->rule_family_type != generic_flow_tuple_rule) return -1;
  const uint32_t action = rule->rule_family.flow_tuple_rule.action;
  if (action != flow_pass_rule && action != flow_drop_rule) return -2;

  pthread_mutex_lock(&a->lock);
  uint32_t id = rule->rule_id;
  // MLX_RULE_ID_ANY asks for the lowest free id, which is written back into rule.
  if (id == MLX_RULE_ID_ANY) {
    for (id = 0; id < MLX_RULE_ID_ANY && a->rules[id] != nullptr; id++) {
    }
    if (id == MLX_RULE_ID_ANY) {
      pthread_mutex_unlock(&a->lock);
      return -4;
    }
    rule->rule_id = static_cast<uint16_t>(id);
  } else if (a->rules[id] != nullptr) {
    pthread_mutex_unlock(&a->lock);
    return -4;
  }
  MLX_HW_DEBUG("[Mellanox] Configuring rule #%u\n", id);
  alignas(8) uint8_t area[kFlowAreaSize];
  memset(area, 0, sizeof(area));
  int result = build_rule_flow(rule, a->port_num, area);
  if (result == 0) {
    // Pass rules deliver through the IPv4 hash queue pair, or the single eth one in a one-queue
    // setup.
    ibv_qp* qp = a->rx_hash_qp[kIpv4Row] != nullptr ? a->rx_hash_qp[kIpv4Row] : a->rx_hash_qp[kEthRow];
    if (qp == nullptr) {
      result = -5;
    } else {
      a->rules[id] = ibv_create_flow(qp, reinterpret_cast<ibv_flow_attr*>(area));
      if (a->rules[id] == nullptr) result = -6;
    }
  }
  pthread_mutex_unlock(&a->lock);
  return result;
}

int tarvex_mlx_add_hw_rule(tarvex* ring, hw_filtering_rule* rule) { return __tarvex_mlx_add_hw_rule(adapter_of(ring), rule); }

// Takes no lock; callers hold a->lock. Returns -1 when the slot is empty.
int __tarvex_mlx_remove_hw_rule(mlx_adapter* a, uint16_t rule_id) {
  if (a->rules[rule_id] == nullptr) return -1;
  ibv_destroy_flow(a->rules[rule_id]);
  a->rules[rule_id] = nullptr;
  return 0;
}

int tarvex_mlx_remove_hw_rule(tarvex* ring, uint16_t rule_id) {
  mlx_adapter* a = adapter_of(ring);
  pthread_mutex_lock(&a->lock);
  const int r = __tarvex_mlx_remove_hw_rule(a, rule_id);
  pthread_mutex_unlock(&a->lock);
  return r;
}

// Removes every installed rule; the caller holds a->lock.
void __tarvex_mlx_flush_hw_rules(mlx_adapter* a) {
  for (uint32_t id = 0; id < MLX_NUM_HW_RULES; id++)
    if (a->rules[id] != nullptr) __tarvex_mlx_remove_hw_rule(a, static_cast<uint16_t>(id));
}

// Default drop removes the steering flows, leaving only pass rules to deliver; default pass
// restores them. Any other action returns -1.
int __tarvex_mlx_set_default_action(mlx_adapter* a, generic_default_action_type action) {
  if (action == default_drop) {
    if (tarvex_mlx_hw_filtering_debug_mode) printf("[Mellanox] Setting default to DROP\n");
    __tarvex_mlx_remove_promisc_rule(a);
    return 0;
  }
  if (action == default_pass) {
    if (tarvex_mlx_hw_filtering_debug_mode) printf("[Mellanox] Setting default to PASS\n");
    __tarvex_mlx_add_promisc_rule(a);
    return 0;
  }
  return -1;
}

int tarvex_mlx_set_default_hw_action(tarvex* ring, generic_default_action_type action) {
  if (action != default_pass && action != default_drop) return -1;
  mlx_adapter* a = adapter_of(ring);
  // The ring's flag is set before the lock and even if the flows fail.
  ring->promisc = action == default_pass ? 1 : 0;
  pthread_mutex_lock(&a->lock);
  const int r = __tarvex_mlx_set_default_action(a, action);
  a->filter_default_drop = 0;  // the application's choice from now on
  pthread_mutex_unlock(&a->lock);
  return r;
}

// ---- filters ---------------------------------------------------------------------------------

// A rule list the adapter can take as it stands: exact ports, and no field a flow cannot match
// (a field left out would widen the rule, letting through or dropping what the filter does not
// name).
int __tarvex_mlx_check_bpf_rules(const fexa_rule_list_item_t* list) {
  // Ports must be single values, and MAC, GTP, MPLS, byte matches and other protocols are refused,
  // since flows built here match none of them. An IPv6 address with a mask must use a full mask.
  static const uint8_t no_mac[6] = {0, 0, 0, 0, 0, 0};
  uint32_t n = 0;
  for (const fexa_rule_list_item_t* i = list; i != nullptr; i = i->next) {
    const fexa_rule_core_fields_t& f = i->fields;
    // Rule ids are 16-bit, so no more items than that.
    if (++n > 65535) return -1;
    if (f.sport_low != f.sport_high || f.dport_low != f.dport_high) return -1;
    if (memcmp(f.smac, no_mac, 6) != 0 || memcmp(f.dmac, no_mac, 6) != 0) return -1;
    // A VLAN with id 0 would add no VLAN match at all.
    if (f.gtp || f.mpls || f.byte_match != nullptr || (f.vlan && f.vlan_id == 0)) return -1;
    if (f.proto != 0 && f.proto != IPPROTO_TCP && f.proto != IPPROTO_UDP) return -1;
    if (f.ip_version == 6) {
      // IPv6 flows match whole addresses only.
      const fexa_ip_addr* masks[2] = {&f.shost_mask, &f.dhost_mask};
      const fexa_ip_addr* hosts[2] = {&f.shost, &f.dhost};
      for (int k = 0; k < 2; k++) {
        // An unset address, or a set one with no mask, needs no check; the set address is matched
        // whole either way.
        if (all_zero(hosts[k]->v6, 16) || all_zero(masks[k]->v6, 16)) continue;
        for (int b = 0; b < 16; b++)
          if (masks[k]->v6[b] != 0xFF) return -1;
      }
    }
  }
  return 0;
}

// Parses and converts a filter, then keeps the rule list for __tarvex_mlx_set_bpf_rules to
// install; nothing reaches the adapter here. Returns -1 for a filter the rules cannot express, -3
// when no list comes out, 0 otherwise.
int __tarvex_mlx_build_bpf_rules(mlx_adapter* a, const char* filter) {
  fexa_tree_t* tree = fexa_parse(filter, nullptr);
  if (tree == nullptr) return -1;
  int result = 0;
  if (!fexa_check_rules_constraints(tree, 0)) {
    fprintf(stderr, "FIlter not supported by hw rules, falling back to standard bpf\n");
    result = -1;
  } else {
    fexa_rule_list_item_t* list = fexa_generate_rules(tree);
    if (list == nullptr) {
      result = -3;
    } else if (__tarvex_mlx_check_bpf_rules(list) != 0) {
      fexa_rule_list_free(list);
      result = -1;
    } else {
      // The list and its default are stored together under the lock, as __tarvex_mlx_set_bpf_rules
      // reads them.
      pthread_mutex_lock(&a->lock);
      a->bpf_rules = list;
      a->bpf_default_pass = tree->default_pass;
      pthread_mutex_unlock(&a->lock);
    }
  }
  fexa_free(tree);
  return result;
}

namespace {

// Adds one hardware rule for a filter rule, with the next rule id.
int add_filter_rule(mlx_adapter* a, hw_filtering_rule* rule) {
  // __tarvex_mlx_set_bpf_rules resets the sequence to 0 after all rules were flushed, so the ids
  // 0, 1, 2, ... are free; a taken one would fail with -4.
  rule->rule_id = static_cast<uint16_t>(a->bpf_rules_seq++);
  return __tarvex_mlx_add_hw_rule(a, rule);
}

}  // namespace

// Turns one filter item into one or more hardware rules; swap exchanges source and destination for
// the reverse direction of a bidirectional item.
int __bpf_rule_to_mlx_rule(mlx_adapter* a, const fexa_rule_list_item_t* item, int swap) {
  const fexa_rule_core_fields_t& f = item->fields;
  hw_filtering_rule rule;
  memset(&rule, 0, sizeof(rule));
  rule.rule_family_type = generic_flow_tuple_rule;
  // A filter's list is read drop-first: a packet that a drop rule matches is dropped even when a
  // pass rule matches it too ("tcp and not port 80"). Flows of equal priority that overlap leave
  // the winner to the adapter, so drop rules get the lower number; both stay in front of the
  // steering flows.
  rule.priority = f.not_rule ? 0 : 1;
  generic_flow_tuple_hw_rule* r = &rule.rule_family.flow_tuple_rule;
  const fexa_ip_addr& s_host = swap ? f.dhost : f.shost;
  const fexa_ip_addr& s_mask = swap ? f.dhost_mask : f.shost_mask;
  const fexa_ip_addr& d_host = swap ? f.shost : f.dhost;
  const fexa_ip_addr& d_mask = swap ? f.shost_mask : f.dhost_mask;
  // Only the low bound is used; __tarvex_mlx_check_bpf_rules made it equal to the high bound.
  const uint16_t s_port = swap ? f.dport_low : f.sport_low;
  const uint16_t d_port = swap ? f.sport_low : f.dport_low;

  r->action = f.not_rule ? flow_drop_rule : flow_pass_rule;
  MLX_HW_DEBUG("[Mellanox] Adding %s rule", f.not_rule ? "DROP" : "PASS");
  if (f.vlan_id != 0) r->vlan_id = f.vlan_id;
  if (f.ip_version == 4) {
    r->ip_version = 4;
    if (s_host.v4 != 0) {
      // The filter library's fields are in network order; the rule takes host order, which
      // __tarvex_mlx_rule_set_ipv4 converts back.
      r->src_ip.v4 = ntohl(s_host.v4);
      if (s_mask.v4 != 0) r->src_ip_mask.v4 = ntohl(s_mask.v4);
      MLX_HW_DEBUG(" Src IP 0x%08X Mask 0x%08X", r->src_ip.v4, r->src_ip_mask.v4);
    }
    if (d_host.v4 != 0) {
      r->dst_ip.v4 = ntohl(d_host.v4);
      if (d_mask.v4 != 0) r->dst_ip_mask.v4 = ntohl(d_mask.v4);
      MLX_HW_DEBUG(" Dst IP 0x%08X Mask 0x%08X", r->dst_ip.v4, r->dst_ip_mask.v4);
    }
  } else if (f.ip_version == 6) {
    r->ip_version = 6;
    // No mask is copied: the check allowed only full IPv6 masks, and the spec matches whole
    // addresses.
    if (!all_zero(s_host.v6, 16)) memcpy(&r->src_ip.v6, s_host.v6, 16);
    if (!all_zero(d_host.v6, 16)) memcpy(&r->dst_ip.v6, d_host.v6, 16);
  }
  if (f.proto == IPPROTO_TCP || f.proto == IPPROTO_UDP) r->protocol = f.proto;
  if (s_port != 0) r->src_port = ntohs(s_port);
  if (d_port != 0) r->dst_port = ntohs(d_port);

  const bool ports_without_protocol = r->protocol == 0 && (r->src_port != 0 || r->dst_port != 0);
  // A flow's layer-4 spec needs the IP layer under it.
  const bool protocol_without_version = r->protocol != 0 && r->ip_version == 0;
  if (ports_without_protocol || protocol_without_version) {
    // One rule for each protocol and IP version the rule may mean.
    struct Variant {
      uint8_t protocol, ip_version;
    };
    const Variant any_version[] = {{IPPROTO_UDP, 4}, {IPPROTO_UDP, 6}, {IPPROTO_TCP, 4}, {IPPROTO_TCP, 6}};
    const Variant one_version[] = {{IPPROTO_UDP, r->ip_version}, {IPPROTO_TCP, r->ip_version}};
    const Variant each_version[] = {{r->protocol, 4}, {r->protocol, 6}};
    const Variant* variants = protocol_without_version ? each_version
                              : r->ip_version == 0     ? any_version
                                                       : one_version;
    // e.g. a port with neither protocol nor version gives four rules (UDP/4, UDP/6, TCP/4, TCP/6);
    // a protocol without version, or a port with a version, gives two.
    const int count = ports_without_protocol && r->ip_version == 0 ? 4 : 2;
    for (int v = 0; v < count; v++) {
      r->protocol = variants[v].protocol;
      r->ip_version = variants[v].ip_version;
      const int res = add_filter_rule(a, &rule);
      // Returns after the last variant or the first failure, so the add below runs only when no
      // expansion was needed.
      if (res != 0 || v == count - 1) {
        MLX_HW_DEBUG("%s\n", res == 0 ? ": OK" : ": FAILURE");
        return res;
      }
    }
  }
  const int res = add_filter_rule(a, &rule);
  MLX_HW_DEBUG("%s\n", res == 0 ? ": OK" : ": FAILURE");
  return res;
}

// Installs the list kept by __tarvex_mlx_build_bpf_rules: sets the filter's default, then adds
// each item. The list is taken and cleared under the lock so it is installed once, and freed
// afterwards whatever the result.
int __tarvex_mlx_set_bpf_rules(mlx_adapter* a) {
  pthread_mutex_lock(&a->lock);
  fexa_rule_list_item_t* list = a->bpf_rules;
  a->bpf_rules = nullptr;
  if (list == nullptr) {
    pthread_mutex_unlock(&a->lock);
    return 0;
  }
  __tarvex_mlx_set_default_action(a, a->bpf_default_pass ? default_pass : default_drop);
  // Records that the filter itself chose drop, so a later failed filter knows to restore the
  // steering flows.
  a->filter_default_drop = a->bpf_default_pass ? 0 : 1;
  // Released before adding rules, since __tarvex_mlx_add_hw_rule takes the lock itself.
  pthread_mutex_unlock(&a->lock);

  a->bpf_rules_seq = 0;
  int result = 0;
  // Stops at the first failure; rules already added stay installed.
  for (const fexa_rule_list_item_t* item = list; item != nullptr && result == 0; item = item->next) {
    if (__bpf_rule_to_mlx_rule(a, item, 0) != 0 || (item->bidirectional && __bpf_rule_to_mlx_rule(a, item, 1) != 0))
      result = -1;
  }
  fexa_rule_list_free(list);
  return result;
}

// Clears any pending list and every installed rule, then builds the new filter. On a disabled ring
// the list is kept in a->bpf_rules; on an enabled one it is installed now, and a failed install
// returns -4.
int tarvex_mlx_set_bpf_filter(tarvex* ring, char* filter) {
  mlx_adapter* a = adapter_of(ring);
  pthread_mutex_lock(&a->lock);
  fexa_rule_list_free(a->bpf_rules);
  a->bpf_rules = nullptr;
  __tarvex_mlx_flush_hw_rules(a);
  pthread_mutex_unlock(&a->lock);

  const int result = __tarvex_mlx_build_bpf_rules(a, filter);
  if (result != 0) {
    // No rule of the earlier filter is left: when that filter had turned the steering flows off,
    // turn them on again, or the adapter would deliver nothing to the software filter that takes
    // over (or to anyone, after a hard error).
    pthread_mutex_lock(&a->lock);
    if (a->filter_default_drop) {
      __tarvex_mlx_set_default_action(a, default_pass);
      a->filter_default_drop = 0;
    }
    pthread_mutex_unlock(&a->lock);
    return result;
  }
  if (!ring->enabled) return 0;
  return __tarvex_mlx_set_bpf_rules(a) != 0 ? -4 : 0;
}

}  // extern "C"

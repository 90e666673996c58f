// Filtering rules of the user-space kernel module and their evaluation on parsed packets.
#include "rules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tvx::usermod {
namespace {

// Sets errno and returns -1, so that each public method can report an error in the single return
// expression that the header's "0 or -1 with errno" convention asks for.
int fail(int e) {
  errno = e;
  return -1;
}

// Two exact rules are the same when these fields agree: VLAN, IP version, protocol, both whole
// 16-byte addresses and both ports. rule_action is not compared, so add() refuses a rule that
// differs only in its action, and remove() and exact_stats() find it anyway.
bool same_exact_rule(const hash_filtering_rule& a, const hash_filtering_rule& b) {
  return a.vlan_id == b.vlan_id && a.ip_version == b.ip_version && a.proto == b.proto &&
         std::memcmp(&a.host_peer_a, &b.host_peer_a, 16) == 0 && std::memcmp(&a.host_peer_b, &b.host_peer_b, 16) == 0 &&
         a.port_peer_a == b.port_peer_a && a.port_peer_b == b.port_peer_b;
}

// 1 forward, 0 drop, -1 go on with the next rule.
int verdict_of(uint32_t action) {
  // The stop-and-drop action gives 0. The three continue actions give -1. Every other value,
  // including one that is not known here, forwards the packet and stops the evaluation.
  switch (action) {
    case dont_forward_packet_and_stop_rule_evaluation:
      return 0;
    case execute_action_and_continue_rule_evaluation:
    case reflect_packet_and_continue_rule_evaluation:
    case bounce_packet_and_continue_rule_evaluation:
      return -1;
    default:
      return 1;
  }
}

bool addr_matches(const ip_addr& host, const ip_addr& mask, const ip_addr& value, uint8_t ip_version) {
  if (ip_version == 6) {
    for (int i = 0; i < 16; i++)
      if ((value.v6.s6_addr[i] & mask.v6.s6_addr[i]) != (host.v6.s6_addr[i] & mask.v6.s6_addr[i])) return false;
    return true;
  }
  return (value.v4 & mask.v4) == (host.v4 & mask.v4);
}

// A range of 0 to 0 accepts any port. A high bound below the low one is raised to it, so low 80
// with high 0 matches port 80 alone.
bool port_matches(uint16_t low, uint16_t high, uint16_t port) {
  if (low == 0 && high == 0) return true;
  if (high < low) high = low;
  return port >= low && port <= high;
}

// Each zero field of the rule is a wildcard. Interface, VLAN, EtherType and protocol are checked
// once, since they do not depend on direction.
bool wildcard_rule_matches(const filtering_rule& r, const pkt_parsing_info& p, int ifindex) {
  static const uint8_t no_mac[6] = {0};
  const auto& c = r.core_fields;
  if (c.if_index && c.if_index != ifindex) return false;
  if (c.vlan_id && c.vlan_id != p.vlan_id) return false;
  if (c.eth_type && c.eth_type != p.eth_type) return false;
  if (c.proto && c.proto != p.l3_proto) return false;
  // Checks one orientation of the packet. A rule MAC of all zeros accepts any MAC.
  auto one_way = [&](const uint8_t* smac, const uint8_t* dmac, const ip_addr& src, const ip_addr& dst, uint16_t sport,
                     uint16_t dport) {
    if (std::memcmp(c.smac, no_mac, 6) && std::memcmp(c.smac, smac, 6)) return false;
    if (std::memcmp(c.dmac, no_mac, 6) && std::memcmp(c.dmac, dmac, 6)) return false;
    return addr_matches(c.shost, c.shost_mask, src, p.ip_version) &&
           addr_matches(c.dhost, c.dhost_mask, dst, p.ip_version) && port_matches(c.sport_low, c.sport_high, sport) &&
           port_matches(c.dport_low, c.dport_high, dport);
  };
  if (one_way(p.smac, p.dmac, p.ip_src, p.ip_dst, p.l4_src_port, p.l4_dst_port)) return true;
  // A bidirectional rule is tried again with source and destination swapped, so that the reply
  // direction of a flow matches too.
  return r.bidirectional && one_way(p.dmac, p.smac, p.ip_dst, p.ip_src, p.l4_dst_port, p.l4_src_port);
}

// VLAN, protocol and IP version must be equal. The peers then match in either order, whatever the
// rule says.
bool exact_rule_matches(const hash_filtering_rule& r, const pkt_parsing_info& p) {
  if (r.vlan_id != p.vlan_id || r.proto != p.l3_proto || r.ip_version != p.ip_version) return false;
  auto same = [&](const ip_addr& a, const ip_addr& b) {
    return p.ip_version == 6 ? std::memcmp(&a, &b, 16) == 0 : a.v4 == b.v4;
  };
  if (same(r.host_peer_a, p.ip_src) && same(r.host_peer_b, p.ip_dst) && r.port_peer_a == p.l4_src_port &&
      r.port_peer_b == p.l4_dst_port)
    return true;
  return same(r.host_peer_a, p.ip_dst) && same(r.host_peer_b, p.ip_src) && r.port_peer_a == p.l4_dst_port &&
         r.port_peer_b == p.l4_src_port;
}

// The copy is cut to *len bytes and carries no terminating NUL. For example, "Hits: 42\n" is 9
// bytes, and a *len of 4 gets "Hits" with *len left at 4.
int hits_text(uint64_t hits, void* out, socklen_t* len) {
  const std::string text = "Hits: " + std::to_string(hits) + "\n";
  const socklen_t n = std::min<socklen_t>(*len, socklen_t(text.size()));
  std::memcpy(out, text.data(), n);
  *len = n;
  return 0;
}

// When the clock has gone back (now_s < last_hit_s), a rule never counts as idle. With idle_s 0,
// every other rule does.
bool idle_for(uint64_t last_hit_s, uint16_t idle_s, uint64_t now_s) {
  return now_s >= last_hit_s && now_s - last_hit_s >= idle_s;
}

}  // namespace

// The length alone picks the kind of rule. Any other size is refused with EINVAL.
int RuleSet::add(const void* val, socklen_t len, uint64_t now_s) {
  if (!val) return fail(EINVAL);
  if (len == sizeof(filtering_rule)) {
    filtering_rule r;
    std::memcpy(&r, val, sizeof(r));
    // The same id replaces the old wildcard rule, and its hit count and idle clock start again
    // from zero.
    wildcard_[r.rule_id] = {r, 0, now_s};
    return 0;
  }
  if (len == sizeof(hash_filtering_rule)) {
    hash_filtering_rule r;
    std::memcpy(&r, val, sizeof(r));
    if (find_exact(r)) return fail(EEXIST);
    exact_.push_back({r, 0, now_s});
    return 0;
  }
  return fail(EINVAL);
}

int RuleSet::remove(const void* val, socklen_t len) {
  if (!val) return fail(EINVAL);
  // A 2-byte payload is taken as a wildcard rule id.
  if (len == 2) {
    uint16_t id;
    std::memcpy(&id, val, 2);
    return wildcard_.erase(id) ? 0 : fail(ENOENT);
  }
  if (len == sizeof(hash_filtering_rule)) {
    hash_filtering_rule r;
    std::memcpy(&r, val, sizeof(r));
    auto it = std::find_if(exact_.begin(), exact_.end(), [&](const ExactRule& e) { return same_exact_rule(e.rule, r); });
    if (it == exact_.end()) return fail(ENOENT);
    exact_.erase(it);
    return 0;
  }
  return fail(EINVAL);
}

void RuleSet::purge_idle_wildcard(uint16_t idle_s, uint64_t now_s) {
  std::erase_if(wildcard_, [&](const auto& entry) { return idle_for(entry.second.last_hit_s, idle_s, now_s); });
}

void RuleSet::purge_idle_exact(uint16_t idle_s, uint64_t now_s) {
  std::erase_if(exact_, [&](const ExactRule& e) { return idle_for(e.last_hit_s, idle_s, now_s); });
}

const RuleSet::ExactRule* RuleSet::find_exact(const hash_filtering_rule& rule) const {
  for (const ExactRule& e : exact_)
    if (same_exact_rule(e.rule, rule)) return &e;
  return nullptr;
}

int RuleSet::wildcard_stats(uint16_t rule_id, void* out, socklen_t* len) const {
  auto it = wildcard_.find(rule_id);
  if (it == wildcard_.end()) return fail(ENOENT);
  return hits_text(it->second.hits, out, len);
}

int RuleSet::exact_stats(const hash_filtering_rule& rule, void* out, socklen_t* len) const {
  const ExactRule* e = find_exact(rule);
  return e ? hits_text(e->hits, out, len) : fail(ENOENT);
}

// A matching rule with a continue action still counts the hit and updates its time before the
// evaluation goes on. A later rule, or the default policy, then decides.
bool RuleSet::forwards(const pkt_parsing_info& p, int ifindex, uint64_t now_s) {
  for (ExactRule& e : exact_) {
    if (!exact_rule_matches(e.rule, p)) continue;
    e.hits++;
    e.last_hit_s = now_s;
    int verdict = verdict_of(e.rule.rule_action);
    if (verdict >= 0) return verdict == 1;
  }
  for (auto& [id, w] : wildcard_) {
    if (!wildcard_rule_matches(w.rule, p, ifindex)) continue;
    w.hits++;
    w.last_hit_s = now_s;
    int verdict = verdict_of(w.rule.rule_action);
    if (verdict >= 0) return verdict == 1;
  }
  return accept_by_default_;
}

}  // namespace tvx::usermod

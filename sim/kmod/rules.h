// A socket's filtering rules: wildcard rules (option 102 with a 232-byte filtering_rule, removed by
// id with option 103) and exact five-tuple rules (options 102 and 103 with a 72-byte
// hash_filtering_rule), the default policy (option 104), idle purges (options 109 and 125) and the
// per-rule hit counters read back by options 171 and 172.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <vector>

#include "tarvex.h"

namespace tvx::usermod {

class RuleSet {
 public:
  // Each returns 0 or -1 with errno; `now_s` is the wall-clock second, the clock of frame times.
  int add(const void* val, socklen_t len, uint64_t now_s);
  int remove(const void* val, socklen_t len);
  void set_default_accept(bool accept) { accept_by_default_ = accept; }
  // Removes the rules that matched no packet for at least `idle_s` seconds (a rule that never
  // matched counts from when it was added).
  void purge_idle_wildcard(uint16_t idle_s, uint64_t now_s);
  void purge_idle_exact(uint16_t idle_s, uint64_t now_s);

  // "Hits: <n>\n" of the rule, cut to *len bytes; *len becomes the length written.
  int wildcard_stats(uint16_t rule_id, void* out, socklen_t* len) const;
  int exact_stats(const hash_filtering_rule& rule, void* out, socklen_t* len) const;

  // Whether packets must be parsed and passed through forwards() at all.
  bool active() const { return !wildcard_.empty() || !exact_.empty() || !accept_by_default_; }

  // Exact rules first (either direction), then wildcard rules in id order; the first rule that
  // stops the evaluation decides, and without one the default policy does. Counts the hits.
  bool forwards(const pkt_parsing_info& p, int ifindex, uint64_t now_s);

 private:
  struct WildcardRule {
    filtering_rule rule;
    uint64_t hits = 0;
    uint64_t last_hit_s = 0;
  };
  struct ExactRule {
    hash_filtering_rule rule;
    uint64_t hits = 0;
    uint64_t last_hit_s = 0;
  };
  const ExactRule* find_exact(const hash_filtering_rule& rule) const;

  std::map<uint16_t, WildcardRule> wildcard_;  // evaluated in rule id order
  std::vector<ExactRule> exact_;
  bool accept_by_default_ = true;
};

}  // namespace tvx::usermod

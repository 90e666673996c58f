/*
 * Helpers for the flow table tests: packets described by their addresses and second, a driver that
 * runs the per-packet flow steps (lookup, timeouts, creation, counting, housekeeping cadence) over
 * a real table, an export recorder, and a script for the DPI library stand-in.
 */
#ifndef VELA_TEST_SUPPORT_H
#define VELA_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <stdio.h>

#include "dpi.h"
#include "lemra_script.h"
#include "vela_internal.h"

namespace vela_test {

inline uint32_t ip4(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

inline std::array<uint8_t, 16> ip6(const char *text) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, text, a.data());
  return a;
}

struct Packet {
  bool v6 = false;
  uint32_t saddr = 0, daddr = 0;
  std::array<uint8_t, 16> saddr6{}, daddr6{};
  uint16_t sport = 0, dport = 0;
  uint8_t proto = 6;
  uint16_t vlan = 0;
  int64_t sec = 0, usec = 0;
  uint32_t len = 100;
  uint8_t tcp_flags = 0;

  Packet reversed() const {
    Packet r = *this;
    std::swap(r.saddr, r.daddr);
    std::swap(r.saddr6, r.daddr6);
    std::swap(r.sport, r.dport);
    return r;
  }
  Packet at(int64_t second) const {
    Packet r = *this;
    r.sec = second;
    return r;
  }
};

inline Packet tcp4(const char *src, uint16_t sport, const char *dst, uint16_t dport, int64_t sec = 0) {
  Packet p;
  p.saddr = ip4(src);
  p.daddr = ip4(dst);
  p.sport = sport;
  p.dport = dport;
  p.sec = sec;
  return p;
}

inline Packet tcp6(const char *src, uint16_t sport, const char *dst, uint16_t dport, int64_t sec = 0) {
  Packet p;
  p.v6 = true;
  p.saddr6 = ip6(src);
  p.daddr6 = ip6(dst);
  p.sport = sport;
  p.dport = dport;
  p.sec = sec;
  return p;
}

/* Decoded form of a packet, as the packet decoder leaves it; owns the frame bytes it points at. */
struct Decoded {
  tarvex_vela_pcap_pkthdr hdr{};
  tarvex_vela_ext_pkthdr ext{};
  std::array<uint8_t, 128> frame{};
  tarvex_vela_packet_metadata m{};

  Decoded(const Packet &p, uint32_t mask) {
    hdr.ts.tv_sec = p.sec;
    hdr.ts.tv_usec = p.usec;
    hdr.caplen = hdr.len = p.len;
    const uint8_t dmac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, smac[6] = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
    memcpy(frame.data(), dmac, 6);
    memcpy(frame.data() + 6, smac, 6);
    m.hdr = &hdr;
    m.ext_hdr = &ext;
    m.data = frame.data();
    m.eth = frame.data();
    m.l3_offset = 14;
    m.l3 = frame.data() + 14;
    m.vlan_id = p.vlan;
    m.l4_proto = p.proto;
    m.sport = p.sport;
    m.dport = p.dport;
    m.tcp_flags = p.tcp_flags;
    if (p.v6) {
      frame[14] = 0x60;
      memcpy(frame.data() + 14 + 8, p.saddr6.data(), 16);
      memcpy(frame.data() + 14 + 24, p.daddr6.data(), 16);
      uint32_t s, d;
      memcpy(&s, p.saddr6.data() + 12, 4);
      memcpy(&d, p.daddr6.data() + 12, 4);
      m.addr_sum = s + d;
      m.ip_bytes = static_cast<uint16_t>(p.len - 14);
    } else {
      frame[14] = 0x45;
      m.is_ipv4 = 1;
      m.ip_version = 4;
      m.saddr = p.saddr;
      m.daddr = p.daddr;
      m.addr_sum = p.saddr + p.daddr;
      m.ip_bytes = static_cast<uint16_t>(p.len);
    }
    m.hash = m.l4_proto + m.vlan_id + m.addr_sum + 3u * m.sport + 3u * m.dport;
    m.bucket = m.hash & mask;
  }
};

inline tarvex_vela_flow *new_flow(const Packet &p, void *lemra_handle = nullptr, uint16_t user_bytes = 0) {
  Decoded d(p, 0);
  return tarvex_vela_flow_new(&d.m, lemra_handle, user_bytes);
}

struct Export {
  uint64_t id;
  uint32_t status;
  uint64_t pkts0, pkts1;
  bool slice;
};

/* Records every exported flow and releases it, as an application's export callback does. */
struct Recorder {
  std::vector<Export> exports;
  uint32_t list_calls = 0;

  static void on_flow(tarvex_vela_flow *flow, void *user) {
    static_cast<Recorder *>(user)->take(flow);
  }
  static void on_list(tarvex_vela_list *list, void *user) {
    auto *self = static_cast<Recorder *>(user);
    self->list_calls++;
    tarvex_vela_flow *flow;
    while ((flow = tarvex_vela_list_get_next(list)) != nullptr) self->take(flow);
  }
  void take(tarvex_vela_flow *flow) {
    const tarvex_vela_flow_value *v = tarvex_vela_flow_get_value(flow);
    exports.push_back({tarvex_vela_flow_get_id(flow), v->status, v->direction[0].pkts, v->direction[1].pkts,
                       flow->parent != nullptr});
    tarvex_vela_flow_free(flow);
  }
  size_t count_status(uint32_t status) const {
    size_t n = 0;
    for (const Export &e : exports) n += e.status == status;
    return n;
  }
};

/* Runs the per-packet flow steps over a table, one packet at a time, in packet time. */
struct Driver {
  tarvex_vela_table *table;
  Recorder recorder;

  explicit Driver(uint32_t max_flows, uint32_t idle = 0, uint32_t lifetime = 0, uint32_t flags = 0)
      : table(tarvex_vela_create_table(flags, max_flows, idle, lifetime, 0)) {
    tarvex_vela_set_flow_export_callback(table, Recorder::on_flow, &recorder);
  }
  ~Driver() { tarvex_vela_destroy_table(table); }
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  tarvex_vela_hash *hash_for(const Packet &p) const { return p.v6 ? table->ipv6_hash : table->ipv4_hash; }

  /* Lookup (with expiry on the way), timeouts, creation and counting; no housekeeping. */
  tarvex_vela_flow *account(const Packet &p, uint32_t *direction = nullptr) {
    tarvex_vela_hash *hash = hash_for(p);
    Decoded d(p, hash->mask);
    uint32_t now = static_cast<uint32_t>(p.sec);
    tarvex_vela_flow *flow = tarvex_vela_hash_find(table, hash, &d.m);
    if (flow != nullptr) flow = tarvex_vela_hash_check_timeouts(table, hash, flow, now);
    if (flow == nullptr) flow = tarvex_vela_hash_new_flow(table, hash, &d.m);
    if (flow != nullptr) tarvex_vela_flow_count_packet(flow, &d.m);
    if (direction != nullptr) *direction = d.m.direction;
    return flow;
  }

  /* One packet, followed by housekeeping on each new second or every million packets. */
  tarvex_vela_flow *feed(const Packet &p, uint32_t *direction = nullptr) {
    tarvex_vela_flow *flow = account(p, direction);
    uint32_t now = static_cast<uint32_t>(p.sec);
    if (--table->housekeeping_countdown == 0 || now != table->last_housekeeping) {
      tarvex_vela_housekeeping(table, now);
      table->housekeeping_countdown = TARVEX_VELA_HOUSEKEEPING_PACKETS;
    }
    return flow;
  }
};

/* Every process of these tests loads the scripted build of the DPI library stand-in: without a
 * script it behaves as the stand-in, with FakeDpi's script it answers as the test says. */
inline const bool scripted_dpi_library_named = [] {
  setenv("LEMRA_LIB_PATH", LEMRA_SCRIPTED_PATH, 1);
  return true;
}();

/* A scriptable DPI library: the scripted build of the stand-in with a script whose results are
 * chosen per call by the test; every release is counted. Results reach the flow table through the
 * loader and the bridge, as the real library's would; the values the flow table reads from a
 * flow's state are written into the state on every call that is given one. */
struct FakeDpi {
  static inline int handles_alive = 0;
  static inline int states_freed = 0;
  static inline int packets_seen = 0;
  static inline uint32_t protocols = 200;
  static inline uint32_t state_size = sizeof(lemra_flow_view) + 64;
  static inline tarvex_vela_l7_protocol detect{};
  static inline tarvex_vela_l7_protocol giveup{};
  static inline tarvex_vela_l7_protocol guess{};
  static inline uint8_t extra_possible = 0;
  static inline std::string host;
  static inline const char *url = nullptr;
  static inline uint16_t response_code = 0;
  static inline uint16_t query_type = 0;
  static inline uint8_t reply_code = 0;
  static inline std::array<uint8_t, 20> tls{};
  static inline uint16_t completing = 0;       /* the state's id completing a give-up result */
  static inline bool host_unterminated = false; /* a host name filling its field without NUL */
  static inline std::vector<std::array<uint32_t, 5>> guesses; /* protocol, saddr, sport, daddr, dport */
  static inline std::map<std::string, uint16_t> ids;             /* protocol names the library knows */
  static inline int load_result = 0;                             /* of both file loaders */
  static inline uint32_t protocols_after_load = 0;               /* 0: unchanged */
  static inline std::vector<std::string> loaded;                 /* paths handed to the loaders */

  static lemra_protocol result(const tarvex_vela_l7_protocol &l7) {
    lemra_protocol p{};
    p.master_protocol = l7.master_protocol;
    p.app_protocol = l7.app_protocol;
    p.category = l7.category;
    return p;
  }
  static void fill_state(void *state) {
    if (state == nullptr) return;
    auto *view = static_cast<lemra_flow_view *>(state);
    snprintf(view->host_name, sizeof(view->host_name), "%s", host.c_str());
    view->http_url = url;
    view->http_response_code = response_code;
    view->dns_query_type = query_type;
    view->dns_reply_code = reply_code;
    memcpy(view->tls_value, tls.data(), sizeof(view->tls_value));
    view->guessed_protocol = completing;
    if (host_unterminated) memset(view->host_name, 'a', sizeof(view->host_name));
  }

  static void *alloc_handle() {
    handles_alive++;
    return malloc(1);
  }
  static void free_handle(void *handle) {
    handles_alive--;
    free(handle);
  }
  static void *init_module(uint64_t) { return alloc_handle(); }
  static void enable_all(void *, const lemra_protocol_bitmask *) {}
  static void finalize(void *) {}
  static uint32_t num_protocols(void *) { return protocols; }
  static uint32_t flow_size() { return state_size; }
  static void free_state(void *state) {
    states_freed++;
    free(state);
  }
  static lemra_protocol process(void *, void *state, const uint8_t *, uint16_t, uint64_t, void *) {
    packets_seen++;
    fill_state(state);
    return result(detect);
  }
  static uint8_t extra(void *, void *state) {
    fill_state(state);
    return extra_possible;
  }
  static lemra_protocol give_up(void *, void *state, uint8_t, uint8_t *) {
    fill_state(state);
    return result(giveup);
  }
  static lemra_protocol guess_undetected(void *, void *state, uint8_t protocol, uint32_t saddr, uint16_t sport,
                                         uint32_t daddr, uint16_t dport) {
    fill_state(state);
    guesses.push_back({protocol, saddr, sport, daddr, dport});
    return result(guess);
  }
  static const char *name(void *, lemra_protocol p, char *buffer, uint32_t size) {
    snprintf(buffer, size, "P%u.%u", p.master_protocol, p.app_protocol);
    return buffer;
  }
  static uint16_t protocol_id(void *, const char *name) {
    auto it = ids.find(name);
    return it == ids.end() ? 0 : it->second;
  }
  static int load_protocols(void *, const char *path) {
    loaded.push_back(path);
    if (load_result >= 0 && protocols_after_load != 0) protocols = protocols_after_load;
    return load_result;
  }
  static int load_categories(void *, const char *path, void *) {
    loaded.push_back(path);
    return load_result;
  }

  static const lemra_script *script() {
    static const lemra_script s = [] {
      lemra_script t;
      t.lemra_init_detection_module = init_module;
      t.lemra_set_protocol_detection_bitmask2 = enable_all;
      t.lemra_finalize_initialization = finalize;
      t.lemra_exit_detection_module = free_handle;
      t.lemra_get_num_supported_protocols = num_protocols;
      t.lemra_detection_get_sizeof_lemra_flow_struct = flow_size;
      t.lemra_free_flow = free_state;
      t.lemra_detection_process_packet = process;
      t.lemra_extra_dissection_possible = extra;
      t.lemra_detection_giveup = give_up;
      t.lemra_guess_undetected_protocol = guess_undetected;
      t.lemra_protocol2name = name;
      t.lemra_get_proto_by_name = protocol_id;
      t.lemra_load_protocols_file = load_protocols;
      t.lemra_load_categories_file = load_categories;
      return t;
    }();
    return &s;
  }

  /* Installs the script with a clean state and makes sure the library is loaded; the stand-in's
   * own behaviour comes back on destruction. */
  FakeDpi() {
    handles_alive = states_freed = packets_seen = 0;
    protocols = 200;
    state_size = sizeof(lemra_flow_view) + 64;
    detect = giveup = guess = {};
    extra_possible = 0;
    host.clear();
    url = nullptr;
    response_code = query_type = 0;
    reply_code = 0;
    tls = {};
    completing = 0;
    host_unterminated = false;
    guesses.clear();
    ids.clear();
    load_result = 0;
    protocols_after_load = 0;
    loaded.clear();
    lemra_script_install(script());
    if (tarvex_vela_dpi_init() != 0) abort();
  }
  ~FakeDpi() { lemra_script_install(nullptr); }
  FakeDpi(const FakeDpi &) = delete;
  FakeDpi &operator=(const FakeDpi &) = delete;
};

} /* namespace vela_test */

#endif /* VELA_TEST_SUPPORT_H */

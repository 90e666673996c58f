/*
 * Helpers for the flow table tests: packets described by their addresses and second, built into
 * real frames and decoded by the library's own decoder; a driver that runs them through the
 * library's flow step or through tarvex_vela_process over a real table; an export recorder; and a
 * script for the DPI library stand-in.
 */
#ifndef VELA_TEST_SUPPORT_H
#define VELA_TEST_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dpi.h"
#include "frames.h"
#include "lemra_script.h"
#include "vela_internal.h"

namespace vela_test {

using frames::ip4;
using frames::ip6;

struct Packet {
  bool v6 = false;
  uint32_t saddr = 0, daddr = 0;
  std::array<uint8_t, 16> saddr6{}, daddr6{};
  uint16_t sport = 0, dport = 0; /* ICMP: dport is type * 256 + code */
  uint8_t proto = 6;
  uint16_t vlan = 0;
  int64_t sec = 0, usec = 0;
  uint32_t len = 100; /* on the wire; the frame carries the headers only */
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

inline Packet tcp_ports(uint16_t sport, uint16_t dport, int64_t sec) {
  Packet p;
  p.sport = sport;
  p.dport = dport;
  p.sec = sec;
  return p;
}

inline Packet tcp4(const char *src, uint16_t sport, const char *dst, uint16_t dport, int64_t sec = 0) {
  Packet p = tcp_ports(sport, dport, sec);
  p.saddr = ip4(src);
  p.daddr = ip4(dst);
  return p;
}

inline Packet tcp6(const char *src, uint16_t sport, const char *dst, uint16_t dport, int64_t sec = 0) {
  Packet p = tcp_ports(sport, dport, sec);
  p.v6 = true;
  p.saddr6 = ip6(src);
  p.daddr6 = ip6(dst);
  return p;
}

inline constexpr frames::Mac kPacketDmac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr frames::Mac kPacketSmac = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

/* The packet's Ethernet frame, headers only. */
inline frames::Bytes frame_of(const Packet &p) {
  frames::Bytes l4;
  if (p.proto == 6)
    l4 = frames::tcp(p.sport, p.dport, 1, 0, p.tcp_flags);
  else if (p.proto == 17)
    l4 = frames::udp(p.sport, p.dport, {});
  else if (p.proto == 1 || p.proto == 58)
    l4 = frames::icmp(static_cast<uint8_t>(p.dport >> 8), static_cast<uint8_t>(p.dport));
  const uint16_t type = p.v6 ? 0x86DD : 0x0800;
  const frames::EthFields macs{.dst = kPacketDmac, .src = kPacketSmac};
  frames::Bytes frame = p.vlan != 0 ? frames::eth(type, {p.vlan}, macs) : frames::eth(type, {}, macs);
  return frame + (p.v6 ? frames::ipv6(p.saddr6, p.daddr6, p.proto, l4) : frames::ipv4(p.saddr, p.daddr, p.proto, l4));
}

/* A small table for decoding packets that no test table is at hand for. */
inline tarvex_vela_table *scratch_table() {
  static const std::unique_ptr<tarvex_vela_table, void (*)(tarvex_vela_table *)> table(
      tarvex_vela_create_table(0, 1024, 0, 0, 0), tarvex_vela_destroy_table);
  return table.get();
}

/* A packet as tarvex_vela_process sees it after decoding: its frame decoded by the library into
 * the table's metadata, copied here. Owns the frame and headers the metadata points at. */
struct Decoded {
  tarvex_vela_pcap_pkthdr hdr{};
  tarvex_vela_ext_pkthdr ext{};
  frames::Bytes frame;
  tarvex_vela_packet_metadata m{};

  explicit Decoded(const Packet &p, tarvex_vela_table *table = scratch_table()) : frame(frame_of(p)) {
    hdr.ts.tv_sec = p.sec;
    hdr.ts.tv_usec = p.usec;
    hdr.caplen = static_cast<uint32_t>(frame.size());
    hdr.len = p.len;
    if (!tarvex_vela_decode_packet(table, frame.data(), &hdr, &ext)) {
      fprintf(stderr, "vela_test::Decoded: the decoder refused the frame of a packet description\n");
      abort();
    }
    m = table->metadata;
  }
  Decoded(const Decoded &) = delete;
  Decoded &operator=(const Decoded &) = delete;
};

inline tarvex_vela_flow *new_flow(const Packet &p, void *lemra_handle = nullptr, uint16_t user_bytes = 0) {
  Decoded d(p);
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

/* Feeds packets to a table, one at a time, in packet time, through the library's own steps. */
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

  /* The flow step alone (lookup with expiry on the way, timeouts, creation, counting); no
   * housekeeping. */
  tarvex_vela_flow *account(const Packet &p, uint32_t *direction = nullptr) {
    Decoded d(p, table);
    tarvex_vela_flow *flow = tarvex_vela_account_packet(table, &d.m, nullptr);
    if (direction != nullptr) *direction = d.m.direction;
    return flow;
  }

  /* The whole of tarvex_vela_process: the flow step, then housekeeping on each new second or
   * every million packets. */
  tarvex_vela_flow *feed(const Packet &p, uint32_t *direction = nullptr) {
    const frames::Bytes frame = frame_of(p);
    tarvex_vela_pcap_pkthdr hdr{};
    hdr.ts.tv_sec = p.sec;
    hdr.ts.tv_usec = p.usec;
    hdr.caplen = static_cast<uint32_t>(frame.size());
    hdr.len = p.len;
    const tarvex_vela_ext_pkthdr ext{};
    tarvex_vela_process(table, frame.data(), &hdr, &ext);
    if (direction != nullptr) *direction = table->metadata.direction;
    return table->current_flow;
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

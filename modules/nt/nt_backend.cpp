// The Napatech back end's open, enable, filter, direction, close and small operations, with the
// NTPL commands that assign ports to the handle's stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fexa.h"
#include "kport.h"
#include "nt_internal.h"
#include "nt_test_api.h"
#include "tarvex_backend.h"
#include "tarvex_mod.h"

using namespace tvx::nt;

extern "C" {
int _tarvex_exec_napatech_cmd(void* context, const char* command);
int __tarvex_nt_check_ports(tarvex_nt_priv* priv);
int __tarvex_nt_get_new_stream_id(int first_port);
void __tarvex_nt_delete_ntpl_rules(tarvex_nt_priv* priv);
int __tarvex_nt_set_ip_rules(tarvex_nt_priv* priv, const fexa_rule_list_item_t* rules);
}

namespace {

constexpr int kMaxFilterRules = 63;

void report(const char* format, int status) {
  char text[80];
  std::fprintf(stderr, format, explain(status, text, sizeof text));
}

int set_option(tarvex* ring, int option, const void* value, socklen_t length) {
  return tvx::kport().setsockopt(ring->fd, 0, option, value, length);
}

// An information stream of the library, closed when it goes out of scope.
class InfoStream {
 public:
  ~InfoStream() {
    if (stream_ != nullptr) fn<NT_InfoClose_t>(kInfoClose)(stream_);
  }
  // Prints "NT_InfoOpen() failed: %s\n" on failure.
  bool open(const char* name) {
    const int status = fn<NT_InfoOpen_t>(kInfoOpen)(&stream_, name);
    if (status == NT_SUCCESS) return true;
    stream_ = nullptr;
    report("NT_InfoOpen() failed: %s\n", status);
    return false;
  }
  int read(NtInfo_t* info) { return fn<NT_InfoRead_t>(kInfoRead)(stream_, info); }
  // Prints "NT_InfoRead() failed: %s\n" on failure.
  bool read_reported(NtInfo_t* info) {
    const int status = read(info);
    if (status == NT_SUCCESS) return true;
    report("NT_InfoRead() failed: %s\n", status);
    return false;
  }
  NtInfoStream_t release() {
    NtInfoStream_t s = stream_;
    stream_ = nullptr;
    return s;
  }

 private:
  NtInfoStream_t stream_ = nullptr;
};

// Runs "Assign[StreamId=%d] = Port == %d" for every port: 0, or -1 at the first refusal.
int assign_ports(tarvex_nt_priv* p) {
  for (int i = 0; i < p->num_ports; i++) {
    char command[64];
    std::snprintf(command, sizeof command, "Assign[StreamId=%d] = Port == %d", p->stream_id, p->ports[i]);
    if (_tarvex_exec_napatech_cmd(p, command) != 0) return -1;
  }
  return 0;
}

// Closes what the receive part of enable opened, and deletes what it assigned.
void undo_receive_part(tarvex_nt_priv* p) {
  if (p->stat_stream != nullptr) fn<NT_StatClose_t>(kStatClose)(p->stat_stream);
  p->stat_stream = nullptr;
  if (p->rx_stream != nullptr) fn<NT_NetRxClose_t>(kNetRxClose)(p->rx_stream);
  p->rx_stream = nullptr;
  if (p->num_ports > 0) {
    __tarvex_nt_delete_ntpl_rules(p);
    if (p->config_stream != nullptr) fn<NT_ConfigClose_t>(kConfigClose)(p->config_stream);
    p->config_stream = nullptr;
  }
}

// Releases the receive buffers the handle still holds, so that no segment or packet buffer is
// left with the library when its stream closes.
void release_held(tarvex_nt_priv* p) {
  auto release = fn<NT_NetRxRelease_t>(kNetRxRelease);
  for (uint8_t i = 0; i < p->num_held_buffers; i++) release(p->rx_stream, p->held_buffers[i]);
  p->num_held_buffers = 0;
  if (p->segment_held) release(p->rx_stream, p->current_segment);
  p->segment_held = 0;
  p->current_segment = nullptr;
  p->chunk_in_hand = 0;
}

int activate(tarvex* ring) {
  const uint8_t value = 0;
  return set_option(ring, TARVEX_OPT_ACTIVATE_RING, &value, sizeof value);
}

// Host buffer allowance from TARVEX_PACKET_CAPTURE_PRIO, -1 when not given.
int host_buffer_allowance(tarvex_nt_priv* p) {
  const char* text = std::getenv("TARVEX_PACKET_CAPTURE_PRIO");
  if (text == nullptr) return -1;
  long allowance = std::strtol(text, nullptr, 10);
  if (allowance < 0) allowance = -1;
  if (allowance > 100) allowance = 100;
  std::fprintf(stderr, "Napatech Host Buffer Allowance set to %d\n", static_cast<int>(allowance));
  p->capture_priority_set = 1;
  return static_cast<int>(allowance);
}

// The commands of one filter that could not be written or that the adapter refused.
struct RuleProgramming {
  tarvex_nt_priv* priv;
  int failures;
};

int run_macro_command(void* context, const char* command) {
  auto* r = static_cast<RuleProgramming*>(context);
  const int status = _tarvex_exec_napatech_cmd(r->priv, command);
  // A macro the adapter already knows from an earlier filter is as good as a new one.
  if (status != 0 && static_cast<uint32_t>(status) != NT_STATUS_NTPL_EXISTS) r->failures++;
  return status;
}

int run_rule_command(void* context, const char* command) {
  auto* r = static_cast<RuleProgramming*>(context);
  const int status = _tarvex_exec_napatech_cmd(r->priv, command);
  if (status != 0) r->failures++;
  return status;
}

// Every id the handle created is recorded, so that close deletes all of them: the first 32 in the
// block, the rest in a list that grows as needed.
bool record_ntpl_id(tarvex_nt_priv* p, int32_t id) {
  if (p->num_ntpl_ids < TARVEX_NT_MAX_NTPL_IDS) {
    p->ntpl_ids[p->num_ntpl_ids++] = id;
    return true;
  }
  if (p->num_more_ntpl_ids == p->more_ntpl_ids_room) {
    const uint32_t room = p->more_ntpl_ids_room != 0 ? p->more_ntpl_ids_room * 2 : 64;
    auto* grown = static_cast<int32_t*>(std::realloc(p->more_ntpl_ids, room * sizeof(int32_t)));
    if (grown == nullptr) return false;
    p->more_ntpl_ids = grown;
    p->more_ntpl_ids_room = room;
  }
  p->more_ntpl_ids[p->num_more_ntpl_ids++] = id;
  return true;
}

bool holds_drop_rule(const fexa_rule_list_item_t* rules) {
  for (const fexa_rule_list_item_t* r = rules; r != nullptr; r = r->next)
    if (r->fields.not_rule) return true;
  return false;
}

bool rules_fit(const fexa_rule_list_item_t* rules) {
  int count = 0;
  for (const fexa_rule_list_item_t* r = rules; r != nullptr; r = r->next) {
    const fexa_rule_core_fields_t& f = r->fields;
    if (f.sport_low != f.sport_high || f.dport_low != f.dport_high) return false;
    if (++count > kMaxFilterRules) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// ---- NTPL ----------------------------------------------------------------------------------

int _tarvex_exec_napatech_cmd(void* context, const char* command) {
  auto* p = static_cast<tarvex_nt_priv*>(context);
  // Only handles with ports of their own open a configuration stream.
  if (p->config_stream == nullptr) return -1;
  NtNtplInfo_t info{};
  const int status = fn<NT_NTPL_t>(kNTPL)(p->config_stream, command, &info, 0);
  if (status == NT_SUCCESS) {
    if (info.ntpl_id == 0) return 0;
    if (record_ntpl_id(p, static_cast<int32_t>(info.ntpl_id))) return 0;
    // An assignment the handle cannot record would outlive it in the adapter: take it back.
    char undo[32];
    std::snprintf(undo, sizeof undo, "Delete = %u", info.ntpl_id);
    NtNtplInfo_t ignored{};
    fn<NT_NTPL_t>(kNTPL)(p->config_stream, undo, &ignored, 0);
    std::fprintf(stderr, "[NAPATECH] NT_NTPL() failed [%s][out of memory]\n", command);
    return -1;
  }
  if (static_cast<uint32_t>(status) == NT_STATUS_NTPL_EXISTS) return status;
  char text[128];
  std::fprintf(stderr, "[NAPATECH] NT_NTPL() failed [%s][%s]\n", command, explain(status, text, sizeof text));
  return -1;
}

void __tarvex_nt_delete_ntpl_rules(tarvex_nt_priv* p) {
  auto remove = [p](int32_t id) {
    char command[32];
    std::snprintf(command, sizeof command, "Delete = %d", id);
    _tarvex_exec_napatech_cmd(p, command);
  };
  // Deletions create nothing, so the lists do not change under the loops; they are emptied after.
  for (uint8_t i = 0; i < p->num_ntpl_ids; i++) remove(p->ntpl_ids[i]);
  for (uint32_t i = 0; i < p->num_more_ntpl_ids; i++) remove(p->more_ntpl_ids[i]);
  p->num_ntpl_ids = 0;
  p->num_more_ntpl_ids = 0;
}

// The macro definitions, then one assignment per rule (and its mirror) and port; the number of
// commands that failed.
int __tarvex_nt_set_ip_rules(tarvex_nt_priv* p, const fexa_rule_list_item_t* rules) {
  RuleProgramming programming{p, 0};
  bpf_init_napatech_rules(static_cast<uint8_t>(p->stream_id), &programming, run_macro_command);
  for (const fexa_rule_list_item_t* rule = rules; rule != nullptr; rule = rule->next) {
    for (int i = 0; i < p->num_ports; i++) {
      char buffer[1024];
      if (bpf_rule_to_napatech(static_cast<uint8_t>(p->stream_id), static_cast<uint8_t>(p->ports[i]), &programming,
                               buffer, sizeof buffer, rule, run_rule_command) != 0)
        programming.failures++;
    }
  }
  return programming.failures;
}

// ---- ports and streams -----------------------------------------------------------------------

int __tarvex_nt_check_ports(tarvex_nt_priv* p) {
  InfoStream info;
  if (!info.open("CONFIG")) return -1;
  for (int i = 0; i < p->num_ports; i++) {
    NtInfo_t query{};
    query.cmd = NT_INFO_CMD_READ_PORT;
    query.u.port.port_no = static_cast<uint32_t>(p->ports[i]);
    if (!info.read_reported(&query)) return -1;
    const int32_t adapter = static_cast<int32_t>(query.u.port.adapter_no);
    if (i == 0)
      p->adapter_no = adapter;
    else if (adapter != p->adapter_no)
      return -1;
  }
  return 0;
}

int __tarvex_nt_get_new_stream_id(int first_port) {
  InfoStream info;
  if (!info.open("CONFIG")) return -1;
  NtInfo_t query{};
  query.cmd = NT_INFO_CMD_READ_STREAMS;
  if (!info.read_reported(&query)) return -1;
  bool in_use[NT_MAX_STREAMS] = {};
  const uint32_t count = query.u.streams.count < NT_MAX_STREAMS ? query.u.streams.count : NT_MAX_STREAMS;
  for (uint32_t i = 0; i < count; i++)
    if (query.u.streams.stream_ids[i] < NT_MAX_STREAMS) in_use[query.u.streams.stream_ids[i]] = true;
  if (!in_use[first_port]) return first_port;
  for (int id = 0; id < 255; id++)
    if (!in_use[id]) return id;
  return -1;
}

int __tarvex_nt_read_speed(tarvex_nt_priv* p) {
  InfoStream info;
  if (!info.open("CONFIG")) return -1;
  int32_t fastest = 0;
  const int count = p->num_ports > 0 ? p->num_ports : 1;
  for (int i = 0; i < count; i++) {
    NtInfo_t query{};
    query.cmd = NT_INFO_CMD_READ_PORT_SPEED;
    query.u.port_speed.port_no = static_cast<uint32_t>(p->num_ports > 0 ? p->ports[i] : 0);
    if (!info.read_reported(&query)) return -1;
    int32_t mbps = 0;
    switch (query.u.port_speed.speed_code) {
      case NT_LINK_SPEED_10M: mbps = 10; break;
      case NT_LINK_SPEED_100M: mbps = 100; break;
      case NT_LINK_SPEED_1G: mbps = 1000; break;
      case NT_LINK_SPEED_10G: mbps = 10000; break;
      case NT_LINK_SPEED_40G: mbps = 40000; break;
      case NT_LINK_SPEED_100G: mbps = 100000; break;
      default: break;
    }
    if (mbps > fastest) fastest = mbps;
  }
  p->link_speed = fastest;
  return 0;
}

// ---- open ----------------------------------------------------------------------------------

void tarvex_nt_close(tarvex* ring);

}  // extern "C"

namespace {

// Packet mode: the library hands out one packet at a time.
constexpr tarvex_ops kPacketModeOps = {
    .close = tarvex_nt_close,
    .stats = tarvex_nt_stats,
    .recv = tarvex_nt_recv_pkt,
    .set_poll_watermark = tarvex_nt_set_poll_watermark,
    .set_poll_duration = tarvex_nt_set_poll_duration,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .send = tarvex_nt_send,
    .set_direction = tarvex_nt_set_direction,
    .set_socket_mode = tarvex_mod_set_socket_mode,
    .poll = tarvex_nt_poll,
    .get_bound_device_ifindex = tarvex_nt_get_bound_device_ifindex,
    .enable_ring = tarvex_nt_enable_ring,
    .set_bpf_filter = tarvex_nt_set_bpf_filter,
    .set_bound_dev_name = tarvex_mod_set_bound_dev_name,
    .get_interface_speed = tarvex_nt_get_interface_speed,
};

// Chunk mode: the library hands out segments, which receive walks packet by packet or passes on
// whole.
constexpr tarvex_ops kChunkModeOps = [] {
  tarvex_ops ops = kPacketModeOps;
  ops.recv = tarvex_nt_recv_chunk_pkt;
  ops.recv_chunk = tarvex_nt_recv_chunk;
  ops.recv_burst = tarvex_nt_recv_chunk_burst;
  return ops;
}();

// The handle reads segments from here on: the chunk mode's table replaces the packet mode's whole.
void enter_chunk_mode(tarvex* ring) {
  ring->chunk_mode_enabled = 1;
  tarvex_install_ops(ring, &kChunkModeOps);
}

// Undoes a failed open: the core frees the handle without calling close.
int fail_open(tarvex* ring) {
  std::free(ring->priv_data);
  ring->priv_data = nullptr;
  if (ring->fd >= 0) tvx::kport().close(ring->fd);
  ring->fd = -1;
  return -1;
}

}  // namespace

namespace tvx::nt::testing {
const tarvex_ops& packet_mode_ops() { return kPacketModeOps; }
const tarvex_ops& chunk_mode_ops() { return kChunkModeOps; }
}  // namespace tvx::nt::testing

extern "C" {

int tarvex_nt_open(tarvex* ring) {
  if (nt_initialized_ok == 0) _tarvex_nt_init();
  if (nt_initialized_ok < 0) return TARVEX_ERR_VENDOR_LIBRARY;

  // The open flags ask for chunk mode; otherwise enable learns whether the adapter serves packets.
  tarvex_install_ops(ring, ring->chunk_mode_enabled ? &kChunkModeOps : &kPacketModeOps);

  ring->fd = tvx::kport().socket();
  if (ring->fd < 0) {
    ring->fd = -1;
    return -1;
  }
  auto* p = static_cast<tarvex_nt_priv*>(std::calloc(1, sizeof(tarvex_nt_priv)));
  if (p == nullptr) return fail_open(ring);
  ring->priv_data = p;
  if (init_once() != 0) return fail_open(ring);

  DeviceName name;
  if (!parse_device_name(ring->device_name, &name)) return fail_open(ring);
  if (name.stream) {
    p->stream_id = name.stream_id;
  } else {
    std::memcpy(p->ports, name.ports, sizeof p->ports);
    p->num_ports = name.num_ports;
    if (__tarvex_nt_check_ports(p) != 0) return fail_open(ring);
    p->stream_id = __tarvex_nt_get_new_stream_id(p->ports[0]);
    if (p->stream_id < 0) return fail_open(ring);
  }
  __tarvex_nt_read_speed(p);
  ring->poll_duration = 500;
  return 0;
}

// ---- enable --------------------------------------------------------------------------------

int tarvex_nt_enable_ring(tarvex* ring) {
  tarvex_nt_priv* p = priv_of(ring);
  const int allowance = host_buffer_allowance(p);
  if (ring->enabled) return 0;

  if (ring->mode != send_only_mode) {
    if (p->num_ports > 0) {
      if (fn<NT_ConfigOpen_t>(kConfigOpen)(&p->config_stream, "ConfigStream") != NT_SUCCESS) {
        p->config_stream = nullptr;
        std::fprintf(stderr, "NT_ConfigOpen() failed\n");
        return -1;
      }
      if (!p->filter_rules_set && assign_ports(p) != 0) {
        undo_receive_part(p);
        return -1;
      }
    }
    auto rx_open = fn<NT_NetRxOpen_t>(kNetRxOpen);
    const uint32_t stream = static_cast<uint32_t>(p->stream_id);
    int status;
    if (ring->chunk_mode_enabled) {
      status = rx_open(&p->rx_stream, "RxStream", NT_NET_INTERFACE_SEGMENT, stream, allowance);
    } else {
      status = rx_open(&p->rx_stream, "RxStream", NT_NET_INTERFACE_PACKET, stream, allowance);
      if (status != NT_SUCCESS) {
        // An adapter that hands out segments only is read chunk by chunk.
        enter_chunk_mode(ring);
        status = rx_open(&p->rx_stream, "RxStream", NT_NET_INTERFACE_SEGMENT, stream, allowance);
      }
    }
    if (status != NT_SUCCESS) {
      p->rx_stream = nullptr;
      report("NT_NetRxOpen() failed: %s\n", status);
      undo_receive_part(p);
      return -1;
    }
    status = fn<NT_StatOpen_t>(kStatOpen)(&p->stat_stream, "RxStats");
    if (status != NT_SUCCESS) {
      p->stat_stream = nullptr;
      report("NT_StatOpen() failed: %s\n", status);
      undo_receive_part(p);
      return -1;
    }
    NtStatistics_t clear{};
    clear.cmd = NT_STATISTICS_READ_CMD_USAGE;
    clear.poll = 0;
    clear.clear = 1;
    fn<NT_StatRead_t>(kStatRead)(p->stat_stream, &clear);

    if (ring->mode == recv_only_mode) {
      ring->enabled = 1;
      if (activate(ring) == 0) return 0;
      ring->enabled = 0;
      undo_receive_part(p);
      return -1;
    }
  }

  // The adapter must answer before its transmit stream is opened.
  {
    InfoStream info;
    NtInfo_t query{};
    query.cmd = NT_INFO_CMD_READ_ADAPTER;
    query.u.adapter.adapter_no = static_cast<uint32_t>(p->adapter_no);
    if (!info.open("InfoStream") || !info.read_reported(&query)) {
      if (ring->mode != send_only_mode) undo_receive_part(p);
      return -1;
    }
  }
  const uint64_t port_mask = uint64_t{1} << p->ports[0];
  const int status = fn<NT_NetTxOpen_t>(kNetTxOpen)(&p->tx_stream, "TxStream", port_mask, static_cast<uint32_t>(-1), 0);
  if (status != NT_SUCCESS) {
    p->tx_stream = nullptr;
    char text[80];
    std::fprintf(stderr, "NT_NetTxOpen() failed (0x%08X): %s\n", static_cast<unsigned>(status),
                 explain(status, text, sizeof text));
    if (ring->mode != send_only_mode) undo_receive_part(p);
    return -1;
  }
  ring->enabled = 1;
  if (activate(ring) == 0) return 0;
  ring->enabled = 0;
  fn<NT_NetTxClose_t>(kNetTxClose)(p->tx_stream);
  p->tx_stream = nullptr;
  if (ring->mode != send_only_mode) undo_receive_part(p);
  return -1;
}

// ---- filter --------------------------------------------------------------------------------

// Every check comes before the handle's assignments change, so a refused filter leaves them as
// they were. A filter the adapter takes only in part would select less than asked for: then the
// plain port assignments come back and the core filters in user space (-1).
int tarvex_nt_set_bpf_filter(tarvex* ring, char* filter) {
  tarvex_nt_priv* p = priv_of(ring);
  // A stream handle has no ports to assign and no configuration stream, and a send-only handle
  // receives nothing: the core filters in user space.
  if (p->num_ports == 0 || ring->mode == send_only_mode) return -1;

  fexa_tree_t* tree = fexa_parse(filter, nullptr);
  if (tree == nullptr) return -1;
  if (!fexa_check_rules_constraints(tree, 0)) {
    fexa_free(tree);
    return -1;
  }
  fexa_rule_list_item_t* rules = fexa_generate_rules(tree);
  if (rules == nullptr) {
    fexa_free(tree);
    return -3;
  }
  // NTPL assigns what a rule matches; it has no assignment that drops what a negated primitive
  // matches.
  if (holds_drop_rule(rules)) {
    fexa_rule_list_free(rules);
    fexa_free(tree);
    return -1;
  }
  if (!rules_fit(rules)) {
    fexa_rule_list_free(rules);
    fexa_free(tree);
    return -4;
  }

  const uint8_t rules_were_set = p->filter_rules_set;
  p->filter_rules_set = 1;
  if (!ring->enabled && tarvex_nt_enable_ring(ring) != 0) {
    p->filter_rules_set = rules_were_set;
    fexa_rule_list_free(rules);
    fexa_free(tree);
    return -1;
  }
  __tarvex_nt_delete_ntpl_rules(p);
  int result = 0;
  if (__tarvex_nt_set_ip_rules(p, rules) != 0) {
    __tarvex_nt_delete_ntpl_rules(p);
    p->filter_rules_set = 0;
    assign_ports(p);
    result = -1;
  }
  fexa_rule_list_free(rules);
  fexa_free(tree);
  return result;
}

// ---- small operations ------------------------------------------------------------------------

int tarvex_nt_set_direction(tarvex* ring, packet_direction direction) {
  if (direction != rx_and_tx_direction && direction != rx_only_direction) return -1;
  const uint32_t value = direction;
  return set_option(ring, TARVEX_OPT_DIRECTION, &value, sizeof value);
}

int tarvex_nt_set_poll_watermark(tarvex*, uint16_t) { return 0; }

int tarvex_nt_set_poll_duration(tarvex* ring, u_int duration) {
  ring->poll_duration = static_cast<uint16_t>(duration);
  return 0;
}

int tarvex_nt_poll(tarvex*, u_int) { return 1; }

int tarvex_nt_get_bound_device_ifindex(tarvex*, int* if_index) {
  *if_index = -1;
  return 0;
}

uint32_t tarvex_nt_get_interface_speed(tarvex* ring) { return static_cast<uint32_t>(priv_of(ring)->link_speed); }

// ---- close ---------------------------------------------------------------------------------

void tarvex_nt_close(tarvex* ring) {
  tarvex_nt_priv* p = priv_of(ring);
  if (p != nullptr && ring->enabled) {
    if (ring->mode != send_only_mode) {
      if (p->rx_stream != nullptr) release_held(p);
      undo_receive_part(p);
    }
    if (ring->mode != recv_only_mode && p->tx_stream != nullptr) fn<NT_NetTxClose_t>(kNetTxClose)(p->tx_stream);
    p->tx_stream = nullptr;
  }
  if (p != nullptr) std::free(p->more_ntpl_ids);
  std::free(p);
  ring->priv_data = nullptr;
  if (ring->fd >= 0) tvx::kport().close(ring->fd);
  ring->fd = -1;
}

// ---- device list and information -----------------------------------------------------------

tarvex_if_t* tarvex_nt_findalldevs(void) {
  if (nt_initialized_ok == 0) _tarvex_nt_init();
  if (nt_initialized_ok < 0) return nullptr;
  if (init_once() != 0) return nullptr;

  NtStatStream_t stat = nullptr;
  if (fn<NT_StatOpen_t>(kStatOpen)(&stat, "ExampleStat") != NT_SUCCESS) return nullptr;
  NtStatistics_t usage{};
  usage.cmd = NT_STATISTICS_READ_CMD_USAGE;
  usage.poll = 1;
  usage.clear = 0;
  int status = fn<NT_StatRead_t>(kStatRead)(stat, &usage);
  if (status != NT_SUCCESS) {
    report("NT_StatRead() failed: %s\n", status);
    fn<NT_StatClose_t>(kStatClose)(stat);
    return nullptr;
  }
  InfoStream info;
  NtInfo_t system{};
  system.cmd = NT_INFO_CMD_READ_SYSTEM;
  if (!info.open("info") || !info.read_reported(&system)) {
    fn<NT_StatClose_t>(kStatClose)(stat);
    return nullptr;
  }

  tarvex_if_t *head = nullptr, *tail = nullptr;
  int running_port = 0;
  for (uint32_t adapter = 0; adapter < system.u.system.num_adapters; adapter++) {
    char text[80];
    NtInfo_t query{};
    query.cmd = NT_INFO_CMD_READ_ADAPTER;
    query.u.adapter.adapter_no = adapter;
    status = info.read(&query);
    if (status != NT_SUCCESS) {
      std::fprintf(stderr, "NT_InfoRead(%u) failed: %s\n", adapter, explain(status, text, sizeof text));
      continue;
    }
    const uint32_t num_ports = query.u.adapter.num_ports;
    NtInfo_t extras{};
    extras.cmd = NT_INFO_CMD_READ_ADAPTER_EXTRAS;
    extras.u.adapter_extras.adapter_no = adapter;
    const bool have_ids = info.read(&extras) == NT_SUCCESS && extras.u.adapter_extras.have_ids;
    for (uint32_t port = 0; port < num_ports; port++, running_port++) {
      NtInfo_t port_info{};
      port_info.cmd = NT_INFO_CMD_READ_PORT_OF_ADAPTER;
      port_info.u.port_of_adapter.adapter_no = adapter;
      port_info.u.port_of_adapter.port_index = port;
      status = info.read(&port_info);
      if (status != NT_SUCCESS) {
        // The port keeps its number: the names of the ports after it still open those ports.
        std::fprintf(stderr, "NT_InfoRead(%u) failed: %s\n", port, explain(status, text, sizeof text));
        continue;
      }
      auto* entry = static_cast<tarvex_if_t*>(std::calloc(1, sizeof(tarvex_if_t)));
      if (entry == nullptr) break;
      char name[32];
      std::snprintf(name, sizeof name, "nt:%d", running_port);
      entry->name = strdup(name);
      entry->module = strdup("napatech");
      if (have_ids) {
        char sn[80];
        extras.u.adapter_extras.serial[sizeof extras.u.adapter_extras.serial - 1] = '\0';
        extras.u.adapter_extras.product[sizeof extras.u.adapter_extras.product - 1] = '\0';
        std::snprintf(sn, sizeof sn, "%s-%s", extras.u.adapter_extras.serial, extras.u.adapter_extras.product);
        entry->sn = strdup(sn);
      }
      const uint32_t pci = port_info.u.port_of_adapter.pci_id;
      entry->bus_id.slot = static_cast<int>(pci >> 24 & 0xff);
      entry->bus_id.bus = static_cast<int>(pci >> 16 & 0xff);
      entry->bus_id.device = static_cast<int>(pci >> 8 & 0xff);
      entry->bus_id.function = static_cast<int>(pci & 0xff);
      entry->status = port_info.u.port_of_adapter.link_state == NT_LINK_STATE_DOWN ? 0 : 1;
      if (tail != nullptr)
        tail->next = entry;
      else
        head = entry;
      tail = entry;
    }
  }

  status = fn<NT_StatClose_t>(kStatClose)(stat);
  if (status != NT_SUCCESS) report("NT_StatClose() failed: %s\n", status);
  status = fn<NT_InfoClose_t>(kInfoClose)(info.release());
  if (status != NT_SUCCESS) report("NT_InfoClose() failed: %s\n", status);
  return head;
}

int tarvex_nt_info(uint32_t* num_adapters, uint32_t* num_ports) {
  *num_adapters = 0;
  *num_ports = 0;
  if (nt_initialized_ok == 0) _tarvex_nt_init();
  if (nt_initialized_ok < 0) return -1;
  if (init_once() != 0) return -1;
  InfoStream info;
  NtInfo_t system{};
  system.cmd = NT_INFO_CMD_READ_SYSTEM;
  if (!info.open("ReadInfo") || !info.read_reported(&system)) return -1;
  *num_adapters = system.u.system.num_adapters;
  *num_ports = system.u.system.num_ports;
  return 0;
}

}  // extern "C"

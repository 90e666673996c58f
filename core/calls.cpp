// The public calls on an open handle. Most forward to the back end's operation of the same name;
// the defaults for a back end that leaves an operation out are written once, below, next to each
// other. The receive and send paths add the core's own steps: trailer decoding, the user-space
// filter, the flow table and the reflector copy.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>

#include "handle.h"
#include "tarvex.h"
#include "tarvex_mod.h"
#include "tarvex_timestamp.h"
#include "tarvex_vela.h"

using tvx::shared_load;
using tvx::shared_store;

namespace {

// Ethernet header and FCS on top of the MTU.
constexpr u_int kMaxFrameOverhead = 18;
constexpr uint16_t kClusterDefaultConsumer = 64;
constexpr uint32_t kTrailerFlags = TARVEX_OPEN_IXIA_TIMESTAMP | TARVEX_OPEN_VSS_APCON_TIMESTAMP |
                                   TARVEX_OPEN_ARISTA_TIMESTAMP | TARVEX_OPEN_METAWATCH_TIMESTAMP;

// Forwards to an operation of the handle, or gives `fallback` for a NULL handle or a back end that
// has no such operation.
template <typename Op, typename R, typename... Args>
inline R forward(tarvex* ring, Op tarvex::*op, R fallback, Args... args) {
  if (ring == nullptr || ring->*op == nullptr) return fallback;
  return (ring->*op)(ring, args...);
}

// Holds a lock of a reentrant handle for one scope; does nothing on a handle that asked for none.
class HandleLock {
 public:
  HandleLock(const tarvex* ring, pthread_rwlock_t* lock) : lock_(ring->reentrant ? lock : nullptr) {
    if (lock_ != nullptr) pthread_rwlock_wrlock(lock_);
  }
  ~HandleLock() {
    if (lock_ != nullptr) pthread_rwlock_unlock(lock_);
  }
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

 private:
  pthread_rwlock_t* lock_;
};

// The flag is published with release/acquire so that a receiving thread sees a complete program
// once it sees the flag; the program itself is run under rx_lock on a reentrant handle, as another
// thread may replace it (under the same lock) at any moment.
inline bool userspace_bpf_installed(const tarvex* ring) {
  return __atomic_load_n(&ring->userspace_bpf, __ATOMIC_ACQUIRE) != 0;
}

inline void set_userspace_bpf_installed(tarvex* ring, bool installed) {
  __atomic_store_n(&ring->userspace_bpf, static_cast<uint8_t>(installed), __ATOMIC_RELEASE);
}

inline bool userspace_bpf_accepts(tarvex* ring, u_char* pkt, uint32_t caplen, uint32_t len) {
  HandleLock guard(ring, &ring->rx_lock);
  if (!userspace_bpf_installed(ring)) return true;
  return tarvex_bpf_filter(ring->userspace_bpf_filter.bf_insns, pkt, caplen, len) != 0;
}

// Caller holds rx_lock on a reentrant handle. True when a program was installed.
inline bool drop_userspace_bpf(tarvex* ring) {
  bool was_installed = userspace_bpf_installed(ring);
  set_userspace_bpf_installed(ring, false);
  if (ring->userspace_bpf_filter.bf_insns != nullptr) tarvex_free_bpf_filter(&ring->userspace_bpf_filter);
  ring->userspace_bpf_filter.bf_insns = nullptr;
  ring->userspace_bpf_filter.bf_len = 0;
  return was_installed;
}

// The attached flow table's verdict on a packet: true when its action is discard. The table
// belongs to one thread at a time, so the receivers of a reentrant handle take turns.
inline bool vela_discards(tarvex* ring, const struct tarvex_pkthdr* hdr, const u_char* pkt) {
  tarvex_vela_pcap_pkthdr vh;
  vh.ts.tv_sec = hdr->ts.tv_sec;
  vh.ts.tv_usec = hdr->ts.tv_usec;
  vh.caplen = hdr->caplen;
  vh.len = hdr->len;
  const tarvex_vela_ext_pkthdr ext = {};  // no hardware hash
  HandleLock guard(ring, &ring->rx_lock);
  return tarvex_vela_process(ring->vela, pkt, &vh, &ext) == TARVEX_VELA_ACTION_DISCARD;
}

// Rewrites the header from the trailer the handle expects. True for an Arista key frame, which
// only calibrates the clock and is never handed to the caller.
inline bool trailer_consumed_frame(tarvex* ring, u_char* pkt, struct tarvex_pkthdr* hdr) {
  if ((ring->flags & kTrailerFlags) == 0) return false;
  if (ring->ixia_timestamp_enabled) {
    tarvex_handle_ixia_hw_timestamp(pkt, hdr);
  } else if (ring->vss_apcon_timestamp_enabled) {
    tarvex_handle_vss_apcon_hw_timestamp(pkt, hdr);
  } else if (ring->flags & TARVEX_OPEN_METAWATCH_TIMESTAMP) {
    tarvex_handle_metawatch_hw_timestamp(pkt, hdr);
  } else if (ring->flags & TARVEX_OPEN_ARISTA_TIMESTAMP) {
    return tarvex_handle_arista_hw_timestamp(pkt, hdr) == 1;
  }
  return false;
}

// The core's own steps on each packet that tarvex_recv and tarvex_loop receive, in one place so
// that both hand out the same packets: the timestamp trailer first (it rewrites the time and both
// lengths, and an Arista key frame is no packet at all), then the user-space filter and the flow
// table on what the caller will see, and the reflector copy of each packet that passed. False when
// the packet is dropped and the next one is to be received.
inline bool core_steps_deliver(tarvex* ring, u_char* pkt, struct tarvex_pkthdr* hdr) {
  if (trailer_consumed_frame(ring, pkt, hdr)) return false;
  if (userspace_bpf_installed(ring) && !userspace_bpf_accepts(ring, pkt, hdr->caplen, hdr->len)) return false;
  if (ring->vela != nullptr && vela_discards(ring, hdr, pkt)) return false;
  if (ring->reflector_socket != nullptr)
    tarvex_send(ring->reflector_socket, reinterpret_cast<char*>(pkt), hdr->caplen, 0);
  return true;
}

}  // namespace

extern "C" {

/* ---- receive ------------------------------------------------------------------------------- */

int tarvex_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                uint8_t wait_for_incoming_packet) {
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (!ring->enabled) return TARVEX_ERR_NOT_ENABLED;
  if (ring->recv == nullptr || ring->mode == send_only_mode) return TARVEX_ERR_UNSUPPORTED;
  // A zero-copy pointer would outlive the receive lock that the back end holds per attempt.
  if (buffer_len == 0 && ring->reentrant) return TARVEX_ERR_INVALID;
  shared_store(&ring->break_recv_loop, 0);

  for (;;) {
    int rc = ring->recv(ring, buffer, buffer_len, hdr, wait_for_incoming_packet);
    if (rc <= 0) return rc;
    u_char* pkt = *buffer;

    // Only the copied bytes exist in the caller's buffer; nothing downstream may look past them.
    if (buffer_len > 0 && hdr->caplen > buffer_len) hdr->caplen = buffer_len;
    if (core_steps_deliver(ring, pkt, hdr)) return rc;
  }
}

int tarvex_recv_parsed(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                       uint8_t wait_for_incoming_packet, uint8_t level, uint8_t add_timestamp, uint8_t add_hash) {
  int rc = tarvex_recv(ring, buffer, buffer_len, hdr, wait_for_incoming_packet);
  if (rc > 0) return tarvex_parse_pkt(*buffer, hdr, level, add_timestamp, add_hash);
  return rc;
}

int tarvex_loop(tarvex* ring, tarvexProcesssPacket looper, const u_char* user_bytes, uint8_t wait_for_packet) {
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  shared_store(&ring->break_recv_loop_ext, 0);
  shared_store(&ring->break_recv_loop, 0);
  if (shared_load(&ring->is_shutting_down) || ring->recv == nullptr || ring->mode == send_only_mode)
    return TARVEX_ERR_GENERIC;

  int rc = 0;
  while (!shared_load(&ring->break_recv_loop_ext)) {
    u_char* pkt = nullptr;
    struct tarvex_pkthdr hdr;
    rc = ring->recv(ring, &pkt, 0, &hdr, wait_for_packet);
    if (rc < 0) break;
    if (rc == 0) continue;

    if (hdr.caplen > ring->caplen) hdr.caplen = ring->caplen;
    if (core_steps_deliver(ring, pkt, &hdr)) looper(&hdr, pkt, user_bytes);
  }
  return rc;
}

void tarvex_breakloop(tarvex* ring) {
  if (ring == nullptr) return;
  shared_store(&ring->break_recv_loop_ext, 1);
  shared_store(&ring->break_recv_loop, 1);
  if (ring->one_copy_rx_tarvex != nullptr) shared_store(&ring->one_copy_rx_tarvex->break_recv_loop, 1);
}

int tarvex_recv_burst(tarvex* ring, tarvex_packet_info* packets, uint8_t num_packets,
                      uint8_t wait_for_incoming_packet) {
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (!ring->enabled) return TARVEX_ERR_NOT_ENABLED;
  if (ring->recv_burst == nullptr || ring->mode == send_only_mode) return TARVEX_ERR_UNSUPPORTED;
  shared_store(&ring->break_recv_loop, 0);
  return ring->recv_burst(ring, packets, num_packets, wait_for_incoming_packet);
}

int tarvex_recv_chunk(tarvex* ring, void** chunk_start, tarvex_chunk_info* chunk_info, uint8_t wait_for_incoming_chunk) {
  return forward(ring, &tarvex::recv_chunk, TARVEX_ERR_UNSUPPORTED, chunk_start, chunk_info, wait_for_incoming_chunk);
}

/* ---- send ---------------------------------------------------------------------------------- */

int tarvex_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t flush_packet) {
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (pkt_len > ring->mtu + kMaxFrameOverhead) {
    errno = EMSGSIZE;
    return TARVEX_ERR_INVALID;
  }
  if (!ring->enabled) return TARVEX_ERR_NOT_ENABLED;
  if (shared_load(&ring->is_shutting_down) || ring->send == nullptr || ring->mode == recv_only_mode)
    return TARVEX_ERR_UNSUPPORTED;

  if ((ring->flags & TARVEX_OPEN_TX_BPF) && userspace_bpf_installed(ring) &&
      !userspace_bpf_accepts(ring, reinterpret_cast<u_char*>(pkt), pkt_len, pkt_len))
    return 0;

  HandleLock guard(ring, &ring->tx_lock);
  return ring->send(ring, pkt, pkt_len, flush_packet);
}

int tarvex_send_get_time(tarvex* ring, char* pkt, u_int pkt_len, struct timespec* ts) {
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (!ring->enabled) return TARVEX_ERR_NOT_ENABLED;
  if (shared_load(&ring->is_shutting_down) || ring->send_get_time == nullptr || ring->mode == recv_only_mode)
    return TARVEX_ERR_UNSUPPORTED;
  HandleLock guard(ring, &ring->tx_lock);
  return ring->send_get_time(ring, pkt, pkt_len, ts);
}

int tarvex_flush_tx_packets(tarvex* ring) {
  if (ring == nullptr || ring->flush_tx_packets == nullptr) return TARVEX_ERR_UNSUPPORTED;
  ring->flush_tx_packets(ring);
  return 0;
}

int tarvex_send_last_rx_packet(tarvex* ring, int tx_interface_id) {
  if (ring == nullptr || ring->reentrant || !ring->long_header) return TARVEX_ERR_UNSUPPORTED;
  return forward(ring, &tarvex::send_last_rx_packet, TARVEX_ERR_UNSUPPORTED, tx_interface_id);
}

int tarvex_set_reflector_device(tarvex* ring, char* device_name) {
  if (ring == nullptr || device_name == nullptr || ring->reflector_socket != nullptr) return TARVEX_ERR_GENERIC;
  tarvex* reflector = tarvex_open(device_name, ring->caplen, TARVEX_OPEN_PROMISC);
  if (reflector == nullptr) return TARVEX_ERR_GENERIC;
  tarvex_set_socket_mode(reflector, send_only_mode);
  // A reflector that cannot send would drop every copy without a word.
  if (tarvex_enable_ring(reflector) != 0) {
    tarvex_close(reflector);
    return TARVEX_ERR_GENERIC;
  }
  ring->reflector_socket = reflector;
  return 0;
}

/* ---- state --------------------------------------------------------------------------------- */

int tarvex_stats(tarvex* ring, tarvex_stat* stats) {
  if (ring == nullptr || ring->stats == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (stats == nullptr) return TARVEX_ERR_INVALID;
  if (!ring->enabled) {
    stats->recv = stats->drop = stats->shunt = 0;
    return 0;
  }
  return ring->stats(ring, stats);
}

int tarvex_enable_ring(tarvex* ring) {
  if (ring == nullptr || ring->enable_ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (ring->enabled) return 0;
  int rc = ring->enable_ring(ring);
  if (rc != 0) return rc;
  ring->enabled = 1;
  if (getenv("TARVEX_RUNTIME_MANAGER") != nullptr)
    fprintf(stderr, "*** Unable to start runtime manager (compiled without redis support) ***\n");
  return 0;
}

int tarvex_disable_ring(tarvex* ring) {
  if (ring == nullptr || ring->disable_ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (!ring->enabled) return 0;
  int rc = ring->disable_ring(ring);
  if (rc == 0) ring->enabled = 0;
  return rc;
}

int tarvex_set_socket_mode(tarvex* ring, socket_mode mode) {
  if (ring == nullptr || ring->set_socket_mode == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (ring->enabled) return TARVEX_ERR_GENERIC;
  int rc = ring->set_socket_mode(ring, mode);
  if (rc == 0) ring->mode = mode;
  return rc;
}

int tarvex_set_direction(tarvex* ring, packet_direction direction) {
  int rc = forward(ring, &tarvex::set_direction, TARVEX_ERR_UNSUPPORTED, direction);
  if (rc == 0) ring->direction = direction;
  return rc;
}

int tarvex_set_packet_slicing(tarvex* ring, packet_slicing_level level, uint32_t additional_bytes) {
  int rc = forward(ring, &tarvex::set_packet_slicing, TARVEX_ERR_UNSUPPORTED, level, additional_bytes);
  if (rc == 0) {
    ring->slicing_level = level;
    ring->slicing_additional_bytes = additional_bytes;
  }
  return rc;
}

int tarvex_set_sampling_rate(tarvex* ring, uint32_t rate) {
  // Back ends that sample themselves draw from rand(); seeding again on each call would restart
  // the sequence every time a rate is changed.
  static std::once_flag seeded;
  std::call_once(seeded, [] { srand(static_cast<unsigned>(time(nullptr))); });
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  ring->sampling_rate = rate;
  return forward(ring, &tarvex::set_sampling_rate, 0, rate);
}

int tarvex_set_filtering_mode(tarvex* ring, filtering_mode mode) {
  if (ring == nullptr) return TARVEX_ERR_GENERIC;
  ring->filter_mode = mode;
  return 0;
}

void tarvex_sync_indexes_with_kernel(tarvex* ring) {
  if (ring != nullptr && ring->sync_indexes_with_kernel != nullptr) ring->sync_indexes_with_kernel(ring);
}

/* ---- user-space BPF ------------------------------------------------------------------------ */

int tarvex_set_bpf_filter(tarvex* ring, char* filter_buffer) {
  if (ring == nullptr) return TARVEX_ERR_GENERIC;

  if (!ring->force_userspace_bpf && ring->set_bpf_filter != nullptr) {
    int rc = ring->set_bpf_filter(ring, filter_buffer);
    if (rc == 0) {
      // The back end filters now; an older user-space program would still drop what the new
      // filter lets through.
      HandleLock guard(ring, &ring->rx_lock);
      drop_userspace_bpf(ring);
      return 0;
    }
    if (rc < TARVEX_ERR_GENERIC) return rc;
  }

  HandleLock guard(ring, &ring->rx_lock);
  drop_userspace_bpf(ring);
  int rc = tarvex_parse_bpf_filter(filter_buffer, ring->caplen, &ring->userspace_bpf_filter);
  if (rc == 0) set_userspace_bpf_installed(ring, true);
  return rc;
}

int tarvex_remove_bpf_filter(tarvex* ring) {
  if (ring == nullptr) return TARVEX_ERR_GENERIC;
  bool had_userspace;
  {
    // A program left from an earlier fallback would go on dropping packets after the back end's
    // filter is gone, so it goes in every case.
    HandleLock guard(ring, &ring->rx_lock);
    had_userspace = drop_userspace_bpf(ring);
  }
  if (!ring->force_userspace_bpf && ring->remove_bpf_filter != nullptr) return ring->remove_bpf_filter(ring);
  return had_userspace ? 0 : TARVEX_ERR_UNSUPPORTED;
}

/* ---- clusters and filtering rules ---------------------------------------------------------- */

int tarvex_set_cluster_consumer(tarvex* ring, uint16_t cluster_id, uint16_t consumer_id, cluster_type the_type,
                                uint32_t extra) {
  return forward(ring, &tarvex::set_cluster, TARVEX_ERR_UNSUPPORTED, cluster_id, consumer_id, the_type, extra);
}

int tarvex_set_cluster(tarvex* ring, u_int clusterId, cluster_type the_type) {
  return tarvex_set_cluster_consumer(ring, static_cast<uint16_t>(clusterId), kClusterDefaultConsumer, the_type, 0);
}

int tarvex_set_vlan_id(tarvex* ring, uint16_t vlan_id) {
  return forward(ring, &tarvex::set_vlan_id, TARVEX_ERR_UNSUPPORTED, static_cast<uint16_t>(vlan_id & 0x0FFF));
}

/* ---- calls with their own default ---------------------------------------------------------- */

char* tarvex_get_appl_stats_file_name(tarvex* ring, char* path, u_int path_len) {
  return forward(ring, &tarvex::get_appl_stats_file_name, static_cast<char*>(nullptr), path, path_len);
}

uint8_t tarvex_get_num_rx_channels(tarvex* ring) {
  return forward(ring, &tarvex::get_num_rx_channels, static_cast<uint8_t>(1));
}

uint32_t tarvex_get_num_queued_pkts(tarvex* ring) {
  return forward(ring, &tarvex::get_num_queued_pkts, static_cast<uint32_t>(0));
}

int tarvex_get_selectable_fd(tarvex* ring) { return forward(ring, &tarvex::get_selectable_fd, -1); }

int tarvex_get_link_type(tarvex* ring) { return forward(ring, &tarvex::get_link_type, 1); }

int tarvex_get_card_settings(tarvex* ring, tarvex_card_settings* settings) {
  // The default is derived from the handle's MTU, which a NULL handle does not have.
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  if (ring->get_card_settings != nullptr) return ring->get_card_settings(ring, settings);
  settings->max_packet_size = ring->mtu + kMaxFrameOverhead;
  settings->rx_ring_slots = 0;
  settings->tx_ring_slots = 0;
  return 0;
}

int tarvex_version_noring(uint32_t* version) {
  *version = TARVEX_VERSION_NUM;
  return 0;
}

int tarvex_version(tarvex* ring, uint32_t* version) {
  if (ring == nullptr || ring->version == nullptr) return tarvex_version_noring(version);
  return ring->version(ring, version);
}

uint32_t tarvex_get_caplen(tarvex* ring) { return ring == nullptr ? 0 : ring->caplen; }

int tarvex_get_link_status(tarvex* ring) {
  if (ring == nullptr) return TARVEX_ERR_UNSUPPORTED;
  return tarvex_mod_get_link_status(ring);
}

uint32_t tarvex_get_interface_speed(tarvex* ring) {
  if (ring == nullptr) return 0;
  if (ring->get_interface_speed != nullptr) return ring->get_interface_speed(ring);
  return tarvex_mod_get_interface_speed(ring);
}

int tarvex_search_payload(tarvex* ring, char* string_to_search) {
  (void)string_to_search;
  return ring == nullptr ? TARVEX_ERR_GENERIC : TARVEX_ERR_INVALID;
}

/* ---- pure forwarding ----------------------------------------------------------------------- */

int tarvex_get_metadata(tarvex* ring, u_char** metadata, uint32_t* metadata_len) {
  return forward(ring, &tarvex::get_metadata, TARVEX_ERR_UNSUPPORTED, metadata, metadata_len);
}
int tarvex_set_poll_watermark(tarvex* ring, uint16_t watermark) {
  return forward(ring, &tarvex::set_poll_watermark, TARVEX_ERR_UNSUPPORTED, watermark);
}
int tarvex_set_poll_watermark_timeout(tarvex* ring, uint16_t poll_watermark_timeout) {
  return forward(ring, &tarvex::set_poll_watermark_timeout, TARVEX_ERR_UNSUPPORTED, poll_watermark_timeout);
}
int tarvex_set_poll_duration(tarvex* ring, u_int duration) {
  return forward(ring, &tarvex::set_poll_duration, TARVEX_ERR_UNSUPPORTED, duration);
}
int tarvex_set_tx_watermark(tarvex* ring, uint16_t watermark) {
  return forward(ring, &tarvex::set_tx_watermark, TARVEX_ERR_UNSUPPORTED, watermark);
}
int tarvex_set_default_hw_action(tarvex* ring, generic_default_action_type action) {
  return forward(ring, &tarvex::set_default_hw_action, TARVEX_ERR_UNSUPPORTED, action);
}
int tarvex_add_hw_rule(tarvex* ring, hw_filtering_rule* rule) {
  return forward(ring, &tarvex::add_hw_rule, TARVEX_ERR_UNSUPPORTED, rule);
}
int tarvex_remove_hw_rule(tarvex* ring, uint16_t rule_id) {
  return forward(ring, &tarvex::remove_hw_rule, TARVEX_ERR_UNSUPPORTED, rule_id);
}
int tarvex_set_channel_id(tarvex* ring, uint32_t channel_id) {
  return forward(ring, &tarvex::set_channel_id, TARVEX_ERR_UNSUPPORTED, channel_id);
}
int tarvex_set_channel_mask(tarvex* ring, uint64_t channel_mask) {
  return forward(ring, &tarvex::set_channel_mask, TARVEX_ERR_UNSUPPORTED, channel_mask);
}
int tarvex_set_application_name(tarvex* ring, char* name) {
  return forward(ring, &tarvex::set_application_name, TARVEX_ERR_UNSUPPORTED, name);
}
int tarvex_set_application_stats(tarvex* ring, char* stats) {
  return forward(ring, &tarvex::set_application_stats, TARVEX_ERR_UNSUPPORTED, stats);
}
int tarvex_bind(tarvex* ring, char* device_name) {
  return forward(ring, &tarvex::bind, TARVEX_ERR_UNSUPPORTED, device_name);
}
int tarvex_set_filtering_sampling_rate(tarvex* ring, uint32_t rate) {
  return forward(ring, &tarvex::set_filtering_sampling_rate, TARVEX_ERR_UNSUPPORTED, rate);
}
int tarvex_remove_from_cluster(tarvex* ring) {
  return forward(ring, &tarvex::remove_from_cluster, TARVEX_ERR_UNSUPPORTED);
}
int tarvex_set_master_id(tarvex* ring, uint32_t master_id) {
  return forward(ring, &tarvex::set_master_id, TARVEX_ERR_UNSUPPORTED, master_id);
}
int tarvex_set_master(tarvex* ring, tarvex* master) {
  return forward(ring, &tarvex::set_master, TARVEX_ERR_UNSUPPORTED, master);
}
uint32_t tarvex_get_ring_id(tarvex* ring) {
  return forward(ring, &tarvex::get_ring_id, static_cast<uint32_t>(TARVEX_ERR_UNSUPPORTED));
}
int tarvex_get_hash_filtering_rule_stats(tarvex* ring, hash_filtering_rule* rule, char* stats, u_int* stats_len) {
  return forward(ring, &tarvex::get_hash_filtering_rule_stats, TARVEX_ERR_UNSUPPORTED, rule, stats, stats_len);
}
int tarvex_handle_hash_filtering_rule(tarvex* ring, hash_filtering_rule* rule_to_add, u_char add_rule) {
  return forward(ring, &tarvex::handle_hash_filtering_rule, TARVEX_ERR_UNSUPPORTED, rule_to_add, add_rule);
}
int tarvex_purge_idle_hash_rules(tarvex* ring, uint16_t inactivity_sec) {
  return forward(ring, &tarvex::purge_idle_hash_rules, TARVEX_ERR_UNSUPPORTED, inactivity_sec);
}
int tarvex_add_filtering_rule(tarvex* ring, filtering_rule* rule_to_add) {
  return forward(ring, &tarvex::add_filtering_rule, TARVEX_ERR_UNSUPPORTED, rule_to_add);
}
int tarvex_remove_filtering_rule(tarvex* ring, uint16_t rule_id) {
  return forward(ring, &tarvex::remove_filtering_rule, TARVEX_ERR_UNSUPPORTED, rule_id);
}
int tarvex_purge_idle_rules(tarvex* ring, uint16_t inactivity_sec) {
  return forward(ring, &tarvex::purge_idle_rules, TARVEX_ERR_UNSUPPORTED, inactivity_sec);
}
int tarvex_get_filtering_rule_stats(tarvex* ring, uint16_t rule_id, char* stats, u_int* stats_len) {
  return forward(ring, &tarvex::get_filtering_rule_stats, TARVEX_ERR_UNSUPPORTED, rule_id, stats, stats_len);
}
int tarvex_toggle_filtering_policy(tarvex* ring, uint8_t rules_default_accept_policy) {
  return forward(ring, &tarvex::toggle_filtering_policy, TARVEX_ERR_UNSUPPORTED, rules_default_accept_policy);
}
int tarvex_enable_rss_rehash(tarvex* ring) {
  return forward(ring, &tarvex::enable_rss_rehash, TARVEX_ERR_UNSUPPORTED);
}
int tarvex_poll(tarvex* ring, u_int wait_duration) {
  return forward(ring, &tarvex::poll, TARVEX_ERR_UNSUPPORTED, wait_duration);
}
int tarvex_is_pkt_available(tarvex* ring) {
  return forward(ring, &tarvex::is_pkt_available, TARVEX_ERR_UNSUPPORTED);
}
int tarvex_next_pkt_time(tarvex* ring, struct timespec* ts) {
  return forward(ring, &tarvex::next_pkt_time, TARVEX_ERR_UNSUPPORTED, ts);
}
int tarvex_next_pkt_raw_timestamp(tarvex* ring, uint64_t* timestamp_ns) {
  return forward(ring, &tarvex::next_pkt_raw_timestamp, TARVEX_ERR_UNSUPPORTED, timestamp_ns);
}
int tarvex_get_bound_device_address(tarvex* ring, u_char mac_address[6]) {
  return forward(ring, &tarvex::get_bound_device_address, TARVEX_ERR_UNSUPPORTED, mac_address);
}
int tarvex_get_bound_device_ifindex(tarvex* ring, int* if_index) {
  return forward(ring, &tarvex::get_bound_device_ifindex, TARVEX_ERR_UNSUPPORTED, if_index);
}
int tarvex_get_device_ifindex(tarvex* ring, char* device_name, int* if_index) {
  return forward(ring, &tarvex::get_device_ifindex, TARVEX_ERR_UNSUPPORTED, device_name, if_index);
}
uint16_t tarvex_get_slot_header_len(tarvex* ring) {
  return forward(ring, &tarvex::get_slot_header_len, static_cast<uint16_t>(TARVEX_ERR_UNSUPPORTED));
}
int tarvex_set_virtual_device(tarvex* ring, virtual_filtering_device_info* info) {
  return forward(ring, &tarvex::set_virtual_device, TARVEX_ERR_UNSUPPORTED, info);
}
int tarvex_loopback_test(tarvex* ring, char* buffer, u_int buffer_len, u_int test_len) {
  return forward(ring, &tarvex::loopback_test, TARVEX_ERR_UNSUPPORTED, buffer, buffer_len, test_len);
}
int tarvex_get_device_clock(tarvex* ring, struct timespec* ts) {
  return forward(ring, &tarvex::get_device_clock, TARVEX_ERR_UNSUPPORTED, ts);
}
int tarvex_set_device_clock(tarvex* ring, struct timespec* ts) {
  return forward(ring, &tarvex::set_device_clock, TARVEX_ERR_UNSUPPORTED, ts);
}
int tarvex_adjust_device_clock(tarvex* ring, struct timespec* offset, int8_t sign) {
  return forward(ring, &tarvex::adjust_device_clock, TARVEX_ERR_UNSUPPORTED, offset, sign);
}
int tarvex_set_bound_dev_name(tarvex* ring, char* custom_dev_name) {
  return forward(ring, &tarvex::set_bound_dev_name, TARVEX_ERR_UNSUPPORTED, custom_dev_name);
}

}  // extern "C"

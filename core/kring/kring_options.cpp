// The kernel ring's control operations: each passes one socket option to the kernel module on the
// handle's socket. Operations that reach a sibling operation do so through the public call, so a
// back end that installs some of these without the others gets an error code, never a NULL call.
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kring_socket.h"
#include "tarvex.h"
#include "tarvex_mod.h"

using namespace tvx::kring;
using tvx::kport;

namespace {

// An IPv6 rule says so by its EtherType or by address bytes past the first four.
bool is_ipv6_rule(const filtering_rule& r) {
  // A rule is IPv6 if its EtherType says so, or if any byte from 4 to 15 of any of its two
  // addresses or two masks is non-zero.
  if (r.core_fields.eth_type == ETH_P_IPV6) return true;
  const ip_addr addrs[] = {r.core_fields.shost, r.core_fields.dhost, r.core_fields.shost_mask, r.core_fields.dhost_mask};
  for (const ip_addr& a : addrs)
    for (int i = 4; i < 16; i++)
      if (a.v6.s6_addr[i]) return true;
  return false;
}

}  // namespace

extern "C" {

// ---- plain option operations ------------------------------------------------------------------

int tarvex_mod_set_channel_mask(tarvex* ring, uint64_t mask) { return set_value(ring, TARVEX_OPT_CHANNEL_MASK, mask); }
// The id is masked to 0–63 so the shift stays inside 64 bits; id 65 selects channel 1. The call
// goes through the public channel-mask call.
int tarvex_mod_set_channel_id(tarvex* ring, uint32_t id) { return tarvex_set_channel_mask(ring, 1ull << (id & 63)); }
int tarvex_mod_set_vlan_id(tarvex* ring, uint16_t id) { return set_value(ring, TARVEX_OPT_VLAN_FILTER, id); }
int tarvex_mod_set_poll_watermark(tarvex* ring, uint16_t w) { return set_value(ring, TARVEX_OPT_POLL_WATERMARK, w); }
int tarvex_mod_set_poll_watermark_timeout(tarvex* ring, uint16_t t) {
  return set_value(ring, TARVEX_OPT_POLL_WATERMARK_TIMEOUT, t);
}
int tarvex_mod_set_sampling_rate(tarvex* ring, uint32_t rate) { return set_value(ring, TARVEX_OPT_SAMPLING_RATE, rate); }
int tarvex_mod_set_filtering_sampling_rate(tarvex* ring, uint32_t rate) {
  return set_value(ring, TARVEX_OPT_FILTERING_SAMPLING, rate);
}
// The enum is sent as a uint32_t, so the option is always four bytes long, whatever size the
// compiler gives the enum.
int tarvex_mod_set_direction(tarvex* ring, packet_direction d) { return set_value<uint32_t>(ring, TARVEX_OPT_DIRECTION, d); }
int tarvex_mod_set_socket_mode(tarvex* ring, socket_mode m) { return set_value<uint32_t>(ring, TARVEX_OPT_SOCKET_MODE, m); }
int tarvex_mod_set_master_id(tarvex* ring, uint32_t id) { return set_value(ring, TARVEX_OPT_MASTER_RING, id); }

int tarvex_mod_set_cluster_consumer(tarvex* ring, uint16_t cluster_id, uint16_t consumer_id, cluster_type the_type,
                                    uint32_t extra) {
  struct tarvex_cluster_request req;
  req.cluster_id = cluster_id;
  req.consumer_id = consumer_id;
  req.extra = extra;
  req.type = uint32_t(the_type);
  return set_opt(ring, TARVEX_OPT_ADD_TO_CLUSTER, &req, sizeof(req));
}

// This option carries no payload: a null value with length 0.
int tarvex_mod_remove_from_cluster(tarvex* ring) { return set_opt(ring, TARVEX_OPT_REMOVE_FROM_CLUSTER, nullptr, 0); }
int tarvex_mod_purge_idle_hash_rules(tarvex* ring, uint16_t s) { return set_value(ring, TARVEX_OPT_PURGE_IDLE_HASH_RULES, s); }
int tarvex_mod_purge_idle_rules(tarvex* ring, uint16_t s) { return set_value(ring, TARVEX_OPT_PURGE_IDLE_RULES, s); }
// The option number alone carries the request; the single zero byte only gives the call a value to
// send.
int tarvex_mod_enable_rss_rehash(tarvex* ring) { return set_value<uint8_t>(ring, TARVEX_OPT_RSS_REHASH, 0); }
int tarvex_mod_enable_ring(tarvex* ring) { return set_value<uint8_t>(ring, TARVEX_OPT_ACTIVATE_RING, 0); }
int tarvex_mod_disable_ring(tarvex* ring) { return set_value<uint8_t>(ring, TARVEX_OPT_DEACTIVATE_RING, 0); }
int tarvex_mod_set_virtual_device(tarvex* ring, virtual_filtering_device_info* info) {
  return set_opt(ring, TARVEX_OPT_VIRTUAL_DEVICE, info, sizeof(*info));
}
// The wake-pollers result is dropped, because shutdown has no return value.
void tarvex_mod_shutdown(tarvex* ring) { set_value<uint32_t>(ring, TARVEX_OPT_WAKE_POLLERS, 0); }
// set_text fails with EINVAL on a null string and sends the text without its NUL.
int tarvex_mod_set_application_name(tarvex* ring, char* name) { return set_text(ring, TARVEX_OPT_APPL_NAME, name); }
int tarvex_mod_set_application_stats(tarvex* ring, char* stats) { return set_text(ring, TARVEX_OPT_APPL_STATS, stats); }
int tarvex_mod_set_bound_dev_name(tarvex* ring, char* name) { return set_text(ring, TARVEX_OPT_BOUND_DEV_NAME, name); }

// ---- query operations -------------------------------------------------------------------------

char* tarvex_mod_get_appl_stats_file_name(tarvex* ring, char* path, u_int path_len) {
  socklen_t len = path_len;
  // path_len is the most the module may write. On success the caller's own buffer comes back, and
  // the length the module reports is not passed on.
  if (!path || get_opt(ring, TARVEX_OPT_GET_APPL_STATS_FILE_NAME, path, &len) < 0) return nullptr;
  return path;
}

uint8_t tarvex_mod_get_num_rx_channels(tarvex* ring) {
  uint8_t buf[4] = {0};
  socklen_t len = sizeof(buf);
  // The module's answer is read into four bytes but only the first is returned; if the module
  // refuses, the answer is one channel.
  if (get_opt(ring, TARVEX_OPT_GET_NUM_RX_CHANNELS, buf, &len) < 0) return 1;
  return buf[0];
}

int tarvex_mod_version(tarvex* ring, uint32_t* version) {
  socklen_t len = sizeof(*version);
  return get_opt(ring, TARVEX_OPT_GET_VERSION, version, &len);
}

uint32_t tarvex_mod_get_num_queued_pkts(tarvex* ring) { return get_value<uint32_t>(ring, TARVEX_OPT_GET_NUM_QUEUED_PKTS, 0); }

// 0xFFFFFFFF means no id; tarvex_mod_set_master checks for exactly this value.
uint32_t tarvex_mod_get_ring_id(tarvex* ring) { return get_value<uint32_t>(ring, TARVEX_OPT_GET_RING_ID, 0xFFFFFFFF); }

int tarvex_mod_get_filtering_rule_stats(tarvex* ring, uint16_t rule_id, char* stats, u_int* stats_len) {
  // The same buffer carries the request and the reply. The rule id goes in its first two bytes, so
  // the buffer must hold at least those. *stats_len changes only on success.
  if (!stats || !stats_len || *stats_len < sizeof(rule_id)) return -1;
  std::memcpy(stats, &rule_id, sizeof(rule_id));
  socklen_t len = *stats_len;
  int rc = get_opt(ring, TARVEX_OPT_GET_RULE_STATS, stats, &len);
  if (rc >= 0) *stats_len = len;
  return rc;
}

int tarvex_mod_get_hash_filtering_rule_stats(tarvex* ring, hash_filtering_rule* rule, char* stats, u_int* stats_len) {
  if (!rule || !stats || !stats_len) return -1;
  char buffer[2048];
  std::memset(buffer, 0, sizeof(buffer));
  // The rule is copied into a zeroed 2048-byte buffer, which the module then overwrites with its
  // reply.
  std::memcpy(buffer, rule, sizeof(*rule));
  socklen_t len = sizeof(buffer);
  int rc = get_opt(ring, TARVEX_OPT_GET_HASH_RULE_STATS, buffer, &len);
  if (rc < 0) return rc;
  // the byte count is the length the module returned
  u_int n = std::min<u_int>(u_int(len), *stats_len);
  std::memcpy(stats, buffer, n);
  *stats_len = n;
  return 0;
}

int tarvex_mod_loopback_test(tarvex* ring, char* buffer, u_int buffer_len, u_int test_len) {
  // The length is the smaller of the buffer and the test size, so the module never writes past the
  // caller's buffer.
  socklen_t len = std::min(buffer_len, test_len);
  return get_opt(ring, TARVEX_OPT_LOOPBACK_TEST, buffer, &len);
}

int tarvex_mod_get_bound_device_address(tarvex* ring, u_char mac_address[6]) {
  socklen_t len = 6;
  return get_opt(ring, TARVEX_OPT_GET_BOUND_DEVICE_ADDRESS, mac_address, &len);
}

int tarvex_mod_get_bound_device_ifindex(tarvex* ring, int* if_index) {
  socklen_t len = sizeof(int);
  return get_opt(ring, TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX, if_index, &len);
}

int tarvex_mod_get_device_ifindex(tarvex* ring, char* device_name, int* if_index) {
  char buffer[32];
  std::memset(buffer, 0, sizeof(buffer));
  // The name goes into a zeroed 32-byte buffer, at most 31 characters, so it always ends in a NUL.
  // Longer names are cut, and a null name is sent as an empty one. The index comes back in the
  // buffer's first int.
  if (device_name) std::strncpy(buffer, device_name, sizeof(buffer) - 1);
  socklen_t len = sizeof(buffer);
  int rc = get_opt(ring, TARVEX_OPT_GET_DEVICE_IFINDEX, buffer, &len);
  if (rc < 0) return rc;
  std::memcpy(if_index, buffer, sizeof(int));
  return 0;
}

uint16_t tarvex_mod_get_slot_header_len(tarvex* ring) {
  // 0xFFFF is the refusal value, and open setup treats it as a failure.
  return get_value<uint16_t>(ring, TARVEX_OPT_GET_SLOT_HEADER_LEN, 0xFFFF);
}

// Up unless the module says otherwise.
int tarvex_mod_get_link_status(tarvex* ring) { return get_value<int>(ring, TARVEX_OPT_GET_LINK_STATUS, 1); }

// ---- operations with logic --------------------------------------------------------------------

int tarvex_mod_set_master(tarvex* ring, tarvex* master) {
  // A master without a handle, or without its ring-id operation, has no id to give.
  if (!master) return -1;
  // A master without the ring-id operation gives TARVEX_ERR_UNSUPPORTED. A master whose module
  // refuses the id, and so returns the 0xFFFFFFFF fallback, gives -1.
  if (!master->get_ring_id) return TARVEX_ERR_UNSUPPORTED;
  uint32_t id = tarvex_get_ring_id(master);
  if (id == 0xFFFFFFFF) return -1;
  // The master's id is set through the public call, so a back end without that operation gets an
  // error code.
  return tarvex_set_master_id(ring, id);
}

int tarvex_mod_toggle_filtering_policy(tarvex* ring, uint8_t accept) {
  int rc = set_value(ring, TARVEX_OPT_TOGGLE_POLICY, accept);
  // The stored accept policy changes only when the socket accepted it. Hardware is then updated
  // unless filtering is software only; a hardware failure leaves the socket policy already
  // changed.
  if (rc == 0) ring->socket_default_accept_policy = accept;
  if (rc < 0) return rc;
  if (ring->filter_mode == software_only) return rc;
  return tarvex_hw_vela_set_traffic_policy(ring, accept);
}

int tarvex_mod_add_filtering_rule(tarvex* ring, filtering_rule* rule) {
  if (!rule) return -1;
  // Masks apply to IPv4 rules: an IPv6 rule's addresses are left whole.
  if (!is_ipv6_rule(*rule)) {
    rule->core_fields.shost.v4 &= rule->core_fields.shost_mask.v4;
    rule->core_fields.dhost.v4 &= rule->core_fields.dhost_mask.v4;
  }
  // A balance id above the pool size is reset to 0; pool 4 with id 7 sends id 0.
  if (rule->balance_pool < rule->balance_id) rule->balance_id = 0;
  // hardware_only skips the socket. software_only stops after the socket. Any other mode does
  // both, socket first, and a socket failure skips the hardware.
  if (ring->filter_mode != hardware_only) {
    int rc = set_opt(ring, TARVEX_OPT_ADD_RULE, rule, sizeof(*rule));
    if (rc < 0 || ring->filter_mode == software_only) return rc;
  }
  return tarvex_hw_vela_add_filtering_rule(ring, rule);
}

int tarvex_mod_remove_filtering_rule(tarvex* ring, uint16_t rule_id) {
  if (ring->filter_mode != hardware_only) {
    int rc = set_value(ring, TARVEX_OPT_REMOVE_RULE, rule_id);
    if (rc < 0 || ring->filter_mode == software_only) return rc;
  }
  return tarvex_hw_vela_remove_filtering_rule(ring, rule_id);
}

int tarvex_mod_handle_hash_filtering_rule(tarvex* ring, hash_filtering_rule* rule, u_char add_rule) {
  if (!rule) return -1;
  if (ring->filter_mode != hardware_only) {
    // Hash rules use the same add and remove options as plain rules, told apart by the size of the
    // payload.
    int rc = set_opt(ring, add_rule ? TARVEX_OPT_ADD_RULE : TARVEX_OPT_REMOVE_RULE, rule, sizeof(*rule));
    if (rc < 0 || ring->filter_mode == software_only) return rc;
  }
  return tarvex_hw_vela_handle_hash_filtering_rule(ring, rule, add_rule);
}

int tarvex_mod_set_bpf_filter(tarvex* ring, char* filter_buffer) {
  if (!filter_buffer) return -1;
  // On a reentrant handle, receivers are kept out while the filter is compiled and swapped.
  lock_rx(ring);
  int rc = -1;
  // A dead Ethernet handle, with caplen as its snap length, lets libpcap compile without opening a
  // device.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, int(ring->caplen));
  if (dead) {
    int level = 0;
    socklen_t len = sizeof(level);
    // The level is asked as the module expects; a dead libpcap handle offers no public switch
    // for the VLAN-tag extension (level 48 or more), so the compiled code reads tags from the frame.
    get_opt(ring, TARVEX_OPT_GET_BPF_EXTENSIONS, &level, &len);
    struct bpf_program prog = {};
    // The filter is compiled with optimisation on and a netmask of 0.
    int compiled = pcap_compile(dead, &prog, filter_buffer, 1, 0);
    pcap_close(dead);
    // Both a failed compile and a program with no instructions leave rc at -1 without touching the
    // socket.
    if (compiled == 0 && prog.bf_len > 0) {
      struct sock_fprog fprog = {};
      fprog.len = static_cast<unsigned short>(prog.bf_len);
      fprog.filter = reinterpret_cast<struct sock_filter*>(prog.bf_insns);
      rc = set_opt(ring, TARVEX_OPT_ATTACH_FILTER, &fprog, sizeof(fprog));
      pcap_freecode(&prog);
      // If the attach fails, any filter left on the socket is detached. The caller already holds
      // the lock, so the unlocked detach is called here.
      if (rc != 0) __tarvex_mod_remove_bpf_filter(ring);
    } else if (compiled == 0) {
      pcap_freecode(&prog);
    }
  }
  unlock_rx(ring);
  return rc;
}

// A locking wrapper. Code that already holds the rx lock calls the unlocked function, since taking
// this write lock a second time on the same thread would not return.
int tarvex_mod_remove_bpf_filter(tarvex* ring) {
  lock_rx(ring);
  int rc = __tarvex_mod_remove_bpf_filter(ring);
  unlock_rx(ring);
  return rc;
}

int __tarvex_mod_remove_bpf_filter(tarvex* ring) {
  int zero = 0;
  int rc = set_opt(ring, TARVEX_OPT_DETACH_FILTER, &zero, sizeof(zero));
  // If the module's own detach option fails with -1, the standard SO_DETACH_FILTER is tried at
  // SOL_SOCKET level.
  if (rc == -1) rc = kport().setsockopt(ring->fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero));
  return rc;
}

}  // extern "C"

// The user-space module's options: one table for the set options and one for the get options.
// Every option the module serves is listed with what it does; an option that is not listed is
// refused with ENOPROTOOPT, so nothing the module does not do can look done. Not listed on
// purpose, for want of anything faithful to do on an AF_PACKET-fed ring:
//   112 master ring id: no master/slave pairing of rings is modelled;
//   120 filtering sampling rate: no sampling of the frames the rules take out is modelled;
//   131 packet bounce: the module does not send slots back out when the reader marks them.
#include <net/if.h>
#include <pcap/bpf.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "hooks.h"
#include "usermod_socket.h"

namespace tvx::usermod {
namespace {

struct Payload {
  const void* val;
  socklen_t len;

  bool has(socklen_t n) const { return val != nullptr && len >= n; }
  template <typename T>
  T get() const {
    T v;
    std::memcpy(&v, val, sizeof(v));
    return v;
  }
};

uint64_t now_s() { return uint64_t(::time(nullptr)); }

// ---- set options -------------------------------------------------------------------------------

int attach_filter(Socket& s, const Payload& p) {
  if (!p.has(sizeof(struct sock_fprog))) return set_errno(EINVAL);
  auto prog = p.get<struct sock_fprog>();
  if (!prog.filter || prog.len == 0 || prog.len > BPF_MAXINSNS) return set_errno(EINVAL);
  std::vector<struct sock_filter> code(prog.filter, prog.filter + prog.len);
  if (!::bpf_validate(reinterpret_cast<const struct bpf_insn*>(code.data()), int(code.size()))) return set_errno(EINVAL);
  s.bpf = std::move(code);
  return 0;
}

int detach_filter(Socket& s, const Payload&) {
  s.bpf.clear();
  return 0;
}

int add_to_cluster(Socket& s, const Payload& p) {
  if (!p.has(sizeof(tarvex_cluster_request))) return set_errno(EINVAL);
  if (s.in_cluster) return set_errno(EBUSY);
  auto request = p.get<tarvex_cluster_request>();
  FanoutPlan plan;
  if (plan_fanout(request.type, plan) != 0) return -1;
  return s.join_cluster(request, plan);
}

int remove_from_cluster(Socket& s, const Payload&) { return s.leave_cluster(); }
int add_rule(Socket& s, const Payload& p) { return s.rules.add(p.val, p.len, now_s()); }
int remove_rule(Socket& s, const Payload& p) { return s.rules.remove(p.val, p.len); }

int toggle_policy(Socket& s, const Payload& p) {
  if (!p.has(1)) return set_errno(EINVAL);
  s.rules.set_default_accept(p.get<uint8_t>() != 0);
  return 0;
}

int sampling_rate(Socket& s, const Payload& p) {
  if (!p.has(4)) return set_errno(EINVAL);
  s.sampling_rate = std::max<uint32_t>(p.get<uint32_t>(), 1);
  s.sampling_count = 0;
  if (s.ring) s.ring->info->sample_rate = uint16_t(s.sampling_rate);
  return 0;
}

int activate_ring(Socket& s, const Payload&) {
  s.enabled = true;
  return 0;
}

int deactivate_ring(Socket& s, const Payload&) {
  s.enabled = false;
  return 0;
}

int capture_length(Socket& s, const Payload& p) {
  if (!p.has(4)) return set_errno(EINVAL);
  s.caplen = std::min<uint32_t>(p.get<uint32_t>(), 65535);
  return 0;
}

int channel_mask(Socket& s, const Payload& p) {
  if (!p.has(8)) return set_errno(EINVAL);
  s.channel_mask = p.get<uint64_t>();
  return 0;
}

int purge_idle_exact_rules(Socket& s, const Payload& p) {
  if (!p.has(2)) return set_errno(EINVAL);
  s.rules.purge_idle_exact(p.get<uint16_t>(), now_s());
  return 0;
}

int purge_idle_wildcard_rules(Socket& s, const Payload& p) {
  if (!p.has(2)) return set_errno(EINVAL);
  s.rules.purge_idle_wildcard(p.get<uint16_t>(), now_s());
  return 0;
}

std::string text_of(const Payload& p) { return p.val ? std::string(static_cast<const char*>(p.val), p.len) : ""; }

int application_name(Socket& s, const Payload& p) {
  s.appl_name = text_of(p);
  s.write_info();
  return 0;
}

int application_stats(Socket& s, const Payload& p) {
  s.appl_stats = text_of(p);
  return s.write_stats();
}

int bound_device_name(Socket& s, const Payload& p) {
  s.bound_dev_name = text_of(p);
  s.write_info();
  return 0;
}

int direction(Socket& s, const Payload& p) {
  if (!p.has(4) || p.get<uint32_t>() > tx_only_direction) return set_errno(EINVAL);
  s.direction = p.get<uint32_t>();
  return 0;
}

int socket_mode(Socket& s, const Payload& p) {
  if (!p.has(4) || p.get<uint32_t>() > management_only_mode) return set_errno(EINVAL);
  s.mode = p.get<uint32_t>();
  return 0;
}

int short_header(Socket& s, const Payload& p) {
  if (!p.has(1)) return set_errno(EINVAL);
  if (s.ring) return set_errno(EBUSY);
  s.long_header = p.get<uint8_t>() != 0;
  return 0;
}

int wake_pollers(Socket& s, const Payload&) {
  s.wake(s.fd);
  return 0;
}

int promiscuous(Socket& s, const Payload& p) {
  bool on = true;  // no value: on
  if (p.has(4)) on = p.get<uint32_t>() != 0;
  else if (p.has(1)) on = p.get<uint8_t>() != 0;
  s.set_promisc(on);
  return 0;
}

int vlan_filter(Socket& s, const Payload& p) {
  if (!p.has(2)) return set_errno(EINVAL);
  s.vlan_filter = p.get<uint16_t>() & 0xFFF;
  return 0;
}

using SetHandler = int (*)(Socket&, const Payload&);

struct SetEntry {
  int opt;
  Route route;
  SetHandler act;  // kModule: the handler, or nullptr for an option accepted and only stored
};

constexpr SetEntry kSetOptions[] = {
    {TARVEX_OPT_ATTACH_FILTER, Route::kModule, attach_filter},
    {TARVEX_OPT_DETACH_FILTER, Route::kModule, detach_filter},
    {TARVEX_OPT_ADD_TO_CLUSTER, Route::kModule, add_to_cluster},
    {TARVEX_OPT_REMOVE_FROM_CLUSTER, Route::kModule, remove_from_cluster},
    {TARVEX_OPT_ADD_RULE, Route::kModule, add_rule},
    {TARVEX_OPT_REMOVE_RULE, Route::kModule, remove_rule},
    {TARVEX_OPT_TOGGLE_POLICY, Route::kModule, toggle_policy},
    {TARVEX_OPT_SAMPLING_RATE, Route::kModule, sampling_rate},
    {TARVEX_OPT_ACTIVATE_RING, Route::kModule, activate_ring},
    {TARVEX_OPT_CAPLEN, Route::kModule, capture_length},
    {TARVEX_OPT_CHANNEL_MASK, Route::kModule, channel_mask},
    {TARVEX_OPT_PURGE_IDLE_HASH_RULES, Route::kModule, purge_idle_exact_rules},
    {TARVEX_OPT_APPL_NAME, Route::kModule, application_name},
    {TARVEX_OPT_DIRECTION, Route::kModule, direction},
    {TARVEX_OPT_DEACTIVATE_RING, Route::kModule, deactivate_ring},
    {TARVEX_OPT_WAKE_POLLERS, Route::kModule, wake_pollers},
    {TARVEX_OPT_PURGE_IDLE_RULES, Route::kModule, purge_idle_wildcard_rules},
    {TARVEX_OPT_SOCKET_MODE, Route::kModule, socket_mode},
    {TARVEX_OPT_SHORT_HEADER, Route::kModule, short_header},
    {TARVEX_OPT_APPL_STATS, Route::kModule, application_stats},
    {TARVEX_OPT_BOUND_DEV_NAME, Route::kModule, bound_device_name},
    {TARVEX_OPT_PROMISC, Route::kModule, promiscuous},
    {TARVEX_OPT_VLAN_FILTER, Route::kModule, vlan_filter},

    // Accepted and only stored.
    // The producer wakes pollers after every batch it moves, so a watermark's wait is never
    // longer and no frame waits for it; only the number of wake-ups differs.
    {TARVEX_OPT_POLL_WATERMARK, Route::kModule, nullptr},
    {TARVEX_OPT_POLL_WATERMARK_TIMEOUT, Route::kModule, nullptr},
    // Channels are already chosen by the module's own symmetric packet hash; a rehash of the
    // NIC's RSS changes nothing on a ring fed through AF_PACKET.
    {TARVEX_OPT_RSS_REHASH, Route::kModule, nullptr},

    {TARVEX_OPT_KIRO_CLUSTER_135, Route::kRegistry, nullptr},
    {TARVEX_OPT_KIRO_CLUSTER_136, Route::kRegistry, nullptr},
    {TARVEX_OPT_KIRO_ATTACH_137, Route::kRegistry, nullptr},
    {TARVEX_OPT_KIRO_DETACH_138, Route::kRegistry, nullptr},

    {TARVEX_OPT_ADD_HW_RULE, Route::kNic, nullptr},
    {TARVEX_OPT_DEL_HW_RULE, Route::kNic, nullptr},
    // The ring as the one-copy receive side of a NIC queue attached with option 190: only the
    // NIC side knows that queue.
    {TARVEX_OPT_KIRO_RING, Route::kNic, nullptr},
    {TARVEX_OPT_VIRTUAL_DEVICE, Route::kNic, nullptr},
    {TARVEX_OPT_KIRO_122, Route::kNic, nullptr},
    {TARVEX_OPT_KIRO_123, Route::kNic, nullptr},
    {TARVEX_OPT_KIRO_DEVICE_190, Route::kNic, nullptr},

    // Stack injection hands sent frames to the receive path of the bound interface. User space
    // has no way in there: an AF_PACKET send always leaves through the driver (on a veth it
    // reaches the peer's stack, not this interface's).
    {TARVEX_OPT_STACK_INJECTION, Route::kNoSupport, nullptr},
};

// ---- get options -------------------------------------------------------------------------------

int put(void* val, socklen_t* len, const void* src, socklen_t n) {
  if (*len < n) return set_errno(EINVAL);
  std::memcpy(val, src, n);
  *len = n;
  return 0;
}

int version(Socket&, void* val, socklen_t* len) {
  uint32_t v = TARVEX_VERSION_NUM;
  return put(val, len, &v, 4);
}

int rule_stats(Socket& s, void* val, socklen_t* len) {
  if (*len < 2) return set_errno(EINVAL);
  uint16_t id;
  std::memcpy(&id, val, 2);
  return s.rules.wildcard_stats(id, val, len);
}

int hash_rule_stats(Socket& s, void* val, socklen_t* len) {
  if (*len < sizeof(hash_filtering_rule)) return set_errno(EINVAL);
  hash_filtering_rule r;
  std::memcpy(&r, val, sizeof(r));
  return s.rules.exact_stats(r, val, len);
}

int put_rx_channels(unsigned n, void* val, socklen_t* len) {
  uint32_t v = std::min(n, 255u);
  return put(val, len, &v, *len >= 4 ? 4 : 1);
}

int rx_channels(Socket& s, void* val, socklen_t* len) {
  return put_rx_channels(s.bindings.empty() ? 1 : s.bindings.front()->rx_queues, val, len);
}

int ring_id(Socket& s, void* val, socklen_t* len) { return put(val, len, &s.ring_id, 4); }

int bpf_extensions(Socket&, void* val, socklen_t* len) {
  int v = 0;  // filters run on the rebuilt frame: VLAN tags are in it
  return put(val, len, &v, 4);
}

// An interface ioctl on the first bound interface's packet socket.
int interface_request(Socket& s, unsigned long request, struct ifreq& ifr) {
  if (s.bindings.empty()) return set_errno(ENODEV);
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, s.bindings.front()->ifname.c_str(), IFNAMSIZ - 1);
  return ::ioctl(s.bindings.front()->fd, request, &ifr);
}

int bound_device_address(Socket& s, void* val, socklen_t* len) {
  struct ifreq ifr;
  if (interface_request(s, SIOCGIFHWADDR, ifr) != 0) return -1;
  return put(val, len, ifr.ifr_hwaddr.sa_data, 6);
}

int queued_packets(Socket& s, void* val, socklen_t* len) {
  uint32_t v = 0;
  if (s.ring) v = uint32_t(s.ring->info->tot_insert - ring::load_acquire(&s.ring->info->tot_read));
  return put(val, len, &v, 4);
}

int slot_header_length(Socket& s, void* val, socklen_t* len) {
  uint16_t v = s.long_header ? kLongHeaderLen : kShortHeaderLen;
  return put(val, len, &v, 2);
}

int loopback_test(Socket&, void*, socklen_t*) { return 0; }  // the buffer comes back as it went

int bound_device_ifindex(Socket& s, void* val, socklen_t* len) {
  if (s.bindings.empty()) return set_errno(ENODEV);
  int v = s.bindings.front()->ifindex;
  return put(val, len, &v, 4);
}

int device_ifindex(Socket&, void* val, socklen_t* len) {
  char name[33] = {0};
  std::memcpy(name, val, std::min<socklen_t>(*len, 32));
  unsigned idx = ::if_nametoindex(name);
  if (idx == 0) return set_errno(ENODEV);
  int v = int(idx);
  return put(val, len, &v, 4);
}

int stats_file_name(Socket& s, void* val, socklen_t* len) {
  const std::string& path = s.stats_file();
  if (path.empty()) return set_errno(ENOENT);
  return put(val, len, path.c_str(), socklen_t(path.size() + 1));
}

int link_status(Socket& s, void* val, socklen_t* len) {
  int up = 1;
  struct ifreq ifr;
  if (!s.bindings.empty() && interface_request(s, SIOCGIFFLAGS, ifr) == 0) up = (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
  return put(val, len, &up, 4);
}

using GetHandler = int (*)(Socket&, void*, socklen_t*);

struct GetEntry {
  int opt;
  Route route;
  GetHandler answer;
};

constexpr GetEntry kGetOptions[] = {
    {TARVEX_OPT_GET_VERSION, Route::kModule, version},
    {TARVEX_OPT_GET_RULE_STATS, Route::kModule, rule_stats},
    {TARVEX_OPT_GET_HASH_RULE_STATS, Route::kModule, hash_rule_stats},
    {TARVEX_OPT_GET_NUM_RX_CHANNELS, Route::kModule, rx_channels},
    {TARVEX_OPT_GET_RING_ID, Route::kModule, ring_id},
    {TARVEX_OPT_GET_BPF_EXTENSIONS, Route::kModule, bpf_extensions},
    {TARVEX_OPT_GET_BOUND_DEVICE_ADDRESS, Route::kModule, bound_device_address},
    {TARVEX_OPT_GET_NUM_QUEUED_PKTS, Route::kModule, queued_packets},
    {TARVEX_OPT_GET_SLOT_HEADER_LEN, Route::kModule, slot_header_length},
    {TARVEX_OPT_LOOPBACK_TEST, Route::kModule, loopback_test},
    {TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX, Route::kModule, bound_device_ifindex},
    {TARVEX_OPT_GET_DEVICE_IFINDEX, Route::kModule, device_ifindex},
    {TARVEX_OPT_GET_APPL_STATS_FILE_NAME, Route::kModule, stats_file_name},
    {TARVEX_OPT_GET_LINK_STATUS, Route::kModule, link_status},

    {TARVEX_OPT_GET_KIRO_173, Route::kNic, nullptr},
    {TARVEX_OPT_GET_DEVICE_TYPE, Route::kNic, nullptr},
    {TARVEX_OPT_GET_KIRO_183, Route::kNic, nullptr},
    {TARVEX_OPT_GET_KIRO_188, Route::kNic, nullptr},
    {TARVEX_OPT_GET_KIRO_189, Route::kNic, nullptr},
};

// The entry of `opt` in a table, or nullptr for an option the module does not serve.
template <typename Entry, size_t N>
const Entry* find(const Entry (&table)[N], int opt) {
  for (const Entry& e : table)
    if (e.opt == opt) return &e;
  return nullptr;
}

}  // namespace

Route set_route(int opt, int fd) {
  if (opt == TARVEX_OPT_APPL_NAME || opt == TARVEX_OPT_APPL_STATS) {
    ClusterRegistry* registry = cluster_registry();
    if (registry && registry->owns(fd)) return Route::kRegistry;
  }
  const SetEntry* e = find(kSetOptions, opt);
  return e ? e->route : Route::kUnknown;
}

Route get_route(int opt) {
  const GetEntry* e = find(kGetOptions, opt);
  return e ? e->route : Route::kUnknown;
}

int set_option(Socket& s, int opt, const void* val, socklen_t len) {
  const SetEntry* e = find(kSetOptions, opt);
  if (!e || e->route != Route::kModule) return set_errno(ENOPROTOOPT);
  if (e->act) return e->act(s, Payload{val, len});
  s.stored[opt].assign(static_cast<const uint8_t*>(val), static_cast<const uint8_t*>(val) + (val ? len : 0));
  return 0;
}

bool answered_by_attached_nic(int opt) {
  return opt == TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX || opt == TARVEX_OPT_GET_NUM_RX_CHANNELS;
}

int get_attached_nic_option(int opt, int ifindex, unsigned rx_queues, void* val, socklen_t* len) {
  if (opt == TARVEX_OPT_GET_NUM_RX_CHANNELS) return put_rx_channels(rx_queues, val, len);
  if (ifindex <= 0) return set_errno(ENODEV);
  return put(val, len, &ifindex, 4);
}

int get_option(Socket& s, int opt, void* val, socklen_t* len) {
  const GetEntry* e = find(kGetOptions, opt);
  if (!e || e->route != Route::kModule) return set_errno(ENOPROTOOPT);
  return e->answer(s, val, len);
}

}  // namespace tvx::usermod

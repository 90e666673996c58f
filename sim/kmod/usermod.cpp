// The user-space kernel module: serves the kernel port when the kernel has no module for the
// framework's family. Each socket of the family is an eventfd (the descriptor poll() wakes on)
// with a ring in shared memory, fed from AF_PACKET memory-mapped rings on the bound interfaces by
// one producer thread per socket. Clusters are PACKET_FANOUT groups, so several processes share
// one cluster; information and statistics files live under a run directory of the module's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <pcap/bpf.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kport.h"
#include "tarvex.h"
#include "tarvex_ring.h"
#include "ring_producer.h"
#include "registry.h"

namespace tvx::usermod {
namespace {

// The long slot header runs to the end of tarvex_pkthdr; the short one stops where parsed_pkt
// begins. Ring creation and the GET_SLOT_HEADER_LEN reply pick one of the two by the socket's
// long_header setting.
constexpr uint16_t kLongHeaderLen = sizeof(struct tarvex_pkthdr);
constexpr uint16_t kShortHeaderLen = offsetof(struct tarvex_pkthdr, extended_hdr.parsed_pkt);
// Capture length a socket starts with. The ring takes the capture length in force at the first
// mmap; a later CAPLEN only changes how much deliver copies, and never beyond the slot size fixed
// then.
constexpr uint32_t kDefaultCaplen = 1536;
// Slot count and memory budget handed to RingProducer::create when the first mmap makes the ring.
constexpr uint32_t kRingSlots = 4096;
constexpr uint64_t kRingMemBudget = 64ull << 20;
// Geometry of each binding's TPACKET_V3 receive ring: 16 blocks of 256 KiB, so 4 MiB mapped per
// bound interface.
constexpr uint32_t kAfPacketBlockSize = 1u << 18;
constexpr uint32_t kAfPacketBlocks = 16;
// The kernel retires a partly filled block after this many milliseconds, so light traffic still
// reaches the producer without waiting for a full block.
constexpr uint32_t kBlockTimeoutMs = 2;

// Returns -1 with errno set, so callers can write return set_errno(E).
int set_errno(int e) {
  errno = e;
  return -1;
}

// ---- run directory ---------------------------------------------------------------------------

// The directory that holds this module's information files: /run/tarvex for root, else a
// directory of the user's own. It must be a real directory owned by us and not writable by others.
bool safe_dir(const std::string& path, mode_t mode) {
  // EEXIST is let through so an existing directory is checked too; lstat looks at the entry
  // itself, so a symbolic link fails S_ISDIR and is refused.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & S_IWOTH) && !(st.st_mode & S_IWGRP);
}

// Worked out once per process by the static's initializer. The result is empty when the base
// directory cannot be made or fails the checks, and callers then write no files. A failure on
// stats/ is not checked here; the stats file write fails later instead.
const std::string& run_dir() {
  static const std::string dir = [] {
    std::string base;
    if (::geteuid() == 0) {
      base = "/run/tarvex";
    } else if (const char* xdg = ::secure_getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
      base = std::string(xdg) + "/tarvex";
    } else {
      // For example, effective uid 1000 with no usable XDG_RUNTIME_DIR gives /tmp/tarvex-1000.
      base = "/tmp/tarvex-" + std::to_string(::geteuid());
    }
    // 0755 for root lets other users read the info files; anyone else gets a private 0700
    // directory.
    if (!safe_dir(base, ::geteuid() == 0 ? 0755 : 0700)) return std::string();
    safe_dir(base + "/stats", ::geteuid() == 0 ? 0755 : 0700);
    return base;
  }();
  return dir;
}

bool write_file(const std::string& path, const std::string& text) {
  // O_NOFOLLOW refuses a symbolic link at the last path component, and O_TRUNC makes each call
  // replace the whole text.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  // True only when a single write took the whole text; a short write counts as failure.
  return n == ssize_t(text.size());
}

// ---- interfaces ------------------------------------------------------------------------------

unsigned rx_queue_count(const std::string& ifname) {
  // Counts the rx-* entries under the interface's sysfs queues directory; rx-0 to rx-3 gives 4.
  std::string path = "/sys/class/net/" + ifname + "/queues";
  DIR* d = ::opendir(path.c_str());
  if (!d) return 1;
  unsigned n = 0;
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, "rx-", 3) == 0) n++;
  ::closedir(d);
  // Never 0: a missing directory or no rx- entries gives 1, so the modulo in deliver always has a
  // nonzero divisor.
  return n ? n : 1;
}

// ---- one bound interface ---------------------------------------------------------------------

struct Binding {
  int ifindex = 0;
  std::string ifname;
  int fd = -1;
  uint8_t* map = nullptr;
  size_t map_len = 0;
  unsigned rx_queues = 1;
  // Block the producer reads next. Blocks are taken and given back strictly in ring order, so this
  // index follows the kernel's fill order.
  unsigned next_block = 0;

  // Also cleans up after an open that failed halfway, because open keeps fd and map in the fields
  // as soon as it has them.
  ~Binding() {
    if (map) ::munmap(map, map_len);
    if (fd >= 0) ::close(fd);
  }

  // Returns false on the first failing step, leaving errno from that call. PACKET_VERSION has to
  // come before PACKET_RX_RING, because the kernel lays out the ring for the version in force at
  // that moment.
  bool open(int index) {
    char name[IF_NAMESIZE] = {0};
    if (!::if_indextoname(unsigned(index), name)) return false;
    ifindex = index;
    ifname = name;
    rx_queues = rx_queue_count(ifname);
    fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) return false;
    int version = TPACKET_V3;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return false;
    struct tpacket_req3 req = {};
    req.tp_block_size = kAfPacketBlockSize;
    req.tp_block_nr = kAfPacketBlocks;
    req.tp_frame_size = 2048;
    // 256 KiB / 2048 = 128 frames per block, times 16 blocks = 2048 frames.
    req.tp_frame_nr = (kAfPacketBlockSize / 2048) * kAfPacketBlocks;
    req.tp_retire_blk_tov = kBlockTimeoutMs;
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) return false;
    map_len = size_t(kAfPacketBlockSize) * kAfPacketBlocks;
    // MAP_LOCKED is tried first to pin the ring's pages; when the kernel refuses to lock them, the
    // plain mapping is taken instead.
    void* p = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
    if (p == MAP_FAILED) p = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      map = nullptr;
      return false;
    }
    map = static_cast<uint8_t*>(p);
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index;
    // The bind comes last and ties the socket to this one interface.
    return ::bind(fd, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll)) == 0;
  }

  // Block i starts i × 256 KiB into the mapping.
  tpacket_block_desc* block(unsigned i) const {
    return reinterpret_cast<tpacket_block_desc*>(map + size_t(i) * kAfPacketBlockSize);
  }
};

// Only the fields that identify a flow are compared, not the action, so the same tuple with
// another action counts as the same rule in ADD_RULE, REMOVE_RULE and GET_HASH_RULE_STATS. All 16
// address bytes are compared, even for IPv4.
bool same_exact_rule(const hash_filtering_rule& a, const hash_filtering_rule& b) {
  return a.vlan_id == b.vlan_id && a.ip_version == b.ip_version && a.proto == b.proto &&
         std::memcmp(&a.host_peer_a, &b.host_peer_a, 16) == 0 && std::memcmp(&a.host_peer_b, &b.host_peer_b, 16) == 0 &&
         a.port_peer_a == b.port_peer_a && a.port_peer_b == b.port_peer_b;
}

// ---- one socket of the family ----------------------------------------------------------------

struct Socket {
  // Also the key under which the port's table holds this socket.
  int fd = -1;      // eventfd: the descriptor handed out
  int ctl_fd = -1;  // eventfd: wakes the producer for a change or to stop
  // Taken from the port's counter, so each socket of a process gets its own; it appears in the
  // info and stats file names.
  uint32_t ring_id = 0;
  // Guards the settings, rules, bindings and ring. The producer holds it for each whole drain, so
  // a setsockopt waits until the current drain is done.
  std::mutex lock;

  // settings
  uint32_t caplen = kDefaultCaplen;
  bool long_header = true;
  bool enabled = false;
  // Every bit set means no channel is excluded, and deliver then does no hashing.
  uint64_t channel_mask = ~0ull;
  uint32_t direction = rx_and_tx_direction;
  uint32_t mode = send_and_recv_mode;
  uint16_t vlan_filter = 0;
  uint32_t sampling_rate = 1;
  // Counts the frames that reach the sampling step. With rate 3, count values 0, 3, 6… are kept:
  // the 1st, 4th and 7th frame.
  uint32_t sampling_count = 0;
  bool promisc = false;
  bool in_cluster = false;
  tarvex_cluster_request cluster = {};
  // Classic BPF program, already checked by bpf_validate, run on the rebuilt frame.
  std::vector<struct sock_filter> bpf;
  std::string appl_name, appl_stats, bound_dev_name, stats_path, info_path;
  // Raw bytes of options this port does not act on, by option id; a later write of the same id
  // replaces them.
  std::map<int, std::vector<uint8_t>> stored;
  struct WildcardRule {
    filtering_rule rule;
    uint64_t hits = 0;
  };
  struct ExactRule {
    hash_filtering_rule rule;
    uint64_t hits = 0;
  };
  // Keyed by rule id, so adding an id that is already there replaces that rule and resets its
  // hits.
  std::map<uint16_t, WildcardRule> rules;  // evaluated in rule id order
  std::vector<ExactRule> exact_rules;
  bool accept_by_default = true;

  std::vector<std::unique_ptr<Binding>> bindings;
  // Bumped whenever the set of bindings changes. The producer rebuilds its poll set when it sees a
  // new value, and drops a drain that would use descriptors it polled under an older one.
  uint64_t generation = 0;
  // Made by the first mmap of the socket's descriptor.
  std::unique_ptr<RingProducer> ring;

  std::thread producer;
  std::atomic<bool> stop{false};

  // The producer is stopped first because it reads the bindings and ring, which are destroyed only
  // after this body has run.
  ~Socket() {
    stop_producer();
    if (!stats_path.empty()) ::unlink(stats_path.c_str());
    if (!info_path.empty()) ::unlink(info_path.c_str());
    if (ctl_fd >= 0) ::close(ctl_fd);
    if (fd >= 0) ::close(fd);
  }

  // Adds 1 to the eventfd counter. The result is ignored: a wake that cannot be added finds the
  // counter already nonzero, so the reader wakes anyway.
  void wake(int efd) {
    uint64_t one = 1;
    ssize_t n = ::write(efd, &one, sizeof(one));
    (void)n;
  }

  // stop is set before the wake, so the producer sees it as soon as poll returns.
  void stop_producer() {
    if (producer.joinable()) {
      stop = true;
      wake(ctl_fd);
      producer.join();
    }
  }

  // One thread per socket: binds after the first only bump generation and wake it.
  void start_producer() {
    if (!producer.joinable()) producer = std::thread([this] { run(); });
  }

  // Name of the first bound interface, or "none" before any bind; used in the file names.
  std::string bound_name() const {
    if (!bindings.empty()) return bindings.front()->ifname;
    return "none";
  }

  // PACKET_FANOUT takes the group id in the low 16 bits and the mode above it. Cluster 7 hashed
  // gives 7 | (PACKET_FANOUT_HASH << 16). Round robin maps to load balancing and every other
  // cluster type maps to hashing.
  bool join_fanout(Binding& b) {
    int type = cluster.type == cluster_round_robin ? PACKET_FANOUT_LB : PACKET_FANOUT_HASH;
    int arg = int(cluster.cluster_id) | (type << 16);
    return ::setsockopt(b.fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) == 0;
  }

  // The setsockopt result is ignored. The membership belongs to this packet socket, so dropping it
  // undoes only this socket's request.
  void set_promisc(Binding& b, bool on) {
    struct packet_mreq mr = {};
    mr.mr_ifindex = b.ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    ::setsockopt(b.fd, SOL_PACKET, on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr));
  }

  // The path is fixed on the first call, for example <dir>/1234-eth0.1, so a later bind does not
  // rename the file; each call rewrites its whole text. Nothing is written before the first bind
  // or without a run directory.
  void write_info() {
    const std::string& dir = run_dir();
    if (dir.empty() || bindings.empty()) return;
    if (info_path.empty())
      info_path = dir + "/" + std::to_string(::getpid()) + "-" + bound_name() + "." + std::to_string(ring_id);
    std::string text = "Bound Device(s)    : ";
    for (auto& b : bindings) text += b->ifname + " ";
    text += "\nAppl. Name         : " + (appl_name.empty() ? std::string("<unknown>") : appl_name);
    text += "\nSlot Version       : " + std::to_string(TARVEX_RING_VERSION);
    text += "\nCapture Length     : " + std::to_string(caplen) + "\n";
    write_file(info_path, text);
  }

  // ---- filtering rules ----

  // Exact rules first (either direction), then wildcard rules in id order; the first rule that
  // stops the evaluation decides; without one the default policy does.
  bool forwarded_by_rules(const pkt_parsing_info& p, int ifindex) {
    // Exact rules are tried in the order they were added.
    for (auto& e : exact_rules) {
      if (!exact_rule_matches(e.rule, p)) continue;
      // Hits count every match, including matches whose action lets evaluation go on.
      e.hits++;
      int verdict = verdict_of(e.rule.rule_action);
      if (verdict >= 0) return verdict == 1;
    }
    for (auto& [id, w] : rules) {
      if (!wildcard_rule_matches(w.rule, p, ifindex)) continue;
      w.hits++;
      int verdict = verdict_of(w.rule.rule_action);
      if (verdict >= 0) return verdict == 1;
    }
    return accept_by_default;
  }

  // 1 forward, 0 drop, -1 go on with the next rule.
  static int verdict_of(uint32_t action) {
    // Any action not listed here forwards and stops evaluation.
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

  // Both sides are masked before comparing, so an all-zero mask matches any address. IPv4 compares
  // only the v4 word.
  static bool addr_matches(const ip_addr& host, const ip_addr& mask, const ip_addr& value, uint8_t ip_version) {
    if (ip_version == 6) {
      for (int i = 0; i < 16; i++)
        if ((value.v6.s6_addr[i] & mask.v6.s6_addr[i]) != (host.v6.s6_addr[i] & mask.v6.s6_addr[i])) return false;
      return true;
    }
    return (value.v4 & mask.v4) == (host.v4 & mask.v4);
  }

  // Both bounds 0 match any port, and a high bound below the low one means the low port alone:
  // (80, 0) matches only 80.
  static bool port_matches(uint16_t low, uint16_t high, uint16_t port) {
    if (low == 0 && high == 0) return true;
    if (high < low) high = low;
    return port >= low && port <= high;
  }

  // A zero field is a wildcard. The interface, VLAN, ethertype and protocol are checked once;
  // one_way is run as the packet reads and, for a bidirectional rule, once more with source and
  // destination swapped.
  static bool wildcard_rule_matches(const filtering_rule& r, const pkt_parsing_info& p, int ifindex) {
    static const uint8_t no_mac[6] = {0};
    const auto& c = r.core_fields;
    if (c.if_index && c.if_index != ifindex) return false;
    if (c.vlan_id && c.vlan_id != p.vlan_id) return false;
    if (c.eth_type && c.eth_type != p.eth_type) return false;
    if (c.proto && c.proto != p.l3_proto) return false;
    auto one_way = [&](const uint8_t* smac, const uint8_t* dmac, const ip_addr& src, const ip_addr& dst, uint16_t sport,
                       uint16_t dport) {
      // An all-zero MAC in the rule is a wildcard.
      if (std::memcmp(c.smac, no_mac, 6) && std::memcmp(c.smac, smac, 6)) return false;
      if (std::memcmp(c.dmac, no_mac, 6) && std::memcmp(c.dmac, dmac, 6)) return false;
      return addr_matches(c.shost, c.shost_mask, src, p.ip_version) &&
             addr_matches(c.dhost, c.dhost_mask, dst, p.ip_version) && port_matches(c.sport_low, c.sport_high, sport) &&
             port_matches(c.dport_low, c.dport_high, dport);
    };
    if (one_way(p.smac, p.dmac, p.ip_src, p.ip_dst, p.l4_src_port, p.l4_dst_port)) return true;
    return r.bidirectional && one_way(p.dmac, p.smac, p.ip_dst, p.ip_src, p.l4_dst_port, p.l4_src_port);
  }

  // VLAN, protocol and IP version must be equal, then the two peers must match in one orientation
  // or the other, with ports swapped along with the addresses.
  static bool exact_rule_matches(const hash_filtering_rule& r, const pkt_parsing_info& p) {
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

  // ---- the producer ----

  void run() {
    // seen_generation starts at a value generation does not have at first, so the first pass
    // builds the poll set.
    std::vector<struct pollfd> pfds;
    uint64_t seen_generation = ~0ull;
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (seen_generation != generation) {
          pfds.clear();
          // ctl_fd always sits at index 0, which the check after poll relies on; the bindings
          // follow it in order.
          pfds.push_back({ctl_fd, POLLIN, 0});
          for (auto& b : bindings) pfds.push_back({b->fd, POLLIN, 0});
          seen_generation = generation;
        }
      }
      ::poll(pfds.data(), nfds_t(pfds.size()), 100);
      if (pfds[0].revents & POLLIN) {
        uint64_t v;
        // Reading the eventfd clears its counter, so the next poll blocks again until a new wake.
        ssize_t n = ::read(ctl_fd, &v, sizeof(v));
        (void)n;
      }
      if (stop.load()) break;
      bool delivered = false;
      {
        std::lock_guard<std::mutex> g(lock);
        // Bindings were replaced while polling: the descriptors polled may be closed ones, so the
        // poll set is rebuilt before any drain.
        if (seen_generation != generation) continue;
        for (auto& b : bindings) {
          delivered |= drain(*b);
          count_socket_drops(*b);
        }
      }
      // Consumers are woken outside the lock, and only when at least one frame was inserted.
      if (delivered) wake(fd);
    }
  }

  // Frames the packet socket had no room for never reach the ring, but they were seen on the
  // wire: they count as lost like any other. Reading the statistics resets them.
  void count_socket_drops(Binding& b) {
    struct tpacket_stats_v3 st = {};
    socklen_t len = sizeof(st);
    // The read resets the kernel's counter, so drops seen while there is no ring or the ring is
    // off are dropped from the count for good.
    if (::getsockopt(b.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0 || st.tp_drops == 0) return;
    if (ring && enabled) ring->add_lost(st.tp_drops);
  }

  // Takes blocks from next_block for as long as the kernel has marked them TP_STATUS_USER. The
  // guard limits a pass to one trip around the 16 blocks, so a busy interface still lets the loop
  // get back to poll and its control eventfd. Each block goes back to the kernel once all its
  // packets are handled.
  bool drain(Binding& b) {
    bool delivered = false;
    for (unsigned guard = 0; guard < kAfPacketBlocks; guard++) {
      tpacket_block_desc* bd = b.block(b.next_block);
      if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) break;
      const uint32_t num = bd->hdr.bh1.num_pkts;
      // Packets in a block are chained: the first is at offset_to_first_pkt, and each header's
      // tp_next_offset leads to the next.
      auto* pkt = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(bd) + bd->hdr.bh1.offset_to_first_pkt);
      for (uint32_t i = 0; i < num; i++) {
        delivered |= deliver(b, pkt);
        pkt = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(pkt) + pkt->tp_next_offset);
      }
      // Release store: every read of the block is done before the kernel may see the block as free
      // and fill it again.
      __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      b.next_block = (b.next_block + 1) % kAfPacketBlocks;
    }
    return delivered;
  }

  bool deliver(Binding& b, const tpacket3_hdr* tp) {
    // Frames refused here are still consumed, because drain hands their block back either way.
    if (!ring || !enabled || mode == send_only_mode || mode == management_only_mode) return false;
    // In a V3 frame the sockaddr_ll follows the aligned tpacket3_hdr.
    const auto* sll = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<const uint8_t*>(tp) + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
    const bool outgoing = sll->sll_pkttype == PACKET_OUTGOING;
    if ((outgoing && direction == rx_only_direction) || (!outgoing && direction == tx_only_direction)) return false;

    // Rebuild the frame as it was on the wire: the VLAN tag that the NIC or the stack took out
    // goes back after the MAC addresses.
    const uint8_t* wire = reinterpret_cast<const uint8_t*>(tp) + tp->tp_mac;
    uint32_t snap = tp->tp_snaplen, len = tp->tp_len;
    uint8_t frame[65536 + 4];
    const uint8_t* data = wire;
    // The tag goes back only when the snap holds both MAC addresses and the result fits. A 60-byte
    // snap becomes 64: MACs at 0–11, the tag at 12–15, and the original ethertype at 16.
    if ((tp->tp_status & TP_STATUS_VLAN_VALID) && snap >= 12 && snap + 4 <= sizeof(frame)) {
      // The kernel's TPID when it reports one; otherwise 802.1Q is assumed.
      uint16_t tpid = (tp->tp_status & TP_STATUS_VLAN_TPID_VALID) ? tp->hv1.tp_vlan_tpid : ETH_P_8021Q;
      std::memcpy(frame, wire, 12);
      uint16_t be_tpid = htons(tpid), be_tci = htons(uint16_t(tp->hv1.tp_vlan_tci));
      std::memcpy(frame + 12, &be_tpid, 2);
      std::memcpy(frame + 14, &be_tci, 2);
      std::memcpy(frame + 16, wire + 12, snap - 12);
      snap += 4;
      len += 4;
      data = frame;
    }

    if (vlan_filter) {
      uint16_t type = 0, tci = 0;
      if (snap >= 16) {
        std::memcpy(&type, data + 12, 2);
        std::memcpy(&tci, data + 14, 2);
      }
      // Only the outermost tag is checked. With a nonzero filter, an untagged frame or an outer
      // tag of another TPID is dropped.
      if (ntohs(type) != ETH_P_8021Q || (ntohs(tci) & 0xFFF) != vlan_filter) return false;
    }
    // bpf_filter returns 0 to reject; len is the wire length and snap the bytes actually present.
    if (!bpf.empty() && ::bpf_filter(reinterpret_cast<const struct bpf_insn*>(bpf.data()), data, len, snap) == 0)
      return false;

    struct tarvex_pkthdr hdr;
    std::memset(&hdr, 0, sizeof(hdr));
    // the ring's slots were sized for the capture length it was created with
    const uint32_t cap = std::min(caplen, ring->info->data_len);
    // Ring created at 1536 and CAPLEN raised later to 9000: a 2000-byte frame is still copied as
    // 1536 bytes.
    hdr.caplen = snap < cap ? snap : cap;
    hdr.len = len;
    // Hashing is needed only when some channel is excluded and the interface has more than one
    // receive queue.
    const bool need_hash = channel_mask != ~0ull && b.rx_queues > 1;
    const bool need_rules = !rules.empty() || !exact_rules.empty() || !accept_by_default;
    // The packet is parsed when the long header, channel hashing or rules need it.
    if (long_header || need_hash || need_rules) {
      hdr.extended_hdr.parsed_pkt.last_matched_rule_id = -1;
      tarvex_parse_pkt(const_cast<u_char*>(data), &hdr, 5, 0, 1);
      if (need_rules && !forwarded_by_rules(hdr.extended_hdr.parsed_pkt, b.ifindex)) return false;
      // The parse ran only for hashing or rules: with the short header nothing parsed is left in
      // the header.
      if (!long_header) std::memset(&hdr.extended_hdr.parsed_pkt, 0, sizeof(hdr.extended_hdr.parsed_pkt));
    }
    if (need_hash) {
      // Hash 10 over 4 queues gives channel 2, which is kept only when bit 2 of the mask is set;
      // channel 64 and above cannot be in a 64-bit mask.
      unsigned channel = hdr.extended_hdr.pkt_hash % b.rx_queues;
      if (channel >= 64 || !(channel_mask & (1ull << channel))) return false;
    } else if (channel_mask != ~0ull && !(channel_mask & 1)) {
      return false;  // one queue: everything arrives on channel 0
    }
    // Sampling comes after every filter, so the rate counts only frames that passed them.
    if (sampling_rate > 1 && (sampling_count++ % sampling_rate) != 0) return false;

    hdr.ts.tv_sec = tp->tp_sec;
    hdr.ts.tv_usec = tp->tp_nsec / 1000;
    // ts gets microseconds, and the extended header gets the full nanosecond time.
    hdr.extended_hdr.timestamp_ns = uint64_t(tp->tp_sec) * 1000000000ull + tp->tp_nsec;
    hdr.extended_hdr.rx_direction = outgoing ? TARVEX_DIRECTION_TX : TARVEX_DIRECTION_RX;
    hdr.extended_hdr.if_index = b.ifindex;
    hdr.extended_hdr.tx.bounce_interface = -1;
    // Counts every frame offered to insert, whether insert takes it or not.
    ring->info->tot_pkts = ring->info->tot_pkts + 1;
    return ring->insert(hdr, data);
  }
};

// ---- the port --------------------------------------------------------------------------------

class UserKernelPort final : public KernelPort {
 public:
  const char* name() const override { return "user"; }

  // Two eventfds per socket: fd is handed out and polled by users, and ctl_fd wakes the producer.
  // A failure of either is reported as EMFILE. Ring ids grow per port and are not reused.
  int socket() override {
    auto s = std::make_shared<Socket>();
    s->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s->ctl_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->fd < 0 || s->ctl_fd < 0) return set_errno(EMFILE);
    s->ring_id = next_ring_id_++;
    std::lock_guard<std::mutex> g(table_lock_);
    sockets_[s->fd] = s;
    return s->fd;
  }

  // The address must be a tarvex_bind_addr of exactly that size. Binding an interface that is
  // already bound succeeds and changes nothing.
  int bind(int fd, const void* addr, socklen_t len) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    tarvex_bind_addr a;
    if (!addr || len != sizeof(a)) return set_errno(EINVAL);
    std::memcpy(&a, addr, sizeof(a));
    if (a.family != AF_TARVEX) return set_errno(EAFNOSUPPORT);
    std::lock_guard<std::mutex> g(s->lock);
    for (auto& b : s->bindings)
      if (b->ifindex == a.if_index) return 0;
    auto b = std::make_unique<Binding>();
    if (!b->open(a.if_index)) return set_errno(errno ? errno : ENODEV);
    // A socket already in a cluster puts each new binding into the same fanout group.
    if (s->in_cluster && !s->join_fanout(*b)) return -1;
    if (s->promisc) s->set_promisc(*b, true);
    s->bindings.push_back(std::move(b));
    // Generation, the info file, the producer thread and the wake follow the new binding, so the
    // producer polls its descriptor on the next pass.
    s->generation++;
    s->write_info();
    s->start_producer();
    s->wake(s->ctl_fd);
    return 0;
  }

  int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    // Registry options are passed on before the socket's lock is taken, together with the run
    // directory.
    if (level == 0 && registry::serves(opt)) return registry::setsockopt(run_dir(), fd, opt, val, len);
    std::lock_guard<std::mutex> g(s->lock);
    if (level == SOL_SOCKET) {
      if (opt == SO_DETACH_FILTER) {
        // Unlike TARVEX_OPT_DETACH_FILTER, which always succeeds, this one reports ENOENT when
        // nothing is attached.
        if (s->bpf.empty()) return set_errno(ENOENT);
        s->bpf.clear();
        return 0;
      }
      return set_errno(ENOPROTOOPT);
    }
    if (level != 0) return set_errno(ENOPROTOOPT);
    // need checks the pointer and the length; u8/u16/u32 read possibly unaligned values with
    // memcpy, in host byte order.
    auto need = [&](socklen_t n) { return val != nullptr && len >= n; };
    auto u8 = [&] { return *static_cast<const uint8_t*>(val); };
    auto u16 = [&] { uint16_t v; std::memcpy(&v, val, 2); return v; };
    auto u32 = [&] { uint32_t v; std::memcpy(&v, val, 4); return v; };
    switch (opt) {
      case TARVEX_OPT_CAPLEN:
        if (!need(4)) return set_errno(EINVAL);
        // Capped at 65535; it sizes a ring made later and limits the copy into the existing one.
        s->caplen = std::min<uint32_t>(u32(), 65535);
        return 0;
      case TARVEX_OPT_SHORT_HEADER:
        if (!need(1)) return set_errno(EINVAL);
        // The slot layout depends on the header kind, so it is fixed once the ring exists.
        if (s->ring) return set_errno(EBUSY);
        s->long_header = u8() != 0;
        return 0;
      case TARVEX_OPT_ACTIVATE_RING:
        s->enabled = true;
        return 0;
      case TARVEX_OPT_DEACTIVATE_RING:
        s->enabled = false;
        return 0;
      case TARVEX_OPT_CHANNEL_MASK: {
        if (!need(8)) return set_errno(EINVAL);
        std::memcpy(&s->channel_mask, val, 8);
        return 0;
      }
      case TARVEX_OPT_DIRECTION:
        if (!need(4) || u32() > tx_only_direction) return set_errno(EINVAL);
        s->direction = u32();
        return 0;
      case TARVEX_OPT_SOCKET_MODE:
        if (!need(4) || u32() > management_only_mode) return set_errno(EINVAL);
        s->mode = u32();
        return 0;
      case TARVEX_OPT_VLAN_FILTER:
        if (!need(2)) return set_errno(EINVAL);
        // Only the 12-bit VLAN id is kept; 0 turns the filter off.
        s->vlan_filter = u16() & 0xFFF;
        return 0;
      case TARVEX_OPT_SAMPLING_RATE:
        if (!need(4)) return set_errno(EINVAL);
        // 0 means 1, that is, no sampling. The count restarts, so the first frame after the call
        // is kept; the ring's info gets the rate cut to 16 bits.
        s->sampling_rate = u32() ? u32() : 1;
        s->sampling_count = 0;
        if (s->ring) s->ring->info->sample_rate = uint16_t(s->sampling_rate);
        return 0;
      // Every binding so far joins the group here; later bindings join it in bind.
      case TARVEX_OPT_ADD_TO_CLUSTER: {
        if (!need(sizeof(tarvex_cluster_request))) return set_errno(EINVAL);
        if (s->in_cluster) return set_errno(EBUSY);
        std::memcpy(&s->cluster, val, sizeof(s->cluster));
        for (auto& b : s->bindings)
          if (!s->join_fanout(*b)) return -1;
        s->in_cluster = true;
        return 0;
      }
      // Each old Binding is destroyed when its slot is assigned, which closes its packet socket.
      // The producer may be polling those descriptors, which is why the generation bump makes it
      // rebuild before draining.
      case TARVEX_OPT_REMOVE_FROM_CLUSTER: {
        if (!s->in_cluster) return set_errno(EINVAL);
        // A packet socket cannot leave its fanout group: bind fresh ones in its place.
        for (auto& b : s->bindings) {
          auto fresh = std::make_unique<Binding>();
          if (!fresh->open(b->ifindex)) return -1;
          if (s->promisc) s->set_promisc(*fresh, true);
          b = std::move(fresh);
        }
        s->in_cluster = false;
        s->generation++;
        s->wake(s->ctl_fd);
        return 0;
      }
      case TARVEX_OPT_PROMISC:
        // No value or a zero length turns promiscuous mode on; otherwise the first byte decides.
        s->promisc = len == 0 || !val || u8() != 0;
        for (auto& b : s->bindings) s->set_promisc(*b, s->promisc);
        return 0;
      case TARVEX_OPT_ATTACH_FILTER: {
        struct sock_fprog prog;
        if (!need(sizeof(prog))) return set_errno(EINVAL);
        std::memcpy(&prog, val, sizeof(prog));
        // The program is copied, so the caller's buffer may go once this returns. bpf_validate
        // then checks the copy before it replaces the current filter.
        if (!prog.filter || prog.len == 0 || prog.len > BPF_MAXINSNS) return set_errno(EINVAL);
        std::vector<struct sock_filter> code(prog.filter, prog.filter + prog.len);
        if (!::bpf_validate(reinterpret_cast<const struct bpf_insn*>(code.data()), int(code.size())))
          return set_errno(EINVAL);
        s->bpf = std::move(code);
        return 0;
      }
      case TARVEX_OPT_DETACH_FILTER:
        s->bpf.clear();
        return 0;
      case TARVEX_OPT_WAKE_POLLERS:
        // Adds to the handed-out eventfd, so a waiting poll returns even with nothing queued.
        s->wake(s->fd);
        return 0;
      case TARVEX_OPT_APPL_NAME:
        s->appl_name.assign(static_cast<const char*>(val), len);
        s->write_info();
        return 0;
      case TARVEX_OPT_APPL_STATS: {
        s->appl_stats.assign(static_cast<const char*>(val), len);
        const std::string& dir = run_dir();
        if (dir.empty()) return set_errno(ENOENT);
        // Same naming as the info file, under stats/, and fixed on first use;
        // GET_APPL_STATS_FILE_NAME fixes it the same way. Each call rewrites the file whole.
        if (s->stats_path.empty())
          s->stats_path = dir + "/stats/" + std::to_string(::getpid()) + "-" + s->bound_name() + "." +
                          std::to_string(s->ring_id);
        return write_file(s->stats_path, s->appl_stats) ? 0 : -1;
      }
      case TARVEX_OPT_BOUND_DEV_NAME:
        s->bound_dev_name.assign(static_cast<const char*>(val), len);
        return 0;
      case TARVEX_OPT_ADD_RULE:
        // The kind of rule is chosen by the value's length: a wildcard rule replaces any rule of
        // the same id, while an exact rule that is already there is refused with EEXIST.
        if (len == sizeof(filtering_rule)) {
          filtering_rule r;
          std::memcpy(&r, val, sizeof(r));
          s->rules[r.rule_id] = {r, 0};
          return 0;
        }
        if (len == sizeof(hash_filtering_rule)) {
          hash_filtering_rule r;
          std::memcpy(&r, val, sizeof(r));
          for (auto& e : s->exact_rules)
            if (same_exact_rule(e.rule, r)) return set_errno(EEXIST);
          s->exact_rules.push_back({r, 0});
          return 0;
        }
        return set_errno(EINVAL);
      case TARVEX_OPT_REMOVE_RULE:
        // A 2-byte value removes a wildcard rule by id, and a full hash_filtering_rule removes the
        // first exact rule that matches it.
        if (len == 2) {
          if (s->rules.erase(u16()) == 0) return set_errno(ENOENT);
          return 0;
        }
        if (len == sizeof(hash_filtering_rule)) {
          hash_filtering_rule r;
          std::memcpy(&r, val, sizeof(r));
          for (auto it = s->exact_rules.begin(); it != s->exact_rules.end(); ++it)
            if (same_exact_rule(it->rule, r)) {
              s->exact_rules.erase(it);
              return 0;
            }
          return set_errno(ENOENT);
        }
        return set_errno(EINVAL);
      case TARVEX_OPT_TOGGLE_POLICY:
        if (!need(1)) return set_errno(EINVAL);
        s->accept_by_default = u8() != 0;
        return 0;
      case TARVEX_OPT_ADD_HW_RULE:
      case TARVEX_OPT_DEL_HW_RULE:
        return set_errno(EOPNOTSUPP);  // no NIC that takes hardware rules
      case TARVEX_OPT_KIRO_DEVICE_190:
        return set_errno(EOPNOTSUPP);  // no NIC ring to hand out
      default:
        break;
    }
    // Any other option is kept as raw bytes; a null value stores an empty entry.
    s->stored[opt].assign(static_cast<const uint8_t*>(val), static_cast<const uint8_t*>(val) + (val ? len : 0));
    return 0;
  }

  int getsockopt(int fd, int level, int opt, void* val, socklen_t* len) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    if (level != 0) return set_errno(ENOPROTOOPT);
    if (!val || !len) return set_errno(EFAULT);
    std::lock_guard<std::mutex> g(s->lock);
    // Copies n bytes and sets *len to n when the caller's buffer holds at least n bytes; otherwise
    // EINVAL and nothing is copied.
    auto put = [&](const void* src, socklen_t n) {
      if (*len < n) return set_errno(EINVAL);
      std::memcpy(val, src, n);
      *len = n;
      return 0;
    };
    switch (opt) {
      case TARVEX_OPT_GET_VERSION: {
        uint32_t v = TARVEX_VERSION_NUM;
        return put(&v, 4);
      }
      case TARVEX_OPT_GET_NUM_RX_CHANNELS: {
        unsigned n = s->bindings.empty() ? 1 : s->bindings.front()->rx_queues;
        uint32_t v = n > 255 ? 255 : n;
        // Capped at 255, and answered in 4 bytes when the buffer has room, else in 1.
        return put(&v, *len >= 4 ? 4 : 1);
      }
      case TARVEX_OPT_GET_RING_ID:
        return put(&s->ring_id, 4);
      case TARVEX_OPT_GET_BPF_EXTENSIONS: {
        int v = 0;  // filters run on the rebuilt frame: VLAN tags are in it
        return put(&v, 4);
      }
      case TARVEX_OPT_GET_BOUND_DEVICE_ADDRESS: {
        if (s->bindings.empty()) return set_errno(ENODEV);
        struct ifreq ifr = {};
        std::strncpy(ifr.ifr_name, s->bindings.front()->ifname.c_str(), IFNAMSIZ - 1);
        if (::ioctl(s->bindings.front()->fd, SIOCGIFHWADDR, &ifr) != 0) return -1;
        return put(ifr.ifr_hwaddr.sa_data, 6);
      }
      case TARVEX_OPT_GET_NUM_QUEUED_PKTS: {
        uint32_t v = 0;
        // Frames inserted minus frames read, the reader's counter loaded with acquire; the
        // unsigned difference is cut to 32 bits.
        if (s->ring) v = uint32_t(s->ring->info->tot_insert - ring::load_acquire(&s->ring->info->tot_read));
        return put(&v, 4);
      }
      case TARVEX_OPT_GET_SLOT_HEADER_LEN: {
        uint16_t v = s->long_header ? kLongHeaderLen : kShortHeaderLen;
        return put(&v, 2);
      }
      case TARVEX_OPT_LOOPBACK_TEST:
        return 0;  // the buffer comes back as it went
      case TARVEX_OPT_GET_DEVICE_TYPE: {
        uint32_t v = standard_nic_family;
        return put(&v, 4);
      }
      case TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX: {
        if (s->bindings.empty()) return set_errno(ENODEV);
        int v = s->bindings.front()->ifindex;
        return put(&v, 4);
      }
      case TARVEX_OPT_GET_DEVICE_IFINDEX: {
        // The interface name is read from the caller's buffer, at most 32 bytes; the extra zero
        // byte ends it.
        char name[33] = {0};
        std::memcpy(name, val, std::min<socklen_t>(*len, 32));
        unsigned idx = ::if_nametoindex(name);
        if (idx == 0) return set_errno(ENODEV);
        int v = int(idx);
        return put(&v, 4);
      }
      case TARVEX_OPT_GET_APPL_STATS_FILE_NAME: {
        const std::string& dir = run_dir();
        if (dir.empty()) return set_errno(ENOENT);
        if (s->stats_path.empty())
          s->stats_path = dir + "/stats/" + std::to_string(::getpid()) + "-" + s->bound_name() + "." +
                          std::to_string(s->ring_id);
        // The length includes the terminating NUL.
        return put(s->stats_path.c_str(), socklen_t(s->stats_path.size() + 1));
      }
      case TARVEX_OPT_GET_LINK_STATUS: {
        int up = 1;
        if (!s->bindings.empty()) {
          struct ifreq ifr = {};
          std::strncpy(ifr.ifr_name, s->bindings.front()->ifname.c_str(), IFNAMSIZ - 1);
          if (::ioctl(s->bindings.front()->fd, SIOCGIFFLAGS, &ifr) == 0) up = (ifr.ifr_flags & IFF_RUNNING) ? 1 : 0;
        }
        return put(&up, 4);
      }
      case TARVEX_OPT_GET_RULE_STATS: {
        if (*len < 2) return set_errno(EINVAL);
        uint16_t id;
        std::memcpy(&id, val, 2);
        auto it = s->rules.find(id);
        if (it == s->rules.end()) return set_errno(ENOENT);
        std::string text = "Hits: " + std::to_string(it->second.hits) + "\n";
        // The "Hits: N\n" text is cut to the caller's length and is not NUL-terminated.
        socklen_t n = std::min<socklen_t>(*len, socklen_t(text.size()));
        std::memcpy(val, text.data(), n);
        *len = n;
        return 0;
      }
      case TARVEX_OPT_GET_HASH_RULE_STATS: {
        if (*len < sizeof(hash_filtering_rule)) return set_errno(EINVAL);
        hash_filtering_rule r;
        std::memcpy(&r, val, sizeof(r));
        for (auto& e : s->exact_rules)
          if (same_exact_rule(e.rule, r)) {
            std::string text = "Hits: " + std::to_string(e.hits) + "\n";
            socklen_t n = std::min<socklen_t>(*len, socklen_t(text.size()));
            std::memcpy(val, text.data(), n);
            *len = n;
            return 0;
          }
        return set_errno(ENOENT);
      }
      case TARVEX_OPT_GET_KIRO_173:
      case TARVEX_OPT_GET_KIRO_183:
        return set_errno(EOPNOTSUPP);  // no NIC ring to describe
      default:
        return set_errno(ENOPROTOOPT);
    }
  }

  // Only offset 0 is served. The first call creates the ring with the socket's current caplen and
  // header kind; every later call maps the same memfd, for at most tot_mem bytes.
  void* mmap(int fd, size_t len, off_t offset) override {
    auto s = find(fd);
    if (!s) {
      errno = EBADF;
      return MAP_FAILED;
    }
    if (offset != 0) {
      errno = EOPNOTSUPP;  // NIC descriptor, register and DMA mappings need a NIC ring
      return MAP_FAILED;
    }
    std::lock_guard<std::mutex> g(s->lock);
    if (!s->ring) {
      auto r = std::make_unique<RingProducer>();
      if (!r->create(s->caplen, s->long_header ? kLongHeaderLen : kShortHeaderLen, kRingSlots, kRingMemBudget)) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
      s->ring = std::move(r);
    }
    if (len == 0 || len > s->ring->tot_mem) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, s->ring->memfd, 0);
  }

  int munmap(int, void* addr, size_t len) override { return ::munmap(addr, len); }

  // Sent through the first binding's packet socket with the caller's flags; the destination
  // address is ignored.
  ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr*, socklen_t) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    std::lock_guard<std::mutex> g(s->lock);
    if (s->bindings.empty()) return set_errno(ENXIO);
    if (s->mode == recv_only_mode || s->mode == management_only_mode) return set_errno(EPERM);
    return ::send(s->bindings.front()->fd, buf, len, flags);
  }

  // Counters are checked first, so queued frames return at once. The eventfd read clears wakes for
  // frames already seen, and the second check catches frames whose wake that read just consumed,
  // before blocking in poll.
  int poll(int fd, int timeout_ms) override {
    auto s = find(fd);
    if (!s) return set_errno(EBADF);
    auto waiting = [&] {
      std::lock_guard<std::mutex> g(s->lock);
      return s->ring && s->ring->info->tot_insert != ring::load_acquire(&s->ring->info->tot_read);
    };
    if (waiting()) return 1;
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof(v));  // rearm: the producer writes after every batch
    (void)n;
    if (waiting()) return 1;
    struct pollfd pfd = {fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms);
  }

  // Taking the socket out of the table first stops new lookups from finding it. The Socket, with
  // its files and descriptors, goes when the last shared_ptr is released, which may be a
  // concurrent call's.
  int close(int fd) override {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard<std::mutex> g(table_lock_);
      auto it = sockets_.find(fd);
      if (it == sockets_.end()) return set_errno(EBADF);
      s = std::move(it->second);
      sockets_.erase(it);
    }
    s->stop_producer();
    registry::release(fd);
    return 0;  // the descriptors go with the socket
  }

  std::string info_path(std::string_view rel) override {
    const std::string& dir = run_dir();
    // Without a run directory, paths fall back to TARVEX_PROC_DIR.
    if (dir.empty()) return std::string(TARVEX_PROC_DIR "/").append(rel);
    return dir + "/" + std::string(rel);
  }

 private:
  // Returns a shared_ptr, so a socket stays alive for a call that overlaps its close.
  std::shared_ptr<Socket> find(int fd) {
    std::lock_guard<std::mutex> g(table_lock_);
    auto it = sockets_.find(fd);
    return it == sockets_.end() ? nullptr : it->second;
  }

  std::mutex table_lock_;
  std::map<int, std::shared_ptr<Socket>> sockets_;
  // Ring ids start at 1.
  std::atomic<uint32_t> next_ring_id_{1};
};

}  // namespace
}  // namespace tvx::usermod

namespace tvx {
// The port that serves sockets of the family when the kernel has no module for it.
std::unique_ptr<KernelPort> make_user_kernel_port() { return std::make_unique<usermod::UserKernelPort>(); }
}  // namespace tvx

// The AF_PACKET side of the user-space module: a packet socket with a TPACKET_V3 ring per bound
// interface, joined to the socket's cluster, and the producer thread that drains those rings into
// the shared kernel ring (ring_producer.h holds the producer's half of the slot handshake,
// tarvex_ring.h the walk both halves share).
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <pcap/bpf.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "usermod_socket.h"

namespace tvx::usermod {
namespace {

unsigned rx_queue_count(const std::string& ifname) {
  std::string path = "/sys/class/net/" + ifname + "/queues";
  DIR* d = ::opendir(path.c_str());
  if (!d) return 1;
  unsigned n = 0;
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, "rx-", 3) == 0) n++;
  ::closedir(d);
  return n ? n : 1;
}

void set_membership(Binding& b, bool promisc) {
  struct packet_mreq mr = {};
  mr.mr_ifindex = b.ifindex;
  mr.mr_type = PACKET_MR_PROMISC;
  ::setsockopt(b.fd, SOL_PACKET, promisc ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr, sizeof(mr));
}

}  // namespace

// ---- one bound interface -----------------------------------------------------------------------

Binding::~Binding() {
  if (map) ::munmap(map, map_len);
  if (fd >= 0) ::close(fd);
}

bool Binding::open(int index) {
  char name[IF_NAMESIZE] = {0};
  if (!::if_indextoname(unsigned(index), name)) return false;
  ifindex = index;
  ifname = name;
  rx_queues = rx_queue_count(ifname);
  fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return false;
  struct ifreq ifr = {};
  std::memcpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
  loopback = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK);
  int version = TPACKET_V3;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return false;
  struct tpacket_req3 req = {};
  req.tp_block_size = kAfPacketBlockSize;
  req.tp_block_nr = kAfPacketBlocks;
  req.tp_frame_size = 2048;
  req.tp_frame_nr = (kAfPacketBlockSize / 2048) * kAfPacketBlocks;
  req.tp_retire_blk_tov = kBlockTimeoutMs;
  if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) return false;
  map_len = size_t(kAfPacketBlockSize) * kAfPacketBlocks;
  void* p = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (p == MAP_FAILED) p = ::mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  map = static_cast<uint8_t*>(p);
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = index;
  return ::bind(fd, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll)) == 0;
}

// Left set, the error makes every poll of the socket return at once: it is read, which clears it.
// A deleted interface leaves the socket bound to no interface at all (its address shows another
// index, -1); one that is only down comes back with the same index.
bool Binding::follow_link(short revents) {
  if (revents & POLLERR) {
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ENETDOWN) link = Link::down;
  }
  if (link != Link::down) return link == Link::gone;
  struct sockaddr_ll sll = {};
  socklen_t len = sizeof(sll);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sll), &len) == 0 && sll.sll_ifindex != ifindex) {
    link = Link::gone;
    return true;
  }
  struct ifreq ifr = {};
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP)) link = Link::up;
  return false;
}

// ---- the socket's interfaces and cluster -----------------------------------------------------

Socket::~Socket() {
  stop_producer();
  remove_files();
  if (ctl_fd >= 0) ::close(ctl_fd);
  if (fd >= 0) ::close(fd);
}

int Socket::bind_interface(int ifindex) {
  for (auto& b : bindings)
    if (b->ifindex == ifindex) return 0;
  auto b = std::make_unique<Binding>();
  if (!b->open(ifindex)) return set_errno(errno ? errno : ENODEV);
  if (in_cluster && !join_fanout(*b)) return -1;
  if (promisc) set_membership(*b, true);
  apply_mode(*b);
  bindings.push_back(std::move(b));
  generation++;
  link_error.store(0, std::memory_order_release);
  write_info();
  start_producer();
  wake(ctl_fd);
  return 0;
}

// The group's id is the cluster id; a program (tuple hash) is the group's, and every member sets
// the same one.
bool Socket::join_fanout(Binding& b) {
  int arg = int(cluster.cluster_id) | (fanout.mode << 16);
  if (::setsockopt(b.fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof(arg)) != 0) return false;
  if (fanout.program.empty()) return true;
  struct sock_fprog prog = {uint16_t(fanout.program.size()), fanout.program.data()};
  return ::setsockopt(b.fd, SOL_PACKET, PACKET_FANOUT_DATA, &prog, sizeof(prog)) == 0;
}

int Socket::join_cluster(const tarvex_cluster_request& request, const FanoutPlan& plan) {
  if (in_cluster) return set_errno(EBUSY);
  cluster = request;
  fanout = plan;
  for (auto& b : bindings)
    if (!join_fanout(*b)) return -1;
  in_cluster = true;
  return 0;
}

// A packet socket cannot leave its fanout group: fresh ones take the place of the bound ones.
int Socket::leave_cluster() {
  if (!in_cluster) return set_errno(EINVAL);
  for (auto& b : bindings) {
    auto fresh = std::make_unique<Binding>();
    if (!fresh->open(b->ifindex)) return -1;
    if (promisc) set_membership(*fresh, true);
    apply_mode(*fresh);
    b = std::move(fresh);
  }
  in_cluster = false;
  generation++;
  wake(ctl_fd);
  return 0;
}

void Socket::set_promisc(bool on) {
  promisc = on;
  for (auto& b : bindings) set_membership(*b, on);
}

void Socket::apply_mode() {
  for (auto& b : bindings) apply_mode(*b);
}

void Socket::apply_mode(Binding& b) const {
  const bool receives = mode != send_only_mode && mode != management_only_mode;
  int ignore_outgoing = receives ? 0 : 1;
  ::setsockopt(b.fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore_outgoing, sizeof(ignore_outgoing));
  if (receives) {
    // The socket layer wants an int here, although it reads none; ENOENT when no filter: fine.
    int unused = 0;
    ::setsockopt(b.fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof(unused));
    return;
  }
  static struct sock_filter drop_all[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  struct sock_fprog prog = {1, drop_all};
  ::setsockopt(b.fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

// ---- the producer ------------------------------------------------------------------------------

void Socket::wake(int efd) {
  uint64_t one = 1;
  ssize_t n = ::write(efd, &one, sizeof(one));
  (void)n;
}

void Socket::start_producer() {
  if (!producer.joinable()) producer = std::thread([this] { run(); });
}

void Socket::stop_producer() {
  if (producer.joinable()) {
    stop = true;
    wake(ctl_fd);
    producer.join();
  }
}

// While an interface is down the producer sleeps in poll like any other time, looking at the
// interface every kLinkCheckMs; a deleted one leaves the poll set. Frames its ring still holds are
// delivered either way.
void Socket::run() {
  // The ring-full wait below is a few microseconds; the default slack would stretch it tenfold.
  ::prctl(PR_SET_TIMERSLACK, 1000UL);
  std::vector<struct pollfd> pfds;
  uint64_t seen_generation = ~0ull;
  bool ring_full = false;
  long pause_ns = kRingFullPauseNs;
  while (!stop.load()) {
    {
      std::lock_guard<std::mutex> g(lock);
      if (seen_generation != generation) {
        pfds.clear();
        pfds.push_back({ctl_fd, POLLIN, 0});
        for (auto& b : bindings) pfds.push_back({b->link == Binding::Link::gone ? -1 : b->fd, POLLIN, 0});
        seen_generation = generation;
      }
    }
    if (ring_full) {
      // The reader frees slots without a system call, so nothing wakes us when room appears:
      // look again shortly, still woken at once for a change or to stop. The packet sockets stay
      // readable meanwhile (their blocks wait for us), so they are left out of this poll.
      const struct timespec pause = {0, pause_ns};
      for (auto& p : pfds) p.revents = 0;
      ::ppoll(pfds.data(), 1, &pause, nullptr);
    } else {
      ::poll(pfds.data(), nfds_t(pfds.size()), kLinkCheckMs);
    }
    if (pfds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t n = ::read(ctl_fd, &v, sizeof(v));
      (void)n;
    }
    if (stop.load()) break;
    bool delivered = false;
    ring_full = false;
    {
      std::lock_guard<std::mutex> g(lock);
      if (seen_generation != generation) continue;
      bool all_gone = !bindings.empty();
      for (size_t i = 0; i < bindings.size(); i++) {
        Binding& b = *bindings[i];
        if (b.follow_link(pfds[i + 1].revents)) pfds[i + 1].fd = -1;
        const Drained d = drain(b);
        delivered |= d.delivered;
        ring_full |= d.ring_full;
        count_socket_drops(b);
        all_gone &= b.link == Binding::Link::gone;
      }
      // A waiting reader is woken to hear of it, once it has read what was delivered before.
      if (all_gone && link_error.exchange(ENETDOWN, std::memory_order_acq_rel) == 0) delivered = true;
    }
    pause_ns = ring_full && !delivered ? std::min(2 * pause_ns, kRingFullPauseMaxNs) : kRingFullPauseNs;
    if (delivered) wake(fd);
  }
}

// Frames the packet socket had no room for never reach the ring, but they were seen on the
// wire: they count as lost like any other. Reading the statistics resets them.
void Socket::count_socket_drops(Binding& b) {
  struct tpacket_stats_v3 st = {};
  socklen_t len = sizeof(st);
  if (::getsockopt(b.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0 || st.tp_drops == 0) return;
  if (ring && enabled) ring->add_lost(st.tp_drops);
}

// Hands every block the kernel retired to deliver(), then gives the block back. A frame that finds
// the shared ring full stops the walk: it and the frames behind it stay in the packet socket's
// ring, which goes on taking frames (and counting its own drops) while the reader catches up.
Socket::Drained Socket::drain(Binding& b) {
  Drained out;
  for (unsigned guard = 0; guard < kAfPacketBlocks; guard++) {
    tpacket_block_desc* bd = b.block(b.next_block);
    if (!(__atomic_load_n(&bd->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) break;
    const uint32_t num = bd->hdr.bh1.num_pkts;
    uint32_t offset = b.resume_index ? b.resume_offset : bd->hdr.bh1.offset_to_first_pkt;
    for (uint32_t i = b.resume_index; i < num; i++) {
      auto* pkt = reinterpret_cast<tpacket3_hdr*>(reinterpret_cast<uint8_t*>(bd) + offset);
      const Delivery d = deliver(b, pkt);
      if (d == Delivery::kNoRoom) {
        b.resume_index = i;
        b.resume_offset = offset;
        out.ring_full = true;
        return out;
      }
      out.delivered |= d == Delivery::kDelivered;
      offset += pkt->tp_next_offset;
    }
    b.resume_index = 0;
    __atomic_store_n(&bd->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    b.next_block = (b.next_block + 1) % kAfPacketBlocks;
  }
  return out;
}

Socket::Delivery Socket::deliver(Binding& b, const tpacket3_hdr* tp) {
  if (!ring || !enabled || mode == send_only_mode || mode == management_only_mode) return Delivery::kSkipped;
  const auto* sll = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<const uint8_t*>(tp) + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
  const bool outgoing = sll->sll_pkttype == PACKET_OUTGOING;
  if ((outgoing && direction == rx_only_direction) || (!outgoing && direction == tx_only_direction))
    return Delivery::kSkipped;
  // On loopback the arriving copy stands for the frame; the leaving one only serves a handle
  // that asked for the transmit direction alone.
  if (outgoing && b.loopback && direction != tx_only_direction) return Delivery::kSkipped;

  // Rebuild the frame as it was on the wire: the VLAN tag that the NIC or the stack took out
  // goes back after the MAC addresses.
  const uint8_t* wire = reinterpret_cast<const uint8_t*>(tp) + tp->tp_mac;
  uint32_t snap = tp->tp_snaplen, len = tp->tp_len;
  uint8_t frame[65536 + 4];
  const uint8_t* data = wire;
  if ((tp->tp_status & TP_STATUS_VLAN_VALID) && snap >= 12 && snap + 4 <= sizeof(frame)) {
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

  // Room first, before any step that counts (rules, sampling): a frame held back for room is
  // offered again from the start. The ring's slots were sized for the capture length it was
  // created with; the reader can write that field too, so the slot size the module keeps for
  // itself has the last word.
  const uint32_t cap = std::min(caplen, ring->info->data_len);
  const uint32_t slot_caplen = snap < cap ? snap : cap;
  const uint64_t stride = ring::slot_stride(slot_caplen, ring->header_len);
  if (stride > ring->slot_len) {
    ring->add_lost(1);
    return Delivery::kSkipped;
  }
  if (!ring->has_room(stride)) return Delivery::kNoRoom;

  if (vlan_filter) {
    uint16_t type = 0, tci = 0;
    if (snap >= 16) {
      std::memcpy(&type, data + 12, 2);
      std::memcpy(&tci, data + 14, 2);
    }
    if (ntohs(type) != ETH_P_8021Q || (ntohs(tci) & 0xFFF) != vlan_filter) return Delivery::kSkipped;
  }
  if (!bpf.empty() && ::bpf_filter(reinterpret_cast<const struct bpf_insn*>(bpf.data()), data, len, snap) == 0)
    return Delivery::kSkipped;

  struct tarvex_pkthdr hdr;
  std::memset(&hdr, 0, sizeof(hdr));
  hdr.caplen = slot_caplen;
  hdr.len = len;
  const bool need_hash = channel_mask != ~0ull && b.rx_queues > 1;
  const bool need_rules = rules.active();
  if (long_header || need_hash || need_rules) {
    hdr.extended_hdr.parsed_pkt.last_matched_rule_id = -1;
    tarvex_parse_pkt(const_cast<u_char*>(data), &hdr, 5, 0, 1);
    if (need_rules && !rules.forwards(hdr.extended_hdr.parsed_pkt, b.ifindex, tp->tp_sec)) return Delivery::kSkipped;
    if (!long_header) std::memset(&hdr.extended_hdr.parsed_pkt, 0, sizeof(hdr.extended_hdr.parsed_pkt));
  }
  if (need_hash) {
    unsigned channel = hdr.extended_hdr.pkt_hash % b.rx_queues;
    if (channel >= 64 || !(channel_mask & (1ull << channel))) return Delivery::kSkipped;
  } else if (channel_mask != ~0ull && !(channel_mask & 1)) {
    return Delivery::kSkipped;  // one queue: everything arrives on channel 0
  }
  if (sampling_rate > 1 && (sampling_count++ % sampling_rate) != 0) return Delivery::kSkipped;

  hdr.ts.tv_sec = tp->tp_sec;
  hdr.ts.tv_usec = tp->tp_nsec / 1000;
  hdr.extended_hdr.timestamp_ns = uint64_t(tp->tp_sec) * 1000000000ull + tp->tp_nsec;
  hdr.extended_hdr.rx_direction = outgoing ? TARVEX_DIRECTION_TX : TARVEX_DIRECTION_RX;
  hdr.extended_hdr.if_index = b.ifindex;
  hdr.extended_hdr.tx.bounce_interface = -1;
  ring->info->tot_pkts = ring->info->tot_pkts + 1;
  ring->write(hdr, data);
  return Delivery::kDelivered;
}

}  // namespace tvx::usermod

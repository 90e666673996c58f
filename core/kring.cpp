// The kernel-ring back end: open, the ring reader, poll, statistics, send, close, the device
// listing, and the thin socket-option operations. Every call on the socket goes through the
// kernel port; receiving from a ring with packets waiting makes no call at all.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kport.h"
#include "tarvex.h"
#include "tarvex_mod.h"
#include "tarvex_ring.h"

using tvx::kport;
namespace ring_ops = tvx::ring;

namespace {

// Every ring option goes to level 0 of the ring's socket through kport(), so whichever port
// kport_install put in place receives all of them.
int set_opt(tarvex* ring, int opt, const void* val, socklen_t len) {
  return kport().setsockopt(ring->fd, 0, opt, val, len);
}

// The length is in and out: the caller passes the buffer size and the port may shorten it to what
// it wrote.
int get_opt(tarvex* ring, int opt, void* val, socklen_t* len) {
  return kport().getsockopt(ring->fd, 0, opt, val, len);
}

// The value is sent by address with its exact size, so T picks the width the module reads:
// set_value<uint8_t>(ring, opt, 0) sends one byte, and a uint16_t id sends two.
template <typename T>
int set_value(tarvex* ring, int opt, T value) {
  return set_opt(ring, opt, &value, sizeof(value));
}

// A get option read into a T, or `fallback` when the module refuses it.
template <typename T>
T get_value(tarvex* ring, int opt, T fallback) {
  // Value-initialised, so bytes the module leaves unwritten read as zero.
  T value{};
  socklen_t len = sizeof(value);
  return get_opt(ring, opt, &value, &len) < 0 ? fallback : value;
}

// A NULL text fails with EINVAL before the socket is touched; an empty string goes out as a
// zero-length option.
int set_text(tarvex* ring, int opt, const char* text) {
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  return set_opt(ring, opt, text, socklen_t(std::strlen(text)));  // sent without its NUL
}

// A failed unmap is only reported on stderr; callers still clear their pointers afterwards.
void unmap_ring(tarvex* ring, void* addr, size_t len) {
  if (kport().munmap(ring->fd, addr, len) != 0)
    fprintf(stderr, "[TARVEX] Warning: unable to unmap ring buffer memory [address=%p][size=%u]\n", addr,
            unsigned(len));
}

// Releases what open_setup acquired: the mapping (when there is one) and the socket.
void release_setup(tarvex* ring, void* map, size_t map_len) {
  // map is nullptr for failures before any mapping exists, and then only the socket is closed.
  if (map) unmap_ring(ring, map, map_len);
  // With the pointers cleared, tarvex_mod_close sees no buffer and does not unmap a second time.
  ring->buffer = nullptr;
  ring->slots = nullptr;
  ring->slots_info = nullptr;
  kport().close(ring->fd);
  // fd set to -1 so a later tarvex_mod_close skips the close.
  ring->fd = -1;
}

// An IPv6 rule says so by its EtherType or by address bytes past the first four.
bool is_ipv6_rule(const filtering_rule& r) {
  if (r.core_fields.eth_type == ETH_P_IPV6) return true;
  // The two addresses and their masks are checked alike; any of the four can mark the rule as
  // IPv6.
  const ip_addr addrs[] = {r.core_fields.shost, r.core_fields.dhost, r.core_fields.shost_mask, r.core_fields.dhost_mask};
  // v4 shares the first four bytes of the union, so a nonzero byte from index 4 to 15 can only
  // come from an IPv6 address: ::1 sets byte 15 and counts as IPv6.
  for (const ip_addr& a : addrs)
    for (int i = 4; i < 16; i++)
      if (a.v6.s6_addr[i]) return true;
  return false;
}

// The receive lock is taken only on reentrant handles; without it, tot_read and remove_off are
// only kept consistent by a single reading thread.
void lock_rx(tarvex* ring) {
  if (ring->reentrant) pthread_rwlock_wrlock(&ring->rx_lock);
}
void unlock_rx(tarvex* ring) {
  if (ring->reentrant) pthread_rwlock_unlock(&ring->rx_lock);
}

}  // namespace

extern "C" {

// The operation table is filled before setup runs, because setup reaches some entries through the
// handle: tarvex_mod_bind calls ring->get_device_ifindex.
int tarvex_mod_open(tarvex* ring) {
  ring->close = tarvex_mod_close;
  ring->stats = tarvex_mod_stats;
  ring->recv = tarvex_mod_recv;
  ring->set_poll_watermark = tarvex_mod_set_poll_watermark;
  ring->set_poll_watermark_timeout = tarvex_mod_set_poll_watermark_timeout;
  ring->set_poll_duration = tarvex_mod_set_poll_duration;
  ring->set_channel_id = tarvex_mod_set_channel_id;
  ring->set_channel_mask = tarvex_mod_set_channel_mask;
  ring->set_application_name = tarvex_mod_set_application_name;
  ring->set_application_stats = tarvex_mod_set_application_stats;
  ring->get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name;
  ring->set_vlan_id = tarvex_mod_set_vlan_id;
  ring->bind = tarvex_mod_bind;
  ring->send = tarvex_mod_send;
  ring->get_num_rx_channels = tarvex_mod_get_num_rx_channels;
  ring->set_sampling_rate = tarvex_mod_set_sampling_rate;
  ring->set_filtering_sampling_rate = tarvex_mod_set_filtering_sampling_rate;
  ring->get_selectable_fd = tarvex_mod_get_selectable_fd;
  ring->set_direction = tarvex_mod_set_direction;
  ring->set_socket_mode = tarvex_mod_set_socket_mode;
  ring->set_cluster = tarvex_mod_set_cluster_consumer;
  ring->remove_from_cluster = tarvex_mod_remove_from_cluster;
  ring->set_master_id = tarvex_mod_set_master_id;
  ring->set_master = tarvex_mod_set_master;
  ring->get_ring_id = tarvex_mod_get_ring_id;
  ring->get_num_queued_pkts = tarvex_mod_get_num_queued_pkts;
  ring->get_hash_filtering_rule_stats = tarvex_mod_get_hash_filtering_rule_stats;
  ring->handle_hash_filtering_rule = tarvex_mod_handle_hash_filtering_rule;
  ring->purge_idle_hash_rules = tarvex_mod_purge_idle_hash_rules;
  ring->add_filtering_rule = tarvex_mod_add_filtering_rule;
  ring->remove_filtering_rule = tarvex_mod_remove_filtering_rule;
  ring->purge_idle_rules = tarvex_mod_purge_idle_rules;
  ring->get_filtering_rule_stats = tarvex_mod_get_filtering_rule_stats;
  ring->toggle_filtering_policy = tarvex_mod_toggle_filtering_policy;
  ring->enable_rss_rehash = tarvex_mod_enable_rss_rehash;
  ring->poll = tarvex_mod_poll;
  ring->is_pkt_available = tarvex_mod_is_pkt_available;
  ring->version = tarvex_mod_version;
  ring->get_bound_device_address = tarvex_mod_get_bound_device_address;
  ring->get_bound_device_ifindex = tarvex_mod_get_bound_device_ifindex;
  ring->get_device_ifindex = tarvex_mod_get_device_ifindex;
  ring->get_slot_header_len = tarvex_mod_get_slot_header_len;
  ring->set_virtual_device = tarvex_mod_set_virtual_device;
  // Hardware rule calls go to the vela routines, not to the module socket.
  ring->add_hw_rule = tarvex_hw_vela_add_hw_rule;
  ring->remove_hw_rule = tarvex_hw_vela_remove_hw_rule;
  ring->loopback_test = tarvex_mod_loopback_test;
  ring->enable_ring = tarvex_mod_enable_ring;
  ring->disable_ring = tarvex_mod_disable_ring;
  ring->shutdown = tarvex_mod_shutdown;
  ring->set_bpf_filter = tarvex_mod_set_bpf_filter;
  ring->remove_bpf_filter = tarvex_mod_remove_bpf_filter;
  ring->send_last_rx_packet = tarvex_mod_send_last_rx_packet;
  ring->set_bound_dev_name = tarvex_mod_set_bound_dev_name;
  ring->get_interface_speed = tarvex_mod_get_interface_speed;

  // Milliseconds per wait in tarvex_mod_recv, handed as the timeout to the port's poll.
  ring->poll_duration = 500;
  return tarvex_mod_open_setup(ring);
}

// The steps run in order: socket, capture length, header form, bind, a one-page mapping to read
// the ring header, a remap of the whole ring, and then options that need a live ring. Each failure
// releases only what exists so far and keeps errno from the step that failed.
int tarvex_mod_open_setup(tarvex* ring) {
  ring->fd = kport().socket();
  if (ring->fd < 0) {
    // Normalised to -1 so that later close paths see no socket.
    ring->fd = -1;
    return -1;
  }

  // Lengths above 65535 are clamped before sending: 70000 becomes 65535, and the clamped
  // ring->caplen is later used to clamp hdr->caplen in tarvex_mod_recv.
  if (ring->caplen > 65535) ring->caplen = 65535;
  if (set_value<uint32_t>(ring, TARVEX_OPT_CAPLEN, ring->caplen) < 0) {
    release_setup(ring, nullptr, 0);
    return -1;
  }
  // The short-header option is sent only when long headers are off; the byte sent is always 0.
  if (!ring->long_header && set_value<uint8_t>(ring, TARVEX_OPT_SHORT_HEADER, 0) < 0) {
    release_setup(ring, nullptr, 0);
    return -1;
  }
  // A NULL name still goes to tarvex_bind; only the literal name "none" skips binding and leaves
  // the socket unbound.
  if (!ring->device_name || std::strcmp(ring->device_name, "none") != 0) {
    if (tarvex_bind(ring, ring->device_name) < 0) {
      // errno is saved because release_setup closes the socket, and that call may overwrite it.
      int saved = errno;
      release_setup(ring, nullptr, 0);
      errno = saved;
      return -1;
    }
  }

  // Only one 4096-byte page is mapped first, enough to read the version and the ring's full size
  // from the header.
  void* map = kport().mmap(ring->fd, 4096, 0);
  if (map == MAP_FAILED) {
    int saved = errno;
    fprintf(stderr, "[TARVEX] mmap() failed: %s\n", strerror(saved));
    release_setup(ring, nullptr, 0);
    errno = saved;
    return -1;
  }
  ring->buffer = static_cast<u_char*>(map);
  ring->slots_info = static_cast<FlowSlotInfo*>(map);
  // The version is checked before tot_mem is used, so a ring with another version is never sized
  // from its header.
  if (ring->slots_info->version != TARVEX_RING_VERSION) {
    fprintf(stderr, "[TARVEX] Wrong RING version: kernel is %i, libtarvex was compiled with %i\n",
            ring->slots_info->version, TARVEX_RING_VERSION);
    release_setup(ring, map, 4096);
    errno = EINVAL;
    return -1;
  }

  // tot_mem is copied out before the small mapping goes away; the pointers are cleared so that a
  // failing remap leaves nothing dangling.
  const uint64_t tot_mem = ring->slots_info->tot_mem;
  unmap_ring(ring, map, 4096);
  ring->buffer = nullptr;
  ring->slots_info = nullptr;
  // The remap is again from offset 0, so the header stays at buffer and the slots start
  // TARVEX_RING_HEADER_LEN bytes in.
  map = kport().mmap(ring->fd, tot_mem, 0);
  if (map == MAP_FAILED) {
    int saved = errno;
    fprintf(stderr, "[TARVEX] mmap() failed: %s\n", strerror(saved));
    release_setup(ring, nullptr, 0);
    errno = saved;
    return -1;
  }
  ring->buffer = static_cast<u_char*>(map);
  ring->slots_info = static_cast<FlowSlotInfo*>(map);
  ring->slots = ring->buffer + TARVEX_RING_HEADER_LEN;
  // The size mapped is the one the rest of the handle's life relies on (close, slot walk).
  if (ring->slots_info->tot_mem != tot_mem) {
    fprintf(stderr, "[TARVEX] ring failure (ring size changed)\n");
    release_setup(ring, map, tot_mem);
    errno = EINVAL;
    return -1;
  }

  // Neither of these two options can fail the open: their results are not checked.
  if (ring->flags & TARVEX_OPEN_KIRO_RING) set_value<uint8_t>(ring, TARVEX_OPT_KIRO_RING, 0);
  if (ring->promisc) tarvex_set_promisc(ring, 1);

  ring->slot_header_len = tarvex_get_slot_header_len(ring);
  // 0xffff is get_value's fallback when the module refuses the query, so it marks a failure, not a
  // real header length.
  if (ring->slot_header_len == 0xffff) {
    fprintf(stderr, "[TARVEX] ring failure (tarvex_get_slot_header_len)\n");
    release_setup(ring, map, tot_mem);
    errno = EINVAL;
    return -1;
  }

  tarvex_hw_vela_init(ring);

  // Bounce support is requested only when rx packet send is enabled;
  // tarvex_mod_send_last_rx_packet checks the same flag.
  if (ring->tx.enabled_rx_packet_send && set_value<uint32_t>(ring, TARVEX_OPT_RX_PACKET_BOUNCE, 0) < 0) {
    int saved = errno;
    fprintf(stderr, "[TARVEX] failure enabling rx packet bounce support\n");
    release_setup(ring, map, tot_mem);
    errno = saved;
    return -1;
  }
  return 0;
}

// The unmap size is read from the mapped header, which open_setup checked against the size it
// mapped. A second call does nothing, because each branch clears what it released.
void tarvex_mod_close(tarvex* ring) {
  if (ring->buffer) {
    unmap_ring(ring, ring->buffer, ring->slots_info->tot_mem);
    ring->buffer = nullptr;
    ring->slots = nullptr;
    ring->slots_info = nullptr;
  }
  if (ring->fd >= 0) {
    kport().close(ring->fd);
    ring->fd = -1;
  }
}

// NULL or "none" return -1 at once. Otherwise the result is 0 for a device with no elements, or
// the outcome of the last element: -1 if it failed, else its channel-mask or VLAN result. A later
// success overwrites an earlier failure.
int tarvex_mod_bind(tarvex* ring, char* device_name) {
  if (!device_name || std::strcmp(device_name, "none") == 0) return -1;
  tarvex_device* dev = tarvex_parse_device_name(device_name);
  if (!dev) {
    fprintf(stderr, "%s: not a valid tarvex device name\n", device_name);
    return -1;
  }

  // sock_tx is rebuilt on each bind as AF_PACKET with ETH_P_ALL and a zero index; it is the
  // address tarvex_mod_send passes to sendto.
  std::memset(&ring->sock_tx, 0, sizeof(ring->sock_tx));
  ring->sock_tx.sll_family = AF_PACKET;
  ring->sock_tx.sll_protocol = htons(ETH_P_ALL);

  int rc = dev->elems ? -1 : 0;
  for (tarvex_device_elem* e = dev->elems; e; e = e->next) {
    int if_index = -1;
    // The lookup goes through the handle's table, which open pointed at
    // tarvex_mod_get_device_ifindex.
    if (ring->get_device_ifindex(ring, e->name, &if_index) < 0) {
      rc = -1;
      continue;
    }
    struct tarvex_bind_addr addr = {};
    addr.family = AF_TARVEX;
    addr.protocol = 3;
    addr.if_index = if_index;
    // Each element is bound in turn on the same socket.
    if (kport().bind(ring->fd, &addr, sizeof(addr)) < 0) {
      rc = -1;
      continue;
    }
    rc = tarvex_set_channel_mask(ring, dev->channel_mask);
    if (e->vlan_id != 0) rc = tarvex_set_vlan_id(ring, e->vlan_id);
    // The hardware timestamp result does not affect rc.
    tarvex_enable_hw_timestamp(ring, e->name, ring->hw_ts.enable_hw_timestamp ? 1 : 0, 0);
  }
  tarvex_device_free(dev);
  return rc;
}

// Returns 1 with a packet. Returns 0 when nothing is waiting and waiting is off, or when the loop
// was broken, with errno set to EINTR. Returns -1 when the handle is shutting down or unmapped, or
// when poll fails with an error other than EINTR. With buffer_len 0 the caller receives a pointer
// into the mapped slot instead of a copy.
int tarvex_mod_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                    uint8_t wait_for_incoming_packet) {
  if (ring->is_shutting_down || !ring->buffer) return -1;
  // Cleared on entry so that a break request left from an earlier call does not end this one.
  ring->break_recv_loop = 0;

  for (;;) {
    lock_rx(ring);
    FlowSlotInfo* info = ring->slots_info;
    const uint64_t read = info->tot_read;  // written only by this reader
    // The acquire load pairs with the kernel's publication of tot_insert, so the slot's contents
    // are visible before they are read; equal counters mean the ring is empty.
    if (ring_ops::load_acquire(&info->tot_insert) != read) {
      const uint64_t off = info->remove_off;
      u_char* slot = ring->slots + off;
      // Remembered for tarvex_mod_send_last_rx_packet, which writes the bounce interface into this
      // slot.
      ring->tx.last_received_hdr = reinterpret_cast<struct tarvex_pkthdr*>(slot);

      // Never more than the caller's header, whatever length the kernel reports.
      const size_t hdr_len = std::min<size_t>(ring->slot_header_len, sizeof(*hdr));
      // When the module's slot header is shorter than struct tarvex_pkthdr, the missing tail of
      // hdr is zeroed, so the extended fields read as 0.
      std::memcpy(hdr, slot, hdr_len);
      if (hdr_len < sizeof(*hdr)) std::memset(reinterpret_cast<u_char*>(hdr) + hdr_len, 0, sizeof(*hdr) - hdr_len);

      uint32_t slot_caplen;
      // caplen is read straight from the slot, so the slot walk uses the kernel's length whatever
      // was copied into hdr; memcpy avoids an unaligned load.
      std::memcpy(&slot_caplen, slot + offsetof(struct tarvex_pkthdr, caplen), sizeof(slot_caplen));
      u_char* data = slot + ring->slot_header_len;
      if (buffer_len == 0)
        *buffer = data;
      else
        std::memcpy(*buffer, data, std::min<u_int>(slot_caplen, buffer_len));

      // The next offset comes from the ring helper, using this slot's caplen, the header length,
      // the slot size and the ring size; it is computed before the slot is released.
      const uint64_t next = ring_ops::next_slot_offset(off, slot_caplen, ring->slot_header_len, info->slot_len,
                                                       info->tot_mem);
      // Both stores are release stores, so the copies above are complete before the kernel can see
      // the slot as free.
      ring_ops::store_release(&info->tot_read, read + 1);
      ring_ops::store_release(&info->remove_off, next);
      unlock_rx(ring);

      // The clamp touches only the caller's copy, so it can happen after the lock is dropped.
      if (hdr->caplen > ring->caplen) hdr->caplen = ring->caplen;
      return 1;
    }
    unlock_rx(ring);

    if (!wait_for_incoming_packet) return 0;
    // An interrupted poll is not an error: the loop checks the break flag and then the ring again,
    // whether poll timed out or reported data.
    int rc = tarvex_poll(ring, ring->poll_duration);
    if (rc == -1 && errno != EINTR) return -1;
    if (ring->break_recv_loop) {
      errno = EINTR;
      return 0;
    }
  }
}

// A zero wait checks the counters without a system call. errno is cleared so a 0 return carries no
// stale error. The port's poll reports a socket error such as ENETDOWN as -1 with that errno. Only
// real polls are counted.
int tarvex_mod_poll(tarvex* ring, u_int wait_duration) {
  if (wait_duration == 0) return ring->is_pkt_available(ring);
  errno = 0;
  int rc = kport().poll(ring->fd, int(wait_duration));
  ring->num_poll_calls++;
  return rc;
}

// Returns 0 before open has mapped the ring.
int tarvex_mod_is_pkt_available(tarvex* ring) {
  if (!ring->slots_info) return 0;
  return ring_ops::load_acquire(&ring->slots_info->tot_insert) != ring->slots_info->tot_read ? 1 : 0;
}

// recv is tot_read, the number of slots consumed by this handle's reader rather than packets
// inserted; drop is the ring's tot_lost counter.
int tarvex_mod_stats(tarvex* ring, tarvex_stat* stats) {
  if (!ring->slots_info || !stats) return -1;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  stats->recv = ring->slots_info->tot_read;
  stats->drop = __atomic_load_n(&ring->slots_info->tot_lost, __ATOMIC_RELAXED);
  return 0;
}

// Sends to the sock_tx set by the last bind; the last argument is ignored. Returns sendto's byte
// count or -1.
int tarvex_mod_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t) {
  return int(kport().sendto(ring->fd, pkt, pkt_len, 0, reinterpret_cast<const struct sockaddr*>(&ring->sock_tx),
                            sizeof(ring->sock_tx)));
}

// The duration is cut to 16 bits: 70000 becomes 4464.
int tarvex_mod_set_poll_duration(tarvex* ring, u_int duration) {
  ring->poll_duration = uint16_t(duration);
  return 0;
}

int tarvex_mod_get_selectable_fd(tarvex* ring) { return ring->fd; }

// The speed is looked up by the handle's device name, not by the interfaces bound.
uint32_t tarvex_mod_get_interface_speed(tarvex* ring) { return tarvex_get_ethtool_link_speed(ring->device_name); }

// Builds one entry per interface name, in the order getifaddrs first lists it; each entry is
// calloc'ed and its strings are strdup'ed. A second pass copies MAC addresses. Returns NULL if
// getifaddrs fails; if an allocation fails, the entries built so far are returned.
tarvex_if_t* tarvex_mod_findalldevs(void) {
  struct ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return nullptr;

  tarvex_if_t *head = nullptr, *tail = nullptr;
  // A linear search by system name, used both to skip names getifaddrs repeats for other address
  // families and to match MAC entries.
  auto find = [&](const char* name) -> tarvex_if_t* {
    for (tarvex_if_t* d = head; d; d = d->next)
      if (std::strcmp(d->system_name, name) == 0) return d;
    return nullptr;
  };

  for (struct ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name || find(a->ifa_name)) continue;
    auto* dev = static_cast<tarvex_if_t*>(calloc(1, sizeof(tarvex_if_t)));
    if (!dev) break;

    bool zero_copy = false;
    std::string info = kport().info_path(std::string("dev/") + a->ifa_name + "/info");
    // The first "Polling Mode:" line of the module's info file decides the entry: if it contains
    // KIRO, eth0 is listed as "kiro:eth0" with module tarvex-kiro. A missing file gives the plain
    // form.
    if (FILE* f = fopen(info.c_str(), "r")) {
      char line[256];
      while (fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "Polling Mode:", 13) == 0) {
          zero_copy = std::strstr(line, "KIRO") != nullptr;
          break;
        }
      }
      fclose(f);
    }
    if (zero_copy) {
      std::string name = std::string("kiro:") + a->ifa_name;
      dev->name = strdup(name.c_str());
      dev->module = strdup("tarvex-kiro");
    } else {
      dev->name = strdup(a->ifa_name);
      dev->module = strdup("tarvex");
    }
    dev->system_name = strdup(a->ifa_name);
    dev->status = (a->ifa_flags & IFF_UP) ? 1 : 0;

    char link[512];
    // The last part of the device link is parsed as a PCI address: "0000:03:00.1" gives slot 0,
    // bus 3, device 0, function 1. Any other form leaves bus_id at calloc's zeros.
    std::string sys = std::string("/sys/class/net/") + a->ifa_name + "/device";
    // One byte is kept free for the NUL added below; longer targets are cut short.
    ssize_t n = readlink(sys.c_str(), link, sizeof(link) - 1);
    if (n > 0) {
      link[n] = '\0';
      const char* last = std::strrchr(link, '/');
      last = last ? last + 1 : link;
      unsigned slot = 0, bus = 0, device = 0, function = 0;
      if (sscanf(last, "%04X:%02X:%02X.%X", &slot, &bus, &device, &function) == 4) {
        dev->bus_id.slot = int(slot);
        dev->bus_id.bus = int(bus);
        dev->bus_id.device = int(device);
        dev->bus_id.function = int(function);
      }
    }

    if (tail)
      tail->next = dev;
    else
      head = dev;
    tail = dev;
  }

  // This runs once all entries exist. Only AF_PACKET addresses carry a link-layer address, and at
  // least six bytes are needed.
  for (struct ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (tarvex_if_t* d = find(a->ifa_name)) {
      auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen >= 6) std::memcpy(d->mac, ll->sll_addr, 6);
    }
  }
  // Freed after both passes; the entries hold their own strdup copies.
  freeifaddrs(addrs);
  return head;
}

// ---- plain option operations ------------------------------------------------------------------

int tarvex_mod_set_channel_mask(tarvex* ring, uint64_t mask) { return set_value(ring, TARVEX_OPT_CHANNEL_MASK, mask); }
// Each channel id becomes one mask bit, taken mod 64: id 3 gives 0x8, and id 65 gives 0x2.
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
// Enum values are sent as 32-bit numbers.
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
  // The request is built field by field and sent whole.
  return set_opt(ring, TARVEX_OPT_ADD_TO_CLUSTER, &req, sizeof(req));
}

// Leaving a cluster sends no payload.
int tarvex_mod_remove_from_cluster(tarvex* ring) { return set_opt(ring, TARVEX_OPT_REMOVE_FROM_CLUSTER, nullptr, 0); }
int tarvex_mod_purge_idle_hash_rules(tarvex* ring, uint16_t s) { return set_value(ring, TARVEX_OPT_PURGE_IDLE_HASH_RULES, s); }
int tarvex_mod_purge_idle_rules(tarvex* ring, uint16_t s) { return set_value(ring, TARVEX_OPT_PURGE_IDLE_RULES, s); }
int tarvex_mod_enable_rss_rehash(tarvex* ring) { return set_value<uint8_t>(ring, TARVEX_OPT_RSS_REHASH, 0); }
int tarvex_mod_enable_ring(tarvex* ring) { return set_value<uint8_t>(ring, TARVEX_OPT_ACTIVATE_RING, 0); }
int tarvex_mod_disable_ring(tarvex* ring) { return set_value<uint8_t>(ring, TARVEX_OPT_DEACTIVATE_RING, 0); }
int tarvex_mod_set_virtual_device(tarvex* ring, virtual_filtering_device_info* info) {
  return set_opt(ring, TARVEX_OPT_VIRTUAL_DEVICE, info, sizeof(*info));
}
// The wake request's result is discarded.
void tarvex_mod_shutdown(tarvex* ring) { set_value<uint32_t>(ring, TARVEX_OPT_WAKE_POLLERS, 0); }
int tarvex_mod_set_application_name(tarvex* ring, char* name) { return set_text(ring, TARVEX_OPT_APPL_NAME, name); }
int tarvex_mod_set_application_stats(tarvex* ring, char* stats) { return set_text(ring, TARVEX_OPT_APPL_STATS, stats); }
int tarvex_mod_set_bound_dev_name(tarvex* ring, char* name) { return set_text(ring, TARVEX_OPT_BOUND_DEV_NAME, name); }

// ---- query operations -------------------------------------------------------------------------

char* tarvex_mod_get_appl_stats_file_name(tarvex* ring, char* path, u_int path_len) {
  // path_len is the buffer size offered. Returns path on success, and NULL for a NULL path or a
  // refusal.
  socklen_t len = path_len;
  if (!path || get_opt(ring, TARVEX_OPT_GET_APPL_STATS_FILE_NAME, path, &len) < 0) return nullptr;
  return path;
}

uint8_t tarvex_mod_get_num_rx_channels(tarvex* ring) {
  uint8_t buf[4] = {0};
  socklen_t len = sizeof(buf);
  // Only the first byte of the answer is used; a refusal counts as one channel.
  if (get_opt(ring, TARVEX_OPT_GET_NUM_RX_CHANNELS, buf, &len) < 0) return 1;
  return buf[0];
}

int tarvex_mod_version(tarvex* ring, uint32_t* version) {
  socklen_t len = sizeof(*version);
  return get_opt(ring, TARVEX_OPT_GET_VERSION, version, &len);
}

// A refusal returns 0, the same as an empty queue.
uint32_t tarvex_mod_get_num_queued_pkts(tarvex* ring) { return get_value<uint32_t>(ring, TARVEX_OPT_GET_NUM_QUEUED_PKTS, 0); }

// A refusal returns 0xFFFFFFFF, which tarvex_mod_set_master checks for.
uint32_t tarvex_mod_get_ring_id(tarvex* ring) { return get_value<uint32_t>(ring, TARVEX_OPT_GET_RING_ID, 0xFFFFFFFF); }

int tarvex_mod_get_filtering_rule_stats(tarvex* ring, uint16_t rule_id, char* stats, u_int* stats_len) {
  if (!stats || !stats_len || *stats_len < sizeof(rule_id)) return -1;
  // The same buffer carries the rule id in and the answer back; stats_len is updated only on
  // success.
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
  // The request travels in a zeroed 2048-byte buffer. The answer is copied out up to the smaller
  // of the returned length and *stats_len: 300 bytes returned with 256 offered gives 256.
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
  // The option length is the smaller of buffer_len and test_len.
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
  // At most 31 characters are copied into the zeroed buffer, so the name stays NUL-terminated;
  // longer names are cut. The module answers in the same buffer, and its first int is the index.
  if (device_name) std::strncpy(buffer, device_name, sizeof(buffer) - 1);
  socklen_t len = sizeof(buffer);
  int rc = get_opt(ring, TARVEX_OPT_GET_DEVICE_IFINDEX, buffer, &len);
  if (rc < 0) return rc;
  std::memcpy(if_index, buffer, sizeof(int));
  return 0;
}

uint16_t tarvex_mod_get_slot_header_len(tarvex* ring) {
  return get_value<uint16_t>(ring, TARVEX_OPT_GET_SLOT_HEADER_LEN, 0xFFFF);
}

// Up unless the module says otherwise.
int tarvex_mod_get_link_status(tarvex* ring) { return get_value<int>(ring, TARVEX_OPT_GET_LINK_STATUS, 1); }

// ---- operations with logic --------------------------------------------------------------------

int tarvex_mod_set_master(tarvex* ring, tarvex* master) {
  // The master's id is read first; the refusal value 0xFFFFFFFF stops the call.
  uint32_t id = tarvex_get_ring_id(master);
  if (id == 0xFFFFFFFF) return -1;
  return tarvex_set_master_id(ring, id);
}

int tarvex_mod_toggle_filtering_policy(tarvex* ring, uint8_t accept) {
  // The policy is stored only after the module accepts it, and hardware is updated unless the mode
  // is software_only.
  int rc = set_value(ring, TARVEX_OPT_TOGGLE_POLICY, accept);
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
  // balance_id is reset when it exceeds the pool: pool 4 with id 5 becomes 0, while id 4 stays.
  if (rule->balance_pool < rule->balance_id) rule->balance_id = 0;
  // hardware_only skips the module, software_only stops after it, and any other mode tries the
  // module and then hardware; a module failure stops before hardware.
  if (ring->filter_mode != hardware_only) {
    int rc = set_opt(ring, TARVEX_OPT_ADD_RULE, rule, sizeof(*rule));
    if (rc < 0 || ring->filter_mode == software_only) return rc;
  }
  return tarvex_hw_vela_add_filtering_rule(ring, rule);
}

int tarvex_mod_remove_filtering_rule(tarvex* ring, uint16_t rule_id) {
  // Same routing as adding: the module first unless hardware_only, and hardware last unless
  // software_only.
  if (ring->filter_mode != hardware_only) {
    int rc = set_value(ring, TARVEX_OPT_REMOVE_RULE, rule_id);
    if (rc < 0 || ring->filter_mode == software_only) return rc;
  }
  return tarvex_hw_vela_remove_filtering_rule(ring, rule_id);
}

int tarvex_mod_handle_hash_filtering_rule(tarvex* ring, hash_filtering_rule* rule, u_char add_rule) {
  if (!rule) return -1;
  if (ring->filter_mode != hardware_only) {
    // One option pair serves both directions; add_rule picks add or remove.
    int rc = set_opt(ring, add_rule ? TARVEX_OPT_ADD_RULE : TARVEX_OPT_REMOVE_RULE, rule, sizeof(*rule));
    if (rc < 0 || ring->filter_mode == software_only) return rc;
  }
  return tarvex_hw_vela_handle_hash_filtering_rule(ring, rule, add_rule);
}

// Writes tx_interface_id into the bounce field of the last received slot in the mapped ring.
// Returns TARVEX_ERR_NOT_AVAILABLE when bounce is off or the slot header is too short, and
// TARVEX_ERR_NO_PACKET before the first receive.
int tarvex_mod_send_last_rx_packet(tarvex* ring, int tx_interface_id) {
  if (!ring->tx.enabled_rx_packet_send) return TARVEX_ERR_NOT_AVAILABLE;
  if (!ring->tx.last_received_hdr) return TARVEX_ERR_NO_PACKET;
  // the slot header must reach the bounce field
  if (ring->slot_header_len < offsetof(struct tarvex_pkthdr, extended_hdr.tx.bounce_interface) + sizeof(int32_t))
    return TARVEX_ERR_NOT_AVAILABLE;
  int32_t index = tx_interface_id;
  std::memcpy(reinterpret_cast<u_char*>(ring->tx.last_received_hdr) +
                  offsetof(struct tarvex_pkthdr, extended_hdr.tx.bounce_interface),
              &index, sizeof(index));
  return 0;
}

// Compiles with libpcap on a dead Ethernet handle sized to caplen, with optimisation on and
// netmask 0, then attaches the program. This runs under the receive lock. Returns -1 for a NULL
// filter, a failed dead handle, a failed compile or an empty program.
int tarvex_mod_set_bpf_filter(tarvex* ring, char* filter_buffer) {
  if (!filter_buffer) return -1;
  lock_rx(ring);
  int rc = -1;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, int(ring->caplen));
  if (dead) {
    int level = 0;
    socklen_t len = sizeof(level);
    // The level is asked as the module expects; a dead libpcap handle offers no public switch
    // for the VLAN-tag extension (level 48 or more), so the compiled code reads tags from the frame.
    get_opt(ring, TARVEX_OPT_GET_BPF_EXTENSIONS, &level, &len);
    struct bpf_program prog = {};
    int compiled = pcap_compile(dead, &prog, filter_buffer, 1, 0);
    pcap_close(dead);
    if (compiled == 0 && prog.bf_len > 0) {
      struct sock_fprog fprog = {};
      fprog.len = static_cast<unsigned short>(prog.bf_len);
      fprog.filter = reinterpret_cast<struct sock_filter*>(prog.bf_insns);
      rc = set_opt(ring, TARVEX_OPT_ATTACH_FILTER, &fprog, sizeof(fprog));
      pcap_freecode(&prog);
      // A failed attach is followed by a detach call.
      if (rc != 0) __tarvex_mod_remove_bpf_filter(ring);
    } else if (compiled == 0) {
      // A program that compiled to zero instructions is still freed.
      pcap_freecode(&prog);
    }
  }
  unlock_rx(ring);
  return rc;
}

int tarvex_mod_remove_bpf_filter(tarvex* ring) {
  lock_rx(ring);
  int rc = __tarvex_mod_remove_bpf_filter(ring);
  unlock_rx(ring);
  return rc;
}

// Takes no lock itself, so tarvex_mod_set_bpf_filter can call it while holding the receive lock.
// If the module option returns -1, the socket-level detach is tried next.
int __tarvex_mod_remove_bpf_filter(tarvex* ring) {
  int zero = 0;
  int rc = set_opt(ring, TARVEX_OPT_DETACH_FILTER, &zero, sizeof(zero));
  if (rc == -1) rc = kport().setsockopt(ring->fd, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof(zero));
  return rc;
}

// Peeks at the next slot without consuming it, reading its first bytes as a struct timeval. A zero
// second count gives TARVEX_ERR_NOT_AVAILABLE; microseconds become nanoseconds, so 250 becomes
// 250000.
int tarvex_mod_next_pkt_time(tarvex* ring, struct timespec* ts) {
  if (!ring->slots_info || !tarvex_mod_is_pkt_available(ring)) return TARVEX_ERR_NO_PACKET;
  const u_char* slot = ring->slots + ring->slots_info->remove_off;
  struct timeval tv;
  std::memcpy(&tv, slot, sizeof(tv));
  if (tv.tv_sec == 0) return TARVEX_ERR_NOT_AVAILABLE;
  ts->tv_sec = tv.tv_sec;
  ts->tv_nsec = tv.tv_usec * 1000;
  return 0;
}

}  // extern "C"

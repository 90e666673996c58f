// The kernel-ring back end: open, the ring reader, poll, statistics, send and close. Every call on
// the socket goes through the kernel port; receiving from a ring with packets waiting makes no call
// at all. The slot walk itself is written once, in tarvex_ring.h, for the producer and the reader.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kring_socket.h"
#include "tarvex.h"
#include "tarvex_mod.h"
#include "tarvex_ring.h"

using tvx::kport;
using tvx::shared_add;
using tvx::shared_load;
using tvx::shared_store;
using namespace tvx::kring;
namespace ring_ops = tvx::ring;

namespace {

// The ring's header page, mapped first to learn the size of the whole ring.
constexpr size_t kHeaderPage = 4096;
// A slot header holds at least the time and both lengths of tarvex_pkthdr.
constexpr size_t kMinSlotHeader = offsetof(struct tarvex_pkthdr, extended_hdr);

void unmap_ring(tarvex* ring, void* addr, size_t len) {
  if (kport().munmap(ring->fd, addr, len) != 0)
    fprintf(stderr, "[TARVEX] Warning: unable to unmap ring buffer memory [address=%p][size=%u]\n", addr,
            unsigned(len));
}

// Releases what open_setup acquired: the mapping (when there is one) and the socket.
void release_setup(tarvex* ring, void* map, size_t map_len) {
  if (map) unmap_ring(ring, map, map_len);
  ring->buffer = nullptr;
  ring->slots = nullptr;
  ring->slots_info = nullptr;
  reader_of(ring) = Reader{};
  kport().close(ring->fd);
  ring->fd = -1;
}

// Releases what open_setup acquired and fails with the errno of the step that failed.
int release_failed_setup(tarvex* ring, void* map, size_t map_len) {
  const int saved = errno;
  release_setup(ring, map, map_len);
  errno = saved;
  return -1;
}

// Maps `len` bytes of the ring; MAP_FAILED, said on standard error, with errno kept.
void* map_ring(tarvex* ring, size_t len) {
  void* map = kport().mmap(ring->fd, len, 0);
  if (map == MAP_FAILED) {
    const int saved = errno;
    fprintf(stderr, "[TARVEX] mmap() failed: %s\n", strerror(saved));
    errno = saved;
  }
  return map;
}

int fail_setup(tarvex* ring, void* map, size_t map_len, const char* why) {
  fprintf(stderr, "[TARVEX] ring failure (%s)\n", why);
  release_setup(ring, map, map_len);
  errno = EINVAL;
  return -1;
}

// What is wrong with the sizes of a ring mapped whole with `mapped` bytes, or nullptr. Every slot
// the walk reaches then lies inside the mapping: a slot starts where slot_len bytes still fit.
const char* layout_fault(const FlowSlotInfo& info, uint64_t mapped, uint16_t slot_header_len) {
  if (info.version != TARVEX_RING_VERSION) return "ring version changed";
  if (info.tot_mem != mapped) return "ring size changed";
  if (slot_header_len < kMinSlotHeader) return "slot header too short";
  const uint64_t data_len = mapped - TARVEX_RING_HEADER_LEN;
  if (info.slot_len < slot_header_len || info.slot_len > data_len) return "slot length";
  if (info.remove_off > data_len - info.slot_len) return "read offset outside the ring";
  return nullptr;
}

// The error the module flagged on the socket (ENETDOWN once its interface is gone), or 0. Asked
// only when the ring is empty, so that every packet that arrived before is read first.
int pending_socket_error(tarvex* ring) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (kport().getsockopt(ring->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return err;
}

}  // namespace

extern "C" {

int tarvex_mod_open(tarvex* ring) {
  tarvex_install_ops(ring, &tarvex_mod_ops);
  ring->poll_duration = 500;
  return tarvex_mod_open_setup(ring);
}

int tarvex_mod_open_setup(tarvex* ring) {
  ring->fd = kport().socket();
  if (ring->fd < 0) {
    ring->fd = -1;
    return -1;
  }

  if (ring->caplen > 65535) ring->caplen = 65535;
  if (set_value<uint32_t>(ring, TARVEX_OPT_CAPLEN, ring->caplen) < 0) {
    release_setup(ring, nullptr, 0);
    return -1;
  }
  if (!ring->long_header && set_value<uint8_t>(ring, TARVEX_OPT_SHORT_HEADER, 0) < 0) {
    release_setup(ring, nullptr, 0);
    return -1;
  }
  if (!ring->device_name || std::strcmp(ring->device_name, "none") != 0) {
    if (tarvex_bind(ring, ring->device_name) < 0) return release_failed_setup(ring, nullptr, 0);
  }

  void* map = map_ring(ring, kHeaderPage);
  if (map == MAP_FAILED) return release_failed_setup(ring, nullptr, 0);
  const FlowSlotInfo* head = static_cast<const FlowSlotInfo*>(map);
  if (head->version != TARVEX_RING_VERSION) {
    fprintf(stderr, "[TARVEX] Wrong RING version: kernel is %i, libtarvex was compiled with %i\n", head->version,
            TARVEX_RING_VERSION);
    release_setup(ring, map, kHeaderPage);
    errno = EINVAL;
    return -1;
  }
  const uint64_t tot_mem = head->tot_mem;
  unmap_ring(ring, map, kHeaderPage);
  // The whole ring must at least hold its header; the rest is checked on the whole mapping.
  if (tot_mem < TARVEX_RING_HEADER_LEN || tot_mem > SIZE_MAX) return fail_setup(ring, nullptr, 0, "ring size");
  map = map_ring(ring, size_t(tot_mem));
  if (map == MAP_FAILED) return release_failed_setup(ring, nullptr, 0);
  ring->buffer = static_cast<u_char*>(map);
  ring->slots_info = static_cast<FlowSlotInfo*>(map);
  ring->slots = ring->buffer + TARVEX_RING_HEADER_LEN;

  if (ring->flags & TARVEX_OPEN_KIRO_RING) set_value<uint8_t>(ring, TARVEX_OPT_KIRO_RING, 0);
  if (ring->promisc) tarvex_set_promisc(ring, 1);

  ring->slot_header_len = tarvex_get_slot_header_len(ring);
  if (ring->slot_header_len == 0xffff) {
    fprintf(stderr, "[TARVEX] ring failure (tarvex_get_slot_header_len)\n");
    release_setup(ring, map, tot_mem);
    errno = EINVAL;
    return -1;
  }

  // The sizes are read here once; the receive path never reads them from the ring again.
  const FlowSlotInfo& info = *ring->slots_info;
  if (const char* why = layout_fault(info, tot_mem, ring->slot_header_len)) return fail_setup(ring, map, tot_mem, why);
  Reader& reader = reader_of(ring);
  reader.map = map;
  reader.map_len = size_t(tot_mem);
  reader.slot_len = info.slot_len;
  reader.slot_header_len = ring->slot_header_len;
  reader.remove_off = info.remove_off;
  reader.tot_read = info.tot_read;

  tarvex_hw_vela_init(ring);

  if (ring->tx.enabled_rx_packet_send && set_value<uint32_t>(ring, TARVEX_OPT_RX_PACKET_BOUNCE, 0) < 0) {
    const int saved = errno;
    fprintf(stderr, "[TARVEX] failure enabling rx packet bounce support\n");
    errno = saved;
    return release_failed_setup(ring, map, tot_mem);
  }
  return 0;
}

void tarvex_mod_close(tarvex* ring) {
  if (ring->buffer) {
    Reader& reader = reader_of(ring);
    unmap_ring(ring, reader.map, reader.map_len);
    reader = Reader{};
    ring->buffer = nullptr;
    ring->slots = nullptr;
    ring->slots_info = nullptr;
  }
  if (ring->fd >= 0) {
    kport().close(ring->fd);
    ring->fd = -1;
  }
}

int tarvex_mod_bind(tarvex* ring, char* device_name) {
  if (!device_name || std::strcmp(device_name, "none") == 0) return -1;
  tarvex_device* dev = tarvex_parse_device_name(device_name);
  if (!dev) {
    fprintf(stderr, "%s: not a valid tarvex device name\n", device_name);
    return -1;
  }

  std::memset(&ring->sock_tx, 0, sizeof(ring->sock_tx));
  ring->sock_tx.sll_family = AF_PACKET;
  ring->sock_tx.sll_protocol = htons(ETH_P_ALL);

  int rc = dev->elems ? -1 : 0;
  for (tarvex_device_elem* e = dev->elems; e; e = e->next) {
    int if_index = -1;
    if (tarvex_get_device_ifindex(ring, e->name, &if_index) < 0) {
      rc = -1;
      continue;
    }
    struct tarvex_bind_addr addr = {};
    addr.family = AF_TARVEX;
    addr.protocol = 3;
    addr.if_index = if_index;
    if (kport().bind(ring->fd, &addr, sizeof(addr)) < 0) {
      rc = -1;
      continue;
    }
    rc = tarvex_set_channel_mask(ring, dev->channel_mask);
    if (e->vlan_id != 0) rc = tarvex_set_vlan_id(ring, e->vlan_id);
    tarvex_enable_hw_timestamp(ring, e->name, ring->hw_ts.enable_hw_timestamp ? 1 : 0, 0);
  }
  tarvex_device_free(dev);
  return rc;
}

int tarvex_mod_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                    uint8_t wait_for_incoming_packet) {
  if (shared_load(&ring->is_shutting_down) || !ring->buffer) return -1;
  shared_store(&ring->break_recv_loop, 0);
  Reader& reader = reader_of(ring);

  for (;;) {
    lock_rx(ring);
    FlowSlotInfo* info = ring->slots_info;
    const uint64_t read = reader.tot_read;
    if (ring_ops::load_acquire(&info->tot_insert) != read) {
      // The sizes in locals: the copies below may not make the compiler read them again.
      const uint16_t header_len = reader.slot_header_len;
      const uint32_t slot_len = reader.slot_len;
      const uint64_t off = reader.remove_off;
      u_char* slot = ring->slots + off;
      ring->tx.last_received_hdr = reinterpret_cast<struct tarvex_pkthdr*>(slot);

      // Never more than the caller's header, whatever length the kernel reports.
      const size_t hdr_len = std::min<size_t>(header_len, sizeof(*hdr));
      std::memcpy(hdr, slot, hdr_len);
      if (hdr_len < sizeof(*hdr)) std::memset(reinterpret_cast<u_char*>(hdr) + hdr_len, 0, sizeof(*hdr) - hdr_len);

      // A slot never holds more than slot_len bytes: a longer captured length is a corrupt slot,
      // and reading or copying it whole would run past the slot, and maybe the mapping.
      uint32_t slot_caplen;
      std::memcpy(&slot_caplen, slot + offsetof(struct tarvex_pkthdr, caplen), sizeof(slot_caplen));
      slot_caplen = std::min<uint32_t>(slot_caplen, slot_len - header_len);
      u_char* data = slot + header_len;
      if (buffer_len == 0)
        *buffer = data;
      else
        std::memcpy(*buffer, data, std::min<u_int>(slot_caplen, buffer_len));
      hdr->caplen = std::min<uint32_t>(slot_caplen, ring->caplen);

      const uint64_t next = ring_ops::next_slot_offset(off, slot_caplen, header_len, slot_len, reader.map_len);
      __atomic_store_n(&reader.tot_read, read + 1, __ATOMIC_RELAXED);
      reader.remove_off = next;
      ring_ops::store_release(&info->tot_read, read + 1);
      ring_ops::store_release(&info->remove_off, next);
      unlock_rx(ring);
      return 1;
    }
    unlock_rx(ring);

    if (!wait_for_incoming_packet) {
      if (const int err = pending_socket_error(ring)) {
        errno = err;
        return -1;
      }
      return 0;
    }
    // A handle without a poll operation cannot wait: an error, not a spin.
    int rc = tarvex_poll(ring, shared_load(&ring->poll_duration));
    if (rc < 0 && (rc != -1 || errno != EINTR)) return -1;
    if (shared_load(&ring->break_recv_loop)) {
      errno = EINTR;
      return 0;
    }
  }
}

int tarvex_mod_poll(tarvex* ring, u_int wait_duration) {
  if (wait_duration == 0) return tarvex_is_pkt_available(ring);
  errno = 0;
  int rc = kport().poll(ring->fd, int(wait_duration));
  shared_add(&ring->num_poll_calls, 1);
  return rc;
}

int tarvex_mod_is_pkt_available(tarvex* ring) {
  if (!ring->slots_info) return 0;
  const uint64_t read = __atomic_load_n(&reader_of(ring).tot_read, __ATOMIC_RELAXED);
  return ring_ops::load_acquire(&ring->slots_info->tot_insert) != read ? 1 : 0;
}

int tarvex_mod_stats(tarvex* ring, tarvex_stat* stats) {
  if (!ring->slots_info || !stats) return -1;
  // Acquire loads pair with the release stores of the reader and the producer; they are the load
  // fence, word by word, and sanitizers understand them.
  stats->recv = ring_ops::load_acquire(&ring->slots_info->tot_read);
  stats->drop = ring_ops::load_acquire(&ring->slots_info->tot_lost);
  return 0;
}

int tarvex_mod_send(tarvex* ring, char* pkt, u_int pkt_len, uint8_t) {
  return int(kport().sendto(ring->fd, pkt, pkt_len, 0, reinterpret_cast<const struct sockaddr*>(&ring->sock_tx),
                            sizeof(ring->sock_tx)));
}

int tarvex_mod_set_poll_duration(tarvex* ring, u_int duration) {
  shared_store(&ring->poll_duration, uint16_t(duration));
  return 0;
}

int tarvex_mod_get_selectable_fd(tarvex* ring) { return ring->fd; }

uint32_t tarvex_mod_get_interface_speed(tarvex* ring) { return tarvex_get_ethtool_link_speed(ring->device_name); }

int tarvex_mod_send_last_rx_packet(tarvex* ring, int tx_interface_id) {
  if (!ring->tx.enabled_rx_packet_send) return TARVEX_ERR_NOT_AVAILABLE;
  if (!ring->tx.last_received_hdr) return TARVEX_ERR_NO_PACKET;
  // the slot header must reach the bounce field
  constexpr size_t bounce_at = offsetof(struct tarvex_pkthdr, extended_hdr.tx.bounce_interface);
  if (reader_of(ring).slot_header_len < bounce_at + sizeof(int32_t)) return TARVEX_ERR_NOT_AVAILABLE;
  int32_t index = tx_interface_id;
  std::memcpy(reinterpret_cast<u_char*>(ring->tx.last_received_hdr) + bounce_at, &index, sizeof(index));
  return 0;
}

int tarvex_mod_next_pkt_time(tarvex* ring, struct timespec* ts) {
  if (!ring->slots_info) return TARVEX_ERR_NO_PACKET;
  // The receivers of a reentrant handle move the read offset, and the slot behind it is the
  // producer's again once they have.
  lock_rx(ring);
  const bool waiting = tarvex_mod_is_pkt_available(ring);
  struct timeval tv = {};
  if (waiting) std::memcpy(&tv, ring->slots + reader_of(ring).remove_off, sizeof(tv));
  unlock_rx(ring);
  if (!waiting) return TARVEX_ERR_NO_PACKET;
  if (tv.tv_sec == 0) return TARVEX_ERR_NOT_AVAILABLE;
  ts->tv_sec = tv.tv_sec;
  ts->tv_nsec = tv.tv_usec * 1000;
  return 0;
}

}  // extern "C"

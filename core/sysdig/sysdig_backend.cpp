// The sysdig back end: open, the merged receive over the per-processor rings, readiness, the
// event-type filter, statistics and close.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "handle.h"
#include "sysdig_merge.h"
#include "sysdig_port.h"
#include "sysdig_ring.h"
#include "tarvex_backend.h"
#include "tarvex_sysdig.h"

namespace {

using namespace tvx::sysdig;

constexpr useconds_t kIdleSleepUs = 30000;
constexpr uint16_t kPollDurationMs = 500;
constexpr uint32_t kMaxCaplen = 65535;
constexpr const char kTypeTerm[] = "evt.type=";

// What the merge knows of one device's ring between two looks at its head.
struct Cursor {
  uint32_t tail;    // where the device's next event starts
  uint32_t head;    // the head read last: every byte before it is complete and stays so
  uint32_t length;  // the length of the event at tail, while the device is offered
};

// The merge's state across receives. Every device is either offered in the tree (its next event
// checked, its cursor current) or idle (found below the watermark when last looked at). The idle
// devices are looked at again when no device is offered, when the winner's known bytes run out and
// its head is read again (so that what the module wrote meanwhile on any device is merged as the
// winner's is), and at the latest after a round of as many events as there are devices. While the
// rings hold a backlog a head read brings many events, so a receive reads heads amortised O(1)
// times instead of every device's each time.
struct Merge {
  EventTournament tree;
  Cursor cursors[TARVEX_SYSDIG_MAX_DEVICES];
  uint64_t idle;           // one bit per idle device
  uint32_t watermark;      // the byte watermark the offers in the tree were judged by
  unsigned until_look;     // events still to deliver before the idle devices are looked at
  bool pending;            // an event was delivered and is handed back by the next receive
  uint8_t pending_device;  // its device
};

// The private record with the merge beside it; the record comes first, so that the handle's
// private data is the record the operations and their callers know.
struct SysdigState {
  tarvex_sysdig_priv priv;
  Merge merge;
};
static_assert(std::is_standard_layout_v<SysdigState> && std::is_trivially_copyable_v<SysdigState>,
              "allocated zeroed and freed as plain memory, the record at its start");

tarvex_sysdig_priv* priv_of(tarvex* ring) { return static_cast<tarvex_sysdig_priv*>(ring->priv_data); }
Merge& merge_of(tarvex* ring) { return static_cast<SysdigState*>(ring->priv_data)->merge; }

class ReceiveLock {
 public:
  explicit ReceiveLock(tarvex* ring) : lock_(ring->reentrant ? &ring->rx_lock : nullptr) {
    if (lock_ != nullptr) pthread_rwlock_wrlock(lock_);
  }
  ~ReceiveLock() {
    if (lock_ != nullptr) pthread_rwlock_unlock(lock_);
  }
  ReceiveLock(const ReceiveLock&) = delete;
  ReceiveLock& operator=(const ReceiveLock&) = delete;

 private:
  pthread_rwlock_t* lock_;
};

// ---- devices ---------------------------------------------------------------------------------

void release_device(tarvex_sysdig_device* d) {
  const DevicePort& port = device_port();
  if (d->ring_mmap != nullptr) port.unmap(d->ring_mmap, TARVEX_SYSDIG_RING_MMAP_SIZE);
  if (d->ring_info != nullptr) port.unmap(d->ring_info, TARVEX_SYSDIG_RING_INFO_SIZE);
  if (d->fd >= 0) port.close(d->fd);
  *d = tarvex_sysdig_device{.fd = -1, .ring_mmap = nullptr, .ring_info = nullptr, .last_evt_read_len = 0};
}

// Releases every device and the record, and leaves errno as the failure that led here set it.
void release_priv(tarvex* ring) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return;
  const int saved = errno;
  for (auto& d : p->devices) release_device(&d);
  std::free(p);
  ring->priv_data = nullptr;
  errno = saved;
}

// Opens, resets and maps one device; false after printing why, with errno from the failing call.
bool setup_device(unsigned number, tarvex_sysdig_device* d) {
  const DevicePort& port = device_port();
  char path[32];
  std::snprintf(path, sizeof path, "/dev/sysdig%u", number);
  auto fail = [&](const char* format) {
    const int saved = errno;
    std::fprintf(stderr, format, path);
    errno = saved;
    return false;
  };
  d->fd = port.open(path, O_RDWR | O_SYNC);
  if (d->fd < 0) return fail("Error opening %s\n");
  // A device that refuses to be reset and stopped is in a state this handle cannot vouch for.
  if (port.ioctl(d->fd, TARVEX_SYSDIG_REQ_RESET, 0) < 0 || port.ioctl(d->fd, TARVEX_SYSDIG_REQ_STOP_CAPTURE, 0) < 0)
    return fail("Error opening %s\n");
  void* ring_map = port.map_ring(d->fd);
  if (ring_map == MAP_FAILED) return fail("Unable to mmap ring for %s\n");
  d->ring_mmap = static_cast<char*>(ring_map);
  void* info_map = port.map_info(d->fd);
  if (info_map == MAP_FAILED) return fail("Unable to mmap info ring for %s\n");
  d->ring_info = static_cast<tarvex_sysdig_ring_info*>(info_map);
  return true;
}

// ---- the ring --------------------------------------------------------------------------------

// Bytes buffered on the device, 0 when its offsets make no sense. A tail out of the ring (the page
// is writable by others) restarts reading at head; a head out of it leaves nothing to trust.
uint32_t buffered(tarvex_sysdig_device* d, uint32_t* tail_out) {
  const uint32_t head = load_head(d->ring_info);
  uint32_t tail = load_tail(d->ring_info);
  if (!offset_valid(head)) return 0;
  if (!offset_valid(tail)) {
    store_tail(d->ring_info, head);
    tail = head;
  }
  *tail_out = tail;
  return ring_used(head, tail);
}

uint64_t all_devices(unsigned count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// Nothing offered: every device is looked at afresh by the next receive.
void forget_offers(const tarvex_sysdig_priv* p, Merge& m) {
  m.tree.clear(p->num_devices);
  m.idle = all_devices(p->num_devices);
  m.watermark = p->bytes_watermark;
  m.until_look = 0;
}

// Offers the device's event at the cursor's tail when the bytes up to the cursor's head reach the
// watermark and hold the whole event; false leaves the tree as it was. A later head can only raise
// what is buffered, so an offer made on an old head is one a fresh head would make too; a refusal
// is not, and the callers decide it again on a fresh head.
bool offer_at_cursor(tarvex_sysdig_device* d, Merge& m, unsigned i) {
  Cursor& c = m.cursors[i];
  const uint32_t used = ring_used(c.head, c.tail);
  if (used == 0 || used < m.watermark || used < kEventHeaderLength) return false;
  const char* event = d->ring_mmap + c.tail;
  // Read once: the length checked is the length used.
  const uint32_t length = event_length(event);
  if (!event_length_valid(length, used)) return false;
  c.length = length;
  m.tree.offer(i, event_time(event));
  // The event after it is read when this one is delivered, which is often a round of every device
  // later: start bringing its header in now. Inside the mapping: length <= used < the ring size.
  if (length < used) __builtin_prefetch(event + length);
  return true;
}

// Looks at the device afresh: its head and tail as the information page gives them. An event that
// cannot be one the module wrote (shorter than its header, longer than what is buffered) gives up
// the bytes buffered: its length cannot be trusted to find the next one, and honouring it would
// either never advance or read past what the module wrote.
void look(tarvex_sysdig_device* d, Merge& m, unsigned i) {
  Cursor& c = m.cursors[i];
  uint32_t tail = 0;
  const uint32_t used = buffered(d, &tail);
  c.tail = tail;
  c.head = ring_advance(tail, used);
  if (offer_at_cursor(d, m, i)) {
    m.idle &= ~(uint64_t{1} << i);
    return;
  }
  if (used != 0 && used >= m.watermark) {
    store_tail(d->ring_info, c.head);
    c.tail = c.head;
  }
  m.tree.withdraw(i);
  m.idle |= uint64_t{1} << i;
}

void look_at_idle(tarvex_sysdig_priv* p, Merge& m) {
  for (uint64_t idle = m.idle; idle != 0; idle &= idle - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctzll(idle));
    look(&p->devices[i], m, i);
  }
  m.until_look = p->num_devices;
}

// Hands the event delivered last back to the module and offers what follows it on its device. The
// cursor's head still covers the next event in the common case; only when it does not is the head
// read again. A tail that someone else moved meanwhile makes the cursor worthless: the device is
// looked at afresh. True when the device was looked at afresh.
bool hand_back(tarvex_sysdig_priv* p, Merge& m) {
  if (!m.pending) return false;
  m.pending = false;
  const unsigned i = m.pending_device;
  tarvex_sysdig_device* d = &p->devices[i];
  Cursor& c = m.cursors[i];
  const uint32_t tail = load_tail(d->ring_info);
  const bool as_left = tail == c.tail;
  if (offset_valid(tail)) store_tail(d->ring_info, ring_advance(tail, d->last_evt_read_len));
  d->last_evt_read_len = 0;
  if (as_left) {
    c.tail = ring_advance(c.tail, c.length);
    if (offer_at_cursor(d, m, i)) return false;
  }
  look(d, m, i);
  return true;
}

void fill_header(tarvex* ring, const char* event, uint32_t length, uint64_t ts, unsigned device, u_char** buffer,
                 u_int buffer_len, struct tarvex_pkthdr* hdr) {
  if (buffer_len > 0) {
    const uint32_t caplen = std::min({static_cast<uint32_t>(buffer_len), ring->caplen, length});
    std::memcpy(*buffer, event, caplen);
    hdr->caplen = caplen;
  } else {
    *buffer = reinterpret_cast<u_char*>(const_cast<char*>(event));
    hdr->caplen = length;
  }
  hdr->len = length;
  hdr->ts.tv_sec = static_cast<time_t>(ts / 1000000000u);
  hdr->ts.tv_usec = static_cast<suseconds_t>((ts / 1000u) % 1000000u);
  hdr->extended_hdr.timestamp_ns = ts;
  hdr->extended_hdr.if_index = static_cast<int32_t>(device);
  hdr->extended_hdr.pkt_hash = device;
}

// ---- the event-type filter -------------------------------------------------------------------

int request_on_every_device(tarvex_sysdig_priv* p, unsigned long request, unsigned long argument) {
  for (unsigned i = 0; i < p->num_devices; i++)
    if (device_port().ioctl(p->devices[i].fd, request, argument) < 0) return -1;
  return 0;
}

bool name_is(const tarvex_sysdig_event_info* info, const char* name) {
  const size_t length = strnlen(info->name, sizeof info->name);
  return std::strlen(name) == length && std::memcmp(info->name, name, length) == 0;
}

// Selects every event type named `name` (both of a pair, and every pair of that name).
int select_types_named(tarvex_sysdig_priv* p, const char* name) {
  for (uint32_t type = 0; type < TARVEX_SYSDIG_NUM_EVENTS; type++)
    if (name_is(sysdig_event2info(type), name) && request_on_every_device(p, TARVEX_SYSDIG_REQ_SELECT_EVENT, type) < 0)
      return -1;
  return 0;
}

}  // namespace

extern "C" {

void tarvex_mod_sysdig_close(tarvex* ring) { release_priv(ring); }

int tarvex_mod_sysdig_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  *stats = tarvex_stat{};
  for (unsigned i = 0; i < p->num_devices; i++) {
    tarvex_sysdig_ring_info* info = p->devices[i].ring_info;
    stats->recv += load_counter(&info->n_evts);
    stats->drop += load_counter(&info->n_drops_buffer) + load_counter(&info->n_drops_other);
  }
  return 0;
}

// The oldest event buffered on any device that reaches the watermark; equal times go to the lower
// device. The event stays in its ring, and a zero-copy pointer to it valid, until the next receive
// hands it back.
//
// No full fence orders the tail handed back before the heads read: the ring needs only that the
// module sees the tail after this side's reads of the event (store_tail's release) and that this
// side reads an event's bytes after the head that covers them (load_head's acquire). A head read
// early, before the module's latest, shows fewer events and a tail seen late by the module less
// room; neither exposes a byte that is not complete or frees one still in use, and each is caught
// up by a later look.
int tarvex_mod_sysdig_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                           uint8_t wait_for_incoming_packet) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  Merge& m = merge_of(ring);
  ReceiveLock lock(ring);
  for (;;) {
    if (tvx::shared_load(&ring->break_recv_loop)) return 0;
    // Only the event handed out is consumed by the next receive.
    const bool looked_afresh = hand_back(p, m);
    // Offers judged by another watermark than the one in force may be wrong either way.
    if (m.watermark != p->bytes_watermark) forget_offers(p, m);
    if (m.idle != 0 && (looked_afresh || m.until_look == 0 || m.tree.empty())) look_at_idle(p, m);
    if (!m.tree.empty()) {
      const unsigned winner = m.tree.winner();
      const Cursor& c = m.cursors[winner];
      p->devices[winner].last_evt_read_len = c.length;
      m.pending = true;
      m.pending_device = static_cast<uint8_t>(winner);
      if (m.until_look > 0) m.until_look--;
      fill_header(ring, p->devices[winner].ring_mmap + c.tail, c.length, m.tree.winner_time(), winner, buffer,
                  buffer_len, hdr);
      return 1;
    }
    if (!wait_for_incoming_packet) return 0;
    usleep(kIdleSleepUs);
  }
}

int tarvex_mod_sysdig_set_poll_watermark(tarvex* ring, uint16_t watermark) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  const uint32_t bytes = watermark <= 1 ? 1 : uint32_t{watermark} * TARVEX_SYSDIG_WATERMARK_UNIT;
  // More than the ring can ever hold would never be reached: nothing would be delivered again.
  p->bytes_watermark = std::min(bytes, kRingCapacity);
  return 0;
}

int tarvex_mod_sysdig_set_socket_mode(tarvex*, socket_mode mode) { return mode == recv_only_mode ? 0 : -1; }

// Ready when a device holds the watermark beyond the event returned last: that one is delivered
// already, and counting it would report readiness that the next receive does not find.
int tarvex_mod_sysdig_poll(tarvex* ring, u_int wait_rounds) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  for (u_int slept = 0;; slept++) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (unsigned i = 0; i < p->num_devices; i++) {
      tarvex_sysdig_device* d = &p->devices[i];
      uint32_t tail = 0;
      const uint32_t used = buffered(d, &tail);
      const uint32_t pending = std::min(d->last_evt_read_len, used);
      if (used - pending > 0 && used - pending >= p->bytes_watermark) return 1;
    }
    if (slept >= wait_rounds) return 0;
    usleep(kIdleSleepUs);
  }
}

int tarvex_mod_sysdig_get_bound_device_ifindex(tarvex*, int* if_index) {
  *if_index = 0;
  return 0;
}

int tarvex_mod_sysdig_enable_ring(tarvex* ring) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  u_char* event;
  struct tarvex_pkthdr hdr;
  while (tarvex_mod_sysdig_recv(ring, &event, 0, &hdr, 0) == 1) {
  }
  return request_on_every_device(p, TARVEX_SYSDIG_REQ_START_CAPTURE, 0);
}

int tarvex_mod_sysdig_remove_bpf_filter(tarvex* ring) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr) return -1;
  return request_on_every_device(p, TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION, 0);
}

// "evt.type=<name>" terms joined by "or"; 0 once the types are selected, so that the core runs no
// user-space filter of its own.
int tarvex_mod_sysdig_set_bpf_filter(tarvex* ring, char* filter_buffer) {
  tarvex_sysdig_priv* p = priv_of(ring);
  if (p == nullptr || tarvex_mod_sysdig_remove_bpf_filter(ring) != 0) return -1;
  if (filter_buffer == nullptr) return TARVEX_ERR_INVALID;
  char* text = strdup(filter_buffer);
  if (text == nullptr) return TARVEX_ERR_INVALID;
  int rc = 0;
  char* state = nullptr;
  for (char* term = strtok_r(text, " \t\r\n", &state); term != nullptr && rc == 0;
       term = strtok_r(nullptr, " \t\r\n", &state)) {
    if (std::strncmp(term, kTypeTerm, sizeof kTypeTerm - 1) == 0) {
      rc = select_types_named(p, term + sizeof kTypeTerm - 1);
    } else if (std::strcmp(term, "or") != 0) {
      std::printf("WARNING: ignoring sysdig filter item '%s'\n", term);
    }
  }
  std::free(text);
  return rc;
}

}  // extern "C"

namespace {

constexpr tarvex_ops kSysdigOps = {
    .close = tarvex_mod_sysdig_close,
    .stats = tarvex_mod_sysdig_stats,
    .recv = tarvex_mod_sysdig_recv,
    .set_poll_watermark = tarvex_mod_sysdig_set_poll_watermark,
    .set_socket_mode = tarvex_mod_sysdig_set_socket_mode,
    .poll = tarvex_mod_sysdig_poll,
    .get_bound_device_ifindex = tarvex_mod_sysdig_get_bound_device_ifindex,
    .enable_ring = tarvex_mod_sysdig_enable_ring,
    .set_bpf_filter = tarvex_mod_sysdig_set_bpf_filter,
    .remove_bpf_filter = tarvex_mod_sysdig_remove_bpf_filter,
};

}  // namespace

extern "C" int tarvex_mod_sysdig_open(tarvex* ring) {
  tarvex_install_ops(ring, &kSysdigOps);
  auto* state = static_cast<SysdigState*>(std::calloc(1, sizeof(SysdigState)));
  if (state == nullptr) return -1;
  tarvex_sysdig_priv* p = &state->priv;
  for (auto& d : p->devices) d.fd = -1;
  ring->priv_data = p;

  // Checked before it is narrowed to the record's byte: 256 processors must not become none.
  const long processors = tvx::sysdig::device_port().online_processors();
  if (processors > TARVEX_SYSDIG_MAX_DEVICES) {
    std::fprintf(stderr, "Internal error: too many devices %u\n", static_cast<unsigned>(processors));
    release_priv(ring);
    errno = ENODEV;
    return -1;
  }
  if (processors < 1) {
    release_priv(ring);
    errno = ENODEV;
    return -1;
  }
  p->num_devices = static_cast<uint8_t>(processors);
  p->bytes_watermark = TARVEX_SYSDIG_DEFAULT_WATERMARK;
  forget_offers(p, state->merge);
  ring->caplen = std::min(ring->caplen, kMaxCaplen);
  ring->poll_duration = kPollDurationMs;

  for (unsigned n = 0; n < p->num_devices; n++) {
    if (!setup_device(n, &p->devices[n])) {
      // A module that is not loaded leaves no device file: no such device.
      if (errno == ENOENT) errno = ENODEV;
      release_priv(ring);
      return -1;
    }
  }
  return 0;
}

// The capture handle: allocation, open, close, shutdown, multi-channel open, the device listing and
// the process scheduler call.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "handle.h"
#include "tarvex.h"
#include "tarvex_backend.h"
#include "tarvex_mod.h"
#include "tarvex_timestamp.h"

using tvx::shared_store;

namespace {

// Copies each open flag into its own handle field and resets the filter mode to software_only. The
// RSS modes exclude each other and are picked in order: keep-config wins over symmetric, which
// wins over disable. With flags holding both KEEP_RSS_CONFIG and DISABLE_RSS, rss_mode is
// KEEP_RSS_CONFIG. With none of the three set it is 0.
void store_open_flags(tarvex* ring, uint32_t flags) {
  ring->filter_mode = software_only;
  ring->flags = flags;
  ring->promisc = (flags & TARVEX_OPEN_PROMISC) ? 1 : 0;
  ring->reentrant = (flags & TARVEX_OPEN_REENTRANT) ? 1 : 0;
  ring->long_header = (flags & TARVEX_OPEN_LONG_HEADER) ? 1 : 0;
  ring->rss_mode = (flags & TARVEX_OPEN_KEEP_RSS_CONFIG)     ? TARVEX_OPEN_KEEP_RSS_CONFIG
                   : (flags & TARVEX_OPEN_KIRO_SYMMETRIC_RSS) ? TARVEX_OPEN_KIRO_SYMMETRIC_RSS
                                                              : (flags & TARVEX_OPEN_DISABLE_RSS);
  // The IP-only bit is added on top of whichever RSS mode was picked, so it combines with any of
  // them.
  ring->rss_mode += flags & TARVEX_OPEN_RSS_IP_ONLY;
  ring->force_timestamp = (flags & TARVEX_OPEN_TIMESTAMP) ? 1 : 0;
  ring->strip_hw_timestamp = (flags & TARVEX_OPEN_STRIP_HW_TIMESTAMP) ? 1 : 0;
  ring->hw_ts.enable_hw_timestamp = (flags & TARVEX_OPEN_HW_TIMESTAMP) ? 1 : 0;
  ring->tx.enabled_rx_packet_send = (flags & TARVEX_OPEN_RX_PACKET_BOUNCE) ? 1 : 0;
  ring->disable_parsing = (flags & TARVEX_OPEN_DO_NOT_PARSE) ? 1 : 0;
  ring->disable_timestamp = (flags & TARVEX_OPEN_DO_NOT_TIMESTAMP) ? 1 : 0;
  ring->chunk_mode_enabled = (flags & TARVEX_OPEN_CHUNK_MODE) ? 1 : 0;
  ring->ixia_timestamp_enabled = (flags & TARVEX_OPEN_IXIA_TIMESTAMP) ? 1 : 0;
  // Either of the two BPF flags forces the user-space filter.
  ring->force_userspace_bpf = (flags & (TARVEX_OPEN_USERSPACE_BPF | TARVEX_OPEN_TX_BPF)) ? 1 : 0;
  ring->vss_apcon_timestamp_enabled = (flags & TARVEX_OPEN_VSS_APCON_TIMESTAMP) ? 1 : 0;
  ring->vela_enabled = (flags & TARVEX_OPEN_FLOW_TABLE) ? 1 : 0;
}

// The back end whose prefix the name carries ("<row>:..."), or the kernel ring for the whole name.
// A row whose back end is not linked into the program refuses its names: handing "kiro:eth0" to
// the kernel ring would open something the caller never asked for.
int open_back_end(tarvex* ring, const char* device_name) {
  for (const tarvex_module_entry* table_row = tarvex_module_table; table_row->name; table_row++) {
    const size_t n = strlen(table_row->name);
    // The prefix must be followed directly by ':', so "sysdig:x" matches the row "sysdig" and
    // "sysdigx" matches nothing. Rows are tried in table order, and the first match wins.
    if (strncmp(device_name, table_row->name, n) != 0 || device_name[n] != ':') continue;
    const tarvex_module_entry* row = tvx::serving_row(table_row);
    if (!row->open) {
      errno = ENODEV;
      return -1;
    }
    // The handle keeps only the text after the prefix: "kiro:eth0" is stored as "eth0", and
    // "sysdig:" as an empty string. On any later failure the copy is freed by tarvex_handle_free.
    ring->device_name = strdup(device_name + n + 1);
    if (!ring->device_name) {
      errno = ENOMEM;
      return -1;
    }
    return row->open(ring);
  }
  ring->device_name = strdup(device_name);
  if (!ring->device_name) {
    errno = ENOMEM;
    return -1;
  }
  return tarvex_mod_open(ring);
}

}  // namespace

extern "C" {

// calloc zeroes the whole core, so every operation pointer and flag starts at null or 0. Callers
// receive only the embedded public part; tarvex_handle_free maps it back through core_of.
tarvex* tarvex_handle_alloc(void) {
  auto* core = static_cast<tvx::CoreHandle*>(calloc(1, sizeof(tvx::CoreHandle)));
  if (!core) {
    errno = ENOMEM;
    return nullptr;
  }
  core->pub.fd = -1;  // no socket until a back end opens one
  return &core->pub;
}

// Frees the device name copied by open_back_end and then the enclosing core. A null handle is
// ignored.
void tarvex_handle_free(tarvex* ring) {
  if (!ring) return;
  free(ring->device_name);
  free(tvx::core_of(ring));
}

tarvex* tarvex_open(const char* device_name, uint32_t caplen, uint32_t flags) {
  if (!device_name) {
    errno = EINVAL;
    return nullptr;
  }
  tarvex* ring = tarvex_handle_alloc();
  if (!ring) return nullptr;
  store_open_flags(ring, flags);
  // The capture length is capped at 65535, so a request for 70000 becomes 65535.
  ring->caplen = caplen > 65535 ? 65535 : caplen;

  // The debug switch is process-wide, so one handle opened with TARVEX_DEBUG_TS set turns on
  // trailer debug output for every handle.
  if (secure_getenv("TARVEX_DEBUG_TS")) tarvex_enable_hw_timestamp_debug();

  // Each step that follows undoes the ones before it, in reverse order, when it fails.
  if (tarvex_core_attach_flow_table(ring) != 0) {
    tarvex_handle_free(ring);
    return nullptr;
  }

  // errno is cleared first so that a back end which fails without setting it is reported as
  // ENODEV.
  errno = 0;
  if (open_back_end(ring, device_name) < 0) {
    if (errno == 0) errno = ENODEV;
    // Saved because the detach and free calls that follow may overwrite errno.
    int saved = errno;
    tarvex_core_detach_flow_table(ring);
    tarvex_handle_free(ring);
    errno = saved;
    return nullptr;
  }

  // The rx and tx locks exist only for reentrant handles, and tarvex_close destroys them only
  // under the same flag. If the tx lock fails, the rx lock is destroyed before the back end is
  // closed.
  if (ring->reentrant) {
    if (pthread_rwlock_init(&ring->rx_lock, nullptr) != 0) {
      if (ring->close) ring->close(ring);
      tarvex_core_detach_flow_table(ring);
      tarvex_handle_free(ring);
      errno = EOPNOTSUPP;
      return nullptr;
    }
    if (pthread_rwlock_init(&ring->tx_lock, nullptr) != 0) {
      pthread_rwlock_destroy(&ring->rx_lock);
      if (ring->close) ring->close(ring);
      tarvex_core_detach_flow_table(ring);
      tarvex_handle_free(ring);
      errno = EOPNOTSUPP;
      return nullptr;
    }
  }

  ring->socket_default_accept_policy = 1;
  ring->rdi.device_id = -1;
  ring->rdi.port_id = -1;

  // The MTU field is 16 bits: a larger MTU (65536 on loopback) is kept as 65535, never wrapped.
  int mtu = tarvex_get_mtu_size(ring);
  // When the MTU cannot be read, 65535 is used for "lo" and 9000 for anything else. The comparison
  // uses the full name, so "pcap:lo" gets 9000.
  if (mtu <= 0)
    ring->mtu = strcmp(device_name, "lo") == 0 ? 65535 : 9000;
  else
    ring->mtu = mtu > 65535 ? 65535 : uint16_t(mtu);

  // The result is ignored. device_id keeps whatever the call left in it.
  tarvex_get_bound_device_ifindex(ring, &ring->device_id);

  // Set last, so initialized is 1 only on a handle that completed every step; errno is cleared for
  // the success path.
  ring->initialized = 1;
  errno = 0;
  return ring;
}

// The three stop flags are published before the back end's own shutdown hook runs, so a receive
// loop woken by that hook already sees them.
void tarvex_shutdown(tarvex* ring) {
  if (!ring) return;
  shared_store(&ring->break_recv_loop_ext, 1);
  shared_store(&ring->break_recv_loop, 1);
  shared_store(&ring->is_shutting_down, 1);
  if (ring->shutdown) ring->shutdown(ring);
}

// Teardown order: the one-copy receive handle first, then stop flags, index sync, back-end close,
// reflector, BPF program, flow table, locks and memory. Child handles are closed recursively and
// their pointers cleared.
void tarvex_close(tarvex* ring) {
  if (!ring) return;
  if (ring->one_copy_rx_tarvex) {
    tarvex_close(ring->one_copy_rx_tarvex);
    ring->one_copy_rx_tarvex = nullptr;
  }
  tarvex_shutdown(ring);
  if (ring->sync_indexes_with_kernel) ring->sync_indexes_with_kernel(ring);
  if (ring->close) ring->close(ring);
  if (ring->reflector_socket) {
    tarvex_close(ring->reflector_socket);
    ring->reflector_socket = nullptr;
  }
  if (ring->userspace_bpf) {
    tarvex_free_bpf_filter(&ring->userspace_bpf_filter);
    ring->userspace_bpf = 0;
  }
  tarvex_core_detach_flow_table(ring);
  if (ring->reentrant) {
    pthread_rwlock_destroy(&ring->rx_lock);
    pthread_rwlock_destroy(&ring->tx_lock);
  }
  tarvex_handle_free(ring);
}

uint8_t tarvex_open_multichannel(const char* device_name, uint32_t caplen, uint32_t flags, tarvex* ring[]) {
  if (!device_name || !ring) return 0;
  char probe_name[32], base[32];

  // The probe name drops a "kiro:" prefix and any "@..." suffix. For "kiro:eth1@3" the probe opens
  // "eth1", and the channels open as "kiro:eth1@0", "kiro:eth1@1" and so on. Names longer than 31
  // bytes are cut by snprintf.
  const char* probe_src = strncmp(device_name, "kiro:", 5) == 0 ? device_name + 5 : device_name;
  snprintf(probe_name, sizeof(probe_name), "%s", probe_src);
  if (char* at = strchr(probe_name, '@')) *at = '\0';

  tarvex* probe = tarvex_open(probe_name, caplen, flags);
  if (!probe) {
    ring[0] = nullptr;
    return 0;
  }
  unsigned n = tarvex_get_num_rx_channels(probe);
  tarvex_close(probe);
  ring[0] = nullptr;  // the probe is gone: no slot may keep pointing at it
  // At most 64 channels are opened, so the caller's array needs 64 slots. The uint8_t result
  // cannot overflow.
  unsigned count = n > 64 ? 64 : n;

  snprintf(base, sizeof(base), "%s", device_name);
  if (char* at = strchr(base, '@')) *at = '\0';
  if (count == 0) return 0;

  unsigned opened = 0;
  for (unsigned i = 0; i < count; i++) {
    char name[64];
    snprintf(name, sizeof(name), "%s@%u", base, i);
    ring[i] = tarvex_open(name, caplen, flags);
    // Opening stops at the first failing channel, whose slot is left null. The count of handles
    // opened before it is returned.
    if (!ring[i]) break;
    opened++;
  }
  return uint8_t(opened);
}

// Chains every back end's device list in table order, walking each list to its end before
// appending the next. A back end returning null adds nothing.
tarvex_if_t* tarvex_findalldevs(void) {
  tarvex_if_t *head = nullptr, *tail = nullptr;
  for (const tarvex_module_entry* table_row = tarvex_module_table; table_row->name; table_row++) {
    const tarvex_module_entry* row = tvx::serving_row(table_row);
    if (!row->findalldevs) continue;
    tarvex_if_t* list = row->findalldevs();
    if (!list) continue;
    if (tail)
      tail->next = list;
    else
      head = list;
    tail = list;
    while (tail->next) tail = tail->next;
  }
  return head;
}

// Frees every node and each string it owns, so each list must come from tarvex_findalldevs or use
// the same allocation.
void tarvex_freealldevs(tarvex_if_t* list) {
  while (list) {
    tarvex_if_t* next = list->next;
    free(list->name);
    free(list->system_name);
    free(list->module);
    free(list->module_version);
    free(list->sn);
    free(list);
    list = next;
  }
}

// Only the first call acts; later calls return 1 without touching the scheduler. The argument
// becomes the SCHED_FIFO priority of the calling process, and any failure ends the process with
// exit(1).
int tarvex_config(uint16_t cpu_percentage) {
  static bool configured = false;
  if (configured) return 1;
  configured = true;
  struct sched_param param = {};
  param.sched_priority = cpu_percentage;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    printf("error while setting the scheduler, errno=%i\n", errno);
    exit(1);
  }
  return 0;
}

}  // extern "C"

namespace tvx {
thread_local int libpcap_own_socket_depth = 0;
}  // namespace tvx

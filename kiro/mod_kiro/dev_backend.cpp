// The device back end: attaching to a queue pair of a NIC through the kernel module, mapping its
// descriptor rings and registers, starting the driver, and the operations that act on the ring or
// reuse the kernel ring's. The rings' slot buffers, receive and send of this back end itself come
// with its enable; device queues bring their own buffers and drive the rings themselves.
#include "dev_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "drivers/dev_sal.h"
#include "fexa_rdif.h"
#include "kport.h"
#include "mod_kiro_test_api.h"
#include "tarvex_mod.h"

namespace {

using tvx::kport;

// Open results.
constexpr int kErrAllocation = -10;
constexpr int kErrSocket = -14;
constexpr int kErrAttach = -15;
constexpr int kErrNoInformation = -16;
constexpr int kErrMapping = -17;
constexpr int kErrDriver = -18;

constexpr int kInformationTries = 5;

long page_size() { return ::sysconf(_SC_PAGESIZE); }

using tvx::kiro::dev::ctx_of;

// Zero-copy mode: the driver receives into the back end's slot buffers.
constexpr tarvex_ops kZeroCopyOps = {
    .close = tarvex_mod_kiro_dev_close,
    .stats = tarvex_mod_kiro_dev_stats,
    .recv = tarvex_mod_kiro_dev_recv,
    .set_poll_watermark = tarvex_mod_set_poll_watermark,
    .set_poll_duration = tarvex_mod_set_poll_duration,
    .set_channel_id = tarvex_mod_set_channel_id,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .bind = tarvex_mod_bind,
    .send = tarvex_mod_kiro_dev_send,
    .get_num_rx_channels = tarvex_mod_get_num_rx_channels,
    .get_card_settings = tarvex_mod_kiro_get_card_settings,
    .get_selectable_fd = tarvex_mod_get_selectable_fd,
    .set_direction = tarvex_mod_kiro_dev_set_direction,
    .set_socket_mode = tarvex_mod_set_socket_mode,
    .get_ring_id = tarvex_mod_get_ring_id,
    .handle_hash_filtering_rule = tarvex_mod_handle_hash_filtering_rule,
    .add_filtering_rule = tarvex_mod_add_filtering_rule,
    .remove_filtering_rule = tarvex_mod_remove_filtering_rule,
    .toggle_filtering_policy = tarvex_mod_toggle_filtering_policy,
    .poll = tarvex_mod_kiro_dev_poll,
    .is_pkt_available = tarvex_mod_kiro_dev_is_pkt_available,
    .version = tarvex_mod_version,
    .get_bound_device_address = tarvex_mod_get_bound_device_address,
    .get_bound_device_ifindex = tarvex_mod_get_bound_device_ifindex,
    .get_device_ifindex = tarvex_mod_get_device_ifindex,
    .get_slot_header_len = tarvex_mod_get_slot_header_len,
    .set_virtual_device = tarvex_mod_set_virtual_device,
    .add_hw_rule = tarvex_hw_vela_add_hw_rule,
    .remove_hw_rule = tarvex_hw_vela_remove_hw_rule,
    .loopback_test = tarvex_mod_loopback_test,
    .enable_ring = tarvex_mod_kiro_dev_enable_ring,
    .disable_ring = tarvex_mod_disable_ring,
    .shutdown = tarvex_mod_shutdown,
    .set_bpf_filter = tarvex_mod_kiro_set_bpf_filter,
    .sync_indexes_with_kernel = tarvex_mod_kiro_dev_sync_rx,
    .flush_tx_packets = tarvex_mod_kiro_dev_sync_tx,
    .get_interface_speed = tarvex_mod_kiro_get_interface_speed,
};

// One-copy mode: frames arrive through the inner kernel-ring handle, sends still go through the
// driver, and there is no receive ring of the driver's to sync.
constexpr tarvex_ops kOneCopyOps = [] {
  tarvex_ops ops = kZeroCopyOps;
  ops.recv = tarvex_mod_kiro_dev_one_copy_recv;
  ops.poll = tarvex_mod_kiro_dev_one_copy_poll;
  ops.is_pkt_available = tarvex_mod_kiro_dev_one_copy_is_pkt_available;
  ops.sync_indexes_with_kernel = nullptr;
  return ops;
}();

// The interface and channel of "<interface>[@<channel>]"; the handle keeps the interface alone.
bool split_device_name(tarvex* ring, uint16_t* channel) {
  *channel = 0;
  char* at = std::strchr(ring->device_name, '@');
  if (!at) return true;
  *at = '\0';
  char* end = nullptr;
  const unsigned long v = std::strtoul(at + 1, &end, 10);
  // A channel the text does not name exactly would attach some other queue.
  return at[1] >= '0' && at[1] <= '9' && *end == '\0' && v <= 0xFFFF && ((*channel = uint16_t(v)), true);
}

int attach_request(tarvex* ring, uint32_t operation, uint16_t channel, uint32_t* model) {
  tarvex_kiro_dev_attach_request request = {};
  request.operation = operation;
  std::strncpy(request.ifname, ring->device_name, sizeof(request.ifname) - 1);
  request.channel = channel;
  const int rc = kport().setsockopt(ring->fd, 0, TARVEX_OPT_KIRO_DEVICE_190, &request, sizeof(request));
  if (model) *model = request.model;
  return rc;
}

void* map_pages(tarvex* ring, uint32_t len, long page_offset) {
  return kport().mmap(ring->fd, len, page_offset * page_size());
}

void unmap_rings(tarvex* ring, tarvex_kiro_dev_ctx* ctx) {
  tarvex_kiro_dev_ring_info& info = ctx->info;
  if (info.rx_desc_addr) kport().munmap(ring->fd, reinterpret_cast<void*>(uintptr_t(info.rx_desc_addr)), info.rx_desc_len);
  if (info.tx_desc_addr) kport().munmap(ring->fd, reinterpret_cast<void*>(uintptr_t(info.tx_desc_addr)), info.tx_desc_len);
  if (info.reg_addr) kport().munmap(ring->fd, reinterpret_cast<void*>(uintptr_t(info.reg_addr)), info.reg_len);
  info.rx_desc_addr = info.tx_desc_addr = info.reg_addr = 0;
}

// Maps what the kernel gave: receive descriptors (page 1), transmit descriptors (page 3) and
// registers (page 2). false with nothing left mapped.
bool map_rings(tarvex* ring, tarvex_kiro_dev_ctx* ctx) {
  tarvex_kiro_dev_ring_info& info = ctx->info;
  const struct {
    uint32_t len;
    long page;
  } mappings[] = {{info.rx_desc_len, 1}, {info.tx_desc_len, 3}, {info.reg_len, 2}};
  uint64_t addrs[3] = {0, 0, 0};
  for (int i = 0; i < 3; i++) {
    if (mappings[i].len == 0) continue;
    void* p = map_pages(ring, mappings[i].len, mappings[i].page);
    if (p == MAP_FAILED) {
      for (int j = 0; j < i; j++)
        if (addrs[j]) kport().munmap(ring->fd, reinterpret_cast<void*>(uintptr_t(addrs[j])), mappings[j].len);
      return false;
    }
    addrs[i] = uint64_t(uintptr_t(p));
  }
  info.rx_desc_addr = addrs[0];
  info.tx_desc_addr = addrs[1];
  info.reg_addr = addrs[2];
  return true;
}

// Undoes the open from the attachment on; the socket goes with it.
int fail_open(tarvex* ring, int result) {
  std::free(ring->priv_data);
  ring->priv_data = nullptr;
  kport().close(ring->fd);
  ring->fd = -1;
  return result;
}

// The same once the queue pair is attached: the attachment goes first, so that every failure after
// the attach leaves the queue pair as free as it found it.
int fail_attached(tarvex* ring, uint16_t channel, int result) {
  const int err = errno;
  // The core closes an inner handle only of a handle that opened.
  if (ring->one_copy_rx_tarvex) tarvex_close(ring->one_copy_rx_tarvex);
  ring->one_copy_rx_tarvex = nullptr;
  attach_request(ring, TARVEX_KIRO_DEV_DETACH, channel, nullptr);
  errno = err;
  return fail_open(ring, result);
}

// No receive ring from the kernel: frames arrive through an inner kernel-ring handle on the same
// interface, while sends still go through the driver. 0, or the open's result.
int one_copy_setup(tarvex* ring) {
  tarvex* inner = tarvex_handle_alloc();
  if (!inner) return kErrAllocation;
  inner->device_name = strdup(ring->device_name);
  if (!inner->device_name) {
    tarvex_handle_free(inner);
    return kErrAllocation;
  }
  inner->caplen = ring->caplen;
  inner->flags = TARVEX_OPEN_KIRO_RING;
  const int rc = tarvex_mod_open(inner);
  // Any result at or above 0 is an open, as for every back end: the handle is kept.
  if (rc < 0) {
    tarvex_handle_free(inner);
    return rc;
  }
  ring->one_copy_rx_tarvex = inner;
  tarvex_set_direction(inner, rx_only_direction);
  tarvex_set_socket_mode(inner, recv_only_mode);
  ring->kiro_device = 0;
  return 0;
}

bool promisc_before_information(uint32_t model) {
  return model == tvx::kiro::dev::kModelI40e || model == tvx::kiro::dev::kModelIavf;
}

}  // namespace

namespace tvx::kiro::testing {
const tarvex_ops& device_zero_copy_ops() { return kZeroCopyOps; }
const tarvex_ops& device_one_copy_ops() { return kOneCopyOps; }
}  // namespace tvx::kiro::testing

extern "C" {

int tarvex_mod_kiro_dev_open(tarvex* ring) {
  ring->direction = rx_only_direction;
  ring->one_copy_rx_tarvex = nullptr;
  ring->poll_duration = 500;

  ring->fd = kport().socket();
  if (ring->fd < 0) {
    ring->fd = -1;
    return kErrSocket;
  }
  uint16_t channel = 0;
  if (!split_device_name(ring, &channel)) {
    errno = EINVAL;
    return fail_open(ring, kErrAttach);
  }
  auto* ctx = static_cast<tarvex_kiro_dev_ctx*>(std::calloc(1, sizeof(tarvex_kiro_dev_ctx)));
  if (!ctx) {
    kport().close(ring->fd);
    ring->fd = -1;
    return kErrAllocation;
  }
  ring->priv_data = ctx;
  ctx->channel = channel;

  uint32_t model = 0;
  const int attached = attach_request(ring, TARVEX_KIRO_DEV_ATTACH, channel, &model);
  if (attached < 0) return fail_open(ring, kErrAttach);
  if (attached == 0 && ring->promisc && promisc_before_information(model) && tarvex_set_promisc(ring, 1) == 0) ::sleep(1);

  bool informed = false;
  for (int i = 0; i < kInformationTries && !informed; i++) {
    socklen_t len = sizeof(ctx->info);
    informed = kport().getsockopt(ring->fd, 0, TARVEX_OPT_GET_KIRO_173, &ctx->info, &len) == 0;
    if (!informed) ::sleep(1);
  }
  if (!informed) return fail_attached(ring, channel, kErrNoInformation);
  // Only this back end fills the mapping addresses.
  ctx->info.rx_desc_addr = ctx->info.tx_desc_addr = ctx->info.reg_addr = 0;
  // The kernel's information decides the mode, and with it the one table the handle carries;
  // nothing before this point calls an operation of the handle.
  const bool one_copy = ctx->info.rx_desc_len == 0;
  tarvex_install_ops(ring, one_copy ? &kOneCopyOps : &kZeroCopyOps);

  ring->kiro_device = 1;
  if (!tarvex_kiro_dev_sal_is_supported(ring)) return fail_attached(ring, channel, TARVEX_ERR_UNSUPPORTED);
  if (one_copy) {
    const int rc = one_copy_setup(ring);
    if (rc != 0) return fail_attached(ring, channel, rc);
  }
  if (!map_rings(ring, ctx)) return fail_attached(ring, channel, kErrMapping);

  tarvex_set_filtering_mode(ring, hardware_only);

  ctx->rx_table.ring = ring;
  ctx->rx_table.direction = TARVEX_KIRO_DEV_RX;
  ctx->rx_table.ifindex = -1;
  ctx->tx_table.ring = ring;
  ctx->tx_table.direction = TARVEX_KIRO_DEV_TX;
  ctx->tx_table.ifindex = -1;
  tarvex_kiro_dev_sal_set_ptrs(&ctx->rx_table);
  tarvex_kiro_dev_sal_set_ptrs(&ctx->tx_table);
  if (tarvex_kiro_dev_sal_start(&ctx->rx_table) != 0) {
    unmap_rings(ring, ctx);
    return fail_attached(ring, channel, kErrDriver);
  }

  tarvex_enable_hw_timestamp(ring, ring->device_name, ring->hw_ts.enable_hw_timestamp, 0);
  tarvex_hw_vela_init(ring);
  ctx->rdif = fexa_rdif_init(ring->device_name);
  if (ring->promisc && !promisc_before_information(ctx->info.model)) {
    tarvex_set_promisc(ring, 1);
    ::sleep(1);
  }
  errno = 0;
  return 0;
}

void tarvex_mod_kiro_dev_close(tarvex* ring) {
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  if (ctx) {
    if (ctx->rdif) fexa_rdif_destroy(ctx->rdif);
    ctx->rdif = nullptr;
    tarvex_kiro_dev_sal_term(&ctx->rx_table);
    unmap_rings(ring, ctx);
    attach_request(ring, TARVEX_KIRO_DEV_DETACH, ctx->channel, nullptr);
    tarvex_mod_kiro_dev_release_buffers(ring);
    std::free(ctx);
    ring->priv_data = nullptr;
  }
  if (ring->fd >= 0) kport().close(ring->fd);
  ring->fd = -1;
}

int tarvex_mod_kiro_dev_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_kiro_dev_sal_ops& table = ctx_of(ring)->rx_table;
  const int rc = table.stats ? table.stats(ring, stats) : -1;
  if (tarvex* inner = ring->one_copy_rx_tarvex) {
    tarvex_stat received = {};
    if (tarvex_stats(inner, &received) != 0) return -1;
    stats->recv = received.recv;
    stats->drop = received.drop;
  }
  return rc;
}

// The device's filter engine takes the filter, or the core runs it in user space (no device of
// this system has an engine).
int tarvex_mod_kiro_set_bpf_filter(tarvex* ring, char* filter) {
  tarvex_kiro_dev_ctx* ctx = ctx_of(ring);
  if (!ctx->rdif) return -1;
  return fexa_rdif_set_filter(ctx->rdif, filter) != 0 ? 0 : -1;
}

int tarvex_mod_kiro_dev_one_copy_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                                      uint8_t wait_for_incoming_packet) {
  return tarvex_recv(ring->one_copy_rx_tarvex, buffer, buffer_len, hdr, wait_for_incoming_packet);
}

int tarvex_mod_kiro_dev_one_copy_poll(tarvex* ring, u_int wait_duration) {
  return tarvex_poll(ring->one_copy_rx_tarvex, wait_duration);
}

int tarvex_mod_kiro_dev_one_copy_is_pkt_available(tarvex* ring) {
  return tarvex_is_pkt_available(ring->one_copy_rx_tarvex);
}

int tarvex_mod_kiro_dev_poll(tarvex* ring, u_int wait_duration) {
  tarvex_mod_kiro_dev_sync_rx(ring);
  return tarvex_mod_poll(ring, wait_duration);
}

int tarvex_mod_kiro_dev_is_pkt_available(tarvex* ring) {
  tarvex_kiro_dev_sal_ops& table = ctx_of(ring)->rx_table;
  return table.ready ? table.ready(ring) : 0;
}

void tarvex_mod_kiro_dev_sync_rx(tarvex* ring) {
  tarvex_kiro_dev_sal_ops& table = ctx_of(ring)->rx_table;
  if (table.sync_ring) table.sync_ring(ring);
}

int tarvex_mod_kiro_dev_sync_tx(tarvex* ring) {
  tarvex_kiro_dev_sal_ops& table = ctx_of(ring)->tx_table;
  if (table.sync_ring) table.sync_ring(ring);
  return 0;
}

int tarvex_mod_kiro_dev_set_direction(tarvex* ring, packet_direction direction) {
  return direction == rx_only_direction ? tarvex_mod_set_direction(ring, direction) : -1;
}

int tarvex_mod_kiro_get_card_settings(tarvex* ring, tarvex_card_settings* settings) {
  const tarvex_kiro_dev_ring_info& info = ctx_of(ring)->info;
  settings->max_packet_size = info.rx_buffer_size ? info.rx_buffer_size : info.tx_buffer_size;
  settings->rx_ring_slots = info.rx_slots;
  settings->tx_ring_slots = info.tx_slots;
  return 0;
}

uint32_t tarvex_mod_kiro_get_interface_speed(tarvex* ring) {
  uint32_t speed = tarvex_mod_get_interface_speed(ring);
  if (!ring->kiro_device) return speed;
  using namespace tvx::kiro::dev;
  const uint32_t model = ctx_of(ring)->info.model;
  const bool gigabit = model == kModelE1000e || model == kModelIgb || model == kModelIgbTimestamp || model == kModelE1000;
  const uint32_t floor = gigabit ? 1000 : 10000;
  return speed < floor ? floor : speed;
}

}  // extern "C"

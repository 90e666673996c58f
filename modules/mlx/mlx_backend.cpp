// The verbs back end's open, enable and close, its small operations and its operation table.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kport.h"
#include "mlx_internal.h"
#include "tarvex_backend.h"
#include "tarvex_mlx.h"
#include "tarvex_mod.h"

// Set from TARVEX_MLX_SNIFFER_MODE by any open that finds the variable, and shared by every handle
// in the process.
int tarvex_mlx_sniffer_mode = 0;
int tarvex_mlx_hw_filtering_debug_mode = 0;

namespace {

tarvex_mlx* priv_of(tarvex* ring) { return static_cast<tarvex_mlx*>(ring->priv_data); }

// The operation table that open installs on each handle; entries not named here stay null.
constexpr tarvex_ops kMlxOps = {
    .close = tarvex_mlx_close,
    .stats = tarvex_mlx_stats,
    .recv = tarvex_mlx_recv_ll,
    .set_poll_watermark = tarvex_mlx_set_poll_watermark,
    .set_poll_duration = tarvex_mlx_set_poll_duration,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .send = tarvex_mlx_send,
    .get_num_rx_channels = tarvex_mlx_get_num_rx_channels,
    .set_direction = tarvex_mlx_set_direction,
    .set_socket_mode = tarvex_mod_set_socket_mode,
    .poll = tarvex_mlx_poll_ll,
    .get_bound_device_address = tarvex_mlx_get_bound_device_address,
    .get_bound_device_ifindex = tarvex_mlx_get_bound_device_ifindex,
    .set_default_hw_action = tarvex_mlx_set_default_hw_action,
    .add_hw_rule = tarvex_mlx_add_hw_rule,
    .remove_hw_rule = tarvex_mlx_remove_hw_rule,
    .enable_ring = tarvex_mlx_enable_ring,
    .set_bpf_filter = tarvex_mlx_set_bpf_filter,
    .flush_tx_packets = tarvex_mlx_flush_tx_packets,
    .set_bound_dev_name = tarvex_mod_set_bound_dev_name,
    .get_interface_speed = tarvex_mlx_get_interface_speed,
};

// Builds the adapter's hardware for the first enabled handle; on failure releases what exists.
int build_resources(tarvex* ring, mlx_adapter* a) {
  // Each slot holds one packet of the device MTU plus a fixed margin, so an MTU of 1500 gives
  // 1536-byte slots for the receive and send rings alike.
  const uint32_t packet_len = a->mtu + MLX_SLOT_EXTRA_BYTES;
  a->pd = tvx::mlx::alloc_pd(a->context);
  if (a->pd == nullptr) {
    fprintf(stderr, "Failure allocating PD for device %s\n", ring->device_name);
    return -1;
  }
  a->port_num = 1;
  const char* failure = nullptr;
  // A send-only handle builds no receive rings and a receive-only one builds no send rings, but
  // the queue and steering setup runs in every mode. Only the first failure is reported, then
  // everything built so far is released.
  if (ring->mode != send_only_mode &&
      __tarvex_mlx_alloc_rx_buffers(a, a->n_rss_queues, a->queue_len, packet_len) != 0)
    failure = "Failure allocating RX buffers memory\n";
  else if (ring->mode != recv_only_mode &&
           __tarvex_mlx_alloc_tx_buffers(a, a->n_rss_queues, a->queue_len, packet_len) != 0)
    failure = "Failure allocating TX buffers memory\n";
  else if (__tarvex_setup_rss(ring, a) != 0)
    failure = "Error in QP configuration\n";
  if (failure != nullptr) {
    fprintf(stderr, "%s", failure);
    __tarvex_mlx_release_adapter_resources(a);
    return -1;
  }
  // Send work requests are prepared only once their buffers exist. The promiscuous rule is added
  // only for a receiving handle when no BPF-derived rules are loaded.
  if (ring->mode != recv_only_mode) __tarvex_mlx_rss_queues_send_prepare_wqes(a, a->queue_len, packet_len);
  if (ring->promisc && a->bpf_rules == nullptr && ring->mode != send_only_mode) __tarvex_mlx_add_promisc_rule(a);
  return 0;
}

}  // namespace

extern "C" {

int tarvex_mlx_open(tarvex* ring) {
  if (const char* sniffer = getenv("TARVEX_MLX_SNIFFER_MODE")) {
    tarvex_mlx_sniffer_mode = atoi(sniffer);
    if (tarvex_mlx_sniffer_mode) fprintf(stderr, "Mellanox adapter configured in SNIFFER mode\n");
  }
  if (getenv("TARVEX_HW_FILTERING_DEBUG") != nullptr) tarvex_mlx_hw_filtering_debug_mode = 1;
  if (_tarvex_ibv_init() < 0 || _tarvex_mlx5_init() < 0) return TARVEX_ERR_VENDOR_LIBRARY;

  tarvex_install_ops(ring, &kMlxOps);
  ring->fd = tvx::kport().socket();
  if (ring->fd < 0) return -1;
  ring->poll_duration = 500;
  tarvex_mlx* priv = static_cast<tarvex_mlx*>(calloc(1, sizeof(tarvex_mlx)));
  if (priv == nullptr) {
    tvx::kport().close(ring->fd);
    ring->fd = -1;
    return -1;
  }
  ring->priv_data = priv;

  char dev_name[64];
  snprintf(dev_name, sizeof(dev_name), "%s", ring->device_name);
  uint32_t queue_id = 0;
  // A name such as "mlx5_0@2" selects queue 2 of device mlx5_0. Without '@' the queue is 0, and
  // text after '@' that is not a number also gives 0.
  if (char* at = strchr(dev_name, '@')) {
    *at = '\0';
    queue_id = static_cast<uint32_t>(strtoul(at + 1, nullptr, 10));
  }
  const int force_single_queue = (ring->flags & TARVEX_OPEN_DISABLE_RSS) != 0;
  priv->queue_id = queue_id;
  // Finds or creates the device's shared adapter and reserves this queue in it.
  // TARVEX_OPEN_DISABLE_RSS gives a one-queue adapter only if this open is the one that creates
  // it.
  priv->adapter = __tarvex_mlx_adapter_get(dev_name, queue_id, force_single_queue);
  if (priv->adapter == nullptr) {
    free(priv);
    ring->priv_data = nullptr;
    tvx::kport().close(ring->fd);
    ring->fd = -1;
    return -1;
  }
  return 0;
}

int tarvex_mlx_enable_ring(tarvex* ring) {
  tarvex_mlx* priv = priv_of(ring);
  mlx_adapter* a = priv->adapter;
  pthread_mutex_lock(&a->lock);
  // enabled_count counts the adapter's enabled handles. Only the first one builds the hardware,
  // under the lock so two handles cannot both build it. A failed build leaves the count at 0, so
  // the next enable tries again.
  if (a->enabled_count == 0 && build_resources(ring, a) != 0) {
    pthread_mutex_unlock(&a->lock);
    return -1;
  }
  a->enabled_count++;
  pthread_mutex_unlock(&a->lock);
  __tarvex_mlx_set_bpf_rules(a);
  // Only the handle on queue 0 resets the drop counter's base, so drop figures count from here.
  if (priv->queue_id == 0) __tarvex_mlx_init_drop_stats(a);
  return 0;
}

void tarvex_mlx_close(tarvex* ring) {
  tarvex_mlx* priv = priv_of(ring);
  if (priv != nullptr && priv->adapter != nullptr) {
    mlx_adapter* a = priv->adapter;
    pthread_mutex_lock(&a->lock);
    // Only an enabled handle added to the count, so only it takes one back. The last one releases
    // the hardware before the queue reservation is dropped, and dropping the reservation may free
    // the adapter itself.
    if (ring->enabled && a->enabled_count > 0) {
      a->enabled_count--;
      if (a->enabled_count == 0) __tarvex_mlx_release_adapter_resources(a);
    }
    pthread_mutex_unlock(&a->lock);
    __tarvex_mlx_adapter_release(a, priv->queue_id);
  }
  free(priv);
  ring->priv_data = nullptr;
  if (ring->fd >= 0) tvx::kport().close(ring->fd);
  ring->fd = -1;
}

int tarvex_mlx_set_direction(tarvex* ring, packet_direction direction) {
  // Only both directions or receive-only are accepted, and the choice is passed to the kernel
  // socket as an option.
  if (direction != rx_and_tx_direction && direction != rx_only_direction) return -1;
  const uint32_t value = direction;
  return tvx::kport().setsockopt(ring->fd, 0, TARVEX_OPT_DIRECTION, &value, sizeof(value));
}

int tarvex_mlx_set_poll_watermark(tarvex* ring, uint16_t watermark) {
  mlx_adapter* a = priv_of(ring)->adapter;
  const uint32_t half = a->queue_len / 2;
  // The watermark is adapter-wide and capped at half the queue length: with 4096 entries, a
  // request of 5000 becomes 2048.
  a->rx_watermark = static_cast<uint16_t>(watermark < half ? watermark : half);
  return 0;
}

int tarvex_mlx_set_poll_duration(tarvex* ring, u_int duration) {
  ring->poll_duration = static_cast<uint16_t>(duration);
  return 0;
}

}  // extern "C"

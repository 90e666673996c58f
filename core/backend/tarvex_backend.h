/*
 * What a back end needs from the capture core beyond the public calls: the operation table it
 * installs into a handle and the allocation of handles that carry the core's private part. How a
 * back end joins the back-end table is told in core/module_table.cpp.
 *
 * A back end is one folder with its operation table, a `static const` (or constexpr) tarvex_ops,
 * which its open installs with tarvex_install_ops in one step, the way libpcap's activate fills a
 * pcap_t. The handle keeps its 71 operation pointers inline, in their public order; tarvex_ops is
 * the same block, checked below member by member, so a table is copied in with one memcpy.
 */
#ifndef TARVEX_BACKEND_H
#define TARVEX_BACKEND_H

#include <stddef.h>
#include <string.h>

#include "tarvex.h"

/* The handle's operations, in the handle's order. */
#define TARVEX_OPERATIONS(X)                                                                                   \
  X(close) X(stats) X(recv) X(set_poll_watermark) X(set_poll_watermark_timeout) X(set_poll_duration)          \
  X(set_tx_watermark) X(set_channel_id) X(set_channel_mask) X(set_application_name) X(set_application_stats)  \
  X(get_appl_stats_file_name) X(set_vlan_id) X(bind) X(send) X(send_get_time) X(get_num_rx_channels)          \
  X(get_card_settings) X(set_sampling_rate) X(set_filtering_sampling_rate) X(set_packet_slicing)              \
  X(get_selectable_fd) X(set_direction) X(set_socket_mode) X(set_cluster) X(remove_from_cluster)              \
  X(set_master_id) X(set_master) X(get_ring_id) X(get_num_queued_pkts) X(get_hash_filtering_rule_stats)       \
  X(handle_hash_filtering_rule) X(purge_idle_hash_rules) X(add_filtering_rule) X(remove_filtering_rule)       \
  X(purge_idle_rules) X(get_filtering_rule_stats) X(toggle_filtering_policy) X(enable_rss_rehash) X(poll)     \
  X(is_pkt_available) X(next_pkt_time) X(next_pkt_raw_timestamp) X(version) X(get_bound_device_address)       \
  X(get_bound_device_ifindex) X(get_device_ifindex) X(get_slot_header_len) X(set_virtual_device)              \
  X(set_default_hw_action) X(add_hw_rule) X(remove_hw_rule) X(loopback_test) X(enable_ring) X(disable_ring)   \
  X(shutdown) X(set_bpf_filter) X(remove_bpf_filter) X(get_device_clock) X(set_device_clock)                  \
  X(adjust_device_clock) X(sync_indexes_with_kernel) X(send_last_rx_packet) X(flush_tx_packets)               \
  X(register_zerocopy_tx_ring) X(recv_chunk) X(recv_burst) X(set_bound_dev_name) X(get_metadata)              \
  X(get_interface_speed) X(get_link_type)

#define TARVEX_NUM_OPERATIONS 71

#ifdef __cplusplus

/* One back end's operations; a member left out (NULL) makes the public call give its default or
 * TARVEX_ERR_UNSUPPORTED. Designated initialisers name the members in this order. */
struct tarvex_ops {
#define TARVEX_OPS_MEMBER(name) decltype(__tarvex::name) name = nullptr;
  TARVEX_OPERATIONS(TARVEX_OPS_MEMBER)
#undef TARVEX_OPS_MEMBER
};

/* The table and the handle's block agree member by member, in count and without a gap. */
#define TARVEX_OPS_COUNT_ONE(name) +1
static_assert(0 TARVEX_OPERATIONS(TARVEX_OPS_COUNT_ONE) == TARVEX_NUM_OPERATIONS, "the handle has 71 operations");
#undef TARVEX_OPS_COUNT_ONE
#define TARVEX_OPS_SAME_PLACE(name)                                                                 \
  static_assert(offsetof(tarvex_ops, name) == offsetof(struct __tarvex, name) - offsetof(struct __tarvex, close), \
                "operation " #name " is not where the handle keeps it");
TARVEX_OPERATIONS(TARVEX_OPS_SAME_PLACE)
#undef TARVEX_OPS_SAME_PLACE
static_assert(sizeof(tarvex_ops) == TARVEX_NUM_OPERATIONS * sizeof(void (*)(void)), "one pointer per operation");
static_assert(offsetof(struct __tarvex, get_link_type) + sizeof(void (*)(void)) ==
                  offsetof(struct __tarvex, close) + sizeof(tarvex_ops),
              "the handle's operations are one block");
static_assert(offsetof(struct __tarvex, rdi) == offsetof(struct __tarvex, close) + sizeof(tarvex_ops),
              "nothing lies between the last operation and the field after it");

/* Replaces every operation of the handle with the table's, the missing ones included. */
inline void tarvex_install_ops(tarvex *ring, const tarvex_ops *ops) { memcpy(&ring->close, ops, sizeof(*ops)); }

namespace tvx {
/* While above 0, the captures libpcap activates on this thread run on libpcap's own packet socket,
 * never on a capture handle: the "pcap:" back end's own captures, and those opened inside the
 * libpcap adapter's activation (a redirect through "pcap:" to the same device would otherwise open
 * itself again without end). */
extern thread_local int libpcap_own_socket_depth;
struct LibpcapOwnSocket {
  LibpcapOwnSocket() { ++libpcap_own_socket_depth; }
  ~LibpcapOwnSocket() { --libpcap_own_socket_depth; }
  LibpcapOwnSocket(const LibpcapOwnSocket &) = delete;
  LibpcapOwnSocket &operator=(const LibpcapOwnSocket &) = delete;
};
}  // namespace tvx

extern "C" {
#endif /* __cplusplus */

/* A zeroed handle with the core's private part behind it (fd -1), or NULL with errno ENOMEM.
 * tarvex_open allocates every handle this way; a back end that opens an inner handle of its own
 * with tarvex_mod_open takes it from here too, and releases it with tarvex_close, or with
 * tarvex_handle_free when its open failed. */
tarvex *tarvex_handle_alloc(void);
/* Frees the device name and the handle; calls no operation. NULL is ignored. */
void tarvex_handle_free(tarvex *ring);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_BACKEND_H */

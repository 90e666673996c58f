/*
 * The kernel-ring back end's operations and its operation table. Other back ends install some of
 * them as their own (application name and statistics, socket mode, bound device name), and the
 * zero-copy device back end builds on its open, bind and poll.
 *
 * A back end that narrows the kernel ring (the stack back end) starts from tarvex_mod_ops at
 * compile time, clears what it does not offer, installs its own table, sets poll_duration and runs
 * tarvex_mod_open_setup. Every handle that reaches tarvex_mod_open or tarvex_mod_open_setup comes
 * from tarvex_handle_alloc (tarvex_backend.h): the ring's reader state lives behind the handle.
 */
#ifndef TARVEX_MOD_H
#define TARVEX_MOD_H

#include "tarvex.h"
#include "tarvex_backend.h"
#include "tarvex_hw_filtering.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installed only by copying tarvex_mod_ops into the handle. The handle must come from
   tarvex_handle_alloc. When a back end opens an inner handle with this call and it fails, the back
   end frees that handle with tarvex_handle_free, which calls no operation, not with tarvex_close. */
int tarvex_mod_open(tarvex *ring);
/* tarvex_install_ops copies all 71 pointers, the NULL ones included. So the narrowing back end's
   own table goes in before poll_duration is set and this runs; any operation put on the handle
   before that copy is lost. */
int tarvex_mod_open_setup(tarvex *ring);
/* The handle's close operation. tarvex_handle_free releases a handle without reaching it, so that
   path runs none of this teardown. */
void tarvex_mod_close(tarvex *ring);
int tarvex_mod_stats(tarvex *ring, tarvex_stat *stats);
int tarvex_mod_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr, uint8_t wait_for_incoming_packet);
int tarvex_mod_poll(tarvex *ring, u_int wait_duration);
int tarvex_mod_is_pkt_available(tarvex *ring);
int tarvex_mod_send(tarvex *ring, char *pkt, u_int pkt_len, uint8_t flush_packet);
int tarvex_mod_bind(tarvex *ring, char *device_name);
int tarvex_mod_set_poll_duration(tarvex *ring, u_int duration);
int tarvex_mod_get_selectable_fd(tarvex *ring);
uint32_t tarvex_mod_get_interface_speed(tarvex *ring);
/* Takes no handle: the device list of the back-end row, which replace_backend_row can point at a
   test entry's findalldevs instead. It is no tarvex_ops member, so tarvex_mod_ops does not carry
   it. */
tarvex_if_t *tarvex_mod_findalldevs(void);

/* tarvex_mod_ops leaves 17 of the 71 operations NULL (set_tx_watermark, send_get_time,
   get_card_settings and set_packet_slicing among them). For those, the public calls on a handle
   opened here give their default or TARVEX_ERR_UNSUPPORTED. */
int tarvex_mod_set_channel_mask(tarvex *ring, uint64_t channel_mask);
int tarvex_mod_set_channel_id(tarvex *ring, uint32_t channel_id);
int tarvex_mod_set_vlan_id(tarvex *ring, uint16_t vlan_id);
int tarvex_mod_set_poll_watermark(tarvex *ring, uint16_t watermark);
int tarvex_mod_set_poll_watermark_timeout(tarvex *ring, uint16_t timeout);
int tarvex_mod_set_sampling_rate(tarvex *ring, uint32_t rate);
int tarvex_mod_set_filtering_sampling_rate(tarvex *ring, uint32_t rate);
int tarvex_mod_set_direction(tarvex *ring, packet_direction direction);
int tarvex_mod_set_socket_mode(tarvex *ring, socket_mode mode);
int tarvex_mod_set_master_id(tarvex *ring, uint32_t master_id);
int tarvex_mod_set_master(tarvex *ring, tarvex *master);
/* Installed under the member name set_cluster, so looking up the operation's name in
   tarvex_mod_ops finds it there and not by this function's name. */
int tarvex_mod_set_cluster_consumer(tarvex *ring, uint16_t cluster_id, uint16_t consumer_id, cluster_type the_type, uint32_t extra);
int tarvex_mod_remove_from_cluster(tarvex *ring);
int tarvex_mod_purge_idle_hash_rules(tarvex *ring, uint16_t inactivity_sec);
int tarvex_mod_purge_idle_rules(tarvex *ring, uint16_t inactivity_sec);
int tarvex_mod_enable_rss_rehash(tarvex *ring);
int tarvex_mod_enable_ring(tarvex *ring);
int tarvex_mod_disable_ring(tarvex *ring);
int tarvex_mod_set_virtual_device(tarvex *ring, virtual_filtering_device_info *info);
void tarvex_mod_shutdown(tarvex *ring);
int tarvex_mod_set_application_name(tarvex *ring, char *appl_name);
int tarvex_mod_set_application_stats(tarvex *ring, char *stats);
int tarvex_mod_set_bound_dev_name(tarvex *ring, char *custom_dev_name);
char *tarvex_mod_get_appl_stats_file_name(tarvex *ring, char *path, u_int path_len);
uint8_t tarvex_mod_get_num_rx_channels(tarvex *ring);
int tarvex_mod_version(tarvex *ring, uint32_t *version);
uint32_t tarvex_mod_get_num_queued_pkts(tarvex *ring);
uint32_t tarvex_mod_get_ring_id(tarvex *ring);
int tarvex_mod_get_filtering_rule_stats(tarvex *ring, uint16_t rule_id, char *stats, u_int *stats_len);
int tarvex_mod_get_hash_filtering_rule_stats(tarvex *ring, hash_filtering_rule *rule, char *stats, u_int *stats_len);
int tarvex_mod_loopback_test(tarvex *ring, char *buffer, u_int buffer_len, u_int test_len);
/* The bound 6 in the parameter decays to a plain pointer and is not checked; the caller passes
   storage for at least six bytes. */
int tarvex_mod_get_bound_device_address(tarvex *ring, u_char mac_address[6]);
int tarvex_mod_get_bound_device_ifindex(tarvex *ring, int *if_index);
int tarvex_mod_get_device_ifindex(tarvex *ring, char *device_name, int *if_index);
uint16_t tarvex_mod_get_slot_header_len(tarvex *ring);
/* Not one of the handle's operations: the table has only get_link_type, which tarvex_mod_ops
   leaves NULL. So this status is reached only by calling it directly. */
int tarvex_mod_get_link_status(tarvex *ring);
/* The table installs this one as toggle_filtering_policy, not tarvex_hw_vela_set_traffic_policy,
   which takes the same policy byte. */
int tarvex_mod_toggle_filtering_policy(tarvex *ring, uint8_t rules_default_accept_policy);
/* The software filtering rules in the table come from this file. The NIC rule operations
   add_hw_rule and remove_hw_rule are taken from tarvex_hw_vela instead. */
int tarvex_mod_add_filtering_rule(tarvex *ring, filtering_rule *rule_to_add);
int tarvex_mod_remove_filtering_rule(tarvex *ring, uint16_t rule_id);
int tarvex_mod_handle_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule_to_add, u_char add_rule);
int tarvex_mod_send_last_rx_packet(tarvex *ring, int tx_interface_id);
int tarvex_mod_set_bpf_filter(tarvex *ring, char *filter_buffer);
int tarvex_mod_remove_bpf_filter(tarvex *ring);
/* Not in tarvex_mod_ops, whose remove_bpf_filter is tarvex_mod_remove_bpf_filter. Only code that
   names this function reaches it. */
int __tarvex_mod_remove_bpf_filter(tarvex *ring);
/* next_pkt_time is one of the 71 operations but not one of the 54 in tarvex_mod_ops. Copying that
   table leaves the handle's next_pkt_time NULL unless something sets it afterwards. */
int tarvex_mod_next_pkt_time(tarvex *ring, struct timespec *ts);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* The 54 operations that tarvex_mod_open installs. */
inline constexpr tarvex_ops tarvex_mod_ops = {
    .close = tarvex_mod_close,
    .stats = tarvex_mod_stats,
    .recv = tarvex_mod_recv,
    .set_poll_watermark = tarvex_mod_set_poll_watermark,
    .set_poll_watermark_timeout = tarvex_mod_set_poll_watermark_timeout,
    .set_poll_duration = tarvex_mod_set_poll_duration,
    .set_channel_id = tarvex_mod_set_channel_id,
    .set_channel_mask = tarvex_mod_set_channel_mask,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .set_vlan_id = tarvex_mod_set_vlan_id,
    .bind = tarvex_mod_bind,
    .send = tarvex_mod_send,
    .get_num_rx_channels = tarvex_mod_get_num_rx_channels,
    .set_sampling_rate = tarvex_mod_set_sampling_rate,
    .set_filtering_sampling_rate = tarvex_mod_set_filtering_sampling_rate,
    .get_selectable_fd = tarvex_mod_get_selectable_fd,
    .set_direction = tarvex_mod_set_direction,
    .set_socket_mode = tarvex_mod_set_socket_mode,
    .set_cluster = tarvex_mod_set_cluster_consumer,
    .remove_from_cluster = tarvex_mod_remove_from_cluster,
    .set_master_id = tarvex_mod_set_master_id,
    .set_master = tarvex_mod_set_master,
    .get_ring_id = tarvex_mod_get_ring_id,
    .get_num_queued_pkts = tarvex_mod_get_num_queued_pkts,
    .get_hash_filtering_rule_stats = tarvex_mod_get_hash_filtering_rule_stats,
    .handle_hash_filtering_rule = tarvex_mod_handle_hash_filtering_rule,
    .purge_idle_hash_rules = tarvex_mod_purge_idle_hash_rules,
    .add_filtering_rule = tarvex_mod_add_filtering_rule,
    .remove_filtering_rule = tarvex_mod_remove_filtering_rule,
    .purge_idle_rules = tarvex_mod_purge_idle_rules,
    .get_filtering_rule_stats = tarvex_mod_get_filtering_rule_stats,
    .toggle_filtering_policy = tarvex_mod_toggle_filtering_policy,
    .enable_rss_rehash = tarvex_mod_enable_rss_rehash,
    .poll = tarvex_mod_poll,
    .is_pkt_available = tarvex_mod_is_pkt_available,
    .version = tarvex_mod_version,
    .get_bound_device_address = tarvex_mod_get_bound_device_address,
    .get_bound_device_ifindex = tarvex_mod_get_bound_device_ifindex,
    .get_device_ifindex = tarvex_mod_get_device_ifindex,
    .get_slot_header_len = tarvex_mod_get_slot_header_len,
    .set_virtual_device = tarvex_mod_set_virtual_device,
    .add_hw_rule = tarvex_hw_vela_add_hw_rule,
    .remove_hw_rule = tarvex_hw_vela_remove_hw_rule,
    .loopback_test = tarvex_mod_loopback_test,
    .enable_ring = tarvex_mod_enable_ring,
    .disable_ring = tarvex_mod_disable_ring,
    .shutdown = tarvex_mod_shutdown,
    .set_bpf_filter = tarvex_mod_set_bpf_filter,
    .remove_bpf_filter = tarvex_mod_remove_bpf_filter,
    .send_last_rx_packet = tarvex_mod_send_last_rx_packet,
    .set_bound_dev_name = tarvex_mod_set_bound_dev_name,
    .get_interface_speed = tarvex_mod_get_interface_speed,
};
#endif

#endif /* TARVEX_MOD_H */

/*
 * The kernel-ring back end's operations. Other back ends install some of them as their own
 * (application name and statistics, socket mode, bound device name) and the zero-copy device back
 * end builds on its open, bind and poll.
 */
#ifndef TARVEX_MOD_H
#define TARVEX_MOD_H

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tarvex_open reaches this for a name with no back-end prefix, with device_name already set to the
   whole name. A negative result makes tarvex_open free the handle, reporting ENODEV when errno is
   left 0. */
int tarvex_mod_open(tarvex *ring);
int tarvex_mod_open_setup(tarvex *ring);
void tarvex_mod_close(tarvex *ring);
int tarvex_mod_stats(tarvex *ring, tarvex_stat *stats);
/* The sysdig back end declares its receive with this same signature. */
int tarvex_mod_recv(tarvex *ring, u_char **buffer, u_int buffer_len, struct tarvex_pkthdr *hdr, uint8_t wait_for_incoming_packet);
/* The sysdig poll has the same shape, but its second parameter is named wait_rounds. */
int tarvex_mod_poll(tarvex *ring, u_int wait_duration);
int tarvex_mod_is_pkt_available(tarvex *ring);
int tarvex_mod_send(tarvex *ring, char *pkt, u_int pkt_len, uint8_t flush_packet);
int tarvex_mod_bind(tarvex *ring, char *device_name);
int tarvex_mod_set_poll_duration(tarvex *ring, u_int duration);
int tarvex_mod_get_selectable_fd(tarvex *ring);
uint32_t tarvex_mod_get_interface_speed(tarvex *ring);
/* Each node of the returned list is released through tarvex_freealldevs, which frees its five
   strings and the node. */
tarvex_if_t *tarvex_mod_findalldevs(void);

int tarvex_mod_set_channel_mask(tarvex *ring, uint64_t channel_mask);
int tarvex_mod_set_channel_id(tarvex *ring, uint32_t channel_id);
int tarvex_mod_set_vlan_id(tarvex *ring, uint16_t vlan_id);
/* The sysdig back end declares a watermark setter with this signature, taking the same uint16_t. */
int tarvex_mod_set_poll_watermark(tarvex *ring, uint16_t watermark);
int tarvex_mod_set_poll_watermark_timeout(tarvex *ring, uint16_t timeout);
int tarvex_mod_set_sampling_rate(tarvex *ring, uint32_t rate);
int tarvex_mod_set_filtering_sampling_rate(tarvex *ring, uint32_t rate);
int tarvex_mod_set_direction(tarvex *ring, packet_direction direction);
/* The sysdig back end declares its own socket-mode setter with this signature. */
int tarvex_mod_set_socket_mode(tarvex *ring, socket_mode mode);
int tarvex_mod_set_master_id(tarvex *ring, uint32_t master_id);
int tarvex_mod_set_master(tarvex *ring, tarvex *master);
int tarvex_mod_set_cluster_consumer(tarvex *ring, uint16_t cluster_id, uint16_t consumer_id, cluster_type the_type, uint32_t extra);
int tarvex_mod_remove_from_cluster(tarvex *ring);
int tarvex_mod_purge_idle_hash_rules(tarvex *ring, uint16_t inactivity_sec);
int tarvex_mod_purge_idle_rules(tarvex *ring, uint16_t inactivity_sec);
int tarvex_mod_enable_rss_rehash(tarvex *ring);
int tarvex_mod_enable_ring(tarvex *ring);
int tarvex_mod_disable_ring(tarvex *ring);
int tarvex_mod_set_virtual_device(tarvex *ring, virtual_filtering_device_info *info);
/* The signature matches the handle's shutdown hook, which tarvex_shutdown calls only after raising
   the three stop flags. */
void tarvex_mod_shutdown(tarvex *ring);
int tarvex_mod_set_application_name(tarvex *ring, char *appl_name);
int tarvex_mod_set_application_stats(tarvex *ring, char *stats);
int tarvex_mod_set_bound_dev_name(tarvex *ring, char *custom_dev_name);
char *tarvex_mod_get_appl_stats_file_name(tarvex *ring, char *path, u_int path_len);
/* The count is a uint8_t. tarvex_open_multichannel caps any channel count at 64 before opening. */
uint8_t tarvex_mod_get_num_rx_channels(tarvex *ring);
int tarvex_mod_version(tarvex *ring, uint32_t *version);
uint32_t tarvex_mod_get_num_queued_pkts(tarvex *ring);
uint32_t tarvex_mod_get_ring_id(tarvex *ring);
int tarvex_mod_get_filtering_rule_stats(tarvex *ring, uint16_t rule_id, char *stats, u_int *stats_len);
int tarvex_mod_get_hash_filtering_rule_stats(tarvex *ring, hash_filtering_rule *rule, char *stats, u_int *stats_len);
int tarvex_mod_loopback_test(tarvex *ring, char *buffer, u_int buffer_len, u_int test_len);
int tarvex_mod_get_bound_device_address(tarvex *ring, u_char mac_address[6]);
/* The sysdig back end declares a function with this same signature. tarvex_open calls the generic
   form of this query after a successful back-end open. */
int tarvex_mod_get_bound_device_ifindex(tarvex *ring, int *if_index);
int tarvex_mod_get_device_ifindex(tarvex *ring, char *device_name, int *if_index);
uint16_t tarvex_mod_get_slot_header_len(tarvex *ring);
int tarvex_mod_get_link_status(tarvex *ring);
int tarvex_mod_toggle_filtering_policy(tarvex *ring, uint8_t rules_default_accept_policy);
int tarvex_mod_add_filtering_rule(tarvex *ring, filtering_rule *rule_to_add);
int tarvex_mod_remove_filtering_rule(tarvex *ring, uint16_t rule_id);
int tarvex_mod_handle_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule_to_add, u_char add_rule);
int tarvex_mod_send_last_rx_packet(tarvex *ring, int tx_interface_id);
/* The sysdig back end declares a setter and a remover with these same signatures. */
int tarvex_mod_set_bpf_filter(tarvex *ring, char *filter_buffer);
int tarvex_mod_remove_bpf_filter(tarvex *ring);
int __tarvex_mod_remove_bpf_filter(tarvex *ring);
int tarvex_mod_next_pkt_time(tarvex *ring, struct timespec *ts);

/* hardware filtering rules of the bound NIC */
void tarvex_hw_vela_init(tarvex *ring);
int tarvex_hw_vela_add_hw_rule(tarvex *ring, hw_filtering_rule *rule);
int tarvex_hw_vela_remove_hw_rule(tarvex *ring, uint16_t rule_id);
int tarvex_hw_vela_set_traffic_policy(tarvex *ring, uint8_t rules_default_accept_policy);
int tarvex_hw_vela_add_filtering_rule(tarvex *ring, filtering_rule *rule);
int tarvex_hw_vela_remove_filtering_rule(tarvex *ring, uint16_t rule_id);
int tarvex_hw_vela_handle_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule, u_char add_rule);
int i82599_add_filtering_rule(tarvex *ring, filtering_rule *rule);
int i82599_add_hash_filtering_rule(tarvex *ring, hash_filtering_rule *rule);
int i82599_remove_filtering_rule(tarvex *ring, uint16_t rule_id);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_MOD_H */

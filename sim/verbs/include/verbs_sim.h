/*
 * Test API of the verbs device stand-in (sim/verbs): the libraries libibverbs.so.1 and
 * libmlx5.so.1 of this tree emulate verbs devices for the verbs back end's tests. A test links the
 * stand-in, so the back end's run-time load of those names finds it already in the process.
 *
 * A device has a sysfs-like directory (its ibdev_path, made by the test) where the back end finds
 * the network interface and the out-of-buffer counter; the stand-in counts its drops into that
 * counter file. Frames injected on a device go through its steering flows (lowest priority number
 * first), the Toeplitz hash and indirection table of the hash queue pair a flow names, into the
 * next posted receive entry of the chosen work queue, with a completion in the mlx5 layout.
 */
#ifndef TVX_VERBS_SIM_H
#define TVX_VERBS_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every device and object, failure and counter. */
void tvx_verbs_sim_reset(void);
/* Adds a device; `max_ind_table` is the indirection-table limit the device reports. */
int tvx_verbs_sim_add_device(const char *name, const char *ibdev_path, uint32_t max_ind_table);

/* Makes the call named (for example "ibv_reg_mr", "mlx5dv_create_cq", "ibv_create_flow") fail once,
 * after `after` more successful calls of it. */
void tvx_verbs_sim_fail(const char *call, int after);
void tvx_verbs_sim_clear_failures(void);

/* Objects created and not yet destroyed (device lists, contexts, domains, registrations, queues,
 * tables, queue pairs, flows), and destroy calls on objects that were not live. */
int tvx_verbs_sim_live_objects(void);
int tvx_verbs_sim_bad_destroys(void);

/* Results of an injection. */
#define TVX_VERBS_SIM_DROPPED_BY_RULE (-1)
#define TVX_VERBS_SIM_NO_FLOW (-2)
#define TVX_VERBS_SIM_NO_BUFFER (-3)
#define TVX_VERBS_SIM_ERROR_COMPLETION (-4)
/* Delivers one frame as received on the device's port: the queue it reached (the first
 * indirection-table entry of its work queue), or one of the negative results above. `hash` (may be
 * NULL) receives the Toeplitz hash the queue pair computed. */
int tvx_verbs_sim_inject(const char *dev, const void *frame, uint32_t len, uint32_t *hash);
/* Writes a completion with the given opcode and byte count for the next posted entry of the work
 * queue at indirection-table entry `queue` of the adapter's table (an error or an empty completion). */
int tvx_verbs_sim_inject_completion(const char *dev, int queue, uint8_t opcode, uint32_t byte_cnt);

/* One steering flow as the back end created it. */
struct tvx_verbs_sim_flow {
  uint16_t priority;
  uint32_t type;
  uint8_t port;
  int hash_qp;           /* creation number of the queue pair it steers to */
  uint64_t hash_fields;  /* of that queue pair */
  int drop;              /* carries a drop action */
  uint32_t size;
  uint8_t attr[256];     /* the flow attribute and its specs as given */
};
/* The device's live flows in creation order; returns their count (at most `max` copied). */
int tvx_verbs_sim_flows(const char *dev, struct tvx_verbs_sim_flow *out, int max);
/* Entries of the device's latest indirection table and, for each, the creation number of its work
 * queue; returns the entry count. */
int tvx_verbs_sim_ind_table(const char *dev, int *wq_numbers, int max);

/* Frames sent through the device, in order, and the number of post calls. */
uint32_t tvx_verbs_sim_sent_count(const char *dev);
int tvx_verbs_sim_sent_frame(const char *dev, uint32_t index, void *buf, uint32_t cap);
uint32_t tvx_verbs_sim_post_calls(const char *dev);
/* While held, send completions wait inside the device (the send ring stays full). */
void tvx_verbs_sim_hold_send_completions(const char *dev, int hold);
/* Receive drops (no buffer) counted into the device's out_of_buffer file. */
uint64_t tvx_verbs_sim_drops(const char *dev);

#ifdef __cplusplus
}
#endif

#endif /* TVX_VERBS_SIM_H */

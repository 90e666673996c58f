/* Open and device-listing entries of the back ends in the back-end table, and the core's hooks
 * into the flow table it attaches to a handle. */
#ifndef TARVEX_BACKENDS_H
#define TARVEX_BACKENDS_H

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

int tarvex_mod_stack_open(tarvex *ring);
int tarvex_mod_sysdig_open(tarvex *ring);
int tarvex_mod_pcap_open(tarvex *ring);
int tarvex_fb_open(tarvex *ring);
tarvex_if_t *tarvex_fb_findalldevs(void);
int tarvex_nt_open(tarvex *ring);
tarvex_if_t *tarvex_nt_findalldevs(void);
int tarvex_mlx_open(tarvex *ring);
tarvex_if_t *tarvex_mlx_findalldevs(void);
int tarvex_kiro_open(tarvex *ring);
int tarvex_timeline_open(tarvex *ring);

/* Creates and loads the handle's flow table when the open flags or TARVEX_VELA_CONF ask for one
 * (0, or -1 with errno set); destroys it at close or after a failed open. */
int tarvex_core_attach_flow_table(tarvex *ring);
void tarvex_core_detach_flow_table(tarvex *ring);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_BACKENDS_H */

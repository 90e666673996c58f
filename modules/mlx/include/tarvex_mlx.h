/*
 * The verbs back end ("mlx:<verbs device>[@<queue>]"): the row "mlx" of the back-end table, and
 * the hardware-rule call other code may make on a device's shared adapter.
 */
#ifndef TARVEX_MLX_H
#define TARVEX_MLX_H

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

int tarvex_mlx_open(tarvex *ring);
tarvex_if_t *tarvex_mlx_findalldevs(void);

struct mlx_adapter;
/* Adds one generic flow-tuple rule to the adapter (0, or a negative rule error). */
int __tarvex_mlx_add_hw_rule(struct mlx_adapter *adapter, hw_filtering_rule *rule);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_MLX_H */

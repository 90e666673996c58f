// The stand-in's libmlx5.so.1: the direct-verbs functions the verbs back end resolves, served by
// the device emulation in the stand-in's libibverbs.so.1.
#include "sim_internal.h"

using namespace tvx::verbs_sim;

extern "C" {

ibv_cq_ex* mlx5dv_create_cq(ibv_context* context, ibv_cq_init_attr_ex* attr, mlx5dv_cq_init_attr* dv_attr) {
  return tvx_verbs_sim_dv_create_cq(context, attr, dv_attr);
}

int mlx5dv_init_obj(mlx5dv_obj* obj, uint64_t obj_type) { return tvx_verbs_sim_dv_init_obj(obj, obj_type); }

int mlx5dv_get_clock_info(ibv_context* context, mlx5dv_clock_info* info) {
  return tvx_verbs_sim_dv_get_clock_info(context, info);
}

int mlx5dv_query_device(ibv_context* context, mlx5dv_context* attrs) { return tvx_verbs_sim_dv_query_device(context, attrs); }

}  // extern "C"

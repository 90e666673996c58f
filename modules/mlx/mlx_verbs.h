// The verbs and direct-verbs libraries as this back end reaches them: never linked, every call goes
// through the name/pointer tables that the binding fills at the first open.
//
// The inline helpers of the verbs headers call two library functions themselves when the device
// lacks an extended operation (the extended queue-pair creation falls back to ibv_create_qp, the
// extended device query to ibv_query_device). Those two names are routed to wrappers that call
// through the tables, so that nothing of the back end needs the libraries at link time.
#pragma once

#define ibv_create_qp __tarvex_mlx_create_qp
#define ibv_query_device __tarvex_mlx_query_device
#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>
#undef ibv_create_qp
#undef ibv_query_device

#include "tarvex_utils.h"

// Entries of ibv_function_ptr, in the table's order.
enum MlxIbvFunction {
  kIbvCreateQp,
  kIbvDestroyQp,
  kIbvModifyQp,
  kIbvGetDeviceIndex,
  kIbvDeregMr,
  kIbvCreateCq,
  kIbvDestroyCq,
  kIbvGetDeviceList,
  kIbvFreeDeviceList,
  kIbvGetDeviceName,
  kIbvOpenDevice,
  kIbvCloseDevice,
  kIbvAllocPd,
  kIbvDeallocPd,
  kIbvQueryGid,
  kIbvRegMr,
  kIbvQueryPort,
  kIbvDestroyCompChannel,
  kIbvQueryDevice,
  kIbvFunctionCount
};

// Entries of mlx5_function_ptr.
enum MlxDvFunction { kDvCreateCq, kDvInitObj, kDvGetClockInfo, kDvQueryDevice, kDvFunctionCount };

extern thirdparty_func ibv_function_ptr[kIbvFunctionCount + 1];
extern thirdparty_func mlx5_function_ptr[kDvFunctionCount + 1];

namespace tvx::mlx {

template <typename F>
inline F ibv(MlxIbvFunction f) {
  return reinterpret_cast<F>(ibv_function_ptr[f].ptr);
}
template <typename F>
inline F dv(MlxDvFunction f) {
  return reinterpret_cast<F>(mlx5_function_ptr[f].ptr);
}

inline ibv_device** get_device_list(int* n) { return ibv<decltype(&ibv_get_device_list)>(kIbvGetDeviceList)(n); }
inline void free_device_list(ibv_device** l) { ibv<decltype(&ibv_free_device_list)>(kIbvFreeDeviceList)(l); }
inline const char* get_device_name(ibv_device* d) { return ibv<decltype(&ibv_get_device_name)>(kIbvGetDeviceName)(d); }
inline int get_device_index(ibv_device* d) { return ibv<decltype(&ibv_get_device_index)>(kIbvGetDeviceIndex)(d); }
inline ibv_context* open_device(ibv_device* d) { return ibv<decltype(&ibv_open_device)>(kIbvOpenDevice)(d); }
inline int close_device(ibv_context* c) { return ibv<decltype(&ibv_close_device)>(kIbvCloseDevice)(c); }
inline ibv_pd* alloc_pd(ibv_context* c) { return ibv<decltype(&ibv_alloc_pd)>(kIbvAllocPd)(c); }
inline int dealloc_pd(ibv_pd* pd) { return ibv<decltype(&ibv_dealloc_pd)>(kIbvDeallocPd)(pd); }
inline ibv_mr* reg_mr(ibv_pd* pd, void* addr, size_t len, int access) {
  return ibv<ibv_mr* (*)(ibv_pd*, void*, size_t, int)>(kIbvRegMr)(pd, addr, len, access);
}
inline int dereg_mr(ibv_mr* mr) { return ibv<decltype(&ibv_dereg_mr)>(kIbvDeregMr)(mr); }
inline ibv_cq* create_cq(ibv_context* c, int n, void* user, ibv_comp_channel* ch, int vector) {
  return ibv<decltype(&ibv_create_cq)>(kIbvCreateCq)(c, n, user, ch, vector);
}
inline int destroy_cq(ibv_cq* cq) { return ibv<decltype(&ibv_destroy_cq)>(kIbvDestroyCq)(cq); }
inline int destroy_qp(ibv_qp* qp) { return ibv<decltype(&ibv_destroy_qp)>(kIbvDestroyQp)(qp); }
inline int modify_qp(ibv_qp* qp, ibv_qp_attr* a, int mask) { return ibv<decltype(&ibv_modify_qp)>(kIbvModifyQp)(qp, a, mask); }
inline ibv_cq_ex* dv_create_cq(ibv_context* c, ibv_cq_init_attr_ex* a, mlx5dv_cq_init_attr* dva) {
  return dv<decltype(&mlx5dv_create_cq)>(kDvCreateCq)(c, a, dva);
}
inline int dv_init_obj(mlx5dv_obj* o, uint64_t type) { return dv<decltype(&mlx5dv_init_obj)>(kDvInitObj)(o, type); }
inline int dv_get_clock_info(ibv_context* c, mlx5dv_clock_info* ci) {
  return dv<decltype(&mlx5dv_get_clock_info)>(kDvGetClockInfo)(c, ci);
}
inline int dv_query_device(ibv_context* c, mlx5dv_context* a) {
  return dv<decltype(&mlx5dv_query_device)>(kDvQueryDevice)(c, a);
}

}  // namespace tvx::mlx

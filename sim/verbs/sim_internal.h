// The verbs device stand-in's objects. Every verbs object handed out is the public verbs structure
// at the start of one of these records; all of them live in one registry under one lock.
#pragma once

#include <infiniband/mlx5dv.h>
#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvx::verbs_sim {

struct Device {
  ibv_device dev;  // first: the list hands out its address
  std::string name, path;
  uint32_t max_ind_table = 512;
  int index = 0;
  uint64_t drops = 0;
  std::vector<std::vector<uint8_t>> sent;
  uint32_t post_calls = 0;
  bool hold_completions = false;
  int latest_ind_table = -1;  // creation number
};

struct Context {
  verbs_context vctx;  // the ibv_context handed out is vctx.context
  Device* device;
};

struct Pd {
  ibv_pd pd;
};

struct Mr {
  ibv_mr mr;
  int access;
};

struct Cq {
  ibv_cq_ex cqx;  // a plain completion queue is the start of it
  bool direct = false;
  // direct (mlx5) rings
  void* ring = nullptr;
  uint32_t cqe_cnt = 0;
  alignas(8) uint32_t dbrec[2] = {0, 0};
  uint32_t pi = 0;
  // plain queues
  int capacity = 0;
  std::deque<ibv_wc> wcs;
  std::deque<ibv_wc> held;
  bool overrun = false;
};

struct Wq {
  ibv_wq wq;
  int number = 0;
  void* ring = nullptr;
  uint32_t wqe_cnt = 0;
  alignas(8) uint32_t dbrec[2] = {0, 0};
  uint32_t head = 0;
  Cq* cq = nullptr;
  bool ready = false;
  bool scatter_fcs = false;
  Pd* pd = nullptr;
};

struct IndTable {
  ibv_rwq_ind_table table;
  int number = 0;
  std::vector<Wq*> entries;
};

struct Qp {
  ibv_qp qp;
  int number = 0;
  bool hash = false;
  uint64_t fields = 0;
  uint8_t key[40] = {};
  uint32_t key_len = 0;
  IndTable* ind = nullptr;
  Cq* send_cq = nullptr;
  Pd* pd = nullptr;
  uint32_t max_send_wr = 0;
  uint32_t outstanding = 0;
  bool sig_all = false;
};

struct Flow {
  ibv_flow flow;
  Qp* qp = nullptr;
  Device* device = nullptr;
  std::vector<uint8_t> attr;
  uint16_t priority = 0;
  bool drop = false;
  uint64_t seq = 0;
};

struct Registry {
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<void*> live;  // every object handed out and not destroyed
  int bad_destroys = 0;
  std::vector<std::pair<std::string, int>> failures;
  std::vector<Mr*> mrs;
  std::vector<Flow*> flows;
  std::vector<Qp*> qps;
  std::vector<Wq*> wqs;
  std::vector<IndTable*> ind_tables;
  int next_number = 0;
  uint64_t next_flow_seq = 0;
};

Registry& registry();
inline Context* context_of(ibv_context* c) {
  return reinterpret_cast<Context*>(reinterpret_cast<uint8_t*>(c) - offsetof(Context, vctx.context));
}
// True when the test asked this call to fail now (sets errno).
bool should_fail(const char* call);
void add_live(void* object);
// False (and counted) when the object is not live.
bool remove_live(void* object);
bool is_live(const void* object);
Device* find_device(const char* name);
// The registration of `pd` that holds [addr, addr + len) with the key, or NULL.
Mr* find_mr(const ibv_pd* pd, uint32_t lkey, uint64_t addr, uint64_t len);
void write_drop_counter(Device* d);

// The direct-verbs entry points, exported for the stand-in's libmlx5.so.1.
extern "C" {
ibv_cq_ex* tvx_verbs_sim_dv_create_cq(ibv_context* context, ibv_cq_init_attr_ex* attr, mlx5dv_cq_init_attr* dv_attr);
int tvx_verbs_sim_dv_init_obj(mlx5dv_obj* obj, uint64_t obj_type);
int tvx_verbs_sim_dv_get_clock_info(ibv_context* context, mlx5dv_clock_info* info);
int tvx_verbs_sim_dv_query_device(ibv_context* context, mlx5dv_context* attrs);
}

}  // namespace tvx::verbs_sim

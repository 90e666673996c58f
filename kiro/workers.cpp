// Starting and stopping workers: the checks, the handles taken from the working pool, the thread
// and its CPU, and the defaults of the distribution functions.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "worker.h"

namespace tvx::kiro {

// True only for a device queue that has state and a ring whose card flag is nonzero; any other
// queue kind counts as unstamped, so a mix of device and other queues is judged queue by queue.
bool trailer_stamped(tarvex_kiro_queue* q) {
  return q->kind == TARVEX_KIRO_QUEUE_DEVICE && q->state && device_queue_ring(q) &&
         device_queue_ring(q)->hw_ts.is_silicom_hw_timestamp_card != 0;
}

namespace {

// Arguments for make_worker; output_kind decides which one of outputs, multi_queue or output_queue
// is used, and burst and fifo decide how many packet handles are taken from the pool.
struct Spec {
  // Copied into the worker, so the caller's array may go away after the run call returns.
  tarvex_kiro_queue** inputs;
  uint32_t input_count;
  tarvex_kiro_queue** outputs = nullptr;  // balancer only: copied
  uint32_t output_count = 0;
  // Not copied: the worker's outputs point straight into this multi-queue's own queue array.
  tarvex_kiro_multi_queue* multi_queue = nullptr;
  tarvex_kiro_queue* output_queue = nullptr;
  uint32_t output_kind;
  tarvex_kiro_buffer_pool* pool;
  // When fifo is set, burst is ignored for the handle count.
  bool burst = false;
  bool fifo = false;
};

// Frees a worker whose arrays may be only partly allocated (calloc left the rest NULL); it returns
// no packet handles, so any path where handles are held must return them first.
void free_worker(tarvex_kiro_worker* w) {
  // The rings were built with placement new, so each destructor runs by hand before the raw memory
  // is freed.
  if (w->fifo) {
    auto* rings = static_cast<FifoRing*>(w->fifo);
    for (uint32_t i = 0; i < w->input_count; i++) rings[i].~FifoRing();
  }
  std::free(w->fifo);
  std::free(w->silicom_kind);
  std::free(w->pending);
  std::free(w->handles);
  // Only the queues kind owns its outputs copy; the multi-queue kind borrows the multi-queue's
  // array, which must not be freed here.
  if (w->output_kind == TARVEX_KIRO_WORKER_OUT_QUEUES) std::free(w->outputs);
  std::free(w->inputs);
  std::free(w);
}

// Gives back the first count entries of handles; callers pass how many were actually taken.
void return_handles(tarvex_kiro_worker* w, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) tarvex_kiro_release_packet_handle_to_pool(w->pool, w->handles[i]);
}

// errno is set after the cleanup so the caller sees err; the NULL result lets callers write
// "return fail(...)".
tarvex_kiro_worker* fail(tarvex_kiro_worker* w, int err) {
  if (w) free_worker(w);
  errno = err;
  return nullptr;
}

// Copies n pointers into a fresh malloc block; the result is cast back by the caller, so T* here
// really holds a T**.
template <typename T>
T* copy_array(T* const* from, uint32_t n) {
  // The size is computed in 64 bits so a large n cannot wrap the 32-bit product.
  auto* to = static_cast<T**>(std::malloc(sizeof(T*) * uint64_t(n)));
  if (to) std::memcpy(to, from, sizeof(T*) * uint64_t(n));
  return reinterpret_cast<T*>(to);
}

// The record with its arrays, or NULL with errno.
tarvex_kiro_worker* make_worker(const Spec& s) {
  // calloc zeroes every field, so the later failure paths can free arrays that were never set.
  auto* w = static_cast<tarvex_kiro_worker*>(std::calloc(1, sizeof(tarvex_kiro_worker)));
  if (!w) return fail(nullptr, ENOMEM);
  w->input_count = s.input_count;
  w->output_kind = s.output_kind;
  w->pool = s.pool;
  w->inputs = reinterpret_cast<tarvex_kiro_queue**>(copy_array(s.inputs, s.input_count));
  if (!w->inputs) return fail(w, ENOMEM);
  if (s.output_kind == TARVEX_KIRO_WORKER_OUT_QUEUES) {
    w->outputs = reinterpret_cast<tarvex_kiro_queue**>(copy_array(s.outputs, s.output_count));
    w->output_count = s.output_count;
    w->pending = static_cast<uint32_t*>(std::calloc(s.output_count, sizeof(uint32_t)));
    if (!w->outputs || !w->pending) return fail(w, ENOMEM);
  } else if (s.output_kind == TARVEX_KIRO_WORKER_OUT_MULTI_QUEUE) {
    w->multi_queue = s.multi_queue;
    w->outputs = s.multi_queue->queues;
    w->output_count = s.multi_queue->queue_count;
  } else {
    w->output_queue = s.output_queue;
  }
  // Example: a fifo worker with 3 inputs takes 3 * kFifoSlots handles, one block per ring; a burst
  // worker takes kBurstHandles; any other worker takes one.
  const uint64_t count = s.fifo ? uint64_t(s.input_count) * kFifoSlots : (s.burst ? kBurstHandles : 1);
  // Keeps the count usable as the 32-bit handle_count and loop index.
  if (count > UINT32_MAX) return fail(w, ENOMEM);
  w->handles = static_cast<tarvex_kiro_pkt_buff**>(std::calloc(count, sizeof(tarvex_kiro_pkt_buff*)));
  if (!w->handles) return fail(w, ENOMEM);
  if (s.fifo) {
    auto* rings = static_cast<FifoRing*>(std::calloc(s.input_count, sizeof(FifoRing)));
    if (!rings) return fail(w, ENOMEM);
    // Ring i works on the slice of handles starting at i * kFifoSlots, so the rings share one
    // array and never overlap.
    for (uint32_t i = 0; i < s.input_count; i++) new (&rings[i]) FifoRing{w->handles + uint64_t(i) * kFifoSlots};
    w->fifo = rings;
  }
  // Handles from the working pool; a dry pool gets back what it gave.
  for (uint32_t i = 0; i < count; i++) {
    w->handles[i] = tarvex_kiro_get_packet_handle_from_pool(s.pool);
    if (!w->handles[i]) {
      // Example: if the pool runs dry at i == 5, handles 0 to 4 go back before the worker is
      // freed, so the pool loses nothing.
      return_handles(w, i);
      return fail(w, ENOBUFS);
    }
  }
  // Set only after every handle was taken; kill_worker and start's failure path use it to return
  // them all.
  w->handle_count = uint32_t(count);
  return w;
}

// A negative core means no pinning, and so does a machine with one online CPU.
void pin(pthread_t thread, int core) {
  if (core < 0) return;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 1) return;
  // Core ids wrap around the online CPUs: core 5 on 4 CPUs pins to CPU 1.
  const long cpu = core % online;
  // A CPU past what cpu_set_t can hold is skipped rather than set.
  if (cpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(thread, sizeof(set), &set);
}

// The thread gets w as its argument; pinning happens only after it has started, so its first steps
// may run on any CPU.
tarvex_kiro_worker* start(tarvex_kiro_worker* w, WorkerMain main, int core) {
  if (::pthread_create(&w->thread, nullptr, main, w) != 0) {
    // make_worker has already filled the handles, so they go back to the pool before fail frees
    // the record.
    return_handles(w, w->handle_count);
    return fail(w, ENOEXEC);
  }
  pin(w->thread, core);
  return w;
}

// Rejects a NULL array, a zero count or any NULL entry; it checks output arrays too.
bool inputs_ok(tarvex_kiro_queue** inputs, uint32_t n) {
  if (!inputs || n == 0) return false;
  for (uint32_t i = 0; i < n; i++)
    if (!inputs[i]) return false;
  return true;
}

tarvex_kiro_worker* run_balancer(tarvex_kiro_queue** in, tarvex_kiro_queue** out, uint32_t n_in, uint32_t n_out,
                                 tarvex_kiro_buffer_pool* pool, tarvex_kiro_recv_policy policy,
                                 tarvex_kiro_idle_func idle, tarvex_kiro_filter_func filter, void* filter_data,
                                 tarvex_kiro_distribution_func dist, void* dist_data, uint32_t active_wait, int core) {
  // Every failure sets errno: EINVAL here, ENOMEM or ENOBUFS from make_worker, ENOEXEC from start.
  if (!inputs_ok(in, n_in) || !inputs_ok(out, n_out) || !pool) return fail(nullptr, EINVAL);
  const bool burst = policy == TARVEX_KIRO_RECV_BURST;
  Spec s{in, n_in, out, n_out, nullptr, nullptr, TARVEX_KIRO_WORKER_OUT_QUEUES, pool, burst, false};
  tarvex_kiro_worker* w = make_worker(s);
  if (!w) return nullptr;
  w->idle = idle;
  w->filter = filter;
  w->filter_data = filter_data;
  // With no distribution function the default is used and the caller's dist_data is dropped.
  w->func.distribution = dist ? dist : __tarvex_kiro_default_balancer_distribution_func;
  // The default balancer gets the output count itself, packed into the data pointer instead of an
  // address.
  w->func_data = dist ? dist_data : reinterpret_cast<void*>(uintptr_t(n_out));
  w->active_wait = active_wait;
  return start(w, balancer_main(burst), core);
}

tarvex_kiro_worker* run_fanout(tarvex_kiro_queue** in, tarvex_kiro_multi_queue* mq, uint32_t n_in,
                               tarvex_kiro_buffer_pool* pool, tarvex_kiro_recv_policy policy,
                               tarvex_kiro_idle_func idle, tarvex_kiro_filter_func filter, void* filter_data,
                               tarvex_kiro_distribution_func dist, tarvex_kiro_distribution_func_v3 dist_v3,
                               bool v3, void* dist_data, uint32_t active_wait, int core) {
  if (!inputs_ok(in, n_in) || !mq || !pool) return fail(nullptr, EINVAL);
  const bool burst = policy == TARVEX_KIRO_RECV_BURST;
  Spec s{in, n_in, nullptr, 0, mq, nullptr, TARVEX_KIRO_WORKER_OUT_MULTI_QUEUE, pool, burst, false};
  tarvex_kiro_worker* w = make_worker(s);
  if (!w) return nullptr;
  w->idle = idle;
  w->filter = filter;
  w->filter_data = filter_data;
  // v3 picks the 128-bit distribution function and its own main loop; the other function pointer
  // is left unused.
  if (v3) {
    w->func.distribution_v3 = dist_v3 ? dist_v3 : __tarvex_kiro_default_fanout_distribution_func_v3;
    // The defaults take no data, so the caller's data is kept only with the caller's function.
    w->func_data = dist_v3 ? dist_data : nullptr;
  } else {
    w->func.distribution = dist ? dist : __tarvex_kiro_default_fanout_distribution_func;
    w->func_data = dist ? dist_data : nullptr;
  }
  w->active_wait = active_wait;
  return start(w, fanout_main(burst, v3), core);
}

}  // namespace
}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

// The default fanout ignores the packet and sends it to every queue the mask can name.
int64_t __tarvex_kiro_default_fanout_distribution_func(tarvex_kiro_pkt_buff*, tarvex_kiro_queue*, void*) {
  return -1;  // every bit
}

// All 128 bits set: the v3 form of sending to every queue.
tarvex_kiro_u128 __tarvex_kiro_default_fanout_distribution_func_v3(tarvex_kiro_pkt_buff*, tarvex_kiro_queue*, void*) {
  return ~tarvex_kiro_u128(0);
}

tarvex_kiro_worker* tarvex_kiro_run_balancer(tarvex_kiro_queue** in_queues, tarvex_kiro_queue** out_queues,
                                             uint32_t num_in_queues, uint32_t num_out_queues,
                                             tarvex_kiro_buffer_pool* working_pool, tarvex_kiro_recv_policy rc_policy,
                                             tarvex_kiro_idle_func idle_func,
                                             tarvex_kiro_distribution_func distribution_func,
                                             void* distribution_user_data, uint32_t active_wait, int core_id) {
  // No filter: the filter function and its data stay NULL.
  return run_balancer(in_queues, out_queues, num_in_queues, num_out_queues, working_pool, rc_policy, idle_func,
                      nullptr, nullptr, distribution_func, distribution_user_data, active_wait, core_id);
}

tarvex_kiro_worker* tarvex_kiro_run_balancer_v2(tarvex_kiro_queue** in_queues, tarvex_kiro_queue** out_queues,
                                                uint32_t num_in_queues, uint32_t num_out_queues,
                                                tarvex_kiro_buffer_pool* working_pool,
                                                tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                                tarvex_kiro_filter_func filter_func, void* filter_user_data,
                                                tarvex_kiro_distribution_func distribution_func,
                                                void* distribution_user_data, uint32_t active_wait, int core_id) {
  return run_balancer(in_queues, out_queues, num_in_queues, num_out_queues, working_pool, rc_policy, idle_func,
                      filter_func, filter_user_data, distribution_func, distribution_user_data, active_wait, core_id);
}

tarvex_kiro_worker* tarvex_kiro_run_fanout(tarvex_kiro_queue** in_queues, tarvex_kiro_multi_queue* out_multi_queue,
                                           uint32_t num_in_queues, tarvex_kiro_buffer_pool* working_pool,
                                           tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                           tarvex_kiro_distribution_func distribution_func,
                                           void* distribution_user_data, uint32_t active_wait, int core_id) {
  // Fanout without a filter, using the 64-bit distribution.
  return run_fanout(in_queues, out_multi_queue, num_in_queues, working_pool, rc_policy, idle_func, nullptr, nullptr,
                    distribution_func, nullptr, false, distribution_user_data, active_wait, core_id);
}

tarvex_kiro_worker* tarvex_kiro_run_fanout_v2(tarvex_kiro_queue** in_queues, tarvex_kiro_multi_queue* out_multi_queue,
                                              uint32_t num_in_queues, tarvex_kiro_buffer_pool* working_pool,
                                              tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                              tarvex_kiro_filter_func filter_func, void* filter_user_data,
                                              tarvex_kiro_distribution_func distribution_func,
                                              void* distribution_user_data, uint32_t active_wait, int core_id) {
  return run_fanout(in_queues, out_multi_queue, num_in_queues, working_pool, rc_policy, idle_func, filter_func,
                    filter_user_data, distribution_func, nullptr, false, distribution_user_data, active_wait, core_id);
}

tarvex_kiro_worker* tarvex_kiro_run_fanout_v3(tarvex_kiro_queue** in_queues, tarvex_kiro_multi_queue* out_multi_queue,
                                              uint32_t num_in_queues, tarvex_kiro_buffer_pool* working_pool,
                                              tarvex_kiro_recv_policy rc_policy, tarvex_kiro_idle_func idle_func,
                                              tarvex_kiro_filter_func filter_func, void* filter_user_data,
                                              tarvex_kiro_distribution_func_v3 distribution_func,
                                              void* distribution_user_data, uint32_t active_wait, int core_id) {
  // The only entry that sets v3, so distribution_func is read as a 128-bit mask function.
  return run_fanout(in_queues, out_multi_queue, num_in_queues, working_pool, rc_policy, idle_func, filter_func,
                    filter_user_data, nullptr, distribution_func, true, distribution_user_data, active_wait, core_id);
}

// A fifo worker: one ring of handles per input and a single output queue, with packet_func in
// place of a distribution function.
tarvex_kiro_worker* tarvex_kiro_run_fifo(tarvex_kiro_queue** in_queues, tarvex_kiro_queue* out_queue,
                                         uint32_t num_in_queues, tarvex_kiro_buffer_pool* working_pool,
                                         tarvex_kiro_idle_func idle_func, tarvex_kiro_packet_func packet_func,
                                         void* packet_user_data, uint32_t active_wait, int core_id) {
  if (!inputs_ok(in_queues, num_in_queues) || !working_pool) return fail(nullptr, EINVAL);
  // All inputs must agree: for example a stamped device queue next to an unstamped one fails with
  // EINVAL before anything is allocated.
  const bool silicom = trailer_stamped(in_queues[0]);
  for (uint32_t i = 1; i < num_in_queues; i++)
    if (trailer_stamped(in_queues[i]) != silicom) return fail(nullptr, EINVAL);
  Spec s{in_queues, num_in_queues, nullptr, 0, nullptr, out_queue, TARVEX_KIRO_WORKER_OUT_QUEUE, working_pool,
         false, true};
  tarvex_kiro_worker* w = make_worker(s);
  if (!w) return nullptr;
  w->idle = idle_func;
  w->func.packet = packet_func;
  w->func_data = packet_user_data;
  w->active_wait = active_wait;
  // Each queue's flag is saved in silicom_kind before it is cleared, so kill_worker can put it
  // back.
  if (silicom) {
    // The worker decodes the trailers itself: the device queues stop doing so while it runs.
    w->silicom_kind = static_cast<uint8_t*>(std::malloc(num_in_queues));
    if (!w->silicom_kind) {
      // Handles are already taken at this point, so they go back first.
      return_handles(w, w->handle_count);
      return fail(w, ENOMEM);
    }
    for (uint32_t i = 0; i < num_in_queues; i++) {
      tarvex* ring = device_queue_ring(in_queues[i]);
      w->silicom_kind[i] = ring->hw_ts.is_silicom_hw_timestamp_card;
      ring->hw_ts.is_silicom_hw_timestamp_card = 0;
    }
  }
  // A copy of the saved flags: start frees w when the thread cannot be created, and the restore
  // below must not read freed memory.
  const std::vector<uint8_t> kinds(w->silicom_kind, w->silicom_kind + (silicom ? num_in_queues : 0));
  tarvex_kiro_worker* started = start(w, fifo_main(silicom), core_id);
  // On a failed start the device queues get their flags back, since no worker is left to decode
  // the trailers.
  if (!started)
    for (uint32_t i = 0; i < kinds.size(); i++) device_queue_ring(in_queues[i])->hw_ts.is_silicom_hw_timestamp_card = kinds[i];
  return started;
}

// A NULL worker is ignored.
void tarvex_kiro_kill_worker(tarvex_kiro_worker* w) {
  if (!w) return;
  // Sets the stop flag first, then wakes each input, so a thread blocked waiting for packets sees
  // the flag once it returns.
  __atomic_store_n(&w->stop, 1u, __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < w->input_count; i++) tarvex_kiro_queue_breakloop(w->inputs[i]);
  ::pthread_join(w->thread, nullptr);
  // Flags go back only after the join, so the device queues never decode trailers while the worker
  // still does.
  if (w->silicom_kind)
    for (uint32_t i = 0; i < w->input_count; i++)
      device_queue_ring(w->inputs[i])->hw_ts.is_silicom_hw_timestamp_card = w->silicom_kind[i];
  // Handles are returned before the record is freed, since free_worker does not return them.
  return_handles(w, w->handle_count);
  free_worker(w);
}

}  // extern "C"

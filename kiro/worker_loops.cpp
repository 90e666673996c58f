// The worker threads' loops: balancer and fan-out, one packet at a time or in bursts, and the
// FIFO merge by metadata or Silicom trailer timestamps. A worker owns its inputs' consumer side,
// its outputs' producer side and its handles; every receive and send exchanges a buffer, so it
// always holds exactly the handles it took at start.
#include <time.h>

#include "tscard.h"
#include "worker.h"

namespace tvx::kiro {
namespace {

inline bool stopping(tarvex_kiro_worker* w) { return __atomic_load_n(&w->stop, __ATOMIC_RELAXED) != 0; }

inline uint32_t next_input(const tarvex_kiro_worker* w, uint32_t i) { return i + 1 == w->input_count ? 0 : i + 1; }

inline void idle_pause(tarvex_kiro_worker* w) {
  if (w->idle) w->idle();
  if (!w->active_wait) sleep_one_microsecond();
}

void sync_all(tarvex_kiro_queue** queues, uint32_t n, uint32_t mode) {
  for (uint32_t i = 0; i < n; i++) tarvex_kiro_sync_queue(queues[i], mode);
}

// Both ends publish what they hold back: the outputs their sends, the inputs their releases.
void finish(tarvex_kiro_worker* w, tarvex_kiro_queue** outputs, uint32_t output_count) {
  sync_all(outputs, output_count, 1);
  sync_all(w->inputs, w->input_count, 0);
}

inline void prefetch_data(tarvex_kiro_queue* q, tarvex_kiro_pkt_buff* h) {
  const uint32_t id = handle_buffer_id(h, q->buffer_count);
  if (id < q->buffer_count) __builtin_prefetch(q->buffer_table[id].virt_addr + record_of(h)->data_offset);
}

inline bool kept_by_filter(tarvex_kiro_worker* w, tarvex_kiro_pkt_buff* h, tarvex_kiro_queue* in) {
  return !w->filter || w->filter(h, in, w->filter_data) == 1;
}

int receive(tarvex_kiro_queue* in, tarvex_kiro_pkt_buff** handles, bool burst) {
  return burst ? tarvex_kiro_recv_pkt_burst(in, handles, kBurstHandles, 0) : tarvex_kiro_recv_pkt(in, handles, 0);
}

// Round robin over the inputs: the next input's packets into the held handles, or, when every
// input was found empty in a row, the idle step. Returns the count received and its input.
struct InputTurn {
  uint32_t in = 0, empty = 0;
  template <bool Burst, typename Idle>
  int next(tarvex_kiro_worker* w, tarvex_kiro_queue** from, Idle idle) {
    *from = w->inputs[in];
    in = next_input(w, in);
    const int got = receive(*from, w->handles, Burst);
    if (got > 0) {
      empty = 0;
      return got;
    }
    if (++empty >= w->input_count) {
      idle();
      empty = 0;
    }
    return 0;
  }
};

// ---- balancer --------------------------------------------------------------------------------

struct Balancer {
  tarvex_kiro_worker* w;
  uint32_t budget = kBalancerBudget;

  // Pending sends of an output that got nothing for more budgets than there are outputs are
  // published, so a quiet output is not left holding them while others take all the traffic.
  void sent_to(uint32_t out) {
    w->pending[out] = 0;
    if (--budget != 0) return;
    for (uint32_t o = 0; o < w->output_count; o++) {
      if (o == out) continue;
      if (++w->pending[o] > w->output_count) {
        tarvex_kiro_sync_queue(w->outputs[o], 1);
        w->pending[o] = 0;
      }
    }
    budget = kBalancerBudget;
  }
  void all_idle() {
    sync_all(w->outputs, w->output_count, 1);
    for (uint32_t o = 0; o < w->output_count; o++) w->pending[o] = 0;
    idle_pause(w);
    budget = kBalancerBudget;
  }
  int64_t destination(tarvex_kiro_pkt_buff* h, tarvex_kiro_queue* in) {
    if (!kept_by_filter(w, h, in)) return -1;
    const int64_t out = w->func.distribution(h, in, w->func_data);
    return out >= 0 && uint64_t(out) < w->output_count ? out : -1;
  }
};

template <bool Burst>
void* balancer_loop(void* arg) {
  auto* w = static_cast<tarvex_kiro_worker*>(arg);
  tighten_timer_slack();
  Balancer b{w};
  int64_t dest[kBurstHandles];
  InputTurn turn;
  while (!stopping(w)) {
    tarvex_kiro_queue* q;
    const int got = turn.next<Burst>(w, &q, [&b] { b.all_idle(); });
    if (got == 0) continue;
    if constexpr (Burst)
      for (int k = 0; k < got; k++) prefetch_data(q, w->handles[k]);
    for (int k = 0; k < got; k++) dest[k] = b.destination(w->handles[k], q);
    // A dropped packet stays in its held handle and goes back into an input with the next receive.
    for (int k = 0; k < got; k++) {
      if (dest[k] < 0) continue;
      tarvex_kiro_send_pkt(w->outputs[dest[k]], &w->handles[k], 0);
      b.sent_to(uint32_t(dest[k]));
    }
  }
  finish(w, w->outputs, w->output_count);
  return nullptr;
}

// ---- fan-out ---------------------------------------------------------------------------------

template <bool Burst, bool V3>
void* fanout_loop(void* arg) {
  auto* w = static_cast<tarvex_kiro_worker*>(arg);
  tighten_timer_slack();
  using Mask = std::conditional_t<V3, tarvex_kiro_u128, uint64_t>;
  Mask masks[kBurstHandles];
  InputTurn turn;
  while (!stopping(w)) {
    tarvex_kiro_queue* q;
    const int got = turn.next<Burst>(w, &q, [w] {
      sync_all(w->outputs, w->output_count, 1);
      idle_pause(w);
    });
    if (got == 0) continue;
    if constexpr (Burst)
      for (int k = 0; k < got; k++) prefetch_data(q, w->handles[k]);
    for (int k = 0; k < got; k++) {
      tarvex_kiro_pkt_buff* h = w->handles[k];
      if (!kept_by_filter(w, h, q))
        masks[k] = 0;
      else if constexpr (V3)
        masks[k] = w->func.distribution_v3(h, q, w->func_data);
      else
        masks[k] = Mask(w->func.distribution(h, q, w->func_data));
    }
    for (int k = 0; k < got; k++) {
      if (!masks[k]) continue;
      if constexpr (V3)
        tarvex_kiro_send_pkt_multi_v3(w->multi_queue, &w->handles[k], masks[k], 0);
      else
        tarvex_kiro_send_pkt_multi(w->multi_queue, &w->handles[k], masks[k], 0);
    }
  }
  finish(w, w->outputs, w->output_count);
  return nullptr;
}

// ---- FIFO ------------------------------------------------------------------------------------

inline uint64_t monotonic_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Stamp {
  uint64_t sec, nsec;
  bool operator<(const Stamp& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
};

template <bool Silicom>
struct Fifo {
  tarvex_kiro_worker* w;
  FifoRing* rings;

  // The head's timestamp: the input queue's metadata, or the trailer at the end of the frame.
  Stamp head_stamp(uint32_t i) {
    FifoRing& r = rings[i];
    tarvex_kiro_pkt_buff* h = r.slots[r.read];
    if constexpr (Silicom) {
      if (!r.head_valid) decode_trailer(i, h);
    }
    return {h->ts.tv_sec, h->ts.tv_nsec};
  }

  void decode_trailer(uint32_t i, tarvex_kiro_pkt_buff* h) {
    FifoRing& r = rings[i];
    tarvex_kiro_queue* q = w->inputs[i];
    tarvex_kiro_pkt_record* rec = record_of(h);
    const uint32_t id = handle_buffer_id(h, q->buffer_count);
    // The trailer may reach 4 bytes past the frame: only within the buffer.
    if (id < q->buffer_count && uint32_t(rec->data_offset) + h->len + 4 <= q->max_pkt_len + kHeadroom) {
      uint8_t trailer;
      read_silicom_ts(&r.head_ts, &trailer, q->buffer_table[id].virt_addr + rec->data_offset, h->len,
                      w->silicom_kind[i]);
    }
    h->ts.tv_sec = uint32_t(r.head_ts.tv_sec);
    h->ts.tv_nsec = uint32_t(r.head_ts.tv_nsec);
    r.head_valid = true;
  }

  // Emits the oldest head; on equal timestamps the lowest input.
  void emit_oldest() {
    uint32_t best = w->input_count;
    Stamp best_stamp = {};
    for (uint32_t i = 0; i < w->input_count; i++) {
      if (rings[i].count == 0) continue;
      const Stamp s = head_stamp(i);
      if (best == w->input_count || s < best_stamp) {
        best = i;
        best_stamp = s;
      }
    }
    if (best == w->input_count) return;
    FifoRing& r = rings[best];
    tarvex_kiro_pkt_buff** slot = &r.slots[r.read];
    if (w->func.packet) w->func.packet(*slot, w->inputs[best], w->func_data);
    if (w->output_queue) tarvex_kiro_send_pkt(w->output_queue, slot, 0);
    r.read = (r.read + 1) & (kFifoSlots - 1);
    r.count--;
    r.head_valid = false;
    if constexpr (Silicom) prefetch_next(best);
  }

  void prefetch_next(uint32_t i) {
    FifoRing& r = rings[i];
    tarvex_kiro_queue* q = w->inputs[i];
    if (r.count > 3 && (r.read & 3) == 0)
      for (uint32_t k = 0; k < 4; k++) {
        tarvex_kiro_pkt_buff* h = r.slots[(r.read + k) & (kFifoSlots - 1)];
        const uint32_t id = handle_buffer_id(h, q->buffer_count);
        if (id < q->buffer_count)
          __builtin_prefetch(q->buffer_table[id].virt_addr + record_of(h)->data_offset + h->len);
      }
    if (r.count > 7 && (r.read & 7) == 0)
      for (uint32_t k = 0; k < 8; k++) __builtin_prefetch(record_of(r.slots[(r.read + k) & (kFifoSlots - 1)]));
  }

  bool any_buffered() const {
    for (uint32_t i = 0; i < w->input_count; i++)
      if (rings[i].count) return true;
    return false;
  }
};

template <bool Silicom>
void* fifo_loop(void* arg) {
  auto* w = static_cast<tarvex_kiro_worker*>(arg);
  tighten_timer_slack();
  Fifo<Silicom> f{w, static_cast<FifoRing*>(w->fifo)};
  uint32_t in = 0, empty = 0, run = 0;
  bool idle_recorded = false;
  uint64_t idle_since = 0;
  while (!stopping(w)) {
    FifoRing& r = f.rings[in];
    if (r.count == kFifoSlots) {
      f.emit_oldest();
      continue;
    }
    if (tarvex_kiro_recv_pkt(w->inputs[in], &r.slots[r.write], 0) > 0) {
      r.write = (r.write + 1) & (kFifoSlots - 1);
      r.count++;
      idle_recorded = false;
      empty = 0;
      if (++run == kFifoRun) {
        run = 0;
        in = next_input(w, in);
      }
      continue;
    }
    run = 0;
    in = next_input(w, in);
    if (++empty < w->input_count) continue;
    // Every input was empty in a row: what waited long enough goes out in order.
    const uint64_t now = monotonic_ns();
    if (!idle_recorded) {
      idle_since = now;
      idle_recorded = true;
    }
    if (now - idle_since > kFifoIdleFlushNs)
      while (f.any_buffered()) f.emit_oldest();
    if (w->output_queue) tarvex_kiro_sync_queue(w->output_queue, 1);
    idle_pause(w);
    empty = 0;
  }
  finish(w, &w->output_queue, w->output_queue ? 1 : 0);
  return nullptr;
}

}  // namespace

WorkerMain balancer_main(bool burst) { return burst ? balancer_loop<true> : balancer_loop<false>; }

WorkerMain fanout_main(bool burst, bool v3) {
  if (burst) return v3 ? fanout_loop<true, true> : fanout_loop<true, false>;
  return v3 ? fanout_loop<false, true> : fanout_loop<false, false>;
}

WorkerMain fifo_main(bool silicom) { return silicom ? fifo_loop<true> : fifo_loop<false>; }

}  // namespace tvx::kiro

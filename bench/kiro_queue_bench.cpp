// The SPSC exchange ring beside DPDK's rte_ring (initialised on our own memory, without EAL), one
// pinned producer and one pinned consumer, one packet at a time and in bursts of 32; then the
// balancer over 2 and 4 outputs. Prints Mpps as min / median / max of several runs, the two rings'
// runs interleaved. Every run has a cluster of its own, so any number of runs fits in the
// hugepages. Needs root for its hugepages.
//
// Without DPDK's development files the peer is rte_ring's single-producer single-consumer protocol
// written out below (labelled "rte_ring protocol"), so the ratio is still measured.
//
//   kiro_queue_bench [runs] [producer cpu] [consumer cpu] [balancer cpu]
//
// The balancer's own thread gets a cpu of its own (by default the first of 4, 5, ... that is
// neither side's): sharing one with a spinning side would time the scheduler.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "hugepage_namespace.h"
#include "tarvex_kiro.h"

#ifdef TARVEX_HAVE_RTE_RING
#include <rte_ring.h>
#endif

namespace {

constexpr uint64_t kPackets = 20000000;
constexpr uint32_t kRing = 1024;
int g_cpu_a = 2, g_cpu_b = 3, g_cpu_balancer = -1;

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Runs producer and consumer on their cores; Mpps of the consumer's count over the wall time.
double pair_run(const std::function<void()>& producer, const std::function<void()>& consumer, uint64_t packets) {
  std::atomic<int> ready{0};
  auto start = std::chrono::steady_clock::now();
  std::thread c([&] {
    pin(g_cpu_b);
    ready++;
    while (ready.load() < 2) {
    }
    consumer();
  });
  std::thread p([&] {
    pin(g_cpu_a);
    ready++;
    while (ready.load() < 2) {
    }
    start = std::chrono::steady_clock::now();
    producer();
  });
  p.join();
  c.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(packets) / s / 1e6;
}

struct Summary {
  double min, median, max;
};
Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
void print(const char* what, const Summary& s) {
  std::printf("%-44s %8.2f %8.2f %8.2f\n", what, s.min, s.median, s.max);
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The cluster of one run: every buffer holds an IPv4 frame from one of 251 sources, for the
// balancer's hash. Destroying it takes its queues, pools and workers' buffers with it.
tarvex_kiro_cluster* g_cluster;

struct RunCluster {
  RunCluster() {
    g_cluster = tarvex_kiro_create_cluster(1, 1536, 0, 65000, -1, tvx::testing::kHugeMount, 0);
    if (!g_cluster) fail("kiro_queue_bench: cluster");
    std::vector<tarvex_kiro_pkt_buff*> all;
    while (tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(g_cluster)) all.push_back(h);
    for (size_t i = 0; i < all.size(); i++) {
      unsigned char* d = tarvex_kiro_pkt_buff_data_from_cluster(all[i], g_cluster);
      std::memset(d, 0, 64);
      d[12] = 0x08;
      d[14] = 0x45;
      d[26] = 10;
      d[29] = uint8_t(i % 251);
      d[30] = 10;
      d[33] = 1;
      all[i]->len = 64;
    }
    for (auto* h : all) tarvex_kiro_release_packet_handle(g_cluster, h);
  }
  ~RunCluster() {
    tarvex_kiro_destroy_cluster(g_cluster);
    g_cluster = nullptr;
  }
  RunCluster(const RunCluster&) = delete;
  RunCluster& operator=(const RunCluster&) = delete;
};

double kiro_run(uint32_t burst) {
  RunCluster cluster;
  tarvex_kiro_queue* q = tarvex_kiro_create_queue(g_cluster, kRing);
  if (!q) fail("queue");
  std::vector<tarvex_kiro_pkt_buff*> out(burst), in(burst);
  for (auto& h : out) (h = tarvex_kiro_get_packet_handle(g_cluster))->len = 64;
  for (auto& h : in) h = tarvex_kiro_get_packet_handle(g_cluster);
  auto producer = [&] {
    uint64_t sent = 0;
    if (burst == 1) {
      // The handle that comes back is another buffer: the length is the new packet's to set.
      while (sent < kPackets) {
        out[0]->len = 64;
        if (tarvex_kiro_send_pkt(q, &out[0], 0) > 0) sent++;
      }
    } else {
      while (sent < kPackets) sent += uint64_t(tarvex_kiro_send_pkt_burst(q, out.data(), burst, 0));
    }
    tarvex_kiro_sync_queue(q, 1);
  };
  auto consumer = [&] {
    uint64_t got = 0;
    if (burst == 1) {
      while (got < kPackets) got += uint64_t(tarvex_kiro_recv_pkt(q, &in[0], 0));
    } else {
      while (got < kPackets) got += uint64_t(tarvex_kiro_recv_pkt_burst(q, in.data(), burst, 0));
    }
  };
  return pair_run(producer, consumer, kPackets);
}

#ifdef TARVEX_HAVE_RTE_RING
constexpr const char* kPeer = "rte_ring SP/SC";
#else
constexpr const char* kPeer = "rte_ring protocol SP/SC";

// rte_ring's single-producer single-consumer paths: a head and a tail per side, free-running
// 32-bit counters on a line of their own with a guard line after it, pointer slots behind the
// header; a call reads the other side's tail once (acquire), copies the pointers four at a time in
// at most two spans around the wrap and stores its own tail once (release). The room is
// capacity + cons tail - prod head with capacity = size - 1, as rte_ring_init gives without
// RING_F_EXACT_SZ.
struct alignas(128) rte_ring_headtail {
  uint32_t head;
  uint32_t tail;
};
struct rte_ring {
  uint32_t size, mask, capacity;
  rte_ring_headtail prod;
  rte_ring_headtail cons;
  void** slots() { return reinterpret_cast<void**>(this + 1); }
};
constexpr unsigned RING_F_SP_ENQ = 1, RING_F_SC_DEQ = 2;

ssize_t rte_ring_get_memsize(unsigned count) { return ssize_t(sizeof(rte_ring) + count * sizeof(void*)); }
int rte_ring_init(rte_ring* r, const char*, unsigned count, unsigned) {
  *r = rte_ring{};
  r->size = count;
  r->mask = count - 1;
  r->capacity = count - 1;
  return 0;
}

inline void copy_in(rte_ring* r, uint32_t idx, void* const* objs, uint32_t n) {
  void** ring = r->slots();
  uint32_t i = 0;
  if (idx + n <= r->size) {
    for (; i < (n & ~3u); i += 4, idx += 4) {
      ring[idx] = objs[i];
      ring[idx + 1] = objs[i + 1];
      ring[idx + 2] = objs[i + 2];
      ring[idx + 3] = objs[i + 3];
    }
    for (; i < n; i++) ring[idx++] = objs[i];
  } else {
    for (; idx < r->size; i++, idx++) ring[idx] = objs[i];
    for (idx = 0; i < n; i++, idx++) ring[idx] = objs[i];
  }
}
inline void copy_out(rte_ring* r, uint32_t idx, void** objs, uint32_t n) {
  void** ring = r->slots();
  uint32_t i = 0;
  if (idx + n <= r->size) {
    for (; i < (n & ~3u); i += 4, idx += 4) {
      objs[i] = ring[idx];
      objs[i + 1] = ring[idx + 1];
      objs[i + 2] = ring[idx + 2];
      objs[i + 3] = ring[idx + 3];
    }
    for (; i < n; i++) objs[i] = ring[idx++];
  } else {
    for (; idx < r->size; i++, idx++) objs[i] = ring[idx];
    for (idx = 0; i < n; i++, idx++) objs[i] = ring[idx];
  }
}
// `fixed`: all n or nothing (the single-object calls); otherwise as many as fit.
inline unsigned sp_enqueue(rte_ring* r, void* const* objs, unsigned n, bool fixed) {
  const uint32_t head = r->prod.head;
  const uint32_t free_entries = r->capacity + __atomic_load_n(&r->cons.tail, __ATOMIC_ACQUIRE) - head;
  if (n > free_entries) n = fixed ? 0 : free_entries;
  if (n == 0) return 0;
  r->prod.head = head + n;
  copy_in(r, head & r->mask, objs, n);
  __atomic_store_n(&r->prod.tail, head + n, __ATOMIC_RELEASE);
  return n;
}
inline unsigned sc_dequeue(rte_ring* r, void** objs, unsigned n, bool fixed) {
  const uint32_t head = r->cons.head;
  const uint32_t entries = __atomic_load_n(&r->prod.tail, __ATOMIC_ACQUIRE) - head;
  if (n > entries) n = fixed ? 0 : entries;
  if (n == 0) return 0;
  r->cons.head = head + n;
  copy_out(r, head & r->mask, objs, n);
  __atomic_store_n(&r->cons.tail, head + n, __ATOMIC_RELEASE);
  return n;
}
int rte_ring_sp_enqueue(rte_ring* r, void* obj) { return sp_enqueue(r, &obj, 1, true) ? 0 : -ENOBUFS; }
int rte_ring_sc_dequeue(rte_ring* r, void** obj) { return sc_dequeue(r, obj, 1, true) ? 0 : -ENOENT; }
unsigned rte_ring_sp_enqueue_burst(rte_ring* r, void* const* objs, unsigned n, unsigned*) {
  return sp_enqueue(r, objs, n, false);
}
unsigned rte_ring_sc_dequeue_burst(rte_ring* r, void** objs, unsigned n, unsigned*) {
  return sc_dequeue(r, objs, n, false);
}
#endif

double rte_run(uint32_t burst) {
  RunCluster cluster;
  const ssize_t size = rte_ring_get_memsize(kRing);
  auto* r = static_cast<struct rte_ring*>(std::aligned_alloc(128, size_t((size + 127) & ~127)));
  if (!r || rte_ring_init(r, "bench", kRing, RING_F_SP_ENQ | RING_F_SC_DEQ) != 0) {
    std::fprintf(stderr, "rte_ring_init failed\n");
    std::exit(1);
  }
  std::vector<void*> out(burst), in(burst);
  for (auto& h : out) h = tarvex_kiro_get_packet_handle(g_cluster);
  auto producer = [&] {
    uint64_t sent = 0;
    if (burst == 1) {
      while (sent < kPackets)
        if (rte_ring_sp_enqueue(r, out[0]) == 0) sent++;
    } else {
      while (sent < kPackets) sent += rte_ring_sp_enqueue_burst(r, out.data(), burst, nullptr);
    }
  };
  auto consumer = [&] {
    uint64_t got = 0;
    if (burst == 1) {
      while (got < kPackets)
        if (rte_ring_sc_dequeue(r, &in[0]) == 0) got++;
    } else {
      while (got < kPackets) got += rte_ring_sc_dequeue_burst(r, in.data(), burst, nullptr);
    }
  };
  const double mpps = pair_run(producer, consumer, kPackets);
  std::free(r);
  return mpps;
}

// One feeder into the balancer's input, one drainer of all its outputs; the balancer distributes
// by the default IP hash over frames of 251 source addresses.
double balancer_run(uint32_t outputs) {
  constexpr uint64_t kBalanced = 10000000;
  RunCluster cluster;
  tarvex_kiro_queue* in = tarvex_kiro_create_queue(g_cluster, kRing);
  std::vector<tarvex_kiro_queue*> outs;
  for (uint32_t i = 0; i < outputs; i++) outs.push_back(tarvex_kiro_create_queue(g_cluster, kRing));
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(g_cluster, 8);
  if (!in || !pool || std::count(outs.begin(), outs.end(), nullptr) != 0) fail("balancer queues");
  tarvex_kiro_worker* w = tarvex_kiro_run_balancer(&in, outs.data(), 1, outputs, pool, TARVEX_KIRO_RECV_BURST,
                                                   nullptr, nullptr, nullptr, 1, g_cpu_balancer);
  if (!w) fail("balancer");
  std::vector<tarvex_kiro_pkt_buff*> feed(32), drain(32);
  for (auto& h : feed) h = tarvex_kiro_get_packet_handle(g_cluster);
  for (auto& h : drain) h = tarvex_kiro_get_packet_handle(g_cluster);
  auto producer = [&] {
    uint64_t sent = 0;
    while (sent < kBalanced) {
      const int n = tarvex_kiro_send_pkt_burst(in, feed.data(), 32, 0);
      sent += uint64_t(n);
      if (n == 0) tarvex_kiro_sync_queue(in, 1);
    }
    tarvex_kiro_sync_queue(in, 1);
  };
  auto consumer = [&] {
    uint64_t got = 0;
    while (got < kBalanced) {
      uint64_t dropped = 0;
      for (auto* q : outs) {
        got += uint64_t(tarvex_kiro_recv_pkt_burst(q, drain.data(), 32, 0));
        tarvex_kiro_stat st;
        tarvex_kiro_stats(q, &st);
        dropped += st.drop;
      }
      if (got + dropped >= kBalanced) break;
    }
  };
  const double mpps = pair_run(producer, consumer, kBalanced);
  tarvex_kiro_kill_worker(w);
  return mpps;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (argc > 2) g_cpu_a = std::atoi(argv[2]);
  if (argc > 3) g_cpu_b = std::atoi(argv[3]);
  if (argc > 4) g_cpu_balancer = std::atoi(argv[4]);
  const int cpus = int(std::thread::hardware_concurrency());
  for (int i = 0; g_cpu_balancer < 0 && i < cpus; i++) {
    const int cpu = (4 + i) % cpus;
    if (cpu != g_cpu_a && cpu != g_cpu_b) g_cpu_balancer = cpu;
  }
  const std::string& skip = tvx::testing::enter_hugepage_namespace(64);
  if (!skip.empty()) {
    std::fprintf(stderr, "kiro_queue_bench: %s\n", skip.c_str());
    return 0;
  }
  if (runs < 1) {
    std::fprintf(stderr, "kiro_queue_bench: runs must be at least 1\n");
    return 1;
  }
  std::printf("producer cpu %d, consumer cpu %d, balancer cpu %d, %d runs; Mpps %8s %8s %8s\n", g_cpu_a, g_cpu_b,
              g_cpu_balancer, runs, "min", "median", "max");
  for (uint32_t burst : {1u, 32u}) {
    std::vector<double> kiro, rte;
    for (int i = 0; i < runs; i++) {
      kiro.push_back(kiro_run(burst));
      rte.push_back(rte_run(burst));
    }
    char what[64];
    std::snprintf(what, sizeof what, "kiro SPSC exchange ring, burst %u", burst);
    print(what, summarize(kiro));
    std::snprintf(what, sizeof what, "%s, burst %u", kPeer, burst);
    print(what, summarize(rte));
    std::vector<double> ratio;
    for (int i = 0; i < runs; i++) ratio.push_back(kiro[size_t(i)] / rte[size_t(i)]);
    std::snprintf(what, sizeof what, "  ratio of each run's pair, burst %u", burst);
    print(what, summarize(ratio));
  }
  for (uint32_t outputs : {2u, 4u}) {
    std::vector<double> v;
    for (int i = 0; i < runs; i++) v.push_back(balancer_run(outputs));
    char what[64];
    std::snprintf(what, sizeof what, "balancer, bursts, %u outputs", outputs);
    print(what, summarize(v));
  }
  return 0;
}

// The SPSC exchange ring beside DPDK's rte_ring (initialised on our own memory, without EAL), one
// pinned producer and one pinned consumer, one packet at a time and in bursts of 32; then the
// balancer over 2 and 4 outputs. Prints Mpps as min / median / max of several runs. Needs root for
// its hugepages.
//
//   kiro_queue_bench [runs] [producer cpu] [consumer cpu]
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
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
int g_cpu_a = 2, g_cpu_b = 3;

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

tarvex_kiro_cluster* g_cluster;

double kiro_run(uint32_t burst) {
  tarvex_kiro_queue* q = tarvex_kiro_create_queue(g_cluster, kRing);
  if (!q) {
    std::perror("queue");
    std::exit(1);
  }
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
double rte_run(uint32_t burst) {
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
  for (auto& h : out) tarvex_kiro_release_packet_handle(g_cluster, static_cast<tarvex_kiro_pkt_buff*>(h));
  std::free(r);
  return mpps;
}
#endif

// One feeder into the balancer's input, one drainer of all its outputs; the balancer distributes
// by the default IP hash over frames of 251 source addresses.
double balancer_run(uint32_t outputs) {
  constexpr uint64_t kBalanced = 10000000;
  tarvex_kiro_queue* in = tarvex_kiro_create_queue(g_cluster, kRing);
  std::vector<tarvex_kiro_queue*> outs;
  for (uint32_t i = 0; i < outputs; i++) outs.push_back(tarvex_kiro_create_queue(g_cluster, kRing));
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_create_buffer_pool(g_cluster, 8);
  if (!in || !pool) {
    std::perror("balancer queues");
    std::exit(1);
  }
  tarvex_kiro_worker* w = tarvex_kiro_run_balancer(&in, outs.data(), 1, outputs, pool, TARVEX_KIRO_RECV_BURST,
                                                   nullptr, nullptr, nullptr, 1, 4);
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
  const std::string& skip = tvx::testing::enter_hugepage_namespace(64);
  if (!skip.empty()) {
    std::fprintf(stderr, "kiro_queue_bench: %s\n", skip.c_str());
    return 0;
  }
  g_cluster = tarvex_kiro_create_cluster(1, 1536, 0, 65000, -1, tvx::testing::kHugeMount, 0);
  if (!g_cluster) {
    std::perror("kiro_queue_bench: cluster");
    return 1;
  }
  // Every buffer holds an IPv4 frame from one of 251 sources, for the balancer's hash.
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

  std::printf("producer cpu %d, consumer cpu %d, %d runs; Mpps   %8s %8s %8s\n", g_cpu_a, g_cpu_b, runs, "min",
              "median", "max");
  for (uint32_t burst : {1u, 32u}) {
    std::vector<double> kiro, rte;
    for (int i = 0; i < runs; i++) {
      kiro.push_back(kiro_run(burst));
#ifdef TARVEX_HAVE_RTE_RING
      rte.push_back(rte_run(burst));
#endif
    }
    char what[64];
    std::snprintf(what, sizeof what, "kiro SPSC exchange ring, burst %u", burst);
    print(what, summarize(kiro));
    if (!rte.empty()) {
      std::snprintf(what, sizeof what, "rte_ring SP/SC, burst %u", burst);
      print(what, summarize(rte));
    }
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

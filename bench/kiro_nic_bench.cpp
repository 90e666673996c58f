// Per-packet cost of the zero-copy device queues on a simulated ixgbe NIC: a receive queue draining
// a ring the "hardware" side filled beforehand, and a send queue filling an empty transmit ring,
// one frame at a time, in the family's bursts of 32 and in the generic bursts of 32. Only the
// queue calls are timed; filling and draining the ring on the NIC's side is not. Beside them, the
// same exchange mechanics on DPDK's rte_ring (a pre-filled ring drained, an empty one filled, in
// bursts of 32) when the DPDK development package is installed. Prints ns per packet as
// min / median / max of several runs. Needs root for its hugepages.
//
//   kiro_nic_bench [runs] [cpu]
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device_queue.h"
#include "hugepage_namespace.h"
#include "simnic.h"
#include "tarvex_kiro.h"

#ifdef TARVEX_HAVE_RTE_RING
#include <rte_ring.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using tvx::simnic::Frame;

constexpr uint32_t kSlots = 4096;
constexpr uint32_t kBurst = 32;
constexpr int kLaps = 64;  // ring laps per run

enum class Way { kSingle, kFamilyBurst, kGenericBurst };

tarvex_kiro_cluster* g_cluster;
tvx::simnic::Port* g_rx_port;
tvx::simnic::Port* g_tx_port;

struct Summary {
  double min, median, max;
};
Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
void print(const char* what, const Summary& s) { std::printf("%-44s %8.1f %8.1f %8.1f\n", what, s.min, s.median, s.max); }

// A 64-byte UDP frame on the wire: 60 bytes and the FCS the NIC adds.
Frame udp_frame(uint32_t n) {
  Frame f(60, 0);
  f[12] = 0x08, f[14] = 0x45, f[23] = 17;
  f[26] = 10, f[29] = uint8_t(n), f[30] = 10, f[33] = 1;
  std::memcpy(&f[42], &n, sizeof n);
  return f;
}

tarvex_kiro_queue* open_queue(tvx::simnic::Port* port, tarvex_kiro_queue_mode mode, Way way) {
  const std::string name = "kiro:" + port->config().ifname + "@0";
  tarvex_kiro_queue* q = tarvex_kiro_open_device(g_cluster, name.c_str(), mode, TARVEX_KIRO_OPEN_NO_PROMISC);
  if (!q) {
    std::perror("kiro_nic_bench: device queue");
    std::exit(1);
  }
  if (way == Way::kGenericBurst) tvx::kiro::use_generic_bursts(q);
  return q;
}

// ns per received frame over kLaps laps of a full ring.
double recv_run(Way way) {
  tarvex_kiro_queue* q = open_queue(g_rx_port, TARVEX_KIRO_QUEUE_MODE_RECV, way);
  std::vector<tarvex_kiro_pkt_buff*> hs(kBurst);
  for (auto& h : hs) h = tarvex_kiro_get_packet_handle(g_cluster);
  const Frame frame = udp_frame(1);
  Clock::duration spent{};
  uint64_t frames = 0;
  for (int lap = 0; lap < kLaps; lap++) {
    uint32_t filled = 0;
    while (g_rx_port->receive(0, frame)) filled++;
    uint32_t got = 0;
    const auto start = Clock::now();
    if (way == Way::kSingle) {
      while (tarvex_kiro_recv_pkt(q, &hs[0], 0) == 1) got++;
    } else {
      while (int n = tarvex_kiro_recv_pkt_burst(q, hs.data(), kBurst, 0)) got += uint32_t(n);
    }
    spent += Clock::now() - start;
    if (got != filled) {
      std::fprintf(stderr, "kiro_nic_bench: %u frames in the ring, %u received\n", filled, got);
      std::exit(1);
    }
    frames += got;
    tarvex_kiro_sync_queue(q, TARVEX_KIRO_QUEUE_MODE_RECV);  // every re-armed slot back to the NIC
  }
  tarvex_kiro_close_device(q);
  for (auto* h : hs) tarvex_kiro_release_packet_handle(g_cluster, h);
  return std::chrono::duration<double, std::nano>(spent).count() / double(frames);
}

// ns per sent frame over kLaps laps of an empty transmit ring filled until it refuses.
double send_run(Way way) {
  tarvex_kiro_queue* q = open_queue(g_tx_port, TARVEX_KIRO_QUEUE_MODE_SEND, way);
  std::vector<tarvex_kiro_pkt_buff*> hs(kBurst);
  for (auto& h : hs) {
    h = tarvex_kiro_get_packet_handle(g_cluster);
    std::memset(tarvex_kiro_pkt_buff_data_from_cluster(h, g_cluster), 0, 60);
  }
  Clock::duration spent{};
  uint64_t frames = 0;
  for (int lap = 0; lap < kLaps; lap++) {
    uint32_t sent = 0;
    const auto start = Clock::now();
    if (way == Way::kSingle) {
      for (;;) {
        hs[0]->len = 60;  // the handle that comes back is another buffer
        if (tarvex_kiro_send_pkt(q, &hs[0], 0) < 0) break;
        sent++;
      }
    } else {
      for (;;) {
        for (auto* h : hs) h->len = 60;
        const int n = tarvex_kiro_send_pkt_burst(q, hs.data(), kBurst, 0);
        sent += uint32_t(n);
        if (uint32_t(n) < kBurst) break;
      }
    }
    spent += Clock::now() - start;
    tarvex_kiro_sync_queue(q, TARVEX_KIRO_QUEUE_MODE_SEND);
    const size_t out = g_tx_port->transmit(0).size();
    if (out != sent) {
      std::fprintf(stderr, "kiro_nic_bench: %u frames queued, %zu transmitted\n", sent, out);
      std::exit(1);
    }
    frames += sent;
  }
  tarvex_kiro_close_device(q);
  for (auto* h : hs) tarvex_kiro_release_packet_handle(g_cluster, h);
  return std::chrono::duration<double, std::nano>(spent).count() / double(frames);
}

#ifdef TARVEX_HAVE_RTE_RING
// The same amount of handle pointers through rte_ring: drained from a pre-filled ring (as a
// receive) and put into an empty one until it refuses (as a send), in bursts of 32.
void rte_run(double* recv_ns, double* send_ns) {
  const ssize_t size = rte_ring_get_memsize(kSlots);
  auto* r = static_cast<struct rte_ring*>(std::aligned_alloc(128, size_t((size + 127) & ~127)));
  if (!r || rte_ring_init(r, "bench", kSlots, RING_F_SP_ENQ | RING_F_SC_DEQ) != 0) {
    std::fprintf(stderr, "kiro_nic_bench: rte_ring_init failed\n");
    std::exit(1);
  }
  std::vector<void*> hs(kBurst);
  for (auto& h : hs) h = tarvex_kiro_get_packet_handle(g_cluster);
  Clock::duration in{}, out{};
  uint64_t frames = 0;
  for (int lap = 0; lap < kLaps; lap++) {
    uint32_t put = 0, got = 0;
    auto start = Clock::now();
    while (uint32_t n = rte_ring_sp_enqueue_burst(r, hs.data(), kBurst, nullptr)) put += n;
    in += Clock::now() - start;
    start = Clock::now();
    while (uint32_t n = rte_ring_sc_dequeue_burst(r, hs.data(), kBurst, nullptr)) got += n;
    out += Clock::now() - start;
    if (put != got) std::exit(1);
    frames += put;
  }
  *send_ns = std::chrono::duration<double, std::nano>(in).count() / double(frames);
  *recv_ns = std::chrono::duration<double, std::nano>(out).count() / double(frames);
  for (auto* h : hs) tarvex_kiro_release_packet_handle(g_cluster, static_cast<tarvex_kiro_pkt_buff*>(h));
  std::free(r);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const int cpu = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string& skip = tvx::testing::enter_hugepage_namespace(32);
  if (!skip.empty()) {
    std::fprintf(stderr, "kiro_nic_bench: %s\n", skip.c_str());
    return 0;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);

  g_cluster = tarvex_kiro_create_cluster(1, 2048, 0, 3 * kSlots, -1, tvx::testing::kHugeMount, 0);
  g_rx_port = tvx::simnic::add_port({.ifname = "benchnic0", .rx_slots = kSlots, .tx_slots = kSlots});
  g_tx_port = tvx::simnic::add_port({.ifname = "benchnic1", .rx_slots = kSlots, .tx_slots = kSlots});
  if (!g_cluster || !g_rx_port || !g_tx_port) {
    std::perror("kiro_nic_bench: cluster or simulated NICs");
    return 1;
  }

  std::printf("cpu %d, %d runs of %d ring laps (%u slots); ns/packet %8s %8s %8s\n", cpu, runs, kLaps, kSlots,
              "min", "median", "max");
  const struct {
    Way way;
    const char* name;
  } ways[] = {{Way::kSingle, "one at a time"}, {Way::kFamilyBurst, "ixgbe bursts of 32"},
              {Way::kGenericBurst, "generic bursts of 32"}};
  for (const auto& w : ways) {
    std::vector<double> rx, tx;
    for (int i = 0; i < runs; i++) {
      rx.push_back(recv_run(w.way));
      tx.push_back(send_run(w.way));
    }
    char what[64];
    std::snprintf(what, sizeof what, "device queue receive, %s", w.name);
    print(what, summarize(rx));
    std::snprintf(what, sizeof what, "device queue send, %s", w.name);
    print(what, summarize(tx));
  }
#ifdef TARVEX_HAVE_RTE_RING
  std::vector<double> rx, tx;
  for (int i = 0; i < runs; i++) {
    double r, t;
    rte_run(&r, &t);
    rx.push_back(r);
    tx.push_back(t);
  }
  print("rte_ring SC dequeue, bursts of 32", summarize(rx));
  print("rte_ring SP enqueue, bursts of 32", summarize(tx));
#endif
  return 0;
}

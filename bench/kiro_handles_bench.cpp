// The zero-copy library's per-packet calls: taking and returning a packet handle of a cluster and
// of a buffer pool, and finding the handle of a packet pointer. Needs root for its hugepages.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "hugepage_namespace.h"
#include "tarvex_kiro.h"

namespace {

tarvex_kiro_cluster* g_cluster = nullptr;
tarvex_kiro_buffer_pool* g_pool = nullptr;

void BM_ClusterTakeRelease(benchmark::State& state) {
  for (auto _ : state) {
    tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(g_cluster);
    benchmark::DoNotOptimize(h);
    tarvex_kiro_release_packet_handle(g_cluster, h);
  }
}
BENCHMARK(BM_ClusterTakeRelease);

void BM_PoolGetPut(benchmark::State& state) {
  for (auto _ : state) {
    tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(g_pool);
    benchmark::DoNotOptimize(h);
    tarvex_kiro_release_packet_handle_to_pool(g_pool, h);
  }
}
BENCHMARK(BM_PoolGetPut);

// A burst of 32 out and back, as a worker refills its handles.
void BM_PoolBurst32(benchmark::State& state) {
  tarvex_kiro_pkt_buff* held[32];
  for (auto _ : state) {
    for (auto& h : held) h = tarvex_kiro_get_packet_handle_from_pool(g_pool);
    benchmark::DoNotOptimize(held);
    for (auto& h : held) tarvex_kiro_release_packet_handle_to_pool(g_pool, h);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_PoolBurst32);

void BM_DataToHandle(benchmark::State& state) {
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle(g_cluster);
  unsigned char* data = tarvex_kiro_pkt_buff_data_from_cluster(h, g_cluster);
  for (auto _ : state) benchmark::DoNotOptimize(tarvex_kiro_pkt_data_buff(data, g_cluster));
  tarvex_kiro_release_packet_handle(g_cluster, h);
}
BENCHMARK(BM_DataToHandle);

}  // namespace

int main(int argc, char** argv) {
  const std::string& skip = tvx::testing::enter_hugepage_namespace(16);
  if (!skip.empty()) {
    std::fprintf(stderr, "kiro_handles_bench: %s\n", skip.c_str());
    return 0;
  }
  g_cluster = tarvex_kiro_create_cluster(1, 1536, 0, 4096, -1, tvx::testing::kHugeMount, 0);
  g_pool = g_cluster ? tarvex_kiro_create_buffer_pool(g_cluster, 1024) : nullptr;
  if (!g_pool) {
    std::perror("kiro_handles_bench: cluster");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tarvex_kiro_destroy_cluster(g_cluster);
  return 0;
}

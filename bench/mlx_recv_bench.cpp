// The verbs back end's receive path on a completion ring in memory: per packet, the completion the
// device would write and the receive that reads it, in zero-copy and copy mode.
#include <benchmark/benchmark.h>

#include <vector>

#include "mlx_memory_queue.h"

namespace {

using tvx::testing::MemoryQueue;

void BM_MlxRecv(benchmark::State& state) {
  const bool copy = state.range(0) != 0;
  MemoryQueue queue(1536);
  const mlx5_cqe record = MemoryQueue::completion(64);
  std::vector<u_char> buffer(2048);
  struct tarvex_pkthdr hdr;
  for (auto _ : state) {
    queue.write_completion(record);
    u_char* p = buffer.data();
    const int r = tarvex_mlx_recv_ll(queue.ring(), &p, copy ? static_cast<u_int>(buffer.size()) : 0, &hdr, 0);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlxRecv)->Arg(0)->Arg(1)->ArgName("copy");

}  // namespace

BENCHMARK_MAIN();

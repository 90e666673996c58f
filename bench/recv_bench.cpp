// Zero-copy and copy receive from a ring that already holds packets: the reader's path with no
// system call. The scripted port stands in for the kernel module and refills the ring between
// batches (outside the timed region).
#include <benchmark/benchmark.h>

#include <vector>

#include "ring_producer.h"
#include "scripted_port.h"
#include "tarvex.h"

namespace {

void fill(tvx::testing::ScriptedPort& port, const std::vector<uint8_t>& frame, int n) {
  for (int i = 0; i < n; i++)
    if (!port.push_frame(frame)) break;
}

void run(benchmark::State& state, bool zero_copy) {
  tvx::testing::ScopedScriptedPort port;
  port->ring_slots = 8192;
  tarvex* ring = tarvex_open("none", 1518, 0);
  if (!ring || tarvex_enable_ring(ring) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> frame(size_t(state.range(0)), 0x42);
  std::vector<u_char> buf(2048);
  constexpr int kBatch = 4096;
  uint64_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill(*port, frame, kBatch);
    state.ResumeTiming();
    struct tarvex_pkthdr hdr;
    for (int i = 0; i < kBatch; i++) {
      u_char* p = buf.data();
      int rc = tarvex_recv(ring, &p, zero_copy ? 0 : u_int(buf.size()), &hdr, 0);
      benchmark::DoNotOptimize(p);
      if (rc != 1) break;
      packets++;
    }
  }
  state.SetItemsProcessed(int64_t(packets));
  state.counters["ns_per_packet"] =
      benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  tarvex_close(ring);
}

void BM_RecvZeroCopy(benchmark::State& state) { run(state, true); }
void BM_RecvCopy(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_RecvZeroCopy)->Arg(64)->Arg(1514);
BENCHMARK(BM_RecvCopy)->Arg(64)->Arg(1514);

}  // namespace

BENCHMARK_MAIN();

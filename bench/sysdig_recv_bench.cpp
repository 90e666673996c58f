// The sysdig back end's merged receive on the module's stand-in: events of 64 bytes spread over 4,
// 16 and 64 processors' rings, received in zero copy and in copy mode. Each receive scans every
// device, so the cost grows with the processor count.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "sysdig_standin.h"
#include "tarvex.h"

namespace {

constexpr int kEventsPerDevice = 4096;

void fill(tvx::sim::SysdigStandIn& standin, long devices, uint64_t* time) {
  for (int i = 0; i < kEventsPerDevice; i++)
    for (long n = 0; n < devices; n++) standin.record(static_cast<unsigned>(n), (*time)++, 2, 64);
}

void BM_SysdigRecv(benchmark::State& state) {
  const long devices = state.range(0);
  const u_int buffer_len = static_cast<u_int>(state.range(1));
  tvx::sim::SysdigStandIn standin(devices);
  tarvex* ring = tarvex_open("sysdig:", 65535, 0);
  if (ring == nullptr || tarvex_set_poll_watermark(ring, 1) != 0 || tarvex_enable_ring(ring) != 0) std::abort();
  u_char copy[256];
  struct tarvex_pkthdr hdr;
  uint64_t time = 1;
  uint64_t received = 0;
  for (auto _ : state) {
    u_char* event = copy;
    if (tarvex_recv(ring, &event, buffer_len, &hdr, 0) != 1) {
      state.PauseTiming();
      fill(standin, devices, &time);
      state.ResumeTiming();
      continue;
    }
    benchmark::DoNotOptimize(event);
    received++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(received));
  tarvex_close(ring);
}

BENCHMARK(BM_SysdigRecv)->ArgsProduct({{4, 16, 64}, {0, 256}})->ArgNames({"devices", "copy"});

}  // namespace

BENCHMARK_MAIN();

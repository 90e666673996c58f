// The sysdig back end's merged receive on the module's stand-in: events of 64 bytes spread over 4,
// 16 and 64 processors' rings, received in zero copy and in copy mode. The merge replays one path of
// a tree over the devices per event, so the cost grows with the logarithm of the processor count
// (and with the cache the rings' events take).
//
// The module's rings are resident from the mapping on; the stand-in's shared memory is mapped in
// page by page at first touch. Each refill therefore starts the rings at offset 0 again, so that
// the pages the receive reads were touched by the rounds before and page faults do not stand in
// for the merge's cost.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "sysdig_standin.h"
#include "tarvex.h"

namespace {

constexpr int kEventsPerDevice = 4096;

// Called on empty rings only: every event before was received and handed back.
void fill(tvx::sim::SysdigStandIn& standin, long devices, uint64_t* time) {
  for (long n = 0; n < devices; n++) standin.set_positions(static_cast<unsigned>(n), 0, 0);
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

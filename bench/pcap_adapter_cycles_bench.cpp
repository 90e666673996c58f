// libpcap captures opened and closed on the kernel ring through the adapter, as many as the
// benchmark runs: the time of one cycle, and the descriptors the process gained over all of them
// (counter "descriptors_gained", which must stay 0). The long form of
// tests/pcap_adapter/cycles_test.cpp. On a veth pair in a private network namespace (root).
#include <benchmark/benchmark.h>

#include <string>

#include "adapter_cycle.h"
#include "kport.h"
#include "veth_namespace.h"

namespace {

void BM_AdapterOpenCloseCycle(benchmark::State& state) {
  if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!tvx::testing::adapter_cycle()) {
    state.SkipWithError("the capture on va did not run on a ring");
    return;
  }
  const int before = tvx::testing::open_descriptors();
  for (auto _ : state) {
    if (!tvx::testing::adapter_cycle()) {
      state.SkipWithError("a capture did not run on a ring");
      break;
    }
  }
  state.counters["descriptors_gained"] = tvx::testing::open_descriptors() - before;
  state.counters["kernel_port_is_user"] = std::string(tvx::kport().name()) == "user";
}
BENCHMARK(BM_AdapterOpenCloseCycle)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

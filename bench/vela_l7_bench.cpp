// What L7 detection and ZeroMQ export add to the flow table, per packet and per flow:
//   Flows/0      short HTTP flows (SYN, SYN-ACK, request, response, FIN) on a table without L7
//   Flows/1      the same with L7 detection through the bridge into the DPI library stand-in
//   Export/json, Export/tlv
//                exported flows serialised 16 to a message and sent on an ipc:// publisher that no
//                one subscribes to (the send itself is a queue drop), per flow
// The DPI library is the stand-in built beside this program, unless LEMRA_LIB_PATH names another.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "frames.h"
#include "l7_payloads.h"
#include "tarvex_vela.h"

using namespace frames;

namespace {

const bool library_named = [] {
  setenv("LEMRA_LIB_PATH", LEMRA_STANDIN_PATH, 0);
  return true;
}();

/* The frames of one HTTP exchange between client c and the server. */
std::vector<Bytes> http_flow(uint32_t c) {
  const uint32_t client = ip4(10, uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)), server = ip4(172, 16, 0, 1);
  const uint16_t port = uint16_t(1024 + c % 60000);
  auto out = [&](uint8_t flags, const l7::Payload &data = {}) {
    return eth(0x0800) + ipv4(client, server, 6, tcp(port, 80, 1, 1, flags) + data);
  };
  auto back = [&](uint8_t flags, const l7::Payload &data = {}) {
    return eth(0x0800) + ipv4(server, client, 6, tcp(80, port, 1, 1, flags) + data);
  };
  return {out(0x02), back(0x12), out(0x18, l7::http_request("www.example.com", "/index.html")),
          back(0x18, l7::http_response(200)), out(0x11)};
}

void BM_Flows(benchmark::State &state) {
  const uint32_t flags = state.range(0) != 0 ? TARVEX_VELA_L7_DETECTION : 0;
  tarvex_vela_table *table = tarvex_vela_create_table(flags, 1 << 20, 2, 0, 0);
  if (table == nullptr) {
    state.SkipWithError("no table (is the DPI library there?)");
    return;
  }
  std::vector<std::vector<Bytes>> flows;
  for (uint32_t c = 0; c < 4096; c++) flows.push_back(http_flow(c));
  tarvex_vela_pcap_pkthdr hdr{};
  tarvex_vela_ext_pkthdr ext{};
  uint64_t packets = 0, round = 0;
  for (auto _ : state) {
    /* A new second per round of flows: the previous round's flows expire as idle. */
    hdr.ts.tv_sec = 1000 + 3 * static_cast<int64_t>(round++);
    for (const auto &flow : flows)
      for (const Bytes &f : flow) {
        hdr.caplen = hdr.len = static_cast<uint32_t>(f.size());
        benchmark::DoNotOptimize(tarvex_vela_process(table, f.data(), &hdr, &ext));
        packets++;
      }
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  tarvex_vela_destroy_table(table);
}
BENCHMARK(BM_Flows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Export(benchmark::State &state) {
  char dir[] = "/tmp/vela-l7-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no directory for the endpoint");
    return;
  }
  const std::string endpoint = std::string("ipc://") + dir + "/flows";
  tarvex_vela_table *table = tarvex_vela_create_table(0, 1 << 16, 1, 0, 0);
  tarvex_vela_zmq_export_configure(table, endpoint.c_str(), nullptr, 0, 0, static_cast<uint8_t>(state.range(0)));
  tarvex_vela_set_flow_export_callback(table, tarvex_vela_zmq_export_flow, table);

  /* Every round: 1024 one-packet UDP flows, all exported by a flush. */
  std::vector<Bytes> frames;
  for (uint32_t c = 0; c < 1024; c++)
    frames.push_back(eth(0x0800) + ipv4(ip4(10, 1, uint8_t(c >> 8), uint8_t(c)), ip4(172, 16, 0, 1), 17,
                                        udp(uint16_t(1024 + c), 53, Bytes(32, 0))));
  tarvex_vela_pcap_pkthdr hdr{};
  tarvex_vela_ext_pkthdr ext{};
  int64_t flows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const Bytes &f : frames) {
      hdr.caplen = hdr.len = static_cast<uint32_t>(f.size());
      tarvex_vela_process(table, f.data(), &hdr, &ext);
    }
    state.ResumeTiming();
    tarvex_vela_flush(table);
    flows += static_cast<int64_t>(frames.size());
  }
  state.SetItemsProcessed(flows);
  tarvex_vela_destroy_table(table);
  unlink((std::string(dir) + "/flows").c_str());
  rmdir(dir);
}
BENCHMARK(BM_Export)->ArgName("json")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

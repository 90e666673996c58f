// Cost per packet of fexa_match beside libpcap's bpf_filter for the same expression on the same
// frames: a mix of IPv4 and IPv6 with TCP, UDP and ICMP. Two pairs per filter, each measured side by
// side in one run:
//   Decoded/Fexa    fexa_match on descriptions decoded from the frames before the timed loop (the
//                   index-record case, where the description is stored)
//   Decoded/Bpf     bpf_filter on the frames, which are its input as they come: it has no decoding
//                   step of its own to take out of the loop
//   Raw/Fexa        from the raw frame: tarvex_parse_pkt, the description, then fexa_match, per frame
//   Raw/Bpf         bpf_filter on the raw frame, which parses what its program needs as it goes
// The closing table sets each pair's fexa figures beside bpf_filter's (min / median / max over the
// repetitions: --benchmark_repetitions=N for more than one, without aggregates only). The process
// runs pinned to one core. "selected" is the share of frames the filter selects.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/filter/frame_input.h"
#include "fexa.h"
#include "frames.h"

using namespace frames;

namespace {

struct Filter {
  const char *name;
  std::string expression;
};

std::string or_of_16_hosts() {
  std::string text = "host 10.0.0.1";
  for (int i = 2; i <= 16; i++) text += " or 10.0.0." + std::to_string(i * 3);
  return text;
}

const std::vector<Filter> &filters() {
  static const std::vector<Filter> list = {
      {"Port", "port 80"},
      {"Host", "host 10.0.0.2"},
      {"NetAndNotPort", "net 10.0.0.0/8 and not port 22"},
      {"PortRange", "portrange 1000-2000"},
      {"Ipv6Host", "ip6 host 2001:db8::3"},
      {"OrOf16Hosts", or_of_16_hosts()},
  };
  return list;
}

// 60% IPv4, 40% IPv6; 60% TCP, 30% UDP, 10% ICMP; addresses and ports drawn so that every filter
// above selects between 10% and 60% of the frames.
std::vector<Bytes> frame_mix() {
  std::mt19937 rng(42);
  const uint16_t ports[] = {80, 80, 443, 443, 22, 53, 1000, 1500, 2000, 8080, 40000, 50000};
  const uint32_t v4_hosts[] = {ip4(10, 0, 0, 1),  ip4(10, 0, 0, 2),  ip4(10, 0, 0, 3),   ip4(10, 0, 0, 6),
                               ip4(10, 1, 2, 3),  ip4(10, 9, 9, 9),  ip4(192, 168, 1, 1), ip4(192, 168, 1, 2),
                               ip4(172, 16, 0, 1), ip4(8, 8, 8, 8)};
  const Bytes payload(64, 0x5A);
  std::vector<Bytes> out;
  for (int i = 0; i < 4096; i++) {
    const bool v6 = rng() % 10 >= 6;
    const unsigned kind = rng() % 10;
    const uint8_t proto = kind < 6 ? 6 : kind < 9 ? 17 : uint8_t(v6 ? 58 : 1);
    const uint16_t sport = ports[rng() % 12], dport = ports[rng() % 12];
    const Bytes l4 = proto == 6    ? tcp(sport, dport, 1, 2, 0x18) + payload
                     : proto == 17 ? udp(sport, dport, payload)
                                   : icmp(8, 0);
    if (v6)
      out.push_back(eth(0x86DD) + ipv6(uint8_t(1 + rng() % 4), uint8_t(1 + rng() % 4), proto, l4));
    else
      out.push_back(eth(0x0800) + ipv4(v4_hosts[rng() % 10], v4_hosts[rng() % 10], proto, l4));
  }
  return out;
}

const std::vector<Bytes> &frames_in_use() {
  static const std::vector<Bytes> mix = frame_mix();
  return mix;
}

void switches_on() {
  fexa_toggle_mac_match(nullptr, 1);
  fexa_toggle_ipv6_l32_match(nullptr, 0);
  fexa_toggle_l3_proto_match(nullptr, 1);
  fexa_toggle_l7_proto_match(nullptr, 1);
  fexa_toggle_inner_header_match(nullptr, 1);
}

void per_packet(benchmark::State &state, size_t frames, int selected) {
  state.counters["per_pkt"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["selected"] = double(selected) / double(frames);
}

void fexa_decoded(benchmark::State &state, const Filter &filter) {
  switches_on();
  fexa_tree_t *tree = fexa_parse(filter.expression.c_str(), nullptr);
  if (tree == nullptr) return state.SkipWithError("fexa refuses the filter");
  std::vector<fexa_match_input_t> inputs;
  for (const Bytes &f : frames_in_use()) {
    struct tarvex_pkthdr hdr {};
    inputs.push_back(fexa_test::input_from_frame(f.data(), uint32_t(f.size()), hdr));
  }
  int selected = 0;
  for (auto _ : state) {
    selected = 0;
    for (const fexa_match_input_t &in : inputs) selected += fexa_match(tree, &in);
    benchmark::DoNotOptimize(selected);
  }
  per_packet(state, inputs.size(), selected);
  fexa_free(tree);
}

void fexa_decode_and_match(benchmark::State &state, const Filter &filter) {
  switches_on();
  fexa_tree_t *tree = fexa_parse(filter.expression.c_str(), nullptr);
  if (tree == nullptr) return state.SkipWithError("fexa refuses the filter");
  const std::vector<Bytes> &frames = frames_in_use();
  struct tarvex_pkthdr hdr {};
  int selected = 0;
  for (auto _ : state) {
    selected = 0;
    for (const Bytes &f : frames) {
      const fexa_match_input_t in = fexa_test::input_from_frame(f.data(), uint32_t(f.size()), hdr);
      selected += fexa_match(tree, &in);
    }
    benchmark::DoNotOptimize(selected);
  }
  per_packet(state, frames.size(), selected);
  fexa_free(tree);
}

void bpf(benchmark::State &state, const Filter &filter) {
  struct bpf_program program {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (pcap_compile_nopcap(65535, DLT_EN10MB, &program, filter.expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0)
    return state.SkipWithError("libpcap refuses the filter");
#pragma GCC diagnostic pop
  const std::vector<Bytes> &frames = frames_in_use();
  int selected = 0;
  for (auto _ : state) {
    selected = 0;
    for (const Bytes &f : frames) selected += bpf_filter(program.bf_insns, f.data(), u_int(f.size()), u_int(f.size())) != 0;
    benchmark::DoNotOptimize(selected);
  }
  per_packet(state, frames.size(), selected);
  pcap_freecode(&program);
}

void pin_to_one_core() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; cpu--)
    if (CPU_ISSET(cpu, &allowed)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) std::fprintf(stderr, "pinned to cpu %d\n", cpu);
      return;
    }
}

}  // namespace

// The console's report, and the per-packet figures of every run kept for the closing table.
class PairReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto counter = run.counters.find("per_pkt");
      if (counter != run.counters.end()) ns_per_packet_[run.run_name.function_name].push_back(counter->second.value * 1e9);
    }
  }

  // Per packet, min / median / max over the repetitions; the ratio is of the medians.
  void print_pairs() {
    std::printf("\n%-14s %-8s %22s %22s %9s\n", "filter", "input", "bpf_filter ns/pkt", "fexa ns/pkt", "fexa/bpf");
    for (const Filter &f : filters())
      for (const char *input : {"Decoded", "Raw"}) {
        const Spread bpf = spread(std::string(input) + "/Bpf/" + f.name);
        const Spread fexa = spread(std::string(input) + "/Fexa/" + f.name);
        if (bpf.median <= 0 || fexa.median <= 0) continue;
        std::printf("%-14s %-8s %6.1f /%6.1f /%6.1f %6.1f /%6.1f /%6.1f %9.2f\n", f.name, input, bpf.min, bpf.median,
                    bpf.max, fexa.min, fexa.median, fexa.max, fexa.median / bpf.median);
      }
  }

 private:
  struct Spread {
    double min = 0, median = 0, max = 0;
  };

  Spread spread(const std::string &name) {
    std::vector<double> &values = ns_per_packet_[name];
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return {values.front(), values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2, values.back()};
  }

  std::map<std::string, std::vector<double>> ns_per_packet_;
};

int main(int argc, char **argv) {
  pin_to_one_core();
  for (const Filter &f : filters()) {
    benchmark::RegisterBenchmark((std::string("Decoded/Fexa/") + f.name).c_str(), fexa_decoded, f);
    benchmark::RegisterBenchmark((std::string("Decoded/Bpf/") + f.name).c_str(), bpf, f);
    benchmark::RegisterBenchmark((std::string("Raw/Fexa/") + f.name).c_str(), fexa_decode_and_match, f);
    benchmark::RegisterBenchmark((std::string("Raw/Bpf/") + f.name).c_str(), bpf, f);
  }
  benchmark::Initialize(&argc, argv);
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_pairs();
  benchmark::Shutdown();
  return 0;
}

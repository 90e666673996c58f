// Extraction of a time range from fixture dump directories, set beside the tools that read the
// same packets without index:
//   plain pcap, no filter        timeline extraction  vs  a libpcap read loop on the same file
//   plain pcap + index, filter   timeline extraction  vs  tcpdump -r with the same BPF filter
//                                selecting 0.1% of the packets
//   zpak, no filter              timeline extraction  vs  the bare decompression of its chunks
// The dumps are written to /tmp first, so the page cache serves every run (warm cache).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "zpak_extract.h"

extern char** environ;

using namespace dump_fixture;

namespace {

constexpr size_t kPackets = 300000;
constexpr uint32_t kFirst = 1580000000;
const char* const kSelective = "host 172.16.0.1";  // one packet in 1000

struct Dumps {
  TempDir dir;
  std::string plain_root = dir / "plain", indexed_root = dir / "indexed", zpak_root = dir / "zpak";
  std::string plain_file;
  uint64_t plain_bytes = 0;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<ZpakChunk> chunks;

  Dumps() {
    // The fixture's train, with its ARP frames (one in seven, far more than a real capture holds)
    // turned into UDP: digests of non-IP packets decide nothing, so the program must read those.
    std::vector<Packet> packets = packet_train(kPackets, kFirst, 20, 1514, 3);
    for (size_t i = 0; i < packets.size(); i++) {
      if (i % 1000 == 0)
        packets[i].data = ipv4_frame(17, {172, 16, 0, 1}, {10, 0, 0, 9}, 5000, 53, 100, 0, static_cast<uint32_t>(i));
      else if (i % 7 == 6)
        packets[i].data = ipv4_frame(17, {10, 1, 0, 1}, {10, 2, 0, 9}, 5001, 53, 100, 0, static_cast<uint32_t>(i));
    }
    const std::string name = std::to_string(kFirst) + ".1";
    const std::vector<uint8_t> plain = pcap_file(packets);
    plain_bytes = plain.size() - 24;
    for (const std::string& root : {plain_root, indexed_root, zpak_root}) make_dirs(slot_path(root, kFirst));
    plain_file = slot_path(plain_root, kFirst) + "/" + name + ".pcap";
    write_file(plain_file, plain);
    const std::string indexed_file = slot_path(indexed_root, kFirst) + "/" + name + ".pcap";
    std::filesystem::create_hard_link(plain_file, indexed_file);
    write_file(indexed_file + ".idx", index_file(packets, plain.size(), {.version = 7}));
    const Zpak z = zpak_file(plain, {.chunk_plain = 1 << 20});
    write_file(slot_path(zpak_root, kFirst) + "/" + name + ".zpak", z.bytes);
    chunks = z.chunks;
    for (const ZpakChunk& c : chunks)
      blocks.emplace_back(z.bytes.begin() + c.file_offset, z.bytes.begin() + c.file_offset + c.stored_len);
  }
};

Dumps& dumps() {
  static Dumps d;
  return d;
}

// Drains a timeline of the whole span; counts packets and touches every packet's first byte.
void run_timeline(benchmark::State& state, const std::string& root, const char* filter) {
  const uint64_t plain_bytes = dumps().plain_bytes;
  fexa_tree_t* tree = nullptr;
  bpf_program program{};
  if (filter != nullptr) {
    tree = fexa_parse(filter, nullptr);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_compile(dead, &program, filter, 0, 0);
    pcap_close(dead);
    fexa_toggle_mac_match(nullptr, 0);
    fexa_toggle_ipv6_l32_match(nullptr, 1);
  }
  uint64_t packets = 0;
  for (auto _ : state) {
    timeline_extract* t = timeline_extract_open(root.c_str(), kFirst, kFirst + 599, tree, program.bf_len ? &program : nullptr,
                                                program.bf_len != 0);
    const zpak_record_header* record;
    const uint8_t* data;
    uint64_t sum = 0;
    int n;
    while ((n = timeline_extract_next(t, &record, &data, nullptr)) > 0 || record != nullptr) {
      sum += n > 0 ? data[0] : 0;
      packets++;
    }
    benchmark::DoNotOptimize(sum);
    timeline_extract_close(t);
  }
  state.counters["selected"] = benchmark::Counter(static_cast<double>(packets) / state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain_bytes));
  if (filter != nullptr) pcap_freecode(&program);
  fexa_free(tree);
}

void BM_TimelinePlain(benchmark::State& state) { run_timeline(state, dumps().plain_root, nullptr); }
void BM_TimelineIndexedSelective(benchmark::State& state) { run_timeline(state, dumps().indexed_root, kSelective); }
void BM_TimelineZpak(benchmark::State& state) { run_timeline(state, dumps().zpak_root, nullptr); }

void BM_LibpcapReadLoop(benchmark::State& state) {
  const std::string file = dumps().plain_file;
  for (auto _ : state) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), error);
    pcap_pkthdr* h;
    const u_char* data;
    uint64_t sum = 0;
    while (pcap_next_ex(p, &h, &data) == 1) sum += data[0];
    benchmark::DoNotOptimize(sum);
    pcap_close(p);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dumps().plain_bytes));
}

void BM_Tcpdump(benchmark::State& state) {
  const std::string file = dumps().plain_file;
  for (auto _ : state) {
    const char* argv[] = {"tcpdump", "-q", "-r", file.c_str(), "-w", "/dev/null", kSelective, nullptr};
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "tcpdump", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("tcpdump is not installed");
      break;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tcpdump failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dumps().plain_bytes));
}

void BM_BareDecompress(benchmark::State& state) {
  Dumps& d = dumps();
  std::vector<uint8_t> out(ZPAK_BUFFER_SIZE);
  for (auto _ : state) {
    for (size_t k = 0; k < d.blocks.size(); k++) {
      const int n = decompressBlock(static_cast<int>(d.chunks[k].codec), d.blocks[k].data(), d.blocks[k].size(),
                                    out.data(), out.size());
      if (n != static_cast<int>(d.chunks[k].plain_len)) state.SkipWithError("decompression failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.plain_bytes));
}

}  // namespace

BENCHMARK(BM_LibpcapReadLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelinePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tcpdump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TimelineIndexedSelective)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimelineZpak)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Reading a compressed dump without filter, set beside the bare decompression of the same blocks
// from memory: how much of the codec's rate the reader keeps (its reads, its chunk switches and
// its walk over the records). Both count plain bytes per second. The file is written to /tmp just
// before, so the page cache of a disk file system serves it, as it does a recently written dump.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "zpak.h"

using namespace dump_fixture;

namespace {

struct Fixture {
  std::string path;
  uint64_t plain_bytes = 0;
  std::vector<uint64_t> offsets;
  std::vector<std::vector<uint8_t>> blocks;  // stored bytes of each chunk
  std::vector<ZpakChunk> chunks;

  explicit Fixture(Codec codec) : path("/tmp/tarvex_zpak_bench_" + std::to_string(getpid()) + "_" + std::to_string(int(codec)) + ".zpak") {
    const std::vector<Packet> packets = packet_train(120000, 1580000000, 20, 1514, 11);
    const std::vector<uint8_t> plain = pcap_file(packets);
    const Zpak z = zpak_file(plain, {ZPAK_WORK_BUFFER_SIZE, {}, {codec}});
    write_file(path, z.bytes);
    plain_bytes = plain.size() - 24;
    offsets = record_offsets(packets);
    offsets.pop_back();
    chunks = z.chunks;
    for (const ZpakChunk& c : chunks)
      blocks.emplace_back(z.bytes.begin() + c.file_offset, z.bytes.begin() + c.file_offset + c.stored_len);
  }
  ~Fixture() { unlink(path.c_str()); }
};

Fixture& fixture(Codec codec) {
  static std::unique_ptr<Fixture> made[3];
  auto& f = made[static_cast<int>(codec)];
  if (!f) f = std::make_unique<Fixture>(codec);
  return *f;
}

void BM_BareDecompress(benchmark::State& state) {
  Fixture& f = fixture(static_cast<Codec>(state.range(0)));
  std::vector<uint8_t> out(ZPAK_BUFFER_SIZE);
  for (auto _ : state) {
    for (size_t k = 0; k < f.blocks.size(); k++) {
      const int n = decompressBlock(static_cast<int>(f.chunks[k].codec), f.blocks[k].data(), f.blocks[k].size(), out.data(), out.size());
      if (n != static_cast<int>(f.chunks[k].plain_len)) state.SkipWithError("decompression failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.plain_bytes));
}

// Opens the file and hands every record that next_record gives to the walk; counts plain bytes.
template <typename NextRecord>
void read_file_through(benchmark::State& state, NextRecord next_record) {
  Fixture& f = fixture(static_cast<Codec>(state.range(0)));
  for (auto _ : state) {
    zpak_reader* r = zpak_open(f.path.c_str(), ZPAK_MODE_INTERNAL);
    uint64_t bytes = 0;
    next_record(r, f, [&bytes](const zpak_record_header* record, const uint8_t* data) { bytes += record->caplen + data[0] * 0u; });
    benchmark::DoNotOptimize(bytes);
    zpak_close(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.plain_bytes));
}

void BM_SequentialRead(benchmark::State& state) {
  read_file_through(state, [](zpak_reader* r, const Fixture&, auto&& use) {
    const zpak_record_header* record;
    const uint8_t* data;
    while (zpak_read_next(r, &record, &data) == 0) use(record, data);
  });
}

// The extraction library's way through a file: record by record, each at its logical offset.
void BM_ReadAtInOrder(benchmark::State& state) {
  read_file_through(state, [](zpak_reader* r, const Fixture& f, auto&& use) {
    const zpak_record_header* record;
    const uint8_t* data;
    for (uint64_t offset : f.offsets)
      if (zpak_read_at(r, offset, &record, &data) == 0) use(record, data);
  });
}

}  // namespace

// Argument: codec kind (1 LZF, 2 Snappy).
BENCHMARK(BM_BareDecompress)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAtInOrder)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

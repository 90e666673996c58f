// Arbitrary bytes as a compressed dump file, read through every call of the reader. Any read
// outside a buffer shows up under AddressSanitizer; the harness also aborts when the records
// handed out in order differ from those read at the same offsets, or when a call reports more
// plain bytes than the file declares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input_file.h"
#include "quiet_stdio.h"
#include "zpak.h"

namespace {

uint32_t caplen_of(const zpak_record_header* record, bool swapped) {
  return swapped ? __builtin_bswap32(record->caplen) : record->caplen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInputFile file("zpak", data, size);
  if (file.fd < 0) return 0;
  QuietStdio quiet;
  is_plain_pcap(file.path);
  const int64_t logical = pcap_file_size(file.path);

  zpak_reader* in_order = zpak_open(file.path, ZPAK_MODE_INTERNAL);
  zpak_reader* by_offset = zpak_open(file.path, ZPAK_MODE_INTERNAL);
  if ((in_order == nullptr) != (by_offset == nullptr)) abort();
  if (in_order != nullptr) {
    uint8_t header[24];
    zpak_read_header(in_order, header);
    uint32_t magic;
    std::memcpy(&magic, header, 4);
    const bool swapped = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    uint64_t offset = ZPAK_PCAP_HEADER_SIZE;
    std::vector<uint8_t> copy;
    const zpak_record_header *a, *b;
    const uint8_t *da, *db;
    for (int i = 0; i < 5000 && zpak_read_next(in_order, &a, &da) == 0; i++) {
      const uint32_t caplen = caplen_of(a, swapped);
      copy.assign(reinterpret_cast<const uint8_t*>(a), reinterpret_cast<const uint8_t*>(a) + 16);
      copy.insert(copy.end(), da, da + caplen);  // every byte handed out must be readable
      if (zpak_read_at(by_offset, offset, &b, &db) == 0 &&
          (std::memcmp(copy.data(), b, 16) != 0 || std::memcmp(copy.data() + 16, db, caplen) != 0))
        abort();
      offset += 16 + caplen;
      if (logical > 0 && offset > static_cast<uint64_t>(logical)) abort();
    }
    for (uint64_t probe : {uint64_t{23}, uint64_t{24}, uint64_t{25}, offset, offset + 1, uint64_t(logical), ~uint64_t{0}})
      if (zpak_read_at(by_offset, probe, &b, &db) == 0) copy.assign(db, db + std::min<uint32_t>(caplen_of(b, swapped), 16384));
    zpak_close(in_order);
    zpak_close(by_offset);
  }

  if (zpak_reader* chunks = zpak_open(file.path, ZPAK_MODE_CHUNKS)) {
    std::vector<uint8_t> buffer(64 * 1024);
    int64_t total = 0;
    int n;
    for (int i = 0; i < 5000 && (n = zpak_read_next_chunk(chunks, buffer.data(), buffer.size())) >= 0; i++) total += n;
    if (logical >= 0 && total + ZPAK_PCAP_HEADER_SIZE > logical) abort();
    zpak_close(chunks);
  }
  zpak_decompress(file.path, "/dev/null");
  return 0;
}

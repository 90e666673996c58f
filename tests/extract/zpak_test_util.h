// Helpers of the compressed dump tests: a fixture file on disk, a reader that closes itself, and
// the records each access mode returns, as bytes to compare with the plain file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "zpak.h"

namespace zpak_test {

using namespace dump_fixture;
using Bytes = std::vector<uint8_t>;

struct ReaderCloser {
  void operator()(zpak_reader* r) const { zpak_close(r); }
};
using Reader = std::unique_ptr<zpak_reader, ReaderCloser>;

// A compressed file of the packets in its own directory, with the plain file it stands for.
struct ZpakOnDisk {
  TempDir dir;
  std::string path = dir / "file.zpak";
  Bytes plain;
  Zpak zpak;
  std::vector<uint64_t> offsets;  // logical offset of every record, then the plain size

  ZpakOnDisk(const std::vector<Packet>& packets, const ZpakLayout& layout = {}, const ZpakFaults& faults = {},
             const PcapFormat& format = {})
      : plain(pcap_file(packets, format)), zpak(zpak_file(plain, layout, faults)), offsets(record_offsets(packets)) {
    write_file(path, zpak.bytes);
  }
  Reader open(int mode = ZPAK_MODE_INTERNAL) const { return Reader(zpak_open(path.c_str(), mode)); }
  Bytes record(size_t i) const { return Bytes(plain.begin() + offsets[i], plain.begin() + offsets[i + 1]); }
  size_t records() const { return offsets.size() - 1; }
};

// The bytes of a returned record: its header, then its data. The captured length is taken from
// the plain file's record, so that a header in the other byte order reads right too.
inline Bytes returned(const zpak_record_header* record, const uint8_t* data, size_t caplen) {
  Bytes out(reinterpret_cast<const uint8_t*>(record), reinterpret_cast<const uint8_t*>(record) + 16);
  out.insert(out.end(), data, data + caplen);
  return out;
}

// Every record of the file in order; rc is the result that ended the walk.
struct Walk {
  std::vector<Bytes> records;
  int rc = 0;
};

inline Walk read_sequentially(zpak_reader* r, const ZpakOnDisk& file, size_t limit = SIZE_MAX) {
  Walk w;
  const zpak_record_header* record;
  const uint8_t* data;
  while (w.records.size() < limit && (w.rc = zpak_read_next(r, &record, &data)) == 0) {
    const size_t i = w.records.size();
    const size_t caplen = i < file.records() ? file.offsets[i + 1] - file.offsets[i] - 16 : 0;
    w.records.push_back(returned(record, data, caplen));
  }
  return w;
}

// Record i read at its logical offset, or the failure code as a one-byte marker.
inline int read_record_at(zpak_reader* r, const ZpakOnDisk& file, size_t i, Bytes* out) {
  const zpak_record_header* record;
  const uint8_t* data;
  const int rc = zpak_read_at(r, file.offsets[i], &record, &data);
  if (rc == 0) *out = returned(record, data, file.offsets[i + 1] - file.offsets[i] - 16);
  return rc;
}

// The content (plain file without global header) as the chunks mode hands it out.
inline Bytes read_chunks(zpak_reader* r, int* rc, size_t capacity = ZPAK_BUFFER_SIZE) {
  Bytes content, chunk(capacity);
  int n;
  while ((n = zpak_read_next_chunk(r, chunk.data(), chunk.size())) >= 0) content.insert(content.end(), chunk.begin(), chunk.begin() + n);
  *rc = n;
  return content;
}

}  // namespace zpak_test

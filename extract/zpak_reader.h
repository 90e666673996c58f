// The compressed dump reader's state, shared by its record and file calls.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "zpak.h"

namespace zpak {

// One chunk descriptor, decoded at open, with its place in the file and in the content (the
// plain file after its global header). The places are prefix sums, so that finding the chunk of
// an offset is a binary search and not a sum per record.
struct Chunk {
  uint64_t file_offset;
  uint64_t plain_start;
  uint32_t stored_len;
  uint32_t plain_len;
  uint32_t kind;
};


// Reads exactly length bytes at offset; false on an error or a file that ends first.
bool pread_full(int fd, void* destination, size_t length, uint64_t offset);

// Chunk k's plain bytes into destination: its plain length, or -1 when the chunk cannot be read,
// does not fit the capacity or does not give exactly its plain length.
int64_t load_chunk(zpak_reader* reader, uint64_t k, uint8_t* destination, size_t capacity);

}  // namespace zpak

struct zpak_reader {
  int mode = ZPAK_MODE_INTERNAL;
  int fd = -1;
  uint64_t length = 0;       // file size at open
  uint64_t data_offset = 0;  // first stored chunk, 64 + 8N
  uint64_t chunk = 0;        // chunks mode: next chunk; internal mode: the chunk held in buffer
  uint8_t* buffer = nullptr;
  uint64_t buffer_size = 0;
  const uint8_t* chunk_data = nullptr;  // buffer while it holds a whole decompressed chunk
  uint64_t chunk_len = 0;
  alignas(8) uint8_t spill[ZPAK_RECORD_HEADER_SIZE + ZPAK_MAX_CAPLEN];  // a cut record, rejoined
  uint64_t spill_fill = 0;  // bytes of the cut record taken from the earlier chunk
  uint64_t pending = 0;     // sequential: where the record after a cut one begins in the new chunk
  int64_t position = 0;     // offset of the current record in chunk_data; negative after a cut one

  zpak_file_header header{};
  uint32_t chunk_count = 0;
  zpak::Chunk* chunks = nullptr;
  uint8_t* staging = nullptr;  // the stored bytes of one compressed chunk
  uint64_t staging_size = 0;
  bool swapped = false;  // records in the other byte order
  bool started = false;  // sequential: a chunk was asked for
  int stuck = 0;         // sequential: the failure every further call repeats

  ~zpak_reader();
};

// The index of one packet file while an extraction uses it: its header and its plain record
// block, walked one digest per packet of the file.
#pragma once

#include <ctime>
#include <cstdint>

#include "dump_file.h"
#include "fexa.h"
#include "zpak_index.h"

struct index_file {
  char path[zpak::kPathSize] = "";
  int block_len = 0;  // plain length of the record block
  uint8_t* block = nullptr;
  zpak_index_header header{};
  uint32_t cursor = 0;  // offset of the next digest in the block
  uint32_t stride = 0;  // record length

  index_file() = default;
  index_file(const index_file&) = delete;
  index_file& operator=(const index_file&) = delete;
  ~index_file();

  bool has_times() const { return (header.flags & ZPAK_INDEX_FLAG_TIMES) != 0; }
  // Offset of the record time within a record.
  uint32_t time_offset() const { return stride - ZPAK_INDEX_RECORD_TIME; }
};

namespace zpak {

// Loads the index at index->path for the checked packet file. begin and end (seconds, 0 for no
// bound) discard an index whose span lies outside them (*out_of_range = 1); a tree whose
// compatibility level is above 1 is tried on the bitmaps, and an index whose bitmaps rule every
// packet out is refused with errno 0. The digests must account for every byte of the packet
// file. 0, or -1 with errno set and nothing held.
int index_file_open(index_file* index, const dump_file* file, time_t begin, time_t end, int* out_of_range,
                    const fexa_tree_t* tree);

void index_file_close(index_file* index);

// The plain bitmap block of the index open on fd, whose header has been checked; NULL with errno
// set (ENOMEM, EINVAL). The caller frees it.
uint8_t* decompress_bitmap(int fd, const zpak_index_header* header, uint64_t index_size);

}  // namespace zpak

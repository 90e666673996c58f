// One packet file being read by an extraction: plain pcap through a window of pread calls, or a
// compressed file through the zpak reader.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "zpak.h"

namespace zpak {

constexpr size_t kPathSize = 256;  // paths of packet, index and slot directory, with their NUL

// The largest captured length a plain file may hold before the rest of it counts as damaged; the
// largest snapshot length any capture tool writes.
constexpr uint32_t kMaxPlainCaplen = 262144;

}  // namespace zpak

struct dump_file {
  char path[zpak::kPathSize] = "";
  uint64_t size = 0;  // logical size: that of the equivalent plain file
  int fd = -1;                    // plain file
  zpak_reader* reader = nullptr;  // compressed file
  timeval started{}, finished{};
  uint64_t digests_inspected = 0;
  uint64_t packets_extracted = 0;
  uint64_t bytes_extracted = 0;
  uint8_t swapped = 0;     // records in the other byte order (from the magic)
  uint8_t nanosecond = 0;  // sub-second fields in nanoseconds (from the magic)
  uint8_t compressed = 0;
  uint64_t offset = 0;     // logical offset of the current record
  uint8_t pcap_header[ZPAK_PCAP_HEADER_SIZE] = {};

  // The window of a plain file: bytes [window_start, window_start + window_len) of the file.
  // Allocated at the first plain file and kept for the next ones, grown when one is larger.
  uint8_t* window = nullptr;
  size_t window_capacity = 0;
  size_t window_len = 0;
  uint64_t window_start = 0;
  size_t readahead = 0;

  dump_file() = default;
  dump_file(const dump_file&) = delete;
  dump_file& operator=(const dump_file&) = delete;
  ~dump_file();

  bool is_open() const { return fd >= 0 || reader != nullptr; }
  uint32_t host32(uint32_t v) const { return swapped ? __builtin_bswap32(v) : v; }
};

namespace zpak {

// Checks the file at path: a regular file named ".pcap" or ".zpak" of more than 24 bytes
// (logical). Sets size and compressed; 0, or -1 with errno set.
int pcap_file_check(dump_file* file);

// Opens the checked file for reading from its first record: 0, or a negative code (that of
// zpak_open for a compressed file, -1 or -2 for a plain one).
int pcap_file_open(dump_file* file);

// The record at the file's offset: 0, or negative when there is none (the end of the file, a
// record that runs past it, a file that shrank, or a compressed chunk that fails).
int pcap_read_packet(dump_file* file, const zpak_record_header** record, const uint8_t** data);

// The record's time in nanoseconds, in the file's precision.
uint64_t record_time_ns(const dump_file* file, const zpak_record_header* record);

// Prints the file's statistics line and releases the reader or the descriptor (the window stays).
void pcap_file_close(dump_file* file);

}  // namespace zpak

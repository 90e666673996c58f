// Opening an index: header checks, the time span, the bitmap pre-match, and the record block,
// checked against the packet file before any digest is used.
#include "index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tvx/bytes.h>

#include "extract_log.h"
#include "zpak_compression.h"

namespace {

using zpak::kDebug;
using zpak::kError;
using zpak::kInfo;
using zpak::kWarning;
using zpak::log;

// No codec of this format expands a block by more than this factor (LZF's longest back reference
// gives 264 bytes for 3; Snappy's 64 for 3): a larger plain length cannot be the block's.
constexpr uint64_t kMaxExpansion = 256;

// Closes the descriptor on every return path of index_file_open.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Bytes read at offset, fewer only at the end of the file or on an error.
size_t pread_count(int fd, uint8_t* out, size_t length, uint64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    // An interrupted read is retried; 0 (end of file) or any other error stops the loop with the
    // count so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// With all five flags: 3 × 8192 + 131072 + 32 = 155680 bytes.
uint32_t bitmap_block_size(uint32_t flags) {
  uint32_t size = 0;
  if (flags & ZPAK_INDEX_FLAG_MAC_BITMAP) size += ZPAK_INDEX_MAC_BITMAP_SIZE;
  if (flags & ZPAK_INDEX_FLAG_PORT_BITMAP) size += ZPAK_INDEX_PORT_BITMAP_SIZE;
  if (flags & ZPAK_INDEX_FLAG_NET24_BITMAP) size += ZPAK_INDEX_NET24_BITMAP_SIZE;
  if (flags & ZPAK_INDEX_FLAG_HOST_BITMAP) size += ZPAK_INDEX_HOST_BITMAP_SIZE;
  if (flags & ZPAK_INDEX_FLAG_L7_BITMAP) size += ZPAK_INDEX_L7_BITMAP_SIZE;
  return size;
}

// Length of a block as it lies in the file.
uint64_t stored_size(uint32_t codec, uint32_t stored_len, uint32_t plain_len) {
  // A stored block's stored length is not used; it lies in the file at its plain length.
  return codec == ZPAK_CODEC_STORED ? plain_len : stored_len;
}

// The bitmaps lie back to back in the fixed order MAC, port, /24, host, layer-7, and an absent one
// takes no space: with only the port and host flags, the host bitmap starts at byte 8192.
index_bitmaps split_bitmaps(const uint8_t* block, uint32_t flags) {
  index_bitmaps b{};
  const uint8_t* at = block;
  auto take = [&at, flags](uint32_t flag, size_t size) -> const uint8_t* {
    if (!(flags & flag)) return nullptr;
    const uint8_t* here = at;
    at += size;
    return here;
  };
  b.mac = take(ZPAK_INDEX_FLAG_MAC_BITMAP, ZPAK_INDEX_MAC_BITMAP_SIZE);
  b.port = take(ZPAK_INDEX_FLAG_PORT_BITMAP, ZPAK_INDEX_PORT_BITMAP_SIZE);
  b.net24 = take(ZPAK_INDEX_FLAG_NET24_BITMAP, ZPAK_INDEX_NET24_BITMAP_SIZE);
  b.host = take(ZPAK_INDEX_FLAG_HOST_BITMAP, ZPAK_INDEX_HOST_BITMAP_SIZE);
  b.l7 = take(ZPAK_INDEX_FLAG_L7_BITMAP, ZPAK_INDEX_L7_BITMAP_SIZE);
  return b;
}

// The sum of the records' captured lengths (+ 16 each), which must be the packet file's content.
uint64_t bytes_described(const index_file* index) {
  uint64_t total = 0;
  // Each digest record begins with its packet's captured length as a host-order u16; a partial
  // record at the end of the block is not counted. Records of 60 and 1500 bytes give 16 + 60 + 16
  // + 1500 = 1592.
  for (uint64_t at = 0; at + index->stride <= static_cast<uint64_t>(index->block_len); at += index->stride)
    total += ZPAK_RECORD_HEADER_SIZE + tvx::load_host<uint16_t>(index->block + at);
  return total;
}

// Frees any loaded block and returns -1; code 0 marks a file skipped on purpose (out of range, or
// bitmaps that rule out the filter), not a failure.
int refuse(index_file* index, int code) {
  zpak::index_file_close(index);
  errno = code;
  return -1;
}

// Reads and decompresses the record block at offset into index->block.
int load_records(index_file* index, int fd, uint64_t offset, uint64_t index_size, const dump_file* file) {
  const zpak_index_header& h = index->header;
  const uint32_t plain = h.record_plain_len;
  const bool coded = h.record_codec != ZPAK_CODEC_STORED;
  const uint64_t on_disk = stored_size(h.record_codec, h.record_stored_len, plain);
  // An offset past the end of the index leaves 0 bytes available rather than wrapping.
  const uint64_t available = index_size > offset ? index_size - offset : 0;
  if (on_disk > available) {
    log(kError, "Error: index too short [expected: %d][found: %lu]\n", static_cast<int>(on_disk),
        static_cast<unsigned long>(available));
    return EINVAL;
  }
  // The plain length comes from the file: it must be one the packet file can need and the stored
  // bytes can give before it sizes an allocation.
  const uint64_t most_records = (file->size - ZPAK_PCAP_HEADER_SIZE) / ZPAK_RECORD_HEADER_SIZE + 1;
  if (plain > most_records * index->stride || plain > INT_MAX) {
    log(kError, "Error: index %s: record block of %u bytes for a packet file of %lu bytes\n", index->path, plain,
        static_cast<unsigned long>(file->size));
    return EINVAL;
  }
  // A 100-byte coded block may claim at most 25600 plain bytes.
  if (coded && plain > on_disk * kMaxExpansion) {
    log(kError, "Error: decompression failure");
    return EINVAL;
  }
  // At least one byte is allocated so that an empty block still gives a non-null pointer.
  index->block = static_cast<uint8_t*>(std::malloc(plain > 0 ? plain : 1));
  // A stored block is read straight into the record buffer; only a coded one needs a second
  // buffer.
  uint8_t* stored = coded ? static_cast<uint8_t*>(std::malloc(on_disk > 0 ? on_disk : 1)) : index->block;
  if (index->block == nullptr || stored == nullptr) {
    log(kWarning, "Warning: Not enough memory [len: %u bytes]\n", index->block == nullptr ? plain : h.record_stored_len);
    if (coded) std::free(stored);
    return ENOMEM;
  }
  const size_t found = pread_count(fd, stored, on_disk, offset);
  int code = 0;
  if (found < on_disk) {
    log(kError, "Error: index too short [expected: %d][found: %lu]\n", static_cast<int>(on_disk),
        static_cast<unsigned long>(found));
    code = EINVAL;
  } else if (coded) {
    // A plain result shorter than the header's length is accepted here; the later size comparison
    // in index_file_open catches the bytes it leaves undescribed.
    const int n = decompressBlock(static_cast<int>(h.record_codec), stored, on_disk, index->block, plain);
    if (n <= 0) {
      log(kError, "Error: decompression failure");
      code = EINVAL;
    }
    index->block_len = n;
  } else {
    index->block_len = static_cast<int>(plain);
  }
  // The stored buffer is freed only when it is separate from index->block.
  if (coded) std::free(stored);
  return code;
}

}  // namespace

// Releases the record block; the header and path stay.
index_file::~index_file() { zpak::index_file_close(this); }

namespace zpak {

// The plain bitmap block in a malloc'ed buffer the caller frees, or null with errno set (ENOMEM or
// EINVAL).
uint8_t* decompress_bitmap(int fd, const zpak_index_header* h, uint64_t index_size) {
  const uint32_t plain = h->bitmap_plain_len;
  const bool coded = h->bitmap_codec != ZPAK_CODEC_STORED;
  const uint64_t on_disk = stored_size(h->bitmap_codec, h->bitmap_stored_len, plain);
  auto* bitmaps = static_cast<uint8_t*>(std::malloc(plain > 0 ? plain : 1));
  // The stored length is bounded by the file before it sizes an allocation.
  const bool fits = on_disk <= index_size - ZPAK_INDEX_HEADER_SIZE;
  // When the stored length does not fit the file, no buffer is sized from it; stored then aliases
  // bitmaps and the read branch below refuses.
  uint8_t* stored = coded && fits ? static_cast<uint8_t*>(std::malloc(on_disk > 0 ? on_disk : 1)) : bitmaps;
  int code = 0;
  if (bitmaps == nullptr || (fits && stored == nullptr)) {
    std::fprintf(stderr, "Error: not enough memory [len: %u bytes]", bitmaps == nullptr ? plain : h->bitmap_stored_len);
    code = ENOMEM;
  } else if (!fits || pread_count(fd, stored, on_disk, ZPAK_INDEX_HEADER_SIZE) != on_disk) {
    std::fprintf(stderr, "Error: failure reading bitmap from index file");
    code = EINVAL;
  } else if (coded) {
    const int n = decompressBlock(static_cast<int>(h->bitmap_codec), stored, on_disk, bitmaps, plain);
    // Unlike the record block, the bitmap block must decompress to exactly its plain length, since
    // split_bitmaps takes fixed-size slices from it.
    if (n < 0 || static_cast<uint32_t>(n) != plain) {
      std::fprintf(stderr, "Error: bitmap decompression failure (compressed: %u, expected: %u, decompressed: %u bytes)",
                   h->bitmap_stored_len, plain, static_cast<unsigned>(n < 0 ? 0 : n));
      code = EINVAL;
    }
  }
  if (coded && stored != bitmaps) std::free(stored);
  if (code != 0) {
    std::free(bitmaps);
    errno = code;
    return nullptr;
  }
  return bitmaps;
}

// 0 with the record block loaded and checked; -1 otherwise, errno 0 when the file is skipped on
// purpose and *out_of_range set when its time span misses the range.
int index_file_open(index_file* index, const dump_file* file, time_t begin, time_t end, int* out_of_range,
                    const fexa_tree_t* tree) {
  timeval started;
  gettimeofday(&started, nullptr);
  // Releases any block from an earlier open of the same index_file before it is reused.
  index_file_close(index);
  index->cursor = 0;
  if (out_of_range != nullptr) *out_of_range = 0;

  struct stat st;
  if (stat(index->path, &st) != 0) {
    const int code = errno;
    log(kError, "Error: unable to open index file %s: %s\n", index->path, std::strerror(code));
    errno = code;
    return -1;
  }
  Fd in{open(index->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0 || fstat(in.fd, &st) != 0) {
    const int code = errno;
    log(kError, "Error: unable to open file %s: %s\n", index->path, std::strerror(code));
    errno = code;
    return -1;
  }
  log(kInfo, "Info: Reading index %s\n", index->path);
  // A file that is not regular counts as size 0, so the header check below refuses it.
  const uint64_t index_size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;

  zpak_index_header& h = index->header;
  if (index_size < sizeof h || pread_count(in.fd, reinterpret_cast<uint8_t*>(&h), sizeof h, 0) != sizeof h) {
    log(kError, "Error: invalid index file %s (empty?)\n", index->path);
    return refuse(index, EINVAL);
  }
  if (h.magic != ZPAK_INDEX_MAGIC || (h.version != 5 && h.version != 7)) {
    log(kError, "Error: invalid index version %d\n", static_cast<int>(h.version));
    return refuse(index, EINVAL);
  }
  // Records of an unknown type have no known length: such an index is refused whole, not record
  // by record.
  if (h.type > 1) {
    log(kError, "Error: invalid index type %d\n", static_cast<int>(h.type));
    return refuse(index, EINVAL);
  }
  // Digests carry the inner tuple only in type-1 indexes, and layer-7 ids only from version 7 on:
  // without them, primitives on them must count as matched.
  fexa_toggle_inner_header_match(nullptr, h.type == 1);
  // These match settings must be in place before any digest record of this index is matched.
  fexa_toggle_l7_proto_match(nullptr, h.version == 7);

  // Both bounds must be non-zero for the time test: a range of 1000..2000 against an index
  // spanning 2500..3100 marks it out of range.
  if (begin != 0 && end != 0 && (end < static_cast<time_t>(h.first_sec) || begin > static_cast<time_t>(h.last_sec))) {
    if (out_of_range != nullptr) *out_of_range = 1;
    log(kInfo, "Info: Discarded index %s: out of temporal boundaries\n", index->path);
    return refuse(index, 0);
  }
  // Known version and type are already ensured, so the stride is not 0; version 7, type 1 with
  // record times gives 46 + 8 = 54.
  index->stride = index_record_stride(h.version, h.type, h.flags);
  if (h.packet_file_size != file->size) {
    log(kError, "Error: this index does not match the pcap file %s [expected: %lu][found: %ld]\n", file->path,
        static_cast<unsigned long>(h.packet_file_size), static_cast<long>(file->size));
    return refuse(index, EINVAL);
  }

  uint64_t records_at = ZPAK_INDEX_HEADER_SIZE;
  if (h.flags & ZPAK_INDEX_FLAG_BITMAPS) {
    // Bits above the known flags name bitmaps whose sizes are unknown, so the record block's
    // offset could not be found.
    if (h.flags & ZPAK_INDEX_FLAG_UNSUPPORTED) {
      log(kError, "Error: this index contains an unsupported bitmaps set");
      return refuse(index, EINVAL);
    }
    if (h.bitmap_plain_len != bitmap_block_size(h.flags)) {
      log(kError, "Error: unexpected index bitmap len");
      return refuse(index, EINVAL);
    }
    uint8_t* bitmaps = decompress_bitmap(in.fd, &h, index_size);
    if (bitmaps == nullptr) return refuse(index, errno);
    const index_bitmaps parts = split_bitmaps(bitmaps, h.flags);
    // Trees at compatibility level 1 or below are not tested against the bitmaps.
    const bool may_match = tree == nullptr || tree->compatibility_level <= 1 || bpf_parser_bitmap_match_filter(tree, &parts);
    // parts points into bitmaps, so the buffer is freed only after the match.
    std::free(bitmaps);
    if (!may_match) {
      log(kDebug, "Debug: Index bitmaps in %s do not match the provided filter\n", index->path);
      log(kDebug, "Debug: %s: bloom filter decompressed in %lu msec\n", index->path,
          static_cast<unsigned long>(msec_since(started)));
      return refuse(index, 0);
    }
    // The record block follows the bitmap block at its length in the file.
    records_at += stored_size(h.bitmap_codec, h.bitmap_stored_len, h.bitmap_plain_len);
  }

  if (int code = load_records(index, in.fd, records_at, index_size, file)) return refuse(index, code);
  // The records must describe the packet file byte for byte after its 24-byte global header: 1592
  // described bytes fit only a 1616-byte file.
  const uint64_t described = ZPAK_PCAP_HEADER_SIZE + bytes_described(index);
  if (described != file->size) {
    log(kError, "Error: this index does not match the pcap file %s [expected: %lu][found: %ld]\n", file->path,
        static_cast<unsigned long>(described), static_cast<long>(file->size));
    return refuse(index, EINVAL);
  }
  log(kDebug, "Debug: Index %s decompressed in %lu msec\n", index->path, static_cast<unsigned long>(msec_since(started)));
  return 0;
}

// Can be called again: freeing a null block does nothing, and the header and path are kept for a
// later open.
void index_file_close(index_file* index) {
  std::free(index->block);
  index->block = nullptr;
  index->block_len = 0;
  index->cursor = 0;
}

}  // namespace zpak

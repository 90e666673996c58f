// The compressed dump reader: open with its chunk-table checks, records by offset, records in
// order, and whole chunks.
#include "zpak_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tvx/bytes.h>

namespace zpak {

bool pread_full(int fd, void* destination, size_t length, uint64_t offset) {
  auto* out = static_cast<uint8_t*>(destination);
  while (length > 0) {
    const ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

int64_t load_chunk(zpak_reader* reader, uint64_t k, uint8_t* destination, size_t capacity) {
  const Chunk& c = reader->chunks[k];
  if (c.plain_len > capacity) return -1;
  if (c.kind == ZPAK_CODEC_STORED) {
    // Stored bytes are read straight into the destination, without the staging copy.
    if (c.stored_len != c.plain_len) return -1;
    return pread_full(reader->fd, destination, c.stored_len, c.file_offset) ? c.plain_len : -1;
  }
  if (c.stored_len > reader->staging_size ||
      !pread_full(reader->fd, reader->staging, c.stored_len, c.file_offset))
    return -1;
  const int plain = decompressBlock(static_cast<int>(c.kind), reader->staging, c.stored_len, destination, capacity);
  return plain >= 0 && static_cast<uint32_t>(plain) == c.plain_len ? plain : -1;
}

}  // namespace zpak

zpak_reader::~zpak_reader() {
  if (fd >= 0) close(fd);
  std::free(buffer);
  std::free(staging);
  delete[] chunks;
}

namespace {

using zpak::Chunk;

zpak_reader* fail_open(zpak_reader* reader, int code) {
  delete reader;
  errno = code;
  return nullptr;
}

// Decodes the chunk table into prefix sums and checks it against the file: the table and every
// stored chunk lie inside the file, and the plain chunks make up the logical size exactly. Then
// allocates the buffers, sized by the chunks this reader can decompress, not by the header.
int read_chunk_table(zpak_reader* r) {
  const uint64_t count = r->header.chunk_count;
  if (count > (r->length - ZPAK_HEADER_SIZE) / ZPAK_DESCRIPTOR_SIZE) return ZPAK_ERR_FORMAT;
  r->chunk_count = static_cast<uint32_t>(count);
  r->data_offset = ZPAK_HEADER_SIZE + count * ZPAK_DESCRIPTOR_SIZE;
  if (count > 0) {
    r->chunks = new (std::nothrow) Chunk[count];
    if (r->chunks == nullptr) return ZPAK_ERR_NOMEM;
  }
  uint64_t file_offset = r->data_offset, plain = 0, largest_plain = 0, largest_stored = 0;
  uint8_t batch[512 * ZPAK_DESCRIPTOR_SIZE];
  for (uint64_t first = 0; first < count;) {
    const uint64_t n = std::min<uint64_t>(count - first, sizeof batch / ZPAK_DESCRIPTOR_SIZE);
    if (!zpak::pread_full(r->fd, batch, n * ZPAK_DESCRIPTOR_SIZE, ZPAK_HEADER_SIZE + first * ZPAK_DESCRIPTOR_SIZE))
      return ZPAK_ERR_READ;
    for (uint64_t i = 0; i < n; i++) {
      const uint32_t word0 = tvx::load_le32(batch + i * ZPAK_DESCRIPTOR_SIZE);
      const uint32_t word1 = tvx::load_le32(batch + i * ZPAK_DESCRIPTOR_SIZE + 4);
      Chunk& c = r->chunks[first + i];
      c = {file_offset, plain, word0 >> 4, word1 >> 4, word0 & 0xF};
      file_offset += c.stored_len;
      plain += c.plain_len;
      // A chunk too large for the internal buffer is refused before its bytes are read.
      const bool readable = r->mode != ZPAK_MODE_INTERNAL || c.plain_len <= ZPAK_BUFFER_SIZE;
      if (readable) largest_plain = std::max<uint64_t>(largest_plain, c.plain_len);
      if (readable && c.kind != ZPAK_CODEC_STORED) largest_stored = std::max<uint64_t>(largest_stored, c.stored_len);
    }
    first += n;
  }
  if (file_offset > r->length || plain + ZPAK_PCAP_HEADER_SIZE != r->header.logical_size) return ZPAK_ERR_FORMAT;
  // The internal buffer holds the largest chunk it can serve, at most ZPAK_BUFFER_SIZE: every
  // chunk must give exactly its plain length, so a larger buffer would never be filled.
  if (r->mode == ZPAK_MODE_INTERNAL) {
    r->buffer = static_cast<uint8_t*>(std::malloc(std::max<uint64_t>(largest_plain, 1)));
    if (r->buffer == nullptr) return ZPAK_ERR_NOMEM;
    r->buffer_size = largest_plain;
  }
  if (largest_stored > 0) {
    r->staging = static_cast<uint8_t*>(std::malloc(largest_stored));
    if (r->staging == nullptr) return ZPAK_ERR_NOMEM;
    r->staging_size = largest_stored;
  }
  return 0;
}

// Makes chunk k the one held in the internal buffer; nothing is held while it fails.
int hold_chunk(zpak_reader* r, uint64_t k) {
  r->chunk_data = nullptr;
  r->chunk = k;
  const int64_t plain = zpak::load_chunk(r, k, r->buffer, r->buffer_size);
  if (plain < 0) return ZPAK_ERR_CHUNK;
  r->chunk_data = r->buffer;
  r->chunk_len = static_cast<uint64_t>(plain);
  return 0;
}

// Records keep the byte order of the pcap file that was compressed, which the embedded global
// header's magic tells; only the captured length is needed to walk them.
uint32_t caplen_at(const zpak_reader* r, const uint8_t* record) {
  const uint32_t caplen = tvx::load_host<uint32_t>(record + 8);
  return r->swapped ? __builtin_bswap32(caplen) : caplen;
}

int refuse_caplen(uint32_t caplen, uint64_t offset_in_chunk) {
  std::fprintf(stderr, "Invalid caplen %u [offset: %d]\n", caplen, static_cast<int>(offset_in_chunk));
  return ZPAK_ERR_CAPLEN;
}

int deliver_in_place(zpak_reader* r, uint64_t at, const zpak_record_header** record, const uint8_t** data) {
  *record = reinterpret_cast<const zpak_record_header*>(r->chunk_data + at);
  *data = r->chunk_data + at + ZPAK_RECORD_HEADER_SIZE;
  return 0;
}

// The record at offset at of the held chunk runs past its end: its first part goes to spill, the
// next chunk is loaded, and the rest is taken from its start. The captured length is checked
// before a byte is copied, and the rest must lie within the next chunk. position becomes the
// count of bytes taken from that chunk.
int rejoin_cut_record(zpak_reader* r, uint64_t at, const zpak_record_header** record, const uint8_t** data) {
  const uint64_t first_part = r->chunk_len - at;
  if (first_part >= ZPAK_RECORD_HEADER_SIZE && caplen_at(r, r->chunk_data + at) > ZPAK_MAX_CAPLEN)
    return refuse_caplen(caplen_at(r, r->chunk_data + at), at);
  // Either the header is cut (first_part < 16) or first_part < 16 + caplen <= sizeof spill.
  std::memcpy(r->spill, r->chunk_data + at, first_part);
  r->spill_fill = first_part;
  if (r->chunk + 1 >= r->chunk_count) return ZPAK_ERR_END;
  if (int rc = hold_chunk(r, r->chunk + 1)) return rc;

  const uint64_t header_rest = first_part < ZPAK_RECORD_HEADER_SIZE ? ZPAK_RECORD_HEADER_SIZE - first_part : 0;
  if (header_rest > r->chunk_len) return ZPAK_ERR_END;
  std::memcpy(r->spill + first_part, r->chunk_data, header_rest);
  const uint32_t caplen = caplen_at(r, r->spill);
  if (caplen > ZPAK_MAX_CAPLEN) return refuse_caplen(caplen, at);
  const uint64_t taken = ZPAK_RECORD_HEADER_SIZE + caplen - first_part;
  if (taken > r->chunk_len) return ZPAK_ERR_END;
  std::memcpy(r->spill + first_part + header_rest, r->chunk_data + header_rest, taken - header_rest);
  r->position = static_cast<int64_t>(taken);
  *record = reinterpret_cast<const zpak_record_header*>(r->spill);
  *data = r->spill + ZPAK_RECORD_HEADER_SIZE;
  return 0;
}

// The chunk whose plain content holds content offset d, or chunk_count when none does.
uint64_t find_chunk(const zpak_reader* r, uint64_t d) {
  if (r->chunk_data != nullptr) {
    const Chunk& held = r->chunks[r->chunk];
    if (d >= held.plain_start && d - held.plain_start < held.plain_len) return r->chunk;
  }
  const Chunk* first = r->chunks;
  const Chunk* found = std::partition_point(first, first + r->chunk_count,
                                            [d](const Chunk& c) { return c.plain_start + c.plain_len <= d; });
  return static_cast<uint64_t>(found - r->chunks);
}

// Sequential access: the record at offset at of the held chunk, or the first of a later chunk
// when at is the chunk's end.
int next_record_from(zpak_reader* r, uint64_t at, const zpak_record_header** record, const uint8_t** data) {
  while (at >= r->chunk_len) {
    if (r->chunk + 1 >= r->chunk_count) return ZPAK_ERR_END;
    at -= r->chunk_len;
    if (int rc = hold_chunk(r, r->chunk + 1)) return rc;
  }
  if (at + ZPAK_RECORD_HEADER_SIZE <= r->chunk_len &&
      at + ZPAK_RECORD_HEADER_SIZE + caplen_at(r, r->chunk_data + at) <= r->chunk_len) {
    r->position = static_cast<int64_t>(at);
    return deliver_in_place(r, at, record, data);
  }
  if (int rc = rejoin_cut_record(r, at, record, data)) return rc;
  r->pending = static_cast<uint64_t>(r->position);
  r->position = -1;
  return 0;
}

}  // namespace

extern "C" {

zpak_reader* zpak_open(const char* path, int mode) {
  auto* r = new (std::nothrow) zpak_reader;
  if (r == nullptr) {
    errno = ZPAK_ERR_NOMEM;
    return nullptr;
  }
  r->mode = mode;
  // Only regular files: opening a FIFO for reading would wait for a writer.
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return fail_open(r, ZPAK_ERR_OPEN);
  r->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (r->fd < 0 || fstat(r->fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail_open(r, ZPAK_ERR_OPEN);
  r->length = static_cast<uint64_t>(st.st_size);
  if (r->length < ZPAK_HEADER_SIZE) return fail_open(r, ZPAK_ERR_FORMAT);
  if (!zpak::pread_full(r->fd, &r->header, sizeof r->header, 0)) return fail_open(r, ZPAK_ERR_READ);
  if (r->header.magic != ZPAK_MAGIC || r->header.version != ZPAK_VERSION) return fail_open(r, ZPAK_ERR_FORMAT);
  r->swapped = zpak_pcap_magic_swapped(tvx::load_host<uint32_t>(r->header.pcap_header));
  if (int rc = read_chunk_table(r)) return fail_open(r, rc);
  return r;
}

void zpak_close(zpak_reader* reader) { delete reader; }

int zpak_read_header(zpak_reader* reader, void* pcap_header) {
  std::memcpy(pcap_header, reader->header.pcap_header, sizeof reader->header.pcap_header);
  return 0;
}

int zpak_rewind(zpak_reader* reader) {
  if (reader->mode == ZPAK_MODE_INTERNAL) return 0;
  reader->chunk = 0;
  return reader->mode;
}

int zpak_read_next_chunk(zpak_reader* reader, void* destination, size_t capacity) {
  if (reader == nullptr || reader->mode == ZPAK_MODE_INTERNAL) return ZPAK_ERR_CHUNK;
  if (reader->chunk >= reader->chunk_count) return ZPAK_ERR_LAST_CHUNK;
  const int64_t plain = zpak::load_chunk(reader, reader->chunk, static_cast<uint8_t*>(destination),
                                         destination == nullptr ? 0 : capacity);
  if (plain < 0) return ZPAK_ERR_CHUNK;
  reader->chunk++;
  return static_cast<int>(plain);
}

int zpak_read_at(zpak_reader* reader, uint64_t offset, const zpak_record_header** record, const uint8_t** data) {
  zpak_reader* r = reader;
  if (r == nullptr || r->mode != ZPAK_MODE_INTERNAL) return ZPAK_ERR_CHUNK;
  if (offset < ZPAK_PCAP_HEADER_SIZE) return ZPAK_ERR_OFFSET;
  if (r->chunk_count == 0) return ZPAK_ERR_NO_CHUNK;
  r->spill_fill = 0;
  const uint64_t d = offset - ZPAK_PCAP_HEADER_SIZE;
  const uint64_t k = find_chunk(r, d);
  if (k >= r->chunk_count) return ZPAK_ERR_NO_CHUNK;
  if (r->chunk_data == nullptr || r->chunk != k) {
    if (int rc = hold_chunk(r, k)) return rc;
  }
  const uint64_t at = d - r->chunks[k].plain_start;
  if (at + ZPAK_RECORD_HEADER_SIZE <= r->chunk_len) {
    const uint32_t caplen = caplen_at(r, r->chunk_data + at);
    if (caplen > ZPAK_MAX_CAPLEN) return refuse_caplen(caplen, at);
    if (at + ZPAK_RECORD_HEADER_SIZE + caplen <= r->chunk_len) return deliver_in_place(r, at, record, data);
  }
  return rejoin_cut_record(r, at, record, data);
}

int zpak_read_next(zpak_reader* reader, const zpak_record_header** record, const uint8_t** data) {
  zpak_reader* r = reader;
  if (r == nullptr || r->mode != ZPAK_MODE_INTERNAL) return ZPAK_ERR_CHUNK;
  if (r->stuck != 0) return r->stuck;
  int rc = 0;
  uint64_t at = 0;
  if (!r->started) {
    r->started = true;
    rc = r->chunk < r->chunk_count ? hold_chunk(r, r->chunk) : ZPAK_ERR_CHUNK;
  } else if (r->position < 0) {
    at = r->pending;
    r->pending = 0;
  } else {
    at = static_cast<uint64_t>(r->position) + ZPAK_RECORD_HEADER_SIZE + caplen_at(r, r->chunk_data + r->position);
  }
  if (rc == 0) rc = next_record_from(r, at, record, data);
  if (rc != 0) r->stuck = rc;
  return rc;
}

}  // extern "C"

// Whole-file calls on dump files: telling plain from compressed, the logical size, and turning a
// compressed file back into a plain one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tvx/bytes.h>

#include "zpak_reader.h"

namespace {

// O_NONBLOCK: a FIFO in a dump directory reads as empty instead of waiting for a writer.
int open_for_reading(const char* path) { return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

extern "C" {

int is_plain_pcap(const char* path) {
  Fd file{open_for_reading(path)};
  uint8_t magic[4];
  if (file.fd < 0 || !zpak::pread_full(file.fd, magic, sizeof magic, 0)) return -4;
  const uint32_t value = tvx::load_host<uint32_t>(magic);
  if (zpak_pcap_magic_known(value)) return 1;
  if (value == ZPAK_MAGIC) return 0;
  errno = EOPNOTSUPP;
  return -2;
}

int64_t pcap_file_size(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (st.st_size < 4) return -2;
  Fd file{open_for_reading(path)};
  zpak_file_header header;
  if (file.fd < 0 || !zpak::pread_full(file.fd, &header.magic, sizeof header.magic, 0)) return -4;
  if (zpak_pcap_magic_known(header.magic)) return st.st_size;
  if (header.magic != ZPAK_MAGIC || st.st_size < ZPAK_HEADER_SIZE) return -2;
  if (!zpak::pread_full(file.fd, &header, sizeof header, 0)) return -4;
  if (header.version != ZPAK_VERSION) return -2;
  return static_cast<int64_t>(header.logical_size);
}

int zpak_decompress(const char* path, const char* output_path) {
  // Chunks mode: the whole chunks go to the work buffer, the reader needs no buffer of its own.
  zpak_reader* reader = zpak_open(path, ZPAK_MODE_CHUNKS);
  if (reader == nullptr) return errno;
  auto* work = static_cast<uint8_t*>(std::malloc(ZPAK_WORK_BUFFER_SIZE));
  if (work == nullptr) {
    zpak_close(reader);
    return -3;
  }
  const bool to_stdout = std::strcmp(output_path, "-") == 0;
  FILE* out = to_stdout ? stdout : std::fopen(output_path, "wb");
  int rc = out == nullptr ? -4 : 0;
  if (rc == 0 && std::fwrite(reader->header.pcap_header, sizeof reader->header.pcap_header, 1, out) != 1) rc = -1;
  for (uint32_t k = 0; rc == 0 && k < reader->chunk_count; k++) {
    const uint32_t plain = reader->chunks[k].plain_len;
    if (plain > ZPAK_WORK_BUFFER_SIZE) {
      std::fprintf(stderr, "Deflated chunk is too big (unexpected)");
      rc = -1;
    } else if (zpak::load_chunk(reader, k, work, plain) != plain) {
      std::fprintf(stderr, "Decompression error at chunk %u", k);
      rc = -1;
    } else if (plain > 0 && std::fwrite(work, plain, 1, out) != 1) {
      rc = -1;
    }
  }
  // Standard output is flushed, never closed: the process goes on writing to it.
  if (out != nullptr && (to_stdout ? std::fflush(out) : std::fclose(out)) != 0 && rc == 0) rc = -1;
  std::free(work);
  zpak_close(reader);
  return rc;
}

}  // extern "C"

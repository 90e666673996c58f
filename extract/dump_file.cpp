// Packet files of an extraction: the check, open, record reads and close of plain and compressed
// files.
#include "dump_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tvx/bytes.h>

#include "extract_log.h"
#include "zpak_reader.h"

namespace {

using zpak::kDebug;
using zpak::kError;
using zpak::kWarning;
using zpak::log;

// The window holds the largest record a plain file may have, behind up to 1 MiB of readahead.
constexpr size_t kWindowCapacity = (1u << 20) + ZPAK_RECORD_HEADER_SIZE + zpak::kMaxPlainCaplen;
// Readahead after a jump (records the index skipped): small, since the next wanted record may be
// far; it doubles while records are read one after the other.
constexpr size_t kMinReadahead = 16384;

bool ends_with(const char* name, const char* suffix) {
  const size_t n = std::strlen(name), s = std::strlen(suffix);
  return n >= s && std::memcmp(name + n - s, suffix, s) == 0;
}

// Makes bytes [offset, offset + need) of the plain file available in the window; NULL when they
// cannot be read in full (a file that shrank since it was checked). A read is at most
// kWindowCapacity bytes and never passes the checked size, which open_plain sized the window by.
const uint8_t* window_at(dump_file* f, uint64_t offset, size_t need) {
  if (offset >= f->window_start && offset + need <= f->window_start + f->window_len)
    return f->window + (offset - f->window_start);
  const bool streaming = f->window_len > 0 && offset >= f->window_start &&
                         offset <= f->window_start + f->window_len + f->readahead;
  f->readahead = streaming ? std::min(f->readahead * 2, kWindowCapacity) : kMinReadahead;
  const size_t length = static_cast<size_t>(std::min<uint64_t>(std::max(need, f->readahead), f->size - offset));
  f->window_len = 0;
  if (length < need || length > f->window_capacity || !zpak::pread_full(f->fd, f->window, length, offset))
    return nullptr;
  f->window_start = offset;
  f->window_len = length;
  return f->window;
}

int read_plain_record(dump_file* f, const zpak_record_header** record, const uint8_t** data) {
  const uint64_t at = f->offset;
  if (at > f->size || f->size - at < ZPAK_RECORD_HEADER_SIZE) return -1;
  const uint8_t* header = window_at(f, at, ZPAK_RECORD_HEADER_SIZE);
  if (header == nullptr) return -1;
  const uint32_t caplen = f->host32(tvx::load_host<uint32_t>(header + 8));
  if (caplen > zpak::kMaxPlainCaplen) {
    log(kError, "Error: invalid captured length %u in %s [offset: %lu]\n", caplen, f->path,
        static_cast<unsigned long>(at));
    return -1;
  }
  const size_t length = ZPAK_RECORD_HEADER_SIZE + caplen;
  if (f->size - at < length) return -1;
  const uint8_t* whole = window_at(f, at, length);
  if (whole == nullptr) return -1;
  *record = reinterpret_cast<const zpak_record_header*>(whole);
  *data = whole + ZPAK_RECORD_HEADER_SIZE;
  return 0;
}

// The pcap global header tells the byte order and precision of every record.
bool take_pcap_header(dump_file* f) {
  const uint32_t magic = tvx::load_host<uint32_t>(f->pcap_header);
  if (!zpak_pcap_magic_known(magic)) {
    log(kError, "Error: %s is not a pcap file [magic: 0x%08x]\n", f->path, magic);
    return false;
  }
  f->swapped = zpak_pcap_magic_swapped(magic) ? 1 : 0;
  f->nanosecond = zpak_pcap_magic_nanosecond(magic) ? 1 : 0;
  return true;
}

int open_compressed(dump_file* f) {
  f->reader = zpak_open(f->path, ZPAK_MODE_INTERNAL);
  if (f->reader == nullptr) {
    const int code = errno;
    log(kError, "Error: unable to read file %s [%s]\n", f->path, std::strerror(code < 0 ? -code : code));
    errno = code;
    return code < 0 ? code : -1;
  }
  zpak_read_header(f->reader, f->pcap_header);
  const zpak_record_header* record;
  const uint8_t* data;
  int rc = take_pcap_header(f) ? zpak_read_at(f->reader, ZPAK_PCAP_HEADER_SIZE, &record, &data) : -2;
  if (rc < 0) {
    if (rc != -2) log(kError, "Error: zpak_read_at() failed (%d)\n", rc);
    zpak_close(f->reader);
    f->reader = nullptr;
    errno = ESPIPE;
    return rc;
  }
  return 0;
}

int close_plain(dump_file* f, int code, int rc) {
  close(f->fd);
  f->fd = -1;
  errno = code;
  return rc;
}

int open_plain(dump_file* f) {
  f->fd = open(f->path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0) {
    const int code = errno;
    log(kError, "Error: unable to read file %s [%s]\n", f->path, std::strerror(code));
    errno = code;
    return -1;
  }
  // The file checked by name may have been replaced since.
  struct stat st;
  if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log(kError, "Error: unable to read file %s [%s]\n", f->path, std::strerror(EINVAL));
    return close_plain(f, EINVAL, -1);
  }
  // No read of the window passes the end of the file: a small file needs no more window than its
  // size, and an extraction of small files holds no megabyte it cannot use.
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(kWindowCapacity, f->size));
  if (f->window_capacity < capacity) {
    std::free(f->window);
    f->window = static_cast<uint8_t*>(std::malloc(capacity));
    f->window_capacity = f->window != nullptr ? capacity : 0;
  }
  if (f->window == nullptr) {
    log(kWarning, "Warning: Not enough memory [len: %u bytes]\n", static_cast<unsigned>(capacity));
    return close_plain(f, ENOMEM, -2);
  }
  if (!zpak::pread_full(f->fd, f->pcap_header, sizeof f->pcap_header, 0)) {
    log(kError, "Error: unable to read file %s [%s]\n", f->path, std::strerror(EIO));
    return close_plain(f, EIO, -2);
  }
  if (!take_pcap_header(f)) return close_plain(f, EINVAL, -2);
  f->window_len = 0;
  f->readahead = kMinReadahead;
  return 0;
}

}  // namespace

dump_file::~dump_file() {
  zpak::pcap_file_close(this);
  std::free(window);
}

namespace zpak {

int pcap_file_check(dump_file* f) {
  struct stat st;
  if (stat(f->path, &st) != 0) {
    log(kDebug, "Debug: %s no longer available: %s\n", f->path, std::strerror(errno));
    errno = ENOENT;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    log(kError, "Error: %s is not a regular file\n", f->path);
    errno = EINVAL;
    return -1;
  }
  if (ends_with(f->path, ".pcap")) {
    f->compressed = 0;
    f->size = static_cast<uint64_t>(st.st_size);
  } else if (ends_with(f->path, ".zpak")) {
    f->compressed = 1;
    const int64_t size = pcap_file_size(f->path);
    if (size <= 0) {
      log(kError, "Error: failure reading file size for %s (%ld)\n", f->path, static_cast<long>(size));
      errno = ESPIPE;
      return -1;
    }
    f->size = static_cast<uint64_t>(size);
    log(kDebug, "Debug: Found compressed PCAP file %s\n", f->path);
  } else {
    log(kError, "Error: unknown file extension %s\n", f->path);
    errno = EINVAL;
    return -1;
  }
  if (f->size <= 23) {
    log(kWarning, "Warning: empty PCAP file %s (%ld)\n", f->path, static_cast<long>(f->size));
    errno = ENODATA;
    return -1;
  }
  return 0;
}

int pcap_file_open(dump_file* f) {
  f->digests_inspected = f->packets_extracted = f->bytes_extracted = 0;
  f->finished = {};
  gettimeofday(&f->started, nullptr);
  f->offset = ZPAK_PCAP_HEADER_SIZE;
  return f->compressed ? open_compressed(f) : open_plain(f);
}

int pcap_read_packet(dump_file* f, const zpak_record_header** record, const uint8_t** data) {
  if (!f->compressed) return read_plain_record(f, record, data);
  const int rc = zpak_read_at(f->reader, f->offset, record, data);
  if (rc < 0) log(kError, "Error: zpak_read_at(%s, %lu) failed (%d)\n", f->path, static_cast<unsigned long>(f->offset), rc);
  return rc;
}

uint64_t record_time_ns(const dump_file* f, const zpak_record_header* record) {
  const uint64_t frac = f->host32(record->ts_frac);
  return uint64_t{f->host32(record->ts_sec)} * 1000000000u + (f->nanosecond ? frac : frac * 1000u);
}

void pcap_file_close(dump_file* f) {
  if (!f->is_open()) return;
  gettimeofday(&f->finished, nullptr);
  const unsigned long msec = static_cast<unsigned long>(tv2msec(f->finished) - tv2msec(f->started));
  if (!settings.index_scan_only) {
    log(kDebug,
        "Debug: Stats for %s [%ld bytes] [processed in %lu msec] [%lu digests inspected] [%lu packets extracted] "
        "[%lu bytes extracted]\n",
        f->path, static_cast<long>(f->size), msec, static_cast<unsigned long>(f->digests_inspected),
        static_cast<unsigned long>(f->packets_extracted), static_cast<unsigned long>(f->bytes_extracted));
  } else if (logging(kIndexStats)) {
    std::printf("Stats for %s.idx [%ld bytes] [processed in %lu msec] [%lu digests inspected]\n", f->path,
                static_cast<long>(f->size), msec, static_cast<unsigned long>(f->digests_inspected));
  }
  if (f->reader != nullptr) zpak_close(f->reader);
  if (f->fd >= 0) close(f->fd);
  f->reader = nullptr;
  f->fd = -1;
  f->window_len = 0;
}

}  // namespace zpak

// The one-file extraction: the matching packets of a single packet file, without time bounds.
#include <cerrno>
#include <cstdio>
#include <new>

#include "dump_file.h"
#include "index_file.h"
#include "packet_match.h"
#include "zpak_extract.h"

// State of one one-file extraction; index_open tells zpak_extract_next whether to hand the index
// to the matcher, and the index_file member frees its own record block when the handle is deleted.
struct zpak_extract {
  dump_file file;
  index_file index;
  extract_filter filter;
  bool index_open = false;
};

namespace {

// Copies text into a path buffer; false when it does not fit.
bool set_path(char (&path)[zpak::kPathSize], const char* text) {
  // snprintf returns the full length of text, so a result equal to or above the buffer size means
  // the copy was cut short.
  const int n = std::snprintf(path, sizeof path, "%s", text);
  return n >= 0 && static_cast<size_t>(n) < sizeof path;
}

// Deletes the partly built handle, then reports code through errno and a null result.
zpak_extract* fail(zpak_extract* handle, int code) {
  delete handle;
  errno = code;
  return nullptr;
}

}  // namespace

extern "C" {

zpak_extract* zpak_extract_open(const char* path, const char* index_path, fexa_tree_t* tree, struct bpf_program* bpf,
                                uint8_t bpf_required) {
  // A tree is decided from the index, so it is refused without an index path.
  if (path == nullptr || (tree != nullptr && index_path == nullptr)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* handle = new (std::nothrow) zpak_extract;
  if (handle == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!set_path(handle->file.path, path) || (tree != nullptr && !set_path(handle->index.path, index_path)))
    return fail(handle, ENAMETOOLONG);
  // The file check comes before the index, whose open compares the index's recorded size with
  // file->size.
  if (zpak::pcap_file_check(&handle->file) != 0) return fail(handle, errno);
  if (tree != nullptr) {
    // Zero begin and end skip the index's time-span test, since a one-file extraction has no time
    // bounds.
    if (zpak::index_file_open(&handle->index, &handle->file, 0, 0, nullptr, tree) != 0) return fail(handle, errno);
    handle->index_open = true;
  }
  if (zpak::pcap_file_open(&handle->file) != 0) return fail(handle, errno);
  handle->filter = extract_filter(tree, bpf, bpf_required);
  return handle;
}

const uint8_t* zpak_extract_header(zpak_extract* handle) { return handle->file.pcap_header; }

int zpak_extract_next(zpak_extract* handle, const zpak_record_header** record, const uint8_t** data) {
  extracted_packet packet;
  // Zero time bounds again: every record of the file is a candidate.
  if (zpak::pcap_next_packet_match(&handle->file, handle->index_open ? &handle->index : nullptr, 0, 0,
                                   &handle->filter, &packet) != 1) {
    *record = nullptr;
    *data = nullptr;
    return 0;
  }
  *record = packet.record;
  *data = reinterpret_cast<const uint8_t*>(packet.record) + ZPAK_RECORD_HEADER_SIZE;
  // A matching record of captured length 0 returns 0 with *record set, so callers tell the end by
  // the null pointers.
  return static_cast<int>(packet.caplen);
}

int pcap_read_packet_match(zpak_extract* handle, extracted_packet* packet) {
  dump_file& f = handle->file;
  const zpak_record_header* record;
  const uint8_t* data;
  // Reading stops once the offset reaches the file's size.
  if (f.offset >= f.size || zpak::pcap_read_packet(&f, &record, &data) != 0) return 0;
  packet->record = record;
  packet->caplen = f.host32(record->caplen);
  packet->ts_ns = zpak::record_time_ns(&f, record);
  f.packets_extracted++;
  // The statistics count the record header too: a captured length of 60 adds 76 bytes.
  f.bytes_extracted += uint64_t{packet->caplen} + ZPAK_RECORD_HEADER_SIZE;
  return 1;
}

void zpak_extract_close(zpak_extract* handle) { delete handle; }

}  // extern "C"

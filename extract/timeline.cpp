// The timeline extraction: the slot directories of a dump between two times, the packet files of
// each slot in epochsort order, and the matching packets of each file.
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "dump_file.h"
#include "extract_log.h"
#include "index_file.h"
#include "packet_match.h"
#include "zpak_extract.h"

namespace {

using zpak::kDebug;
using zpak::kError;
using zpak::kInfo;
using zpak::kPathSize;
using zpak::kPermissions;
using zpak::log;

constexpr time_t kSlotSeconds = 600;
constexpr size_t kSlotSuffix = sizeof "/YYYY/MM/DD/hh/mm" - 1;

// The local times of the slots scanned during the last day. When local time falls back, a later
// slot gets the name of one scanned already, and scanning that directory again would return its
// packets twice.
class RecentSlots {
 public:
  bool seen(uint64_t key) const {
    for (size_t i = 0; i < count_; i++)
      if (keys_[i] == key) return true;
    return false;
  }
  void add(uint64_t key) {
    keys_[next_] = key;
    next_ = (next_ + 1) % keys_.size();
    if (count_ < keys_.size()) count_++;
  }

 private:
  std::array<uint64_t, 24 * 3600 / kSlotSeconds> keys_{};
  size_t next_ = 0, count_ = 0;
};

uint64_t local_key(const tm& t) {
  return static_cast<uint64_t>(static_cast<uint32_t>(t.tm_year)) << 32 | uint64_t{static_cast<uint8_t>(t.tm_mon)} << 24 |
         uint64_t{static_cast<uint8_t>(t.tm_mday)} << 16 | uint64_t{static_cast<uint8_t>(t.tm_hour)} << 8 |
         static_cast<uint8_t>(t.tm_min);
}

bool ends_with(const char* name, size_t length, const char* suffix) {
  const size_t s = std::strlen(suffix);
  return length >= s && std::memcmp(name + length - s, suffix, s) == 0;
}

// The entries of a slot directory worth a look: packet files, not hidden, longer than 3.
int is_packet_file(const struct dirent* entry) {
  const char* name = entry->d_name;
  const size_t length = std::strlen(name);
  if (name[0] == '.' || length <= 3) return 0;
  return ends_with(name, length, ".pcap") || ends_with(name, length, ".zpak");
}

// The two leading dot-separated fields of a name, where it has them as epochsort wants them.
bool leading_numbers(const char* name, int32_t* first, int32_t* second) {
  const char* dot1 = std::strchr(name, '.');
  if (dot1 == nullptr || dot1 == name) return false;
  const char* dot2 = std::strchr(dot1 + 1, '.');
  if (dot2 == nullptr || dot2 == dot1 + 1) return false;
  *first = static_cast<int32_t>(std::strtoll(name, nullptr, 10));
  *second = static_cast<int32_t>(std::strtoll(dot1 + 1, nullptr, 10));
  return true;
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

struct timeline_extract {
  char root[kPathSize] = "";
  time_t begin = 0, end = 0;
  extract_filter filter;
  time_t slot = 0;  // start of the next slot to scan
  bool slots_done = false;
  char slot_dir[kPathSize] = "";
  struct dirent** entries = nullptr;
  int entry_count = 0;
  int next_entry = 0;
  dump_file file;
  index_file index;
  extracted_packet packet{};
  uint8_t in_slot = 0, file_open = 0, index_open = 0;
  RecentSlots recent;

  ~timeline_extract() { release_entries(); }

  void release_entries() {
    for (int i = next_entry; i < entry_count; i++) std::free(entries[i]);
    std::free(entries);
    entries = nullptr;
    entry_count = next_entry = 0;
  }
};

namespace {

// Formats the slot directory of t into slot_dir; false when its local time is not known or the
// name is too long (years past 9999).
bool format_slot(timeline_extract* h, time_t t, tm* local) {
  if (localtime_r(&t, local) == nullptr) return false;
  const int n = std::snprintf(h->slot_dir, sizeof h->slot_dir, "%s/%04u/%02u/%02u/%02u/%02u", h->root,
                              static_cast<unsigned>(local->tm_year + 1900), static_cast<unsigned>(local->tm_mon + 1),
                              static_cast<unsigned>(local->tm_mday), static_cast<unsigned>(local->tm_hour),
                              static_cast<unsigned>(local->tm_min));
  return n > 0 && static_cast<size_t>(n) < sizeof h->slot_dir;
}

// After a missing slot directory: when its year, month, day or hour directory is missing too, no
// slot up to the next year, month, day or hour can exist, and the walk moves on to it. A range of
// years thus costs a look per missing year, not one per ten minutes.
void skip_missing_parents(timeline_extract* h, const tm& local) {
  const size_t root_length = std::strlen(h->root);
  char parent[kPathSize];
  for (int level = 0; level < 4; level++) {  // year, month, day, hour
    const size_t length = root_length + 5 + 3 * static_cast<size_t>(level);
    std::memcpy(parent, h->slot_dir, length);
    parent[length] = '\0';
    if (access(parent, F_OK) == 0) continue;
    if (errno != ENOENT) return;
    tm next = local;
    next.tm_min = next.tm_sec = 0;
    if (level <= 2) next.tm_hour = 0;
    if (level <= 1) next.tm_mday = 1;
    if (level == 0) next.tm_mon = 0;
    int* unit[] = {&next.tm_year, &next.tm_mon, &next.tm_mday, &next.tm_hour};
    (*unit[level])++;
    next.tm_isdst = -1;
    const time_t start = mktime(&next);
    if (start == static_cast<time_t>(-1)) return;
    const time_t slot = start - ((start % kSlotSeconds) + kSlotSeconds) % kSlotSeconds;
    if (slot > h->slot) h->slot = slot;
    return;
  }
}

// Moves to the next slot directory with packet files: 1, or 0 when the range is exhausted or the
// dump cannot be read.
int timeline_next_slotdir(timeline_extract* h) {
  // The slot that starts at the last second of the range holds packets of that second.
  while (!h->slots_done && h->slot <= h->end) {
    const time_t slot = h->slot;
    if (h->end - slot < kSlotSeconds)
      h->slots_done = true;
    else
      h->slot += kSlotSeconds;
    tm local;
    if (!format_slot(h, slot, &local)) {
      h->slots_done = true;
      break;
    }
    const uint64_t key = local_key(local);
    if (h->recent.seen(key)) {
      log(kInfo, "Info: %s scanned already\n", h->slot_dir);
      continue;
    }
    h->recent.add(key);
    log(kInfo, "Info: Scanning %s..\n", h->slot_dir);
    const int n = scandir(h->slot_dir, &h->entries, is_packet_file, epochsort);
    const int error = errno;
    if (n > 0) {
      h->entry_count = n;
      h->next_entry = 0;
      log(kDebug, "Debug: Begin timeline: %s\n", h->slot_dir);
      return 1;
    }
    h->entries = nullptr;
    if (n < 0 && error == EACCES) {
      log(kPermissions, "Unable to read %s, please check application permissions\n", h->slot_dir);
      h->slots_done = true;
      return 0;
    }
    log(kInfo, "Info: No matching indexes found on %s\n", h->slot_dir);
    if (n < 0 && error == ENOENT) skip_missing_parents(h, local);
  }
  log(kDebug, "Debug: End timeline: %s\n", h->root);
  return 0;
}

// Sets the paths of the slot's next packet file and its index: 1, or 0 when none is left.
int timeline_slotdir_next_pcap(timeline_extract* h) {
  while (h->next_entry < h->entry_count) {
    struct dirent* entry = h->entries[h->next_entry++];
    const int n = std::snprintf(h->file.path, sizeof h->file.path, "%s/%s", h->slot_dir, entry->d_name);
    const int m = std::snprintf(h->index.path, sizeof h->index.path, "%s.idx", h->file.path);
    const bool fits = n > 0 && static_cast<size_t>(n) < kPathSize && m > 0 && static_cast<size_t>(m) < kPathSize;
    if (!fits) log(kError, "Error: path too long, skipping %s/%s\n", h->slot_dir, entry->d_name);
    std::free(entry);
    if (fits) {
      log(kInfo, "Info: Evaluating %s\n", h->file.path);
      return 1;
    }
  }
  h->release_entries();
  return 0;
}

// 0 with a checked packet file, 1 when the slot is exhausted, 2 when the file failed its check.
int timeline_next_pcap(timeline_extract* h) {
  if (!timeline_slotdir_next_pcap(h)) return 1;
  if (zpak::pcap_file_check(&h->file) != 0) return 2;
  log(kInfo, "Info: Reading PCAP %s\n", h->file.path);
  return 0;
}

void close_file(timeline_extract* h) {
  zpak::pcap_file_close(&h->file);
  zpak::index_file_close(&h->index);
  h->index_open = 0;
  h->file_open = 0;
}

// The next matching packet of the open file: 1, or 0 when the file is done (and closed).
int pcap_extract_next_packet(timeline_extract* h) {
  if (zpak::pcap_next_packet_match(&h->file, h->index_open ? &h->index : nullptr, h->begin, h->end, &h->filter,
                                   &h->packet) != 1) {
    close_file(h);
    return 0;
  }
  if (!zpak::settings.files_list_only) return 1;
  char target[kPathSize];
  const ssize_t n = readlink(h->file.path, target, sizeof target - 1);
  if (n < 0) {
    log(kInfo, "Info: Unable to find symlinked file %s\n", h->file.path);
  } else {
    target[n] = '\0';
    std::printf("%s\n", target);
  }
  close_file(h);
  return 0;
}

int timeline_next_packet_match(timeline_extract* h) {
  for (;;) {
    if (!h->in_slot) {
      if (!timeline_next_slotdir(h)) return 0;
      h->in_slot = 1;
      h->file_open = 0;
    }
    if (h->file_open) {
      if (pcap_extract_next_packet(h)) return 1;
    }
    const int next = timeline_next_pcap(h);
    if (next == 1) {
      h->in_slot = 0;
      continue;
    }
    if (next == 2) continue;

    int out_of_range = 0;
    h->index_open = zpak::index_file_open(&h->index, &h->file, h->begin, h->end, &out_of_range, h->filter.tree) == 0;
    const int index_error = errno;
    if (!h->index_open) {
      if (out_of_range) {
        log(kInfo, "Info: PCAP out of specified time interval, skipping");
        continue;
      }
      if (h->filter.tree != nullptr && index_error == 0) continue;  // its bitmaps rule every packet out
      // A missing or unreadable index costs speed, not packets: the program decides each one.
      // Only a filter the program cannot express leaves nothing to decide them with.
      if (h->filter.tree != nullptr && h->filter.bpf == nullptr) {
        log(kInfo, "Info: filter specified but index file %s not available, skipping PCAP\n", h->index.path);
        continue;
      }
    }
    if (zpak::pcap_file_open(&h->file) < 0) {
      log(kInfo, "Info: Error reading PCAP");
      zpak::index_file_close(&h->index);
      h->index_open = 0;
      continue;
    }
    h->file_open = 1;
  }
}

}  // namespace

extern "C" {

int epochsort(const struct dirent** a, const struct dirent** b) {
  const char* x = (*a)->d_name;
  const char* y = (*b)->d_name;
  int32_t x1, x2, y1, y2;
  if (leading_numbers(x, &x1, &x2) && leading_numbers(y, &y1, &y2)) {
    if (x1 != y1) return x1 < y1 ? -1 : 1;
    if (x2 != y2) return x2 < y2 ? -1 : 1;
    return 0;
  }
  return sign(std::strcmp(x, y));
}

timeline_extract* timeline_extract_open(const char* root, time_t begin, time_t end, fexa_tree_t* tree,
                                        struct bpf_program* bpf, uint8_t bpf_required) {
  if (root == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (access(root, R_OK) != 0) return nullptr;
  size_t length = std::strlen(root);
  if (length > 1 && root[length - 1] == '/') length--;
  if (length + kSlotSuffix >= kPathSize) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  auto* h = new (std::nothrow) timeline_extract;
  if (h == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(h->root, root, length);
  h->root[length] = '\0';
  h->begin = begin;
  h->end = end;
  h->slot = begin - ((begin % kSlotSeconds) + kSlotSeconds) % kSlotSeconds;
  h->filter = extract_filter(tree, bpf, bpf_required);
  return h;
}

int timeline_extract_next(timeline_extract* h, const zpak_record_header** record, const uint8_t** data,
                          uint64_t* ts_ns) {
  if (!timeline_next_packet_match(h)) {
    *record = nullptr;
    *data = nullptr;
    return 0;
  }
  *record = h->packet.record;
  *data = reinterpret_cast<const uint8_t*>(h->packet.record) + ZPAK_RECORD_HEADER_SIZE;
  if (ts_ns != nullptr) *ts_ns = h->packet.ts_ns;
  return static_cast<int>(h->packet.caplen);
}

const uint8_t* timeline_extract_header(timeline_extract* h) { return h->file.is_open() ? h->file.pcap_header : nullptr; }

void timeline_extract_close(timeline_extract* h) { delete h; }

}  // extern "C"

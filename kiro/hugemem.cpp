// Hugepage memory: mount lookup, mapped hugepage files under a shared lock, the stale-file sweep
// and physical page addresses.
#include "hugemem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kiro_log.h"

namespace tvx::kiro {
namespace {

constexpr uint64_t kOneGiB = 1ull << 30;
constexpr const char* kClusterFilePrefix = "tarvex_kiro_";

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct LineReader {
  char* line = nullptr;
  size_t cap = 0;
  ~LineReader() { std::free(line); }
  bool next(FILE* f) { return ::getline(&line, &cap, f) >= 0; }
};

const char* skip_blanks(const char* p) {
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

// An unsigned number with automatic base; false on a minus sign or no digits.
bool read_unsigned(const char* text, uint64_t* value, const char** end) {
  const char* p = skip_blanks(text);
  if (*p == '-') return false;
  char* stop = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(p, &stop, 0);
  if (stop == p || errno != 0) return false;
  *value = v;
  if (end) *end = stop;
  return true;
}

// The mount point as the kernel writes it in /proc/mounts, with \040-style escapes undone.
std::string unescape_mount_field(const char* field) {
  std::string out;
  for (const char* p = field; *p; p++) {
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
      out += char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

// A mount point as given by the caller, compared without its trailing slashes.
std::string without_trailing_slash(const char* path) {
  std::string s(path);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool build_path(const char* mount_point, const char* file_name, char* out, size_t size) {
  int n = std::snprintf(out, size, "%s/%s", mount_point, file_name);
  return n > 0 && size_t(n) < size;
}

// A file name must name a file inside the mount, not a path elsewhere.
bool plain_file_name(const char* name) {
  return *name && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the path still names the file open at fd (a sweep or a release may have deleted it
// between our open and our lock).
bool path_names_fd(const char* path, int fd) {
  struct stat by_path, by_fd;
  return ::lstat(path, &by_path) == 0 && ::fstat(fd, &by_fd) == 0 && same_file(by_path, by_fd);
}

hugetlb_handle* new_handle(const char* mount_point, const char* file_name, uint32_t page_count, uint64_t page_size) {
  auto* h = static_cast<hugetlb_handle*>(std::calloc(1, sizeof(hugetlb_handle)));
  if (!h) {
    log_error("error in memory allocation");
    return nullptr;
  }
  h->fd = -1;
  h->page_size = page_size;
  h->page_count = page_count;
  h->mount_point = ::strdup(mount_point);
  h->file_name = ::strdup(file_name);
  if (!h->mount_point || !h->file_name) {
    log_error("error in memory allocation");
    std::free(h->mount_point);
    std::free(h->file_name);
    std::free(h);
    return nullptr;
  }
  return h;
}

void free_handle(hugetlb_handle* h) {
  std::free(h->mount_point);
  std::free(h->file_name);
  std::free(h);
}

// A file left behind at the path by a process that is gone: regular, ours, and held by nobody.
// It is deleted so that the caller can create its own in its place.
bool remove_stale_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool removed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && path_names_fd(path, fd))
    removed = ::unlink(path) == 0;
  ::close(fd);
  return removed;
}

// Opens the file under the shared lock and maps it. With `create` the file is made here,
// exclusively and for the owner only; otherwise it must exist and be large enough already.
hugetlb_handle* map_hugepages(const char* mount_point, const char* file_name, uint32_t page_count,
                              uint64_t page_size, bool create) {
  if (!mount_point || page_count == 0 || page_size == 0) return nullptr;
  if (!file_name) file_name = "";
  hugetlb_handle* h = new_handle(mount_point, file_name, page_count, page_size);
  if (!h) return nullptr;

  const uint64_t len = uint64_t(page_count) * page_size;
  char path[PATH_MAX];
  bool created = false;
  int fd = -1;
  if (!plain_file_name(file_name) || !build_path(mount_point, file_name, path, sizeof(path)) ||
      page_size > UINT64_MAX / page_count) {
    errno = EINVAL;
    log_error("error opening %s/%s: %s", mount_point, file_name, std::strerror(errno));
    goto fail;
  }
  if (create) {
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && remove_stale_file(path))
      fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    created = fd >= 0;
  } else {
    fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    log_error("error opening %s: %s", path, std::strerror(errno));
    goto fail;
  }
  if (::flock(fd, LOCK_SH) != 0 || !path_names_fd(path, fd)) {
    log_error("error locking hugepage");
    goto fail;
  }
  if (!create) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < len) {
      log_error("error mmap'ing hugepage %s: %s", path, std::strerror(EINVAL));
      goto fail;
    }
  }
  h->addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (h->addr == MAP_FAILED) {
    h->addr = nullptr;
    log_error("error mmap'ing hugepage %s: %s", path, std::strerror(errno));
    goto fail;
  }
  h->fd = fd;
  return h;

fail:
  // A file this call created is nobody else's: it goes again (unless the name is someone else's by now).
  if (created && path_names_fd(path, fd)) ::unlink(path);
  if (fd >= 0) ::close(fd);
  log_error("error mmap'ing %u hugepages of %lu KB", page_count, (unsigned long)(page_size >> 10));
  free_handle(h);
  return nullptr;
}

// Mappings of the file (device, inode) in every process's maps.
int count_mappings(dev_t dev, ino_t ino) {
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    log_error("cannot open /proc directory");
    return -1;
  }
  int count = 0;
  LineReader reader;
  while (struct dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char maps[sizeof(e->d_name) + 16];
    std::snprintf(maps, sizeof(maps), "/proc/%s/maps", e->d_name);
    File f(std::fopen(maps, "re"));
    if (!f) continue;
    while (reader.next(f.get()))
      if (maps_line_names(reader.line, dev, ino)) count++;
  }
  ::closedir(proc);
  return count;
}

}  // namespace

void parse_meminfo(FILE* meminfo, uint64_t* page_size, uint32_t* free_pages) {
  *page_size = 0;
  *free_pages = 0;
  bool seen_size = false, seen_free = false;
  LineReader reader;
  while (!(seen_size && seen_free) && reader.next(meminfo)) {
    if (std::strncmp(reader.line, "Hugepagesize:", 13) == 0) {
      *page_size = __strsize_to_u64(reader.line + 13);
      seen_size = true;
    } else if (std::strncmp(reader.line, "HugePages_Free:", 15) == 0) {
      uint64_t v;
      *free_pages = read_unsigned(reader.line + 15, &v, nullptr) && v <= UINT32_MAX ? uint32_t(v) : 0;
      seen_free = true;
    }
  }
}

int find_hugetlbfs_mount(FILE* mounts, const char* wanted, uint64_t* page_size, std::string* found) {
  const std::string want = wanted ? without_trailing_slash(wanted) : std::string();
  LineReader reader;
  while (reader.next(mounts)) {
    char* save = nullptr;
    char* fields[4];
    int n = 0;
    for (char* tok = ::strtok_r(reader.line, " \t\n", &save); tok && n < 4; tok = ::strtok_r(nullptr, " \t\n", &save))
      fields[n++] = tok;
    if (n < 4 || std::strncmp(fields[2], "hugetlbfs", 9) != 0) continue;
    std::string mount = unescape_mount_field(fields[1]);
    if (wanted && mount != want) continue;
    uint64_t size = *page_size;
    if (const char* opt = std::strstr(fields[3], "pagesize=")) {
      uint64_t v = __strsize_to_u64(opt + 9);
      if (v == kOneGiB) continue;
      size = v;
    }
    *page_size = size;
    *found = mount;
    return 0;
  }
  return -1;
}

uint32_t free_hugepages(const char* mount_point, uint64_t page_size, uint64_t meminfo_page_size,
                        uint32_t meminfo_free) {
  // The meminfo count is of the default page size only; a mount of another size has its own pool.
  uint64_t free_pages = page_size == meminfo_page_size ? meminfo_free : 0;
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/kernel/mm/hugepages/hugepages-%" PRIu64 "kB/free_hugepages", page_size >> 10);
  if (File f{std::fopen(path, "re")}) {
    uint64_t v;
    if (std::fscanf(f.get(), "%" SCNu64, &v) == 1) free_pages = v;
  }
  // A mount with a size limit may grow only by what is left of it.
  struct statvfs vfs;
  if (mount_point && ::statvfs(mount_point, &vfs) == 0 && vfs.f_blocks > 0 && vfs.f_bsize == page_size &&
      vfs.f_bfree < free_pages)
    free_pages = vfs.f_bfree;
  return free_pages > UINT32_MAX ? UINT32_MAX : uint32_t(free_pages);
}

bool maps_line_names(const char* line, dev_t dev, ino_t ino) {
  unsigned major, minor;
  unsigned long long inode;
  if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3) return false;
  return ::makedev(major, minor) == dev && inode == ino;
}

bool is_cluster_file_name(const char* name) {
  const size_t prefix = std::strlen(kClusterFilePrefix);
  if (std::strncmp(name, kClusterFilePrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  size_t n = std::strlen(digits);
  if (n == 0 || n > 10 || (n > 1 && digits[0] == '0')) return false;
  for (size_t i = 0; i < n; i++)
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return false;
  return std::strtoull(digits, nullptr, 10) <= UINT32_MAX;
}

hugetlb_handle* hugetlb_attach(const char* mount_point, const char* file_name, uint32_t page_count,
                               uint64_t page_size) {
  return map_hugepages(mount_point, file_name, page_count, page_size, false);
}

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

uint64_t __strsize_to_u64(const char* text) {
  uint64_t v;
  const char* end;
  if (!text || !read_unsigned(text, &v, &end)) return 0;
  end = skip_blanks(end);
  unsigned shift = 0;
  switch (*end) {
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
  }
  if (shift && v > (UINT64_MAX >> shift)) return 0;  // a size beyond 64 bits is no size
  return v << shift;
}

int hugetlb_info(char** mount_point, uint64_t* page_size, uint32_t* free_pages) {
  *page_size = 0;
  *free_pages = 0;
  uint64_t meminfo_size;
  uint32_t meminfo_free;
  {
    File meminfo(std::fopen("/proc/meminfo", "re"));
    if (!meminfo) return -1;
    parse_meminfo(meminfo.get(), &meminfo_size, &meminfo_free);
  }
  if (meminfo_size == 0) {
    log_error("error retrieving hugepages info");
    return -1;
  }
  File mounts(std::fopen("/proc/mounts", "re"));
  if (!mounts) {
    log_error("error retrieving hugepages mountpoint info");
    return -1;
  }
  uint64_t size = meminfo_size;
  std::string found;
  if (find_hugetlbfs_mount(mounts.get(), *mount_point, &size, &found) != 0) return -1;
  if (!*mount_point) {
    *mount_point = ::strdup(found.c_str());
    if (!*mount_point) return -1;
  }
  *page_size = size;
  *free_pages = free_hugepages(found.c_str(), size, meminfo_size, meminfo_free);
  return 0;
}

hugetlb_handle* hugetlb_init(const char* mount_point, const char* file_name, uint32_t page_count, uint64_t page_size) {
  return map_hugepages(mount_point, file_name, page_count, page_size, true);
}

void hugetlb_destroy(hugetlb_handle* h) {
  if (!h) return;
  if (h->addr) {
    ::munmap(h->addr, size_t(uint64_t(h->page_count) * h->page_size));
    h->addr = nullptr;
    ::flock(h->fd, LOCK_UN);
    // Taken exclusively, the file is held by nobody else: the last holder deletes it. The path is
    // checked to be still ours, so a newer file of the same name is never deleted.
    if (::flock(h->fd, LOCK_EX | LOCK_NB) == 0) {
      char path[PATH_MAX];
      if (build_path(h->mount_point, h->file_name, path, sizeof(path)) && path_names_fd(path, h->fd) &&
          ::unlink(path) != 0)
        log_error("error unlink'ing %s: %s", path, std::strerror(errno));
      ::flock(h->fd, LOCK_UN);
    }
  }
  if (h->fd >= 0) ::close(h->fd);
  free_handle(h);
}

void hugetlb_cleanup(const char* mount_point) {
  if (!mount_point) return;
  DIR* dir = ::opendir(mount_point);
  if (!dir) {
    log_error("cannot open directory %s", mount_point);
    return;
  }
  while (struct dirent* e = ::readdir(dir)) {
    if (!is_cluster_file_name(e->d_name)) continue;
    char path[PATH_MAX];
    if (!build_path(mount_point, e->d_name, path, sizeof(path))) continue;
    struct stat st;
    if (::lstat(path, &st) != 0) {
      if (errno == ENOENT)
        log_error("file %s does not exis", path);
      else
        log_error("cannot stat file %s", path);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // In use when anyone holds its lock (every mapper does) or maps it (whatever its lock).
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && path_names_fd(path, fd) && count_mappings(st.st_dev, st.st_ino) == 0 &&
        ::unlink(path) != 0)
      log_error("error unlink'ing %s: %s", path, std::strerror(errno));
    ::close(fd);
  }
  ::closedir(dir);
}

uint64_t hugetlb_get_page_pa(hugetlb_handle* h, uint32_t page_index) {
  if (!h || !h->addr || page_index >= h->page_count) return 0;
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_error("error opening /proc/self/pagemap: %s", std::strerror(errno));
    return 0;
  }
  const uint64_t sys_page = uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t va = reinterpret_cast<uintptr_t>(h->addr) + uint64_t(page_index) * h->page_size;
  uint64_t entry = 0;
  uint64_t pa = 0;
  if (::lseek(fd, off_t(va / sys_page * 8), SEEK_SET) < 0) {
    log_error("error seek'ing /proc/self/pagemap: %s", std::strerror(errno));
  } else if (::read(fd, &entry, 8) != 8) {
    log_error("error reading /proc/self/pagemap: %s", std::strerror(errno));
  } else {
    pa = (entry & 0x7FFFFFFFFFFFFFull) * sys_page;
    if (pa == 0) log_error("error resolving hugepages physical address");
  }
  ::close(fd);
  return pa;
}

int hugetlb_check_all_pa(hugetlb_handle* h) {
  if (!h || !h->addr) return -1;
  const bool dbg = debug_on();
  if (dbg)
    std::printf("[TARVEX-KIRO][DEBUG] %u %ju MBytes pages allocated with va = %p pa = [", h->page_count,
                uintmax_t(h->page_size >> 20), h->addr);
  int rc = 0;
  for (uint32_t i = 0; i < h->page_count; i++) {
    uint64_t pa = hugetlb_get_page_pa(h, i);
    if (pa == 0) {
      if (dbg) std::printf(" -");
      rc = -1;
      break;
    }
    if (dbg) std::printf(" %ju%s", uintmax_t(pa), i + 1 < h->page_count ? "," : "");
  }
  if (dbg) std::printf(" ]\n");
  return rc;
}

}  // extern "C"

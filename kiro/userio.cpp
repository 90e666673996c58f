// uio memory regions.
#include "userio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kiro_log.h"

using tvx::kiro::log_error;

extern "C" {

uio_handle *uio_init(const char *path, uint64_t len) {
  if (!path || len == 0) return nullptr;
  auto *h = static_cast<uio_handle *>(std::calloc(1, sizeof(uio_handle)));
  if (!h) {
    log_error("error in memory allocation");
    return nullptr;
  }
  h->fd = -1;
  h->len = len;
  h->path = ::strdup(path);
  if (!h->path) {
    log_error("error in memory allocation");
    std::free(h);
    return nullptr;
  }
  const off_t region1 = off_t(::sysconf(_SC_PAGESIZE));
  h->fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (h->fd < 0) {
    log_error("error opening %s: %s", path, std::strerror(errno));
    uio_destroy(h);
    return nullptr;
  }
  // A device refuses a region longer than it has; a plain file would map it and fault on access
  // beyond its end, so its length is checked here.
  struct stat st;
  if (::fstat(h->fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_size < region1 || len > uint64_t(st.st_size - region1))) {
    log_error("error mmap'ing uio memory region %s (%ju bytes): %s", path, uintmax_t(len), std::strerror(EINVAL));
    uio_destroy(h);
    return nullptr;
  }
  void *p = ::mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED, h->fd, region1);
  if (p == MAP_FAILED) {
    log_error("error mmap'ing uio memory region %s (%ju bytes): %s", path, uintmax_t(len), std::strerror(errno));
    uio_destroy(h);
    return nullptr;
  }
  h->addr = p;
  return h;
}

void uio_destroy(uio_handle *h) {
  if (!h) return;
  if (h->addr) ::munmap(h->addr, size_t(h->len));
  if (h->fd >= 0) ::close(h->fd);
  std::free(h->path);
  std::free(h);
}

}  // extern "C"

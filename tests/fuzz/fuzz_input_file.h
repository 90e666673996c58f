// A fuzz input as a file: an anonymous memory file reached through its /proc path, for targets
// whose code under test opens files by name.
#pragma once

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

struct FuzzInputFile {
  int fd = -1;
  char path[64] = "";
  FuzzInputFile(const char *name, const uint8_t *data, size_t size) {
    fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  }
  ~FuzzInputFile() {
    if (fd >= 0) close(fd);
  }
  FuzzInputFile(const FuzzInputFile &) = delete;
  FuzzInputFile &operator=(const FuzzInputFile &) = delete;
};

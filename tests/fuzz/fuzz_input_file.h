// A fuzz input as a file, for the parsers that read files.
#ifndef TARVEX_FUZZ_INPUT_FILE_H
#define TARVEX_FUZZ_INPUT_FILE_H

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

/* The input as a file: an anonymous memory file reached through its /proc path. */
struct InputFile {
  int fd = -1;
  char path[64] = "";
  InputFile(const uint8_t *data, size_t size) {
    fd = memfd_create("fuzz_input", MFD_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  }
  ~InputFile() {
    if (fd >= 0) close(fd);
  }
};

#endif

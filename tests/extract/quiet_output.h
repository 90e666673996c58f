// Sends standard error (and optionally standard output) to /dev/null for the life of the object:
// the fuzz targets call code that prints on damaged input.
#pragma once

#include <fcntl.h>
#include <unistd.h>

class QuietOutput {
 public:
  explicit QuietOutput(bool also_stdout = false) {
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < (also_stdout ? 2 : 1); i++) {
      const int fd = i == 0 ? 2 : 1;
      saved_[i] = dup(fd);
      dup2(null_fd, fd);
    }
    close(null_fd);
  }
  ~QuietOutput() {
    for (int i = 0; i < 2; i++) {
      if (saved_[i] < 0) continue;
      dup2(saved_[i], i == 0 ? 2 : 1);
      close(saved_[i]);
    }
  }
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  int saved_[2] = {-1, -1};
};

// A packet typed in hexadecimal on standard input: any bytes must decode to exactly the pairs of
// hexadecimal digits they hold, never more than the buffer's size.
// Input: the first byte is the buffer size, the rest is what standard input carries.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apputils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int max_len = data[0];
  data++;
  size--;
  if (size > 32768) size = 32768;  // fits a pipe without a reader

  // What the input holds: its hexadecimal digits in pairs, a lone last digit dropped.
  std::vector<uint8_t> expected;
  int high = -1;
  for (size_t i = 0; i < size && int(expected.size()) < max_len; i++) {
    if (!isxdigit(data[i])) continue;
    const char digit[2] = {char(data[i]), 0};
    const int v = int(strtol(digit, nullptr, 16));
    if (high < 0) {
      high = v;
    } else {
      expected.push_back(uint8_t(high << 4 | v));
      high = -1;
    }
  }

  int fds[2];
  if (pipe(fds) != 0) abort();
  fcntl(fds[1], F_SETPIPE_SZ, 65536);
  if (size > 0 && write(fds[1], data, size) != ssize_t(size)) abort();
  close(fds[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);

  // Exactly max_len bytes, so that a write past the end is caught.
  auto *buf = static_cast<u_char *>(malloc(max_len > 0 ? size_t(max_len) : 1));
  const int n = read_packet_hex(buf, max_len);
  if (n != int(expected.size()) || (n > 0 && memcmp(buf, expected.data(), size_t(n)) != 0)) __builtin_trap();
  free(buf);

  dup2(saved, STDIN_FILENO);
  close(saved);
  return 0;
}

// Runs a libFuzzer entry point without libFuzzer: every file named on the command line (or every
// file of a named directory), then a fixed number of pseudo-random inputs, each in a buffer of
// exactly its own size so that AddressSanitizer catches any read past the end. A harness must
// leave descriptors 1 and 2 where it found them: what it sends away for the rest of the run takes
// every later report with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct OpenFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const OpenFile&) const = default;
};

OpenFile open_file(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

const OpenFile kOutput = open_file(1), kError = open_file(2);
// Where to complain when descriptor 2 is gone.
const int kErrorCopy = fcntl(2, F_DUPFD_CLOEXEC, 3);

void run_one(const std::vector<uint8_t>& bytes) {
  static unsigned long count = 0;
  auto* exact = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (!bytes.empty()) std::memcpy(exact, bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(exact, bytes.size());
  std::free(exact);
  count++;
  for (int fd : {1, 2}) {
    if (open_file(fd) == (fd == 1 ? kOutput : kError)) continue;
    char line[160];
    const int n = std::snprintf(line, sizeof line, "fuzz replay: descriptor %d points elsewhere after input %lu (%zu bytes)\n",
                                fd, count, bytes.size());
    const ssize_t written = kErrorCopy >= 0 ? write(kErrorCopy, line, size_t(n)) : 0;
    (void)written;
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  auto load = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; i++) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) load(e.path());
    } else if (std::filesystem::exists(p)) {
      load(p);
    }
  }
  for (auto& s : seeds) {
    run_one(s);
    // every truncation of every seed
    for (size_t n = 0; n < s.size(); n++) run_one(std::vector<uint8_t>(s.begin(), s.begin() + n));
  }
  // Random inputs, and random byte flips of the seeds.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; round++) {
    std::vector<uint8_t> bytes;
    if (!seeds.empty() && (round & 1)) {
      bytes = seeds[rng() % seeds.size()];
      if (!bytes.empty())
        for (int k = 1 + rng() % 4; k > 0; k--) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      if (!bytes.empty() && (rng() & 1)) bytes.resize(rng() % bytes.size());
    } else {
      bytes.resize(rng() % 512);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    }
    run_one(bytes);
  }
  std::printf("fuzz replay done\n");
  return 0;
}

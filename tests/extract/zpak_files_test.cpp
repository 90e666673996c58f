/*
 * Checks the file-level calls of the compressed dump format. is_plain_pcap and pcap_file_size must
 * classify and size plain, compressed, foreign, cut and missing files. zpak_decompress must write
 * to standard output without closing it, and must report each failure with its own code. Every
 * case writes a fresh file in a temporary directory, and standard output is captured by swapping
 * file descriptor 1 for a file around a single call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "zpak_test_util.h"

using namespace zpak_test;

namespace {

TEST(DumpFiles, KindAndLogicalSize) {
  TempDir dir;
  const std::vector<Packet> packets = packet_train(20, 1580000000);
  const Bytes plain = pcap_file(packets);
  const Bytes zpak = zpak_file(plain, {1600}).bytes;
  const Bytes swapped_nano = pcap_file(packets, {true, true});
  struct Case {
    const char* what;
    Bytes bytes;  // empty with exists false: no file at all
    bool exists;
    // 1 for a plain capture file and 0 for a compressed one. A negative code means neither, and -2
    // must also leave errno at EOPNOTSUPP.
    int plain;
    // The logical size is the plain file's length. The negative codes are -2 for a file that is no
    // readable dump, and -1 for one that cannot be opened.
    int64_t size;
  } cases[] = {
      {"pcap", plain, true, 1, static_cast<int64_t>(plain.size())},
      {"nanosecond pcap", pcap_file(packets, {true}), true, 1, static_cast<int64_t>(plain.size())},
      {"pcap of the other byte order", swapped_nano, true, 1, static_cast<int64_t>(swapped_nano.size())},
      {"header-only pcap", cut_to(plain, 24), true, 1, 24},
      {"zpak", zpak, true, 0, static_cast<int64_t>(plain.size())},
      {"zpak version 2", zpak_file(plain, {1600}, {.version = 2u}).bytes, true, 0, -2},
      {"zpak header cut", cut_to(zpak, 63), true, 0, -2},
      {"other magic", Bytes{'a', 'b', 'c', 'd', 'e'}, true, -2, -2},
      {"three bytes", Bytes{0xD4, 0xC3, 0xB2}, true, -4, -2},
      {"missing", {}, false, -4, -1},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "f";
    // Removing the previous case's file first is what lets the missing case find no file at all.
    unlink(path.c_str());
    if (c.exists) write_file(path, c.bytes);
    // Cleared so that the EOPNOTSUPP check below sees only what is_plain_pcap set.
    errno = 0;
    EXPECT_EQ(is_plain_pcap(path.c_str()), c.plain) << c.what;
    if (c.plain == -2) {
      EXPECT_EQ(errno, EOPNOTSUPP) << c.what;
    }
    EXPECT_EQ(pcap_file_size(path.c_str()), c.size) << c.what;
  }
}

// Standard output, redirected to a file for the length of one call.
struct CapturedStdout {
  TempDir dir;
  std::string path = dir / "stdout";
  // A duplicate of the real standard output, kept so that finish can put it back on descriptor 1.
  int saved = -1;
  CapturedStdout() {
    // Flushing before the swap keeps text already buffered by the test out of the capture file.
    std::fflush(stdout);
    saved = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  Bytes finish() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return read_file(path);
  }
};

TEST(DumpFiles, DecompressToStandardOutputLeavesItOpen) {
  ZpakOnDisk file(packet_train(300, 1580000000), {4096, {}, {Codec::lzf, Codec::snappy}});
  CapturedStdout out;
  const int rc = zpak_decompress(file.path.c_str(), "-");
  // F_GETFD fails only on a closed descriptor, so this shows that writing to "-" left descriptor 1
  // open; the text written next must then land in the capture after the plain file.
  const bool still_open = fcntl(1, F_GETFD) != -1;
  std::fputs("after", stdout);
  const Bytes written = out.finish();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(still_open);
  Bytes expected = file.plain;
  expected.insert(expected.end(), {'a', 'f', 't', 'e', 'r'});
  EXPECT_EQ(written, expected);
}

TEST(DumpFiles, DecompressFailures) {
  const std::vector<Packet> packets = packet_train(2400, 1580000000, 10, 1514, 9);
  ZpakOnDisk good(packets, {8192});
  ZpakOnDisk damaged(packets, {8192}, {.garbage = {2}});
  // One byte over the work buffer size makes chunks that the decompressor refuses.
  ZpakOnDisk too_big(packets, {ZPAK_WORK_BUFFER_SIZE + 1});
  const std::string out = good.dir / "out.pcap";
  EXPECT_EQ(zpak_decompress((good.dir / "missing.zpak").c_str(), out.c_str()), ZPAK_ERR_OPEN);
  // -4: the output cannot be created inside a directory that does not exist.
  EXPECT_EQ(zpak_decompress(good.path.c_str(), (good.dir / "no/such/dir").c_str()), -4);
  EXPECT_EQ(zpak_decompress(damaged.path.c_str(), out.c_str()), -1);
  EXPECT_EQ(zpak_decompress(too_big.path.c_str(), out.c_str()), -1);
  // /dev/full opens but fails every write, so the write error path must give -1.
  EXPECT_EQ(zpak_decompress(good.path.c_str(), "/dev/full"), -1);
}

}  // namespace

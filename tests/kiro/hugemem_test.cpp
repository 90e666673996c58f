// Hugepage helpers: the kernel's texts, files of hugepages under their shared lock, the sweep of
// files nobody maps, physical addresses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hugemem.h"
#include "hugepage_test.h"
#include "kiro_test_util.h"

using namespace tvx::kiro;
using tvx::testing::kHugeMount;
using tvx::testing::kHugePageSize;

namespace {

FILE* text(const std::string& s) {
  static std::string keep;
  keep = s;
  return ::fmemopen(keep.data(), keep.size(), "r");
}

std::string huge_path(const char* name) { return std::string(kHugeMount) + "/" + name; }

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Lets a mapping go without the release protocol: unmapped, closed, its file left in place. A
// child uses it on the handles it inherited, which are its parent's.
void forget(hugetlb_handle* h) {
  ::munmap(h->addr, size_t(h->page_count) * h->page_size);
  ::close(h->fd);
  h->addr = nullptr;
  h->fd = -1;
  hugetlb_destroy(h);
}

using HugepageFiles = tvx::testing::HugepageTest;

}  // namespace

TEST(SizeText, Table) {
  struct {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {"  2048 kB", 2097152},  {"2M", 2097152},          {"1G", 1073741824}, {"0x10k", 16384},
      {"010", 8},              {"7 x", 7},               {"-5M", 0},         {"abc", 0},
      {"", 0},                 {"99999999999999999999G", 0},
      {"18014398509481984G", 0},  // 2^54 GiB is beyond 64 bits
  };
  for (auto& c : cases) EXPECT_EQ(__strsize_to_u64(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(Meminfo, PageSizeAndFreeCount) {
  struct {
    const char* text;
    uint64_t size;
    uint32_t free_pages;
  } cases[] = {
      {"MemTotal: 1 kB\nHugePages_Free:      12\nHugepagesize:       2048 kB\n", 2097152, 12},
      {"Hugepagesize: 1048576 kB\nHugePages_Free: -1\n", 1073741824, 0},
      {"HugePages_Free: x\n", 0, 0},
      {"", 0, 0},
  };
  for (auto& c : cases) {
    FILE* f = text(c.text);
    uint64_t size = 1;
    uint32_t free_pages = 1;
    parse_meminfo(f, &size, &free_pages);
    std::fclose(f);
    EXPECT_EQ(size, c.size) << c.text;
    EXPECT_EQ(free_pages, c.free_pages) << c.text;
  }
}

TEST(Mounts, FirstAcceptableHugetlbfs) {
  const char* mounts =
      "proc /proc proc rw 0 0\n"
      "short line\n"
      "none /mnt/giant hugetlbfs rw,pagesize=1G 0 0\n"
      "none /mnt/huge hugetlbfs rw,relatime,pagesize=2M 0 0\n"
      "none /mnt/with\\040space hugetlbfs rw 0 0\n";
  struct {
    const char* wanted;
    int rc;
    const char* found;
    uint64_t size;
  } cases[] = {
      {nullptr, 0, "/mnt/huge", 2097152},          // the 1 GiB mount is passed over
      {"/mnt/huge/", 0, "/mnt/huge", 2097152},     // a trailing slash matches
      {"/mnt/with space", 0, "/mnt/with space", 4096},  // no pagesize option: meminfo's size stays
      {"/mnt/giant", -1, "", 4096},
      {"/mnt/none", -1, "", 4096},
  };
  for (auto& c : cases) {
    FILE* f = text(mounts);
    uint64_t size = 4096;
    std::string found;
    EXPECT_EQ(find_hugetlbfs_mount(f, c.wanted, &size, &found), c.rc) << (c.wanted ? c.wanted : "NULL");
    std::fclose(f);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(size, c.size);
  }
}

TEST(MapsLines, DeviceAndInode) {
  // Anonymous devices (hugetlbfs among them) get minors beyond 255 once a host has many mounts.
  const dev_t small = makedev(0, 0x2f), large = makedev(0, 0x10a), major = makedev(8, 1);
  struct {
    const char* line;
    dev_t dev;
    ino_t ino;
    bool names;
  } cases[] = {
      {"7f0000000000-7f0000200000 rw-s 00000000 00:2f 1234 /mnt/huge/tarvex_kiro_1\n", small, 1234, true},
      {"7f0000000000-7f0000200000 rw-s 00000000 00:10a 1234 /mnt/huge/tarvex_kiro_1\n", large, 1234, true},
      {"7f0000000000-7f0000200000 rw-s 00000000 00:10a 1234 /mnt/huge/tarvex_kiro_1\n", dev_t(0x10a), 1234, false},
      {"7f0000000000-7f0000200000 r--p 00000000 08:01 99 /usr/lib/x\n", major, 99, true},
      {"7f0000000000-7f0000200000 rw-s 00000000 00:2f 1235 /mnt/huge/tarvex_kiro_1\n", small, 1234, false},
      {"7f0000000000-7f0000200000 rw-p 00000000 00:00 0\n", small, 0, false},
      {"garbage", small, 1234, false},
  };
  for (auto& c : cases) EXPECT_EQ(maps_line_names(c.line, c.dev, c.ino), c.names) << c.line;
}

TEST(ClusterFileName, Form) {
  for (const char* good : {"tarvex_kiro_0", "tarvex_kiro_17", "tarvex_kiro_4294967295"})
    EXPECT_TRUE(is_cluster_file_name(good)) << good;
  for (const char* bad : {"tarvex_kiro_", "tarvex_kiro_4294967296", "tarvex_kiro_01", "tarvex_kiro_1x",
                          "tarvex_kiro_-1", "eth0@0-rx", "tarvex_kiro"})
    EXPECT_FALSE(is_cluster_file_name(bad)) << bad;
}

TEST_F(HugepageFiles, InfoOfTheMount) {
  char* mount = nullptr;
  uint64_t size = 0;
  uint32_t free_pages = 0;
  ASSERT_EQ(hugetlb_info(&mount, &size, &free_pages), 0);
  EXPECT_STREQ(mount, kHugeMount);
  EXPECT_EQ(size, kHugePageSize);
  EXPECT_EQ(free_pages, 32u);  // what the mount may still hold
  std::free(mount);

  // A given mount point with a trailing slash matches, and the caller's text stays as it was.
  char given[] = "/mnt/huge/";
  char* p = given;
  ASSERT_EQ(hugetlb_info(&p, &size, &free_pages), 0);
  EXPECT_EQ(p, given);
  EXPECT_STREQ(given, "/mnt/huge/");
}

// The free count is the one of the mount's own page size, and no more than the mount may hold;
// /proc/meminfo's count is only of the default size.
TEST_F(HugepageFiles, FreeCountOfTheMountsPageSize) {
  EXPECT_EQ(free_hugepages(kHugeMount, kHugePageSize, kHugePageSize, 1000), 32u);
  EXPECT_EQ(free_hugepages(nullptr, 4u << 20, kHugePageSize, 1000), 0u) << "no pool of 4 MiB pages";
}

TEST_F(HugepageFiles, CreatedExclusivelyForTheOwner) {
  EXPECT_EQ(hugetlb_init(kHugeMount, "f", 0, kHugePageSize), nullptr);
  EXPECT_EQ(hugetlb_init(kHugeMount, "f", 1, 0), nullptr);
  EXPECT_EQ(hugetlb_init(kHugeMount, "../escape", 1, kHugePageSize), nullptr);
  EXPECT_FALSE(exists("/mnt/escape"));

  hugetlb_handle* h = hugetlb_init(kHugeMount, "tarvex_kiro_1", 2, kHugePageSize);
  ASSERT_NE(h, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(huge_path("tarvex_kiro_1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  static_cast<char*>(h->addr)[2 * kHugePageSize - 1] = 1;
  // The name is taken while the file is held.
  EXPECT_EQ(hugetlb_init(kHugeMount, "tarvex_kiro_1", 1, kHugePageSize), nullptr);
  hugetlb_destroy(h);
  EXPECT_FALSE(exists(huge_path("tarvex_kiro_1")));
}

TEST_F(HugepageFiles, PlantedFilesAreNeverUsed) {
  // A file of another user at the name is refused and left as it is.
  int fd = ::open(huge_path("tarvex_kiro_3").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, 4242, 4242), 0);
  ::close(fd);
  EXPECT_EQ(hugetlb_init(kHugeMount, "tarvex_kiro_3", 1, kHugePageSize), nullptr);
  EXPECT_TRUE(exists(huge_path("tarvex_kiro_3")));

  // A file of ours that nobody holds is a stale one: replaced by a fresh file.
  fd = ::open(huge_path("tarvex_kiro_4").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  struct stat before;
  ::fstat(fd, &before);
  ::close(fd);
  hugetlb_handle* h = hugetlb_init(kHugeMount, "tarvex_kiro_4", 1, kHugePageSize);
  ASSERT_NE(h, nullptr);
  struct stat after;
  ASSERT_EQ(::fstat(h->fd, &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  hugetlb_destroy(h);
}

TEST_F(HugepageFiles, AttachNeverCreates) {
  EXPECT_EQ(hugetlb_attach(kHugeMount, "tarvex_kiro_9", 1, kHugePageSize), nullptr);
  EXPECT_FALSE(exists(huge_path("tarvex_kiro_9")));
  // Nor maps beyond what the creator made.
  hugetlb_handle* h = hugetlb_init(kHugeMount, "tarvex_kiro_9", 1, kHugePageSize);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hugetlb_attach(kHugeMount, "tarvex_kiro_9", 2, kHugePageSize), nullptr);
  hugetlb_destroy(h);
}

TEST_F(HugepageFiles, LastHolderDeletesTheFile) {
  hugetlb_handle* creator = hugetlb_init(kHugeMount, "tarvex_kiro_5", 1, kHugePageSize);
  ASSERT_NE(creator, nullptr);
  static_cast<char*>(creator->addr)[0] = 'x';
  tvx::testing::Signal attached, release;
  pid_t child = ::fork();
  if (child == 0) {
    forget(creator);
    hugetlb_handle* h = hugetlb_attach(kHugeMount, "tarvex_kiro_5", 1, kHugePageSize);
    attached.post(h && static_cast<char*>(h->addr)[0] == 'x' ? 1 : 2);
    release.wait();
    hugetlb_destroy(h);
    ::_exit(0);
  }
  ASSERT_EQ(attached.wait(), 1);
  hugetlb_destroy(creator);
  EXPECT_TRUE(exists(huge_path("tarvex_kiro_5"))) << "deleted while another process maps it";
  release.post();
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(exists(huge_path("tarvex_kiro_5")));
}

// The sweep leaves every cluster file that anyone holds or maps, however it does so.
TEST_F(HugepageFiles, SweepDeletesOnlyUnusedClusterFiles) {
  hugetlb_handle* held = hugetlb_init(kHugeMount, "tarvex_kiro_10", 1, kHugePageSize);  // locked and mapped
  hugetlb_handle* mapped = hugetlb_init(kHugeMount, "tarvex_kiro_11", 1, kHugePageSize);
  hugetlb_handle* locked = hugetlb_init(kHugeMount, "tarvex_kiro_12", 1, kHugePageSize);
  hugetlb_handle* stale = hugetlb_init(kHugeMount, "tarvex_kiro_13", 1, kHugePageSize);
  hugetlb_handle* other = hugetlb_init(kHugeMount, "eth0@0-rx", 1, kHugePageSize);
  ASSERT_TRUE(held && mapped && locked && stale && other);

  // Another process keeps tarvex_kiro_11 mapped without its lock, and tarvex_kiro_12 locked
  // without a mapping; this process lets all but tarvex_kiro_10 go without deleting them.
  tvx::testing::Signal ready, done;
  pid_t child = ::fork();
  if (child == 0) {
    for (hugetlb_handle* h : {held, mapped, locked, stale, other}) forget(h);
    int fd11 = ::open(huge_path("tarvex_kiro_11").c_str(), O_RDWR);
    void* map = fd11 >= 0 ? ::mmap(nullptr, kHugePageSize, PROT_READ, MAP_SHARED, fd11, 0) : MAP_FAILED;
    if (fd11 >= 0) ::close(fd11);
    int fd12 = ::open(huge_path("tarvex_kiro_12").c_str(), O_RDONLY);
    bool ok = map != MAP_FAILED && fd12 >= 0 && ::flock(fd12, LOCK_SH) == 0;
    ready.post(ok ? 1 : 2);
    done.wait();
    ::_exit(0);
  }
  ASSERT_EQ(ready.wait(), 1);
  for (hugetlb_handle* h : {mapped, locked, stale, other}) forget(h);
  hugetlb_cleanup(kHugeMount);
  EXPECT_TRUE(exists(huge_path("tarvex_kiro_10"))) << "mapped and locked here";
  EXPECT_TRUE(exists(huge_path("tarvex_kiro_11"))) << "mapped by another process";
  EXPECT_TRUE(exists(huge_path("tarvex_kiro_12"))) << "locked by another process";
  EXPECT_FALSE(exists(huge_path("tarvex_kiro_13"))) << "held by nobody";
  EXPECT_TRUE(exists(huge_path("eth0@0-rx"))) << "not a cluster file";
  done.post();
  ::waitpid(child, nullptr, 0);
  hugetlb_destroy(held);
  ::unlink(huge_path("tarvex_kiro_11").c_str());
  ::unlink(huge_path("tarvex_kiro_12").c_str());
  ::unlink(huge_path("eth0@0-rx").c_str());
}

TEST_F(HugepageFiles, PhysicalAddresses) {
  hugetlb_handle* h = hugetlb_init(kHugeMount, "tarvex_kiro_20", 2, kHugePageSize);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(hugetlb_check_all_pa(h), 0);
  const uint64_t pa0 = hugetlb_get_page_pa(h, 0);
  EXPECT_NE(pa0, 0u);
  EXPECT_EQ(pa0 % kHugePageSize, 0u);
  EXPECT_EQ(hugetlb_get_page_pa(h, 2), 0u) << "a page beyond the mapping";
  hugetlb_destroy(h);
}

#include "hugepage_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace tvx::testing {

namespace {

constexpr const char* kPool = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
// Every test process changes the host's pool under this lock, so concurrent tests never lose
// each other's pages.
constexpr const char* kPoolLock = "/run/tarvex-test-hugepages.lock";
constexpr const char* kRunDir = "/run/tarvex";

unsigned g_reserved = 0;
pid_t g_owner = 0;

long read_pool() {
  std::ifstream in(kPool);
  long n = -1;
  in >> n;
  return in ? n : -1;
}

bool write_pool(long n) {
  std::ofstream out(kPool);
  out << n;
  out.close();
  return bool(out);
}

// Adds `delta` pages to the pool (negative: gives them back); the pool reached.
long change_pool(long delta) {
  int lock = ::open(kPoolLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  long now = read_pool();
  long want = now + delta < 0 ? 0 : now + delta;
  if (now >= 0) write_pool(want);
  long reached = read_pool();
  if (lock >= 0) ::close(lock);
  return reached - now;
}

void give_back() {
  if (g_reserved && ::getpid() == g_owner) change_pool(-long(g_reserved));
}

std::string err(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Detaches every hugetlbfs mount the namespace inherited, so that ours is the first and only one.
void detach_other_hugetlbfs() {
  std::ifstream in("/proc/self/mounts");
  std::string line;
  std::vector<std::string> mounts;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, dir, type;
    if (fields >> dev >> dir >> type && type == "hugetlbfs") mounts.push_back(dir);
  }
  for (auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
}

std::string make(unsigned pages) {
  if (::geteuid() != 0) return "needs root for hugepages and a mount namespace";
  if (::access(kPool, W_OK) != 0) return "this kernel has no pool of 2 MiB hugepages";
  if (::unshare(CLONE_NEWNS) != 0) return err("unshare(CLONE_NEWNS) failed");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return err("cannot make mounts private");
  detach_other_hugetlbfs();
  if (::mount("tarvex-test", "/mnt", "tmpfs", 0, "mode=0755,size=1m") != 0) return err("cannot mount a tmpfs on /mnt");
  if (::mkdir(kHugeMount, 0755) != 0) return err("cannot create the hugetlbfs mount point");
  const std::string opts = "pagesize=2M,mode=0755,size=" + std::to_string(pages * kHugePageSize);
  if (::mount("tarvex-test", kHugeMount, "hugetlbfs", 0, opts.c_str()) != 0) return err("cannot mount hugetlbfs");
  if (::mkdir(kRunDir, 0755) != 0 && errno != EEXIST) return err("cannot create the run directory");
  if (::mount("tarvex-test", kRunDir, "tmpfs", 0, "mode=0755,size=4m") != 0) return err("cannot mount a tmpfs run directory");

  g_owner = ::getpid();
  long added = change_pool(long(pages));
  if (added > 0) {
    g_reserved = unsigned(added);
    std::atexit(give_back);
  }
  if (added < long(pages)) return "the host cannot give " + std::to_string(pages) + " hugepages";
  return "";
}

}  // namespace

const std::string& enter_hugepage_namespace(unsigned pages) {
  static const std::string skip_reason = make(pages);
  return skip_reason;
}

}  // namespace tvx::testing

#include "hugepage_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
// each other's pages, and notes what it added in the ledger beside it: pages of a process that
// died without giving them back (a crash) are given back by the next test that comes.
constexpr const char* kPoolLock = "/run/tarvex-test-hugepages.lock";
constexpr const char* kLedger = "/run/tarvex-test-hugepages.ledger";
constexpr const char* kRunDir = "/run/tarvex";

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

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Under the lock: drops the ledger entry of `pid` and those of dead processes, returning the pages
// they held, and adds `pages` for `pid` when not 0.
long settle_ledger(pid_t pid, long pages) {
  std::ifstream in(kLedger);
  std::vector<std::pair<long, long>> kept;
  long released = 0;
  long p, n;
  while (in >> p >> n) {
    if (p == pid || !alive(pid_t(p)))
      released += n;
    else
      kept.emplace_back(p, n);
  }
  if (pages) kept.emplace_back(pid, pages);
  std::ofstream out(kLedger, std::ios::trunc);
  for (auto& [kp, kn] : kept) out << kp << ' ' << kn << '\n';
  return released;
}

// Adds `pages` pages for this process (0: gives back what it added); the pages added.
long change_pool(long pages) {
  int lock = ::open(kPoolLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const long released = settle_ledger(g_owner, 0);
  long now = read_pool();
  // The pages of dead processes may have left the pool already (someone shrank it meanwhile).
  const long base = now - released < 0 ? 0 : now - released;
  if (now >= 0) write_pool(base + pages);
  long reached = read_pool();
  long added = reached - base;
  if (added > 0) settle_ledger(g_owner, added);
  if (lock >= 0) ::close(lock);
  return added;
}

void give_back() {
  if (::getpid() == g_owner) change_pool(0);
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
  std::atexit(give_back);
  if (added < long(pages)) return "the host cannot give " + std::to_string(pages) + " hugepages";
  return "";
}

}  // namespace

const std::string& enter_hugepage_namespace(unsigned pages) {
  static const std::string skip_reason = make(pages);
  return skip_reason;
}

}  // namespace tvx::testing

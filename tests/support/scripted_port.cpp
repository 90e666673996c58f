/*
 * Implements the scripted kernel port. Each socket is an eventfd kept in a map by its descriptor,
 * and every port call takes the one mutex, logs itself with its bytes, then checks the scripted
 * failures before it answers. getsockopt answers from byte tables filled by answer(). The first
 * mmap of a socket builds a RingProducer over a memfd with the scripted version, slot header
 * length and slot count; push_frame writes frames into that ring and signals the eventfd so poll
 * wakes. ScopedScriptedPort swaps the port in and back, and the count_* helpers read /proc for
 * leak checks.
 */
#include "scripted_port.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ring_producer.h"

namespace tvx::testing {

// The descriptor is an eventfd, not a real socket. caplen stays 1536 until the handle sets
// TARVEX_OPT_CAPLEN, and the first mmap creates the ring. Erasing a Sock from socks_ closes its
// eventfd.
struct ScriptedPort::Sock {
  int fd = -1;
  uint32_t caplen = 1536;
  std::unique_ptr<RingProducer> ring;
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// If mkdtemp fails, info_dir_ stays empty. The default answers cover the version, ring id, both
// interface indexes and the device type, so a handle can open without further script.
ScriptedPort::ScriptedPort() {
  char tmpl[] = "/tmp/tarvex-scripted-XXXXXX";
  if (char* d = ::mkdtemp(tmpl)) info_dir_ = d;
  answer_value<uint32_t>(TARVEX_OPT_GET_VERSION, TARVEX_VERSION_NUM);
  answer_value<uint32_t>(TARVEX_OPT_GET_RING_ID, 7);
  answer_value<int>(TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX, 1);
  answer_value<int>(TARVEX_OPT_GET_DEVICE_IFINDEX, 1);
  answer_value<uint32_t>(TARVEX_OPT_GET_DEVICE_TYPE, standard_nic_family);
}

// Errors go into `ignored` and are not thrown, so the destructor cannot throw over a half-removed
// directory.
ScriptedPort::~ScriptedPort() {
  std::error_code ignored;
  if (!info_dir_.empty()) std::filesystem::remove_all(info_dir_, ignored);
}

// A later answer for the same option replaces the earlier one.
void ScriptedPort::answer(int opt, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[opt] = std::move(bytes);
}

void ScriptedPort::fail(const std::string& op, int opt, int err, int times) {
  std::lock_guard<std::mutex> g(lock_);
  failures_.push_back({op, opt, err, times});
}

// Runs with lock_ held. The first matching entry in order of registration wins, and entries with
// times 0 are spent. A negative times never counts down, so it fails forever; fail("set", 5,
// EPERM, 2) fails two set calls of option 5, and the third goes through.
bool ScriptedPort::should_fail(const std::string& op, int opt) {
  for (auto& f : failures_) {
    if (f.op != op || (f.opt != -1 && f.opt != opt) || f.times == 0) continue;
    if (f.times > 0) f.times--;
    errno = f.err;
    return true;
  }
  return false;
}

void ScriptedPort::log(const std::string& op, int level, int opt, const void* bytes, size_t len) {
  PortCall c;
  c.op = op;
  c.level = level;
  c.opt = opt;
  if (bytes && len) c.bytes.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + len);
  calls_.push_back(std::move(c));
}

// fd -1 picks the entry with the lowest descriptor, because the map is ordered. An unknown
// descriptor gives null.
ScriptedPort::Sock* ScriptedPort::sock(int fd) {
  if (fd == -1 && !socks_.empty()) return socks_.begin()->second.get();
  auto it = socks_.find(fd);
  return it == socks_.end() ? nullptr : it->second.get();
}

std::vector<PortCall> ScriptedPort::calls() const {
  std::lock_guard<std::mutex> g(lock_);
  return calls_;
}

std::vector<PortCall> ScriptedPort::sets() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<PortCall> out;
  for (auto& c : calls_)
    if (c.op == "set" && c.level == 0) out.push_back(c);
  return out;
}

void ScriptedPort::clear_log() {
  std::lock_guard<std::mutex> g(lock_);
  calls_.clear();
}

int ScriptedPort::open_sockets() const {
  std::lock_guard<std::mutex> g(lock_);
  return int(socks_.size());
}

// The call is logged before the failure check, so failed calls also appear in calls().
int ScriptedPort::socket() {
  std::lock_guard<std::mutex> g(lock_);
  log("socket", 0, -1, nullptr, 0);
  if (should_fail("socket", -1)) return -1;
  auto s = std::make_unique<Sock>();
  s->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int fd = s->fd;
  socks_[fd] = std::move(s);
  return fd;
}

int ScriptedPort::bind(int fd, const void* addr, socklen_t len) {
  std::lock_guard<std::mutex> g(lock_);
  log("bind", 0, -1, addr, len);
  if (!sock(fd)) {
    errno = EBADF;
    return -1;
  }
  if (should_fail("bind", -1)) return -1;
  return 0;
}

int ScriptedPort::setsockopt(int fd, int level, int opt, const void* val, socklen_t len) {
  std::lock_guard<std::mutex> g(lock_);
  log("set", level, opt, val, len);
  Sock* s = sock(fd);
  if (!s) {
    errno = EBADF;
    return -1;
  }
  if (should_fail("set", opt)) return -1;
  // Only a level 0 capture length of exactly 4 bytes is stored. Every other option is accepted and
  // otherwise ignored.
  if (level == 0 && opt == TARVEX_OPT_CAPLEN && val && len == 4) memcpy(&s->caplen, val, 4);
  return 0;
}

int ScriptedPort::getsockopt(int fd, int level, int opt, void* val, socklen_t* len) {
  std::lock_guard<std::mutex> g(lock_);
  log("get", level, opt, val, len ? *len : 0);
  Sock* s = sock(fd);
  if (!s) {
    errno = EBADF;
    return -1;
  }
  if (should_fail("get", opt)) return -1;
  // val carries the interface name in and the index out. The name is read up to *len bytes, so it
  // needs no terminating NUL.
  if (opt == TARVEX_OPT_GET_DEVICE_IFINDEX && !ifindex_of.empty()) {
    if (*len < sizeof(int)) return errno = EINVAL, -1;
    auto it = ifindex_of.find(std::string(static_cast<const char*>(val), strnlen(static_cast<const char*>(val), *len)));
    if (it == ifindex_of.end()) return errno = ENODEV, -1;
    memcpy(val, &it->second, sizeof(int));
    return 0;
  }
  // An explicit answer() for this option takes precedence over the scripted slot_header_len.
  if (opt == TARVEX_OPT_GET_SLOT_HEADER_LEN && !answers_.count(opt)) {
    if (*len < 2) return errno = EINVAL, -1;
    memcpy(val, &slot_header_len, 2);
    *len = 2;
    return 0;
  }
  auto it = answers_.find(opt);
  if (it == answers_.end()) {
    errno = ENOPROTOOPT;
    return -1;
  }
  // At most the caller's buffer is copied, but *len reports the full answer. With a 4-byte answer
  // and *len 2, two bytes are copied and *len becomes 4.
  socklen_t n = std::min<socklen_t>(*len, socklen_t(it->second.size()));
  memcpy(val, it->second.data(), n);
  *len = socklen_t(it->second.size());
  return 0;
}

void* ScriptedPort::mmap(int fd, size_t len, off_t offset) {
  std::lock_guard<std::mutex> g(lock_);
  log("mmap", 0, int(offset), nullptr, 0);
  Sock* s = sock(fd);
  if (!s) {
    errno = EBADF;
    return MAP_FAILED;
  }
  if (should_fail("mmap", int(offset))) return MAP_FAILED;
  // The ring is made once per socket, from ring_caplen or else the length the handle set, with a 1
  // GiB limit passed to create. A capture length set after the first mapping has no effect.
  if (!s->ring) {
    auto r = std::make_unique<RingProducer>();
    uint32_t caplen = ring_caplen ? ring_caplen : s->caplen;
    if (!r->create(caplen, slot_header_len, ring_slots, uint64_t(1) << 30)) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    r->info->version = ring_version;
    s->ring = std::move(r);
  }
  // shape_ring runs on every mapping, after creation, so it edits the header the producer built.
  // The length check then uses tot_mem as the producer made it.
  if (shape_ring) shape_ring(*s->ring->info, len);
  if (len > s->ring->tot_mem) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The memfd is always mapped from offset 0. The offset only appears in the log and in failure
  // matching.
  return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, s->ring->memfd, 0);
}

// munmap neither looks up the descriptor nor consults scripted failures.
int ScriptedPort::munmap(int, void* addr, size_t len) {
  std::lock_guard<std::mutex> g(lock_);
  log("munmap", 0, -1, nullptr, 0);
  return ::munmap(addr, len);
}

ssize_t ScriptedPort::sendto(int fd, const void* buf, size_t len, int, const struct sockaddr*, socklen_t) {
  std::lock_guard<std::mutex> g(lock_);
  log("sendto", 0, -1, buf, len);
  if (!sock(fd)) {
    errno = EBADF;
    return -1;
  }
  if (should_fail("sendto", -1)) return -1;
  return ssize_t(len);
}

int ScriptedPort::poll(int fd, int timeout_ms) {
  {
    std::lock_guard<std::mutex> g(lock_);
    log("poll", 0, -1, nullptr, 0);
    Sock* s = sock(fd);
    if (!s) {
      errno = EBADF;
      return -1;
    }
    if (should_fail("poll", -1)) return -1;
    // The socket is ready while inserted frames remain unread. The acquire load pairs with the
    // reader's update of tot_read.
    if (s->ring && s->ring->info->tot_insert != __atomic_load_n(&s->ring->info->tot_read, __ATOMIC_ACQUIRE)) return 1;
    uint64_t v;
    // A nonblocking eventfd read takes the whole counter, so a second poll with no new frames
    // falls through to the kernel poll.
    if (::read(fd, &v, sizeof(v)) > 0) return 1;
  }
  // The lock is released before blocking, so push_frame on another thread can take it and write
  // the eventfd that ends this wait.
  struct pollfd pfd = {fd, POLLIN, 0};
  return ::poll(&pfd, 1, timeout_ms);
}

int ScriptedPort::close(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  log("close", 0, -1, nullptr, 0);
  auto it = socks_.find(fd);
  if (it == socks_.end()) {
    errno = EBADF;
    return -1;
  }
  // Destroying the Sock closes its eventfd and frees its ring. close has no scripted failures.
  socks_.erase(it);
  return 0;
}

std::string ScriptedPort::info_path(std::string_view rel) { return info_dir_ + "/" + std::string(rel); }

bool ScriptedPort::push_frame(const std::vector<uint8_t>& frame, uint32_t caplen, int fd, uint64_t ts_ns) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = sock(fd);
  if (!s || !s->ring) return false;
  struct tarvex_pkthdr hdr;
  memset(&hdr, 0, sizeof(hdr));
  // ts_ns 0 means now. For ts_ns 1500000123456, tv_sec is 1500 and tv_usec is 123.
  if (ts_ns == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    ts_ns = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
  }
  hdr.ts.tv_sec = time_t(ts_ns / 1000000000ull);
  hdr.ts.tv_usec = suseconds_t((ts_ns % 1000000000ull) / 1000);
  hdr.caplen = caplen == UINT32_MAX ? uint32_t(frame.size()) : caplen;
  hdr.len = uint32_t(frame.size());
  hdr.extended_hdr.timestamp_ns = ts_ns;
  hdr.extended_hdr.rx_direction = TARVEX_DIRECTION_RX;
  std::vector<uint8_t> data(frame);
  // A frame shorter than caplen is padded with zeros, so insert always has caplen bytes to copy.
  if (data.size() < hdr.caplen) data.resize(hdr.caplen);
  bool ok = s->ring->insert(hdr, data.data());
  if (ok) {
    uint64_t one = 1;
    // Adding 1 to the eventfd wakes a poll. A failed write is ignored because the frame is already
    // in the ring.
    if (::write(s->fd, &one, sizeof(one)) < 0) {
    }
  }
  return ok;
}

RingProducer* ScriptedPort::ring(int fd) {
  std::lock_guard<std::mutex> g(lock_);
  Sock* s = sock(fd);
  return s ? s->ring.get() : nullptr;
}

// port_ does not own the port: kport_install takes ownership and returns the port it replaces.
ScopedScriptedPort::ScopedScriptedPort() {
  auto p = std::make_unique<ScriptedPort>();
  port_ = p.get();
  previous_ = kport_install(std::move(p));
}

// The unique_ptr that kport_install returns is a temporary, so the scripted port is destroyed here
// with its sockets and info directory.
ScopedScriptedPort::~ScopedScriptedPort() { kport_install(std::move(previous_)); }

// Skips "." and "..". The subtraction removes the descriptor of the directory being read.
int count_open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

// Counts each line of /proc/self/maps that names a tarvex-ring file, so a ring mapped twice counts
// twice.
int count_ring_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find("tarvex-ring") != std::string::npos) n++;
  return n;
}

int count_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

}  // namespace tvx::testing

// The sysdig module's stand-in: its devices, their rings and requests, and the port that serves
// them to the back end.
#include "sysdig_standin.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sysdig_ring.h"

namespace tvx::sim {
namespace {

using namespace tvx::sysdig;

std::atomic<SysdigStandIn*> active{nullptr};

// The ring's memory at a fresh 16 MiB range, twice: bytes written past the end of the first copy
// land at the start of the ring and are read back there.
uint8_t* map_twice(int fd, int protection) {
  // Reserves the whole range as inaccessible first, so that the two fixed mappings below land side
  // by side at an address nothing else holds. On any failure the whole reservation is released and
  // nullptr is returned.
  void* range = ::mmap(nullptr, TARVEX_SYSDIG_RING_MMAP_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(range);
  for (uint8_t* half : {base, base + kRingSize}) {
    // MAP_FIXED replaces the reserved pages with the memory file's pages. Both halves map file
    // offset 0, so base[i] and base[kRingSize + i] are the same byte.
    if (::mmap(half, kRingSize, protection, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::munmap(base, TARVEX_SYSDIG_RING_MMAP_SIZE);
      return nullptr;
    }
  }
  return base;
}

int shared_memory(const char* name, size_t length) {
  // An anonymous memory file sized by ftruncate. On a sizing failure the file is closed, so the
  // caller gets either a usable descriptor or -1.
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The port's entries: plain functions, as the port table takes them, reaching the stand-in that is
// installed.
struct SysdigStandInPort {
  static SysdigStandIn& self() { return *active.load(std::memory_order_acquire); }
  static long online_processors() { return self().port_online_processors(); }
  static int open(const char* path, int flags) { return self().port_open(path, flags); }
  static int ioctl(int fd, unsigned long request, unsigned long argument) {
    return self().port_ioctl(fd, request, argument);
  }
  static void* map_ring(int fd) { return self().port_map(fd, SysdigStandIn::Step::map_ring); }
  static void* map_info(int fd) { return self().port_map(fd, SysdigStandIn::Step::map_info); }
  static int unmap(void* address, size_t length) { return self().port_unmap(address, length); }
  static int close(int fd) { return self().port_close(fd); }
  static constexpr sysdig::DevicePort kPort = {
      .online_processors = online_processors,
      .open = open,
      .ioctl = ioctl,
      .map_ring = map_ring,
      .map_info = map_info,
      .unmap = unmap,
      .close = close,
  };
};

SysdigStandIn::SysdigStandIn(long processors) : processors_(processors) {
  SysdigStandIn* expected = nullptr;
  if (!active.compare_exchange_strong(expected, this)) throw std::logic_error("one sysdig stand-in at a time");
  previous_ = sysdig::install_device_port(&SysdigStandInPort::kPort);
}

SysdigStandIn::~SysdigStandIn() {
  // Puts the previous port back before clearing active. It then releases what the back end left
  // mapped or open, and finally each device's own mappings and memory files.
  sysdig::install_device_port(previous_);
  active.store(nullptr, std::memory_order_release);
  for (auto& [address, mapping] : mappings_) ::munmap(address, mapping.length);
  for (auto& [fd, device] : descriptors_) ::close(fd);
  for (auto& [number, d] : devices_) {
    if (d->ring != nullptr) ::munmap(d->ring, TARVEX_SYSDIG_RING_MMAP_SIZE);
    if (d->info != nullptr) ::munmap(d->info, TARVEX_SYSDIG_RING_INFO_SIZE);
    if (d->ring_fd >= 0) ::close(d->ring_fd);
    if (d->info_fd >= 0) ::close(d->info_fd);
  }
}

SysdigStandIn::Device& SysdigStandIn::device(unsigned number) {
  // Devices are made on first use by number, whether from a test or from the back end. Each gets a
  // ring memory file of kRingSize, mapped twice read-write for the writer, and a one-page info
  // file. It throws runtime_error if either file or mapping is unavailable.
  auto& slot = devices_[number];
  if (slot) return *slot;
  auto d = std::make_unique<Device>();
  d->ring_fd = shared_memory("sysdig-ring", kRingSize);
  d->info_fd = shared_memory("sysdig-info", static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  if (d->ring_fd < 0 || d->info_fd < 0) throw std::runtime_error("no shared memory for a sysdig ring");
  d->ring = map_twice(d->ring_fd, PROT_READ | PROT_WRITE);
  void* info = ::mmap(nullptr, TARVEX_SYSDIG_RING_INFO_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, d->info_fd, 0);
  if (d->ring == nullptr || info == MAP_FAILED) throw std::runtime_error("cannot map a sysdig ring");
  d->info = static_cast<tarvex_sysdig_ring_info*>(info);
  slot = std::move(d);
  return *slot;
}

// ---- failures ----------------------------------------------------------------------------------

void SysdigStandIn::fail(Step step, unsigned device, int err, unsigned long request) {
  // Failures stay until clear_failures and are not used up by matching. A request of 0 matches any
  // request for that step.
  std::lock_guard lock(mutex_);
  failures_.push_back({step, device, err, request});
}

void SysdigStandIn::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Takes no lock itself; every caller already holds mutex_. The first matching entry in insertion
// order supplies the errno.
bool SysdigStandIn::failing(Step step, unsigned device, unsigned long request, int* err) const {
  for (const Failure& f : failures_) {
    if (f.step == step && f.device == device && (f.request == 0 || f.request == request)) {
      *err = f.err;
      return true;
    }
  }
  return false;
}

// ---- the writer --------------------------------------------------------------------------------

bool SysdigStandIn::write_at_head(Device& d, const void* bytes, uint32_t length) {
  // Refuses the whole event, writing nothing, when either offset is invalid or the event exceeds
  // the free space, kRingCapacity minus what is in use.
  const uint32_t head = d.info->head;
  const uint32_t tail = writer_load_tail(d.info);
  if (!offset_valid(head) || !offset_valid(tail) || length > kRingCapacity - ring_used(head, tail)) return false;
  std::memcpy(d.ring + head, bytes, length);  // past the end lands at the start: the second copy
  // The head moves only after the bytes are copied.
  store_head(d.info, ring_advance(head, length));
  return true;
}

// Returns false without counting when capture is off, or when a selection exists that leaves the
// type out; an empty selection lets every type through. Only a full ring counts a buffer drop. The
// event is the header, the type, a zero 16-bit field, then fill bytes up to length: for length 40,
// every byte after those fields holds fill.
bool SysdigStandIn::record(unsigned device, uint64_t ts_ns, uint16_t type, uint32_t length, uint8_t fill) {
  std::lock_guard lock(mutex_);
  Device& d = this->device(device);
  if (!d.capturing) return false;
  if (d.selected.any() && (type >= d.selected.size() || !d.selected.test(type))) return false;
  // Lengths shorter than the event header throw.
  if (length < kEventHeaderLength) throw std::invalid_argument("an event is at least its header long");
  std::vector<uint8_t> event(length, fill);
  tarvex_sysdig_event_header header{.ts = ts_ns, .reserved = 0, .len = length};
  std::memcpy(event.data(), &header, sizeof header);
  const uint16_t type_and_params[2] = {type, 0};
  std::memcpy(event.data() + sizeof header, type_and_params, sizeof type_and_params);
  if (!write_at_head(d, event.data(), length)) {
    add_counter(&d.info->n_drops_buffer, 1);
    return false;
  }
  add_counter(&d.info->n_evts, 1);
  return true;
}

// Writes the bytes as they stand, with no capture or selection check and no counters, so a test
// can place records of any shape.
bool SysdigStandIn::place(unsigned device, const void* bytes, uint32_t length) {
  std::lock_guard lock(mutex_);
  return write_at_head(this->device(device), bytes, length);
}

// Neither offset is checked here. The tail is stored before the head.
void SysdigStandIn::set_positions(unsigned device, uint32_t head, uint32_t tail) {
  std::lock_guard lock(mutex_);
  Device& d = this->device(device);
  store_tail(d.info, tail);
  store_head(d.info, head);
}

void SysdigStandIn::add_drops(unsigned device, uint64_t first, uint64_t second) {
  std::lock_guard lock(mutex_);
  Device& d = this->device(device);
  add_counter(&d.info->n_drops_buffer, first);
  add_counter(&d.info->n_drops_other, second);
}

// Returns a reference into the shared info page that stays in use after the lock is released. The
// device is created if it does not exist.
tarvex_sysdig_ring_info& SysdigStandIn::info(unsigned device) {
  std::lock_guard lock(mutex_);
  return *this->device(device).info;
}

uint8_t* SysdigStandIn::ring(unsigned device) {
  std::lock_guard lock(mutex_);
  return this->device(device).ring;
}

// ---- what the back end did ---------------------------------------------------------------------

bool SysdigStandIn::open(unsigned device) const {
  std::lock_guard lock(mutex_);
  // These queries look the device up without creating it, so an unknown number reads as closed,
  // not capturing, or with an empty selection.
  auto it = devices_.find(device);
  return it != devices_.end() && it->second->open;
}

bool SysdigStandIn::capturing(unsigned device) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second->capturing;
}

std::vector<uint32_t> SysdigStandIn::selected(unsigned device) const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> types;
  auto it = devices_.find(device);
  if (it == devices_.end()) return types;
  // Types come out in ascending order.
  for (uint32_t type = 0; type < it->second->selected.size(); type++)
    if (it->second->selected.test(type)) types.push_back(type);
  return types;
}

int SysdigStandIn::open_descriptors() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(descriptors_.size());
}

int SysdigStandIn::live_mappings() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(mappings_.size());
}

int SysdigStandIn::bad_unmaps() const {
  std::lock_guard lock(mutex_);
  return bad_unmaps_;
}

std::vector<SysdigStandIn::Call> SysdigStandIn::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the log, so ioctls can filter it after the lock is released.
  return log_;
}

std::vector<SysdigStandIn::Call> SysdigStandIn::ioctls(unsigned long request) const {
  std::vector<Call> matching;
  for (const Call& c : calls())
    if (c.step == Step::ioctl && c.request == request) matching.push_back(c);
  return matching;
}

void SysdigStandIn::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// ---- the port ----------------------------------------------------------------------------------

long SysdigStandIn::port_online_processors() { return processors_; }

// The path must be exactly /dev/sysdig<n> with n below the processor count: "/dev/sysdig3x" fails
// because %n stops before the x. Such paths get ENOENT and are not logged. Valid opens are logged
// before the injected-failure check, so an injected error takes precedence over EACCES and EBUSY.
int SysdigStandIn::port_open(const char* path, int flags) {
  std::lock_guard lock(mutex_);
  unsigned number = 0;
  int consumed = 0;
  if (std::sscanf(path, "/dev/sysdig%u%n", &number, &consumed) != 1 || path[consumed] != '\0' ||
      static_cast<long>(number) >= processors_) {
    errno = ENOENT;
    return -1;
  }
  log_.push_back({Step::open, number, 0, 0});
  int err = 0;
  if (failing(Step::open, number, 0, &err)) {
    errno = err;
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDWR) {
    errno = EACCES;
    return -1;
  }
  Device& d = device(number);
  if (d.open) {
    errno = EBUSY;  // one reader per device
    return -1;
  }
  // Hands out a duplicate of the ring file's descriptor, so the back end gets a real descriptor
  // whose close leaves d.ring_fd open.
  const int fd = fcntl(d.ring_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  d.open = true;
  descriptors_[fd] = number;
  return fd;
}

int SysdigStandIn::port_ioctl(int fd, unsigned long request, unsigned long argument) {
  std::lock_guard lock(mutex_);
  // Unknown descriptors get EBADF and are not logged. Known ones are logged, with request and
  // argument, before any injected failure is applied.
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    errno = EBADF;
    return -1;
  }
  const unsigned number = it->second;
  log_.push_back({Step::ioctl, number, request, argument});
  int err = 0;
  if (failing(Step::ioctl, number, request, &err)) {
    errno = err;
    return -1;
  }
  Device& d = device(number);
  switch (request) {
    case TARVEX_SYSDIG_REQ_RESET:
      *d.info = tarvex_sysdig_ring_info{};
      return 0;
    case TARVEX_SYSDIG_REQ_STOP_CAPTURE:
      d.capturing = false;
      return 0;
    case TARVEX_SYSDIG_REQ_START_CAPTURE:
      d.capturing = true;
      return 0;
    case TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION:
      d.selected.reset();
      return 0;
    case TARVEX_SYSDIG_REQ_SELECT_EVENT:
      // Event numbers beyond the bitset's size are refused with EINVAL.
      if (argument >= d.selected.size()) {
        errno = EINVAL;
        return -1;
      }
      d.selected.set(argument);
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

// Logged and failed the same way as ioctl. Only successful maps enter mappings_, keyed by address
// with their length, so port_unmap can check both.
void* SysdigStandIn::port_map(int fd, Step step) {
  std::lock_guard lock(mutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    errno = EBADF;
    return MAP_FAILED;
  }
  const unsigned number = it->second;
  log_.push_back({step, number, 0, 0});
  int err = 0;
  if (failing(step, number, 0, &err)) {
    errno = err;
    return MAP_FAILED;
  }
  Device& d = device(number);
  void* address;
  size_t length;
  if (step == Step::map_ring) {
    length = TARVEX_SYSDIG_RING_MMAP_SIZE;
    // The back end's view of the ring is doubled like the writer's, but read-only. The info page
    // is mapped read-write.
    uint8_t* ring = map_twice(d.ring_fd, PROT_READ);
    address = ring != nullptr ? ring : MAP_FAILED;
  } else {
    length = TARVEX_SYSDIG_RING_INFO_SIZE;
    address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, d.info_fd, 0);
  }
  if (address != MAP_FAILED) mappings_[address] = {length, number};
  return address;
}

// The address and length must match a mapping handed out exactly. A mismatch is counted in
// bad_unmaps_, left out of the log, answered with EINVAL, and nothing is unmapped.
int SysdigStandIn::port_unmap(void* address, size_t length) {
  std::lock_guard lock(mutex_);
  auto it = mappings_.find(address);
  if (it == mappings_.end() || it->second.length != length) {
    bad_unmaps_++;
    errno = EINVAL;
    return -1;
  }
  log_.push_back({Step::unmap, it->second.device, 0, 0});
  mappings_.erase(it);
  return ::munmap(address, length);
}

int SysdigStandIn::port_close(int fd) {
  // Marks the device as not open so that it can be opened again. Mappings made through this
  // descriptor are left in mappings_.
  std::lock_guard lock(mutex_);
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) {
    errno = EBADF;
    return -1;
  }
  log_.push_back({Step::close, it->second, 0, 0});
  device(it->second).open = false;
  descriptors_.erase(it);
  return ::close(fd);
}

}  // namespace tvx::sim

#include "transmit.h"

#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tvx::usermod {
namespace {

constexpr uint32_t kFrameSize = 2048;
constexpr uint32_t kBlockSize = 1u << 16;
constexpr uint32_t kBlocks = 32;
// Without TX_HAS_OFF the frame starts right after the aligned slot header.
constexpr size_t kDataOffset = TPACKET_ALIGN(sizeof(struct tpacket2_hdr));
// A kick per this many frames: the system call's cost spread over the batch.
constexpr uint32_t kBatch = 256;
// How long a frame may wait for a later send to kick it before the flusher does.
constexpr auto kFlushDelay = std::chrono::microseconds(20);
// How long a sender that keeps sending may leave frames waiting short of a batch before it is
// asked to kick them itself: above the time a batch takes at full rate, so that batches stay whole.
constexpr auto kBusyLimit = std::chrono::microseconds(500);
// After a kick that left frames behind (the socket's send buffer full, the device busy).
constexpr auto kRetryDelay = std::chrono::microseconds(500);
// How long a send waits for a slot of a full ring, and a flush for the kernel to take the frames.
constexpr auto kFullWait = std::chrono::milliseconds(2);
constexpr auto kFlushWait = std::chrono::milliseconds(100);

int open_bound(int ifindex) {
  // Protocol 0: the socket takes no frame in, it only sends.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Through the queueing discipline, no bypass: a bypass would hide the frames from every
  // capture of the transmit direction on the interface.
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sll), sizeof(sll)) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Neither requested nor on its way: free for the next frame (a frame the kernel refused too; the
// kick that met it reported the error).
bool slot_free(const tpacket2_hdr* h) {
  return (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & (TP_STATUS_SEND_REQUEST | TP_STATUS_SENDING)) == 0;
}

void pause_briefly(std::chrono::microseconds d) {
  struct timespec ts = {0, long(std::chrono::nanoseconds(d).count())};
  ::nanosleep(&ts, nullptr);
}

}  // namespace

std::shared_ptr<Transmitter> Transmitter::open(int ifindex) {
  std::shared_ptr<Transmitter> t(new Transmitter());
  t->direct_fd_ = open_bound(ifindex);
  if (t->direct_fd_ < 0) return nullptr;
  t->fd_ = open_bound(ifindex);
  // Without a ring of its own every frame goes one by one.
  if (t->fd_ < 0 || !t->map_ring()) return t;
  char name[IF_NAMESIZE] = {0};
  struct ifreq ifr = {};
  // A longer frame goes one by one, so that the kernel judges it as it would any send.
  if (::if_indextoname(unsigned(ifindex), name)) {
    std::memcpy(ifr.ifr_name, name, sizeof(ifr.ifr_name));
    if (::ioctl(t->fd_, SIOCGIFMTU, &ifr) == 0 && size_t(ifr.ifr_mtu) + ETH_HLEN < t->ring_max_len_)
      t->ring_max_len_ = size_t(ifr.ifr_mtu) + ETH_HLEN;
  }
  t->flusher_ = std::thread([p = t.get()] { p->run_flusher(); });
  return t;
}

bool Transmitter::map_ring() {
  int version = TPACKET_V2;
  if (::setsockopt(fd_, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return false;
  struct tpacket_req req = {};
  req.tp_block_size = kBlockSize;
  req.tp_block_nr = kBlocks;
  req.tp_frame_size = kFrameSize;
  req.tp_frame_nr = kBlockSize / kFrameSize * kBlocks;
  if (::setsockopt(fd_, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req)) != 0) return false;
  map_len_ = size_t(kBlockSize) * kBlocks;
  void* p = ::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return false;
  map_ = static_cast<uint8_t*>(p);
  slots_ = req.tp_frame_nr;
  ring_max_len_ = kFrameSize - kDataOffset;
  return true;
}

Transmitter::~Transmitter() {
  if (flusher_.joinable()) {
    {
      std::lock_guard<std::mutex> g(flusher_lock_);
      stop_ = true;
    }
    flusher_cv_.notify_one();
    flusher_.join();
  }
  if (map_) {
    pending_.fetch_add(1);
    flush();
    ::munmap(map_, map_len_);
  }
  if (fd_ >= 0) ::close(fd_);
  if (direct_fd_ >= 0) ::close(direct_fd_);
}

tpacket2_hdr* Transmitter::slot(uint32_t i) const {
  return reinterpret_cast<tpacket2_hdr*>(map_ + size_t(i) * kFrameSize);
}

// Every slot requested before the kick began is in the walk: each send requests its slot before
// it counts it. A walk the kernel broke off leaves the count up, for the flusher to try again.
bool Transmitter::kick() {
  in_kick_.fetch_add(1);
  kick_wanted_.store(false, std::memory_order_relaxed);
  pending_.store(0);
  const bool done = ::send(fd_, nullptr, 0, MSG_DONTWAIT) >= 0;
  const int e = errno;
  kicks_.fetch_add(1, std::memory_order_relaxed);
  in_kick_.fetch_sub(1);
  if (done) return true;
  pending_.fetch_add(1);
  if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) deferred_error_.store(e);
  return false;
}

// A full ring: the kernel gets what is queued, then the sender waits a little for the slot.
bool Transmitter::wait_for_slot(tpacket2_hdr* h, int flags) {
  const auto deadline = std::chrono::steady_clock::now() + kFullWait;
  for (;;) {
    if (slot_free(h)) return true;
    if (__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_SEND_REQUEST) kick();
    if ((flags & MSG_DONTWAIT) || std::chrono::steady_clock::now() >= deadline) break;
    pause_briefly(std::chrono::microseconds(5));
  }
  return slot_free(h);
}

ssize_t Transmitter::send(const void* buf, size_t len, int flags) {
  if (!map_ || len < ETH_HLEN || len > ring_max_len_) {
    flush();  // the frames before it go first
    return ::send(direct_fd_, buf, len, flags);
  }
  if (int e = deferred_error_.exchange(0)) {
    errno = e;
    return -1;
  }
  uint32_t now_pending;
  {
    std::lock_guard<std::mutex> g(lock_);
    tpacket2_hdr* h = slot(head_);
    if (!slot_free(h) && !wait_for_slot(h, flags)) {
      errno = (flags & MSG_DONTWAIT) ? EAGAIN : ENOBUFS;
      return -1;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(h) + kDataOffset, buf, len);
    h->tp_len = uint32_t(len);
    h->tp_snaplen = uint32_t(len);
    __atomic_store_n(&h->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
    head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
    now_pending = pending_.fetch_add(1) + 1;
  }
  if (now_pending >= kBatch ||
      (kick_wanted_.load(std::memory_order_relaxed) && kick_wanted_.exchange(false))) {
    kick();
  } else if (now_pending == 1 && flusher_idle_.load()) {
    std::lock_guard<std::mutex> g(flusher_lock_);
    flusher_cv_.notify_one();
  }
  return ssize_t(len);
}

void Transmitter::flush() {
  if (!map_ || pending_.load() == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kFlushWait;
  // Only a walk the kernel broke off for want of buffers is worth another try.
  while (!kick() && deferred_error_.load() == 0 && std::chrono::steady_clock::now() < deadline)
    pause_briefly(std::chrono::microseconds(20));
}

// Asleep while nothing is queued. Otherwise kicks once no send and no kick happened for
// kFlushDelay: a frame waits at most about twice that once sends stop. A busy sender never meets
// the flusher in the kernel: it kicks its batches itself, and frames it leaves short of a batch
// for kBusyLimit it kicks at the flusher's request on its next send.
void Transmitter::run_flusher() {
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // the delay is a few tens of microseconds
  bool retry = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(flusher_lock_);
      flusher_idle_.store(true);
      flusher_cv_.wait(g, [&] { return stop_.load() || pending_.load() != 0; });
      flusher_idle_.store(false);
      if (stop_.load()) return;
    }
    auto busy_since = std::chrono::steady_clock::now();
    for (;;) {
      const uint64_t kicks = kicks_.load(std::memory_order_relaxed);
      const uint32_t seen = pending_.load();
      pause_briefly(retry ? kRetryDelay : kFlushDelay);
      retry = false;
      if (stop_.load() || pending_.load() == 0) break;
      if (kicks == kicks_.load(std::memory_order_relaxed) && in_kick_.load() == 0 && seen == pending_.load()) {
        retry = !kick();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (kicks != kicks_.load(std::memory_order_relaxed)) {
        busy_since = now;
      } else if (now - busy_since >= kBusyLimit) {
        kick_wanted_.store(true, std::memory_order_relaxed);
        busy_since = now;
      }
    }
  }
}

}  // namespace tvx::usermod

// Attaching inside a VM guest: the cluster's memory comes from a uio device (here a file with the
// area one page in), and every lock and unlock goes to the host over the cluster's serial port
// (here a pseudo-terminal in raw mode, put where the port's device would be in a private mount
// namespace) and waits for its answer. Guest mode is never switched off: a binary of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_qemu.h"
#include "ipc.h"
#include "kiro_test_util.h"
#include "kvm_socket.h"
#include "queue.h"

using tvx::testing::GuestRequest;

namespace {

constexpr uint32_t kId = 12;
const size_t kPage = size_t(::sysconf(_SC_PAGESIZE));

// A cluster area of 64 buffers (40 slots of 1600 bytes per 64 KiB "page"), queue 0 of 32 slots
// and pool 0 of 8 buffers, as the host would have laid it out.
std::vector<uint8_t> guest_area() {
  constexpr uint32_t kBuffers = 64, kStride = 64, kSlot = 1600, kUnit = 64 << 10;
  const uint32_t buffers_offset = 4160;
  const uint64_t cluster_len = buffers_offset + 2 * kUnit + 32;  // with its header a multiple of 64
  const uint64_t ring_len = 320 + 32 * 4 + 32;
  const uint64_t pool_len = 8 + 8 * 4 + 56;
  const uint64_t total = 32 + cluster_len + 32 + ring_len + 32 + pool_len;
  std::vector<uint8_t> image(total, 0);
  tvx::testing::put_header(image, 0, TARVEX_KIRO_MM_CLUSTER, 0, TARVEX_KIRO_MM_FLAG_NEXT, cluster_len, kId, total);
  tarvex_kiro_cluster_hdr layout = {buffers_offset, 1536, kStride, kBuffers, kUnit, kSlot};
  std::memcpy(&image[32], &layout, sizeof(layout));
  for (uint32_t i = 0; i < kBuffers; i++) std::memcpy(&image[32 + 24 + i * kStride], &i, 4);

  const size_t ring_at = 32 + cluster_len;
  tvx::testing::put_header(image, ring_at, TARVEX_KIRO_MM_QUEUE, 0, TARVEX_KIRO_MM_FLAG_NEXT, ring_len);
  auto* ring = reinterpret_cast<tarvex_kiro_spsc_ring*>(&image[ring_at + 32]);
  ring->size = 32;
  ring->mask = 31;
  ring->flush_mask = 7;
  ring->consumer_index = ring->published_consumer_index = 31;
  for (uint32_t i = 0; i < 32; i++) ring->slots[i] = i;

  const size_t pool_at = ring_at + 32 + ring_len;
  tvx::testing::put_header(image, pool_at, TARVEX_KIRO_MM_POOL, 0, 0, pool_len);
  auto* stack = reinterpret_cast<tarvex_kiro_buffer_stack*>(&image[pool_at + 32]);
  stack->capacity = 8;
  for (uint32_t i = 0; i < 8; i++) stack->ids[stack->top++] = 32 + i;
  return image;
}

// The host's end of the port: reads each 20-byte request and answers it as `answer` says (an
// answer of INT_MIN sends nothing; `split` sends the 4 bytes in two writes).
class Host {
 public:
  explicit Host(int master) : master_(master), thread_([this] { run(); }) {}
  ~Host() {
    stop_ = true;
    thread_.join();
  }
  // Set while the host's thread runs: under its lock, as the thread reads them.
  void set_answer(std::function<int32_t(const GuestRequest&)> fn) {
    std::lock_guard<std::mutex> g(lock_);
    answer_ = std::move(fn);
  }
  void set_split(bool halves) {
    std::lock_guard<std::mutex> g(lock_);
    split_ = halves;
  }
  std::vector<GuestRequest> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    log_.clear();
  }

 private:
  void run() {
    while (!stop_) {
      GuestRequest req;
      if (tvx::kiro::read_full(master_, &req, sizeof(req), 50) != 0) continue;
      int32_t a;
      bool halves;
      {
        std::lock_guard<std::mutex> g(lock_);
        log_.push_back(req);
        a = answer_(req);
        halves = split_;
      }
      if (a == INT_MIN) continue;
      auto* bytes = reinterpret_cast<const uint8_t*>(&a);
      if (halves) {
        tvx::kiro::write_full(master_, bytes, 1, 1000);
        ::usleep(20000);
        tvx::kiro::write_full(master_, bytes + 1, 3, 1000);
      } else {
        tvx::kiro::write_full(master_, bytes, 4, 1000);
      }
    }
  }
  int master_;
  std::function<int32_t(const GuestRequest&)> answer_ = [](const GuestRequest&) { return 0; };
  bool split_ = false;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<GuestRequest> log_;
  std::thread thread_;
};

GuestRequest req(uint32_t type, uint32_t id, uint32_t access, uint32_t code) { return {kId, type, id, access, code}; }

class GuestAttach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_ = prepare(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    host_ = std::make_unique<Host>(master_);
    tvx::kiro::ipc_set_port_timeout(3000);
  }
  void TearDown() override { host_.reset(); }

  // A private mount namespace whose /dev holds only the cluster's port, a pseudo-terminal in raw
  // mode; the uio device is a file in /tmp.
  static std::string prepare() {
    if (::geteuid() != 0) return "needs root for a private mount namespace";
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return "no pseudo-terminal";
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) return "no pseudo-terminal";
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tarvex-test", "/dev", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/dev/virtio-ports", 0755) != 0)
      return std::string("cannot set up the port's device: ") + std::strerror(errno);
    char port[64];
    std::snprintf(port, sizeof(port), tvx::kiro::kGuestPortFormat, kId);
    if (::symlink(("/proc/self/fd/" + std::to_string(slave_)).c_str(), port) != 0) return "cannot place the port";

    char dev[] = "/tmp/tarvex-guest-uio-XXXXXX";
    const int fd = ::mkstemp(dev);
    const std::vector<uint8_t> area = guest_area();
    std::vector<uint8_t> image(kPage, 0xEE);
    image.insert(image.end(), area.begin(), area.end());
    const bool written = fd >= 0 && ::write(fd, image.data(), image.size()) == ssize_t(image.size());
    if (fd >= 0) ::close(fd);
    if (!written) return "cannot write the device file";
    device_ = dev;
    tarvex_kiro_vm_guest_init(device_.c_str());
    return "";
  }
  static void TearDownTestSuite() {
    if (!device_.empty()) ::unlink(device_.c_str());
  }

  static inline std::string skip_, device_;
  static inline int master_ = -1, slave_ = -1;
  std::unique_ptr<Host> host_;
};

TEST_F(GuestAttach, LocksAndUnlocksGoToTheHost) {
  host_->set_split(true);  // every answer comes in two pieces
  tarvex_kiro_queue* q = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
  ASSERT_NE(q, nullptr) << "errno " << errno;
  EXPECT_EQ(tarvex_kiro_queue_is_empty(q), 1);
  tarvex_kiro_buffer_pool* pool = tarvex_kiro_ipc_attach_buffer_pool(kId, 0);
  ASSERT_NE(pool, nullptr) << "errno " << errno;
  tarvex_kiro_pkt_buff* h = tarvex_kiro_get_packet_handle_from_pool(pool);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tvx::kiro::record_of(h)->buffer_id, 39u) << "the pool's top id";
  tarvex_kiro_release_packet_handle_to_pool(pool, h);
  tarvex_kiro_ipc_detach_buffer_pool(pool);
  tarvex_kiro_ipc_detach_queue(q);
  EXPECT_EQ(host_->requests(),
            (std::vector<GuestRequest>{req(0, 0, 0, 137), req(1, 0, 1, 137), req(2, 0, 1, 137), req(2, 0, 1, 138),
                                       req(1, 0, 1, 138), req(0, 0, 0, 138)}));
}

TEST_F(GuestAttach, TheHostsRefusalOrSilenceFailsTheAttach) {
  host_->set_answer([](const GuestRequest& r) { return r.type == 1 ? -1 : 0; });
  errno = 0;
  EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, 0, 1), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(host_->requests(), (std::vector<GuestRequest>{req(0, 0, 0, 137), req(1, 0, 2, 137), req(0, 0, 0, 138)}))
      << "the cluster is given back";
  EXPECT_EQ(__tarvex_kiro_ipc_get_map_handle(kId), nullptr);

  host_->clear();
  host_->set_answer([](const GuestRequest&) { return INT_MIN; });
  tvx::kiro::ipc_set_port_timeout(300);
  errno = 0;
  EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, 0, 1), nullptr) << "no answer in time";
  EXPECT_EQ(errno, ETIMEDOUT);

  // An answer that comes too late is not taken for the next request's.
  const int32_t late = -1;
  ASSERT_EQ(tvx::kiro::write_full(master_, &late, sizeof(late), 1000), 0);
  ::usleep(50000);
  host_->set_answer([](const GuestRequest&) { return 0; });
  tvx::kiro::ipc_set_port_timeout(3000);
  tarvex_kiro_queue* q = tarvex_kiro_ipc_attach_queue(kId, 0, 1);
  ASSERT_NE(q, nullptr) << "errno " << errno;
  tarvex_kiro_ipc_detach_queue(q);
}

}  // namespace

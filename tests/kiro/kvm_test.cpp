// The KVM host support against a QEMU stand-in: registration through a scripted QMP monitor, the
// ivshmem server's messages, the guests' lock and unlock requests on their serial ports, and the
// devices removed when a guest goes or the cluster is destroyed.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_qemu.h"
#include "ipc.h"
#include "kvm.h"
#include "qmp_json.h"
#include "queue_test_util.h"

using tvx::kiro::QmpReply;
using tvx::testing::FakeQemu;
using tvx::testing::guest_request;
using tvx::testing::GuestRequest;

namespace {

// Cluster id of the fixture's cluster; the expected command strings carry it as the suffix of
// every device and character-device name (shmem-31, vportsock-31).
constexpr uint32_t kId = 31;
// Buffer counts that give clusters of four and of three hugepages; the second count is checked
// against page_count == 3 in the test that refuses it.
constexpr uint32_t kFourPages = 2500, kThreePages = 1310;  // buffers of 1536 bytes
// A QMP error reply that the fake monitor gives to commands it is told to refuse.
constexpr const char* kError = R"({"error": {"class": "GenericError", "desc": "refused"}})";

// The removal of devices that are there: each character device goes once QEMU said its device did.
const std::vector<std::string> kRemovals = {"device_del shmem-31",          "DEVICE_DELETED shmem-31",
                                            "chardev-remove shmemsock-31", "device_del vport-31",
                                            "DEVICE_DELETED vport-31",      "chardev-remove vportsock-31"};
// The same when the devices are not there (or never go): device_del fails, nothing is waited for.
const std::vector<std::string> kStaleRemovals = {"device_del shmem-31", "chardev-remove shmemsock-31",
                                                 "device_del vport-31", "chardev-remove vportsock-31"};

// Registration first clears any leftovers with the stale removals, then adds the serial bus, the
// port's socket and port, then the memory socket and device: 1 + 4 + 5 = 10 commands, matching
// raw.size() below.
std::vector<std::string> registration() {
  std::vector<std::string> c = {"qmp_capabilities"};
  c.insert(c.end(), kStaleRemovals.begin(), kStaleRemovals.end());
  c.insert(c.end(), {"device_add virtio-serial", "chardev-add vportsock-31", "device_add vport-31",
                     "chardev-add shmemsock-31", "device_add shmem-31"});
  return c;
}

// The first `n` commands of a registration.
std::vector<std::string> registration_steps(size_t n) {
  // Truncates the full sequence; registration_steps(6) is capabilities, four removals and
  // device_add virtio-serial, so a step that fails is still the last command listed.
  std::vector<std::string> all = registration();
  all.resize(n);
  return all;
}

// Concatenates expected command lists; `a` is taken by value so the operands stay untouched.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The cluster is a parameter only so that a request can be aimed at a cluster other than the
// fixture's.
GuestRequest lock(uint32_t type, uint32_t id, uint32_t access, uint32_t cluster = kId) {
  return {cluster, type, id, access, TARVEX_OPT_KIRO_ATTACH_137};
}
GuestRequest unlock(uint32_t type, uint32_t id, uint32_t access) {
  return {kId, type, id, access, TARVEX_OPT_KIRO_DETACH_138};
}

// Descriptors taken up to `upto`, so that the next ones opened lie above it.
struct HighDescriptors {
  // Descriptors opened to fill the low numbers; closed again by the destructor.
  std::vector<int> held;
  struct rlimit old = {};
  explicit HighDescriptors(int upto) {
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit more = old;
    // The soft limit must reach past `upto`, with room for the descriptors opened later, or dup
    // would fail before the low numbers are filled.
    if (more.rlim_cur < rlim_t(upto + 256)) more.rlim_cur = rlim_t(upto + 256);
    if (more.rlim_max < more.rlim_cur) more.rlim_max = more.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &more);
    // dup hands back the lowest free number, so the loop fills every free descriptor until one
    // above `upto` comes back; that one ends the loop.
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd <= upto; fd = ::dup(fd)) held.push_back(fd);
  }
  // Closes the fillers first, then restores the limit saved by the constructor.
  ~HighDescriptors() {
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
};

// Runs the host support against FakeQemu monitors in a temporary directory, one cluster of four
// hugepages per test.
class Kvm : public tvx::testing::QueueTest {
 protected:
  uint32_t cluster_id() const override { return kId; }
  // Four hugepages: QEMU maps only memory of a power-of-two size.
  uint32_t buffers() const override { return kFourPages; }
  void SetUp() override {
    QueueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char dir[] = "/tmp/tarvex-qemu-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    // Keeps the wait for each QMP reply short, so tests of failing monitors end quickly.
    tvx::kiro::kvm_set_reply_timeout(3000);
  }
  // The cluster goes before the fakes, because destroying it sends removal commands to their
  // monitors; rmdir only succeeds once the directory is empty.
  void TearDown() override {
    if (cluster_) tarvex_kiro_destroy_cluster(cluster_);
    cluster_ = nullptr;
    qemus_.clear();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    QueueTest::TearDown();
  }
  // Each call adds a new fake VM; unique_ptr keeps the returned reference valid while the vector
  // grows.
  FakeQemu& qemu() {
    qemus_.push_back(std::make_unique<FakeQemu>(dir_));
    return *qemus_.back();
  }
  tarvex_kiro_kvm_backend* backend() const { return cluster_->kvm_backend; }
  // live_vms is read under vm_lock because the listener thread can change it when a guest leaves.
  int64_t live_vms() const {
    std::lock_guard<std::mutex> g(backend()->vm_lock);
    return backend()->live_vms;
  }
  // Polls every 5 ms; with the default 5000 ms that is up to 1000 checks plus a final one after
  // the time runs out.
  static bool eventually(const std::function<bool()>& what, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
      if (what()) return true;
      ::usleep(5000);
    }
    return what();
  }

  std::string dir_;
  std::vector<std::unique_ptr<FakeQemu>> qemus_;
};

TEST_F(Kvm, RegistrationSendsEveryStepInOrder) {
  FakeQemu& vm = qemu();
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, vm.qmp_path().c_str()), 0);
  EXPECT_EQ(vm.commands(), registration());
  ASSERT_NE(backend(), nullptr);
  EXPECT_EQ(live_vms(), 1);

  // The sockets QEMU meets live in a directory of the back end's own, for this user alone.
  struct stat st;
  // The directory must exist, be owned by the effective user and allow no access to group or
  // others.
  ASSERT_EQ(::stat(backend()->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(backend()->shmem_path, backend()->dir + "/tarvex-kiro-kvm-shmem-sock-31");
  // Raw index 6 is chardev-add vportsock-31 and 8 is chardev-add shmemsock-31: capabilities at 0,
  // removals 1 to 4, the serial bus at 5.
  const std::vector<std::string> raw = vm.raw_commands();
  ASSERT_EQ(raw.size(), 10u);
  // The port's socket is a QEMU-side server without wait, so QEMU does not block; the library
  // connects to it.
  EXPECT_EQ(raw[6], R"({"execute": "chardev-add", "arguments": {"id": "vportsock-31", "backend": {"type": "socket", )"
                    R"("data": {"addr": {"type": "unix", "data": {"path": ")" +
                        backend()->vport_path + R"("}}, "server": true, "wait": false}}}})");
  // For the memory socket QEMU is the client and connects to the back end's ivshmem server at
  // shmem_path.
  EXPECT_EQ(raw[8], R"({"execute": "chardev-add", "arguments": {"id": "shmemsock-31", "backend": {"type": "socket", )"
                    R"("data": {"addr": {"type": "unix", "data": {"path": ")" +
                        backend()->shmem_path + R"("}}, "server": false}}}})")
      << "no \"wait\" for the socket QEMU connects to";
  EXPECT_EQ(raw[9], R"({"execute": "device_add", "arguments": {"driver": "ivshmem-doorbell", "chardev": "shmemsock-31", )"
                    R"("vectors": "1", "ioeventfd": "false", "id": "shmem-31"}})");

  // With no vectors the ivshmem client gets the protocol version, its id and the cluster's memory,
  // nothing more.
  ASSERT_TRUE(eventually([&] { return vm.ivshmem_messages().size() == 3; }));
  // Version 0, peer id 0, then the memory as an attached descriptor with value -1.
  EXPECT_EQ(vm.ivshmem_messages(), (std::vector<std::pair<int64_t, bool>>{{0, false}, {0, false}, {-1, true}}));
  struct stat file;
  ASSERT_EQ(::fstat(cluster_->area->hugetlb->fd, &file), 0);
  // Same inode: the descriptor handed to QEMU is the cluster's hugetlb file itself.
  EXPECT_EQ(vm.shared_memory_inode(), uint64_t(file.st_ino));

  // A second VM reuses the server: it is peer 1.
  FakeQemu& second = qemu();
  // The second registration adds no second server; peer ids count up, so this client gets id 1.
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, second.qmp_path().c_str()), 0);
  ASSERT_TRUE(eventually([&] { return second.ivshmem_messages().size() == 3; }));
  EXPECT_EQ(second.ivshmem_messages()[1], (std::pair<int64_t, bool>{1, false}));
  EXPECT_EQ(live_vms(), 2);

  // Copied first: the back end and its path are gone after the destroy.
  const std::string dir = backend()->dir;
  tarvex_kiro_destroy_cluster(cluster_);
  cluster_ = nullptr;
  // kRemovals includes the DEVICE_DELETED waits, since each fake reports its devices deleted.
  EXPECT_EQ(vm.commands(), registration() + kRemovals) << "destroying the cluster removes the devices";
  EXPECT_EQ(second.commands(), registration() + kRemovals);
  EXPECT_TRUE(vm.wait_closed());
  EXPECT_NE(::access(dir.c_str(), F_OK), 0) << "the socket directory goes with the back end";
}

// Each case refuses one command and checks how far registration got and what it undid.
TEST_F(Kvm, QmpAnswersDecideEachStep) {
  struct Case {
    const char* what;
    std::string key, reply;
    int result;
    std::vector<std::string> commands;
    // True when the library closed the monitor connection after a failure.
    bool closed;  // the monitor connection was given up
  } cases[] = {
      {"a capabilities error is ignored", "qmp_capabilities", kError, 0, registration(), false},
      {"removals of devices that are not there are ignored", "device_del", kError, 0, registration(), false},
      {"an error to the serial bus fails at once", "device_add virtio-serial", kError, -1,
       registration_steps(6), true},
      {"an error to the port's socket fails at once", "chardev-add vportsock-31", kError, -1,
       registration_steps(7), true},
      {"an error to the memory device removes what was added", "device_add shmem-31", kError, -1,
       registration() + std::vector<std::string>{"device_del shmem-31", "chardev-remove shmemsock-31",
                                                 "device_del vport-31", "DEVICE_DELETED vport-31",
                                                 "chardev-remove vportsock-31"},
       true},
      {"an error to the port removes what was added", "device_add vport-31", kError, -1,
       registration_steps(8) + kStaleRemovals, true},
      {"a reply that only quotes success is an error", "device_add virtio-serial",
       R"({"error": {"class": "GenericError", "desc": "not {\"return\": {}} at all"}})", -1,
       registration_steps(6), true},
  };
  // Cases share the cluster but each gets a fresh fake VM. When shmem-31 is refused, vport-31 was
  // added, so only its removal waits for DEVICE_DELETED; when vport-31 is refused, nothing was
  // added, so the stale removals follow.
  for (const Case& c : cases) {
    FakeQemu& vm = qemu();
    vm.answer(c.key, c.reply);
    EXPECT_EQ(tarvex_kiro_vm_register(cluster_, vm.qmp_path().c_str()), c.result) << c.what;
    EXPECT_EQ(vm.commands(), c.commands) << c.what;
    // Waits long only where closure is expected; 100 ms is enough to see that a kept connection
    // stays open.
    EXPECT_EQ(vm.wait_closed(c.closed ? 5000 : 100), c.closed) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(backend(), nullptr) << c.what << ": the back end made for it goes again";
    }
    // Clears the back end of a successful case so the next case starts without one, leaving the
    // cluster in place.
    if (backend()) __tarvex_kiro_vm_backend_destroy(cluster_);
  }
}

// A guest that never ejects the memory device: QEMU keeps it, and never says DEVICE_DELETED. The
// wait for it ends in time, and the removal goes on with the rest.
TEST_F(Kvm, RemovalGoesOnWhenADeviceStays) {
  FakeQemu& vm = qemu();
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, vm.qmp_path().c_str()), 0);
  // The fake no longer reports DEVICE_DELETED, so every removal step falls back to the stale form.
  vm.withhold_deletions();
  // The 200 ms reply timeout bounds each wait for a deletion that never comes.
  tvx::kiro::kvm_set_reply_timeout(200);
  tarvex_kiro_destroy_cluster(cluster_);
  cluster_ = nullptr;
  EXPECT_EQ(vm.commands(), registration() + kStaleRemovals);
  EXPECT_TRUE(vm.wait_closed());
}

// QEMU maps the cluster's memory as a PCI BAR, whose size must be a power of two (it aborts the
// whole VM on any other): such a cluster is refused before QEMU is asked anything.
TEST_F(Kvm, MemoryThatIsNoPowerOfTwoIsRefused) {
  // Three hugepages, so the area is not a power of two in size.
  tarvex_kiro_cluster* odd = tarvex_kiro_create_cluster(kId + 1, 1536, 0, kThreePages, -1, tvx::testing::kHugeMount, 0);
  ASSERT_NE(odd, nullptr) << "errno " << errno;
  ASSERT_EQ(odd->area->hugetlb->page_count, 3u);
  FakeQemu& vm = qemu();
  errno = 0;
  // Refused with EINVAL before any command is sent and before a back end is made.
  EXPECT_EQ(tarvex_kiro_vm_register(odd, vm.qmp_path().c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(odd->kvm_backend, nullptr);
  EXPECT_TRUE(vm.commands().empty());
  tarvex_kiro_destroy_cluster(odd);
}

// Replies must be framed as JSON: a greeting longer than 5000 bytes, braces inside strings and
// events before a reply must not be taken as the reply.
TEST_F(Kvm, RepliesAreReadAsJson) {
  FakeQemu& vm = qemu();
  const std::string long_text(5000, 'x');
  vm.set_greeting(R"({"QMP": {"banner": ")" + long_text + R"(", "capabilities": []}})");
  vm.before("device_add virtio-serial", R"({"event": "NOTE", "data": {"text": "}}} not the end {"}})");
  vm.before("device_add virtio-serial", R"({"event": "LONG", "data": {"text": ")" + long_text + R"("}})");
  vm.before("device_add shmem-31", R"({"timestamp": {"seconds": 1}, "event": "DEVICE_ADDED"})");
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, vm.qmp_path().c_str()), 0);
  EXPECT_EQ(vm.commands(), registration());

  FakeQemu& silent = qemu();
  // An empty answer means the fake never replies to this command.
  silent.answer("device_add vport-31", "");  // never answers
  tvx::kiro::kvm_set_reply_timeout(300);
  EXPECT_EQ(tarvex_kiro_vm_register(cluster_, silent.qmp_path().c_str()), -1) << "no answer in time fails";
  EXPECT_TRUE(silent.wait_closed());
  // The failed registration leaves the count at the first VM only.
  EXPECT_EQ(live_vms(), 1);
}

// A guest's requests through its port: locks and unlocks with the kernel module, requests split
// across reads, a request for another cluster, and the guest going away. The VM's sockets lie
// above descriptor 1023.
TEST_F(Kvm, GuestsLockAndUnlockThroughTheirPorts) {
  // A queue must exist for the queue locks below to act on.
  ASSERT_NE(queue(64), nullptr);
  HighDescriptors high(1100);
  FakeQemu& vm = qemu();
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, vm.qmp_path().c_str()), 0);
  // Shows the filler worked: the VM's port socket lies above 1100.
  ASSERT_GT(backend()->vms[0]->vport_sock, 1100);
  EXPECT_EQ(tarvex_kiro_vm_backend_enable(cluster_), 0);
  EXPECT_EQ(tarvex_kiro_vm_backend_enable(cluster_), 0) << "a second enable starts no second listener";
  const int port = vm.guest();
  ASSERT_GE(port, 0);

  EXPECT_EQ(guest_request(port, lock(0, 0, 0)), 0);
  // A request is five 32-bit fields, 20 bytes; {7, 13} and {1, 1, 18} are byte splits of it across
  // writes.
  EXPECT_EQ(guest_request(port, lock(1, 0, 1), {7, 13}), 0) << "a request split across two writes";
  EXPECT_EQ(guest_request(port, lock(1, 0, 1), {1, 1, 18}), -1) << "the consumer side is the guest's already";
  errno = 0;
  EXPECT_EQ(tarvex_kiro_ipc_attach_queue(kId, 0, 0), nullptr) << "the guest's lock holds for the host too";
  EXPECT_EQ(errno, EBUSY);
  tarvex_kiro_cluster* neighbour = tarvex_kiro_create_cluster(kId + 1, 1536, 0, 32, -1, tvx::testing::kHugeMount, 0);
  ASSERT_NE(neighbour, nullptr) << "errno " << errno;
  // The neighbour exists, so the refusal comes from the cluster check, not from a missing cluster.
  EXPECT_EQ(guest_request(port, lock(0, 0, 0, kId + 1)), -1) << "a guest acts on its own cluster only";
  tarvex_kiro_destroy_cluster(neighbour);
  EXPECT_EQ(guest_request(port, unlock(1, 0, 1)), 0);
  tarvex_kiro_queue* host_side = tarvex_kiro_ipc_attach_queue(kId, 0, 0);
  ASSERT_NE(host_side, nullptr) << "free again after the guest's unlock";
  tarvex_kiro_ipc_detach_queue(host_side);

  // Unlocking the cluster closes the referee, and everything locked through it goes too.
  EXPECT_EQ(guest_request(port, lock(1, 0, 2)), 0);
  // Unlocking type 0 releases the producer-side lock taken just before, without an unlock of its
  // own.
  EXPECT_EQ(guest_request(port, unlock(0, 0, 0)), 0);
  host_side = tarvex_kiro_ipc_attach_queue(kId, 0, 1);
  ASSERT_NE(host_side, nullptr) << "the producer side went with the referee";
  tarvex_kiro_ipc_detach_queue(host_side);
  EXPECT_EQ(guest_request(port, lock(0, 0, 0)), 0) << "the next request opens a new referee";

  // A second VM, and the first guest leaving: its devices go, the second is still served.
  FakeQemu& other = qemu();
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, other.qmp_path().c_str()), 0);
  const int other_port = other.guest();
  ASSERT_GE(other_port, 0);
  // Closing the guest's end of its port makes the library remove that VM's devices.
  vm.close_guest();
  ASSERT_TRUE(vm.wait_commands(registration().size() + kRemovals.size()));
  EXPECT_EQ(vm.commands(), registration() + kRemovals);
  EXPECT_TRUE(vm.wait_closed());
  EXPECT_TRUE(eventually([&] { return live_vms() == 1; }));
  EXPECT_EQ(guest_request(other_port, lock(0, 0, 0)), 0);
  // This lock was refused while the first guest held it; it succeeds now that its locks are gone.
  EXPECT_EQ(guest_request(other_port, lock(1, 0, 1)), 0) << "the departed guest's locks went with it";
}

// Registration appends VMs while the listener serves the first one's guest.
TEST_F(Kvm, VmsRegisterWhileTheListenerRuns) {
  FakeQemu& first = qemu();
  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, first.qmp_path().c_str()), 0);
  ASSERT_EQ(tarvex_kiro_vm_backend_enable(cluster_), 0);
  const int port = first.guest();
  ASSERT_GE(port, 0);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  // Loops on the first guest's port while the main thread registers more VMs, checking that no
  // request fails meanwhile.
  std::thread guest([&] {
    while (!done) {
      if (guest_request(port, lock(0, 0, 0)) != 0 || guest_request(port, unlock(0, 0, 0)) != 0)
        wrong++;
      else
        answered++;
    }
  });
  // 20 more VMs force the list to grow while the listener is reading it.
  constexpr int kMore = 20;  // past the first growth of the VM list
  std::vector<FakeQemu*> more;
  for (int i = 0; i < kMore; i++) {
    more.push_back(&qemu());
    EXPECT_EQ(tarvex_kiro_vm_register(cluster_, more.back()->qmp_path().c_str()), 0) << i;
  }
  for (FakeQemu* vm : more) {
    const int p = vm->guest();
    ASSERT_GE(p, 0);
    EXPECT_EQ(guest_request(p, lock(0, 0, 0)), 0);
  }
  done = true;
  guest.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // The first VM plus the 20 registered while the listener ran.
  EXPECT_EQ(live_vms(), kMore + 1);
}

// Enable needs a registered back end; a registration to a socket nobody listens on fails and
// leaves none behind.
TEST_F(Kvm, EnableWantsABackEnd) {
  EXPECT_EQ(tarvex_kiro_vm_backend_enable(cluster_), -1);
  EXPECT_EQ(tarvex_kiro_vm_register(cluster_, (dir_ + "/nobody.sock").c_str()), -1);
  EXPECT_EQ(backend(), nullptr);
}

// The ivshmem server on its own, with one vector per peer.
class Ivshmem : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tarvex-ivshmem-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/server.sock";
    // A memfd stands for the shared memory the server hands to each client.
    shm_ = ::memfd_create("ivshmem-test", MFD_CLOEXEC);
    ASSERT_GE(shm_, 0);
  }
  void TearDown() override {
    // The server is killed only if start() created it.
    if (running_) __tarvex_kiro_kvm_kill_ivshmem_server(&server_);
    ::close(shm_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void start(int vectors) {
    ASSERT_EQ(__tarvex_kiro_kvm_create_ivshmem_server(&server_, shm_, path_.c_str(), vectors), 0);
    running_ = true;
  }
  // A caller-made socket lets a test choose which descriptor number the client uses.
  int connect_client(int fd = -1) {
    if (fd < 0) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }
  // The next message: (value, descriptor attached); (INT64_MIN, false) when none came in time.
  static std::pair<int64_t, bool> next(int fd, int timeout_ms = 2000) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return {INT64_MIN, false};
    // A descriptor received with a message is closed at once; only whether one came is reported.
    int64_t v = 0;
    int got = -1;
    if (kvm_socket_read_update(fd, &v, &got) < 0) return {INT64_MIN, false};
    if (got >= 0) ::close(got);
    return {v, got >= 0};
  }
  // The lowest descriptor of this process above `after` that is a socket, -1 for none.
  static int socket_above(int after) {
    // Scans /proc/self/fd and matches the "socket:" link target.
    for (int fd = after + 1; fd < 4096; fd++) {
      char link[64], target[64] = {};
      std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
      if (::readlink(link, target, sizeof(target) - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) return fd;
    }
    return -1;
  }
  using Msgs = std::vector<std::pair<int64_t, bool>>;
  static Msgs take(int fd, size_t n) {
    Msgs m;
    for (size_t i = 0; i < n; i++) m.push_back(next(fd));
    return m;
  }

  std::string dir_, path_;
  int shm_ = -1;
  // A back end used only for its ivshmem server fields.
  tarvex_kiro_kvm_backend server_;
  bool running_ = false;
};

TEST_F(Ivshmem, ClientsLearnOfEachOtherAndOfDepartures) {
  start(1);
  // With one vector per peer, each client also gets the vector descriptors of every peer, its own
  // included.
  const int a = connect_client();
  EXPECT_EQ(take(a, 4), (Msgs{{0, false}, {0, false}, {-1, true}, {0, true}}))
      << "version, id, memory, its own vector";
  const int b = connect_client();
  EXPECT_EQ(take(b, 5), (Msgs{{0, false}, {1, false}, {-1, true}, {0, true}, {1, true}}))
      << "version, id, memory, every peer's vector";
  EXPECT_EQ(take(a, 1), (Msgs{{1, true}})) << "the first learns the newcomer's vector";
  ::close(b);
  // The departed peer's id with no descriptor tells the others it is gone.
  EXPECT_EQ(take(a, 1), (Msgs{{1, false}})) << "the kill of the departed peer";
  EXPECT_EQ(next(a, 100).first, INT64_MIN) << "nothing more";
  ::close(a);
}

// Peers on descriptor 0 and above 1023 are watched like any other.
TEST_F(Ivshmem, AnyDescriptorNumberIsServed) {
  // No vectors, so each client gets only version, id and memory.
  start(0);
  const int saved_stdin = ::dup(0);
  const int a = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::close(0);
  connect_client(a);
  EXPECT_EQ(take(a, 3), (Msgs{{0, false}, {0, false}, {-1, true}}));
  EXPECT_EQ(socket_above(-1), 0) << "the server's end took descriptor 0";
  int b;
  {
    // Within this scope the filler pushes the server's accepted end above 1100.
    HighDescriptors high(1100);
    b = connect_client();
    EXPECT_EQ(take(b, 3), (Msgs{{0, false}, {1, false}, {-1, true}}));
    EXPECT_GT(socket_above(b), 1100) << "the server's end lies above 1100";
  }
  ::close(b);
  EXPECT_EQ(take(a, 1), (Msgs{{1, false}})) << "the departure of a peer above 1023 is seen";
  const int c = connect_client();
  // Id 2: the id of the departed peer 1 is not given again.
  EXPECT_EQ(take(c, 3), (Msgs{{0, false}, {2, false}, {-1, true}}));
  ::close(a);
  EXPECT_EQ(take(c, 1), (Msgs{{0, false}})) << "the departure of the peer on descriptor 0 is seen";
  ::close(c);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
}

// object_extent counts leading whitespace: "\r\n " is 3 bytes and {"a": 1} is 8, so 11. It gives 0
// for an incomplete or empty stream and -1 for a non-object.
TEST(QmpJson, MessagesAreWholeJsonObjects) {
  struct {
    const char* stream;
    long extent;
  } frames[] = {
      {R"({"return": {}})", 14},
      {"\r\n {\"a\": 1}{\"b\": 2}", 11},
      {R"({"desc": "a } brace"} tail)", 21},
      {R"({"desc": "an escaped \" quote }"})", 33},
      {R"({"return": {})", 0},
      {"", 0},
      {R"(["not", "an object"])", -1},
  };
  for (auto& f : frames) EXPECT_EQ(tvx::kiro::json::object_extent(f.stream), f.extent) << f.stream;

  struct {
    const char* reply;
    QmpReply kind;
  } replies[] = {
      {R"({"return": {}})", QmpReply::kSuccess},
      {R"( { "return" : { } , "id" : 7 } )", QmpReply::kSuccess},
      {R"({"\u0072eturn": {}})", QmpReply::kSuccess},
      {R"({"return": {"pty": "/dev/pts/3"}})", QmpReply::kFailure},
      {R"({"error": {"desc": "{\"return\": {}}"}})", QmpReply::kFailure},
      {R"({"event": "SHUTDOWN", "data": {"return": {}}})", QmpReply::kEvent},
      {R"({"desc": "\"event\": "})", QmpReply::kFailure},
      {R"({"return": {}} trailing)", QmpReply::kFailure},
      {R"({"return": {})", QmpReply::kFailure},
      {R"({"return": {}, "x": "\ud800"})", QmpReply::kFailure},
      {"{\"return\": {}, \"x\": \"\x01\"}", QmpReply::kFailure},
  };
  for (auto& r : replies) EXPECT_EQ(tvx::kiro::classify_qmp_reply(r.reply), r.kind) << r.reply;

  // Only DEVICE_DELETED events whose device member is a string name a device; anything else gives
  // an empty name.
  struct {
    const char* message;
    const char* device;
  } deletions[] = {
      {R"({"event": "DEVICE_DELETED", "data": {"device": "shmem-31", "path": "/machine/peripheral/shmem-31"}})",
       "shmem-31"},
      {R"({"event": "DEVICE_DELETED", "data": {"path": "/machine/peripheral-anon/device[0]"}})", ""},
      {R"({"event": "DEVICE_ADDED", "data": {"device": "shmem-31"}})", ""},
      {R"({"return": {}, "data": {"device": "shmem-31"}})", ""},
      {R"({"event": "DEVICE_DELETED", "data": {"device": 31}})", ""},
  };
  for (auto& d : deletions) EXPECT_EQ(tvx::kiro::qmp_deleted_device(d.message), d.device) << d.message;

  // 100 nested arrays go past the parser's depth bound, so an otherwise successful reply is a
  // failure.
  std::string deep = R"({"return": {}, "x": )" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(tvx::kiro::classify_qmp_reply(deep), QmpReply::kFailure) << "nesting is bounded";
  EXPECT_EQ(tvx::kiro::json::quote("a\"b\\c\n"), R"("a\"b\\c\u000a")");
}

}  // namespace

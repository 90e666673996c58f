// The KVM host support against a real QEMU (Debian's qemu-system-x86_64 under TCG): a VM without
// disk, started paused, whose firmware is a small guest program of the test's own. The cluster is
// registered through one QMP monitor; a second monitor, the test's, looks at what QEMU made of it.
// The guest program reads a byte of the cluster through the memory device's BAR and plays the
// ACPI part of a guest OS that ejects the devices the host unplugs.
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "kvm.h"
#include "qmp_json.h"
#include "queue_test_util.h"

namespace {

using tvx::kiro::json::Value;
using tvx::testing::ChildProcess;

constexpr uint32_t kId = 31;
constexpr uint32_t kFourPages = 2500;  // buffers of 1536 bytes: a cluster of 8 MiB
constexpr uint8_t kMarker = 0x5a;

// The guest, in 16-bit real mode from the reset vector (GNU as, .code16, Intel syntax):
//         mov ebx, 0x80000000            # PCI configuration address of bus 0, device 0
//   find: mov eax, ebx; mov dx, 0xcf8; out dx, eax; mov dx, 0xcfc; in eax, dx
//         cmp eax, 0x11101af4; je found  # vendor 1af4, device 1110: the shared-memory device
//         add ebx, 0x800; cmp ebx, 0x80010000; jb find; jmp eject
//  found: BAR 2 (offsets 0x18, 0x1c) := 0xe0000000; command (offset 4) := 2, memory space on
//         xor ax, ax; mov ds, ax; mov esi, 0xe0000000; add esi, cs:[offset]
//         mov al, [esi]; out 0xe9, al     # the byte at `offset` of the BAR to the debug port
//  eject: out 0xae10 := 0                 # ACPI PCI hot-plug: bus 0
//   wait: in eax, 0xae04; test eax, eax; jz wait   # slots the host asks to eject
//         out 0xae08 := eax; cli; hlt     # eject them, then sleep (a spinning vCPU would hold
//                                         # back the deletion of the devices QEMU unplugs)
// offset: .long, patched by the test (kOffsetAt).
constexpr uint8_t kGuest[] = {
    0x66, 0xbb, 0x00, 0x00, 0x00, 0x80, 0x66, 0x89, 0xd8, 0xba, 0xf8, 0x0c, 0x66, 0xef, 0xba, 0xfc, 0x0c, 0x66, 0xed,
    0x66, 0x3d, 0xf4, 0x1a, 0x10, 0x11, 0x74, 0x12, 0x66, 0x81, 0xc3, 0x00, 0x08, 0x00, 0x00, 0x66, 0x81, 0xfb, 0x00,
    0x00, 0x01, 0x80, 0x72, 0xdb, 0xeb, 0x51, 0x67, 0x66, 0x8d, 0x43, 0x18, 0xba, 0xf8, 0x0c, 0x66, 0xef, 0xba, 0xfc,
    0x0c, 0x66, 0xb8, 0x00, 0x00, 0x00, 0xe0, 0x66, 0xef, 0x67, 0x66, 0x8d, 0x43, 0x1c, 0xba, 0xf8, 0x0c, 0x66, 0xef,
    0xba, 0xfc, 0x0c, 0x66, 0x31, 0xc0, 0x66, 0xef, 0x67, 0x66, 0x8d, 0x43, 0x04, 0xba, 0xf8, 0x0c, 0x66, 0xef, 0xba,
    0xfc, 0x0c, 0x66, 0xb8, 0x02, 0x00, 0x00, 0x00, 0x66, 0xef, 0x31, 0xc0, 0x8e, 0xd8, 0x66, 0xbe, 0x00, 0x00, 0x00,
    0xe0, 0x2e, 0x66, 0x03, 0x36, 0x9c, 0x00, 0x67, 0x8a, 0x06, 0xe6, 0xe9, 0xba, 0x10, 0xae, 0x66, 0x31, 0xc0, 0x66,
    0xef, 0xba, 0x04, 0xae, 0x66, 0xed, 0x66, 0x85, 0xc0, 0x74, 0xf6, 0xba, 0x08, 0xae, 0x66, 0xef, 0xfa, 0xf4, 0xeb,
    0xfd, 0x8d, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kOffsetAt = 0x9c;
static_assert(sizeof(kGuest) == kOffsetAt + 4);

// A 64 KiB firmware image: the guest at its start, and at the reset vector (16 bytes before the
// end) a near jump back to it.
std::string firmware(uint32_t offset) {
  std::string image(64 << 10, '\xf4');
  std::memcpy(image.data(), kGuest, sizeof(kGuest));
  std::memcpy(image.data() + kOffsetAt, &offset, sizeof(offset));
  const uint16_t back = uint16_t(0 - (image.size() - 16 + 3));
  image[image.size() - 16] = '\xe9';
  std::memcpy(image.data() + image.size() - 15, &back, sizeof(back));
  return image;
}

std::string find_in_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

int connect_unix(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The test's own QMP monitor.
class Monitor {
 public:
  ~Monitor() {
    if (channel_.fd >= 0) ::close(channel_.fd);
  }
  bool open(const std::string& path, std::string* greeting) {
    channel_.fd = connect_unix(path);
    if (channel_.fd < 0 || !tvx::kiro::qmp_next_message(&channel_, greeting, 5000)) return false;
    return ask("qmp_capabilities").find("return") != nullptr;
  }
  // The reply to a command (events are passed over); a null value when none came.
  Value ask(const std::string& execute, const std::string& arguments = std::string()) {
    std::string text = "{\"execute\": \"" + execute + "\"";
    if (!arguments.empty()) text += ", \"arguments\": " + arguments;
    text += "}";
    Value v;
    if (tvx::kiro::write_full(channel_.fd, text.data(), text.size(), 5000) != 0) return v;
    std::string reply;
    while (tvx::kiro::qmp_next_message(&channel_, &reply, 5000)) {
      if (tvx::kiro::json::parse(reply, &v) && !v.find("event")) return v;
    }
    return Value();
  }

 private:
  tvx::kiro::QmpChannel channel_;
};

// The items of an array member, none when it is missing.
const std::vector<Value>& items(const Value* v) {
  static const std::vector<Value> none;
  return v ? v->items : none;
}

const Value* find_device(const Value& pci, const std::string& qdev_id) {
  for (const Value& bus : items(pci.find("return"))) {
    for (const Value& d : items(bus.find("devices"))) {
      const Value* id = d.find("qdev_id");
      if (id && id->text == qdev_id) return &d;
    }
  }
  return nullptr;
}

uint64_t number(const Value* v) { return v ? std::strtoull(v->text.c_str(), nullptr, 10) : UINT64_MAX; }

uint64_t bar_size(const Value& device, uint64_t bar) {
  for (const Value& r : items(device.find("regions")))
    if (number(r.find("bar")) == bar) return number(r.find("size"));
  return 0;
}

// The names of the children and of the character devices QEMU lists.
std::vector<std::string> names(const Value& reply, const char* member) {
  std::vector<std::string> out;
  for (const Value& item : items(reply.find("return"))) {
    const Value* name = item.find(member);
    if (name) out.push_back(name->text + (item.find("type") ? " " + item.find("type")->text : std::string()));
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
  for (const std::string& e : list)
    if (e == entry) return true;
  return false;
}

class KvmQemu : public tvx::testing::QueueTest {
 protected:
  uint32_t cluster_id() const override { return kId; }
  uint32_t buffers() const override { return kFourPages; }
  void SetUp() override {
    QueueTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    qemu_binary_ = find_in_path("qemu-system-x86_64");
    if (qemu_binary_.empty()) GTEST_SKIP() << "qemu-system-x86_64 is not installed (package qemu-system-x86)";
    char dir[] = "/tmp/tarvex-kvm-qemu-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (cluster_) tarvex_kiro_destroy_cluster(cluster_);
    cluster_ = nullptr;
    qemu_.reset();
    for (const char* f : {"/firmware.bin", "/guest.out", "/library.sock", "/test.sock"})
      ::unlink((dir_ + f).c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  // Starts the paused VM with the guest program reading the cluster at `offset`; false (and the
  // reason in *why) when QEMU does not come up.
  bool start_qemu(uint32_t offset, std::string* why) {
    std::ofstream(dir_ + "/firmware.bin", std::ios::binary) << firmware(offset);
    qemu_ = std::make_unique<ChildProcess>(
        qemu_binary_,
        std::vector<std::string>{"-machine", "pc,accel=tcg", "-nodefaults", "-display", "none", "-S", "-m", "32",
                                 "-bios", dir_ + "/firmware.bin", "-chardev",
                                 "file,id=guest-out,path=" + dir_ + "/guest.out", "-device",
                                 "isa-debugcon,iobase=0xe9,chardev=guest-out", "-qmp",
                                 "unix:" + dir_ + "/library.sock,server=on,wait=off", "-qmp",
                                 "unix:" + dir_ + "/test.sock,server=on,wait=off"});
    std::string greeting;
    const bool up = tvx::testing::eventually(
        [&] { return !qemu_->running() || monitor_.open(dir_ + "/test.sock", &greeting); }, 10);
    if (!up || !qemu_->running()) {
      *why = "QEMU did not start: " + qemu_->err();
      return false;
    }
    Value v;
    const Value* version = tvx::kiro::json::parse(greeting, &v) ? v.at({"QMP", "version", "package"}) : nullptr;
    std::cout << "QEMU " << (version ? version->text : greeting) << "\n";
    return true;
  }

  std::string qemu_binary_, dir_;
  std::unique_ptr<ChildProcess> qemu_;
  Monitor monitor_;
};

TEST_F(KvmQemu, ClusterIsHotPluggedAndRemoved) {
  // A byte the host writes into a packet buffer of the cluster, for the guest to read.
  tarvex_kiro_pkt_buff* h = take();
  ASSERT_NE(h, nullptr);
  data(h)[0] = kMarker;
  const hugetlb_handle* mem = cluster_->area->hugetlb;
  const uint64_t bytes = uint64_t(mem->page_count) * mem->page_size;
  ASSERT_EQ(bytes, 8u << 20);
  const uint32_t offset = uint32_t(data(h) - static_cast<uint8_t*>(mem->addr));
  std::string why;
  if (!start_qemu(offset, &why)) GTEST_SKIP() << why;

  ASSERT_EQ(tarvex_kiro_vm_register(cluster_, (dir_ + "/library.sock").c_str()), 0);
  const Value pci = monitor_.ask("query-pci");
  const Value* shmem = find_device(pci, "shmem-31");
  ASSERT_NE(shmem, nullptr) << "the memory device is on the PCI bus";
  EXPECT_EQ(number(shmem->at({"id", "vendor"})), 0x1af4u);
  EXPECT_EQ(number(shmem->at({"id", "device"})), 0x1110u);
  EXPECT_EQ(bar_size(*shmem, 2), bytes) << "its memory is the cluster's";
  const std::vector<std::string> children = names(monitor_.ask("qom-list", R"({"path": "/machine/peripheral"})"), "name");
  EXPECT_TRUE(contains(children, "shmem-31 child<ivshmem-doorbell>"));
  EXPECT_TRUE(contains(children, "vport-31 child<virtserialport>"));
  const Value port =
      monitor_.ask("qom-get", R"({"path": "/machine/peripheral/vport-31", "property": "name"})");
  ASSERT_NE(port.find("return"), nullptr);
  EXPECT_EQ(port.find("return")->text, "tarvex-kiro-vport-31") << "the name the guest side opens";
  std::vector<std::string> chardevs = names(monitor_.ask("query-chardev"), "label");
  EXPECT_TRUE(contains(chardevs, "shmemsock-31"));
  EXPECT_TRUE(contains(chardevs, "vportsock-31"));
  ASSERT_EQ(cluster_->kvm_backend->live_vms, 1);
  EXPECT_GE(cluster_->kvm_backend->vms[0]->vport_sock, 0) << "the library is on the serial port";

  // The guest reads the host's byte through the device.
  ASSERT_NE(monitor_.ask("cont").find("return"), nullptr);
  std::string seen;
  EXPECT_TRUE(tvx::testing::eventually([&] { return !(seen = tvx::testing::read_file(dir_ + "/guest.out")).empty(); }, 10));
  EXPECT_EQ(seen, std::string(1, char(kMarker)));

  // Destroying the cluster takes both devices and their character devices out of the VM.
  tarvex_kiro_destroy_cluster(cluster_);
  cluster_ = nullptr;
  EXPECT_EQ(find_device(monitor_.ask("query-pci"), "shmem-31"), nullptr);
  const std::vector<std::string> after = names(monitor_.ask("qom-list", R"({"path": "/machine/peripheral"})"), "name");
  EXPECT_FALSE(contains(after, "shmem-31 child<ivshmem-doorbell>"));
  EXPECT_FALSE(contains(after, "vport-31 child<virtserialport>"));
  chardevs = names(monitor_.ask("query-chardev"), "label");
  EXPECT_FALSE(contains(chardevs, "shmemsock-31"));
  EXPECT_FALSE(contains(chardevs, "vportsock-31"));
  monitor_.ask("quit");
  EXPECT_EQ(qemu_->wait_exit(10), 0) << qemu_->err();
}

}  // namespace

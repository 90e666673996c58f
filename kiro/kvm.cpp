// VMs of a cluster: hot-plugging the cluster's memory and a serial port into a running QEMU
// through its QMP monitor, serving the guests' lock and unlock requests with the kernel module,
// and removing the devices again when a guest goes or the cluster is destroyed.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "kiro_log.h"
#include "kport.h"
#include "kvm.h"
#include "qmp_json.h"

namespace tvx::kiro {
namespace {

constexpr int kPollMs = 1;
constexpr size_t kMaxQmpMessage = 1u << 20;
constexpr const char* kSocketDirTemplate = "/tmp/tarvex-kiro-kvm-XXXXXX";
// The memory device takes its memory, and so its size, from the ivshmem server's descriptor. It
// wants at least one interrupt vector; the server hands out none, so its doorbell stays silent,
// and the guest side never rings it.
constexpr const char* kDeviceVectors = "1";

std::atomic<int> g_reply_timeout_ms{5000};

int reply_timeout() { return g_reply_timeout_ms.load(std::memory_order_relaxed); }

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// A stream connection to a Unix socket path, or -1 with errno.
int connect_unix(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// ---- QMP ---------------------------------------------------------------------------------------

std::string execute(const char* command, const std::string& arguments = std::string()) {
  std::string text = std::string("{\"execute\": \"") + command + "\"";
  if (!arguments.empty()) text += ", \"arguments\": {" + arguments + "}";
  return text + "}";
}

std::string member(const char* name, const std::string& value) {
  return std::string("\"") + name + "\": " + json::quote(value);
}

std::string object_id(const char* prefix, uint32_t cluster_id) {
  return member("id", prefix + std::to_string(cluster_id));
}

// QEMU refuses "wait" on a socket it connects to itself: only its listening end gets it.
std::string socket_backend(const std::string& path, bool server) {
  return std::string("\"backend\": {\"type\": \"socket\", \"data\": {\"addr\": {\"type\": \"unix\", \"data\": {") +
         member("path", path) + "}}, \"server\": " + (server ? "true, \"wait\": false}}" : "false}}");
}

// `accepted`, when given, tells whether QEMU itself took the command, whatever `ignore` says.
void note_event(QmpChannel* qmp, const std::string& text) {
  std::string device = qmp_deleted_device(text);
  if (!device.empty()) qmp->deleted.insert(std::move(device));
}

// Waits for QEMU to report the device gone, at most the reply timeout. A device on a PCI slot goes
// only once the guest has ejected it; until then its character device stays in use and QEMU
// refuses to remove it.
bool wait_device_deleted(QmpChannel* qmp, const std::string& id) {
  const int64_t deadline = monotonic_ms() + reply_timeout();
  std::string text;
  while (!qmp->deleted.count(id)) {
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0 || !qmp_next_message(qmp, &text, int(left))) {
      debug("QMP device %s not deleted in time\n", id.c_str());
      return false;
    }
    note_event(qmp, text);
  }
  qmp->deleted.erase(id);
  return true;
}

int __send_qmp_command(QmpChannel* qmp, const std::string& command, bool ignore, bool* accepted = nullptr) {
  if (accepted) *accepted = false;
  debug("QMP Sending Command %s\n", command.c_str());
  if (write_full(qmp->fd, command.data(), command.size(), reply_timeout()) != 0) {
    debug("QMP Write error\n");
    return -1;
  }
  std::string reply;
  for (;;) {
    if (!qmp_next_message(qmp, &reply, reply_timeout())) {
      debug("QMP Socket error\n");
      debug("QMP Error receiving response\n");
      return -1;
    }
    const QmpReply kind = classify_qmp_reply(reply);
    if (kind == QmpReply::kEvent) {
      note_event(qmp, reply);
      continue;
    }
    if (accepted) *accepted = kind == QmpReply::kSuccess;
    if (ignore || kind == QmpReply::kSuccess) {
      debug("QMP Returned success\n");
      return 0;
    }
    debug("QMP Returned failure or warning: %s\n", reply.c_str());
    return -1;
  }
}

// device_del only asks: the device goes when QEMU says DEVICE_DELETED, and its character device
// can be removed after that alone.
void remove_device(QmpChannel* qmp, const std::string& device, const std::string& chardev, bool ignore) {
  qmp->deleted.clear();  // only what follows this request counts (and the set stays small)
  bool accepted = false;
  __send_qmp_command(qmp, execute("device_del", member("id", device)), ignore, &accepted);
  if (accepted) wait_device_deleted(qmp, device);
  __send_qmp_command(qmp, execute("chardev-remove", member("id", chardev)), ignore);
}

void __cleanup_vm(QmpChannel* qmp, uint32_t cluster_id, bool ignore) {
  const std::string id = std::to_string(cluster_id);
  remove_device(qmp, "shmem-" + id, "shmemsock-" + id, ignore);
  remove_device(qmp, "vport-" + id, "vportsock-" + id, ignore);
}

// ---- the back end ------------------------------------------------------------------------------

void remove_socket_dir(tarvex_kiro_kvm_backend* b) {
  if (b->dir.empty()) return;
  ::unlink(b->shmem_path.c_str());
  ::unlink(b->vport_path.c_str());
  ::rmdir(b->dir.c_str());
}

tarvex_kiro_kvm_backend* create_backend(tarvex_kiro_cluster* cluster) {
  auto* b = new (std::nothrow) tarvex_kiro_kvm_backend;
  if (!b) {
    errno = ENOMEM;
    return nullptr;
  }
  b->cluster_id = cluster->id;
  // mkdtemp makes the directory with mode 0700.
  std::string dir = kSocketDirTemplate;
  if (!::mkdtemp(dir.data())) {
    delete b;
    return nullptr;
  }
  const std::string id = std::to_string(cluster->id);
  b->dir = dir;
  b->shmem_path = b->dir + "/tarvex-kiro-kvm-shmem-sock-" + id;
  b->vport_path = b->dir + "/tarvex-kiro-kvm-vport-sock-" + id;
  if (__tarvex_kiro_kvm_create_ivshmem_server(b, cluster->area->hugetlb->fd, b->shmem_path.c_str(), 0) != 0) {
    const int err = errno;
    remove_socket_dir(b);
    delete b;
    errno = err;
    return nullptr;
  }
  return b;
}

void free_backend(tarvex_kiro_kvm_backend* b) {
  __tarvex_kiro_kvm_kill_ivshmem_server(b);
  remove_socket_dir(b);
  delete b;
}

// The VM's devices go, and with its sockets everything its guest had locked.
void disconnect_vm(tarvex_kiro_kvm_backend* b, tarvex_kiro_kvm_vm* vm) {
  __cleanup_vm(&vm->qmp, b->cluster_id, false);
  close_fd(&vm->qmp.fd);
  vm->qmp_sock = -1;
  close_fd(&vm->vport_sock);
  if (vm->referee_sock >= 0) kport().close(vm->referee_sock);
  vm->referee_sock = -1;
  vm->active = 0;
  {
    std::lock_guard<std::mutex> guard(b->vm_lock);
    b->live_vms--;
  }
  debug("REF VM Disconnected!\n");
}

int register_vm(tarvex_kiro_kvm_backend* b, tarvex_kiro_cluster* cluster, const char* qmp_path) {
  const uint32_t id = cluster->id;
  debug("Connecting to socket %s\n", qmp_path);
  QmpChannel qmp;
  qmp.fd = connect_unix(qmp_path);
  if (qmp.fd < 0) return -1;
  std::string greeting;
  if (!qmp_next_message(&qmp, &greeting, reply_timeout())) {
    debug("QMP Socket error\n");
    close_fd(&qmp.fd);
    return -1;
  }
  debug("QMP Message: %s\n", greeting.c_str());
  __send_qmp_command(&qmp, execute("qmp_capabilities"), true);
  __cleanup_vm(&qmp, id, true);  // devices an earlier registration left behind
  if (__send_qmp_command(&qmp, execute("device_add", member("driver", "virtio-serial")), false) != 0 ||
      __send_qmp_command(&qmp, execute("chardev-add", object_id("vportsock-", id) + ", " + socket_backend(b->vport_path, true)),
                         false) != 0) {
    close_fd(&qmp.fd);
    return -1;
  }

  bool ok =
      __send_qmp_command(&qmp,
                         execute("device_add", member("driver", "virtserialport") + ", " +
                                                   member("chardev", "vportsock-" + std::to_string(id)) + ", " +
                                                   member("name", "tarvex-kiro-vport-" + std::to_string(id)) + ", " +
                                                   object_id("vport-", id)),
                         false) == 0 &&
      __send_qmp_command(&qmp, execute("chardev-add", object_id("shmemsock-", id) + ", " + socket_backend(b->shmem_path, false)),
                         false) == 0 &&
      __send_qmp_command(&qmp,
                         execute("device_add", member("driver", "ivshmem-doorbell") + ", " +
                                                   member("chardev", "shmemsock-" + std::to_string(id)) + ", " +
                                                   member("vectors", kDeviceVectors) + ", " +
                                                   member("ioeventfd", "false") + ", " + object_id("shmem-", id)),
                         false) == 0;
  int vport = -1;
  if (ok) {
    debug("VM initialized successfully\n");
    vport = connect_unix(b->vport_path);
    if (vport >= 0 && !peer_is_own_user(vport)) close_fd(&vport);
    ok = vport >= 0;
  }
  if (ok) {
    try {
      auto vm = std::make_unique<tarvex_kiro_kvm_vm>();
      vm->active = 1;
      vm->vport_sock = vport;
      vm->qmp_sock = qmp.fd;
      vm->referee_sock = -1;
      vm->request_len = 0;
      vm->qmp = std::move(qmp);
      std::lock_guard<std::mutex> guard(b->vm_lock);
      vm->index = int32_t(b->vms.size());
      b->vms.push_back(std::move(vm));
      b->vms_used++;
      b->live_vms++;
      return 0;
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  __cleanup_vm(&qmp, id, false);
  close_fd(&qmp.fd);
  close_fd(&vport);
  return -1;
}

// ---- the guests' requests ----------------------------------------------------------------------

bool reply(tarvex_kiro_kvm_vm* vm, int32_t answer) {
  return write_full(vm->vport_sock, &answer, sizeof(answer), reply_timeout()) == 0;
}

void handle_request(tarvex_kiro_kvm_backend* b, tarvex_kiro_kvm_vm* vm, const tarvex_kiro_object_request& req) {
  const uint32_t code = req.request_code;
  if (code != TARVEX_OPT_KIRO_ATTACH_137 && code != TARVEX_OPT_KIRO_DETACH_138) {
    std::fprintf(stderr, " * Error: unrecognized message received from VM (version mismatch?) (1)\n");
    return;
  }
  // The port belongs to one cluster: a guest acts on nothing else.
  if (req.cluster_id != b->cluster_id) {
    std::fprintf(stderr, " * Error: request of VM %d for cluster %u refused (its port serves cluster %u)\n", vm->index,
                 req.cluster_id, b->cluster_id);
    reply(vm, -1);
    return;
  }
  if (vm->referee_sock < 0) {
    vm->referee_sock = kport().socket();
    if (vm->referee_sock < 0) {
      std::fprintf(stderr, " * Error opening referee socket\n");
      reply(vm, -1);
      return;
    }
  }
  const int32_t result = kport().setsockopt(vm->referee_sock, 0, int(code), &req, sizeof(req)) == 0 ? 0 : -1;
  if (code == TARVEX_OPT_KIRO_ATTACH_137) {
    if (result < 0)
      std::fprintf(stderr, " * Error locking object %u type %u mask %u\n", req.object_id, req.object_type, req.access);
    else
      debug("REF VM locked object %u type %u mask %u\n", req.object_id, req.object_type, req.access);
    if (!reply(vm, result))
      std::fprintf(stderr, " * Error notifying lock on object %u type %u mask %u\n", req.object_id, req.object_type,
                   req.access);
    return;
  }
  if (result < 0)
    std::fprintf(stderr, " * Error unlocking objects, cluster restart required\n");
  else
    debug("REF VM unlocked object %u type %u mask %u\n", req.object_id, req.object_type, req.access);
  if (!reply(vm, result))
    std::fprintf(stderr, " * Error notifying unlock on object %u type %u mask %u\n", req.object_id, req.object_type,
                 req.access);
  if (req.object_type == TARVEX_KIRO_MM_CLUSTER) {
    // Closing the referee gives back everything the guest locked through it.
    kport().close(vm->referee_sock);
    vm->referee_sock = -1;
    debug("REF Slave on VM Disconnected!\n");
  }
}

// Reads what the port has; a request is served once all its 20 bytes are in.
void serve_vm(tarvex_kiro_kvm_backend* b, tarvex_kiro_kvm_vm* vm) {
  const ssize_t n =
      ::recv(vm->vport_sock, vm->request + vm->request_len, sizeof(vm->request) - vm->request_len, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    disconnect_vm(b, vm);
    return;
  }
  vm->request_len += uint32_t(n);
  if (vm->request_len < sizeof(vm->request)) return;
  vm->request_len = 0;
  tarvex_kiro_object_request req;
  std::memcpy(&req, vm->request, sizeof(req));
  handle_request(b, vm, req);
}

// The listener owns every VM record once it is in the list; registration only appends, under the
// lock, so each pass takes the VMs it watches from the list under the lock.
void listen_vms(tarvex_kiro_kvm_backend* b) {
  std::vector<struct pollfd> fds;
  std::vector<tarvex_kiro_kvm_vm*> owners;
  while (!b->vm_stop.load(std::memory_order_acquire)) {
    fds.clear();
    owners.clear();
    {
      std::lock_guard<std::mutex> guard(b->vm_lock);
      for (auto& vm : b->vms) {
        if (!vm->active) continue;
        fds.push_back({vm->vport_sock, POLLIN, 0});
        owners.push_back(vm.get());
      }
    }
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    for (size_t k = 0; k < fds.size(); k++)
      if (fds[k].revents) serve_vm(b, owners[k]);
  }
}

}  // namespace

std::string qmp_deleted_device(std::string_view text) {
  json::Value v;
  if (!json::parse(text, &v) || v.kind != json::Value::kObject) return std::string();
  const json::Value* event = v.find("event");
  const json::Value* device = v.at({"data", "device"});
  if (!event || event->kind != json::Value::kString || event->text != "DEVICE_DELETED" || !device ||
      device->kind != json::Value::kString)
    return std::string();
  return device->text;
}

QmpReply classify_qmp_reply(std::string_view text) {
  json::Value v;
  if (!json::parse(text, &v) || v.kind != json::Value::kObject) return QmpReply::kFailure;
  if (v.find("event")) return QmpReply::kEvent;
  const json::Value* r = v.find("return");
  return r && r->kind == json::Value::kObject && r->members.empty() ? QmpReply::kSuccess : QmpReply::kFailure;
}

bool qmp_next_message(QmpChannel* channel, std::string* text, int timeout_ms) {
  const int64_t deadline = monotonic_ms() + timeout_ms;
  char buf[4096];
  for (;;) {
    const long extent = json::object_extent(channel->pending);
    if (extent < 0) return false;
    if (extent > 0) {
      text->assign(channel->pending, 0, size_t(extent));
      channel->pending.erase(0, size_t(extent));
      return true;
    }
    if (channel->pending.size() > kMaxQmpMessage || !wait_ready(channel->fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(channel->fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    channel->pending.append(buf, size_t(n));
  }
}

void kvm_set_reply_timeout(int timeout_ms) { g_reply_timeout_ms.store(timeout_ms, std::memory_order_relaxed); }

}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

int tarvex_kiro_vm_register(tarvex_kiro_cluster* cluster, const char* qmp_socket_path) {
  if (!cluster || !qmp_socket_path || !cluster->area || !cluster->area->hugetlb) {
    errno = EINVAL;
    return -1;
  }
  // The memory becomes a PCI BAR, whose size must be a power of two; QEMU aborts on any other.
  const uint64_t bytes = uint64_t(cluster->area->hugetlb->page_count) * cluster->area->hugetlb->page_size;
  if (bytes == 0 || (bytes & (bytes - 1)) != 0) {
    debug("Cluster memory of %lu bytes is no power of two: no VM can map it\n", (unsigned long)bytes);
    errno = EINVAL;
    return -1;
  }
  const bool created = cluster->kvm_backend == nullptr;
  if (created) {
    cluster->kvm_backend = create_backend(cluster);
    if (!cluster->kvm_backend) return -1;
  }
  if (register_vm(cluster->kvm_backend, cluster, qmp_socket_path) == 0) return 0;
  if (created) {
    const int err = errno;
    free_backend(cluster->kvm_backend);
    cluster->kvm_backend = nullptr;
    errno = err;
  }
  return -1;
}

int tarvex_kiro_vm_backend_enable(tarvex_kiro_cluster* cluster) {
  if (!cluster || !cluster->kvm_backend) return -1;
  tarvex_kiro_kvm_backend* b = cluster->kvm_backend;
  if (b->vm_thread.joinable()) return 0;  // one listener per back end
  b->vm_stop.store(0);
  try {
    b->vm_thread = std::thread(listen_vms, b);
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void __tarvex_kiro_vm_backend_destroy(tarvex_kiro_cluster* cluster) {
  tarvex_kiro_kvm_backend* b = cluster ? cluster->kvm_backend : nullptr;
  if (!b) return;
  b->vm_stop.store(1, std::memory_order_release);
  if (b->vm_thread.joinable()) b->vm_thread.join();
  for (auto& vm : b->vms)
    if (vm->active) disconnect_vm(b, vm.get());
  free_backend(b);
  cluster->kvm_backend = nullptr;
}

}  // extern "C"

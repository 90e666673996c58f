/*
 * Stands in for a QEMU monitor in tests: a background thread accepts one client on a Unix socket
 * named qmp-N.sock, sends the greeting and answers each JSON command, while tests script replies
 * and read back what was sent. Each command gets a key, its execute name plus the argument id (or
 * driver), which selects a scripted answer and any messages sent before it, and is logged for
 * commands() and wait_commands(). chardev-add opens a listener for the guest port or connects to a
 * memory socket. device_add and device_del keep a device list, and a DEVICE_DELETED event follows
 * each successful deletion. All shared state is under lock_, and changed_ wakes waiters after each
 * change.
 */
#include "fake_qemu.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kvm_socket.h"
#include "qmp_json.h"

namespace tvx::testing {
namespace {

// Numbers the sockets, so several fakes sharing one directory get distinct paths.
std::atomic<int> g_instances{0};
// How long after device_del a device goes: long enough for a command sent without waiting for
// the event to arrive first.
constexpr int64_t kDeleteMs = 10;

int listen_at(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  // A path too long for sun_path is refused, not cut. Any old file at the path is unlinked first,
  // because bind fails on an existing one.
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns -1 if the path is too long or the socket or connect call fails.
int connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// True only when poll reports an event within the timeout; a timeout and an error both give false.
bool readable(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Each message ends with CRLF. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and send
// results are ignored.
void send_text(int fd, const std::string& text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  (void)!::send(fd, "\r\n", 2, MSG_NOSIGNAL);
}

// Empty when the path is absent or does not end in a string.
std::string string_at(const kiro::json::Value& v, std::initializer_list<std::string_view> path) {
  const kiro::json::Value* s = v.at(path);
  return s && s->kind == kiro::json::Value::kString ? s->text : std::string();
}

}  // namespace

FakeQemu::FakeQemu(const std::string& dir) {
  qmp_path_ = dir + "/qmp-" + std::to_string(g_instances++) + ".sock";
  listen_fd_ = listen_at(qmp_path_);
  thread_ = std::thread(&FakeQemu::serve, this);
}

// stop_ is set first so serve's 10 ms and 5 ms polls notice it. The join comes before the
// descriptors are closed, so the thread never uses a closed one.
FakeQemu::~FakeQemu() {
  stop_ = true;
  thread_.join();
  for (int fd : {listen_fd_, vport_listen_fd_, guest_fd_, ivshmem_fd_, conn_})
    if (fd >= 0) ::close(fd);
  ::unlink(qmp_path_.c_str());
}

void FakeQemu::withhold_deletions() {
  std::lock_guard<std::mutex> g(lock_);
  withhold_ = true;
}

void FakeQemu::set_greeting(const std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  greeting_ = text;
}

void FakeQemu::answer(const std::string& key, const std::string& reply) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[key] = reply;
}

void FakeQemu::before(const std::string& key, const std::string& message) {
  std::lock_guard<std::mutex> g(lock_);
  befores_[key].push_back(message);
}

std::vector<std::string> FakeQemu::commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return commands_;
}

std::vector<std::string> FakeQemu::raw_commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return raw_;
}

// The count includes the "DEVICE_DELETED id" entries that send_due_deletions adds.
bool FakeQemu::wait_commands(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return commands_.size() >= n; });
}

bool FakeQemu::wait_closed(int timeout_ms) const {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return closed_; });
}

std::vector<std::pair<int64_t, bool>> FakeQemu::ivshmem_messages() const {
  std::lock_guard<std::mutex> g(lock_);
  return ivshmem_;
}

uint64_t FakeQemu::shared_memory_inode() const {
  std::lock_guard<std::mutex> g(lock_);
  return shm_inode_;
}

// The guest connection is accepted lazily on the listener made by a server chardev-add, then
// reused. The lock is released during the poll, so the serving thread is not blocked; -1 if no
// listener exists yet or nothing connects in time.
int FakeQemu::guest(int timeout_ms) {
  int listener;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (guest_fd_ >= 0) return guest_fd_;
    listener = vport_listen_fd_;
  }
  if (listener < 0 || !readable(listener, timeout_ms)) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::lock_guard<std::mutex> g(lock_);
  guest_fd_ = fd;
  return fd;
}

void FakeQemu::close_guest() {
  std::lock_guard<std::mutex> g(lock_);
  if (guest_fd_ >= 0) ::close(guest_fd_);
  guest_fd_ = -1;
}

void FakeQemu::serve() {
  // Only one client is ever accepted. The listener is polled in 10 ms steps so that destruction
  // can end the wait.
  while (!stop_ && !readable(listen_fd_, 10)) {
  }
  if (stop_) return;
  conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) return;
  std::string greeting;
  {
    std::lock_guard<std::mutex> g(lock_);
    greeting = greeting_;
  }
  send_text(conn_, greeting);
  std::string pending;
  char buf[4096];
  while (!stop_) {
    // Complete objects already buffered are handled before more bytes are read, so several
    // commands arriving in one recv are each answered in order. Due deletions are sent only
    // between reads.
    const long extent = kiro::json::object_extent(pending);
    if (extent > 0) {
      const std::string command = pending.substr(0, size_t(extent));
      pending.erase(0, size_t(extent));
      handle(command);
      continue;
    }
    send_due_deletions();
    if (!readable(conn_, 5)) continue;
    const ssize_t n = ::recv(conn_, buf, sizeof(buf), 0);
    // End of stream or a receive error ends the session and sets closed_ for wait_closed.
    if (n <= 0) break;
    pending.append(buf, size_t(n));
  }
  std::lock_guard<std::mutex> g(lock_);
  closed_ = true;
  changed_.notify_all();
}

// For example, {"execute":"device_add","arguments":{"driver":"x","id":"p0"}} gets the key
// "device_add p0"; without an id it would be "device_add x".
void FakeQemu::handle(const std::string& text) {
  kiro::json::Value cmd;
  kiro::json::parse(text, &cmd);
  const std::string execute = string_at(cmd, {"execute"});
  std::string id = string_at(cmd, {"arguments", "id"});
  if (id.empty()) id = string_at(cmd, {"arguments", "driver"});
  const std::string key = id.empty() ? execute : execute + " " + id;

  // What QEMU itself would do.
  if (execute == "chardev-add") {
    const std::string path = string_at(cmd, {"arguments", "backend", "data", "addr", "data", "path"});
    const kiro::json::Value* server = cmd.at({"arguments", "backend", "data", "server"});
    if (server && server->boolean) {
      std::lock_guard<std::mutex> g(lock_);
      if (vport_listen_fd_ >= 0) ::close(vport_listen_fd_);
      vport_listen_fd_ = listen_at(path);
    } else {
      int fd = connect_to(path);
      // What QEMU's memory device reads while it is added: version, id, memory.
      for (int i = 0; fd >= 0 && i < 3 && readable(fd, 2000); i++) {
        int64_t value = 0;
        int shm = -1;
        if (kvm_socket_read_update(fd, &value, &shm) < 0) break;
        std::lock_guard<std::mutex> g(lock_);
        ivshmem_.emplace_back(value, shm >= 0);
        struct stat st;
        if (shm >= 0 && ::fstat(shm, &st) == 0) shm_inode_ = st.st_ino;
        if (shm >= 0) ::close(shm);
      }
      std::lock_guard<std::mutex> g(lock_);
      if (ivshmem_fd_ >= 0) ::close(ivshmem_fd_);
      ivshmem_fd_ = fd;
    }
  } else if (execute == "chardev-remove" && id.rfind("shmemsock-", 0) == 0) {
    std::lock_guard<std::mutex> g(lock_);
    if (ivshmem_fd_ >= 0) ::close(ivshmem_fd_);
    ivshmem_fd_ = -1;
  }

  // The default reply, or DeviceNotFound for deleting an unlisted device, is replaced by a
  // scripted answer for the full key, else for the bare execute name.
  std::string reply = R"({"return": {}})";
  std::vector<std::string> first;
  {
    std::lock_guard<std::mutex> g(lock_);
    const bool present = std::find(devices_.begin(), devices_.end(), id) != devices_.end();
    if (execute == "device_del" && !present)
      reply = R"({"error": {"class": "DeviceNotFound", "desc": "Device ')" + id + R"(' not found"}})";
    auto a = answers_.find(key);
    if (a == answers_.end()) a = answers_.find(execute);
    if (a != answers_.end()) reply = a->second;
    const std::string device = string_at(cmd, {"arguments", "id"});
    // Devices are tracked only when the reply is exactly the default, so a scripted answer, even a
    // success-like one with other text, leaves the list unchanged.
    if (reply == R"({"return": {}})" && !device.empty()) {
      if (execute == "device_add") devices_.push_back(device);
      if (execute == "device_del" && !withhold_) deleting_.emplace_back(device, kiro::monotonic_ms() + kDeleteMs);
    }
    auto b = befores_.find(key);
    if (b != befores_.end()) first = b->second;
    commands_.push_back(key);
    raw_.push_back(text);
  }
  // Scripted messages go out before the reply. An empty scripted answer sends no reply at all.
  for (const std::string& m : first) send_text(conn_, m);
  if (!reply.empty()) send_text(conn_, reply);
  std::lock_guard<std::mutex> g(lock_);
  changed_.notify_all();
}

// A deleted device leaves the list when its event is sent, so a later device_del of it gets
// DeviceNotFound.
void FakeQemu::send_due_deletions() {
  std::vector<std::string> due;
  {
    std::lock_guard<std::mutex> g(lock_);
    const int64_t now = kiro::monotonic_ms();
    for (auto d = deleting_.begin(); d != deleting_.end();) {
      if (d->second > now) {
        ++d;
        continue;
      }
      devices_.erase(std::remove(devices_.begin(), devices_.end(), d->first), devices_.end());
      commands_.push_back("DEVICE_DELETED " + d->first);
      due.push_back(d->first);
      d = deleting_.erase(d);
    }
  }
  for (const std::string& id : due)
    send_text(conn_, R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "DEVICE_DELETED", "data": {"device": ")" +
                         id + R"(", "path": "/machine/peripheral/)" + id + R"("}})");
  if (!due.empty()) {
    std::lock_guard<std::mutex> g(lock_);
    changed_.notify_all();
  }
}

// Writes the request in the given piece sizes with 20 ms pauses between them, so the reader sees
// it arrive split. It then reads one int32 answer; INT_MIN means a write or read failed.
int32_t guest_request(int port, const GuestRequest& req, const std::vector<size_t>& pieces, int timeout_ms) {
  uint8_t bytes[sizeof(GuestRequest)];
  std::memcpy(bytes, &req, sizeof(bytes));
  size_t off = 0;
  for (size_t piece : pieces) {
    if (off > 0) ::usleep(20000);
    if (kiro::write_full(port, bytes + off, piece, timeout_ms) != 0) return INT_MIN;
    off += piece;
  }
  int32_t answer;
  return kiro::read_full(port, &answer, sizeof(answer), timeout_ms) == 0 ? answer : INT_MIN;
}

}  // namespace tvx::testing

// The registry of zero-copy clusters, shared by every process of the host through files under the
// module's run directory ("kiro/"):
//
//   cluster-<id>              the reservation of a cluster id. Its owner holds a write lock on
//                             byte 0 for as long as its socket lives; locks on the other bytes are
//                             the exclusive attachments to the cluster's objects.
//   cluster-<id>.<type>.<n>   one registered object (type 0 the cluster itself, 1 a queue,
//                             2 a buffer pool); only its existence counts.
//
// The locks are open-file-description locks: they belong to the socket's own open of the file and
// die with it, when the socket closes or the process ends, so a crashed owner leaves nothing that
// holds. Files are made exclusively, for the owner only, and never through a link; an entry that
// is not a regular file of ours, readable by us alone, is refused.
#include "registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "tarvex_kernel.h"
#include "usermod_socket.h"

namespace tvx::usermod::registry {
namespace {

constexpr uint32_t kTypeCluster = 0, kTypeQueue = 1, kTypePool = 2;
constexpr uint32_t kMaxObjectId = 0xFFFF;
constexpr uint32_t kAccessConsumer = 1, kAccessProducer = 2;
// Lock bytes of the cluster file.
constexpr off_t kOwnerByte = 0;
constexpr off_t kQueueBytes = 0x10000;  // two per queue: consumer, producer
constexpr off_t kPoolBytes = 0x30000;   // one per pool

struct CreateRequest {
  uint32_t cluster_id;
  uint32_t recovery;
};
struct Registration {
  uint32_t cluster_id, type, id;
};
struct ObjectRequest {
  uint32_t cluster_id, type, id, access, code;
};
static_assert(sizeof(CreateRequest) == 8 && sizeof(Registration) == 12 && sizeof(ObjectRequest) == 20,
              "registry payloads are 8, 12 and 20 bytes");

struct Attachment {
  int fd = -1;              // this socket's open of the cluster file
  std::set<off_t> held;     // lock bytes of the objects it holds
};

struct SocketState {
  int owner_fd = -1;
  uint32_t owned_id = 0;
  std::string dir;
  std::map<uint32_t, Attachment> attached;
};

std::mutex g_lock;
std::map<int, SocketState> g_sockets;

int fail(int e) {
  errno = e;
  return -1;
}

std::string registry_dir(const std::string& run_dir) {
  if (run_dir.empty()) return std::string();
  std::string dir = run_dir + "/kiro";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
    return std::string();
  return dir;
}

std::string cluster_path(const std::string& dir, uint32_t id) { return dir + "/cluster-" + std::to_string(id); }

std::string mark_path(const std::string& dir, uint32_t id, uint32_t type, uint32_t obj) {
  return cluster_path(dir, id) + "." + std::to_string(type) + "." + std::to_string(obj);
}

// A registry entry is a regular file of ours that nobody else may read or write.
bool valid_entry(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool valid_fd(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && valid_entry(st);
}

bool path_names_fd(const std::string& path, int fd) {
  struct stat a, b;
  return ::lstat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lock_byte(int fd, off_t byte, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Whether a live socket owns the cluster of this file.
bool owner_alive(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kOwnerByte;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

bool mark_exists(const std::string& dir, uint32_t id, uint32_t type, uint32_t obj) {
  struct stat st;
  return ::lstat(mark_path(dir, id, type, obj).c_str(), &st) == 0 && valid_entry(st);
}

void remove_marks(const std::string& dir, uint32_t id) {
  const std::string prefix = "cluster-" + std::to_string(id) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlinkat(::dirfd(d), e->d_name, 0);
  ::closedir(d);
}

// Reserves the cluster id: the descriptor that holds it, -1 with errno, or -1 with errno EEXIST
// when a live owner has it.
int reserve(const std::string& dir, uint32_t id) {
  const std::string path = cluster_path(dir, id);
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (!created) {
      if (errno != EEXIST) return -1;
      fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT) continue;
        return errno == ELOOP ? fail(EACCES) : -1;
      }
    }
    if (!valid_fd(fd)) {
      ::close(fd);
      return fail(EACCES);
    }
    if (lock_byte(fd, kOwnerByte, F_WRLCK) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(e == EAGAIN || e == EACCES ? EEXIST : e);
    }
    if (!path_names_fd(path, fd)) {  // released by its owner meanwhile
      ::close(fd);
      continue;
    }
    // Whatever carries this id besides the reservation is left over from an owner that is gone.
    remove_marks(dir, id);
    if (!created) {
      // A file of a dead owner: replaced by a fresh one, so that locks still held on it by
      // processes attached to that old cluster do not count against the new one.
      ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    return fd;
  }
  return fail(EAGAIN);
}

void release_state(SocketState& s) {
  for (auto& [id, att] : s.attached) ::close(att.fd);
  s.attached.clear();
  if (s.owner_fd >= 0) {
    remove_marks(s.dir, s.owned_id);
    const std::string path = cluster_path(s.dir, s.owned_id);
    if (path_names_fd(path, s.owner_fd)) ::unlink(path.c_str());
    ::close(s.owner_fd);
    s.owner_fd = -1;
  }
}

int create_cluster(SocketState& s, const std::string& dir, void* val, socklen_t len) {
  if (!val || len < sizeof(CreateRequest)) return fail(EINVAL);
  if (s.owner_fd >= 0) return fail(EBUSY);
  CreateRequest req;
  std::memcpy(&req, val, sizeof(req));
  req.recovery = 0;
  int fd = reserve(dir, req.cluster_id);
  if (fd < 0 && errno != EEXIST) return -1;
  if (fd < 0) {
    req.recovery = 1;  // the id is taken: its owner stays untouched
  } else {
    s.owner_fd = fd;
    s.owned_id = req.cluster_id;
    s.dir = dir;
  }
  std::memcpy(val, &req, sizeof(req));
  return 0;
}

int register_object(SocketState& s, const void* val, socklen_t len) {
  if (!val || len < sizeof(Registration)) return fail(EINVAL);
  Registration reg;
  std::memcpy(&reg, val, sizeof(reg));
  if (s.owner_fd < 0 || reg.cluster_id != s.owned_id) return fail(EPERM);
  if (reg.type > kTypePool || reg.id > kMaxObjectId || (reg.type == kTypeCluster && reg.id != 0)) return fail(EINVAL);
  int fd = ::open(mark_path(s.dir, reg.cluster_id, reg.type, reg.id).c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

// The lock byte of an object and access, or -1 for an access the object does not have.
off_t object_byte(uint32_t type, uint32_t id, uint32_t access) {
  if (type == kTypeQueue && (access == kAccessConsumer || access == kAccessProducer))
    return kQueueBytes + off_t(id) * 2 + (access - kAccessConsumer);
  if (type == kTypePool && access == 1) return kPoolBytes + off_t(id);
  return -1;
}

int lock_object(SocketState& s, const std::string& dir, const ObjectRequest& r) {
  if (r.type == kTypeCluster) {
    if (r.id != 0 || r.access != 0) return fail(EINVAL);
    if (s.attached.count(r.cluster_id)) return fail(EBUSY);
    int fd = ::open(cluster_path(dir, r.cluster_id).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno == ELOOP ? EACCES : errno);
    if (!valid_fd(fd) || !owner_alive(fd) || !mark_exists(dir, r.cluster_id, kTypeCluster, 0)) {
      const int e = valid_fd(fd) ? ENOENT : EACCES;
      ::close(fd);
      return fail(e);
    }
    s.attached[r.cluster_id].fd = fd;
    return 0;
  }
  if (r.type > kTypePool || r.id > kMaxObjectId) return fail(EINVAL);
  const off_t byte = object_byte(r.type, r.id, r.access);
  if (byte < 0) return fail(EINVAL);
  auto it = s.attached.find(r.cluster_id);
  if (it == s.attached.end()) return fail(EPERM);
  Attachment& att = it->second;
  if (!owner_alive(att.fd) || !mark_exists(dir, r.cluster_id, r.type, r.id)) return fail(ENOENT);
  if (att.held.count(byte)) return fail(EBUSY);
  if (lock_byte(att.fd, byte, F_WRLCK) != 0) return fail(errno == EAGAIN || errno == EACCES ? EBUSY : errno);
  att.held.insert(byte);
  return 0;
}

int unlock_object(SocketState& s, const ObjectRequest& r) {
  auto it = s.attached.find(r.cluster_id);
  if (it == s.attached.end()) return fail(ENOENT);
  Attachment& att = it->second;
  if (r.type == kTypeCluster) {
    ::close(att.fd);  // with every object lock taken through it
    s.attached.erase(it);
    return 0;
  }
  const off_t byte = r.id <= kMaxObjectId ? object_byte(r.type, r.id, r.access) : -1;
  if (byte < 0 || !att.held.count(byte)) return fail(ENOENT);
  lock_byte(att.fd, byte, F_UNLCK);
  att.held.erase(byte);
  return 0;
}

}  // namespace

bool serves(int opt) {
  return opt == TARVEX_OPT_KIRO_CLUSTER_135 || opt == TARVEX_OPT_KIRO_CLUSTER_136 ||
         opt == TARVEX_OPT_KIRO_ATTACH_137 || opt == TARVEX_OPT_KIRO_DETACH_138;
}

int setsockopt(const std::string& run_dir, int fd, int opt, const void* val, socklen_t len) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::string dir = registry_dir(run_dir);
  if (dir.empty()) return fail(ENOENT);
  SocketState& s = g_sockets[fd];
  switch (opt) {
    case TARVEX_OPT_KIRO_CLUSTER_135:
      // The kernel writes the recovery word back into the caller's request.
      return create_cluster(s, dir, const_cast<void*>(val), len);
    case TARVEX_OPT_KIRO_CLUSTER_136:
      return register_object(s, val, len);
    case TARVEX_OPT_KIRO_ATTACH_137:
    case TARVEX_OPT_KIRO_DETACH_138: {
      if (!val || len < sizeof(ObjectRequest)) return fail(EINVAL);
      ObjectRequest r;
      std::memcpy(&r, val, sizeof(r));
      if (r.code != uint32_t(opt)) return fail(EINVAL);
      return opt == TARVEX_OPT_KIRO_ATTACH_137 ? lock_object(s, dir, r) : unlock_object(s, r);
    }
    default:
      return fail(ENOPROTOOPT);
  }
}

void release(int fd) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_sockets.find(fd);
  if (it == g_sockets.end()) return;
  release_state(it->second);
  g_sockets.erase(it);
}

}  // namespace tvx::usermod::registry

namespace tvx::usermod {
namespace {

// The registry as the port's slot sees it. Options 110 and 133 stay with the socket's own
// information files: a cluster's name and statistics are not kept apart from them here.
class FileRegistry final : public ClusterRegistry {
 public:
  int set_option(int fd, int opt, const void* val, socklen_t len) override {
    return registry::setsockopt(run_dir(), fd, opt, val, len);
  }
  bool owns(int) override { return false; }
  void socket_closed(int fd) override { registry::release(fd); }
};

}  // namespace

ClusterRegistry& file_cluster_registry() {
  static FileRegistry registry;
  return registry;
}

}  // namespace tvx::usermod

// The user-space module's run directory: one information file per bound socket (its devices,
// application name, slot version and capture length) and, under "stats", the statistics text an
// application publishes. File names are made of the process id, the first bound interface and
// the ring id, never of a text the application gave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "usermod_socket.h"

namespace tvx::usermod {
namespace {

// A real directory owned by us and not writable by others, made when missing.
bool safe_dir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & S_IWOTH) && !(st.st_mode & S_IWGRP);
}

// A reader always finds the whole old text or the whole new one, never an empty or half-written
// file: the text goes into a new file beside the old one, which is then renamed over it. The new
// file's name starts with a dot, so that no listing of the directory takes it for an entry.
bool write_file(const std::string& path, const std::string& text) {
  const size_t slash = path.rfind('/');
  std::string temp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

std::string file_name(const Socket& s) {
  return std::to_string(::getpid()) + "-" + s.bound_name() + "." + std::to_string(s.ring_id);
}

}  // namespace

// /run/tarvex for root, else a directory of the user's own.
const std::string& run_dir() {
  static const std::string dir = [] {
    std::string base;
    if (::geteuid() == 0) {
      base = "/run/tarvex";
    } else if (const char* xdg = ::secure_getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
      base = std::string(xdg) + "/tarvex";
    } else {
      base = "/tmp/tarvex-" + std::to_string(::geteuid());
    }
    if (!safe_dir(base, ::geteuid() == 0 ? 0755 : 0700)) return std::string();
    safe_dir(base + "/stats", ::geteuid() == 0 ? 0755 : 0700);
    return base;
  }();
  return dir;
}

std::string Socket::bound_name() const { return bindings.empty() ? std::string("none") : bindings.front()->ifname; }

// A socket is listed once it has a device: an interface it is bound to, or the device name a
// back end without interfaces gave it (option 139), which is shown in place of the interfaces.
void Socket::write_info() {
  const std::string& dir = run_dir();
  if (dir.empty() || (bindings.empty() && bound_dev_name.empty())) return;
  if (info_path.empty()) info_path = dir + "/" + file_name(*this);
  std::string devices;
  if (!bound_dev_name.empty()) {
    devices = bound_dev_name + " ";
  } else {
    for (auto& b : bindings) devices += b->ifname + " ";
  }
  std::string text = "Bound Device(s)    : " + devices;
  text += "\nAppl. Name         : " + (appl_name.empty() ? std::string("<unknown>") : appl_name);
  text += "\nSlot Version       : " + std::to_string(TARVEX_RING_VERSION);
  text += "\nCapture Length     : " + std::to_string(caplen) + "\n";
  write_file(info_path, text);
}

const std::string& Socket::stats_file() {
  const std::string& dir = run_dir();
  if (!dir.empty() && stats_path.empty()) stats_path = dir + "/stats/" + file_name(*this);
  return stats_path;
}

int Socket::write_stats() {
  if (stats_file().empty()) return set_errno(ENOENT);
  return write_file(stats_path, appl_stats) ? 0 : -1;
}

void Socket::remove_files() {
  if (!stats_path.empty()) ::unlink(stats_path.c_str());
  if (!info_path.empty()) ::unlink(info_path.c_str());
}

}  // namespace tvx::usermod

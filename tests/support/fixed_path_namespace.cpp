/*
 * Sets up a mount namespace of the process's own once, lays fresh tmpfs mounts over chosen
 * directories, and copies or writes files beneath them with their missing parent directories made
 * 0755. fresh_directory enters the namespace itself before mounting, and place_file and place_text
 * expect a target under such a directory.
 */
#include "fixed_path_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tvx::testing {

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Each missing directory is made 0755 whatever the umask: readers of files at system paths may
// refuse a file whose directories others could write to.
std::string make_parents(const std::string& target) {
  std::filesystem::path dir;
  // For an absolute target the first part is "/", so the path is built from the root, and mkdir on
  // an existing part fails with EEXIST, which is passed over.
  for (const auto& part : std::filesystem::path(target).parent_path()) {
    dir /= part;
    // mkdir applies the umask to 0755; the chmod restores the full mode.
    if (::mkdir(dir.c_str(), 0755) == 0) {
      ::chmod(dir.c_str(), 0755);
    } else if (errno != EEXIST) {
      return "cannot create " + dir.string() + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace

const std::string& enter_private_mounts() {
  // A function-local static, so the namespace is entered at most once and every later call returns
  // the first result, failures included.
  static const std::string answer = [] {
    if (::geteuid() != 0) return std::string("needs root for a private mount namespace");
    if (::unshare(CLONE_NEWNS) != 0) return why("unshare(CLONE_NEWNS)");
    // Recursive MS_PRIVATE on "/" keeps mounts made later from propagating back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return why("making the mounts private");
    return std::string();
  }();
  return answer;
}

std::string fresh_directory(const std::string& top) {
  if (const std::string& r = enter_private_mounts(); !r.empty()) return r;
  ::mkdir(top.c_str(), 0755);
  // Earlier tmpfs layers stay stacked underneath; only the newest is seen.
  if (::mount("tarvex-test", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    return why(("mounting a tmpfs on " + top).c_str());
  return "";
}

std::string place_file(const std::string& source, const std::string& target) {
  if (std::string r = make_parents(target); !r.empty()) return r;
  std::error_code ec;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return "cannot copy " + source + " to " + target + ": " + ec.message();
  ::chmod(target.c_str(), 0755);
  return "";
}

std::string place_text(const std::string& text, const std::string& target) {
  if (std::string r = make_parents(target); !r.empty()) return r;
  std::ofstream out(target, std::ios::trunc);
  out << text;
  out.close();
  // The stream is checked after close, so a failure while writing or flushing is also reported.
  if (!out) return "cannot write " + target;
  ::chmod(target.c_str(), 0644);
  return "";
}

}  // namespace tvx::testing

// Information and statistics files left by processes that ended without closing their sockets
// (killed, crashed). The real module's entries go with the socket; here they go when the next
// process starts serving. A file is taken only when it is a regular file of ours, named as the
// module names them ("<pid>-<device>.<ring id>"), and no process of that id is left; a process id
// used again keeps its file, which is the safe side. The cluster registry's entries (kiro/) keep
// their own rules and are not looked at.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "usermod_socket.h"

namespace tvx::usermod {
namespace {

// The process id a file name of the module begins with, 0 when it begins with none.
pid_t owner_pid(const char* name) {
  long pid = 0;
  const char* p = name;
  for (; *p >= '0' && *p <= '9'; p++) {
    pid = pid * 10 + (*p - '0');
    if (pid > INT_MAX) return 0;
  }
  return p != name && *p == '-' ? pid_t(pid) : 0;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A directory of ours that nobody else can write into, opened without following a link; -1 else.
int open_own_dir(int at, const char* path) {
  int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes the directory descriptor.
void sweep(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return;
  }
  const pid_t self = ::getpid();
  while (const struct dirent* e = ::readdir(dir)) {
    // A file's new text is written beside it under a name with a leading dot, then renamed over
    // it; a process killed in between leaves that one too.
    const pid_t pid = owner_pid(e->d_name[0] == '.' ? e->d_name + 1 : e->d_name);
    if (pid <= 0 || pid == self) continue;
    struct stat st;
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (process_gone(pid)) ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

void remove_files_of_ended_processes(const std::string& dir) {
  if (dir.empty()) return;
  const int top = open_own_dir(AT_FDCWD, dir.c_str());
  if (top < 0) return;
  if (const int stats = open_own_dir(top, "stats"); stats >= 0) sweep(stats);
  sweep(top);
}

}  // namespace tvx::usermod

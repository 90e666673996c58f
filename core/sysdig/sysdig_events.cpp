// The event table: name, direction and parameters of every event type the module delivers.
#include <cstdio>
#include <cstring>

#include <array>

#include "tarvex_sysdig.h"

namespace {

// By type; the two events of a pair (entry and exit) share their name.
constexpr const char* kEventNames[TARVEX_SYSDIG_NUM_EVENTS] = {
    "syscall", "syscall", "open", "open", "close", "close", "read", "read", "write", "write", "brk", "brk",
    "execve", "execve", "clone", "clone", "procexit", "NA1", "socket", "socket", "bind", "bind", "connect",
    "connect", "listen", "listen", "accept", "accept", "send", "send", "sendto", "sendto", "recv", "recv",
    "recvfrom", "recvfrom", "shutdown", "shutdown", "getsockname", "getsockname", "getpeername",
    "getpeername", "socketpair", "socketpair", "setsockopt", "setsockopt", "getsockopt", "getsockopt",
    "sendmsg", "sendmsg", "sendmmsg", "sendmmsg", "recvmsg", "recvmsg", "recvmmsg", "recvmmsg", "accept",
    "accept", "creat", "creat", "pipe", "pipe", "eventfd", "eventfd", "futex", "futex", "stat", "stat",
    "lstat", "lstat", "fstat", "fstat", "stat64", "stat64", "lstat64", "lstat64", "fstat64", "fstat64",
    "epoll_wait", "epoll_wait", "poll", "poll", "select", "select", "select", "select", "lseek", "lseek",
    "llseek", "llseek", "ioctl", "ioctl", "getcwd", "getcwd", "chdir", "chdir", "fchdir", "fchdir",
    "mkdir", "mkdir", "rmdir", "rmdir", "openat", "openat", "link", "link", "linkat", "linkat", "unlink",
    "unlink", "unlinkat", "unlinkat", "pread", "pread", "pwrite", "pwrite", "readv", "readv", "writev",
    "writev", "preadv", "preadv", "pwritev", "pwritev", "dup", "dup", "signalfd", "signalfd", "kill",
    "kill", "tkill", "tkill", "tgkill", "tgkill", "nanosleep", "nanosleep", "timerfd_create",
    "timerfd_create", "inotify_init", "inotify_init", "getrlimit", "getrlimit", "setrlimit", "setrlimit",
    "prlimit", "prlimit", "switch", "NA2", "drop", "drop", "fcntl", "fcntl", "switch", "NA2", "execve",
    "execve", "clone", "clone", "brk", "brk", "mmap", "mmap", "mmap2", "mmap2", "munmap", "munmap",
    "splice", "splice",
};

// Copies at most size - 1 characters and never writes a terminator: it relies on the destination
// being value-initialised (as in param and make_table), so the byte after the copied text is
// already zero and a longer text is cut at size - 1 characters.
constexpr void copy_text(char* to, size_t size, const char* text) {
  for (size_t i = 0; i + 1 < size && text[i] != '\0'; i++) to[i] = text[i];
}

// Builds one parameter record at compile time; the value-initialised record supplies the zero
// after the name and zeroes any field not set here.
constexpr tarvex_sysdig_param_info param(const char* name, uint32_t type, uint32_t fmt) {
  tarvex_sysdig_param_info p{};
  copy_text(p.name, sizeof p.name, name);
  p.type = type;
  p.fmt = fmt;
  return p;
}

// An entry's direction is the low bit of its type. For example, type 2 ("open") gets 0 and type 3
// ("open") gets 1. Only type 0 is given parameters; every other entry keeps nparams 0 and empty
// params from the table's value-initialisation.
constexpr std::array<tarvex_sysdig_event_info, TARVEX_SYSDIG_NUM_EVENTS> make_table() {
  std::array<tarvex_sysdig_event_info, TARVEX_SYSDIG_NUM_EVENTS> table{};
  for (uint32_t type = 0; type < TARVEX_SYSDIG_NUM_EVENTS; type++) {
    table[type].direction = type & 1;
    copy_text(table[type].name, sizeof table[type].name, kEventNames[type]);
  }
  table[0].nparams = 2;
  table[0].params[0] = param("ID", 18, 1);
  table[0].params[1] = param("nativeID", 6, 1);
  return table;
}

// Evaluated at compile time, so lookups read constant data and need no setup call before the first
// one.
constexpr std::array<tarvex_sysdig_event_info, TARVEX_SYSDIG_NUM_EVENTS> kEventTable = make_table();

}  // namespace

extern "C" {

// Returns nullptr for any type at or past the table's size, so callers can pass an unchecked type
// from an event.
const tarvex_sysdig_event_info* sysdig_event2info(uint32_t event_type) {
  return event_type < TARVEX_SYSDIG_NUM_EVENTS ? &kEventTable[event_type] : nullptr;
}

// The result is the direction mark, a space, then the name: direction 1 prints '>' and 0 prints
// '<', so type 3 gives "> open". The returned pointer stays valid only until the same thread calls
// again.
char* sysdig_event2name(uint32_t event_type) {
  // One buffer per thread: a name printed by one thread is not overwritten by another's call.
  static thread_local char text[36];
  const tarvex_sysdig_event_info* info = sysdig_event2info(event_type);
  if (info == nullptr) return nullptr;
  // The precision bounds the read to the name's array whether or not it holds a zero, and snprintf
  // cuts the result to the buffer.
  std::snprintf(text, sizeof text, "%c %.*s", info->direction ? '>' : '<', static_cast<int>(sizeof info->name),
                info->name);
  return text;
}

}  // extern "C"

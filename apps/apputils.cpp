// Process helpers, built once per program (see apputils.h for why).
#include "apputils.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tvx/addr_text.h"

#if defined(APPUTILS_NUMA_AFFINITY)
// The placement variant calls the zero-copy library's NUMA helpers, linked by the program that
// builds it.
#include "tarvex_kiro.h"
#endif

extern "C" {

void daemonize(void) {
  // Unwritten stdio buffers would otherwise be written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) exit(1);
  if (pid > 0) exit(0);

  if (setsid() < 0) exit(1);
  if (chdir("/") != 0) exit(1);

  // Descriptors 0-2 stay taken: left free, the next file the daemon opens would become its
  // standard output and receive whatever it prints.
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) exit(1);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (null_fd != fd && dup2(null_fd, fd) < 0) exit(1);
  }
  if (null_fd > STDERR_FILENO) close(null_fd);
}

int drop_privileges(const char *username) {
  if (getgid() != 0 && getuid() != 0) {
    fprintf(stderr, "privileges are not dropped as we're not superuser\n");
    return -1;
  }

  struct passwd *pw = username != nullptr ? getpwnam(username) : nullptr;
  if (pw == nullptr) {
    username = "nobody";
    pw = getpwnam(username);
  }
  if (pw == nullptr) {
    fprintf(stderr, "unable to locate user %s\n", username);
    return -1;
  }

  // Groups first, while the process may still change them: supplementary groups (root's,
  // inherited) would otherwise survive the switch and keep their access.
  if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
    fprintf(stderr, "unable to drop privileges [%s]\n", strerror(errno));
    return -1;
  }

  fprintf(stderr, "user changed to %s\n", username);
  // Files the program creates from now on are readable by others but writable only by it.
  umask(022);
  return 0;
}

void create_pid_file(const char *path) {
  if (path == nullptr) return;
  FILE *fp = fopen(path, "w");
  if (fp == nullptr) {
    fprintf(stderr, "unable to create pid file %s: %s\n", path, strerror(errno));
    return;
  }
  fprintf(fp, "%d\n", int(getpid()));
  fclose(fp);
}

void remove_pid_file(const char *path) {
  if (path != nullptr) unlink(path);
}

double delta_time(const struct timeval *now, const struct timeval *before) {
  time_t delta_seconds = now->tv_sec - before->tv_sec;
  suseconds_t delta_microseconds = now->tv_usec - before->tv_usec;
  if (delta_microseconds < 0) {
    delta_microseconds += 1000000;
    delta_seconds--;
  }
  return double(delta_seconds) * 1000.0 + double(delta_microseconds) / 1000.0;
}

char *msec2dhmsm(uint64_t msec, char *buf, u_int buf_len) {
  if (buf == nullptr || buf_len == 0) return buf;
  const unsigned milliseconds = unsigned(msec % 1000);
  const uint64_t seconds = msec / 1000;
  snprintf(buf, buf_len, "%u:%02u:%02u:%02u:%03u", unsigned(seconds / 86400), unsigned(seconds / 3600 % 24),
           unsigned(seconds / 60 % 60), unsigned(seconds % 60), milliseconds);
  return buf;
}

int busid2node(int domain, int bus, int device, int function) {
  if (domain == 0 && bus == 0 && device == 0 && function == 0) return -1;
  char path[96];
  snprintf(path, sizeof path, "/sys/bus/pci/devices/%04X:%02X:%02X.%X/numa_node", unsigned(domain), unsigned(bus),
           unsigned(device), unsigned(function));
  FILE *fp = fopen(path, "r");
  if (fp == nullptr) return -1;
  char line[32];
  int node = -1;
  if (fgets(line, sizeof line, fp) != nullptr) node = atoi(line);
  fclose(fp);
  return node;
}

int bind2node(int core_id) {
#if defined(APPUTILS_NUMA_AFFINITY)
  if (core_id < 0) return -1;
  // A node that cannot be told or bound leaves the placement as it was; the program runs on.
  tarvex_kiro_numa_set_numa_affinity(tarvex_kiro_numa_get_cpu_node(core_id));
  return 0;
#else
  (void)core_id;
  return 0;
#endif
}

int bindthread2core(pthread_t thread_id, int core_id) {
  if (core_id < 0) return -1;
  cpu_set_t cpu_set;  // 1024 CPUs
  static_assert(CPU_SETSIZE == 1024, "a CPU set of 1024 CPUs");
  CPU_ZERO(&cpu_set);
  if (core_id < CPU_SETSIZE) CPU_SET(core_id, &cpu_set);
  int rc = pthread_setaffinity_np(thread_id, sizeof(cpu_set_t), &cpu_set);
  if (rc != 0) {
    fprintf(stderr, "Error while binding to core %u: errno=%i\n", unsigned(core_id), rc);
    return -1;
  }
  return 0;
}

int bind2core(int core_id) { return bindthread2core(pthread_self(), core_id); }

void trace(int level, const char *file, int line, const char *format, ...) {
  if (level > TRACE_NORMAL) return;

  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  size_t len = strlen(message);
  while (len > 0 && message[len - 1] == '\n') message[--len] = '\0';

  char date[64];
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr || strftime(date, sizeof date, "%d/%b/%Y %H:%M:%S", &local) == 0)
    date[0] = '\0';

  const char *prefix = level == TRACE_ERROR ? "ERROR: " : level == TRACE_WARNING ? "WARNING: " : "";
  char out[640];
  snprintf(out, sizeof out, "%s [%s:%d] %s%s", date, file, line, prefix, message);

  FILE *stream = level == TRACE_ERROR ? stderr : stdout;
  fprintf(stream, "%s\n", out);
  fflush(stream);
}

int is_fd_ready(int fd) {
  // poll rather than select: an fd_set holds no descriptor above 1023.
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return 0;
  // select calls a descriptor at its end of input (POLLHUP) or in error readable too.
  return (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int read_packet_hex(u_char *buf, int max_len) {
  if (!is_fd_ready(STDIN_FILENO)) return 0;
  int count = 0;
  int high = -1;  // first digit of a pair, until its second arrives
  // One character per read: nothing past the last byte wanted is taken from the input.
  while (count < max_len) {
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int v = hex_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      buf[count++] = u_char(high << 4 | v);
      high = -1;
    }
  }
  return count;
}

char *ctime_nonl(time_t t) {
  static char text[64];
  if (ctime_r(&t, text) == nullptr) {
    text[0] = '\0';
    return text;
  }
  size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
  return text;
}

}  // extern "C"

char *_intoa(uint32_t addr, char *buf, uint16_t bufLen) {
  static char empty[1];
  if (buf == nullptr || bufLen == 0) return empty;
  char text[tvx::kIpv4TextLen];
  const char *start = tvx::ipv4_text_backwards(addr, text, sizeof text);
  const size_t size = size_t(text + sizeof text - start);  // the NUL included
  // A cut address would read as another one: nothing rather than part of it.
  if (size > bufLen) {
    buf[bufLen - 1] = '\0';
    return buf + bufLen - 1;
  }
  char *cp = buf + bufLen - size;
  memcpy(cp, start, size);
  return cp;
}

bool run_with_signals_blocked(const sigset_t &signals, std::function<void()> call, const std::atomic<bool> *give_up) {
  // Shared with the runner, which may outlive this call when the caller gives up on it.
  struct Run {
    std::function<void()> call;
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
  };
  auto run = std::make_shared<Run>();
  run->call = std::move(call);

  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &signals, &saved);
  std::thread runner;
  try {
    runner = std::thread([run] {
      run->call();
      std::lock_guard<std::mutex> hold(run->lock);
      run->done = true;
      run->returned.notify_one();
    });
  } catch (const std::system_error &) {
    run->call();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return true;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  // A call that returns soon after the caller was asked to give up still ends normally: only one
  // that blocks is left behind.
  constexpr auto kGrace = std::chrono::seconds(1);
  std::optional<std::chrono::steady_clock::time_point> leave_at;
  std::unique_lock<std::mutex> hold(run->lock);
  while (!run->done) {
    if (!leave_at && give_up != nullptr && give_up->load()) leave_at = std::chrono::steady_clock::now() + kGrace;
    if (leave_at && std::chrono::steady_clock::now() >= *leave_at) {
      hold.unlock();
      runner.detach();
      return false;
    }
    run->returned.wait_for(hold, std::chrono::milliseconds(10));
  }
  hold.unlock();
  runner.join();
  return true;
}

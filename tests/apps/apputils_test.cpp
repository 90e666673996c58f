// The programs' process helpers: time text and arithmetic, address text, hexadecimal input,
// placement, pid files, daemon start and privilege drop (the last two in forked children).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apputils.h"

namespace {

// Tests the process helpers from apputils.h, each test checking one helper's results, captured
// output or effect on the process. Helpers that end or change the process, daemonize and
// drop_privileges, run through in_child. in_child forks, captures the child's standard error, and
// returns the text the body produced over a pipe. StdinPipe swaps standard input for a pipe the
// test writes into, so input readers see exactly the given bytes and then end of file.
std::string read_all(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

// status stays -1 when waitpid fails.
struct ChildResult {
  int status = -1;   // waitpid status of the child
  std::string out;   // what the body returned (written by whichever process runs it to the end)
  std::string err;   // the child's standard error
};

// Runs body in a forked child with its standard error captured; the body's text comes back
// through a pipe, so it may come from a grandchild (daemonize) as well.
ChildResult in_child(const std::function<std::string()> &body) {
  int result_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(result_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  // Flushing before the fork stops text still buffered in this process from being written a second
  // time by the child.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(result_pipe[0]);
    close(err_pipe[0]);
    dup2(err_pipe[1], STDERR_FILENO);
    close(err_pipe[1]);
    std::string text = body();
    fflush(nullptr);
    ssize_t n = write(result_pipe[1], text.data(), text.size());
    (void)n;
    // _exit ends the child without running exit handlers, so the test framework does not carry on
    // inside it.
    _exit(0);
  }
  close(result_pipe[1]);
  close(err_pipe[1]);
  ChildResult r;
  // In the daemon case the direct child exits at once while the daemon keeps the write end open,
  // so the read that follows waits for the daemon.
  waitpid(pid, &r.status, 0);
  r.out = read_all(result_pipe[0]);  // until the last holder of the write end has gone
  r.err = read_all(err_pipe[0]);
  close(result_pipe[0]);
  close(err_pipe[0]);
  return r;
}

// ---- time ------------------------------------------------------------------------------------

TEST(AppUtils, Msec2dhmsm) {
  const struct {
    uint64_t msec;
    const char *text;
  } cases[] = {
      {0, "0:00:00:00:000"},
      {999, "0:00:00:00:999"},
      {86400000ull + 3600000 + 60000 + 1000 + 1, "1:01:01:01:001"},
      {86399999, "0:23:59:59:999"},
      {400ull * 86400000, "400:00:00:00:000"},
  };
  // The text is days:hours:minutes:seconds:milliseconds, with the days unpadded.
  // 86400000+3600000+60000+1000+1 is one of each unit, giving 1:01:01:01:001.
  for (const auto &c : cases) {
    char buf[32];
    EXPECT_STREQ(msec2dhmsm(c.msec, buf, sizeof buf), c.text) << c.msec;
  }
  char small[5];
  // A 5-byte buffer keeps the first 4 characters and the terminator.
  EXPECT_STREQ(msec2dhmsm(1000, small, sizeof small), "0:00") << "a short buffer holds a cut text";
}

TEST(AppUtils, DeltaTimeBorrowsASecondForMicroseconds) {
  const struct {
    struct timeval now, before;
    double ms;
  } cases[] = {
      {{10, 500000}, {9, 900000}, 600.0},
      {{10, 5}, {9, 999999}, 0.006},
      {{2, 0}, {1, 500000}, 500.0},
      {{5, 250000}, {5, 250000}, 0.0},
      {{100, 1000}, {90, 0}, 10001.0},
  };
  // Results are in milliseconds, and a second is borrowed when the microseconds go negative.
  // 10.000005 minus 9.999999 gives 0 s and 6 us, which is 0.006 ms.
  for (const auto &c : cases) {
    EXPECT_NEAR(delta_time(&c.now, &c.before), c.ms, 1e-9) << c.now.tv_sec << "." << c.now.tv_usec;
  }
}

TEST(AppUtils, CtimeWithoutNewline) {
  const time_t t = 1700000000;
  // The expected text comes from ctime in the same time zone, so the test holds in any zone; only
  // the final newline is removed.
  std::string expected = ctime(&t);
  expected.pop_back();
  EXPECT_EQ(ctime_nonl(t), expected);
}

// ---- addresses -------------------------------------------------------------------------------

TEST(AppUtils, IntoaWritesBackwardsIntoTheCallersBuffer) {
  const struct {
    uint32_t addr;
    const char *text;
  } cases[] = {
      {0xC0A80001u, "192.168.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFFu, "255.255.255.255"}, {0x0A000102u, "10.0.1.2"},
      {0x01020364u, "1.2.3.100"},
  };
  // Addresses are host-order numbers with the first octet in the top byte, so 0xC0A80001 gives
  // 192.168.0.1.
  for (const auto &c : cases) {
    char buf[64];
    // Filling with x shows that only the buffer's tail is written: the text ends just before the
    // terminator in the last byte.
    memset(buf, 'x', sizeof buf);
    char *text = _intoa(c.addr, buf, sizeof buf);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(text + strlen(c.text), buf + sizeof buf - 1) << "the text ends at the buffer's last byte";
    EXPECT_STREQ(_intoa(c.addr), c.text) << "the core's one-argument variant lives beside it";
  }
  // 16 bytes fits the longest address exactly, 15 characters plus the terminator. One byte less
  // yields an empty string, while a shorter address fits in 8 bytes.
  char exact[16];
  EXPECT_STREQ(_intoa(0xFFFFFFFFu, exact, sizeof exact), "255.255.255.255");
  char short_buf[15];
  EXPECT_STREQ(_intoa(0xFFFFFFFFu, short_buf, sizeof short_buf), "") << "a text that does not fit is not cut";
  EXPECT_STREQ(_intoa(0x01020304u, short_buf, 8), "1.2.3.4");
}

// ---- standard input --------------------------------------------------------------------------

// Standard input replaced by a pipe for the scope's life.
class StdinPipe {
 public:
  StdinPipe() {
    // The original standard input is saved so the destructor can restore it; only the pipe's write
    // end stays open in this object.
    saved_ = dup(STDIN_FILENO);
    EXPECT_EQ(pipe(fds_), 0);
    dup2(fds_[0], STDIN_FILENO);
    close(fds_[0]);
  }
  ~StdinPipe() {
    // Closing the writer before restoring input gives any remaining reader end of file.
    close_writer();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  void write_text(const std::string &text) { ASSERT_EQ(write(fds_[1], text.data(), text.size()), ssize_t(text.size())); }
  void close_writer() {
    if (fds_[1] >= 0) close(fds_[1]);
    // Setting the descriptor to -1 makes a second call do nothing.
    fds_[1] = -1;
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
};

TEST(AppUtils, ReadPacketHex) {
  const struct {
    const char *input;
    int max;
    std::vector<uint8_t> bytes;
    const char *left;  // what stays unread
  } cases[] = {
      {"0a:1B zz3", 4, {0x0A, 0x1B}, ""},
      {"0102030405", 3, {0x01, 0x02, 0x03}, "0405"},
      {"FF ee\nDd-cC", 10, {0xFF, 0xEE, 0xDD, 0xCC}, ""},
      {"", 4, {}, ""},
      {"12", 0, {}, "12"},
  };
  // Non-hex characters are skipped and case is ignored. Reading stops once max bytes are found,
  // which leaves 0405 unread in 0102030405 with max 3. A lone last digit, such as the 3 in zz3, is
  // consumed without producing a byte, and max 0 reads nothing.
  for (const auto &c : cases) {
    StdinPipe in;
    in.write_text(c.input);
    in.close_writer();
    u_char buf[16] = {0};
    ASSERT_EQ(read_packet_hex(buf, c.max), int(c.bytes.size())) << c.input;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.bytes.size()), c.bytes) << c.input;
    // Reading what remains on standard input shows how far read_packet_hex consumed.
    EXPECT_EQ(read_all(STDIN_FILENO), c.left) << c.input;
  }
}

TEST(AppUtils, NothingReadyOnStandardInputReadsNothing) {
  StdinPipe in;  // open, empty
  u_char buf[4];
  // With the pipe open and empty, neither call waits for input; is_fd_ready changes to 1 once
  // bytes arrive.
  EXPECT_EQ(is_fd_ready(STDIN_FILENO), 0);
  EXPECT_EQ(read_packet_hex(buf, sizeof buf), 0);
  in.write_text("ab");
  EXPECT_EQ(is_fd_ready(STDIN_FILENO), 1);
}

// ---- placement -------------------------------------------------------------------------------

TEST(AppUtils, Busid2node) {
  // -1 is returned for a bus address with no device behind it.
  EXPECT_EQ(busid2node(0, 0, 0, 0), -1);
  EXPECT_EQ(busid2node(0xFFFF, 0xFF, 0x1F, 7), -1) << "no such device";
}

TEST(AppUtils, Bind2nodeDoesNothingInThisProgram) {
  // Any node, even -1, gives 0.
  EXPECT_EQ(bind2node(0), 0);
  EXPECT_EQ(bind2node(-1), 0);
}

TEST(AppUtils, BindThreadToCore) {
  cpu_set_t saved;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof saved, &saved), 0);
  int core = -1;
  // The lowest core already allowed is chosen, so the current affinity cannot cause the binding to
  // be refused.
  for (int i = 0; i < CPU_SETSIZE && core < 0; i++)
    if (CPU_ISSET(i, &saved)) core = i;
  ASSERT_GE(core, 0);

  EXPECT_EQ(bind2core(core), 0);
  cpu_set_t now;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof now, &now), 0);
  EXPECT_EQ(CPU_COUNT(&now), 1);
  EXPECT_TRUE(CPU_ISSET(core, &now));

  testing::internal::CaptureStderr();
  EXPECT_EQ(bindthread2core(pthread_self(), 2000), -1) << "an empty CPU set is refused";
  EXPECT_EQ(bindthread2core(pthread_self(), -1), -1);
  // Only the failure for core 2000 writes a message, with errno 22. Core -1 is refused silently,
  // as the exact captured text shows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while binding to core 2000: errno=22\n");

  // The original affinity is restored so later tests run on all their cores.
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof saved, &saved), 0);
}

// ---- trace -----------------------------------------------------------------------------------

TEST(AppUtils, TraceLevels) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // Errors go to standard error, warnings and normal lines to standard output, and info lines are
  // not shown. Each line ends with one newline whether the format had two or none.
  trace(TRACE_ERROR, "src.cpp", 12, "broken %d\n\n", 7);
  trace(TRACE_WARNING, "src.cpp", 13, "careful");
  trace(TRACE_NORMAL, "src.cpp", 14, "plain");
  trace(TRACE_INFO, "src.cpp", 15, "never shown");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(" [src.cpp:12] ERROR: broken 7\n"), std::string::npos) << err;
  EXPECT_NE(out.find(" [src.cpp:13] WARNING: careful\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" [src.cpp:14] plain\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("never shown"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

  testing::internal::CaptureStdout();
  trace(TRACE_NORMAL, "f", 1, "%s", std::string(3000, 'a').c_str());
  // The whole printed line, prefix included, is cut to 639 characters before the newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 639u + 1) << "639 characters and the newline";
}

// ---- pid file --------------------------------------------------------------------------------

TEST(AppUtils, PidFile) {
  char dir_template[] = "/tmp/apputils_pid_XXXXXX";
  // mkdtemp gives each run its own directory, removed at the end once the pid file is gone.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/app.pid";

  create_pid_file(path.c_str());
  FILE *fp = fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char line[32] = {0};
  ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
  fclose(fp);
  // The file holds the pid as decimal text followed by a newline.
  EXPECT_EQ(std::string(line), std::to_string(getpid()) + "\n");

  remove_pid_file(path.c_str());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // A null path makes both calls do nothing.
  create_pid_file(nullptr);
  remove_pid_file(nullptr);

  const std::string missing = std::string(dir_template) + "/no/such/dir.pid";
  testing::internal::CaptureStderr();
  create_pid_file(missing.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unable to create pid file " + missing + ": No such file or directory\n");
  rmdir(dir_template);
}

// ---- daemon and privileges ---------------------------------------------------------------------

std::string fd_target(int fd) {
  char link[64], target[PATH_MAX] = {0};
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not terminate the text, so its returned length builds the string; a descriptor
  // that cannot be read shows as (closed).
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string("(closed)");
}

TEST(AppUtils, DaemonizeLeavesStandardDescriptorsOnDevNull) {
  ChildResult r = in_child([] {
    daemonize();  // the parent leaves with status 0; this goes on in the daemon
    char cwd[PATH_MAX] = {0};
    // Each standard descriptor's target, the working directory, and whether the daemon leads its
    // own session are joined with bars for a single comparison.
    std::string text = fd_target(0) + "|" + fd_target(1) + "|" + fd_target(2) + "|";
    text += std::string(getcwd(cwd, sizeof cwd) ? cwd : "?") + "|" + (getsid(0) == getpid() ? "leader" : "member");
    return text;
  });
  // status comes from the direct child, which is the parent side of daemonize, while out comes
  // from the daemon over the inherited pipe.
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << "the parent side exits with 0";
  EXPECT_EQ(r.out, "/dev/null|/dev/null|/dev/null|/|leader");
}

TEST(AppUtils, DropPrivilegesWhenNotRoot) {
  struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ChildResult r = in_child([&] {
    // When the test runs as root, the child first becomes nobody, setting the group before the
    // user because after setuid the group can no longer be changed.
    if (getuid() == 0 && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) return std::string("setup");
    return std::to_string(drop_privileges("root"));
  });
  // The call fails with -1 and explains why on standard error.
  EXPECT_EQ(r.out, "-1");
  EXPECT_EQ(r.err, "privileges are not dropped as we're not superuser\n");
}

TEST(AppUtils, DropPrivilegesToNobodyDropsSupplementaryGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // An unknown user falls back to nobody, giving the same result and message.
  for (const char *user : {"nobody", "no-such-user-for-this-test"}) {
    ChildResult r = in_child([&] {
      const gid_t extra[] = {0, 4, 27};
      // Supplementary groups 0, 4 and 27 are set first, so the test can see drop_privileges clear
      // them.
      if (setgroups(3, extra) != 0) return std::string("setup");
      // This umask(0) and the one after the call read back the mask drop_privileges left; 18 is
      // octal 022.
      umask(0);
      int rc = drop_privileges(user);
      mode_t mask = umask(0);
      // setuid(0) returning -1 shows the drop cannot be undone.
      return std::to_string(rc) + " uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
             " gid=" + std::to_string(getgid()) + " egid=" + std::to_string(getegid()) +
             " groups=" + std::to_string(getgroups(0, nullptr)) + " umask=" + std::to_string(mask) +
             " back_to_root=" + std::to_string(setuid(0));
    });
    EXPECT_EQ(r.out, "0 uid=" + std::to_string(uid) + " euid=" + std::to_string(uid) + " gid=" + std::to_string(gid) +
                         " egid=" + std::to_string(gid) + " groups=0 umask=18 back_to_root=-1")
        << user;
    EXPECT_EQ(r.err, "user changed to nobody\n") << user;
  }
}

// A call that blocks must not hold back the caller's signals, while every thread it starts keeps
// them blocked; a caller that gives up leaves it running and returns.
std::atomic<pid_t> g_handled_on{0};

bool blocked_here(int sig) {
  sigset_t mask;
  // Reads the calling thread's own mask, not a process-wide one.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(AppUtils, RunWithSignalsBlockedKeepsTheCallerOpen) {
  struct sigaction on_usr1 = {}, before = {};
  // The handler records the id of the thread that ran it, which tells the caller apart from the
  // call.
  on_usr1.sa_handler = [](int) { g_handled_on = pid_t(syscall(SYS_gettid)); };
  ASSERT_EQ(sigaction(SIGUSR1, &on_usr1, &before), 0);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  const pid_t caller = pid_t(syscall(SYS_gettid));
  g_handled_on = 0;

  bool call_blocked = false, started_blocked = false, handled_during_call = false;
  EXPECT_TRUE(run_with_signals_blocked(
      signals,
      [&] {
        call_blocked = blocked_here(SIGUSR1);
        std::thread([&] { started_blocked = blocked_here(SIGUSR1); }).join();
        // The signal is sent to the process, so it goes to a thread that does not block it; the
        // check below needs that thread to be the caller.
        kill(getpid(), SIGUSR1);
        // Waits up to about five seconds for the handler to run.
        for (int i = 0; i < 5000 && g_handled_on == 0; i++) usleep(1000);
        handled_during_call = g_handled_on == caller;
      },
      nullptr));
  EXPECT_TRUE(call_blocked) << "the call's own thread";
  EXPECT_TRUE(started_blocked) << "a thread the call starts";
  EXPECT_TRUE(handled_during_call) << "the caller handles the signal while the call runs";
  EXPECT_FALSE(blocked_here(SIGUSR1)) << "the caller's mask is left as it was";

  // A call that does not return: the caller gives up on it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The flags live in shared pointers that the call's closure holds, so they stay valid while the
  // call outlives this statement.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // With give_up already set, run_with_signals_blocked returns false without waiting for the call
  // to finish.
  std::atomic<bool> give_up{true};
  EXPECT_FALSE(run_with_signals_blocked(
      signals,
      [release, returned] {
        while (!*release) usleep(1000);
        *returned = true;
      },
      &give_up));
  EXPECT_FALSE(*returned);
  *release = true;
  // Once released, the abandoned call finishes on its own thread.
  for (int i = 0; i < 5000 && !*returned; i++) usleep(1000);
  EXPECT_TRUE(*returned);
  // The old SIGUSR1 action is restored for later tests.
  sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace

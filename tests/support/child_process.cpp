/*
 * Forks a child whose standard output and error go to files in a fresh directory under /tmp, where
 * out() and err() read them back even while the child runs. The child either execs a program or
 * runs a function and exits with its result. wait_exit and stop reap the child, and the destructor
 * kills and reaps a child that was never waited for, then removes the files and the directory.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tvx::testing {

// The condition is tried once more after the deadline, so with seconds 0 it is checked exactly
// once.
bool eventually(const std::function<bool()>& condition, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ChildProcess::start(const std::function<void()>& exec_or_run) {
  char dir_template[] = "/tmp/tvx_child_XXXXXX";
  if (mkdtemp(dir_template) != nullptr) dir_ = dir_template;
  const std::string out = dir_ + "/out", err = dir_ + "/err";
  // Flushing before fork keeps buffered output from being written by both parent and child.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    exec_or_run();
    // Reached only when the exec or the function returns; _exit skips the parent's exit handlers
    // and static destructors in the child.
    _exit(127);
  }
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // Capturing all by reference holds because start runs the lambda in the child before this
  // constructor returns.
  start([&] {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
  });
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  start([&] {
    const int status = body();
    fflush(nullptr);
    // An exit status keeps only its low eight bits; a result of 256 would otherwise read as 0.
    _exit(status & 0xFF);
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink((dir_ + "/out").c_str());
  unlink((dir_ + "/err").c_str());
  rmdir(dir_.c_str());
}

bool ChildProcess::running() const {
  siginfo_t info = {};
  // WNOWAIT leaves the child reapable for wait_exit; si_pid stays 0 when the child has not exited.
  return waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int ChildProcess::wait_exit(int seconds) {
  int status = 0;
  bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  waited_ = true;
  // -1 both after a kill for timeout and after an end by a signal.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ChildProcess::stop(int sig) {
  kill(pid_, sig);
  return wait_exit();
}

bool ChildProcess::wait_handler(int sig) {
  return eventually([&] {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("SigCgt:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
    return false;
  });
}

}  // namespace tvx::testing

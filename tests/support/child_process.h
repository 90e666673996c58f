// A program or a function run as a child process of the test, its standard output and error
// going to files that the test reads back.
#ifndef TARVEX_TEST_CHILD_PROCESS_H
#define TARVEX_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tvx::testing {

// Polls the condition every 20 ms for at most `seconds`; its last value.
bool eventually(const std::function<bool()>& condition, int seconds = 20);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

class ChildProcess {
 public:
  // Starts the program with the arguments; a program without a slash is looked up in PATH.
  ChildProcess(const std::string& program, std::vector<std::string> args);
  // Runs `body` in a forked child; its result becomes the child's exit status, after standard
  // output and error are flushed.
  explicit ChildProcess(const std::function<int()>& body);
  // A child still running is killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(dir_ + "/out"); }
  std::string err() const { return read_file(dir_ + "/err"); }

  // Whether the child has not ended yet (it is left unreaped).
  bool running() const;
  // The exit status, or -1 when the child did not end by itself in time (it is killed then) or
  // ended by a signal.
  int wait_exit(int seconds = 20);
  // Sends the signal (SIGINT by default) and waits for the exit status.
  int stop(int sig = 2);
  // Waits until the child catches the signal (its handler is installed).
  bool wait_handler(int sig);

 private:
  void start(const std::function<void()>& exec_or_run);

  std::string dir_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace tvx::testing

#endif

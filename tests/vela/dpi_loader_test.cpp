// Loading the DPI library: each case in a child process of its own, since the library is loaded
// once per process and the outcome kept. The children write to files so that standard output and
// standard error are told apart.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dpi.h"
#include "zmq_export.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs body in a forked child with LEMRA_LIB_PATH set to path; its exit status and output.
Outcome in_child(const std::string &path, const std::function<int()> &body) {
  char dir_template[] = "/tmp/tarvex-loader-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string out = dir + "/out", err = dir + "/err";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(100);
    setenv("LEMRA_LIB_PATH", path.c_str(), 1);
    int rc = body();
    fflush(nullptr);
    _exit(rc);
  }
  Outcome o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = slurp(out);
  o.err = slurp(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir.c_str());
  return o;
}

// 0 when creating a table with L7 detection gives the expected outcome, twice.
int create_twice(bool expect_table) {
  for (int i = 0; i < 2; i++) {
    tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 64, 0, 0, 0);
    if ((t != nullptr) != expect_table) return 1;
    if (t != nullptr) {
      if (tarvex_vela_get_lemra_handle(t) == nullptr) return 2;
      tarvex_vela_destroy_table(t);
    }
  }
  return 0;
}

TEST(DpiLoader, MissingLibrary) {
  const std::string path = "/nonexistent/liblemra.so.4.8.0";
  Outcome o = in_child(path, [] { return create_twice(false) + (tarvex_vela_is_lemra_available() ? 10 : 0); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "*** " + path + " not found, please install it ***\n") << "once: the outcome is kept";
  EXPECT_EQ(o.err, "*** " + path + " not found or missing symbols ***\n*** " + path +
                       " not found or missing symbols ***\n");
}

TEST(DpiLoader, MissingSymbol) {
  // The one function left out is never called, and still needed.
  Outcome o = in_child(LEMRA_MISSING_SYMBOL_PATH, [] { return create_twice(false); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "*** lemra_fill_protocol_category not found, please install latest lemra library ***\n");
  EXPECT_EQ(o.err, std::string("*** ") + LEMRA_MISSING_SYMBOL_PATH + " not found or missing symbols ***\n" +
                       "*** " + LEMRA_MISSING_SYMBOL_PATH + " not found or missing symbols ***\n");
}

TEST(DpiLoader, WrongRevision) {
  Outcome o = in_child(LEMRA_WRONG_REVISION_PATH, [] {
    int rc = create_twice(false);
    // Neither may its serializer be used: it may lay out its storage differently.
    if (tarvex_vela_is_lemra_available()) rc += 10;
    tarvex_vela_table *t = tarvex_vela_create_table(0, 64, 0, 0, 0);
    tarvex_vela_zmq_export_configure(t, "ipc:///nonexistent/x", nullptr, 1, 0, 1);
    if (t->export_state.started || t->export_state.serializer_ready) rc += 20;
    tarvex_vela_destroy_table(t);
    return rc;
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  const std::string mismatch =
      "*** lemra library version mismatch, expected API rev.8833 (4.8.0) found rev.8832 (4.8.0-standin) ***\n";
  EXPECT_EQ(o.err, mismatch + mismatch);
}

TEST(DpiLoader, Success) {
  Outcome o = in_child(LEMRA_STANDIN_PATH, [] {
    if (tarvex_vela_dpi_init() != 0 || !tarvex_vela_is_lemra_available()) return 10;
    return create_twice(true);
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
}

TEST(DpiLoader, FirstUseOnManyThreadsLoadsOnce) {
  Outcome o = in_child(LEMRA_STANDIN_PATH, [] {
    std::atomic<int> ready{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < 8) {
        }
        tarvex_vela_table *t = tarvex_vela_create_table(TARVEX_VELA_L7_DETECTION, 64, 0, 0, 0);
        if (t == nullptr) failed++;
        tarvex_vela_destroy_table(t);
      });
    for (auto &t : threads) t.join();
    return failed.load();
  });
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out + o.err, "");
}

}  // namespace

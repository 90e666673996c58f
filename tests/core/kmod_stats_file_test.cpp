// The statistics file the user-space module writes for an application, read while the application
// keeps publishing: always a whole text, as the kernel module's entries, which are made on read.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kport.h"
#include "tarvex.h"
#include "usermod_socket.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StatisticsFile, ReadersNeverSeeAnEmptyOrPartialText) {
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  std::string short_text = "Packets: 1", long_text(3000, 'x');
  ASSERT_EQ(tarvex_set_application_stats(ring, short_text.data()), 0) << strerror(errno);
  char name[512] = {0};
  ASSERT_NE(tarvex_get_appl_stats_file_name(ring, name, sizeof(name)), nullptr);
  const std::string path = name;

  std::atomic<bool> reading{true};
  std::thread publisher([&] {
    for (unsigned i = 0; reading.load(); i++)
      EXPECT_EQ(tarvex_set_application_stats(ring, (i & 1) ? long_text.data() : short_text.data()), 0);
  });
  int torn = 0;
  std::string example;
  for (int i = 0; i < 20000; i++) {
    const std::string text = read_file(path);
    if (text != short_text && text != long_text) {
      if (torn++ == 0) example = text.substr(0, 40) + " (" + std::to_string(text.size()) + " bytes)";
    }
  }
  reading = false;
  publisher.join();
  EXPECT_EQ(torn, 0) << "reads found neither text, e.g. '" << example << "'";

  // Nothing of the updates is left behind once the handle is gone.
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash), file = path.substr(slash + 1);
  tarvex_close(ring);
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) EXPECT_EQ(std::string(e->d_name).find(file), std::string::npos) << e->d_name;
    closedir(d);
  }
}

// A process killed while it replaced a file leaves the new text under its dot name: the next
// process takes that as it takes the file itself, and leaves alone what is not a leftover.
TEST(StatisticsFile, LeftoversOfAnEndedProcessGo) {
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
  const std::string& dir = tvx::usermod::run_dir();
  if (dir.empty()) GTEST_SKIP() << "no directory for the module's files";
  ASSERT_TRUE(mkdir((dir + "/stats").c_str(), 0755) == 0 || errno == EEXIST) << strerror(errno);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), self = std::to_string(getpid());
  struct Case {
    std::string name;
    bool stays;
  };
  const Case cases[] = {
      {dead + "-none.7", false},
      {"." + dead + "-none.7.a1B2c3", false},
      {"." + self + "-none.7.a1B2c3", true},
      {".." + dead + "-none.7", true},
      {".x" + dead + "-none.7", true},
  };
  for (const Case& c : cases) {
    const int fd = open((dir + "/stats/" + c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << c.name << ": " << strerror(errno);
    close(fd);
  }
  tvx::usermod::remove_files_of_ended_processes(dir);
  for (const Case& c : cases) {
    const std::string path = dir + "/stats/" + c.name;
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.stays) << c.name;
    unlink(path.c_str());
  }
}

}  // namespace

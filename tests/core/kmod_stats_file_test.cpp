// The statistics file the user-space module writes for an application, read while the application
// keeps publishing: always a whole text, as the kernel module's entries, which are made on read.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kport.h"
#include "tarvex.h"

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

}  // namespace

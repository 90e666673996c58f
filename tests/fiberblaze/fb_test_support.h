// The Fiberblaze library stand-in at its fixed path in a private mount namespace, and its test
// API looked up in the very library the back end loads.
#pragma once

#include <dlfcn.h>

#include <string>

#include "fbsim.h"
#include "fiberblaze.h"
#include "fixed_path_namespace.h"

namespace tvx::testing {

struct FbSim {
#define FBSIM_MEMBER(fn) decltype(&::fn) fn = nullptr;
  FBSIM_FUNCTIONS(FBSIM_MEMBER)
#undef FBSIM_MEMBER
};

// Places the built stand-in `built` at the library's fixed path (once per process) and opens it;
// "" when ready, else why the test must be skipped.
inline std::string place_fb_library(const char* built, FbSim* sim) {
  static const std::string placed = [built] {
    if (std::string r = fresh_directory("/opt"); !r.empty()) return r;
    return place_file(built, FB_LIBRARY_PATH);
  }();
  if (!placed.empty()) return placed;
  void* lib = dlopen(FB_LIBRARY_PATH, RTLD_NOW);
  if (lib == nullptr) return std::string("cannot open the stand-in: ") + dlerror();
#define FBSIM_LOOKUP(fn)                                                        \
  sim->fn = reinterpret_cast<decltype(&::fn)>(dlsym(lib, #fn));                 \
  if (sim->fn == nullptr) return std::string("the stand-in lacks " #fn);
  FBSIM_FUNCTIONS(FBSIM_LOOKUP)
#undef FBSIM_LOOKUP
  return "";
}

}  // namespace tvx::testing

#include <gtest/gtest.h>

#include <vector>

#include "tarvex.h"

namespace tvx::testing {

// Every test starts with the stand-in's default card and closes what it opened.
class FbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_reason() = place_fb_library(FBSIM_LIBRARY, &sim()); }
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << skip_reason();
    sim().fbsim_reset();
  }
  void TearDown() override {
    for (tarvex* ring : opened_) tarvex_close(ring);
    opened_.clear();
    if (skip_reason().empty()) {
      EXPECT_EQ(sim().fbsim_records_held(), 0u) << "a record stayed held after close";
      EXPECT_EQ(sim().fbsim_bad_releases(), 0u) << "a record was released that was not held";
      EXPECT_EQ(sim().fbsim_open_cards(), 0) << "a card stayed open";
    }
  }

  static FbSim& sim() {
    static FbSim s;
    return s;
  }
  static std::string& skip_reason() {
    static std::string r;
    return r;
  }

  // Opens a device of the back end, closed by TearDown; NULL when the open fails.
  tarvex* open(const char* name, uint32_t flags = 0, uint32_t caplen = 1536) {
    tarvex* ring = tarvex_open(name, caplen, flags);
    if (ring != nullptr) opened_.push_back(ring);
    return ring;
  }
  // Opened in the socket mode and enabled.
  tarvex* open_enabled(const char* name, socket_mode mode, uint32_t flags = 0, uint32_t caplen = 1536) {
    tarvex* ring = open(name, flags, caplen);
    if (ring == nullptr) return nullptr;
    if (tarvex_set_socket_mode(ring, mode) != 0 || tarvex_enable_ring(ring) != 0) return nullptr;
    return ring;
  }
  void close(tarvex* ring) {
    std::erase(opened_, ring);
    tarvex_close(ring);
  }

 private:
  std::vector<tarvex*> opened_;
};

}  // namespace tvx::testing

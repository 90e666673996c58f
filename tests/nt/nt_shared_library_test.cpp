// The back end as a shared library: loaded into a process that holds the capture core and the
// filter-language library, it finds every function it needs there.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixed_path_namespace.h"
#include "tarvex_backend.h"

namespace {

TEST(NtSharedLibrary, ResolvesTheCoreFromTheLoadingProcess) {
  // No vendor library at the fixed path, whatever the machine holds there.
  if (std::string why = tvx::testing::fresh_directory("/opt"); !why.empty()) GTEST_SKIP() << why;
  void* lib = dlopen(TARVEX_MOD_NT_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto nt_open = reinterpret_cast<int (*)(tarvex*)>(dlsym(lib, "tarvex_nt_open"));
  auto nt_findalldevs = reinterpret_cast<tarvex_if_t* (*)()>(dlsym(lib, "tarvex_nt_findalldevs"));
  ASSERT_NE(nt_open, nullptr);
  ASSERT_NE(nt_findalldevs, nullptr);
  tarvex* ring = tarvex_handle_alloc();
  ASSERT_NE(ring, nullptr);
  ring->device_name = strdup("0");
  EXPECT_EQ(nt_open(ring), TARVEX_ERR_VENDOR_LIBRARY);
  tarvex_handle_free(ring);
  EXPECT_EQ(nt_findalldevs(), nullptr);
}

}  // namespace

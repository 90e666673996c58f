// Loading the NTAPI library: a missing library or symbol, and a first NT_Init that fails. The
// back end loads the library once per process and never retries, so each case runs in a child
// process of its own, forked before this process loads anything.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "child_process.h"
#include "fixed_path_namespace.h"
#include "ntapi_sim.h"
#include "tarvex_backend.h"
#include "tarvex_nt.h"

namespace {

constexpr const char* kFixedPath = "/opt/napatech3/lib/libntapi.so";

// An empty /opt, with the given library (if any) at the fixed path.
std::string prepare(const char* library) {
  if (std::string why = tvx::testing::fresh_directory("/opt"); !why.empty()) return why;
  if (library != nullptr) return tvx::testing::place_file(library, kFixedPath);
  return "";
}

// The open of the back end itself, on a handle of the core's own making.
int open_result(const char* name) {
  tarvex* ring = tarvex_handle_alloc();
  if (ring == nullptr) return -1000;
  ring->device_name = strdup(name);
  const int result = tarvex_nt_open(ring);
  if (result >= 0) ring->close(ring);
  tarvex_handle_free(ring);
  return result;
}

// The child's checks: 0, or the number of the first that failed (its message on stderr).
int missing_library_checks() {
  if (int r = open_result("0"); r != TARVEX_ERR_VENDOR_LIBRARY) {
    std::fprintf(stderr, "open gave %d\n", r);
    return 1;
  }
  if (tarvex_open("nt:0", 1500, 0) != nullptr) return 2;
  if (tarvex_nt_findalldevs() != nullptr) return 3;
  uint32_t adapters = 7, ports = 7;
  if (tarvex_nt_info(&adapters, &ports) != -1 || adapters != 0 || ports != 0) return 4;
  // never retried
  if (open_result("stream1") != TARVEX_ERR_VENDOR_LIBRARY) return 5;
  return 0;
}

TEST(NtLibrary, MissingLibraryGivesVendorLibraryErrorAndNoDevices) {
  if (std::string why = prepare(nullptr); !why.empty()) GTEST_SKIP() << why;
  tvx::testing::ChildProcess child(missing_library_checks);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

TEST(NtLibrary, LibraryWithoutOneSymbolGivesVendorLibraryError) {
  if (std::string why = prepare(NTAPI_STANDIN_MISSING_SYMBOL_PATH); !why.empty()) GTEST_SKIP() << why;
  tvx::testing::ChildProcess child(missing_library_checks);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

// A first NT_Init that fails does not leave later opens on an uninitialised library.
int failed_init_checks() {
  void* lib = dlopen(kFixedPath, RTLD_NOW);
  if (lib == nullptr) return 10;
  auto fail = reinterpret_cast<decltype(&ntsim_fail)>(dlsym(lib, "ntsim_fail"));
  auto init_calls = reinterpret_cast<decltype(&ntsim_init_calls)>(dlsym(lib, "ntsim_init_calls"));
  fail("NT_Init", 0x20000012, 0, 1);
  if (open_result("0") != -1) return 11;
  if (init_calls() != 0) return 12;
  if (open_result("0") != 0) return 13;
  if (init_calls() != 1) return 14;
  if (open_result("1") != 0 || init_calls() != 1) return 15;
  tarvex_if_t* devices = tarvex_nt_findalldevs();
  if (devices == nullptr || std::strcmp(devices->name, "nt:0") != 0) return 16;
  tarvex_freealldevs(devices);
  return 0;
}

TEST(NtLibrary, FailedInitIsTriedAgainByTheNextOpen) {
  if (std::string why = prepare(NTAPI_STANDIN_PATH); !why.empty()) GTEST_SKIP() << why;
  tvx::testing::ChildProcess child(failed_init_checks);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
  EXPECT_NE(child.err().find("NT_Init() failed: "), std::string::npos) << child.err();
}

}  // namespace

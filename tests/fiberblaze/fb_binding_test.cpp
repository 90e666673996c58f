// Binding of the Fiberblaze library: a missing library or a missing function gives -99 from the
// open, no device list and -1 from the card count, and a process never retries. Each case runs in
// a child process of its own with its own mount namespace, since the binding is process-wide.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>

#include "child_process.h"
#include "fiberblaze.h"
#include "fixed_path_namespace.h"
#include "tarvex_backend.h"

namespace tvx::testing {
namespace {

// -99 from the back end's open, NULL from tarvex_open and the device list, -1 from the count.
int expect_vendor_library_error() {
  tarvex* ring = tarvex_handle_alloc();
  if (ring == nullptr) return 10;
  ring->device_name = strdup("0:a00");
  int rc = tarvex_fb_open(ring);
  tarvex_handle_free(ring);
  if (rc != TARVEX_ERR_VENDOR_LIBRARY) return 11;
  if (tarvex_open("fbcard:0:a00", 1500, 0) != nullptr) return 12;
  if (tarvex_fb_findalldevs() != nullptr) return 13;
  int cards = 7, ports = 7;
  if (tarvex_fb_info(&cards, &ports) != -1) return 14;
  return 0;
}

// In a child: a mount namespace of its own with /opt holding only `library` (when given).
int with_library(const char* library) {
  if (::unshare(CLONE_NEWNS) != 0) return 2;
  if (!fresh_directory("/opt").empty()) return 3;
  if (library != nullptr && !place_file(library, FB_LIBRARY_PATH).empty()) return 4;
  return 0;
}

class FbBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string& r = enter_private_mounts(); !r.empty()) GTEST_SKIP() << r;
  }
};

TEST_F(FbBinding, MissingLibraryGivesVendorLibraryError) {
  ChildProcess child([] {
    if (int rc = with_library(nullptr)) return rc;
    return expect_vendor_library_error();
  });
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

TEST_F(FbBinding, MissingFunctionGivesVendorLibraryError) {
  ChildProcess child([] {
    if (int rc = with_library(FBSIM_INCOMPLETE_LIBRARY)) return rc;
    return expect_vendor_library_error();
  });
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

TEST_F(FbBinding, AFailedBindingIsNotRetried) {
  ChildProcess child([] {
    if (int rc = with_library(nullptr)) return rc;
    if (_tarvex_fb_init() != -2) return 20;
    if (!place_file(FBSIM_LIBRARY, FB_LIBRARY_PATH).empty()) return 21;
    return expect_vendor_library_error();
  });
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

TEST_F(FbBinding, CompleteLibraryBinds) {
  ChildProcess child([] {
    if (int rc = with_library(FBSIM_LIBRARY)) return rc;
    if (_tarvex_fb_init() != 1) return 30;
    tarvex* ring = tarvex_open("fbcard:0:a00", 1500, 0);
    if (ring == nullptr) return 31;
    tarvex_close(ring);
    return 0;
  });
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
}  // namespace tvx::testing

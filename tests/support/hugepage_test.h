// The GoogleTest fixture of tests that need hugepages, and what they look at in the mount.
#ifndef TARVEX_TEST_HUGEPAGE_TEST_H
#define TARVEX_TEST_HUGEPAGE_TEST_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "hugepage_namespace.h"

namespace tvx::testing {

// Runs each test inside the private hugepage namespace, or skips it with the reason.
class HugepageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& skip = enter_hugepage_namespace();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
};

// Whether the hugepage file of a cluster exists in the namespace's mount.
inline bool cluster_file_exists(uint32_t cluster_id) {
  struct stat st;
  return ::stat((std::string(kHugeMount) + "/tarvex_kiro_" + std::to_string(cluster_id)).c_str(), &st) == 0;
}

}  // namespace tvx::testing

#endif

// The device filter hooks give no engine for any device and install no filter, so every filter
// of a zero-copy device handle runs in user space.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fexa_rdif.h"

namespace {

TEST(DeviceFilterHooks, NoEngineForAnyDevice) {
  for (const char *device : {"eth0", "kiro:eth1@2", "", "0", static_cast<const char *>(nullptr)})
    EXPECT_EQ(fexa_rdif_init(device), nullptr) << (device ? device : "NULL");
}

TEST(DeviceFilterHooks, NoFilterIsInstalled) {
  EXPECT_EQ(fexa_rdif_set_filter(nullptr, "tcp"), 0);
  EXPECT_EQ(fexa_rdif_reset(nullptr), 0);
  // Whatever a caller holds as an engine, a filter is not installed through it.
  void *engine = std::malloc(16);
  EXPECT_EQ(fexa_rdif_set_filter(engine, "host 10.0.0.1"), 0);
  EXPECT_EQ(fexa_rdif_reset(engine), 0);
  fexa_rdif_destroy(engine);  // released with the standard allocator (a leak check sees it)
  fexa_rdif_destroy(nullptr);
}

}  // namespace

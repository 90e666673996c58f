// The verbs back end as a shared library: loaded into a process that holds the capture core and
// the filter-language library, it finds every function it needs there, and its open serves a
// device of the verbs stand-in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "mlx_fixture.h"
#include "tarvex_backend.h"

namespace tvx::testing {
namespace {

using MlxSharedLibrary = MlxTest;

TEST_F(MlxSharedLibrary, ResolvesItsFunctionsFromTheHostProcess) {
  add_device("mlx5_0", "tvxl0", 1);
  void* lib = dlopen(TARVEX_MOD_MLX_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using OpenFn = int (*)(tarvex*);
  auto open_fn = reinterpret_cast<OpenFn>(dlsym(lib, "tarvex_mlx_open"));
  ASSERT_NE(open_fn, nullptr);
  ASSERT_NE(dlsym(lib, "tarvex_mlx_findalldevs"), nullptr);
  tarvex* h = tarvex_handle_alloc();
  ASSERT_NE(h, nullptr);
  h->device_name = strdup("mlx5_0");
  h->caplen = 1536;
  h->promisc = 1;
  ASSERT_EQ(open_fn(h), 0);
  ASSERT_EQ(h->enable_ring(h), 0);
  h->enabled = 1;
  EXPECT_EQ(flows("mlx5_0").size(), 1u);
  h->close(h);
  tarvex_handle_free(h);
  EXPECT_EQ(tvx_verbs_sim_live_objects(), 0);
}

}  // namespace
}  // namespace tvx::testing

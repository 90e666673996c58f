// The shared build of the back end loads into a process that holds the capture core and the
// filter-language library, takes their functions from it, and opens, filters, lists and closes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "fexa.h"
#include "fiberblaze.h"
#include "fixed_path_namespace.h"
#include "kport.h"
#include "tarvex_backend.h"
#include "tarvex_mod.h"

// What the module resolves from its host: referenced from this exported table, so that the static
// libraries give them to this program, which exports them.
extern "C" void* fb_module_host_functions[];
void* fb_module_host_functions[] = {
    reinterpret_cast<void*>(&tvx::kport),
    reinterpret_cast<void*>(&bpf_rules_to_fiberblaze),
    reinterpret_cast<void*>(&fexa_check_rules_constraints),
    reinterpret_cast<void*>(&fexa_free),
    reinterpret_cast<void*>(&fexa_generate_rules),
    reinterpret_cast<void*>(&fexa_parse),
    reinterpret_cast<void*>(&fexa_rule_list_free),
    reinterpret_cast<void*>(&tarvex_mod_get_appl_stats_file_name),
    reinterpret_cast<void*>(&tarvex_mod_set_application_name),
    reinterpret_cast<void*>(&tarvex_mod_set_application_stats),
    reinterpret_cast<void*>(&tarvex_mod_set_bound_dev_name),
    reinterpret_cast<void*>(&tarvex_mod_set_socket_mode),
    reinterpret_cast<void*>(&tarvex_parse_pkt),
    reinterpret_cast<void*>(&tarvex_thirdparty_lib_init),
};

namespace tvx::testing {
namespace {

int run_module() {
  if (::unshare(CLONE_NEWNS) != 0 || !fresh_directory("/opt").empty() ||
      !place_file(FBSIM_LIBRARY, FB_LIBRARY_PATH).empty())
    return 2;
  void* module = dlopen(FB_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto open = reinterpret_cast<decltype(&tarvex_fb_open)>(dlsym(module, "tarvex_fb_open"));
  auto list = reinterpret_cast<decltype(&tarvex_fb_findalldevs)>(dlsym(module, "tarvex_fb_findalldevs"));
  if (open == nullptr || list == nullptr) return 4;

  tarvex* ring = tarvex_handle_alloc();
  ring->device_name = strdup("0:a00");
  if (open(ring) != 0) return 5;
  if (ring->set_bpf_filter(ring, const_cast<char*>("udp port 53")) != 0) return 6;
  if (ring->set_socket_mode(ring, recv_only_mode) != 0 || ring->enable_ring(ring) != 0) return 7;
  ring->close(ring);
  tarvex_handle_free(ring);

  tarvex_if_t* devices = list();
  if (devices == nullptr || strcmp(devices->name, "fbcard:0:a00") != 0) return 8;
  tarvex_freealldevs(devices);
  return 0;
}

TEST(FbModule, LoadsIntoAProcessHoldingTheCore) {
  if (const std::string& r = enter_private_mounts(); !r.empty()) GTEST_SKIP() << r;
  ChildProcess child(run_module);
  EXPECT_EQ(child.wait_exit(), 0) << child.err();
}

}  // namespace
}  // namespace tvx::testing

// The "kiro" row of the back-end table: a name whose interface the kernel module lists as a NIC
// it can hand over opens the device back end; any other name is a cluster queue.
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dev_backend.h"
#include "kport.h"

extern "C" {
// The queue back end, in its own object.
__attribute__((weak)) int tarvex_mod_kiro_spsc_open(tarvex* ring);
}

namespace {

// The interface part of a device name names an entry of the module's information directory: it
// must be a plain interface name, never a path.
bool plain_interface_name(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string::npos;
}

}  // namespace

extern "C" {

int tarvex_kiro_open(tarvex* ring) {
  if (!ring || !ring->device_name) {
    errno = EINVAL;
    return -1;
  }
  const char* name = ring->device_name;
  const std::string ifname(name, std::strcspn(name, "@"));
  if (plain_interface_name(ifname) &&
      ::access(tvx::kport().info_path("dev/" + ifname + "/info").c_str(), F_OK) == 0)
    return tarvex_mod_kiro_dev_open(ring);
  if (tarvex_mod_kiro_spsc_open) return tarvex_mod_kiro_spsc_open(ring);
  errno = ENODEV;
  return -1;
}

}  // extern "C"

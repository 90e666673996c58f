// The registry and NIC slots, and the answers of a machine with standard NICs only.
#include "hooks.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tarvex.h"

namespace tvx::usermod {
namespace {

class StandardNics final : public NicProvider {
 public:
  int set_option(int, int, int, const void*, socklen_t) override { return refuse(); }
  int get_option(int, int, int opt, void* val, socklen_t* len) override {
    if (opt != TARVEX_OPT_GET_DEVICE_TYPE) return refuse();
    const uint32_t type = standard_nic_family;
    if (*len < sizeof(type)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(val, &type, sizeof(type));
    *len = sizeof(type);
    return 0;
  }
  void* mmap(int, size_t, off_t) override {
    errno = EOPNOTSUPP;  // descriptor, register and DMA mappings need a NIC ring
    return MAP_FAILED;
  }
  void socket_closed(int) override {}

 private:
  static int refuse() {
    errno = EOPNOTSUPP;  // no NIC ring to hand out, no NIC feature to drive
    return -1;
  }
};

StandardNics g_standard_nics;
std::atomic<ClusterRegistry*> g_registry{nullptr};
std::atomic<NicProvider*> g_nic{nullptr};

}  // namespace

void install_cluster_registry(ClusterRegistry* registry) { g_registry.store(registry, std::memory_order_release); }
void install_nic_provider(NicProvider* provider) { g_nic.store(provider, std::memory_order_release); }

ClusterRegistry* cluster_registry() { return g_registry.load(std::memory_order_acquire); }

bool nic_provider_installed() { return g_nic.load(std::memory_order_acquire) != nullptr; }

NicProvider& nic_provider() {
  NicProvider* p = g_nic.load(std::memory_order_acquire);
  return p ? *p : g_standard_nics;
}

}  // namespace tvx::usermod

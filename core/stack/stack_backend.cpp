// The stack back end ("stack:<interface>"): a kernel ring on the interface, switched into stack
// injection, where the kernel module hands every frame sent through the handle to the operating
// system's own receive path of that interface instead of the wire. It is the kernel ring minus what
// means nothing for an injection ring (clusters, masters, hardware rules, packet bounce), plus a
// second try under the system name when the name given is one of the device list's.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kring/kring_socket.h"
#include "tarvex.h"
#include "tarvex_mod.h"

extern "C" int tarvex_mod_stack_open(tarvex* ring);

namespace {

// Interface names of the device list are kept to this many characters.
constexpr size_t kSystemNameMax = 23;

// The kernel ring's operations, without those an injection ring refuses: their public calls
// return TARVEX_ERR_UNSUPPORTED.
constexpr tarvex_ops tarvex_mod_stack_ops = [] {
  tarvex_ops ops = tarvex_mod_ops;
  ops.set_cluster = nullptr;
  ops.remove_from_cluster = nullptr;
  ops.set_master_id = nullptr;
  ops.set_master = nullptr;
  ops.enable_rss_rehash = nullptr;
  ops.set_virtual_device = nullptr;
  ops.add_hw_rule = nullptr;
  ops.remove_hw_rule = nullptr;
  ops.send_last_rx_packet = nullptr;
  return ops;
}();

// The kernel ring's open with the narrowed table; a failure leaves nothing open.
int open_kernel_ring(tarvex* ring) {
  tarvex_install_ops(ring, &tarvex_mod_stack_ops);
  ring->poll_duration = 500;
  return tarvex_mod_open_setup(ring);
}

// After the kernel ring refused the name: when the device list knows it (after the prefix of the
// back end that lists it, channels cut off), one more open under the entry's system name.
// Otherwise the first failure, with its errno.
int open_under_system_name(tarvex* ring, int first_failure) {
  const int first_errno = errno;
  tarvex_if_t* devices = tarvex_findalldevs();
  if (devices == nullptr || ring->device_name == nullptr) {
    tarvex_freealldevs(devices);
    errno = first_errno;
    return first_failure;
  }
  if (char* at = std::strchr(ring->device_name, '@')) *at = '\0';

  for (tarvex_if_t* dev = devices; dev != nullptr; dev = dev->next) {
    if (dev->name == nullptr || dev->system_name == nullptr) continue;
    const char* colon = std::strchr(dev->name, ':');
    const char* listed = colon ? colon + 1 : dev->name;
    if (std::strcmp(listed, ring->device_name) != 0) continue;

    char* system_name = strndup(dev->system_name, kSystemNameMax);
    tarvex_freealldevs(devices);
    if (system_name == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    free(ring->device_name);
    ring->device_name = system_name;
    errno = 0;  // the walk's own errno is no cause of a failure of the second open
    return open_kernel_ring(ring);
  }
  tarvex_freealldevs(devices);
  errno = first_errno;
  return first_failure;
}

}  // namespace

extern "C" int tarvex_mod_stack_open(tarvex* ring) {
  int rc = open_kernel_ring(ring);
  if (rc < 0 && (rc = open_under_system_name(ring, rc)) < 0) return rc;

  rc = tvx::kring::set_value<uint32_t>(ring, TARVEX_OPT_STACK_INJECTION, 0);
  if (rc < 0) {
    // The core frees a handle whose open failed without closing it: the ring goes here.
    const int saved = errno;
    tarvex_mod_close(ring);
    errno = saved;
    return rc;
  }

  tarvex_set_direction(ring, tx_only_direction);
  tarvex_set_socket_mode(ring, send_and_recv_mode);
  return 0;
}

// The two seams through which other parts of the module serve options the port itself does not:
// the cross-process cluster registry and simulated NIC rings. Each is a slot that its provider
// fills with install_*(); while a slot is empty the port answers for it (see below), so nothing
// the module cannot do looks done.
//
// Calls come from the port without the socket's lock held, on control paths only.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace tvx::usermod {

// Clusters of the zero-copy library, shared between processes: registering a cluster and its
// objects (options 135 and 136) and locking and unlocking objects for another process (137, 138).
// A socket that registered a cluster is the registry's: its application name and statistics text
// (options 110 and 133) go there too. Without a registry these options are refused with
// ENOPROTOOPT, and 110 and 133 act on the socket's own information files.
class ClusterRegistry {
 public:
  virtual ~ClusterRegistry() = default;
  // Options 135-138 on socket `fd`, and 110 and 133 on a socket it owns: 0 or -1 with errno.
  virtual int set_option(int fd, int opt, const void* val, socklen_t len) = 0;
  // Whether `fd` registered a cluster.
  virtual bool owns(int fd) = 0;
  // `fd` is closing: what was registered or locked through it goes with it.
  virtual void socket_closed(int fd) = 0;
};

// NIC rings handed to the zero-copy drivers and the NIC's own features: hardware rules (113,
// 114), the one-copy ring of an attached queue (115), virtual filtering devices (118), the device
// clock (122, 123), queue attach and detach (190); the device type (182), ring information (173),
// DMA buffers (183), transmit timestamps (188) and drop counts (189); the mappings at offsets 1, 2
// and 3 pages and 100 + k pages. `ifindex` is the interface the socket is bound to first (0:
// none). Without a provider the module's machine has standard NICs only: 182 answers
// standard_nic_family and everything else EOPNOTSUPP. Tests put the simulated NICs of sim/nic here
// (their first port installs them), which answer the same for every interface that is not one of
// them.
class NicProvider {
 public:
  virtual ~NicProvider() = default;
  virtual int set_option(int fd, int ifindex, int opt, const void* val, socklen_t len) = 0;
  virtual int get_option(int fd, int ifindex, int opt, void* val, socklen_t* len) = 0;
  virtual void* mmap(int fd, size_t len, off_t offset) = 0;  // MAP_FAILED with errno on failure
  virtual void socket_closed(int fd) = 0;
  // A socket attached to a queue pair (option 190) is bound to that NIC: its interface index and
  // receive queue count answer options 184 and 174 while it is not bound otherwise.
  virtual bool attachment(int fd, int* ifindex, unsigned* rx_queues) {
    (void)fd, (void)ifindex, (void)rx_queues;
    return false;
  }
};

// Fill or empty (nullptr) a slot. The caller keeps ownership and keeps the object alive while it
// is installed. A provider that lives in its own source file installs itself from a static
// object, so that file must be linked as an object, not picked from an archive.
void install_cluster_registry(ClusterRegistry* registry);
void install_nic_provider(NicProvider* provider);

// What the port calls: the installed registry or nullptr; the installed NIC provider or the
// standard-NIC answers.
ClusterRegistry* cluster_registry();
NicProvider& nic_provider();
bool nic_provider_installed();

}  // namespace tvx::usermod

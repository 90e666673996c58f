// The device port: the one seam through which the sysdig back end reaches the module's event
// devices. The system's port calls open, ioctl, mmap, munmap and close on /dev/sysdig<N>; a test
// installs the stand-in of sim/sysdig in its place. Per-event paths never come here: they read the
// mapped rings directly.
#pragma once

#include <cstddef>

namespace tvx::sysdig {

struct DevicePort {
  // Processors online (one event device each); below 0 when unknown.
  long (*online_processors)();
  // A descriptor of the device file `path`, or -1 with errno.
  int (*open)(const char* path, int flags);
  // A device request; below 0 with errno on failure.
  int (*ioctl)(int fd, unsigned long request, unsigned long argument);
  // The event ring: TARVEX_SYSDIG_RING_MMAP_SIZE bytes, read-only, shared; MAP_FAILED with errno.
  void* (*map_ring)(int fd);
  // The ring-information page: TARVEX_SYSDIG_RING_INFO_SIZE bytes, read-write, shared.
  void* (*map_info)(int fd);
  int (*unmap)(void* address, size_t length);
  int (*close)(int fd);
};

// The port in use: the system's, unless a test installed another.
const DevicePort& device_port();

// Test API: makes `port` the port of this process (nullptr: the system's again); returns the one
// it replaces. Not for applications.
const DevicePort* install_device_port(const DevicePort* port);

extern const DevicePort kSystemDevicePort;

}  // namespace tvx::sysdig

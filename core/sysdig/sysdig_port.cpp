// The system's device port: the module's event devices themselves.
#include "sysdig_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "tarvex_sysdig.h"

namespace tvx::sysdig {
namespace {

// sysconf gives -1 when the count is unknown, which open turns into ENODEV along with a count of
// 0.
long system_online_processors() { return sysconf(_SC_NPROCESSORS_ONLN); }
// O_CLOEXEC is added to whatever flags the caller passes, so device descriptors are not inherited
// across exec.
int system_open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int system_ioctl(int fd, unsigned long request, unsigned long argument) { return ::ioctl(fd, request, argument); }
// The event ring is mapped read-only because the back end only reads events there. The information
// page is read-write because the reader stores its tail into it.
void* system_map_ring(int fd) {
  return ::mmap(nullptr, TARVEX_SYSDIG_RING_MMAP_SIZE, PROT_READ, MAP_SHARED, fd, 0);
}
void* system_map_info(int fd) {
  return ::mmap(nullptr, TARVEX_SYSDIG_RING_INFO_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}
int system_unmap(void* address, size_t length) { return ::munmap(address, length); }
int system_close(int fd) { return ::close(fd); }

// nullptr means the system's port is in use.
std::atomic<const DevicePort*> installed{nullptr};

}  // namespace

const DevicePort kSystemDevicePort = {
    .online_processors = system_online_processors,
    .open = system_open,
    .ioctl = system_ioctl,
    .map_ring = system_map_ring,
    .map_info = system_map_info,
    .unmap = system_unmap,
    .close = system_close,
};

const DevicePort& device_port() {
  // The acquire pairs with the exchange in install_device_port, so a newly installed port's
  // function pointers are seen complete.
  const DevicePort* port = installed.load(std::memory_order_acquire);
  return port != nullptr ? *port : kSystemDevicePort;
}

const DevicePort* install_device_port(const DevicePort* port) {
  // Returns the previous port so that a test can put it back when done.
  return installed.exchange(port, std::memory_order_acq_rel);
}

}  // namespace tvx::sysdig

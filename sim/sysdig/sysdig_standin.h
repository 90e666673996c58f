// The sysdig module's stand-in: serves the sysdig back end's device port in place of
// /dev/sysdig<N>, for tests. Test API: constructing it installs it as the port of the process,
// destroying it restores the port it replaced; nothing else switches it.
//
// Each device has an 8 MiB event ring in shared memory, mapped twice back to back (16 MiB) exactly
// as the module's mapping presents it, so that an event crossing the wrap point reads contiguously,
// and a ring-information page (head, tail, counters). The stand-in's writer follows the ring rules
// of sysdig_ring.h. Every port call can be made to fail; descriptors and mappings are counted, so
// that a test sees what a failed open left behind.
#pragma once

#include <sys/types.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sysdig_port.h"
#include "tarvex_sysdig.h"

namespace tvx::sim {

class SysdigStandIn {
 public:
  enum class Step { open, ioctl, map_ring, map_info, unmap, close };
  struct Call {
    Step step;
    unsigned device;
    unsigned long request;   // ioctl only
    unsigned long argument;  // ioctl only
  };

  // The stand-in's events: the back end's header, then u16 event type and u16 parameter count.
  static constexpr uint32_t kEventHeaderLength = 24;

  // `processors` online processors, one device each (devices are made when first used).
  explicit SysdigStandIn(long processors);
  ~SysdigStandIn();
  SysdigStandIn(const SysdigStandIn&) = delete;
  SysdigStandIn& operator=(const SysdigStandIn&) = delete;

  // -- failures --
  // Every later call of `step` on `device` fails with `err`; for ioctl only request `request`
  // (0: any request).
  void fail(Step step, unsigned device, int err, unsigned long request = 0);
  void clear_failures();

  // -- the module's writer --
  // One event as the module records it: only while capture runs and, when types are selected,
  // only a selected type; counted in the events. false when it was not written (a full ring counts
  // it in the first drop counter). `length` is the whole event, at least kEventHeaderLength; the
  // bytes after the header are `fill`.
  bool record(unsigned device, uint64_t ts_ns, uint16_t type, uint32_t length = kEventHeaderLength, uint8_t fill = 0);
  // Raw bytes written at head and published, whatever the capture state; false without room.
  bool place(unsigned device, const void* bytes, uint32_t length);
  // Moves both offsets, as if the ring had run for a while (any values, even invalid ones).
  void set_positions(unsigned device, uint32_t head, uint32_t tail);
  void add_drops(unsigned device, uint64_t first, uint64_t second);
  tarvex_sysdig_ring_info& info(unsigned device);
  // The writer's view of the ring: 16 MiB, the second half the first again.
  uint8_t* ring(unsigned device);

  // -- what the back end did --
  bool open(unsigned device) const;
  bool capturing(unsigned device) const;
  std::vector<uint32_t> selected(unsigned device) const;
  int open_descriptors() const;
  int live_mappings() const;
  int bad_unmaps() const;  // unmaps of unknown addresses or with another length than mapped
  std::vector<Call> calls() const;
  std::vector<Call> ioctls(unsigned long request) const;
  void clear_log();

 private:
  struct Device {
    int ring_fd = -1, info_fd = -1;
    uint8_t* ring = nullptr;
    tarvex_sysdig_ring_info* info = nullptr;
    bool open = false, capturing = false;
    std::bitset<TARVEX_SYSDIG_NUM_EVENTS> selected;
  };
  struct Mapping {
    size_t length;
    unsigned device;
  };
  struct Failure {
    Step step;
    unsigned device;
    int err;
    unsigned long request;
  };

  friend struct SysdigStandInPort;
  Device& device(unsigned number);  // mutex held
  bool failing(Step step, unsigned device, unsigned long request, int* err) const;
  bool write_at_head(Device& d, const void* bytes, uint32_t length);

  // the port
  long port_online_processors();
  int port_open(const char* path, int flags);
  int port_ioctl(int fd, unsigned long request, unsigned long argument);
  void* port_map(int fd, Step step);
  int port_unmap(void* address, size_t length);
  int port_close(int fd);

  const long processors_;
  const sysdig::DevicePort* previous_;
  mutable std::mutex mutex_;
  std::map<unsigned, std::unique_ptr<Device>> devices_;
  std::map<int, unsigned> descriptors_;
  std::map<void*, Mapping> mappings_;
  std::vector<Failure> failures_;
  std::vector<Call> log_;
  int bad_unmaps_ = 0;
};

}  // namespace tvx::sim

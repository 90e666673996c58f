// Attaching to the queues and pools of a cluster that another process made (or, in a VM guest,
// the host): the request record sent to the kernel module or the host, and the process-wide
// list of mapped clusters, one reference per attached object.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cluster.h"

extern "C" {

// The 20-byte payload of options 137 and 138, and the message on a VM's serial port.
typedef struct tarvex_kiro_object_request {
  uint32_t cluster_id;
  uint32_t object_type;  // TARVEX_KIRO_MM_CLUSTER, _QUEUE or _POOL
  uint32_t object_id;
  uint32_t access;       // cluster 0; queue 1 consumer, 2 producer; pool 1
  uint32_t request_code; // the option number: 137 lock, 138 unlock
} tarvex_kiro_object_request;
static_assert(sizeof(tarvex_kiro_object_request) == 20, "object request is 20 bytes");
static_assert(offsetof(tarvex_kiro_object_request, object_type) == 4, "object type at 4");
static_assert(offsetof(tarvex_kiro_object_request, object_id) == 8, "object id at 8");
static_assert(offsetof(tarvex_kiro_object_request, access) == 12, "access at 12");
static_assert(offsetof(tarvex_kiro_object_request, request_code) == 16, "request code at 16");

// One foreign cluster mapped into this process.
typedef struct tarvex_kiro_ipc_mapping {
  uint32_t cluster_id;
  uint32_t ref_count;  // one per attached queue or pool
  uint32_t buffer_len;
  uint32_t handle_stride;
  uint32_t buffer_count;
  uint32_t slot_size;
  tarvex_kiro_buffer_addr *buffer_table;  // this process's addresses; no physical ones
  uint8_t *handle_table;
  tarvex_kiro_mm_area *area;
  tarvex_kiro_mm_segment *segment;  // the cluster segment (type 0, id 0)
  int fd;                           // a socket of family 27, or the guest's port
  struct tarvex_kiro_ipc_mapping *next;
  uint32_t guest;                   // 1: `fd` is the port of a VM guest
} tarvex_kiro_ipc_mapping;

tarvex_kiro_ipc_mapping *__tarvex_kiro_ipc_map(uint32_t cluster_id);
tarvex_kiro_ipc_mapping *__tarvex_kiro_ipc_get_map_handle(uint32_t cluster_id);
void __tarvex_kiro_ipc_unmap(uint32_t cluster_id);
int __tarvex_kiro_map_buffers(tarvex_kiro_ipc_mapping *mapping);

}  // extern "C"

namespace tvx::kiro {

constexpr uint32_t kAccessCluster = 0;
constexpr uint32_t kAccessConsumer = 1;
constexpr uint32_t kAccessProducer = 2;
constexpr uint32_t kAccessPool = 1;

// The guest's port of a cluster: "/dev/virtio-ports/tarvex-kiro-vport-<id>".
constexpr const char *kGuestPortFormat = "/dev/virtio-ports/tarvex-kiro-vport-%u";

// Test API: how long a guest waits for the host's answer on its port (milliseconds). Not for
// applications.
void ipc_set_port_timeout(int timeout_ms);

}  // namespace tvx::kiro

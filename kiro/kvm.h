// The KVM host support of a cluster: the ivshmem server that hands the cluster's memory to QEMU,
// the VMs registered through their QMP monitors, and the listener that serves the guests' lock and
// unlock requests arriving on their serial ports.
//
// Both Unix sockets a VM's QEMU meets (the ivshmem server's and the serial port's) live in a
// directory of the back end's own, mode 0700 under an unpredictable name, and every peer on them
// must run as this process's user: whoever reaches them reaches all packet memory.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "ipc.h"
#include "kvm_socket.h"

namespace tvx::kiro {

// A VM's QMP monitor: the socket, the bytes read past the last whole message, and the ids of the
// devices whose DEVICE_DELETED events came since the last device_del was sent.
struct QmpChannel {
  int fd = -1;
  std::string pending;
  std::set<std::string> deleted;
};

}  // namespace tvx::kiro

extern "C" {

typedef struct tarvex_kiro_kvm_vm {
  int32_t index;
  uint32_t active;
  int32_t vport_sock;
  int32_t qmp_sock;
  int32_t referee_sock;  // family 27, opened on the VM's first request; -1 otherwise
  // The part of a request that arrived so far: a stream splits records as it likes.
  uint8_t request[sizeof(tarvex_kiro_object_request)];
  uint32_t request_len;
  tvx::kiro::QmpChannel qmp;
} tarvex_kiro_kvm_vm;

struct tarvex_kiro_kvm_backend {
  // ivshmem server; its thread alone touches the peers while it runs.
  std::atomic<uint32_t> shm_stop{0};
  int shm_fd = -1;  // the cluster's hugepage file
  std::thread shm_thread;
  std::vector<ivshmem_peer> peers;
  int64_t live_peers = 0;
  int64_t peers_used = 0;
  int listen_sock = -1;
  int vectors = 0;
  // VM listener. Registration appends VMs while the listener runs: the list changes only under
  // `vm_lock`, and a VM record, once made, stays where it is until the back end goes.
  std::atomic<uint32_t> vm_stop{0};
  std::thread vm_thread;
  std::mutex vm_lock;
  std::vector<std::unique_ptr<tarvex_kiro_kvm_vm>> vms;
  int64_t live_vms = 0;
  int64_t vms_used = 0;

  uint32_t cluster_id = 0;
  std::string dir;         // the private directory of the sockets
  std::string shmem_path;  // the ivshmem server's socket
  std::string vport_path;  // where QEMU listens for the serial port
};
typedef struct tarvex_kiro_kvm_backend tarvex_kiro_kvm_backend;

int __tarvex_kiro_kvm_create_ivshmem_server(tarvex_kiro_kvm_backend *backend, int shm_fd, const char *path,
                                            int vectors);
int __tarvex_kiro_kvm_kill_ivshmem_server(tarvex_kiro_kvm_backend *backend);

}  // extern "C"

namespace tvx::kiro {

enum class QmpReply { kSuccess, kFailure, kEvent };

// The device id of a DEVICE_DELETED event, "" for any other message.
std::string qmp_deleted_device(std::string_view text);

// What a QMP message says: an event (it has an "event" member), success (its "return" member is an
// empty object), or anything else (an error, or text that is no JSON object) a failure.
QmpReply classify_qmp_reply(std::string_view text);

// The next whole message of a QMP stream, within `timeout_ms`. false on an error, the end of the
// stream, the timeout, text that is no object, or a message larger than 1 MiB.
bool qmp_next_message(QmpChannel *channel, std::string *text, int timeout_ms);

// Test API: how long the host waits for QEMU's answers and for room to answer a guest
// (milliseconds). Not for applications.
void kvm_set_reply_timeout(int timeout_ms);

}  // namespace tvx::kiro

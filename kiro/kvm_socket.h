// Messages of the KVM support on Unix sockets: the ivshmem server's 8-byte messages, each with at
// most one descriptor attached, and whole-record reads and writes with a deadline for the
// request ports (the host's end of a VM's serial port, the guest's port device).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {

// One client of the ivshmem server: its id is its index in the server's peer table.
typedef struct ivshmem_peer {
  int32_t id;
  int32_t sock;
  int *efd;         // `vectors` eventfds, NULL without vectors
  uint32_t active;
} ivshmem_peer;

// The client's own id, without descriptor. 0, or -1.
int kvm_socket_send_position(int sock, int64_t id);
// `value` with `fd` attached (SCM_RIGHTS). 1 when all `len` bytes went, 0 when fewer, -1 on error.
int kvm_socket_send_update(int sock, int64_t value, size_t len, int fd);
// The departed peer's id, without descriptor; nothing to a socket that is already hung up (0).
int kvm_socket_send_kill(int sock, int64_t id, size_t len);
// The vectors of every active peer 0..new_id to the new peer, each tagged with its owner's id. 0.
int kvm_socket_send_rights(int sock, int64_t new_id, size_t len, const ivshmem_peer *peers, int vectors);

// One message: *value, and *fd the attached descriptor or -1. 0 with a descriptor, the byte count
// (8) without, -1 on error, end of stream, a short or malformed message.
int kvm_socket_read_update(int sock, int64_t *value, int *fd);
// Reads peer vectors until those of `last_id` are in: fds[id] gets an array of `vectors`
// descriptors for each id 0..last_id announced. 0, or -1 for a broken stream or an id outside
// 0..last_id.
int kvm_socket_read_rights(int sock, int64_t last_id, void *unused, int **fds, int vectors);

}  // extern "C"

namespace tvx::kiro {

int64_t monotonic_ms();
// Waits until `fd` reports one of `events` (true) or the monotonic clock reaches `deadline_ms`.
bool wait_ready(int fd, short events, int64_t deadline_ms);
// Writes all `len` bytes, waiting at most `timeout_ms` for room each time. 0, or -1 with errno
// (ETIMEDOUT; EPIPE for a peer that is gone, never a signal).
int write_full(int fd, const void *buf, size_t len, int timeout_ms);
// Reads exactly `len` bytes, however the peer split them, within `timeout_ms` in all. 0, or -1
// with errno (ETIMEDOUT; ECONNRESET when the stream ends first).
int read_full(int fd, void *buf, size_t len, int timeout_ms);
// Whether the peer of a connected Unix socket runs as this process's effective user.
bool peer_is_own_user(int sock);

}  // namespace tvx::kiro

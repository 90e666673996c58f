// The memory region of a uio device: inside a VM guest, the ivshmem bar that carries a cluster.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct uio_handle {
  uint64_t len;  // bytes mapped
  int fd;
  char *path;    // own copy
  void *addr;
} uio_handle;

// Maps `len` bytes of the device's memory region 1 (offset one system page of the device file).
uio_handle *uio_init(const char *path, uint64_t len);
void uio_destroy(uio_handle *handle);

}  // extern "C"

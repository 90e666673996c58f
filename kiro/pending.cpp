// Entries of the parts of the library that are not in this build yet: SPSC queues and
// multi-queues, and the VM support. A cluster's lists of those objects stay empty, so closing
// them has nothing to do, and making a queue fails cleanly with ENOSYS.
#include <cerrno>

#include "cluster.h"

extern "C" {

tarvex_kiro_queue *__tarvex_kiro_create_queue_with_id(tarvex_kiro_cluster *, uint32_t, uint32_t) {
  errno = ENOSYS;
  return nullptr;
}

void __tarvex_kiro_close_queue_list(tarvex_kiro_queue *) {}

void __tarvex_kiro_close_multi_queue_list(tarvex_kiro_multi_queue *) {}

void __tarvex_kiro_vm_backend_destroy(tarvex_kiro_cluster *) {}

}  // extern "C"

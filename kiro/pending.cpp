// The VM support is not in this build yet: a cluster never has a VM back end, so there is nothing
// to stop.
#include "cluster.h"

extern "C" {

void __tarvex_kiro_vm_backend_destroy(tarvex_kiro_cluster *) {}

}  // extern "C"

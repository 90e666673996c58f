// Device filter hooks of the zero-copy device back end. No device of this system filters in
// hardware, so every device opens without an engine and each filter set on it runs in user space.
#include <cstdlib>

#include "fexa_rdif.h"

extern "C" {

void *fexa_rdif_init(const char *) { return nullptr; }

int fexa_rdif_set_filter(void *, const char *) { return 0; }

int fexa_rdif_reset(void *) { return 0; }

void fexa_rdif_destroy(void *engine) { std::free(engine); }

}  // extern "C"

// Back ends of the table whose libraries are not part of this build yet: their rows are in the
// table, and opening them fails cleanly with ENODEV.
#include <cerrno>

#include "tarvex_backends.h"

namespace {
int no_back_end(tarvex*) {
  errno = ENODEV;
  return -1;
}
}  // namespace

extern "C" {
int tarvex_mod_stack_open(tarvex* ring) { return no_back_end(ring); }
int tarvex_mod_sysdig_open(tarvex* ring) { return no_back_end(ring); }
int tarvex_mod_pcap_open(tarvex* ring) { return no_back_end(ring); }
int tarvex_fb_open(tarvex* ring) { return no_back_end(ring); }
tarvex_if_t* tarvex_fb_findalldevs(void) { return nullptr; }
int tarvex_nt_open(tarvex* ring) { return no_back_end(ring); }
tarvex_if_t* tarvex_nt_findalldevs(void) { return nullptr; }
int tarvex_mlx_open(tarvex* ring) { return no_back_end(ring); }
tarvex_if_t* tarvex_mlx_findalldevs(void) { return nullptr; }
int tarvex_kiro_open(tarvex* ring) { return no_back_end(ring); }
// The timeline back end's objects (extract/timeline) replace this entry in the programs that link them.
__attribute__((weak)) int tarvex_timeline_open(tarvex* ring) { return no_back_end(ring); }
}

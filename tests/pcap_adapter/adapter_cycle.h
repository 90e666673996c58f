// One libpcap capture opened and closed on the kernel ring, and the process's descriptor count:
// the steps of the open/close cycle test and of its long form, bench/pcap_adapter_cycles_bench.
#pragma once

#include <dirent.h>
#include <pcap/pcap.h>

#include "pcap_tarvex.h"

namespace tvx::testing {

inline int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// One capture on va with a filter, opened and closed; whether it ran on a ring.
inline bool adapter_cycle() {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_live("va", 65535, 1, 100, err);
  if (!p) return false;
  const bool ring = pcap_get_tarvex_handle(p) != nullptr;
  bpf_program prog;
  if (pcap_compile(p, &prog, "udp", 1, 0) == 0) {
    pcap_setfilter(p, &prog);
    pcap_freecode(&prog);
  }
  pcap_close(p);
  return ring;
}

}  // namespace tvx::testing

// What tunes a libpcap capture on a ring: the PCAP_TARVEX_ environment switches and the
// per-device redirect file. Both are read at activation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex.h"

namespace tvx::pcap_adapter {

// The switches, as read from the environment at one activation.
struct EnvSettings {
  bool no_tarvex = false;            // PCAP_NO_TARVEX
  std::optional<uint8_t> active_poll;  // PCAP_TARVEX_ACTIVE_POLL, when set
  uint32_t open_flags = 0;           // the flags the switches add
  bool userspace_bpf = false;        // PCAP_TARVEX_USERSPACE_BPF
  bool recv_only = false;            // PCAP_TARVEX_RECV_ONLY
  uint32_t cluster_id = 0;           // PCAP_TARVEX_CLUSTER_ID when 1..254, else 0 (no cluster)
  cluster_type cluster = cluster_per_flow_5_tuple;  // the first PCAP_TARVEX_USE_CLUSTER_* set
  std::string appname;               // PCAP_TARVEX_APPNAME, when 1..32 characters
  bool rss_rehash = false;           // PCAP_TARVEX_RSS_REHASH non-zero
  int always_sync = 0;               // PCAP_TARVEX_ALWAYS_SYNC_FD
};

EnvSettings read_env_settings();

// The balancing a cluster joined by this process uses: the first PCAP_TARVEX_USE_CLUSTER_* set, else
// cluster_per_flow_5_tuple. The environment switch and pcap_set_cluster both join with it.
cluster_type cluster_type_from_env();

// The contents of a redirect file.
struct Redirect {
  std::optional<std::string> interface;  // "interface=": capture this interface instead
  std::optional<std::string> path;       // "path=": replay this dump through the timeline back end
};

// Lines of at most 255 characters (a trailing line end removed); a longer line is ignored
// whole, so that its tail is never read as a line of its own. Later lines win.
Redirect parse_redirect(std::string_view text);

// The directory of the redirect files.
inline constexpr const char* kRedirectDir = "/var/tmp/tarvex/dummy";

// Reads the redirect file of `device` when it exists and may be trusted: a device name without
// "/" or "..", no symbolic link on the way from "/", the file and the directories /var/tmp/tarvex
// and /var/tmp/tarvex/dummy owned by root or the caller and writable by no one else (/, /var and
// /var/tmp may be writable by others only with the sticky bit). Anything else reads as no redirect.
Redirect read_redirect_file(const char* device);

}  // namespace tvx::pcap_adapter

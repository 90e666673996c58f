// The environment switches and the redirect file of the libpcap adapter.
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tvx::pcap_adapter {
namespace {

bool is_set(const char* name) { return std::getenv(name) != nullptr; }

// The variable's value as a whole decimal number; nothing for an unset, empty or malformed value.
std::optional<long> integer_of(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

struct ClusterSwitch {
  const char* variable;
  cluster_type type;
};

// In the order in which they are tried: the first one set wins.
constexpr ClusterSwitch kClusterSwitches[] = {
    {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW", cluster_per_flow},
    {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW_2_TUPLE", cluster_per_flow_2_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW_4_TUPLE", cluster_per_flow_4_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW_TCP_5_TUPLE", cluster_per_flow_tcp_5_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_ROUNDROBIN", cluster_round_robin},
    {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW", cluster_per_inner_flow},
    {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_2_TUPLE", cluster_per_inner_flow_2_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_4_TUPLE", cluster_per_inner_flow_4_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_5_TUPLE", cluster_per_inner_flow_5_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_TCP_5_TUPLE", cluster_per_inner_flow_tcp_5_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW_IP_5_TUPLE", cluster_per_flow_ip_5_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_INNER_FLOW_IP_5_TUPLE", cluster_per_inner_flow_ip_5_tuple},
    {"PCAP_TARVEX_USE_CLUSTER_PER_FLOW_IP_WITH_DUP_TUPLE", cluster_per_flow_ip_with_dup_tuple},
};

constexpr size_t kMaxLine = 255;
constexpr size_t kMaxAppName = 32;
// A redirect file holds three short lines; anything past this is not one.
constexpr size_t kMaxRedirectFile = 64 * 1024;

bool begins_with(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// Opens `name` below the directory `dir` without following a link in its place.
int open_below(int dir, const char* name, int flags) {
  return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
}

bool trusted_device_name(const char* device) {
  if (!device || !*device) return false;
  std::string_view name(device);
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace

cluster_type cluster_type_from_env() {
  for (const auto& s : kClusterSwitches)
    if (is_set(s.variable)) return s.type;
  return cluster_per_flow_5_tuple;
}

EnvSettings read_env_settings() {
  EnvSettings env;
  env.no_tarvex = is_set("PCAP_NO_TARVEX");
  if (is_set("PCAP_TARVEX_ACTIVE_POLL")) env.active_poll = uint8_t(integer_of("PCAP_TARVEX_ACTIVE_POLL").value_or(0));
  if (is_set("PCAP_TARVEX_QELT_RSS") || is_set("PCAP_TARVEX_KIRO_RSS")) env.open_flags |= TARVEX_OPEN_KIRO_SYMMETRIC_RSS;
  if (is_set("PCAP_TARVEX_STRIP_HW_TIMESTAMP")) env.open_flags |= TARVEX_OPEN_STRIP_HW_TIMESTAMP;
  if (is_set("PCAP_TARVEX_HW_TIMESTAMP")) env.open_flags |= TARVEX_OPEN_HW_TIMESTAMP;
  env.userspace_bpf = is_set("PCAP_TARVEX_USERSPACE_BPF");
  if (env.userspace_bpf) env.open_flags |= TARVEX_OPEN_USERSPACE_BPF;
  env.recv_only = is_set("PCAP_TARVEX_RECV_ONLY");
  if (auto id = integer_of("PCAP_TARVEX_CLUSTER_ID"); id && *id >= 1 && *id <= 254) env.cluster_id = uint32_t(*id);
  env.cluster = cluster_type_from_env();
  if (const char* name = std::getenv("PCAP_TARVEX_APPNAME")) {
    size_t n = std::strlen(name);
    if (n > 0 && n <= kMaxAppName) env.appname = name;
  }
  env.rss_rehash = integer_of("PCAP_TARVEX_RSS_REHASH").value_or(0) != 0;
  if (auto sync = integer_of("PCAP_TARVEX_ALWAYS_SYNC_FD"); sync && *sync >= INT_MIN && *sync <= INT_MAX)
    env.always_sync = int(*sync);
  return env;
}

Redirect parse_redirect(std::string_view text) {
  Redirect r;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) continue;
    if (begins_with(line, "type=")) continue;
    if (begins_with(line, "path="))
      r.path = std::string(line.substr(5));
    else if (begins_with(line, "interface="))
      r.interface = std::string(line.substr(10));
  }
  return r;
}

Redirect read_redirect_file(const char* device) {
  if (!trusted_device_name(device)) return {};
  // Every directory below /var/tmp is opened without following a link, so that a link planted in
  // the world-writable /var/tmp cannot point a privileged capture at a file of someone else's.
  int dir = ::open("/var/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const char* part : {"tarvex", "dummy"}) {
    if (dir < 0) return {};
    int next = open_below(dir, part, O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return {};
  // Non-blocking, so that a FIFO in the file's place cannot hold the activation up.
  int fd = open_below(dir, device, O_RDONLY | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return {};
  struct stat st {};
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
                 (st.st_mode & S_IWOTH) == 0;
  std::string text;
  if (trusted) {
    char buf[4096];
    while (text.size() < kMaxRedirectFile) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return trusted ? parse_redirect(text) : Redirect{};
}

}  // namespace tvx::pcap_adapter

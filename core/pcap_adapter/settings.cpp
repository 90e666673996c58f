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

// Whoever owns a directory or file can change it; only root and the caller are trusted to.
bool owned_by_root_or_caller(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// "/", "/var" and "/var/tmp": others may write there only under the sticky bit, which keeps them
// from renaming or removing what the owner of an entry put there.
bool trusted_system_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && owned_by_root_or_caller(st) && (!writable_by_others(st) || (st.st_mode & S_ISVTX));
}

// The redirect directories: whoever may write to one can swap the file in it for another.
bool trusted_redirect_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && owned_by_root_or_caller(st) && !writable_by_others(st);
}

bool trusted_redirect_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && owned_by_root_or_caller(st) && !writable_by_others(st);
}

// The directory kRedirectDir, each step from "/" opened without following a link and checked on
// the descriptor that was opened, so that nothing can be swapped between check and use. -1 when a
// step is missing or not trusted.
int open_redirect_dir() {
  struct Step {
    const char* name;
    bool (*trusted)(const struct stat&);
  };
  constexpr Step kSteps[] = {{"var", trusted_system_dir},
                             {"tmp", trusted_system_dir},
                             {"tarvex", trusted_redirect_dir},
                             {"dummy", trusted_redirect_dir}};
  // O_PATH: the walk needs to search the directories, not to read them.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0 || !trusted_system_dir(st)) {
    if (dir >= 0) ::close(dir);
    return -1;
  }
  for (const Step& step : kSteps) {
    const int next = open_below(dir, step.name, O_PATH | O_DIRECTORY);
    ::close(dir);
    if (next < 0) return -1;
    if (::fstat(next, &st) != 0 || !step.trusted(st)) {
      ::close(next);
      return -1;
    }
    dir = next;
  }
  return dir;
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
  const int dir = open_redirect_dir();
  if (dir < 0) return {};
  // Non-blocking, so that a FIFO in the file's place cannot hold the activation up.
  const int fd = open_below(dir, device, O_RDONLY | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return {};
  struct stat st {};
  const bool trusted = ::fstat(fd, &st) == 0 && trusted_redirect_file(st);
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

// Core helpers shared across the framework: number and address text, device queries through the
// interface ioctls, user-space BPF through libpcap, the run-time library loader and the local time
// offset.
#include <dlfcn.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kport.h"
#include "tarvex.h"
#include "tarvex_utils.h"
#include "tvx/addr_text.h"

namespace {

// Copies the first interface of a device string into `ifname` (IFNAMSIZ bytes): the text up to
// the first "," or "@" ("eth0,eth1@2" names eth0). A name the kernel would have to cut is refused
// rather than truncated, since the cut name may belong to another interface.
bool first_interface(const char* device, char* ifname) {
  size_t len = std::strcspn(device, ",@");
  if (len == 0 || len >= IFNAMSIZ) return false;
  std::memcpy(ifname, device, len);
  ifname[len] = '\0';
  return true;
}

bool copy_ifname(const char* name, char* ifname) {
  size_t len = std::strlen(name);
  if (len >= IFNAMSIZ) return false;
  std::memcpy(ifname, name, len + 1);
  return true;
}

int packet_socket() { return socket(PF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)); }

// 2^64: the first double that no longer fits an unsigned 64-bit integer.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

extern "C" {

char* tarvex_format_numbers(double val, char* buf, u_int buf_len, uint8_t add_decimals) {
  if (buf == nullptr || buf_len == 0) return buf;
  // Only a double in [0, 2^64) may be converted; NaN and negatives count as 0, larger values as
  // the largest integer.
  uint64_t n = 0;
  int decimals = 0;
  if (val >= kTwoTo64) {
    n = UINT64_MAX;
  } else if (val > 0) {
    n = static_cast<uint64_t>(val);
    decimals = static_cast<int>((val - static_cast<double>(n)) * 100) % 100;
  }
  unsigned units = static_cast<unsigned>(n % 1000);
  unsigned thousands = static_cast<unsigned>(n / 1000 % 1000);
  unsigned millions = static_cast<unsigned>(n / 1000000 % 1000);
  unsigned billions = static_cast<unsigned>(n / 1000000000 % 1000);

  if (val >= 1000000000) {
    if (add_decimals)
      snprintf(buf, buf_len, "%u'%03u'%03u'%03u.%02d", billions, millions, thousands, units, decimals);
    else
      snprintf(buf, buf_len, "%u'%03u'%03u'%03u", billions, millions, thousands, units);
  } else if (val >= 1000000) {
    if (add_decimals)
      snprintf(buf, buf_len, "%u'%03u'%03u.%02d", millions, thousands, units, decimals);
    else
      snprintf(buf, buf_len, "%u'%03u'%03u", millions, thousands, units);
  } else if (val >= 1000) {
    if (add_decimals)
      snprintf(buf, buf_len, "%u'%03u.%02d", thousands, units, decimals);
    else
      snprintf(buf, buf_len, "%u'%03u", thousands, units);
  } else {
    if (add_decimals)
      snprintf(buf, buf_len, "%.2f", val);
    else
      snprintf(buf, buf_len, "%u", units);
  }
  return buf;
}

char* etheraddr2string(const u_char* ep, char* buf) {
  if (buf == nullptr) return buf;
  if (ep == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  return tvx::mac_text(ep, buf);
}

char* _intoa(unsigned int addr) {
  // One buffer per thread, so that threads printing at once never share a text.
  static thread_local char buf[tvx::kIpv4TextLen];
  return tvx::ipv4_text_backwards(addr, buf, sizeof buf);
}

int tarvex_get_mtu_size(tarvex* ring) {
  if (ring == nullptr || ring->device_name == nullptr) return 0;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  if (!first_interface(ring->device_name, ifr.ifr_name)) return 0;
  // A short-lived datagram socket of its own: the handle's descriptor is whatever its back end or
  // kernel port made it, and need not answer interface ioctls.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int rc = ioctl(fd, SIOCGIFMTU, &ifr);
  close(fd);
  // The full int: loopback reports 65536, which a 16-bit field would turn into 0.
  return rc == 0 ? ifr.ifr_mtu : 0;
}

uint32_t tarvex_get_ethtool_link_speed(const char* device_name) {
  if (device_name == nullptr) return 0;
  const char* name = device_name;
  if (const char* colon = std::strchr(name, ':')) name = colon + 1;

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    fprintf(stderr, "Socket error [%s]\n", name);
    return 0;
  }
  struct ifreq ifr;
  struct ethtool_cmd cmd;
  std::memset(&ifr, 0, sizeof ifr);
  std::memset(&cmd, 0, sizeof cmd);
  cmd.cmd = ETHTOOL_GSET;
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  if (!first_interface(name, ifr.ifr_name) || ioctl(sock, SIOCETHTOOL, &ifr) < 0) {
    fprintf(stderr, "error reading link speed on %s\n", name);
    close(sock);
    return 0;
  }
  close(sock);
  uint32_t speed = static_cast<uint32_t>(cmd.speed_hi) << 16 | cmd.speed;
  return speed == 0xFFFFFFFFu ? 0 : speed;
}

int tarvex_set_promisc(tarvex* ring, int set_promisc) {
  if (ring == nullptr) return -1;
  uint32_t on = set_promisc ? 1 : 0;
  return tvx::kport().setsockopt(ring->fd, 0, TARVEX_OPT_PROMISC, &on, sizeof on);
}

int tarvex_set_if_promisc(const char* device, int set_promisc) {
  if (device == nullptr) return 0;
  char list[256];
  snprintf(list, sizeof list, "%s", device);

  int was_promisc = 0;
  char* save = nullptr;
  for (char* item = strtok_r(list, ";,", &save); item != nullptr; item = strtok_r(nullptr, ";,", &save)) {
    if (char* at = std::strchr(item, '@')) *at = '\0';
    int sock = packet_socket();
    if (sock < 0) return -1;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (!copy_ifname(item, ifr.ifr_name) || ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
      close(sock);
      return -2;
    }
    was_promisc = ifr.ifr_flags & IFF_PROMISC;
    if (set_promisc)
      ifr.ifr_flags |= IFF_PROMISC;
    else
      ifr.ifr_flags &= ~IFF_PROMISC;
    int rc = ioctl(sock, SIOCSIFFLAGS, &ifr);
    close(sock);
    if (rc < 0) return -1;
  }
  return was_promisc;
}

int tarvex_enable_hw_timestamp(tarvex* ring, char* device_name, uint8_t enable_rx, uint8_t enable_tx) {
  (void)ring;
  int sock = packet_socket();
  if (sock < 0) return -1;
  struct hwtstamp_config config;
  std::memset(&config, 0, sizeof config);
  config.flags = 0;
  config.tx_type = enable_tx ? HWTSTAMP_TX_ON : HWTSTAMP_TX_OFF;
  config.rx_filter = enable_rx ? HWTSTAMP_FILTER_ALL : HWTSTAMP_FILTER_NONE;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_data = reinterpret_cast<char*>(&config);
  int result = 0;
  if (device_name == nullptr || !copy_ifname(device_name, ifr.ifr_name))
    result = ENODEV;
  else if (ioctl(sock, SIOCSHWTSTAMP, &ifr) < 0)
    result = errno;
  close(sock);
  errno = 0;
  return result;
}

int tarvex_parse_bpf_filter(char* filter_buffer, u_int caplen, tarvex_bpf_program* filter) {
  if (filter_buffer == nullptr || filter == nullptr) return -2;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, caplen > INT_MAX ? INT_MAX : static_cast<int>(caplen));
  if (dead == nullptr) return -2;
  int rc = pcap_compile(dead, filter, filter_buffer, 0 /* no optimisation */, 0 /* netmask */);
  pcap_close(dead);
  if (rc != 0) return -2;
  if (filter->bf_len == 0) {
    pcap_freecode(filter);
    return -2;
  }
  return 0;
}

u_int32_t tarvex_bpf_filter(void* bpf_insn, u_char* buffer, u_int32_t caplen, u_int32_t len) {
  // libpcap takes the wire length first and the captured length (the bound of every load) second.
  return bpf_filter(static_cast<const struct bpf_insn*>(bpf_insn), buffer, len, caplen);
}

void tarvex_free_bpf_filter(tarvex_bpf_program* filter) {
  if (filter != nullptr) pcap_freecode(filter);
}

void tarvex_thirdparty_lib_init(const char* path, thirdparty_func* funcs) {
  // A NULL path would make dlopen hand back the program itself.
  if (path == nullptr || funcs == nullptr) return;
  void* lib = dlopen(path, RTLD_LAZY);
  if (lib == nullptr) return;
  // The library stays open for as long as the process uses the pointers.
  for (thirdparty_func* f = funcs; f->name != nullptr; f++)
    if (f->ptr == nullptr) f->ptr = reinterpret_cast<void (*)(void)>(dlsym(lib, f->name));
}

int32_t gmt_to_local(time_t t) {
  if (t == 0) t = time(nullptr);
  // The reentrant forms: the shared struct tm of gmtime/localtime is not ours to overwrite.
  tzset();
  struct tm gmt, loc;
  if (gmtime_r(&t, &gmt) == nullptr || localtime_r(&t, &loc) == nullptr) return 0;
  int32_t dt = (loc.tm_min - gmt.tm_min) * 60 + (loc.tm_hour - gmt.tm_hour) * 3600;
  int32_t days = loc.tm_year - gmt.tm_year;
  if (days == 0) days = loc.tm_yday - gmt.tm_yday;
  return dt + days * 86400;
}

}  // extern "C"

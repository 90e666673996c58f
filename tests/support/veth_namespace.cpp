/*
 * Sets up network namespaces with veth pairs for capture tests. enter_veth_namespace moves the
 * process, once, into a new network namespace with IPv6 turned off and a pair va/vb up, and
 * returns a skip reason or "". The queue-count add_veth_pair adds more pairs there, after giving
 * the process a mount namespace whose sysfs shows this network namespace. The other helpers run ip
 * commands, read packet counters from /proc/net/dev and open raw packet sockets bound to one
 * interface.
 */
#include "veth_namespace.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tvx::testing {

namespace {

// Output is discarded, and true means exit status 0.
bool sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string make() {
  if (geteuid() != 0) return "needs root to create a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
  // The default setting applies to interfaces created afterwards, so it is written before va and
  // vb exist.
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
  std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1";
  if (!sh("ip link set lo up") || !sh("ip link add va type veth peer name vb") || !sh("ip link set va up") ||
      !sh("ip link set vb up"))
    return "cannot create a veth pair (iproute2 missing?)";
  return "";
}

// /sys shows the network devices of the namespace that mounted it: a fresh mount, in a mount
// namespace of this process only, shows this one's.
std::string mount_own_sysfs() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + strerror(errno);
  // Making / recursively private first keeps the new sysfs mount from propagating back to the
  // parent mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
    return std::string("cannot mount a sysfs of this network namespace: ") + strerror(errno);
  return "";
}

}  // namespace

bool ip_command(const std::string& args) { return sh("ip " + args); }

bool add_veth_pair(const char* a, const char* b) {
  // Any leftover link of that name is deleted first. Its result is ignored, so a missing link is
  // not an error.
  ip_command(std::string("link del ") + a);
  return ip_command(std::string("link add ") + a + " type veth peer name " + b) &&
         ip_command(std::string("link set ") + a + " up") && ip_command(std::string("link set ") + b + " up");
}

uint64_t interface_rx_packets(const char* ifname) {
  std::ifstream in("/proc/net/dev");
  std::string line;
  const std::string key = std::string(ifname) + ":";
  while (std::getline(in, line)) {
    size_t at = line.find(key);
    // The key must be the line's first non-blank text, so "va:" does not match inside another
    // interface's name. The second number after it is the received packet count; an unknown
    // interface gives 0.
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    unsigned long long bytes = 0, packets = 0;
    if (sscanf(line.c_str() + at + key.size(), "%llu %llu", &bytes, &packets) == 2) return packets;
  }
  return 0;
}

const std::string& enter_veth_namespace() {
  // The function-local static runs make once per process, and later calls get the first answer.
  static const std::string skip_reason = make();
  return skip_reason;
}

std::string add_veth_pair(const std::string& a, const std::string& b, unsigned queues) {
  if (const std::string& why = enter_veth_namespace(); !why.empty()) return why;
  // The mount namespace is likewise made once. A failure is returned on every later call.
  static const std::string sysfs = mount_own_sysfs();
  if (!sysfs.empty()) return sysfs;
  const std::string q = " numtxqueues " + std::to_string(queues) + " numrxqueues " + std::to_string(queues);
  if (!sh("ip link add " + a + q + " type veth peer name " + b + q) || !sh("ip link set " + a + " up") ||
      !sh("ip link set " + b + " up"))
    return "cannot create a veth pair with " + std::to_string(queues) + " queues";
  return "";
}

int open_peer_socket(const char* ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = int(if_nametoindex(ifname));
  // if_nametoindex gives 0 for an unknown name. errno is saved around close so the caller sees why
  // the bind or lookup failed.
  if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof(sll)) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace tvx::testing

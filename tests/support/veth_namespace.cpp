#include "veth_namespace.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tvx::testing {

namespace {

bool sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string make() {
  if (geteuid() != 0) return "needs root to create a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
  std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
  std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1";
  if (!sh("ip link set lo up") || !sh("ip link add va type veth peer name vb") || !sh("ip link set va up") ||
      !sh("ip link set vb up"))
    return "cannot create a veth pair (iproute2 missing?)";
  return "";
}

}  // namespace

const std::string& enter_veth_namespace() {
  static const std::string skip_reason = make();
  return skip_reason;
}

}  // namespace tvx::testing

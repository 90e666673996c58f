// Device queries against real interfaces: each test moves into a network namespace of its own
// with a veth pair (tvx0 <-> tvx1) and returns to the original namespace at the end, so the
// host's interfaces are never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "tarvex.h"
#include "tarvex_utils.h"

namespace {

class PrivateNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "not running as root: cannot create a private network namespace";
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0) << std::strerror(errno);
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "unshare(CLONE_NEWNET) failed: " << std::strerror(errno);
    entered_ = true;
    if (std::system("ip link add tvx0 type veth peer name tvx1 >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "cannot create a veth pair with the ip command";
  }

  void TearDown() override {
    if (entered_) {
      EXPECT_EQ(setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (home_ >= 0) close(home_);
  }

  static int open_fds() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      n++;
    }
    return n;
  }

  static int if_flags(const char* name) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(sock, SIOCGIFFLAGS, &ifr);
    close(sock);
    return rc == 0 ? ifr.ifr_flags : -1;
  }

  // A handle with only a device name, as the queries need it.
  struct Ring {
    explicit Ring(const char* name) : text(name) {
      handle.device_name = text.data();
      handle.fd = -1;
    }
    std::string text;
    tarvex handle{};
  };

  int home_ = -1;
  bool entered_ = false;
};

TEST_F(PrivateNetns, LinkSpeedOfVeth) {
  const struct {
    const char* name;
    uint32_t speed;
  } cases[] = {
      {"tvx0", 10000},
      {"stack:tvx0", 10000},  // the part after the prefix
      {"tvx0@1", 10000},      // channels are not part of the interface name
      {"tvx0,tvx1", 10000},   // the first interface of a list
      {"lo", 0},              // no link settings
      {"nosuchdev0", 0},
      {"averyveryverylongname", 0},
  };
  int fds = open_fds();
  ::testing::internal::CaptureStderr();  // the failures print their message
  for (auto& c : cases) {
    Ring ring(c.name);
    EXPECT_EQ(tarvex_get_ethtool_link_speed(ring.handle.device_name), c.speed) << c.name;
  }
  ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  Ring missing("nosuchdev0");
  tarvex_get_ethtool_link_speed(missing.handle.device_name);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "error reading link speed on nosuchdev0\n");
  EXPECT_EQ(open_fds(), fds) << "a socket was left open";
}

TEST_F(PrivateNetns, PromiscuousFlagFlippedAndRestored) {
  int fds = open_fds();
  ASSERT_EQ(if_flags("tvx0") & IFF_PROMISC, 0);
  EXPECT_EQ(tarvex_set_if_promisc("tvx0", 1), 0);
  EXPECT_NE(if_flags("tvx0") & IFF_PROMISC, 0);
  EXPECT_EQ(tarvex_set_if_promisc("tvx0@2", 1), IFF_PROMISC) << "the result is the flag before the call";
  EXPECT_NE(if_flags("tvx0") & IFF_PROMISC, 0);
  EXPECT_EQ(tarvex_set_if_promisc("tvx0", 0), IFF_PROMISC);
  EXPECT_EQ(if_flags("tvx0") & IFF_PROMISC, 0);

  // Lists: the result is the last interface's flag before the call.
  EXPECT_EQ(tarvex_set_if_promisc("tvx1", 1), 0);
  EXPECT_EQ(tarvex_set_if_promisc("tvx1;tvx0", 1), 0);
  EXPECT_NE(if_flags("tvx0") & IFF_PROMISC, 0);
  EXPECT_NE(if_flags("tvx1") & IFF_PROMISC, 0);
  EXPECT_EQ(tarvex_set_if_promisc("tvx0,tvx1@3", 0), IFF_PROMISC);
  EXPECT_EQ(if_flags("tvx0") & IFF_PROMISC, 0);
  EXPECT_EQ(if_flags("tvx1") & IFF_PROMISC, 0);

  EXPECT_EQ(tarvex_set_if_promisc("", 1), 0);
  EXPECT_EQ(tarvex_set_if_promisc("nosuchdev0", 1), -2);
  EXPECT_EQ(tarvex_set_if_promisc("averyveryverylongname", 1), -2);
  EXPECT_EQ(open_fds(), fds) << "a socket was left open";
}

// Without CAP_NET_ADMIN the flags can be read but not written: the call fails with -1 and must
// still close its socket. Capabilities belong to a thread, so a helper thread drops it alone.
TEST_F(PrivateNetns, PromiscuousWriteFailureClosesTheSocket) {
  int fds = open_fds();
  int result = 0;
  bool dropped = false;
  std::thread([&] {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return;
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    if (syscall(SYS_capset, &header, data) != 0) return;
    dropped = true;
    result = tarvex_set_if_promisc("tvx0", 1);
  }).join();
  if (!dropped) GTEST_SKIP() << "cannot drop CAP_NET_ADMIN in a thread";
  EXPECT_EQ(result, -1);
  EXPECT_EQ(if_flags("tvx0") & IFF_PROMISC, 0);
  EXPECT_EQ(open_fds(), fds) << "the failing write leaked its socket";
}

TEST_F(PrivateNetns, MtuRead) {
  int fds = open_fds();
  {
    Ring ring("tvx0");
    EXPECT_EQ(tarvex_get_mtu_size(&ring.handle), 1500);
  }
  ASSERT_EQ(std::system("ip link set tvx0 mtu 9000"), 0);
  const struct {
    const char* name;
    int mtu;
  } cases[] = {
      {"tvx0", 9000},
      {"tvx0@1", 9000},
      {"tvx1,tvx0", 1500},
      {"lo", 65536},    // more than the handle's 16-bit field holds: the caller clamps
      {"nosuchdev0", 0},
      {"averyveryverylongname", 0},
      {"", 0},
  };
  for (auto& c : cases) {
    Ring ring(c.name);
    EXPECT_EQ(tarvex_get_mtu_size(&ring.handle), c.mtu) << c.name;
  }
  // Whatever the handle's descriptor is (a socket, or an eventfd as the user-space module hands
  // out), the query neither needs nor touches it.
  for (int fd : {socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), eventfd(0, EFD_CLOEXEC)}) {
    ASSERT_GE(fd, 0);
    Ring ring("tvx0");
    ring.handle.fd = fd;
    EXPECT_EQ(tarvex_get_mtu_size(&ring.handle), 9000);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "the handle's descriptor was closed";
    close(fd);
  }

  tarvex nameless{};
  EXPECT_EQ(tarvex_get_mtu_size(&nameless), 0);
  EXPECT_EQ(tarvex_get_mtu_size(nullptr), 0);
  EXPECT_EQ(open_fds(), fds) << "a socket was left open";
}

TEST_F(PrivateNetns, HardwareTimestampRequest) {
  int fds = open_fds();
  char veth[] = "tvx0";
  char missing[] = "nosuchdev0";
  char too_long[] = "averyveryverylongname";
  errno = EINTR;
  EXPECT_EQ(tarvex_enable_hw_timestamp(nullptr, veth, 1, 0), EOPNOTSUPP) << "veth has no timestamping";
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(tarvex_enable_hw_timestamp(nullptr, missing, 1, 1), ENODEV);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(tarvex_enable_hw_timestamp(nullptr, too_long, 0, 0), ENODEV);
  EXPECT_EQ(open_fds(), fds) << "a socket was left open";
}

}  // namespace

// The user-space module's option table on an unbound socket of its own port: what it acts on or
// stores is accepted, what it cannot do is refused with the errno that says why, and the options
// of the cluster registry and of simulated NICs reach whatever fills their slots.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hooks.h"
#include "kport.h"
#include "tarvex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the object representation of v byte for byte, padding included and in host byte order;
// for example, bytes_of<uint32_t>(128) gives four bytes holding 128 in the host's order.
template <typename T>
Bytes bytes_of(const T& v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// Each test gets its own port and one socket opened in SetUp. A test that closes the socket itself
// sets fd to -1, so TearDown does not close it a second time.
struct UserPort : ::testing::Test {
  std::unique_ptr<tvx::KernelPort> port = tvx::make_user_kernel_port();
  int fd = -1;
  void SetUp() override {
    fd = port->socket();
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) port->close(fd);
  }
  // 0, or the errno of the refusal.
  int set(int opt, const Bytes& payload, int level = 0) {
    // errno is cleared first, so a refusal that leaves errno unset comes back as -1 instead of a
    // value left over from an earlier call.
    errno = 0;
    // An empty payload is passed as a null pointer with length 0. The "zero" row and the cluster
    // removals rely on this.
    if (port->setsockopt(fd, level, opt, payload.empty() ? nullptr : payload.data(), socklen_t(payload.size())) == 0)
      return 0;
    return errno ? errno : -1;
  }
  // buf's size is the room offered to the port. On success buf shrinks to the length the port
  // reports, so callers compare only the answered bytes. On a refusal buf keeps its size. The
  // level is always 0.
  int get(int opt, Bytes& buf) {
    socklen_t len = socklen_t(buf.size());
    errno = 0;
    if (port->getsockopt(fd, 0, opt, buf.data(), &len) == 0) {
      buf.resize(len);
      return 0;
    }
    return errno ? errno : -1;
  }
};

// One row of the set-option table; name is streamed into the failure message so a failing row can
// be identified.
struct OptionCase {
  const char* name;
  int opt;
  Bytes payload;
  int err;  // 0: accepted
};

TEST_F(UserPort, SetOptionsAreActedOnStoredOrRefused) {
  // The rule structs are added by their own sizes. The "rule_of_no_known_size" row expects EINVAL
  // for a 10-byte payload that matches neither size, so the payload length is what tells the two
  // rule kinds apart.
  filtering_rule wildcard = {};
  wildcard.rule_id = 3;
  hash_filtering_rule exact = {};
  exact.ip_version = 4;
  // All rows use the same socket and run in table order, so each row meets whatever state the rows
  // before it left behind.
  const OptionCase table[] = {
      // acted on
      {"caplen", TARVEX_OPT_CAPLEN, bytes_of<uint32_t>(128), 0},
      {"channel_mask", TARVEX_OPT_CHANNEL_MASK, bytes_of<uint64_t>(3), 0},
      {"direction", TARVEX_OPT_DIRECTION, bytes_of<uint32_t>(rx_only_direction), 0},
      {"direction_out_of_range", TARVEX_OPT_DIRECTION, bytes_of<uint32_t>(3), EINVAL},
      {"socket_mode", TARVEX_OPT_SOCKET_MODE, bytes_of<uint32_t>(recv_only_mode), 0},
      {"sampling_rate", TARVEX_OPT_SAMPLING_RATE, bytes_of<uint32_t>(4), 0},
      {"vlan", TARVEX_OPT_VLAN_FILTER, bytes_of<uint16_t>(100), 0},
      {"policy", TARVEX_OPT_TOGGLE_POLICY, bytes_of<uint8_t>(0), 0},
      {"wildcard_rule", TARVEX_OPT_ADD_RULE, bytes_of(wildcard), 0},
      {"exact_rule", TARVEX_OPT_ADD_RULE, bytes_of(exact), 0},
      {"rule_of_no_known_size", TARVEX_OPT_ADD_RULE, Bytes(10), EINVAL},
      {"purge_idle_exact_rules", TARVEX_OPT_PURGE_IDLE_HASH_RULES, bytes_of<uint16_t>(30), 0},
      {"purge_idle_rules", TARVEX_OPT_PURGE_IDLE_RULES, bytes_of<uint16_t>(30), 0},
      {"enable", TARVEX_OPT_ACTIVATE_RING, bytes_of<uint8_t>(0), 0},
      {"disable", TARVEX_OPT_DEACTIVATE_RING, bytes_of<uint8_t>(0), 0},
      {"wake", TARVEX_OPT_WAKE_POLLERS, bytes_of<uint32_t>(0), 0},
      {"promisc", TARVEX_OPT_PROMISC, bytes_of<uint32_t>(1), 0},
      {"detach_filter", TARVEX_OPT_DETACH_FILTER, bytes_of<int>(0), 0},
      {"appl_name", TARVEX_OPT_APPL_NAME, Bytes{'t', 'e', 's', 't'}, 0},
      {"bound_dev_name", TARVEX_OPT_BOUND_DEV_NAME, Bytes{'n', 't', ':', '0'}, 0},
      {"short_header", TARVEX_OPT_SHORT_HEADER, bytes_of<uint8_t>(0), 0},
      // accepted and only stored
      {"poll_watermark", TARVEX_OPT_POLL_WATERMARK, bytes_of<uint16_t>(128), 0},
      {"poll_watermark_timeout", TARVEX_OPT_POLL_WATERMARK_TIMEOUT, bytes_of<uint16_t>(9), 0},
      {"rss_rehash", TARVEX_OPT_RSS_REHASH, bytes_of<uint8_t>(0), 0},
      // 135 to 138 belong to the cluster registry (tests/kiro); RegistryOptionsReachTheInstalledRegistry
      // shows they go nowhere else
      // a NIC's, without a simulated NIC
      {"hw_rule", TARVEX_OPT_ADD_HW_RULE, Bytes(86), EOPNOTSUPP},
      {"hw_rule_removal", TARVEX_OPT_DEL_HW_RULE, bytes_of<uint16_t>(1), EOPNOTSUPP},
      {"kiro_ring", TARVEX_OPT_KIRO_RING, bytes_of<uint8_t>(0), EOPNOTSUPP},
      {"virtual_device", TARVEX_OPT_VIRTUAL_DEVICE, Bytes(28), EOPNOTSUPP},
      {"device_clock", TARVEX_OPT_KIRO_122, bytes_of<int64_t>(5), EOPNOTSUPP},
      {"device_clock_adjust", TARVEX_OPT_KIRO_123, bytes_of<int64_t>(-5), EOPNOTSUPP},
      {"queue_attach", TARVEX_OPT_KIRO_DEVICE_190, Bytes(28), EOPNOTSUPP},
      // what the module cannot do faithfully
      {"stack_injection", TARVEX_OPT_STACK_INJECTION, bytes_of<uint32_t>(0), EOPNOTSUPP},
      // not served at all
      {"master_ring", TARVEX_OPT_MASTER_RING, bytes_of<uint32_t>(2), ENOPROTOOPT},
      {"filtering_sampling_rate", TARVEX_OPT_FILTERING_SAMPLING, bytes_of<uint32_t>(4), ENOPROTOOPT},
      {"packet_bounce", TARVEX_OPT_RX_PACKET_BOUNCE, bytes_of<uint32_t>(0), ENOPROTOOPT},
      {"unused_101", 101, bytes_of<uint32_t>(0), ENOPROTOOPT},
      {"unused_128", 128, bytes_of<uint32_t>(0), ENOPROTOOPT},
      {"beyond_the_table", 150, bytes_of<uint32_t>(0), ENOPROTOOPT},
      {"a_get_option", TARVEX_OPT_GET_VERSION, bytes_of<uint32_t>(0), ENOPROTOOPT},
      {"zero", 0, Bytes{}, ENOPROTOOPT},
  };
  // Each row is set at level 0. A row whose err is 0 expects the call to succeed.
  for (const OptionCase& c : table) EXPECT_EQ(set(c.opt, c.payload), c.err) << c.name;

  // The level is checked as well: a SOL_SOCKET option is refused, and so is an option number that
  // is accepted at level 0 when it is sent at SOL_PACKET.
  EXPECT_EQ(set(SO_ATTACH_FILTER, Bytes(16), SOL_SOCKET), ENOPROTOOPT);
  EXPECT_EQ(set(TARVEX_OPT_CAPLEN, bytes_of<uint32_t>(128), SOL_PACKET), ENOPROTOOPT);
}

TEST_F(UserPort, GetOptionsAnswerOrRefuse) {
  const struct {
    const char* name;
    int opt;
    int err;
  } table[] = {
      {"version", TARVEX_OPT_GET_VERSION, 0},
      {"ring_id", TARVEX_OPT_GET_RING_ID, 0},
      {"slot_header", TARVEX_OPT_GET_SLOT_HEADER_LEN, 0},
      {"unbound_ifindex", TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX, ENODEV},
      {"device_type", TARVEX_OPT_GET_DEVICE_TYPE, 0},
      {"ring_information", TARVEX_OPT_GET_KIRO_173, EOPNOTSUPP},
      {"dma_buffers", TARVEX_OPT_GET_KIRO_183, EOPNOTSUPP},
      {"tx_timestamp", TARVEX_OPT_GET_KIRO_188, EOPNOTSUPP},
      {"rx_drops", TARVEX_OPT_GET_KIRO_189, EOPNOTSUPP},
      {"unused_181", 181, ENOPROTOOPT},
      {"a_set_option", TARVEX_OPT_CAPLEN, ENOPROTOOPT},
  };
  for (const auto& c : table) {
    // A fresh 256-byte buffer is used for each row, because a successful get shrinks buf to the
    // answered length.
    Bytes buf(256);
    EXPECT_EQ(get(c.opt, buf), c.err) << c.name;
  }
  Bytes type(4);
  // Four bytes are offered here so that the answer can be compared whole against
  // standard_nic_family as a uint32_t.
  ASSERT_EQ(get(TARVEX_OPT_GET_DEVICE_TYPE, type), 0);
  EXPECT_EQ(type, bytes_of<uint32_t>(standard_nic_family)) << "without a NIC stand-in every NIC is standard";

  // errno is cleared so the EOPNOTSUPP checked next can only come from this mmap. A nonzero offset
  // asks for a NIC mapping, and no NIC provider is installed.
  errno = 0;
  EXPECT_EQ(port->mmap(fd, 4096, 4096), MAP_FAILED) << "the NIC descriptor mapping";
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(UserPort, ClusterTypesTheModuleCannotModelAreRefused) {
  for (uint32_t type = 0; type <= 15; type++) {
    // Types up to cluster_per_flow_tcp_5_tuple are expected to join. Types after it, up to
    // cluster_per_flow_ip_with_dup_tuple, expect EOPNOTSUPP, and any later type up to 15 expects
    // EINVAL.
    const bool modelled = type <= cluster_per_flow_tcp_5_tuple;
    const int expected = modelled ? 0 : type <= cluster_per_flow_ip_with_dup_tuple ? EOPNOTSUPP : EINVAL;
    int s = port->socket();
    ASSERT_GE(s, 0);
    // A fresh socket is swapped into fd so that set() acts on it, which means every type starts
    // from a socket that is in no cluster. Swapping back restores the fixture's socket before the
    // fresh one is closed.
    std::swap(s, fd);
    tarvex_cluster_request request = {};
    request.cluster_id = 7;
    request.type = type;
    EXPECT_EQ(set(TARVEX_OPT_ADD_TO_CLUSTER, bytes_of(request)), expected) << "type " << type;
    if (modelled) {
      // Joining a second time while already in a cluster gives EBUSY. Leaving with an empty
      // payload then succeeds.
      EXPECT_EQ(set(TARVEX_OPT_ADD_TO_CLUSTER, bytes_of(request)), EBUSY) << "type " << type;
      EXPECT_EQ(set(TARVEX_OPT_REMOVE_FROM_CLUSTER, {}), 0) << "type " << type;
    } else {
      // Removal fails with EINVAL, which shows that the refused join left the socket outside any
      // cluster.
      EXPECT_EQ(set(TARVEX_OPT_REMOVE_FROM_CLUSTER, {}), EINVAL) << "a refused type joined nothing";
    }
    std::swap(s, fd);
    port->close(s);
  }
}

TEST_F(UserPort, IdleRulesArePurged) {
  filtering_rule wildcard = {};
  wildcard.rule_id = 3;
  hash_filtering_rule exact = {};
  exact.ip_version = 4;
  exact.port_peer_a = 80;
  ASSERT_EQ(set(TARVEX_OPT_ADD_RULE, bytes_of(wildcard)), 0);
  ASSERT_EQ(set(TARVEX_OPT_ADD_RULE, bytes_of(exact)), 0);
  // The rule id 3 fills the first two bytes of the query, in host order, and the rest is padding
  // up to 64 bytes. A successful stats query means the rule still exists.
  auto wildcard_present = [&] {
    Bytes buf = bytes_of<uint16_t>(3);
    buf.resize(64);
    return get(TARVEX_OPT_GET_RULE_STATS, buf) == 0;
  };
  // The whole exact rule is used as the lookup key, padded to 2048 bytes.
  auto exact_present = [&] {
    Bytes buf = bytes_of(exact);
    buf.resize(2048);
    return get(TARVEX_OPT_GET_HASH_RULE_STATS, buf) == 0;
  };
  // The failure messages read a threshold of 3600 as an hour, so a rule added moments earlier must
  // survive.
  ASSERT_EQ(set(TARVEX_OPT_PURGE_IDLE_RULES, bytes_of<uint16_t>(3600)), 0);
  ASSERT_EQ(set(TARVEX_OPT_PURGE_IDLE_HASH_RULES, bytes_of<uint16_t>(3600)), 0);
  EXPECT_TRUE(wildcard_present()) << "a rule added a moment ago is not an hour idle";
  EXPECT_TRUE(exact_present()) << "a rule added a moment ago is not an hour idle";

  // A threshold of 0 purges any rule of that kind. Each purge option reaches only its own kind, so
  // the exact rule outlives the wildcard purge.
  ASSERT_EQ(set(TARVEX_OPT_PURGE_IDLE_RULES, bytes_of<uint16_t>(0)), 0);
  EXPECT_FALSE(wildcard_present());
  EXPECT_TRUE(exact_present()) << "the wildcard purge took an exact rule";
  ASSERT_EQ(set(TARVEX_OPT_PURGE_IDLE_HASH_RULES, bytes_of<uint16_t>(0)), 0);
  EXPECT_FALSE(exact_present());
}

// A back end without interfaces names its device with option 139: the module lists it under that
// name, and the listing goes with the socket.
TEST_F(UserPort, BoundDeviceNameListsAnUnboundSocket) {
  const std::string dir = port->info_path("");
  // Returns the text of a file whose name starts with "<pid>-none." in the run directory, or an
  // empty string if there is none. When several files match, the last one read wins.
  auto listing = [&]() -> std::string {
    const std::string prefix = std::to_string(getpid()) + "-none.";
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) != 0) continue;
        std::ifstream in(dir + e->d_name);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      closedir(d);
    }
    return text;
  };
  // The test is skipped when the directory is not writable.
  if (access(dir.c_str(), W_OK) != 0) GTEST_SKIP() << "no run directory at " << dir;
  EXPECT_EQ(listing(), "") << "an unbound, unnamed socket is not listed";
  const std::string name = "nt:0";
  ASSERT_EQ(set(TARVEX_OPT_BOUND_DEV_NAME, Bytes(name.begin(), name.end())), 0);
  // rfind(x, 0) == 0 checks that the text begins with x. Here the listing must begin with the
  // bound-device line, including its trailing space and newline.
  EXPECT_EQ(listing().rfind("Bound Device(s)    : nt:0 \n", 0), 0u) << listing();
  port->close(fd);
  // Setting fd to -1 keeps TearDown from closing the already closed socket.
  fd = -1;
  EXPECT_EQ(listing(), "") << "the listing outlived its socket";
}

// ---- the slots ---------------------------------------------------------------------------------

struct Call {
  int fd, opt;
  Bytes payload;
};

// Records every set with a copy of its payload. TARVEX_OPT_KIRO_CLUSTER_135 makes the calling fd
// the owner, and owns() is true only for that fd.
struct FakeRegistry final : tvx::usermod::ClusterRegistry {
  int owner = -1;
  std::vector<Call> sets;
  std::vector<int> closed;
  int set_option(int fd, int opt, const void* val, socklen_t len) override {
    sets.push_back({fd, opt, Bytes(static_cast<const uint8_t*>(val), static_cast<const uint8_t*>(val) + len)});
    if (opt == TARVEX_OPT_KIRO_CLUSTER_135) owner = fd;
    return 0;
  }
  bool owns(int fd) override { return fd == owner; }
  void socket_closed(int fd) override { closed.push_back(fd); }
};

// set_option records the ifindex the module passes, not the payload. get_option fills the whole
// offered length with 0x5A so the test can see that the answer came from here. mmap records the
// offset and fails with ENOMEM.
struct FakeNic final : tvx::usermod::NicProvider {
  std::vector<Call> sets, gets;
  std::vector<int> closed;
  std::vector<off_t> maps;
  int set_option(int fd, int ifindex, int opt, const void*, socklen_t) override {
    sets.push_back({fd, opt, bytes_of(ifindex)});
    return 0;
  }
  int get_option(int fd, int, int opt, void* val, socklen_t* len) override {
    gets.push_back({fd, opt, {}});
    std::memset(val, 0x5A, *len);
    return 0;
  }
  void* mmap(int, size_t, off_t offset) override {
    maps.push_back(offset);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  void socket_closed(int fd) override { closed.push_back(fd); }
};

TEST_F(UserPort, RegistryOptionsReachTheInstalledRegistry) {
  FakeRegistry registry;
  // The registry that was installed before is kept so it can be restored at the end.
  tvx::usermod::ClusterRegistry* host_registry = tvx::usermod::cluster_registry();
  tvx::usermod::install_cluster_registry(&registry);
  const Bytes name = {'c', 'l'};
  EXPECT_EQ(set(TARVEX_OPT_APPL_NAME, name), 0);
  // Before any option has made the registry the owner, APPL_NAME is handled by the module and
  // never reaches the registry.
  EXPECT_TRUE(registry.sets.empty()) << "the name of a socket the registry does not own is the module's";
  const Bytes record = {7, 0, 0, 0, 0, 0, 0, 0};
  // TARVEX_OPT_KIRO_CLUSTER_135 comes first and makes this socket the registry's. The other five,
  // APPL_NAME and APPL_STATS included, are then passed on, which gives six calls, with APPL_NAME
  // at index 4.
  for (int opt : {TARVEX_OPT_KIRO_CLUSTER_135, TARVEX_OPT_KIRO_CLUSTER_136, TARVEX_OPT_KIRO_ATTACH_137,
                  TARVEX_OPT_KIRO_DETACH_138, TARVEX_OPT_APPL_NAME, TARVEX_OPT_APPL_STATS})
    EXPECT_EQ(set(opt, record), 0) << opt;
  ASSERT_EQ(registry.sets.size(), 6u);
  for (const Call& c : registry.sets) {
    EXPECT_EQ(c.fd, fd);
    EXPECT_EQ(c.payload, record) << c.opt;
  }
  EXPECT_EQ(registry.sets[4].opt, TARVEX_OPT_APPL_NAME);
  port->close(fd);
  // Closing the socket notifies the registry with that fd.
  EXPECT_EQ(registry.closed, std::vector<int>{fd});
  fd = -1;
  tvx::usermod::install_cluster_registry(host_registry);
}

TEST_F(UserPort, NicOptionsAndMappingsReachTheInstalledNic) {
  FakeNic nic;
  tvx::usermod::install_nic_provider(&nic);
  // With a provider installed, the seven options refused earlier with EOPNOTSUPP are passed to it
  // and accepted. The payload does not matter, because FakeNic ignores it.
  for (int opt : {TARVEX_OPT_ADD_HW_RULE, TARVEX_OPT_DEL_HW_RULE, TARVEX_OPT_KIRO_RING, TARVEX_OPT_VIRTUAL_DEVICE,
                  TARVEX_OPT_KIRO_122, TARVEX_OPT_KIRO_123, TARVEX_OPT_KIRO_DEVICE_190})
    EXPECT_EQ(set(opt, Bytes(8)), 0) << opt;
  // GET_DEVICE_TYPE also goes to the provider, although without one the module answers it itself
  // with standard_nic_family.
  for (int opt : {TARVEX_OPT_GET_KIRO_173, TARVEX_OPT_GET_DEVICE_TYPE, TARVEX_OPT_GET_KIRO_183,
                  TARVEX_OPT_GET_KIRO_188, TARVEX_OPT_GET_KIRO_189}) {
    Bytes buf(8);
    EXPECT_EQ(get(opt, buf), 0) << opt;
    EXPECT_EQ(buf, Bytes(8, 0x5A)) << opt;
  }
  EXPECT_EQ(nic.sets.size(), 7u);
  EXPECT_EQ(nic.gets.size(), 5u);
  // Each set carries ifindex 0, because the socket is bound to no interface.
  for (const Call& c : nic.sets) EXPECT_EQ(c.payload, bytes_of(0)) << "an unbound socket has no interface";
  const long page = sysconf(_SC_PAGESIZE);
  // Each nonzero offset that is a multiple of the page size goes to the provider in call order,
  // and the provider's failure comes back as MAP_FAILED. With 4096-byte pages the offsets are
  // 4096, 8192, 12288, 409600 and 425984.
  for (off_t pages : {1, 2, 3, 100, 104}) EXPECT_EQ(port->mmap(fd, size_t(page), pages * page), MAP_FAILED);
  EXPECT_EQ(nic.maps, (std::vector<off_t>{page, 2 * page, 3 * page, 100 * page, 104 * page}));
  // Offset 0 still maps the module's own ring while a provider is installed.
  void* ring = port->mmap(fd, 4096, 0);
  EXPECT_NE(ring, MAP_FAILED) << "the kernel ring stays the module's";
  if (ring != MAP_FAILED) port->munmap(fd, ring, 4096);
  port->close(fd);
  EXPECT_EQ(nic.closed, std::vector<int>{fd});
  fd = -1;
  // Installing nullptr removes the provider, so later tests see no NIC.
  tvx::usermod::install_nic_provider(nullptr);
}

}  // namespace

// The shared ring is sized in bytes: whatever the capture length, it holds at least as many frames
// as libpcap's default capture buffer of 2 MiB does with the same snapshot length (a TPACKET_V3
// block spends 86 bytes of headers on each frame and aligns it to 16). Frames of every size are
// checked, since a ring of maximum-size slots holds few short frames and the opposite sizing few
// long ones.
TEST(UserPortRing, HoldsAtLeastTheFramesOfLibpcapsDefaultBuffer) {
  auto port = tvx::make_user_kernel_port();
  for (uint32_t caplen : {96u, 1518u, 9018u, 65535u}) {
    int fd = port->socket();
    ASSERT_GE(fd, 0);
    // The loop's caplen is sent as option number 107 at level 0 before the ring is mapped.
    ASSERT_EQ(port->setsockopt(fd, 0, 107, &caplen, sizeof(caplen)), 0);
    void* head = port->mmap(fd, 4096, 0);
    ASSERT_NE(head, MAP_FAILED);
    // The start of the mapping is read as FlowSlotInfo. tot_mem and slot_len are copied out before
    // the mapping is unmapped.
    const FlowSlotInfo* info = static_cast<const FlowSlotInfo*>(head);
    const uint64_t tot_mem = info->tot_mem, slot_len = info->slot_len;
    port->munmap(fd, head, 4096);
    const uint64_t header_len = sizeof(struct tarvex_pkthdr);  // long headers, the default
    for (uint32_t frame : {42u, 60u, 128u, 590u, 1514u, 9014u, 65535u}) {
      // The capture is clipped to caplen; for example, a 65535-byte frame under a caplen of 96
      // stores 96 bytes.
      const uint64_t captured = std::min(frame, caplen);
      // A slot holds the captured bytes, the header and 2 bytes more, rounded up to a multiple of
      // 8.
      const uint64_t stride = (captured + header_len + 2 + 7) & ~uint64_t(7);
      // the walk wraps once the slot after the next could not hold slot_len bytes
      const uint64_t ours = (tot_mem - TARVEX_RING_HEADER_LEN - slot_len) / stride + 1;
      // For 60 captured bytes, (86 + 60 + 15) & ~15 gives 160, and 2097152 / 160 gives 13107
      // frames.
      const uint64_t libpcap = (2u << 20) / ((86 + captured + 15) & ~uint64_t(15));
      EXPECT_GE(ours, libpcap) << "caplen " << caplen << ", frames of " << frame << " bytes";
    }
    port->close(fd);
  }
}

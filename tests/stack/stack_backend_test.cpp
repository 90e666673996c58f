// The stack back end through the scripted kernel port (every option it sends, with its bytes), and
// against the user-space kernel module, which refuses stack injection, in a private network
// namespace (root only; skipped otherwise).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend_table_test_api.h"
#include "kport.h"
#include "scripted_port.h"
#include "tarvex.h"
#include "veth_namespace.h"

using namespace tvx::testing;

namespace {

// The device list of the row "nt", as this test sets it through the back-end table's test API: a
// back end whose listed names are not the system's interface names.
struct Listed {
  const char* name;
  const char* system_name;
};
std::vector<Listed> g_listed;

char* copy(const char* text) { return text ? strdup(text) : nullptr; }

tarvex_if_t* listed_devices(void) {
  tarvex_if_t *head = nullptr, **tail = &head;
  for (const Listed& l : g_listed) {
    auto* dev = static_cast<tarvex_if_t*>(calloc(1, sizeof(tarvex_if_t)));
    dev->name = copy(l.name);
    dev->system_name = copy(l.system_name);
    dev->module = copy("nt");
    *tail = dev;
    tail = &dev->next;
  }
  return head;
}

// The row keeps no open: its names still fail as in a program without the Napatech back end.
constexpr tarvex_module_entry kListingRow = {"nt", nullptr, listed_devices};
const bool g_listing = tvx::testing::replace_backend_row(&kListingRow);

uint32_t u32_of(const PortCall& c) {
  uint32_t v = 0;
  if (c.bytes.size() == sizeof(v)) std::memcpy(&v, c.bytes.data(), sizeof(v));
  return v;
}

// Index of the first set of `opt` in the log, or -1.
int first_set(const std::vector<PortCall>& sets, int opt) {
  for (size_t i = 0; i < sets.size(); i++)
    if (sets[i].opt == opt) return int(i);
  return -1;
}

TEST(StackBackend, OpensTheKernelRingInInjectionMode) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("stack:eth0", 1518, 0);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  EXPECT_STREQ(ring->device_name, "eth0");
  EXPECT_NE(ring->slots_info, nullptr) << "the kernel ring is mapped";
  EXPECT_EQ(ring->poll_duration, 500);

  const auto sets = port->sets();
  const int injection = first_set(sets, TARVEX_OPT_STACK_INJECTION);
  ASSERT_GE(injection, 0) << "option 134 was not sent";
  EXPECT_EQ(sets[injection].bytes.size(), 4u);
  EXPECT_EQ(u32_of(sets[injection]), 0u);
  EXPECT_GT(injection, first_set(sets, TARVEX_OPT_CAPLEN)) << "sent after the kernel ring is set up";
  const int direction = first_set(sets, 111), mode = first_set(sets, 126);
  ASSERT_GT(direction, injection);
  ASSERT_GT(mode, direction);
  EXPECT_EQ(u32_of(sets[direction]), uint32_t(tx_only_direction));
  EXPECT_EQ(u32_of(sets[mode]), uint32_t(send_and_recv_mode));
  EXPECT_EQ(ring->direction, tx_only_direction);
  EXPECT_EQ(ring->mode, send_and_recv_mode);
  tarvex_close(ring);
  EXPECT_EQ(port->open_sockets(), 0);
}

// Clusters, masters, hardware rules and packet bounce mean nothing for an injection ring; what
// remains is the kernel ring's.
TEST(StackBackend, RefusesWhatAnInjectionRingCannotDo) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("stack:eth0", 1518, TARVEX_OPEN_LONG_HEADER | TARVEX_OPEN_RX_PACKET_BOUNCE);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  tarvex* other = tarvex_open("eth1", 1518, 0);
  ASSERT_NE(other, nullptr);
  port->clear_log();

  hw_filtering_rule rule = {};
  virtual_filtering_device_info info = {};
  const struct {
    const char* call;
    int result;
  } refused[] = {
      {"tarvex_set_cluster", tarvex_set_cluster(ring, 5, cluster_per_flow)},
      {"tarvex_set_cluster_consumer", tarvex_set_cluster_consumer(ring, 5, 1, cluster_round_robin, 0)},
      {"tarvex_remove_from_cluster", tarvex_remove_from_cluster(ring)},
      {"tarvex_set_master_id", tarvex_set_master_id(ring, 3)},
      {"tarvex_set_master", tarvex_set_master(ring, other)},
      {"tarvex_enable_rss_rehash", tarvex_enable_rss_rehash(ring)},
      {"tarvex_set_virtual_device", tarvex_set_virtual_device(ring, &info)},
      {"tarvex_add_hw_rule", tarvex_add_hw_rule(ring, &rule)},
      {"tarvex_remove_hw_rule", tarvex_remove_hw_rule(ring, 1)},
      {"tarvex_send_last_rx_packet", tarvex_send_last_rx_packet(ring, 2)},
  };
  for (auto& r : refused) EXPECT_EQ(r.result, TARVEX_ERR_UNSUPPORTED) << r.call;
  EXPECT_TRUE(port->sets().empty()) << "a refused call reached the kernel module";

  EXPECT_EQ(tarvex_set_application_name(ring, const_cast<char*>("injector")), 0) << "a kernel-ring operation";
  EXPECT_EQ(first_set(port->sets(), 110), 0);
  EXPECT_EQ(tarvex_enable_ring(ring), 0);
  char frame[60] = {1, 2, 3};
  EXPECT_EQ(tarvex_send(ring, frame, sizeof frame, 1), int(sizeof frame));
  tarvex_close(other);
  tarvex_close(ring);
}

// A module that refuses the injection option: the open fails with the module's errno and leaves
// neither a socket nor a mapping behind; the core frees the handle without closing it again.
TEST(StackBackend, RefusedInjectionReleasesTheRing) {
  ScopedScriptedPort port;
  port->fail("set", TARVEX_OPT_STACK_INJECTION, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(tarvex_open("stack:eth0", 1518, 0), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(port->open_sockets(), 0);
  int maps = 0, unmaps = 0, closes = 0;
  for (const PortCall& c : port->calls()) {
    maps += c.op == "mmap";
    unmaps += c.op == "munmap";
    closes += c.op == "close";
  }
  EXPECT_EQ(maps, unmaps) << "a ring mapping was left behind";
  EXPECT_EQ(closes, 1) << "the socket is closed exactly once";
}

// The kernel ring refuses a name the device list knows by another system name: a second open
// under the system name (channels cut off). A name nobody lists fails as the kernel ring did.
TEST(StackBackend, DeviceListNameFallsBackToTheSystemName) {
  struct Case {
    const char* device;
    std::vector<Listed> listed;
    const char* bound;  // nullptr: the open fails
    std::vector<std::string> asked;
  } cases[] = {
      {"stack:nic7", {{"nt:nic7", "tvxsys0"}}, "tvxsys0", {"nic7", "tvxsys0"}},
      {"stack:nic7@2", {{"nt:nic7", "tvxsys0"}}, "tvxsys0", {"nic7", "tvxsys0"}},
      {"stack:nic7", {{"nt:nic7", nullptr}, {nullptr, "tvxsys1"}, {"nt:nic7", "tvxsys0"}}, "tvxsys0",
       {"nic7", "tvxsys0"}},
      {"stack:nic9", {{"nic9", "tvxsys0"}}, "tvxsys0", {"nic9", "tvxsys0"}},
      // longer than any interface name: the kernel ring refuses it before it asks the module
      {"stack:nic10", {{"nt:nic10", "tvxsys0_and_a_long_tail_of_it"}}, nullptr, {"nic10"}},
      {"stack:tvxsys0@1", {{"nt:nic7", "tvxsys0"}}, "tvxsys0@1", {"tvxsys0"}},
      {"stack:nic8", {{"nt:nic7", "tvxsys0"}}, nullptr, {"nic8"}},
      {"stack:nic7", {{"nt:nic7", "nosuch0"}}, nullptr, {"nic7", "nosuch0"}},
  };
  ASSERT_TRUE(g_listing) << "the table has no row \"nt\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    g_listed = c.listed;
    ScopedScriptedPort port;
    // the device list's system names; every other name is refused with ENODEV
    port->ifindex_of = {{"tvxsys0", 5}};
    errno = 0;
    ::testing::internal::CaptureStderr();
    tarvex* ring = tarvex_open(c.device, 1518, 0);
    ::testing::internal::GetCapturedStderr();
    std::vector<std::string> asked;
    for (const PortCall& call : port->calls())
      if (call.op == "get" && call.opt == TARVEX_OPT_GET_DEVICE_IFINDEX)
        asked.emplace_back(reinterpret_cast<const char*>(call.bytes.data()));
    EXPECT_EQ(asked, c.asked);
    if (c.bound) {
      ASSERT_NE(ring, nullptr) << strerror(errno);
      EXPECT_STREQ(ring->device_name, c.bound);
      EXPECT_GE(first_set(port->sets(), TARVEX_OPT_STACK_INJECTION), 0);
    } else {
      EXPECT_EQ(ring, nullptr);
      EXPECT_EQ(errno, ENODEV) << "the kernel ring's own failure";
    }
    tarvex_close(ring);
    EXPECT_EQ(port->open_sockets(), 0);
  }
  g_listed.clear();
}

// The user-space kernel module reaches no interface's receive path, so it refuses the injection.
TEST(StackBackend, UserSpaceModuleRefusesInjection) {
  if (const std::string& why = enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
  if (std::string(tvx::kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded";
  const int fds = count_open_fds(), maps = count_ring_mappings();
  for (int i = 0; i < 3; i++) {
    errno = 0;
    EXPECT_EQ(tarvex_open("stack:va", 1518, 0), nullptr);
    EXPECT_EQ(errno, EOPNOTSUPP);
  }
  EXPECT_EQ(count_open_fds(), fds) << "a socket was left open";
  EXPECT_EQ(count_ring_mappings(), maps) << "a ring was left mapped";
  tarvex* ring = tarvex_open("va", 1518, 0);
  ASSERT_NE(ring, nullptr) << "the same interface on the kernel ring";
  tarvex_close(ring);
}

}  // namespace

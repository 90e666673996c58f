// The kernel ring's operation table and the calls between its operations: the table open installs,
// a table narrowed from it at compile time, operations that reach siblings the table lacks, and the
// bind of a list of interfaces.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scripted_port.h"
#include "tarvex.h"
#include "tarvex_backend.h"
#include "tarvex_mod.h"

using namespace tvx::testing;

namespace {

// Each operation of the handle, as a generic pointer, in the handle's order.
std::vector<void (*)()> operations_of(const tarvex* ring) {
  std::vector<void (*)()> ops;
#define TARVEX_TEST_OP(name) ops.push_back(reinterpret_cast<void (*)()>(ring->name));
  TARVEX_OPERATIONS(TARVEX_TEST_OP)
#undef TARVEX_TEST_OP
  return ops;
}

std::vector<void (*)()> operations_of(const tarvex_ops& table) {
  std::vector<void (*)()> ops;
#define TARVEX_TEST_OP(name) ops.push_back(reinterpret_cast<void (*)()>(table.name));
  TARVEX_OPERATIONS(TARVEX_TEST_OP)
#undef TARVEX_TEST_OP
  return ops;
}

TEST(OperationTable, OpenInstallsTheKernelRingsTableAndNothingElse) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr);
  const auto installed = operations_of(ring);
  EXPECT_EQ(installed, operations_of(tarvex_mod_ops));
  size_t present = 0;
  for (auto op : installed) present += op != nullptr;
  EXPECT_EQ(present, 54u) << "the kernel ring has 54 operations";
  tarvex_close(ring);
}

TEST(OperationTable, InstallReplacesEveryOperation) {
  ScopedScriptedPort port;
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr);
  tarvex_ops table{};
  table.close = tarvex_mod_close;
  table.get_link_type = [](tarvex*) { return 42; };
  tarvex_install_ops(ring, &table);
  EXPECT_EQ(operations_of(ring), operations_of(table)) << "an operation the table leaves out must be gone";
  EXPECT_EQ(tarvex_get_link_type(ring), 42) << "the last operation of the block";
  tarvex_close(ring);
}

// A back end that narrows the kernel ring, built at compile time: everything below reaches a
// sibling operation that this table leaves out.
constexpr tarvex_ops kNarrowed = [] {
  tarvex_ops ops = tarvex_mod_ops;
  ops.get_device_ifindex = nullptr;
  ops.is_pkt_available = nullptr;
  ops.set_channel_mask = nullptr;
  ops.get_ring_id = nullptr;
  return ops;
}();

struct NarrowedTable : ::testing::Test {
  ScopedScriptedPort port;
  tarvex* ring = nullptr;
  void SetUp() override {
    ring = tarvex_open("none", 1518, 0);
    ASSERT_NE(ring, nullptr);
    tarvex_install_ops(ring, &kNarrowed);
    port->clear_log();
  }
  void TearDown() override { tarvex_close(ring); }
};

TEST_F(NarrowedTable, SiblingOperationsMissingGiveTheirErrorCodes) {
  char eth0[] = "eth0";
  EXPECT_EQ(tarvex_bind(ring, eth0), -1) << "no device index without its operation";
  for (auto& c : port->calls()) EXPECT_NE(c.op, "bind");
  EXPECT_EQ(tarvex_poll(ring, 0), TARVEX_ERR_UNSUPPORTED) << "a poll of 0 asks is_pkt_available";
  EXPECT_EQ(tarvex_set_channel_id(ring, 3), TARVEX_ERR_UNSUPPORTED);
  EXPECT_EQ(tarvex_set_master(ring, ring), TARVEX_ERR_UNSUPPORTED) << "the master has no ring id to give";
  EXPECT_EQ(tarvex_set_master(ring, nullptr), -1);
  EXPECT_TRUE(port->sets().empty()) << "nothing may reach the module";
}

TEST_F(NarrowedTable, WaitingReceiveWithoutPollFailsInsteadOfSpinning) {
  ring->poll = nullptr;
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  std::atomic<bool> done{false}, broke{false};
  std::thread guard([&] {
    for (int i = 0; i < 200 && !done; i++) usleep(10000);
    if (!done) {
      broke = true;
      tarvex_breakloop(ring);
    }
  });
  struct tarvex_pkthdr hdr;
  u_char* p = nullptr;
  EXPECT_EQ(tarvex_recv(ring, &p, 0, &hdr, 1), -1);
  done = true;
  guard.join();
  EXPECT_FALSE(broke) << "the receive kept waiting with nothing to wait on";
}

TEST(NarrowedOpen, SlotHeaderLengthMissingFailsTheOpenAndLeavesNothing) {
  ScopedScriptedPort port;
  constexpr tarvex_ops no_header = [] {
    tarvex_ops ops = tarvex_mod_ops;
    ops.get_slot_header_len = nullptr;
    return ops;
  }();
  tarvex* ring = tarvex_handle_alloc();
  ASSERT_NE(ring, nullptr);
  ring->device_name = strdup("none");
  ring->caplen = 1518;
  tarvex_install_ops(ring, &no_header);
  errno = 0;
  EXPECT_EQ(tarvex_mod_open_setup(ring), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(port->open_sockets(), 0);
  EXPECT_EQ(ring->buffer, nullptr);
  tarvex_handle_free(ring);
}

// ---- bind of a list of interfaces -------------------------------------------------------------

struct BindCase {
  const char* name;
  const char* device;
  int expected;
  std::vector<int> bound;        // interface index of each bind, in order
  std::vector<uint16_t> vlans;   // VLAN ids sent
  int fail_vlan_option = 0;      // errno for the VLAN option, 0: none
};

class ListBind : public ::testing::TestWithParam<BindCase> {};

TEST_P(ListBind, EachElementIsBoundAndTheLastOneDecides) {
  const BindCase& c = GetParam();
  ScopedScriptedPort port;
  port->ifindex_of = {{"a", 11}, {"b", 12}, {"c", 13}};
  tarvex* ring = tarvex_open("none", 1518, 0);
  ASSERT_NE(ring, nullptr);
  if (c.fail_vlan_option) port->fail("set", TARVEX_OPT_VLAN_FILTER, c.fail_vlan_option);
  port->clear_log();

  std::string device = c.device;
  EXPECT_EQ(tarvex_bind(ring, device.data()), c.expected);
  std::vector<int> bound;
  std::vector<uint16_t> vlans;
  for (auto& call : port->calls()) {
    if (call.op == "bind") {
      tarvex_bind_addr addr;
      ASSERT_EQ(call.bytes.size(), sizeof(addr));
      memcpy(&addr, call.bytes.data(), sizeof(addr));
      EXPECT_EQ(addr.family, AF_TARVEX);
      bound.push_back(addr.if_index);
    } else if (call.op == "set" && call.opt == TARVEX_OPT_VLAN_FILTER) {
      uint16_t vlan;
      memcpy(&vlan, call.bytes.data(), sizeof(vlan));
      vlans.push_back(vlan);
    }
  }
  EXPECT_EQ(bound, c.bound);
  EXPECT_EQ(vlans, c.vlans);
  tarvex_close(ring);
}

// The parsed list holds the interfaces in the reverse order of the string, and the bind walks the
// list: "a,b" binds b, then a, and a's result is the bind's.
INSTANTIATE_TEST_SUITE_P(
    Devices, ListBind,
    ::testing::Values(BindCase{"both", "a,b", 0, {12, 11}, {}},
                      BindCase{"three_with_channels", "a,b,c@1-2", 0, {13, 12, 11}, {}},
                      BindCase{"unknown_bound_last", "x,b", -1, {12}, {}},
                      BindCase{"unknown_bound_first", "a,x", 0, {11}, {}},
                      BindCase{"none_known", "x,y", -1, {}, {}},
                      BindCase{"vlan_on_one", "a.5,b", 0, {12, 11}, {5}},
                      BindCase{"vlan_refused_on_the_element_bound_last", "a.7,b", -1, {12, 11}, {7}, EPERM},
                      BindCase{"vlan_refused_on_the_element_bound_first", "a,b.7", 0, {12, 11}, {7}, EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The verbs back end's binding, shared adapters, open, enable and close, through the verbs device
// stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "child_process.h"
#include "mlx_fixture.h"
#include "mlx_test_api.h"
#include "tarvex_backend.h"
#include "tarvex_mlx.h"

namespace tvx::testing {
namespace {

// Each pair is an input and its expected result. __log2above gives the smallest exponent whose
// power of two is at least v, so 5 gives 3 (8 >= 5) and 4096 gives exactly 12, while both 0 and 1
// give 0. __upper_power_of_2 rounds up to a power of two: it keeps 0 as 0, keeps 4096 as it is,
// and takes 4097 to 8192.
TEST(MlxHelpers, PowersOfTwo) {
  const struct {
    uint32_t v, log2above;
  } logs[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {4096, 12}, {4097, 13}};
  for (const auto& c : logs) EXPECT_EQ(__log2above(c.v), c.log2above) << c.v;
  const struct {
    uint64_t v, up;
  } ups[] = {{0, 0}, {1, 1}, {3, 4}, {1000, 1024}, {4096, 4096}, {4097, 8192}};
  for (const auto& c : ups) EXPECT_EQ(__upper_power_of_2(c.v), c.up) << c.v;
}

using MlxAdapter = MlxTest;

// The variable is set again before each open, and each open reads it. "1000" rounds up to 1024 and
// "3" is raised to 8. "99999999999" is capped at 32768. Zero, a negative number, text that is not
// a number and 18446744073709551615 all fall back to 4096.
TEST_F(MlxAdapter, QueueSizeFromTheEnvironmentIsRoundedAndBounded) {
  add_device("mlx5_0", "tvxm0", 1);
  const struct {
    const char* text;
    uint32_t len;
  } cases[] = {{"1000", 1024}, {"4096", 4096}, {"3", 8}, {"0", 4096}, {"-5", 4096},
               {"lots", 4096}, {"99999999999", 32768}, {"18446744073709551615", 4096}};
  for (const auto& c : cases) {
    setenv("TARVEX_RX_QUEUE_SIZE", c.text, 1);
    tarvex* h = open("mlx:mlx5_0");
    ASSERT_NE(h, nullptr) << c.text;
    EXPECT_EQ(adapter_of(h)->queue_len, c.len) << c.text;
    // The handle is closed inside the loop so that the next case can open queue 0 again. While a
    // handle holds queue 0, a second open of it fails.
    close(h);
  }
}

// mlx5_0 reports 32 queues and is clamped to 16. add_device writes no information file when the
// count is 0, so mlx5_1 has none. mlx5_2 then gets a hand-written file that reports 0 RX queues.
TEST_F(MlxAdapter, QueueCountComesFromTheInformationFile) {
  add_device("mlx5_0", "tvxm0", 32);
  add_device("mlx5_1", "tvxm1", 0);
  add_device("mlx5_2", "tvxm2", 0);
  const std::string info = tvx::kport().info_path("dev/" + ifname_of("tvxm2") + "/info");
  write_text(info, "Name: tvxm2\nRX Queues:                 0\n");
  // Registered so that TearDown removes the file's directory, as it does for the files add_device
  // writes.
  info_files_.push_back(info);
  tarvex* h0 = open("mlx:mlx5_0");
  tarvex* h1 = open("mlx:mlx5_1");
  tarvex* h2 = open("mlx:mlx5_2");
  ASSERT_TRUE(h0 && h1 && h2);
  EXPECT_EQ(tarvex_get_num_rx_channels(h0), 16) << "at most 16 queues";
  EXPECT_EQ(tarvex_get_num_rx_channels(h1), 1) << "no file: one queue";
  EXPECT_EQ(tarvex_get_num_rx_channels(h2), 1) << "a file reporting 0 queues still gives one";
}

// Each case builds its own directory (ports0, ports1, ...) so that entries of different cases
// never mix. dev_port "0" with dev_id "0x0" is chosen and dev_port "1" is refused. When dev_port
// values are equal, the entry with dev_id 0x0 wins. Without dev_port files, dev_id alone decides,
// and no entry with dev_id 0 means not found.
TEST_F(MlxAdapter, InterfaceNameIsThePortZeroEntry) {
  const std::string dir = root_ + "/ports";
  struct Entry {
    const char* name;
    const char* dev_port;  // nullptr: no file
    const char* dev_id;
  };
  const struct {
    std::vector<Entry> entries;
    const char* expected;  // nullptr: not found
  } cases[] = {
      {{{"ens1f0", "0", "0x0"}}, "ens1f0"},
      {{{"ens1f0", "1", "0x0"}}, nullptr},
      {{{"ens1f0", "0", "0x1"}, {"ens1f1", "0", "0x0"}}, "ens1f1"},  // dev_port alike: dev_id decides
      {{{"eth0", nullptr, "0x0"}, {"eth1", nullptr, "0x1"}}, "eth0"},
      {{{"eth0", nullptr, "0x1"}, {"eth1", nullptr, "0x1"}}, nullptr},
      {{{"averyveryverylongname", "0", "0"}}, "averyveryverylon"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string base = dir + std::to_string(n++);
    for (const Entry& e : c.entries) {
      std::filesystem::create_directories(base + "/device/net/" + e.name);
      if (e.dev_port) write_text(base + "/device/net/" + e.name + "/dev_port", e.dev_port);
      write_text(base + "/device/net/" + e.name + "/dev_id", e.dev_id);
    }
    // 17 bytes hold 16 characters and the terminator: "averyveryverylongname" comes back as its
    // first 16 characters, "averyveryverylon".
    char ifname[17];
    const int r = __tarvex_mlx_get_ifname(base.c_str(), ifname);
    if (c.expected == nullptr) {
      EXPECT_EQ(r, -1) << base;
    } else {
      ASSERT_EQ(r, 0) << base;
      EXPECT_STREQ(ifname, c.expected);
    }
  }
  char ifname[17];
  // A directory that does not exist also gives -1, not a crash.
  EXPECT_EQ(__tarvex_mlx_get_ifname((dir + "-none").c_str(), ifname), -1);
}

// The file holds a 32-bit counter that the back end extends to 64 bits. The first read of
// 4294967290 is taken as it is. The next read, 5, is below it, so it counts as one wrap: 6 steps
// up to 2^32 plus 5 more gives 4294967296 + 5 = 4294967301.
TEST_F(MlxAdapter, DropCounterFollowsThe32BitWrap) {
  const std::string dir = add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  mlx_adapter* a = adapter_of(h);
  a->port_num = 1;
  // port_num 1 selects ports/1, and zeroed stats give the first read no earlier value to compare
  // against.
  a->stats = {};
  const std::string counter = dir + "/ports/1/hw_counters/out_of_buffer";
  write_text(counter, "4294967290\n");
  EXPECT_EQ(__tarvex_mlx_get_drop_stats(a), 4294967290ull);
  write_text(counter, "5\n");
  EXPECT_EQ(__tarvex_mlx_get_drop_stats(a), 4294967301ull);
  std::filesystem::remove(counter);
  write_text(dir + "/hw_counters/out_of_buffer", "7");
  // With the port's counter removed, __tarvex_mlx_read_drops reads the device-wide hw_counters
  // file and returns its raw value.
  EXPECT_EQ(__tarvex_mlx_read_drops(a), 7u) << "the device-wide counter when the port has none";
}

// Two handles on queues 0 and 1 of the same device share one mlx_adapter whose usage_count counts
// them. Each queue number can be held by one handle at a time, and a name without "@" claims queue
// 0.
TEST_F(MlxAdapter, HandlesShareOneAdapterAndOneQueueEach) {
  add_device("mlx5_0", "tvxm0", 2);
  tarvex* q0 = open("mlx:mlx5_0@0");
  tarvex* q1 = open("mlx:mlx5_0@1");
  ASSERT_TRUE(q0 && q1);
  EXPECT_EQ(adapter_of(q0), adapter_of(q1));
  EXPECT_EQ(adapter_of(q0)->usage_count, 2u);
  EXPECT_EQ(open("mlx:mlx5_0@0"), nullptr) << "queue 0 is taken";
  EXPECT_EQ(open("mlx:mlx5_0"), nullptr) << "no queue number means queue 0";
  close(q0);
  EXPECT_NE(open("mlx:mlx5_0@0"), nullptr) << "queue 0 is free again";
}

// The interface reports 2 queues, so queue numbers 2 and above are refused, up to 4294967295. The
// live-object count shows that an adapter made only for a refused open is released again.
TEST_F(MlxAdapter, QueuesPastTheInterfaceAreRefusedAndTheNewAdapterGivenBack) {
  add_device("mlx5_0", "tvxm0", 2);
  const int objects_before = tvx_verbs_sim_live_objects();
  for (const char* name : {"mlx:mlx5_0@2", "mlx:mlx5_0@16", "mlx:mlx5_0@64", "mlx:mlx5_0@4294967295"})
    EXPECT_EQ(open(name), nullptr) << name;
  EXPECT_EQ(tvx_verbs_sim_live_objects(), objects_before) << "the adapter made for a refused queue is released";
  tarvex* q1 = open("mlx:mlx5_0@1");
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(open("mlx:mlx5_0@3"), nullptr);
  // q1 keeps the adapter alive, so the refused queue 3 meets an existing adapter and must leave
  // its count at one.
  EXPECT_EQ(adapter_of(q1)->usage_count, 1u) << "a refused queue leaves the adapter's count alone";
}

// With TARVEX_OPEN_DISABLE_RSS the first open gets one channel even though the interface reports
// 4. Later opens on that adapter keep this layout, so queue 1 does not exist.
TEST_F(MlxAdapter, FirstOpenerDecidesTheQueueLayout) {
  add_device("mlx5_0", "tvxm0", 4);
  tarvex* single = open("mlx:mlx5_0", TARVEX_OPEN_PROMISC | TARVEX_OPEN_DISABLE_RSS);
  ASSERT_NE(single, nullptr);
  EXPECT_EQ(tarvex_get_num_rx_channels(single), 1);
  EXPECT_EQ(open("mlx:mlx5_0@1"), nullptr) << "the adapter has one queue";
}

TEST_F(MlxAdapter, UnknownDeviceAndMissingInterfaceFailTheOpen) {
  add_device("mlx5_0", "tvxm0", 1);
  EXPECT_EQ(open("mlx:mlx5_9"), nullptr);
  tvx_verbs_sim_add_device("mlx5_bare", (root_ + "/bare").c_str(), 512);
  EXPECT_EQ(open("mlx:mlx5_bare"), nullptr) << "no interface behind the device";
  // Failing on call 0 means the very first ibv_open_device fails; all three refused opens together
  // leave no verbs object alive.
  tvx_verbs_sim_fail("ibv_open_device", 0);
  EXPECT_EQ(open("mlx:mlx5_0"), nullptr);
  EXPECT_EQ(tvx_verbs_sim_live_objects(), 0);
}

// The first enable builds the verbs objects and a second enable only raises enabled_count. Closing
// an enabled handle lowers the count, and the objects go only when it reaches zero.
TEST_F(MlxAdapter, ResourcesAreBuiltOnceAndReleasedByTheLastEnabledClose) {
  add_device("mlx5_0", "tvxm0", 2);
  tarvex* q0 = open("mlx:mlx5_0@0");
  tarvex* q1 = open("mlx:mlx5_0@1");
  ASSERT_TRUE(q0 && q1);
  const int opened = tvx_verbs_sim_live_objects();
  ASSERT_EQ(tarvex_enable_ring(q0), 0);
  const int built = tvx_verbs_sim_live_objects();
  EXPECT_GT(built, opened);
  ASSERT_EQ(tarvex_enable_ring(q1), 0);
  EXPECT_EQ(tvx_verbs_sim_live_objects(), built) << "the second enable only counts";
  EXPECT_EQ(adapter_of(q0)->enabled_count, 2);
  close(q0);
  EXPECT_EQ(tvx_verbs_sim_live_objects(), built) << "one enabled handle still uses them";
  close(q1);
  EXPECT_EQ(tvx_verbs_sim_live_objects(), 0);
}

// q1 was never enabled, so its close leaves enabled_count and the built objects as they were.
TEST_F(MlxAdapter, NeverEnabledHandleClosingLeavesTheResources) {
  add_device("mlx5_0", "tvxm0", 2);
  tarvex* q0 = open("mlx:mlx5_0@0");
  tarvex* q1 = open("mlx:mlx5_0@1");
  ASSERT_TRUE(q0 && q1);
  ASSERT_EQ(tarvex_enable_ring(q0), 0);
  const int built = tvx_verbs_sim_live_objects();
  close(q1);
  EXPECT_EQ(tvx_verbs_sim_live_objects(), built);
  EXPECT_EQ(adapter_of(q0)->enabled_count, 1);
}

// Each building step that can fail, failing on its first or a later call: the enable fails, every
// object made so far is released, and a later enable builds everything again.
TEST_F(MlxAdapter, FailureAtEachBuildStepReleasesEverything) {
  add_device("mlx5_0", "tvxm0", 2);
  const struct {
    const char* call;
    int after;
  } steps[] = {{"ibv_alloc_pd", 0},   {"ibv_reg_mr", 0},        {"ibv_reg_mr", 1},
               {"mlx5dv_create_cq", 0}, {"mlx5dv_create_cq", 1}, {"mlx5dv_init_obj", 0},
               {"mlx5dv_init_obj", 1}, {"ibv_create_wq", 1},    {"ibv_modify_wq", 0},
               {"ibv_create_cq", 1},   {"ibv_create_qp", 0},     {"ibv_modify_qp", 2},
               {"ibv_query_device_ex", 0}, {"ibv_create_rwq_ind_table", 0}, {"ibv_create_qp_ex", 0},
               {"ibv_create_qp_ex", 6}};
  tarvex* h = open("mlx:mlx5_0@0");
  ASSERT_NE(h, nullptr);
  const int opened = tvx_verbs_sim_live_objects();
  for (const auto& s : steps) {
    tvx_verbs_sim_fail(s.call, s.after);
    EXPECT_EQ(tarvex_enable_ring(h), -1) << s.call << " #" << s.after;
    tvx_verbs_sim_clear_failures();
    // After each failed enable the object count is back to what the open alone made, enabled_count
    // is 0 and pd is null. The next iteration therefore starts from nothing built.
    EXPECT_EQ(tvx_verbs_sim_live_objects(), opened) << s.call << " #" << s.after;
    EXPECT_EQ(adapter_of(h)->enabled_count, 0);
    EXPECT_EQ(adapter_of(h)->pd, nullptr);
  }
  ASSERT_EQ(tarvex_enable_ring(h), 0) << "a later enable starts from scratch";
  // The successful enable installs the same seven flows that the rules tests count as steering
  // flows.
  EXPECT_EQ(flows("mlx5_0").size(), 7u);
}

// The sender's enable comes first and builds only a send side. The receiver's later enable
// succeeds but adds no receive ring: there is no steering flow, recv reports
// TARVEX_ERR_UNSUPPORTED, poll returns 0, and the sender can still send.
TEST_F(MlxAdapter, TheFirstEnableDecidesWhichSidesExist) {
  add_device("mlx5_0", "tvxm0", 2);
  tarvex* sender = open("mlx:mlx5_0@0");
  tarvex* receiver = open("mlx:mlx5_0@1");
  ASSERT_TRUE(sender && receiver);
  ASSERT_EQ(tarvex_set_socket_mode(sender, send_only_mode), 0);
  ASSERT_EQ(tarvex_set_socket_mode(receiver, recv_only_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(sender), 0);
  ASSERT_EQ(tarvex_enable_ring(receiver), 0);
  EXPECT_EQ(flows("mlx5_0").size(), 0u) << "no receive side, no steering";
  u_char* pkt = nullptr;
  struct tarvex_pkthdr hdr;
  EXPECT_EQ(tarvex_recv(receiver, &pkt, 0, &hdr, 1), TARVEX_ERR_UNSUPPORTED) << "no receive ring to wait on";
  EXPECT_EQ(tarvex_poll(receiver, 1), 0);
  char frame[60] = {};
  EXPECT_EQ(tarvex_send(sender, frame, sizeof(frame), 1), 0);
}

// When the first enable is receive-only, tx_buf and the first queue's qp stay null. Flush and poll
// then return 0 without touching a send ring.
TEST_F(MlxAdapter, ReceiveOnlyFirstEnableBuildsNoSendSide) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(h, recv_only_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(h), 0);
  EXPECT_EQ(adapter_of(h)->tx_buf, nullptr);
  EXPECT_EQ(adapter_of(h)->rss_queues[0].qp, nullptr);
  EXPECT_EQ(tarvex_flush_tx_packets(h), 0);
  EXPECT_EQ(tarvex_poll(h, 0), 0);
}

// Before any enable, poll and flush return 0 and the bound ifindex reads as 0.
TEST_F(MlxAdapter, OperationsBeforeEnableTouchNoRing) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tarvex_poll(h, 0), 0);
  EXPECT_EQ(tarvex_flush_tx_packets(h), 0);
  int ifindex = -1;
  EXPECT_EQ(tarvex_get_bound_device_ifindex(h, &ifindex), 0);
  EXPECT_EQ(ifindex, 0);
}

// The poll duration starts at 500 and a watermark of 10000 is capped at 2048. Transmit-only
// direction is refused and receive-only is accepted. The test interface exists only as a file
// tree, so no MTU is read and no hardware address can be fetched.
TEST_F(MlxAdapter, SmallOperations) {
  add_device("mlx5_0", "tvxm0", 1);
  tarvex* h = open("mlx:mlx5_0");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->poll_duration, 500);
  EXPECT_EQ(tarvex_set_poll_watermark(h, 10000), 0);
  EXPECT_EQ(adapter_of(h)->rx_watermark, 2048);
  EXPECT_EQ(tarvex_set_poll_duration(h, 7), 0);
  EXPECT_EQ(h->poll_duration, 7);
  EXPECT_EQ(tarvex_set_direction(h, tx_only_direction), -1);
  EXPECT_EQ(tarvex_set_direction(h, rx_only_direction), 0);
  EXPECT_EQ(adapter_of(h)->mtu, 1500) << "an interface without an MTU reads as 1500";
  u_char mac[6];
  EXPECT_EQ(tarvex_get_bound_device_address(h, mac), -1) << "the interface does not exist";
}

// Devices are listed in the order they were added, each named with the "mlx:" prefix and its
// interface name as system_name.
TEST_F(MlxAdapter, DeviceListNamesEveryVerbsDevice) {
  add_device("mlx5_0", "tvxm0", 1);
  add_device("mlx5_1", "tvxm1", 1);
  tarvex_if_t* list = tarvex_mlx_findalldevs();
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->name, "mlx:mlx5_0");
  EXPECT_EQ(list->system_name, ifname_of("tvxm0"));
  EXPECT_STREQ(list->module, "mlx");
  EXPECT_STREQ(list->module_version, "8.6.0.231023");
  EXPECT_EQ(list->status, -1);
  EXPECT_STREQ(list->next->name, "mlx:mlx5_1");
  EXPECT_EQ(list->next->next, nullptr);
  tarvex_freealldevs(list);
}

// Each case runs in a child process because the library names set there, and a binding that
// failed, last for the whole process. The cases are an absent verbs library, an absent mlx5
// library, and a library that loads but has none of the verbs names. Exit code 1 means an open did
// not fail as expected and 2 means a device list was returned.
TEST(MlxBinding, MissingLibrariesFailEveryOpenWith99) {
  const struct {
    const char* ibverbs;
    const char* mlx5;
  } cases[] = {{"libtarvex-absent-verbs.so.1", nullptr},
               {nullptr, "libtarvex-absent-mlx5.so.1"},
               {"libm.so.6", nullptr}};  // loads, but has none of the verbs names
  for (const auto& c : cases) {
    ChildProcess child([&] {
      tvx::mlx::testing::set_library_names(c.ibverbs, c.mlx5);
      // A second pass checks that the failure stays the same, without trying the libraries again.
      for (int i = 0; i < 2; i++) {  // the failed binding is not retried, and keeps failing
        tarvex* h = tarvex_handle_alloc();
        h->device_name = strdup("mlx5_0");
        const int r = tarvex_mlx_open(h);
        tarvex_handle_free(h);
        if (r != TARVEX_ERR_VENDOR_LIBRARY || tarvex_open("mlx:mlx5_0", 1500, 0) != nullptr) return 1;
      }
      return tarvex_mlx_findalldevs() == nullptr ? 0 : 2;
    });
    EXPECT_EQ(child.wait_exit(), 0) << child.err();
  }
}

}  // namespace
}  // namespace tvx::testing

// The nt back end's open, enable, filter, close, device list and small operations, against the
// library stand-in: what the adapter is told (the NTPL log) and what stays open in it.
#include <dirent.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "nt_fixture.h"
#include "nt_test_api.h"
#include "operation_tables.h"
#include "tarvex_nt.h"
#include "tarvex_utils.h"

namespace nt_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Counts the entries in /proc/self/fd. The count includes ".", ".." and the descriptor of the
// directory being read, but those are the same in every call, so the difference between two counts
// shows descriptors a call left open.
int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) count++;
    closedir(dir);
  }
  return count;
}

// ---- open ------------------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  // Says whether the open is expected to succeed; when it is false, stream_id and ports are not
  // checked.
  bool opens;
  int stream_id;
  std::vector<int> ports;
};

class NtOpenTest : public NtTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(NtOpenTest, NameChoosesStreamOrPorts) {
  const OpenCase& c = GetParam();
  // Two adapters with two ports each give system ports 0 and 1 on the first adapter and 2 and 3 on
  // the second.
  sim->ntsim_add_adapter(2, NT_LINK_SPEED_10G, 0x00030000, "A", "B");
  sim->ntsim_add_adapter(2, NT_LINK_SPEED_10G, 0x00040000, "C", "D");
  const int descriptors = open_descriptors();
  tarvex* ring = open(c.name);
  if (!c.opens) {
    EXPECT_EQ(ring, nullptr) << c.name << " opened";
    // Compared with the count taken before the open, so a failed open must close every descriptor
    // it opened.
    EXPECT_EQ(open_descriptors(), descriptors) << "a failed open left its socket open";
    EXPECT_EQ(sim->ntsim_open_streams("info"), 0) << "a failed open left an info stream open";
    return;
  }
  ASSERT_NE(ring, nullptr) << c.name;
  // With its stream free, a port handle's stream is the first port it lists, for example 3 for
  // "nt:3,2".
  EXPECT_EQ(priv(ring)->stream_id, c.stream_id);
  EXPECT_EQ(std::vector<int>(priv(ring)->ports, priv(ring)->ports + priv(ring)->num_ports), c.ports);
  // The poll duration is 500 right after open.
  EXPECT_EQ(ring->poll_duration, 500);
  EXPECT_EQ(sim->ntsim_open_streams("info"), 0);
}

// Matches the 33-port name, which alternates 0 and 1 sixteen times and ends with 1; that last port
// is dropped.
std::vector<int> first_32_ports() {
  std::vector<int> ports(32);
  for (int i = 0; i < 32; i++) ports[i] = i % 2;
  return ports;
}

// Empty items between commas are skipped, so ",1,,0," means ports 1 and 0, with stream 1. A list
// that is empty after skipping is refused.
INSTANTIATE_TEST_SUITE_P(
    Names, NtOpenTest,
    ::testing::Values(OpenCase{"nt:stream3", true, 3, {}}, OpenCase{"nt:0,1", true, 0, {0, 1}},
                      OpenCase{"nt:1", true, 1, {1}}, OpenCase{"nt:3,2", true, 3, {3, 2}},
                      OpenCase{"nt:,1,,0,", true, 1, {1, 0}},
                      // 33 ports keep the first 32
                      OpenCase{"nt:0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,1", true, 0,
                               first_32_ports()},
                      OpenCase{"nt:", false, 0, {}}, OpenCase{"nt:,,", false, 0, {}},
                      // ports of two adapters
                      OpenCase{"nt:1,2", false, 0, {}},
                      // a port the system lacks, a port beyond any port mask, a negative one
                      OpenCase{"nt:9", false, 0, {}}, OpenCase{"nt:64", false, 0, {}},
                      OpenCase{"nt:-1", false, 0, {}}, OpenCase{"nt:stream256", false, 0, {}}));

TEST_F(NtTest, StreamInUseMakesTheHandleTakeTheLowestFreeOne) {
  ASSERT_EQ(sim->ntsim_ntpl("Assign[StreamId=0] = Port == 3"), 0);
  ASSERT_EQ(sim->ntsim_ntpl("Assign[StreamId=1] = Port == 3"), 0);
  tarvex* ring = open("nt:0");
  ASSERT_NE(ring, nullptr);
  // Streams 0 and 1 are already assigned on the adapter, so the lowest free stream is 2.
  EXPECT_EQ(priv(ring)->stream_id, 2);
  // A first port whose number is no stream in use keeps it.
  tarvex* other = open("nt:2");
  ASSERT_NE(other, nullptr);
  // Stream 2 is also the first handle's stream, but that handle is not enabled and has assigned
  // nothing, so the adapter still shows stream 2 as free.
  EXPECT_EQ(priv(other)->stream_id, 2);
}

TEST_F(NtTest, LinkSpeedIsTheFastestPort) {
  struct Case {
    uint32_t code0, code1;
    uint32_t mbps;
  };
  // Code 64 contributes no speed: paired with 10M it gives 10, and when both ports carry it the
  // result is 0. Otherwise the faster port wins, in either order.
  for (const Case& c : {Case{NT_LINK_SPEED_1G, NT_LINK_SPEED_40G, 40000}, Case{64, NT_LINK_SPEED_10M, 10},
                        Case{64, 64, 0}, Case{NT_LINK_SPEED_100G, NT_LINK_SPEED_100M, 100000}}) {
    sim->ntsim_set_speed_code(0, c.code0);
    sim->ntsim_set_speed_code(1, c.code1);
    tarvex* ring = open("nt:0,1");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(tarvex_get_interface_speed(ring), c.mbps) << "codes " << c.code0 << ", " << c.code1;
    // Closing before the next case lets the same ports be opened again with new speed codes.
    close(ring);
  }
}

TEST_F(NtTest, SmallOperations) {
  tarvex* ring = open("nt:1");
  ASSERT_NE(ring, nullptr);
  int index = 0;
  EXPECT_EQ(tarvex_get_bound_device_ifindex(ring, &index), 0);
  // The handle reports no interface index: the result is 0 and the index is set to -1.
  EXPECT_EQ(index, -1);
  // Poll returns 1 even though the handle is not enabled yet.
  EXPECT_EQ(tarvex_poll(ring, 10), 1);
  EXPECT_EQ(tarvex_set_poll_watermark(ring, 5), 0);
  EXPECT_EQ(tarvex_set_poll_duration(ring, 20), 0);
  EXPECT_EQ(ring->poll_duration, 20);
  EXPECT_EQ(tarvex_set_direction(ring, rx_only_direction), 0);
  // Only the receive direction is accepted.
  EXPECT_EQ(tarvex_set_direction(ring, tx_only_direction), -1);
  EXPECT_EQ(tarvex_set_application_name(ring, const_cast<char*>("nt-test")), 0);
  // The loop does not wait for enable; without a receive stream the receive fails.
  EXPECT_EQ(tarvex_loop(ring, [](const tarvex_pkthdr*, const u_char*, const u_char*) {}, nullptr, 0), -1);
}

// ---- enable and close -------------------------------------------------------------------------

TEST_F(NtTest, EnableAssignsThePortsAndCloseDeletesThem) {
  tarvex* ring = open("nt:0,1");
  ASSERT_NE(ring, nullptr);
  // Open sends the adapter no NTPL; port assignments wait until enable.
  EXPECT_THAT(ntpl_log(), IsEmpty()) << "open told the adapter something";
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // One assignment is made per port, and the adapter numbers them 1 and 2 in that order.
  EXPECT_THAT(ntpl_log(), ElementsAre("Assign[StreamId=0] = Port == 0 -> 0x00000000 id 1",
                                      "Assign[StreamId=0] = Port == 1 -> 0x00000000 id 2"));
  EXPECT_EQ(sim->ntsim_open_streams("config"), 1);
  EXPECT_EQ(sim->ntsim_open_streams("rx"), 1);
  EXPECT_EQ(sim->ntsim_open_streams("stat"), 1);
  EXPECT_EQ(sim->ntsim_open_streams("tx"), 1);
  EXPECT_EQ(sim->ntsim_last_rx_interface(), NT_NET_INTERFACE_PACKET);
  // With no capture priority set in the environment, the host buffer allowance passed on is -1.
  EXPECT_EQ(sim->ntsim_last_rx_allowance(), -1);

  // Enabling again does not touch the adapter.
  EXPECT_EQ(ring->enable_ring(ring), 0);
  // The log still holds only the two assignments.
  EXPECT_EQ(ntpl_log().size(), 2u);

  close(ring);
  // Reading the log from index 2 shows that close deletes both assignments by the ids the adapter
  // gave them.
  EXPECT_THAT(ntpl_log(2), ElementsAre("Delete = 1 -> 0x00000000", "Delete = 2 -> 0x00000000"));
  EXPECT_EQ(sim->ntsim_assignment_count(), 0u);
  for (const char* kind : {"config", "rx", "stat", "tx", "info"})
    EXPECT_EQ(sim->ntsim_open_streams(kind), 0) << kind << " stream left open";
}

TEST_F(NtTest, StreamHandleAssignsNothing) {
  ASSERT_EQ(sim->ntsim_ntpl("Assign[StreamId=3] = Port == 1"), 0);
  tarvex* ring = open("nt:stream3");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  EXPECT_EQ(sim->ntsim_open_streams("config"), 0);
  close(ring);
  EXPECT_EQ(ntpl_log().size(), 1u) << "the stream handle sent NTPL";
  // The handle leaves alone the assignment it did not make.
  EXPECT_EQ(sim->ntsim_assignment_count(), 1u);
}

TEST_F(NtTest, SendOnlyHandleOpensOnlyTheTransmitStream) {
  tarvex* ring = open("nt:2");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(ring, send_only_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  EXPECT_EQ(sim->ntsim_open_streams("tx"), 1);
  for (const char* kind : {"config", "rx", "stat"}) EXPECT_EQ(sim->ntsim_open_streams(kind), 0) << kind;
  EXPECT_THAT(ntpl_log(), IsEmpty());
  // The fields are prefilled with 1, so the zeros seen afterwards prove that stats writes them
  // rather than leaving them untouched.
  tarvex_stat stats{1, 1, 1};
  EXPECT_EQ(tarvex_stats(ring, &stats), 0);
  EXPECT_EQ(stats.recv, 0u);
  EXPECT_EQ(stats.drop, 0u);
  close(ring);
  EXPECT_EQ(sim->ntsim_open_streams("tx"), 0);
}

TEST_F(NtTest, ReceiveOnlyHandleOpensNoTransmitStream) {
  tarvex* ring = open("nt:2");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(ring, recv_only_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  EXPECT_EQ(sim->ntsim_open_streams("tx"), 0);
  EXPECT_EQ(sim->ntsim_open_streams("rx"), 1);
  close(ring);
  EXPECT_EQ(sim->ntsim_open_streams("rx"), 0);
  // A receive-only handle on port 2 still assigns the port at enable, and deletes that assignment
  // again at close.
  EXPECT_EQ(sim->ntsim_assignment_count(), 0u);
}

// Open installs the table of the mode the flags ask for, and an adapter that serves no packets
// switches enable to the chunk mode's table: never a mix of the two.
TEST_F(NtTest, EveryHandleCarriesOneWholeTableOfItsMode) {
  struct Case {
    const char* name;
    uint32_t flags;
    socket_mode mode;
    bool packet_interface;  // the adapter serves packets, not only segments
    const char* after_open;
    const char* after_enable;
  };
  const Case cases[] = {
      {"nt:0", 0, send_and_recv_mode, true, "packet", "packet"},
      {"nt:0", TARVEX_OPEN_CHUNK_MODE, send_and_recv_mode, true, "chunk", "chunk"},
      {"nt:0", 0, send_and_recv_mode, false, "packet", "chunk"},
      {"nt:0", TARVEX_OPEN_CHUNK_MODE, recv_only_mode, false, "chunk", "chunk"},
      {"nt:0,1", 0, recv_only_mode, true, "packet", "packet"},
      {"nt:2", 0, send_only_mode, false, "packet", "packet"},
  };
  // Tables are identified by name: ops_table_of reports which named table the handle's operations
  // match.
  const auto tables = {tvx::testing::NamedOps{"packet", &tvx::nt::testing::packet_mode_ops()},
                       tvx::testing::NamedOps{"chunk", &tvx::nt::testing::chunk_mode_ops()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags) + " mode " + std::to_string(c.mode) +
                 (c.packet_interface ? " packets" : " segments only"));
    // Resetting clears the adapter's streams, assignments and packet-interface setting, so one
    // case's state does not carry into the next.
    sim->ntsim_reset();
    sim->ntsim_offer_packet_interface(c.packet_interface ? 1 : 0);
    tarvex* ring = open(c.name, c.flags);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(tvx::testing::ops_table_of(ring, tables), c.after_open);
    // The socket mode is changed only when it differs from the default, and only before enable,
    // which is the step that opens streams for the mode.
    if (c.mode != send_and_recv_mode) ASSERT_EQ(tarvex_set_socket_mode(ring, c.mode), 0);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
    EXPECT_EQ(tvx::testing::ops_table_of(ring, tables), c.after_enable);
    close(ring);
  }
}

TEST_F(NtTest, FailedEnableUndoesWhatItOpened) {
  struct Case {
    const char* call;
    bool assigned;  // the port assignment was made before the failure
  };
  for (const Case& c : {Case{"NT_ConfigOpen", false}, Case{"NT_NTPL", false}, Case{"NT_StatOpen", true},
                        Case{"NT_InfoOpen", true}, Case{"NT_NetTxOpen", true}}) {
    sim->ntsim_reset();
    tarvex* ring = open("nt:1");
    ASSERT_NE(ring, nullptr);
    sim->ntsim_fail(c.call, static_cast<int>(NT_ERROR_NO_RESOURCE), 0, -1);
    testing::internal::CaptureStderr();
    // Stderr is captured so the error the back end prints does not land in the test output.
    EXPECT_EQ(tarvex_enable_ring(ring), -1) << c.call;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ring->enabled, 0);
    EXPECT_EQ(sim->ntsim_assignment_count(), 0u) << "failing " << c.call << " left the assignment";
    // Failures after NTPL leave two log lines, the Assign for port 1 and the Delete that undoes
    // it. Failing at NT_ConfigOpen or at NT_NTPL leaves no line at all.
    EXPECT_EQ(ntpl_log().size(), c.assigned ? 2u : 0u) << c.call;
    for (const char* kind : {"config", "rx", "stat", "tx", "info"})
      EXPECT_EQ(sim->ntsim_open_streams(kind), 0) << "failing " << c.call << " left a " << kind << " stream";
    // A zero error code clears the injected failure, so close runs normally.
    sim->ntsim_fail(c.call, 0, 0, 0);
    close(ring);
  }
}

TEST_F(NtTest, CapturePriorityBoundsTheHostBufferAllowance) {
  struct Case {
    const char* value;
    int allowance;
  };
  // 250 is capped at 100, a negative value gives -1, and 40 passes through unchanged.
  for (const Case& c : {Case{"250", 100}, Case{"-5", -1}, Case{"40", 40}}) {
    tarvex* ring = open("nt:0");
    ASSERT_NE(ring, nullptr);
    // The variable is set after open, so it is read at enable.
    setenv("TARVEX_PACKET_CAPTURE_PRIO", c.value, 1);
    testing::internal::CaptureStderr();
    const int enabled = tarvex_enable_ring(ring);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("TARVEX_PACKET_CAPTURE_PRIO");
    ASSERT_EQ(enabled, 0);
    EXPECT_EQ(sim->ntsim_last_rx_allowance(), c.allowance) << c.value;
    EXPECT_THAT(err, HasSubstr("Napatech Host Buffer Allowance set to " + std::to_string(c.allowance) + "\n"));
    // The flag is set in every case, including the negative value that leaves the allowance at -1.
    EXPECT_EQ(priv(ring)->capture_priority_set, 1);
    close(ring);
  }
}

// ---- filters ---------------------------------------------------------------------------------

const char* const kMacros[] = {
    "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\") -> 0x00000000",
    "DefineMacro(\"mUdpDestPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=2;DataType=ByteStr2]\") -> 0x00000000",
    "DefineMacro(\"mTcpSrcPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=0;DataType=ByteStr2]\") -> 0x00000000",
    "DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\") -> 0x00000000",
    "DefineMacro(\"mIPv4SrcAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=12;DataType=IPv4Addr]\") -> 0x00000000",
    "DefineMacro(\"mIPv4DestAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=16;DataType=IPv4Addr]\") -> 0x00000000",
    "DefineMacro(\"mIPv6SrcAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=8;DataType=IPv6Addr]\") -> 0x00000000",
    "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\") -> 0x00000000",
};

TEST_F(NtTest, FilterReplacesThePortAssignmentsAndRoutesOnlyWhatItSelects) {
  tarvex* ring = open("nt:1");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // That one line is the plain assignment of port 1, with id 1.
  ASSERT_EQ(ntpl_log().size(), 1u);
  testing::internal::CaptureStdout();
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("tcp and port 80")), 0);
  testing::internal::GetCapturedStdout();
  // userspace_bpf stays 0 because the adapter took the whole filter.
  EXPECT_EQ(ring->userspace_bpf, 0) << "the filter went to user space";

  // Expected sequence: delete the port assignment, define the eight macros, then assign one rule
  // each for source port 80 and destination port 80, with ids 2 and 3.
  std::vector<std::string> expected = {"Delete = 1 -> 0x00000000"};
  expected.insert(expected.end(), std::begin(kMacros), std::end(kMacros));
  expected.push_back("Assign[StreamId = 1] = Port == 1 AND (Layer4Protocol == TCP) AND mTcpSrcPort == 80 -> 0x00000000 id 2");
  expected.push_back("Assign[StreamId = 1] = Port == 1 AND (Layer4Protocol == TCP) AND mTcpDestPort == 80 -> 0x00000000 id 3");
  EXPECT_EQ(ntpl_log(1), expected);

  // The two TCP frames on port 1, each with 80 as one of its ports, reach the stream. The UDP
  // frame and the frame on port 0 do not.
  EXPECT_EQ(sim->ntsim_inject_frame(1, test_frame(6, 1234, 80, 1).data(), test_frame(6, 1234, 80, 1).size(), 1), 1);
  EXPECT_EQ(sim->ntsim_inject_frame(1, test_frame(6, 80, 999, 2).data(), test_frame(6, 80, 999, 2).size(), 1), 1);
  EXPECT_EQ(sim->ntsim_inject_frame(1, test_frame(17, 1234, 80, 3).data(), test_frame(17, 1234, 80, 3).size(), 1), 0);
  EXPECT_EQ(sim->ntsim_inject_frame(0, test_frame(6, 1234, 80, 4).data(), test_frame(6, 1234, 80, 4).size(), 1), 0);

  // A second filter: the macros are known already, the first filter's assignments go.
  const size_t before = ntpl_log().size();
  testing::internal::CaptureStdout();
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("udp dst port 53")), 0);
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> second = ntpl_log(before);
  // The 11 lines are two deletes, eight macro lines and one assign.
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(second[0], "Delete = 2 -> 0x00000000");
  EXPECT_EQ(second[1], "Delete = 3 -> 0x00000000");
  // The first macro line this time comes back with the status shown instead of 0, and the filter
  // is still accepted.
  EXPECT_THAT(second[2], HasSubstr("-> 0x20002040"));
  // The assignment ids keep counting up from the first filter: 4 follows 2 and 3.
  EXPECT_EQ(second[10], "Assign[StreamId = 1] = Port == 1 AND (Layer4Protocol == UDP) AND mUdpDestPort == 53 -> 0x00000000 id 4");

  close(ring);
  // Close deletes the second filter's assignment; the first filter's assignments were already
  // gone.
  EXPECT_EQ(ntpl_log().back(), "Delete = 4 -> 0x00000000");
  EXPECT_EQ(sim->ntsim_assignment_count(), 0u);
}

TEST_F(NtTest, FilterOnAHandleNotEnabledEnablesItWithoutPortAssignments) {
  tarvex* ring = open("nt:0,1");
  ASSERT_NE(ring, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("src host 10.0.0.1")), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ring->enabled, 1);
  const std::vector<std::string> log = ntpl_log();
  // The ten lines are eight macros plus one filtered assignment per port. There is no delete and
  // no plain port assignment before them.
  ASSERT_EQ(log.size(), 10u);
  EXPECT_EQ(log[8], "Assign[StreamId = 0] = Port == 0 AND mIPv4SrcAddr == [10.0.0.1] -> 0x00000000 id 1");
  EXPECT_EQ(log[9], "Assign[StreamId = 0] = Port == 1 AND mIPv4SrcAddr == [10.0.0.1] -> 0x00000000 id 2");
  EXPECT_EQ(tarvex_enable_ring(ring), 0);
  // The handle is already enabled, so enable sends nothing more.
  EXPECT_EQ(ntpl_log().size(), 10u);
}

TEST_F(NtTest, FilterWhoseEnableFailsLeavesTheHandleToAPlainEnableLater) {
  tarvex* ring = open("nt:1");
  ASSERT_NE(ring, nullptr);
  // NT_StatOpen fails once, after the filter has started enabling the handle.
  sim->ntsim_fail("NT_StatOpen", static_cast<int>(NT_ERROR_NO_RESOURCE), 0, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ring->set_bpf_filter(ring, const_cast<char*>("tcp port 80")), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ring->enabled, 0);
  EXPECT_EQ(priv(ring)->filter_rules_set, 0) << "a later enable would assign no ports";
  EXPECT_EQ(sim->ntsim_assignment_count(), 0u);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // The id is 1, which shows that the failed attempt used no assignment id.
  EXPECT_EQ(ntpl_log().back(), "Assign[StreamId=1] = Port == 1 -> 0x00000000 id 1");
}

// Whatever a refused filter is refused for, the handle keeps its assignments.
struct RefusedCase {
  const char* filter;
  int result;
};

class NtRefusedFilterTest : public NtTest, public ::testing::WithParamInterface<RefusedCase> {};

// Builds "tcp src port 1 or tcp src port 2 ... or tcp src port n", which is one rule per port.
std::string single_port_rules(int count) {
  std::string filter;
  for (int i = 1; i <= count; i++) filter += (i > 1 ? " or tcp src port " : "tcp src port ") + std::to_string(i);
  return filter;
}

// Each case starts from an enabled handle holding one plain port assignment.
TEST_P(NtRefusedFilterTest, LeavesTheAssignmentsAsTheyWere) {
  tarvex* ring = open("nt:1");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  testing::internal::CaptureStdout();
  const int result = ring->set_bpf_filter(ring, const_cast<char*>(GetParam().filter));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, GetParam().result) << GetParam().filter;
  // The one log line is the plain port assignment made by enable.
  EXPECT_EQ(ntpl_log().size(), 1u) << "the refused filter told the adapter something";
  EXPECT_EQ(sim->ntsim_assignment_count(), 1u);
  EXPECT_EQ(priv(ring)->filter_rules_set, 0);
}

// Kept at namespace scope so the pointer from c_str() stays valid while the parameter list is
// used.
const std::string kSixtyFourRules = single_port_rules(64);

// Two refusal codes are tested: -1 for filters that cannot be parsed or expressed, and -4 for a
// port range and for 64 rules.
INSTANTIATE_TEST_SUITE_P(Filters, NtRefusedFilterTest,
                         ::testing::Values(RefusedCase{"no such primitive", -1},
                                           RefusedCase{"(tcp or udp) and port 53", -1},
                                           // the check refuses a conflicting merge before generation would
                                           RefusedCase{"src port 80 and src port 443", -1},
                                           // NTPL cannot drop what a negated primitive matches
                                           RefusedCase{"not host 10.0.0.1 and tcp", -1},
                                           RefusedCase{"not host 10.0.0.1", -1},
                                           RefusedCase{"tcp portrange 1000-2000", -4},
                                           RefusedCase{kSixtyFourRules.c_str(), -4}));

TEST_F(NtTest, SixtyThreeRulesAreAcceptedAndAllDeletedAtClose) {
  tarvex* ring = open("nt:1");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(ring->set_bpf_filter(ring, const_cast<char*>(single_port_rules(63).c_str())), 0);
  testing::internal::GetCapturedStdout();
  // 63 rules is the most that is accepted, one fewer than the 64 refused above.
  EXPECT_EQ(sim->ntsim_assignment_count(), 63u);
  close(ring);
  EXPECT_EQ(sim->ntsim_assignment_count(), 0u) << "assignments beyond the first 32 outlived the handle";
}

// Neither a stream handle nor a send-only handle has a configuration stream.
TEST_F(NtTest, HandlesWithoutConfigurationStreamSendNoNtplForAFilter) {
  ASSERT_EQ(sim->ntsim_ntpl("Assign[StreamId=3] = Port == 1"), 0);
  tarvex* stream = open("nt:stream3");
  ASSERT_NE(stream, nullptr);
  tarvex* sender = open("nt:1");
  ASSERT_NE(sender, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(sender, send_only_mode), 0);
  for (tarvex* ring : {stream, sender}) {
    // Called directly, the back end refuses the filter.
    EXPECT_EQ(ring->set_bpf_filter(ring, const_cast<char*>("tcp")), -1);
    // Through the core the filter then runs in user space.
    EXPECT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("tcp")), 0);
    EXPECT_EQ(ring->userspace_bpf, 1);
  }
  // The only log line is the test's own assignment, so neither handle sent anything.
  EXPECT_EQ(ntpl_log().size(), 1u);
}

TEST_F(NtTest, FilterTheAdapterTakesOnlyInPartFallsBackToThePortsAndUserSpace) {
  tarvex* ring = open("nt:1");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // A MAC address is no condition the NTPL text can carry: the rule cannot be written.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("tcp port 22 or ether src 02:00:00:00:00:09")), 0);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ring->userspace_bpf, 1) << "the core does not filter in user space";
  EXPECT_EQ(priv(ring)->filter_rules_set, 0);
  EXPECT_EQ(sim->ntsim_assignment_count(), 1u);
  // Id 4 shows that ids were used along the way, but the end state is a single plain port
  // assignment.
  EXPECT_EQ(ntpl_log().back(), "Assign[StreamId=1] = Port == 1 -> 0x00000000 id 4");
  const auto frame = test_frame(17, 5, 6, 1);
  // With the port assigned again, a UDP frame matching none of the filter reaches the stream, and
  // the filter runs in user space instead.
  EXPECT_EQ(sim->ntsim_inject_frame(1, frame.data(), frame.size(), 1), 1) << "the port no longer reaches the stream";
}

// ---- send -------------------------------------------------------------------------------------

TEST_F(NtTest, SendGoesToTheFirstPortWithTheTransmitBits) {
  // Ports 2 and 3 are both on the second adapter, and sends go to port 2.
  tarvex* ring = open("nt:2,3");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  const auto frame = test_frame(17, 1, 2, 7, 100);
  // Here send returns the frame length on success, not 0.
  ASSERT_EQ(tarvex_send(ring, reinterpret_cast<char*>(const_cast<uint8_t*>(frame.data())), frame.size(), 0),
            static_cast<int>(frame.size()));
  ASSERT_EQ(sim->ntsim_sent_count(), 1u);
  const uint8_t* data;
  uint32_t length, port;
  uint8_t byte10, byte11;
  ASSERT_EQ(sim->ntsim_sent_frame(0, &data, &length, &port, &byte10, &byte11), 0);
  EXPECT_EQ(std::vector<uint8_t>(data, data + length), frame);
  EXPECT_EQ(port, 2u);
  EXPECT_EQ(byte10 & 0x10, 0x10);
  EXPECT_EQ(byte11 & 0x40, 0x40);

  sim->ntsim_fail("NT_NetTxGet", static_cast<int>(NT_ERROR_NO_RESOURCE), 0, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tarvex_send(ring, reinterpret_cast<char*>(const_cast<uint8_t*>(frame.data())), frame.size(), 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("NT_NetTxGet(len=" + std::to_string(frame.size()) + ") failed: "));
  // After the failed NT_NetTxGet, no transmit buffer is left outstanding.
  EXPECT_EQ(sim->ntsim_buffers_out(), 0u);
}

// ---- statistics -------------------------------------------------------------------------------

TEST_F(NtTest, StatisticsCountTheStreamAndThePortDrops) {
  ASSERT_EQ(sim->ntsim_ntpl("Assign[StreamId=7] = Port == 3"), 0);
  tarvex* ports = open("nt:0,1");
  tarvex* stream = open("nt:stream7");
  ASSERT_NE(ports, nullptr);
  ASSERT_NE(stream, nullptr);
  // The fields are prefilled with 9, so seeing 0 for a handle that is not enabled proves that
  // stats writes them.
  tarvex_stat stats{9, 9, 9};
  EXPECT_EQ(tarvex_stats(ports, &stats), 0);
  EXPECT_EQ(stats.recv, 0u) << "a handle not enabled reports counters";
  ASSERT_EQ(tarvex_enable_ring(ports), 0);
  ASSERT_EQ(tarvex_enable_ring(stream), 0);

  sim->ntsim_set_stream_counters(0, 100, 50);
  sim->ntsim_set_stream_counters(7, 70, 7);
  sim->ntsim_set_port_drops(0, 3);
  sim->ntsim_set_port_drops(1, 4);
  sim->ntsim_set_port_drops(2, 1000);
  ASSERT_EQ(tarvex_stats(ports, &stats), 0);
  EXPECT_EQ(stats.recv, 100u);
  // For the ports handle, drop is 3 + 4 = 7, taken from its ports 0 and 1. Port 2's 1000 and
  // stream 0's second counter, 50, are not counted.
  EXPECT_EQ(stats.drop, 7u);
  ASSERT_EQ(tarvex_stats(stream, &stats), 0);
  EXPECT_EQ(stats.recv, 70u);
  // The stream handle's drop of 7 matches the second value set for stream 7.
  EXPECT_EQ(stats.drop, 7u);

  // A failed read reports the last values.
  sim->ntsim_set_stream_counters(0, 200, 0);
  sim->ntsim_fail("NT_StatRead", static_cast<int>(NT_ERROR_NO_RESOURCE), 0, 1);
  ASSERT_EQ(tarvex_stats(ports, &stats), 0);
  EXPECT_EQ(stats.recv, 100u);
  EXPECT_EQ(stats.drop, 7u);
}

TEST_F(NtTest, StreamHandleWithCapturePriorityReportsTheInlineDrops) {
  ASSERT_EQ(sim->ntsim_ntpl("Assign[StreamId=5] = Port == 3"), 0);
  tarvex* ring = open("nt:stream5");
  ASSERT_NE(ring, nullptr);
  setenv("TARVEX_PACKET_CAPTURE_PRIO", "10", 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  testing::internal::GetCapturedStderr();
  unsetenv("TARVEX_PACKET_CAPTURE_PRIO");
  sim->ntsim_set_inline_drops(42);
  sim->ntsim_set_stream_counters(5, 1, 99);
  u_char buffer[64];
  u_char* p = buffer;
  tarvex_pkthdr hdr{};
  // With no frame waiting, the receive returns 0 but still picks up the drop count.
  EXPECT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 0);  // the first receive reads the drops
  tarvex_stat stats{};
  ASSERT_EQ(tarvex_stats(ring, &stats), 0);
  // The 42 inline drops are reported, not the stream's second counter of 99.
  EXPECT_EQ(stats.drop, 42u);
}

// ---- device list and information -----------------------------------------------------------

struct DeviceEntry {
  std::string name, sn;
  int slot, bus, device, function, status;
  // The defaulted comparison lets a whole vector of entries be compared in one EXPECT.
  bool operator==(const DeviceEntry&) const = default;
};

std::vector<DeviceEntry> entries_of(tarvex_if_t* list) {
  std::vector<DeviceEntry> out;
  for (tarvex_if_t* e = list; e != nullptr; e = e->next) {
    EXPECT_STREQ(e->module, "napatech");
    // A null serial becomes the empty string.
    out.push_back({e->name, e->sn ? e->sn : "", e->bus_id.slot, e->bus_id.bus, e->bus_id.device, e->bus_id.function,
                   e->status});
  }
  return out;
}

TEST_F(NtTest, DeviceListNumbersThePortsOfAllAdapters) {
  sim->ntsim_add_adapter(2, NT_LINK_SPEED_10G, 0x01020304, "SN7", "NT200");
  sim->ntsim_add_adapter(1, NT_LINK_SPEED_10G, 0x00050001, "", "");
  sim->ntsim_set_link_state(1, NT_LINK_STATE_DOWN);
  tarvex_if_t* list = tarvex_nt_findalldevs();
  // Each byte of the bus value 0x01020304 becomes slot, bus, device and function in turn. The
  // serial and the second string are joined by a dash, and empty strings give an empty serial.
  // Port 1's link is down, so its status is 0. Ports are numbered across adapters, so the second
  // adapter's only port is nt:2.
  EXPECT_EQ(entries_of(list), (std::vector<DeviceEntry>{{"nt:0", "SN7-NT200", 1, 2, 3, 4, 1},
                                                         {"nt:1", "SN7-NT200", 1, 2, 3, 4, 0},
                                                         {"nt:2", "", 0, 5, 0, 1, 1}}));
  tarvex_freealldevs(list);
  EXPECT_EQ(sim->ntsim_open_streams("info"), 0);
  EXPECT_EQ(sim->ntsim_open_streams("stat"), 0);

  // A port that cannot be read is left out; the ports after it keep their numbers.
  // Reads: system, adapter 0, its extras, its port 0, ...
  sim->ntsim_fail("NT_InfoRead", static_cast<int>(NT_ERROR_NO_RESOURCE), 3, 1);
  testing::internal::CaptureStderr();
  list = tarvex_nt_findalldevs();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("NT_InfoRead(0) failed: "));
  std::vector<std::string> names;
  for (const DeviceEntry& e : entries_of(list)) names.push_back(e.name);
  // Port 0 is left out, and the ports after it keep their numbers.
  EXPECT_THAT(names, ElementsAre("nt:1", "nt:2"));
  tarvex_freealldevs(list);

  // The outputs are prefilled with 9, so the results shown come from the call.
  uint32_t adapters = 9, ports = 9;
  EXPECT_EQ(tarvex_nt_info(&adapters, &ports), 0);
  EXPECT_EQ(adapters, 2u);
  EXPECT_EQ(ports, 3u);
}

TEST_F(NtTest, DeviceListReadFailures) {
  sim->ntsim_fail("NT_StatRead", static_cast<int>(NT_ERROR_NO_RESOURCE), 0, 1);
  testing::internal::CaptureStderr();
  // A failed NT_StatRead makes the whole device list fail, not just one entry.
  EXPECT_EQ(tarvex_nt_findalldevs(), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("NT_StatRead() failed: "));
  sim->ntsim_fail("NT_InfoOpen", static_cast<int>(NT_ERROR_NO_RESOURCE), 0, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tarvex_nt_findalldevs(), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("NT_InfoOpen() failed: "));
  // After either failure, no stat or info stream is left open.
  EXPECT_EQ(sim->ntsim_open_streams("stat"), 0);
  EXPECT_EQ(sim->ntsim_open_streams("info"), 0);
}

}  // namespace
}  // namespace nt_test

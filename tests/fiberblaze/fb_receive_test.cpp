// The Fiberblaze back end's names, open, filters, error handler, device list and receive paths,
// against the library stand-in at its fixed path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fb_internal.h"
#include "fb_records.h"
#include "fb_test_api.h"
#include "fb_test_support.h"
#include "frames.h"
#include "operation_tables.h"
#include "tarvex_backend.h"
#include "tarvex_utils.h"

namespace tvx::testing {
namespace {

using ::testing::HasSubstr;

// ---- names ------------------------------------------------------------------------------

struct NameCase {
  // The device name after the fbcard: prefix, as "card:ring buffer".
  const char* text;
  bool ok;
  // The number before the colon.
  int card_id;
  // The whole text after the colon.
  const char* prb_name;
  // The trailing digits of the ring buffer name, held at 2147483647 when they overflow, as with
  // a99999999999999999.
  int prb_id;
  // The leading digits of the ring buffer name, or 0 when it starts with a letter. For example,
  // 12abc7 gives port 12 and ring buffer number 7, and 3 gives 3 for both.
  int tx_port;
};

TEST(FbNames, DeviceNamesGiveCardRingBufferAndPort) {
  // 31 characters is the longest ring buffer name parse_device_name accepts, and 32 the shortest
  // it refuses.
  const std::string longest(31, 'r');
  const std::string too_long(32, 'r');
  const std::string longest_name = "0:" + longest, too_long_name = "0:" + too_long;
  // The refused texts have no colon, a letter as card number, an empty name, no text at all, a
  // name one byte too long, or a space inside the name.
  const NameCase cases[] = {
      {"0:a00", true, 0, "a00", 0, 0},
      {"1:b12", true, 1, "b12", 12, 0},
      {"0:3", true, 0, "3", 3, 3},
      {"2:12abc7", true, 2, "12abc7", 7, 12},
      {"0:a99999999999999999", true, 0, "a99999999999999999", 2147483647, 0},
      {longest_name.c_str(), true, 0, longest.c_str(), 0, 0},
      {"0", false, 0, "", 0, 0},
      {"x:a00", false, 0, "", 0, 0},
      {"0:", false, 0, "", 0, 0},
      {"", false, 0, "", 0, 0},
      {too_long_name.c_str(), false, 0, "", 0, 0},
      {"0:a00 a01", false, 0, "", 0, 0},
  };
  for (const NameCase& c : cases) {
    fb::DeviceName name;
    ASSERT_EQ(fb::parse_device_name(c.text, &name), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(name.card_id, c.card_id) << c.text;
    EXPECT_STREQ(name.prb_name, c.prb_name) << c.text;
    EXPECT_EQ(name.prb_id, c.prb_id) << c.text;
    EXPECT_EQ(name.tx_port, c.tx_port) << c.text;
  }
  // A null text is refused, even with no output to fill.
  EXPECT_FALSE(fb::parse_device_name(nullptr, nullptr));
}

TEST(FbNames, ListNamesFitAndHandleShortCardNames) {
  struct {
    const char* card;
    int index;
    const char* prb;
    const char* expected;
  } cases[] = {
      {"fbcard0", 0, "a00", "fbcard:0:a00"},
      {"fbcard12", 12, "ring_buffer_with_a_long_name", "fbcard:12:ring_buffer_with_a_long_name"},
      {"fb", 3, "a00", "fbcard:3:a00"},
      {"fbcard", 1, "b", "fbcard:1:b"},
      {"", 2, "a", "fbcard:2:a"},
      {nullptr, 4, "a", "fbcard:4:a"},
  };
  for (const auto& c : cases) {
    // The number comes from the index argument, not from the card name. Short, empty and null card
    // names therefore still give a whole name.
    char* name = fb::list_device_name(c.card, c.index, c.prb);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.expected);
    free(name);
  }
}

// ---- records ----------------------------------------------------------------------------

TEST(FbRecords, BulkHeaderSizeFollowsTheFormatFlags) {
  struct {
    uint8_t byte1;
    uint16_t flags;
    // Sizes follow the table below, not a formula. Flag bits 0x0010 to 0x0060 give 6, 18, 18, 22,
    // 26 and 30, and 0x0070 gives 0. Bit 0x0004 takes precedence, giving 12, or 24 when byte 1 has
    // 0x20 set: 0x0034 gives 24.
    uint32_t size;
  } cases[] = {
      {0x00, 0x0000, 14}, {0x00, 0x0010, 6},  {0x00, 0x0020, 18}, {0x00, 0x0030, 18}, {0x00, 0x0040, 22},
      {0x00, 0x0050, 26}, {0x00, 0x0060, 30}, {0x00, 0x0070, 0},  {0x20, 0x0004, 24}, {0x00, 0x0004, 12},
      {0x40, 0x0004, 12}, {0x3F, 0x0034, 24},
  };
  for (const auto& c : cases) {
    // Only byte 1 and the flags at byte 2 are set, the flags copied in host byte order.
    uint8_t bulk[4] = {0, c.byte1, 0, 0};
    memcpy(bulk + 2, &c.flags, 2);
    EXPECT_EQ(fb::bulk_header_size(bulk), c.size) << std::hex << "flags 0x" << c.flags << " byte 0x" << int(c.byte1);
  }
}

// A bulk record with the format flags (and byte 1) given, then the packets as 16-byte records;
// the data length stated may differ from the data by `data_length_delta`. Headers of at least 12
// bytes only.
struct BulkPacket {
  uint32_t sec, nsec;
  std::vector<uint8_t> bytes;
};
std::vector<uint8_t> bulk_record(const std::vector<BulkPacket>& packets, uint16_t flags = 0x0030, uint8_t byte1 = 0,
                                 int32_t data_length_delta = 0) {
  // 32 zero bytes are more than the largest header size (30) in the table. The record is then cut
  // to the size its flags give.
  std::vector<uint8_t> record(32, 0);
  record[1] = byte1;
  memcpy(&record[2], &flags, 2);
  record.resize(fb::bulk_header_size(record.data()));
  std::vector<uint8_t> data;
  for (const BulkPacket& p : packets) {
    // Each packet is preceded by a 16-byte header: seconds, nanoseconds, payload length and a
    // zero.
    fb_bulk_packet_header h{p.sec, p.nsec, static_cast<uint32_t>(p.bytes.size()), 0};
    const auto* raw = reinterpret_cast<const uint8_t*>(&h);
    data.insert(data.end(), raw, raw + sizeof(h));
    data.insert(data.end(), p.bytes.begin(), p.bytes.end());
  }
  // The stated length can be made to differ from the bytes that follow, to build bulks that
  // misstate their size.
  const uint32_t length = static_cast<uint32_t>(data.size()) + data_length_delta;
  const uint32_t count = static_cast<uint32_t>(packets.size());
  // The data length goes at byte 4 and the packet count at byte 8, both in host order.
  memcpy(&record[4], &length, 4);
  memcpy(&record[8], &count, 4);
  record.insert(record.end(), data.begin(), data.end());
  return record;
}

// ---- open -------------------------------------------------------------------------------

using FbOpen = FbTest;

TEST_F(FbOpen, OpensTheCardNamedByTheDevice) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  auto* p = static_cast<tarvex_fb_priv*>(ring->priv_data);
  EXPECT_EQ(p->card_id, 0);
  EXPECT_STREQ(p->prb_name, "a00");
  EXPECT_EQ(sim().fbsim_open_cards(), 1);
  EXPECT_EQ(sim().fbsim_error_handlers(), 1);
  EXPECT_EQ(ring->poll_duration, 500);
  EXPECT_GE(ring->fd, 0);
  EXPECT_EQ(ring->device_id, -1) << "the bound-device index is -1";
  // Poll reports the handle ready at once, with nothing injected.
  EXPECT_EQ(tarvex_poll(ring, 10), 1);
  EXPECT_EQ(ring->recv_chunk, nullptr) << "packet mode has no chunk receive";

  tarvex* second = open("fbcard:0:a01", TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(second, nullptr);
  // The second open does not register the error handler again: the count stays 1 across handles in
  // one process.
  EXPECT_EQ(sim().fbsim_error_handlers(), 1) << "the handler is registered once per process";
  // A chunk-mode handle receives single packets through the chunk-packet function, and has a chunk
  // receive as well.
  EXPECT_EQ(second->recv, &tarvex_fb_recv_chunk_pkt);
  EXPECT_EQ(second->recv_chunk, &tarvex_fb_recv_chunk);
}

// Open chooses the table of the mode the flags ask for, and nothing edits it afterwards.
TEST_F(FbOpen, EveryHandleCarriesOneWholeTableOfItsMode) {
  struct Case {
    const char* device;
    uint32_t flags;
    socket_mode mode;
    const char* table;
  } cases[] = {
      {"fbcard:0:a00", 0, recv_only_mode, "packet"},
      {"fbcard:0:a01", TARVEX_OPEN_CHUNK_MODE, recv_only_mode, "chunk"},
      {"fbcard:0:a00", 0, send_and_recv_mode, "packet"},
      {"fbcard:0:0", 0, send_only_mode, "packet"},
  };
  // Each table is paired with a label, so that ops_table_of can report which one a handle carries.
  const auto tables = {NamedOps{"packet", &tvx::fb::testing::packet_mode_ops()},
                       NamedOps{"chunk", &tvx::fb::testing::chunk_mode_ops()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " flags " + std::to_string(c.flags) + " mode " + std::to_string(c.mode));
    tarvex* ring = open(c.device, c.flags);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ops_table_of(ring, tables), c.table) << "after open";
    // Setting the mode and enabling the handle must leave its table as open chose it, even for a
    // send-only handle.
    ASSERT_EQ(tarvex_set_socket_mode(ring, c.mode), 0);
    ASSERT_EQ(tarvex_enable_ring(ring), 0);
    EXPECT_EQ(ops_table_of(ring, tables), c.table) << "after enable";
    close(ring);
  }
}

TEST_F(FbOpen, BadNamesAndMissingCardsFailWithTheirMessages) {
  // A missing ring buffer part, a non-numeric card and a name over the length limit all print the
  // same format help.
  for (const char* name : {"fbcard:0", "fbcard:x:a00", "fbcard:0:a0000000000000000000000000000000000"}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open(name), nullptr) << name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[FB] Invalid card name format.")) << name;
    EXPECT_THAT(err, HasSubstr("[FB] RX Use fbcard:<card_id>:<group name and prb/ring id>. Example: fbcard:0:a00"));
    EXPECT_THAT(err, HasSubstr("[FB] TX Use fbcard:<card_id>:<port id>. Example:  fbcard:0:0"));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open("fbcard:7:a00"), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[FB] Unable to open card fbcard7\n"));
  EXPECT_EQ(sim().fbsim_open_cards(), 0);
}

TEST_F(FbOpen, SmallOperations) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  int index = 5;
  // The bound-device index is written as -1, and the address call leaves the caller's bytes as
  // they were.
  EXPECT_EQ(tarvex_get_bound_device_ifindex(ring, &index), 0);
  EXPECT_EQ(index, -1);
  u_char mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(tarvex_get_bound_device_address(ring, mac), 0);
  EXPECT_EQ(mac[0], 1) << "no address is written";
  // Only the receive direction is accepted; transmit-only is refused with -1 and leaves the
  // direction unchanged.
  EXPECT_EQ(tarvex_set_direction(ring, tx_only_direction), -1);
  EXPECT_EQ(tarvex_set_direction(ring, rx_only_direction), 0);
  EXPECT_EQ(ring->direction, rx_only_direction);
  int cards = 0, ports = 0;
  EXPECT_EQ(tarvex_fb_info(&cards, &ports), 0);
  EXPECT_EQ(cards, 1);
  EXPECT_EQ(ports, 2);
}

// ---- error handler ----------------------------------------------------------------------

TEST(FbErrorHandler, PrintsEveryLabelAndNeverExits) {
  struct {
    int severity;
    const char* line;
  } cases[] = {
      {0, "[FB] No error 1: t\n"},      {1, "[FB] Informational 1: t\n"}, {2, "[FB] Warning 1: t\n"},
      {3, "[FB] Error 1: t\n"},         {4, "[FB] Fatal error 1: t\n"},   {5, "[FB] Unknown severity 1: t\n"},
      {-1, "[FB] Unknown severity 1: t\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The handler returns 0 for every severity; values outside 0 to 4 print as unknown.
    EXPECT_EQ(DefaultFBErrorHandler(c.severity, 1, "t"), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
  // Cleared so that the error and fatal severities raised here do not carry into later tests.
  fb::clear_severe_error();
}

using FbErrors = FbTest;

TEST_F(FbErrors, WarningGoesOnAndAnErrorEndsOnlyTheHandle) {
  tarvex* ring = open_enabled("fbcard:0:a00", send_and_recv_mode);
  ASSERT_NE(ring, nullptr);
  const frames::Bytes frame = frames::udp(60);
  // One packet waits in the ring before the warning is raised.
  sim().fbsim_inject_packet(0, "a00", frame.data(), 60, 1, 0);

  sim().fbsim_raise_error("FBGetNextPacketFromPRB", FB_SEVERITY_WARNING, 12, "ring almost full");
  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  ::testing::internal::CaptureStderr();
  // The warning uses up this receive: it returns 0 after printing, and the packet comes on the
  // next call.
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[FB] Warning 12: ring almost full\n");
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1) << "a warning leaves the handle working";

  sim().fbsim_raise_error("FBGetNextPacketFromPRB", FB_SEVERITY_ERROR, 99, "DMA stalled");
  ::testing::internal::CaptureStderr();
  // At error severity the receive returns -1, unlike the 0 of an empty ring.
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), -1) << "an error is no empty ring";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[FB] Error 99: DMA stalled\n");
  sim().fbsim_inject_packet(0, "a00", frame.data(), 60, 1, 0);
  // With a new packet waiting, receive and send still fail on this handle.
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), -1) << "the handle stays failed";
  EXPECT_EQ(tarvex_send(ring, (char*)frame.data(), 60, 0), -1);

  tarvex* other = open_enabled("fbcard:0:a01", recv_only_mode);
  ASSERT_NE(other, nullptr) << "other handles go on";
  // A handle opened after the error receives normally; its empty ring gives 0.
  EXPECT_EQ(tarvex_recv(other, &pkt, 0, &hdr, 0), 0);
}

TEST_F(FbErrors, FatalErrorDuringEnableFailsTheEnable) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(ring, recv_only_mode), 0);
  // A fatal error tied to the capture start must fail the enable.
  sim().fbsim_raise_error("FBStartPRBCapture", FB_SEVERITY_FATAL, 1, "FPGA gone");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tarvex_enable_ring(ring), -1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(sim().fbsim_prb_acquired(0, "a00")) << "the failed enable gives its ring buffer back";
}

// ---- filters ----------------------------------------------------------------------------

using FbFilter = FbTest;

TEST_F(FbFilter, TextsReachTheCardAsItsOwnOrGeneratedFilters) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  std::string many_hosts = "host 10.0.0.1";
  // 39 hosts joined with "or", a text the back end refuses with -1.
  for (int i = 2; i < 40; i++) many_hosts += " or host 10.0.0." + std::to_string(i);
  struct {
    std::string text;
    int result;
    const char* expression;  // what FBCreateFilter got, NULL when it was not called
  } cases[] = {
      {"fbcard:ip.protocol = 17", 0, "ip.protocol = 17"},
      {"tcp dst port 80", 0, "((ip.protocol = 6) and (tcp.dst = 80))"},
      {"host 10.0.0.1", 0, "((ip.src = 10.0.0.1/32) or (ip.dst = 10.0.0.1/32))"},
      {"tcp src portrange 1000-2000", 0, "((ip.protocol = 6) and (tcp.src > 999 and tcp.src < 2001))"},
      {"(tcp or udp) and port 53", -1, nullptr},
      {"not a filter ((", -1, nullptr},
      {"tcp and tcp port 80", -1, nullptr},  // the constraint check already meets the conflict
      {"not host 10.0.0.1 and tcp", -1, nullptr},  // the text has no rule that drops
      {many_hosts, -1, nullptr},
  };
  for (const auto& c : cases) {
    const std::string before = sim().fbsim_last_filter_expression();
    ::testing::internal::CaptureStdout();  // the rule generator's diagnostics
    const int result = tarvex_fb_set_bpf_filter(ring, const_cast<char*>(c.text.c_str()));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result) << c.text;
    if (c.expression != nullptr)
      EXPECT_STREQ(sim().fbsim_last_filter_expression(), c.expression) << c.text;
    else
      EXPECT_EQ(sim().fbsim_last_filter_expression(), before) << c.text << ": nothing goes to the card";
    // One filter stays live: each accepted one replaces the one before, and a refused text leaves
    // it in place.
    EXPECT_EQ(sim().fbsim_live_filters(), 1) << c.text << ": one filter, the last accepted";
  }

  sim().fbsim_refuse_filters(1);
  EXPECT_EQ(tarvex_fb_set_bpf_filter(ring, const_cast<char*>("fbcard:bogus")), -2);
  EXPECT_EQ(tarvex_fb_set_bpf_filter(ring, const_cast<char*>("udp")), -4);
  EXPECT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("udp")), -4) << "hard errors reach the caller";
  sim().fbsim_refuse_filters(0);
  // The back end's -1 for a text the card cannot express turns into success here, with filtering
  // done in user space.
  EXPECT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("(tcp or udp) and port 53")), 0);
  EXPECT_EQ(ring->userspace_bpf, 1) << "what the card cannot express runs in user space";
}

TEST_F(FbFilter, SendOnlyHandlesRefuseEveryFilter) {
  tarvex* ring = open("fbcard:0:0");
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_socket_mode(ring, send_only_mode), 0);
  for (const char* text : {"fbcard:ip.protocol = 6", "udp"})
    EXPECT_EQ(tarvex_fb_set_bpf_filter(ring, const_cast<char*>(text)), -1) << text;
  EXPECT_EQ(sim().fbsim_live_filters(), 0);
}

TEST_F(FbFilter, EnableConnectsAndALaterFilterReplacesTheRunningOne) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  // The filter is set before enable, and enable connects it to the ring buffer.
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("udp")), 0);
  ASSERT_EQ(tarvex_set_socket_mode(ring, recv_only_mode), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // "udp" reaches the card as a protocol-17 test.
  EXPECT_STREQ(sim().fbsim_prb_filter(0, "a00"), "(ip.protocol = 17)");
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("fbcard:ip.protocol = 6")), 0);
  EXPECT_STREQ(sim().fbsim_prb_filter(0, "a00"), "ip.protocol = 6") << "connected at once";
  EXPECT_EQ(sim().fbsim_live_filters(), 1) << "the replaced filter is deleted";
  close(ring);
  EXPECT_EQ(sim().fbsim_live_filters(), 0);
}

TEST_F(FbFilter, FilterSetBeforeTheModeBecameSendOnlyIsReleased) {
  tarvex* ring = open("fbcard:0:0");
  ASSERT_NE(ring, nullptr);
  // Accepted while the mode is still unset; making the handle send-only afterwards must not keep
  // it alive on the card.
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("fbcard:x")), 0);
  ASSERT_EQ(tarvex_set_socket_mode(ring, send_only_mode), 0);
  close(ring);
  EXPECT_EQ(sim().fbsim_live_filters(), 0);
}

// ---- packet receive ---------------------------------------------------------------------

using FbReceive = FbTest;

TEST_F(FbReceive, PacketsArriveWithTheirHeaderInBothModes) {
  // Capture length 100 on a receive-only handle in packet mode.
  tarvex* ring = open_enabled("fbcard:0:a00", recv_only_mode, 0, 100);
  ASSERT_NE(ring, nullptr);
  // Packet mode sets ring buffer format 0 and leaves sending of received packets off; chunk mode
  // sets format 5.
  EXPECT_EQ(sim().fbsim_prb_packet_format(0, "a00"), 0);
  EXPECT_EQ(ring->tx.enabled_rx_packet_send, 0);
  const frames::Bytes frame = frames::udp(150);
  // Two packets stamped in seconds and nanoseconds.
  sim().fbsim_inject_packet(0, "a00", frame.data(), 150, 1700000000, 123456789);
  sim().fbsim_inject_packet(0, "a00", frame.data(), 150, 1700000001, 999);

  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  EXPECT_EQ(0, memcmp(pkt, frame.data(), 100));
  EXPECT_EQ(hdr.len, 150u);
  EXPECT_EQ(hdr.caplen, 100u) << "cut to the handle's capture length";
  EXPECT_EQ(hdr.ts.tv_sec, 1700000000);
  // Microseconds are nanoseconds divided by 1000 and truncated: 123456789 gives 123456.
  EXPECT_EQ(hdr.ts.tv_usec, 123456);
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns, 1700000000123456789ull);
  EXPECT_EQ(hdr.extended_hdr.rx_direction, 1);
  EXPECT_EQ(hdr.extended_hdr.if_index, 0);
  EXPECT_EQ(sim().fbsim_records_held(), 1u) << "a zero-copy packet stays held until the next receive";

  u_char copy[80];
  memset(copy, 0xEE, sizeof(copy));
  u_char* into = copy;
  hdr = {};
  // A buffer and a length of 64 make the receive copy into the buffer instead of handing out a
  // pointer, cutting the packet to 64 bytes.
  ASSERT_EQ(tarvex_recv(ring, &into, 64, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 64u);
  EXPECT_EQ(0, memcmp(copy, frame.data(), 64));
  EXPECT_EQ(std::vector<u_char>(copy + 64, copy + 80), std::vector<u_char>(16, 0xEE)) << "copied past the buffer";
  EXPECT_EQ(hdr.extended_hdr.parsed_pkt.l3_proto, 17) << "a copied packet is parsed";
  EXPECT_NE(hdr.extended_hdr.pkt_hash, 0u);
  EXPECT_EQ(sim().fbsim_records_held(), 1u);

  // With the ring empty the receive returns 0, and the record held from the last packet is
  // released.
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 0) << "no record: nothing received";
  EXPECT_EQ(sim().fbsim_records_held(), 0u);
  tarvex_stat st{};
  EXPECT_EQ(tarvex_stats(ring, &st), 0);
  EXPECT_EQ(st.recv, 2u);
  EXPECT_EQ(st.drop, 0u) << "an empty ring is no damaged record";
}

TEST_F(FbReceive, ControlRecordsCountDropsOnRingBufferZeroOnly) {
  tarvex* a00 = open_enabled("fbcard:0:a00", recv_only_mode);
  tarvex* a01 = open_enabled("fbcard:0:a01", recv_only_mode);
  ASSERT_NE(a00, nullptr);
  ASSERT_NE(a01, nullptr);
  const frames::Bytes frame = frames::udp(60);
  for (const char* prb : {"a00", "a01"}) {
    // Each ring buffer gets a drop report of 5, a control record, a packet, and a card drop
    // counter of 7.
    sim().fbsim_inject_control(0, prb, FB_FLAG_DROP_REPORT, 5);
    sim().fbsim_inject_control(0, prb, FB_FLAG_CONTROL, 1000);
    sim().fbsim_inject_packet(0, prb, frame.data(), 60, 1, 0);
    sim().fbsim_set_prb_dropped(0, prb, 7);
  }
  for (tarvex* ring : {a00, a01}) {
    u_char* pkt = nullptr;
    tarvex_pkthdr hdr{};
    // Without waiting, each control record ends its own receive with 0, and the third call gets
    // the packet.
    EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 0) << "a control record ends a receive that does not wait";
    EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 0);
    EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  }
  tarvex_stat st{};
  tarvex_stats(a00, &st);
  EXPECT_EQ(st.drop, 12u) << "the card's 7 and the drop report's 5";
  tarvex_stats(a01, &st);
  EXPECT_EQ(st.drop, 7u) << "drop reports count on ring buffer 0 only";
}

TEST_F(FbReceive, WaitingReceiveSkipsControlRecordsAndStopsAtABreak) {
  tarvex* ring = open_enabled("fbcard:0:a00", recv_only_mode);
  ASSERT_NE(ring, nullptr);
  const frames::Bytes frame = frames::udp(60);
  // A control record ahead of the packet; with waiting on (last argument 1), the receive passes it
  // and returns the packet.
  sim().fbsim_inject_control(0, "a00", FB_FLAG_CONTROL, 0);
  sim().fbsim_inject_packet(0, "a00", frame.data(), 60, 1, 0);
  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 1), 1);

  // After 50 ms a second thread breaks the receive that is waiting on the empty ring.
  std::thread breaker([ring] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tarvex_breakloop(ring);
  });
  errno = 0;
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 1), 0);
  // A broken wait returns 0 with errno EINTR, and the break flag is reset so the next receive
  // waits again.
  EXPECT_EQ(errno, EINTR);
  breaker.join();
  EXPECT_EQ(ring->break_recv_loop, 0);
}

TEST_F(FbReceive, RecordsShorterThanTheyClaimAreDroppedNotRead) {
  tarvex* ring = open_enabled("fbcard:0:a01", recv_only_mode);
  ASSERT_NE(ring, nullptr);
  std::vector<uint8_t> cut(FB_PACKET_RECORD_HEADER + 20, 0xAB);
  // The header's first field is set to 100 while only 20 bytes follow it.
  fb_record_header h{100, 0, 1, 0, 0};
  memcpy(cut.data(), &h, FB_PACKET_RECORD_HEADER);
  sim().fbsim_inject_record(0, "a01", cut.data(), static_cast<uint32_t>(cut.size()));
  // A second damaged record of only three bytes.
  const uint8_t tiny[3] = {1, 2, 3};
  sim().fbsim_inject_record(0, "a01", tiny, sizeof(tiny));
  const frames::Bytes frame = frames::udp(60);
  sim().fbsim_inject_packet(0, "a01", frame.data(), 60, 1, 0);
  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 1), 1);
  EXPECT_EQ(hdr.len, 60u);
  tarvex_stat st{};
  tarvex_stats(ring, &st);
  // Both damaged records count as drops; only the packet after them is received.
  EXPECT_EQ(st.drop, 2u);
  EXPECT_EQ(st.recv, 1u);
}

TEST_F(FbReceive, LoopOnAHandleWithoutRingBufferEndsWithAnError) {
  tarvex* ring = open("fbcard:0:a00");
  ASSERT_NE(ring, nullptr);
  // A loop on a handle that was never enabled ends with TARVEX_ERR_NOT_ENABLED.
  EXPECT_EQ(tarvex_loop(ring, [](const tarvex_pkthdr*, const u_char*, const u_char*) {}, nullptr, 1),
            TARVEX_ERR_NOT_ENABLED);
}

// ---- bulks ------------------------------------------------------------------------------

using FbBulk = FbTest;

// Bytes count up from first, so each packet's first byte identifies it in the checks.
std::vector<uint8_t> payload(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST_F(FbBulk, ChunkReceiveHandsOutTheBulkDataAfterItsHeader) {
  tarvex* ring = open_enabled("fbcard:0:a00", recv_only_mode, TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  // Chunk mode sets ring buffer format 5 and these five bulk packing values.
  EXPECT_EQ(sim().fbsim_prb_packet_format(0, "a00"), 5);
  int packing[5];
  sim().fbsim_prb_bulk_packing(0, "a00", packing);
  EXPECT_EQ(std::vector<int>(packing, packing + 5), (std::vector<int>{1, 6, 0, 0, 3}));

  struct {
    uint16_t flags;
    uint8_t byte1;
    uint32_t header;
  } cases[] = {{0x0030, 0, 18}, {0x0004, 0x20, 24}, {0x0004, 0, 12}, {0x0000, 0, 14}, {0x0060, 0, 30}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bulk = bulk_record({{1, 2, payload(10, 1)}, {3, 4, payload(20, 2)}}, c.flags, c.byte1);
    sim().fbsim_inject_record(0, "a00", bulk.data(), static_cast<uint32_t>(bulk.size()));
    void* chunk = nullptr;
    tarvex_chunk_info info{};
    ASSERT_EQ(tarvex_recv_chunk(ring, &chunk, &info, 0), 1);
    // The chunk is the bulk data after its header: two 16-byte packet headers plus 10 + 20 payload
    // bytes, 62 in all.
    EXPECT_EQ(info.length, 2 * 16u + 30u);
    EXPECT_EQ(info.type, PCAP_NSEC_CHUNK);
    // Byte 8 is the low byte of the first packet's length field (10), so the chunk starts right
    // after the bulk header, whatever its size.
    EXPECT_EQ(static_cast<const uint8_t*>(chunk)[8], 10) << "header of " << c.header << " bytes skipped";
  }
  tarvex_stat st{};
  tarvex_stats(ring, &st);
  // Five bulks of two packets each make 10 received.
  EXPECT_EQ(st.recv, 10u) << "a bulk counts its packets when fetched";
}

TEST_F(FbBulk, PacketReceiveWalksABulkThenFetchesTheNext) {
  tarvex* ring = open_enabled("fbcard:0:a00", recv_only_mode, TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  std::vector<uint8_t> first =
      bulk_record({{10, 1000, payload(60, 0)}, {11, 2000, payload(70, 1)}, {12, 3000, payload(80, 2)}});
  std::vector<uint8_t> second = bulk_record({{20, 0, payload(90, 3)}});
  // A drop report of 4 ahead of the bulks; the waiting receive passes over it and counts it.
  sim().fbsim_inject_control(0, "a00", FB_FLAG_DROP_REPORT, 4);
  sim().fbsim_inject_record(0, "a00", first.data(), static_cast<uint32_t>(first.size()));
  sim().fbsim_inject_record(0, "a00", second.data(), static_cast<uint32_t>(second.size()));

  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 1), 1);
  tarvex_stat st{};
  tarvex_stats(ring, &st);
  // Fetching the first bulk counts all 3 of its packets at once.
  EXPECT_EQ(st.recv, 3u);
  EXPECT_EQ(st.drop, 4u);
  EXPECT_EQ(hdr.caplen, 60u);
  EXPECT_EQ(hdr.len, 60u);
  EXPECT_EQ(hdr.ts.tv_sec, 10);
  // 1000 ns truncates to 1 µs.
  EXPECT_EQ(hdr.ts.tv_usec, 1);
  EXPECT_EQ(pkt[0], 0);
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 70u);
  u_char copy[32];
  u_char* into = copy;
  // Copying into 32 bytes cuts the third packet, of 80 bytes, to 32; its first byte, 2, shows
  // which packet it is.
  EXPECT_EQ(tarvex_recv(ring, &into, sizeof(copy), &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 32u);
  EXPECT_EQ(copy[0], 2);
  tarvex_stats(ring, &st);
  EXPECT_EQ(st.recv, 3u) << "walking does not fetch";
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 90u) << "the fourth receive fetches the next bulk";
  EXPECT_EQ(hdr.ts.tv_sec, 20);
  tarvex_stats(ring, &st);
  EXPECT_EQ(st.recv, 4u);
  // Both bulks are used up, so the empty ring gives 0.
  EXPECT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 0);
}

TEST_F(FbBulk, EmptyCutAndOversizedBulksAreSkipped) {
  tarvex* ring = open_enabled("fbcard:0:a01", recv_only_mode, TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  std::vector<uint8_t> empty = bulk_record({});
  // The last record claims more bytes than the bulk holds.
  std::vector<uint8_t> cut = bulk_record({{1, 0, payload(10, 5)}, {2, 0, payload(40, 6)}}, 0x0030, 0, -20);
  cut.resize(cut.size() - 20);
  // A bulk whose data length runs past the record.
  std::vector<uint8_t> oversized = bulk_record({{3, 0, payload(10, 7)}}, 0x0030, 0, 1000);
  std::vector<uint8_t> good = bulk_record({{4, 0, payload(10, 8)}});
  for (auto* b : {&empty, &cut, &oversized, &good})
    sim().fbsim_inject_record(0, "a01", b->data(), static_cast<uint32_t>(b->size()));

  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 1), 1);
  // The empty bulk gives nothing, and the cut bulk's first packet is still delivered.
  EXPECT_EQ(pkt[0], 5);
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 1), 1);
  EXPECT_EQ(pkt[0], 8) << "the cut record and the oversized bulk are skipped";
  tarvex_stat st{};
  tarvex_stats(ring, &st);
  EXPECT_EQ(st.drop, 2u) << "one cut record, one damaged bulk";
}

TEST_F(FbBulk, ChunkReceiveDuringAWalkLeavesTheWalkedBulkHeld) {
  tarvex* ring = open_enabled("fbcard:0:a00", recv_only_mode, TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  std::vector<uint8_t> first = bulk_record({{1, 0, payload(50, 10)}, {2, 0, payload(50, 20)}});
  std::vector<uint8_t> second = bulk_record({{3, 0, payload(50, 30)}});
  std::vector<uint8_t> third = bulk_record({{4, 0, payload(50, 40)}});
  for (auto* b : {&first, &second, &third})
    sim().fbsim_inject_record(0, "a00", b->data(), static_cast<uint32_t>(b->size()));

  u_char* pkt = nullptr;
  tarvex_pkthdr hdr{};
  // Fetches the first bulk and hands out its first packet.
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  EXPECT_EQ(pkt[0], 10);
  void* chunk = nullptr;
  tarvex_chunk_info info{};
  // The chunk receive fetches the second bulk. Byte 16 is its packet's first payload byte, after
  // the 16-byte packet header.
  ASSERT_EQ(tarvex_recv_chunk(ring, &chunk, &info, 0), 1);
  EXPECT_EQ(static_cast<const uint8_t*>(chunk)[16], 30);
  EXPECT_EQ(sim().fbsim_records_held(), 2u) << "the walked bulk and the fetched chunk";
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  EXPECT_EQ(pkt[0], 20) << "the walk goes on in memory still held";
  ASSERT_EQ(tarvex_recv(ring, &pkt, 0, &hdr, 0), 1);
  // Once the walked bulk ends, the next fetch takes the third bulk, since the second went out as a
  // chunk.
  EXPECT_EQ(pkt[0], 40);
}

// ---- device list ------------------------------------------------------------------------

using FbDevices = FbTest;

TEST_F(FbDevices, ListsEveryRingBufferAndConfiguresBareCards) {
  // Two cards next to card 0: one with an empty serial number and a parseable bus address, one
  // with a short name and an unparseable address.
  sim().fbsim_add_card("fbcard1", "", "0000:81-00.1", 0);
  sim().fbsim_add_card("fb", "SN-SHORT", "bad address", 1);
  tarvex_if_t* list = tarvex_fb_findalldevs();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  for (tarvex_if_t* d = list; d != nullptr; d = d->next) {
    names.push_back(d->name);
    EXPECT_STREQ(d->module, "fiberblaze");
  }
  // Three ring buffers per card, in card order. Names use the card's index, not its own name, so
  // "fb" still lists as card 2.
  EXPECT_EQ(names, (std::vector<std::string>{"fbcard:0:a00", "fbcard:0:a01", "fbcard:0:b12", "fbcard:1:a00",
                                             "fbcard:1:a01", "fbcard:1:b12", "fbcard:2:a00", "fbcard:2:a01",
                                             "fbcard:2:b12"}));
  EXPECT_STREQ(list->sn, "FB0001");
  EXPECT_EQ(list->bus_id.slot, 0);
  EXPECT_EQ(list->bus_id.bus, 3);
  EXPECT_EQ(list->bus_id.device, 0);
  EXPECT_EQ(list->bus_id.function, 0);
  // The fourth entry is card 1's first ring buffer, after card 0's three.
  const tarvex_if_t* card1 = list->next->next->next;
  EXPECT_EQ(card1->sn, nullptr) << "an empty serial number is left out";
  // "0000:81-00.1" gives bus 0x81 and function 1.
  EXPECT_EQ(card1->bus_id.bus, 0x81);
  EXPECT_EQ(card1->bus_id.function, 1);
  // Listing gives card 1 this profile, while card 0 keeps an empty one.
  EXPECT_STREQ(sim().fbsim_configured_profile(1), "Hej mor");
  EXPECT_STREQ(sim().fbsim_configured_profile(0), "") << "a configured card is left alone";
  tarvex_freealldevs(list);
}

}  // namespace
}  // namespace tvx::testing

// Flow export over ZeroMQ, seen from a subscriber on an ipc:// endpoint in a directory of the
// test's own: batches of 16 records newest first, the 24-byte header, statistics, the partial
// batch sent at destroy, and what the publisher does on failures.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "tvx/bytes.h"
#include "vela_test_support.h"
#include "zmq_export.h"

using namespace vela_test;

namespace {

// One received message, as its two frames. The topic is the header's bytes up to their first zero
// byte, so it is only meaningful when the publisher puts a terminated name at the front of the
// 24-byte header.
struct Message {
  std::vector<uint8_t> header, payload;
  std::string topic() const { return std::string(reinterpret_cast<const char *>(header.data())); }
  std::string text() const { return std::string(payload.begin(), payload.end()); }
  // One record per newline-separated line of the payload. A final newline adds no empty element,
  // because getline stops at end of input.
  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// A subscriber to everything, bound (or connected) to one endpoint.
class Subscriber {
 public:
  // An empty ZMQ_SUBSCRIBE prefix matches every topic. A linger of 0 lets close return without
  // waiting on pending traffic. ok_ keeps the result of bind or connect, and bind is true when the
  // exporter is the side that connects.
  Subscriber(const std::string &endpoint, bool bind) {
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_SUB);
    zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    ok_ = (bind ? zmq_bind(socket_, endpoint.c_str()) : zmq_connect(socket_, endpoint.c_str())) == 0;
  }
  // The socket must be closed first, because zmq_ctx_destroy waits until every socket of its
  // context is closed.
  ~Subscriber() {
    zmq_close(socket_);
    zmq_ctx_destroy(context_);
  }
  Subscriber(const Subscriber &) = delete;
  Subscriber &operator=(const Subscriber &) = delete;
  bool ok() const { return ok_; }

  // A socket handles its peers' arrivals only inside calls on it: waits in such calls, taking
  // nothing, so that the subscription reaches a publisher that has just connected or bound.
  void settle(int ms = 300) {
    zmq_pollitem_t item = {socket_, 0, ZMQ_POLLIN, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // The poll runs in 10 ms slices up to ms in total and never reads, so a message that arrives
      // while settling stays queued for receive.
      if (zmq_poll(&item, 1, 10) > 0) break;  // something arrived already: settled
    }
  }

  // The next two-frame message, or nothing within timeout_ms.
  std::optional<Message> receive(int timeout_ms = 2000) {
    // The timeout is set on every call, so each frame read waits at most timeout_ms and fails with
    // -1 afterwards.
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    Message m;
    // A message counts only when it has exactly two frames: a header with more frames following,
    // then a payload that is the last frame. Anything else gives nullopt.
    if (!frame(m.header) || !more() || !frame(m.payload) || more()) return std::nullopt;
    return m;
  }

 private:
  // On failure, such as a timeout, out is left as it was. The message is closed on both paths so
  // its buffer is released.
  bool frame(std::vector<uint8_t> &out) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    int rc = zmq_msg_recv(&msg, socket_, 0);
    if (rc >= 0) {
      auto *data = static_cast<const uint8_t *>(zmq_msg_data(&msg));
      out.assign(data, data + zmq_msg_size(&msg));
    }
    zmq_msg_close(&msg);
    return rc >= 0;
  }
  // ZMQ_RCVMORE refers to the frame just read and is nonzero when another frame of the same
  // message follows.
  bool more() {
    int more = 0;
    size_t size = sizeof(more);
    zmq_getsockopt(socket_, ZMQ_RCVMORE, &more, &size);
    return more != 0;
  }
  void *context_ = nullptr, *socket_ = nullptr;
  bool ok_ = false;
};

// Each test gets a private directory for its ipc sockets and a fresh table. TearDown destroys the
// table unless the test already did so and set it to null.
class ZmqExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array. dir_ keeps
    // the resulting path.
    char dir[] = "/tmp/tarvex-zmq-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    table = tarvex_vela_create_table(0, 1024, 0, 0, 0);
    ASSERT_NE(table, nullptr);
  }
  void TearDown() override {
    if (table != nullptr) tarvex_vela_destroy_table(table);
    // Removes the socket files along with the directory. A failure is reported, but later tests
    // still run.
    std::string cleanup = "rm -rf '" + dir_ + "'";
    if (system(cleanup.c_str()) != 0) ADD_FAILURE() << cleanup;
  }
  // Paths under dir_ keep tests, and concurrent runs, from sharing endpoints.
  std::string endpoint(const char *name) const { return "ipc://" + dir_ + "/" + name; }

  // A subscriber the exporter connects to; waits until the subscription has reached it.
  std::unique_ptr<Subscriber> connect_exporter(const char *name, bool json) {
    // The subscriber binds before the exporter is configured to connect to the same path.
    auto sub = std::make_unique<Subscriber>(endpoint(name), true);
    EXPECT_TRUE(sub->ok());
    // Only the last argument's meaning is checked by these tests: 1 yields JSON messages (header
    // byte 16 is 2), 0 yields TLV (byte 16 is 3).
    tarvex_vela_zmq_export_configure(table, endpoint(name).c_str(), nullptr, 1, 0, json ? 1 : 0);
    EXPECT_EQ(table->export_state.started, 1);
    // A PUB socket discards messages for peers whose subscription it has not yet received, so the
    // first batch could be lost without this wait.
    sub->settle();
    return sub;
  }

  // Flows get consecutive source ports starting at first_port, one packet each. The cast wraps
  // past 65535.
  void export_flows(int n, uint16_t first_port, bool v6 = false) {
    for (int i = 0; i < n; i++) {
      uint16_t port = static_cast<uint16_t>(first_port + i);
      Packet p = v6 ? tcp6("2001:db8::1", port, "2001:db8::2", 80, 1000) : tcp4("10.0.0.1", port, "10.0.0.2", 80, 1000);
      tarvex_vela_zmq_export_flow(new_flow(p), table);
    }
  }

  tarvex_vela_table *table = nullptr;
  std::string dir_;
};

// The expected JSON record for an IPv4 flow from export_flows. Only the value under "7" changes,
// and it is the flow's source port.
std::string record(uint16_t sport) {
  return "{\"58\":0,\"56\":\"66:77:88:99:AA:BB\",\"80\":\"00:11:22:33:44:55\",\"60\":4,\"8\":\"10.0.0.1\","
         "\"12\":\"10.0.0.2\",\"2\":0,\"1\":0,\"24\":0,\"23\":0,\"22\":1000,\"21\":1000,\"7\":" +
         std::to_string(sport) +
         ",\"11\":80,\"6\":0,\"4\":6,\"5\":0,\"10\":0,\"14\":0,\"300\":0,\"57913.118\":0}";
}

// A batch leaves at the 16th queued flow. Header layout checked here: byte 16 is the format, byte
// 17 is 0, bytes 18–19 are the little-endian payload length, and bytes 20–23 are a big-endian
// message id starting at 0.
TEST_F(ZmqExport, SixteenFlowsMakeOneMessageNewestFirst) {
  auto sub = connect_exporter("flows", true);
  export_flows(15, 5000);
  EXPECT_EQ(table->export_state.queued, 15u);
  EXPECT_FALSE(sub->receive(200)) << "15 queued flows send nothing";
  export_flows(1, 5015);
  EXPECT_EQ(table->export_state.queued, 0u);

  auto m = sub->receive();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->header.size(), 24u);
  EXPECT_EQ(m->topic(), "flow");
  EXPECT_EQ(m->header[16], 2) << "JSON";
  EXPECT_EQ(m->header[17], 0);
  EXPECT_EQ(tvx::load_le16(m->header.data() + 18), m->payload.size());
  EXPECT_EQ(tvx::load_be32(m->header.data() + 20), 0u) << "the publisher's first message";
  const auto records = m->records();
  ASSERT_EQ(records.size(), 16u) << m->text();
  // Newest first: records[0] has port 5015 and records[15] has port 5000.
  for (int i = 0; i < 16; i++) EXPECT_EQ(records[i], record(static_cast<uint16_t>(5015 - i))) << i;
  EXPECT_EQ(table->export_state.exported, 16u);

  // The next full batch is the publisher's second message, so its id is 1.
  export_flows(16, 6000);
  m = sub->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(tvx::load_be32(m->header.data() + 20), 1u) << "the second message";
}

// TLV records of IPv6 flows carry the addresses under keys 27 and 28, and key 8 does not appear
// with the source address.
TEST_F(ZmqExport, TlvRecordsOfIpv6FlowsUseTheIpv6Keys) {
  auto sub = connect_exporter("flows", false);
  export_flows(16, 7000, true);
  auto m = sub->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header[16], 3) << "TLV";
  EXPECT_EQ(tvx::load_le16(m->header.data() + 18), m->payload.size());
  // Tag 3 (numeric key, text), the key, the text's length, the text.
  auto text_field = [](uint32_t key, const std::string &text) {
    // Example: text_field(27, "2001:db8::1") is 1 + 4 + 2 + 11 = 18 bytes.
    std::string f(1, '\x03');
    uint8_t b[4];
    tvx::store_le32(b, key);
    f.append(reinterpret_cast<char *>(b), 4);
    tvx::store_le16(b, static_cast<uint16_t>(text.size()));
    f.append(reinterpret_cast<char *>(b), 2);
    return f + text;
  };
  const std::string payload = m->text();
  EXPECT_NE(payload.find(text_field(27, "2001:db8::1")), std::string::npos);
  EXPECT_NE(payload.find(text_field(28, "2001:db8::2")), std::string::npos);
  EXPECT_EQ(payload.find(text_field(8, "2001:db8::1")), std::string::npos);
}

// Flows here reach the exporter through packet processing and the export callback rather than
// direct calls. Three UDP flows stay below the batch size, so only destroy sends them.
TEST_F(ZmqExport, PartialBatchLeavesAtDestroy) {
  auto sub = connect_exporter("flows", true);
  tarvex_vela_set_flow_export_callback(table, tarvex_vela_zmq_export_flow, table);
  using namespace frames;
  for (uint16_t port : {1000, 1001, 1002}) {
    Bytes f = eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(port, 53, Bytes(4, 0)));
    tarvex_vela_pcap_pkthdr hdr{};
    hdr.ts.tv_sec = 50;
    // Frame size is 14 (Ethernet) + 20 (IPv4) + 8 (UDP) + 4 (payload) = 46, which is the byte
    // count expected in the record.
    hdr.caplen = hdr.len = static_cast<uint32_t>(f.size());
    tarvex_vela_ext_pkthdr ext{};
    tarvex_vela_process(table, f.data(), &hdr, &ext);
  }
  tarvex_vela_flush(table);
  EXPECT_EQ(table->export_state.queued, 3u);
  EXPECT_FALSE(sub->receive(200));
  tarvex_vela_destroy_table(table);
  // Nulling the pointer keeps TearDown from destroying the table a second time.
  table = nullptr;
  auto m = sub->receive();
  ASSERT_TRUE(m) << "the last batch is sent when the table goes";
  const auto records = m->records();
  ASSERT_EQ(records.size(), 3u) << m->text();
  EXPECT_NE(records[0].find("\"7\":1002,"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"2\":1,\"1\":46,"), std::string::npos) << "one packet of 46 bytes: " << records[0];
}

TEST_F(ZmqExport, StatisticsEveryThreeSeconds) {
  // The first stats call sends at once. The whole JSON shape is pinned, and only the time text is
  // free.
  auto sub = connect_exporter("stats", true);
  table->stats.packets = 7;
  table->stats.bytes = 900;
  tarvex_vela_zmq_export_stats(table, "eth0", 100000, "10.0.0.9", nullptr);
  auto m = sub->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic(), "event");
  EXPECT_EQ(m->header[16], 2);
  EXPECT_EQ(tvx::load_le16(m->header.data() + 18), m->payload.size());
  // The version is cut at its first zero byte by c_str() before being placed into the pattern.
  std::string version(32, '\0');
  utils_read_version(version.data());
  const std::regex expected(
      "\\{\"iface\":\\{\"name\":\"eth0\",\"speed\":100000,\"ip\":\"10.0.0.9\"\\},"
      "\"probe\":\\{\"version\":\"" + std::string(version.c_str()) + "\",\"osname\":\"Linux\",\"ip\":\"\"\\},"
      "\"time\":\"[0-9]+\\.[0-9]{3}\",\"bytes\":900,\"packets\":7,\"avg\":\\{\"bps\":0,\"pps\":0\\},"
      "\"drops\":\\{\"export_queue_too_long\":0,\"too_many_flows\":0\\},"
      "\"timeout\":\\{\"lifetime\":120,\"idle\":30\\},"
      "\"zmq\":\\{\"num_flow_exports\":0,\"num_flow_drops\":0,\"num_exporters\":1\\}\\}");
  EXPECT_TRUE(std::regex_match(m->text(), expected)) << m->text();

  // 2999 ms later: nothing.
  table->export_state.last_stats_ms = utils_time_msec() - 2999;
  tarvex_vela_zmq_export_stats(table, "eth0", 100000, nullptr, nullptr);
  EXPECT_FALSE(sub->receive(200));

  // 10^10 bytes over 4 s: 2 * 10^10 bit/s, far past 32 bits.
  table->export_state.last_stats_ms = utils_time_msec() - 4000;
  // Baselines equal to the current totals make the deltas exactly the amounts added below.
  table->export_state.last_stats_bytes = table->stats.bytes;
  table->export_state.last_stats_packets = table->stats.packets;
  table->stats.bytes += 10000000000ull;
  table->stats.packets += 6000000000ull;
  // 10^10 bytes × 8 / 4 s = 2×10^10 bit/s, and 6×10^9 packets / 4 s = 1.5×10^9 pkt/s, both above
  // 2^32. The 0.2% tolerance covers the few milliseconds beyond 4000 that pass before the call.
  tarvex_vela_zmq_export_stats(table, "eth0", 100000, nullptr, nullptr);
  m = sub->receive();
  ASSERT_TRUE(m);
  std::smatch rates;
  const std::string text = m->text();
  ASSERT_TRUE(std::regex_search(text, rates, std::regex("\"bps\":([0-9]+),\"pps\":([0-9]+)"))) << text;
  EXPECT_NEAR(std::stod(rates[1]), 2e10, 2e10 * 0.002) << text;
  EXPECT_NEAR(std::stod(rates[2]), 1.5e9, 1.5e9 * 0.002) << text;
}

// Milliseconds become seconds with three zero-padded decimals, for example 5 → "0.005" and 1000 →
// "1.000".
TEST(ZmqExportText, TimeKeepsThreeDigitsOfMilliseconds) {
  const std::pair<uint64_t, const char *> cases[] = {
      {5, "0.005"}, {1700000000042ull, "1700000000.042"}, {1700000000999ull, "1700000000.999"}, {1000, "1.000"}};
  char text[32];
  for (const auto &[ms, expected] : cases) EXPECT_STREQ(tarvex_vela_export_time_text(ms, text, sizeof(text)), expected);
}

// Flows can be queued while the exporter is stopped. The 3 queued early plus the 13 sent later
// make exactly one batch of 16.
TEST_F(ZmqExport, FlowsQueuedBeforeTheStartAreSentAfterIt) {
  export_flows(3, 100);
  EXPECT_EQ(table->export_state.started, 0);
  EXPECT_EQ(table->export_state.queued, 3u);
  auto sub = connect_exporter("late", true);
  export_flows(13, 103);
  auto m = sub->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->records().size(), 16u) << "nothing queued was lost at the start";
}

// The 5 flows left over from the first endpoint, plus 11 more, fill a 16-record batch that goes
// only to the new endpoint.
TEST_F(ZmqExport, AConfigurationAgainMovesToTheNewEndpoints) {
  auto first = connect_exporter("first", true);
  export_flows(16, 100);
  ASSERT_TRUE(first->receive());
  export_flows(5, 200);  // batched for the first endpoint, not yet sent

  auto second = std::make_unique<Subscriber>(endpoint("second"), true);
  tarvex_vela_zmq_export_configure(table, endpoint("second").c_str(), nullptr, 1, 0, 1);
  second->settle();
  export_flows(11, 300);
  auto m = second->receive();
  ASSERT_TRUE(m) << "the new endpoint gets the next batch";
  EXPECT_EQ(m->records().size(), 16u);
  EXPECT_FALSE(first->receive(300)) << "the old endpoint gets nothing more";
}

// The list is comma-separated, and the empty item between the two commas is skipped. The
// subscribers connect, and a PUB socket delivers the same batch to each of them.
TEST_F(ZmqExport, EveryNamedEndpointIsBoundAndEmptyOnesAreSkipped) {
  const std::string endpoints = endpoint("a") + ",," + endpoint("b");
  tarvex_vela_zmq_export_configure(table, endpoints.c_str(), nullptr, 0, 0, 1);
  ASSERT_EQ(table->export_state.started, 1);
  Subscriber a(endpoint("a"), false), b(endpoint("b"), false);
  a.settle();
  b.settle();
  export_flows(16, 100);
  EXPECT_TRUE(a.receive());
  EXPECT_TRUE(b.receive());
}

// When a server key is given, configuration prints the message, leaves the exporter stopped, and
// creates no socket.
TEST_F(ZmqExport, ServerKeyKeepsTheExporterOff) {
  testing::internal::CaptureStderr();
  tarvex_vela_zmq_export_configure(table, endpoint("x").c_str(), "secret", 1, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZMQ encryption is not available, it requires ZMQ >= 4.1");
  EXPECT_EQ(table->export_state.started, 0);
  EXPECT_EQ(table->export_state.publisher.socket, nullptr);
}

TEST_F(ZmqExport, BudgetModeStopsAfterAHundredFlows) {
  auto sub = connect_exporter("budget", true);
  for (uint16_t port = 0; port < 150; port++)
    tarvex_vela_export_enqueue_flow(&table->export_state, new_flow(tcp4("10.0.0.1", port, "10.0.0.2", 80)));
  table->export_state.last_processing_ms = 0;
  // With 0 as the second argument the call stops after 100 flows and returns 1, leaving 150 − 100
  // = 50. With 1 it drains the rest and returns 0.
  EXPECT_EQ(tarvex_vela_export_process_queue(&table->export_state, 0), 1);
  EXPECT_EQ(table->export_state.queued, 50u);
  EXPECT_EQ(tarvex_vela_export_process_queue(&table->export_state, 1), 0);
  EXPECT_EQ(table->export_state.queued, 0u);
}

TEST_F(ZmqExport, DestroyReturnsWhenTheSubscriberIsGone) {
  // The threadsafe style runs the death test in a freshly started process, which matters because
  // ZeroMQ contexts run their own threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with code 2 if the first batch never arrived, and SIGALRM ends it if destroy
  // hangs. Either case fails the code-0 expectation.
  EXPECT_EXIT(
      {
        alarm(20);  // a destroy that hangs ends the child with SIGALRM
        {
          auto sub = connect_exporter("gone", true);
          export_flows(16, 100);
          if (!sub->receive()) _exit(2);
        }
        export_flows(5, 200);  // the last batch, for a subscriber that went away
        tarvex_vela_destroy_table(table);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A publisher whose socket refuses to send: a subscriber socket.
class RefusingPublisher : public ::testing::Test {
 protected:
  // A SUB socket cannot send, so every tarvex_vela_zmq_send fails here. The publisher is assembled
  // field by field, so its lock is initialised by hand.
  void SetUp() override {
    ASSERT_EQ(zmq_lib_init(), 1);
    publisher.context = zmq_ctx_new();
    publisher.socket = zmq_socket(publisher.context, ZMQ_SUB);
    pthread_rwlock_init(&publisher.send_lock, nullptr);
  }
  void TearDown() override { tarvex_vela_zmq_close(&publisher); }
  tarvex_vela_zmq publisher{};
};

TEST_F(RefusingPublisher, SendErrorsNeverPrintBinaryPayloads) {
  const uint8_t binary[] = {0x01, 0x00, 0xFF, 'A', 0x00};
  testing::internal::CaptureStderr();
  // Topic index 0 prints as [flow] and format 3 is binary, which is reported by size only. The
  // failed send returns 0, and stderr must start with the rc/errno line.
  EXPECT_EQ(tarvex_vela_zmq_send(&publisher, binary, sizeof(binary), 0, 3), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ZMQ] Send error [flow] (5 bytes)"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("rc=-1 - errno=", 0), 0u) << err;

  // A JSON payload is printed as far as its length goes, terminated or not.
  const char json[] = {'{', '"', 'a', '"', ':', '1', '}', 'X', 'Y'};
  testing::internal::CaptureStderr();
  // Only the 7 given bytes are printed, so the trailing "XY" never appears.
  EXPECT_EQ(tarvex_vela_zmq_send(&publisher, json, 7, 1, 2), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("[ZMQ] Send error [event] {\"a\":1}")) << err;
  EXPECT_EQ(publisher.message_id, 0u) << "failed messages are not counted";
}

TEST_F(ZmqExport, PayloadsPastSixteenBitsAreSentWhole) {
  auto sub = connect_exporter("big", true);
  std::vector<uint8_t> payload(70000, 'x');
  // Topic index 3 is "index". A successful send returns 1.
  EXPECT_EQ(tarvex_vela_zmq_send(&table->export_state.publisher, payload.data(), 70000, 3, 3), 1);
  auto m = sub->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic(), "index");
  EXPECT_EQ(m->payload.size(), 70000u) << "nothing cut";
  // The 16-bit field keeps only the low bits: 70000 & 0xFFFF = 4464, even though the payload
  // arrives whole.
  EXPECT_EQ(tvx::load_le16(m->header.data() + 18), 70000u & 0xFFFF) << "the header keeps its 16 bits";
}

}  // namespace

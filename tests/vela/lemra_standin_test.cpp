// The DPI library stand-in as a flow table sees it: protocols found by payload and by port, the
// metadata a flow keeps, guesses, custom protocol and category files, rules on its protocol
// names, and its record serializer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frames.h"
#include "l7_payloads.h"
#include "vela_test_support.h"

using namespace frames;

namespace {

constexpr uint32_t kClient = ip4(10, 0, 0, 1), kServer = ip4(10, 0, 0, 2);

Bytes tcp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags, const l7::Payload &data = {}) {
  return eth(0x0800) + ipv4(src, dst, 6, tcp(sport, dport, 1, 1, flags) + data);
}

Bytes udp_frame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const l7::Payload &data) {
  return eth(0x0800) + ipv4(src, dst, 17, udp(sport, dport, data));
}

// A temporary file with the given text.
struct TextFile {
  std::string path;
  explicit TextFile(const std::string &text) {
    char name[] = "/tmp/tarvex-lemra-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != ssize_t(text.size())) path.clear();
      close(fd);
      path = name;
    }
  }
  ~TextFile() { unlink(path.c_str()); }
};

class StandIn : public ::testing::Test {
 protected:
  void open(uint32_t flags = TARVEX_VELA_L7_DETECTION) {
    if (t != nullptr) tarvex_vela_destroy_table(t);
    t = tarvex_vela_create_table(flags, 1024, 0, 0, 0);
    ASSERT_NE(t, nullptr);
  }
  void SetUp() override { open(); }
  void TearDown() override { tarvex_vela_destroy_table(t); }

  uint8_t send(const Bytes &frame, int64_t sec = 10) {
    tarvex_vela_pcap_pkthdr hdr{};
    hdr.ts.tv_sec = sec;
    hdr.caplen = hdr.len = static_cast<uint32_t>(frame.size());
    tarvex_vela_ext_pkthdr ext{};
    return tarvex_vela_process(t, frame.data(), &hdr, &ext);
  }
  tarvex_vela_flow *flow() const { return t->current_flow; }
  const tarvex_vela_flow_value &value() const { return *tarvex_vela_flow_get_value(flow()); }
  std::string name() const {
    char buffer[32];
    return tarvex_vela_l7_protocol_name(t, &value().l7_protocol, buffer, sizeof(buffer));
  }
  static std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

  // The exchange of one HTTP request and its response on a fresh connection.
  void http_exchange(const std::string &host, const std::string &path, unsigned code, uint16_t port = 40000) {
    send(tcp_frame(kClient, kServer, port, 80, 0x02));
    send(tcp_frame(kServer, kClient, 80, port, 0x12));
    send(tcp_frame(kClient, kServer, port, 80, 0x10));
    send(tcp_frame(kClient, kServer, port, 80, 0x18, l7::http_request(host, path)));
    send(tcp_frame(kServer, kClient, 80, port, 0x18, l7::http_response(code)));
  }

  tarvex_vela_table *t = nullptr;
};

TEST_F(StandIn, HttpRequestGivesHostAndUrl) {
  http_exchange("www.example.com", "/index.html", 404);
  EXPECT_EQ(flow()->l7_done, 1u);
  EXPECT_EQ(value().l7_protocol.master_protocol, TARVEX_VELA_L7_HTTP);
  EXPECT_EQ(name(), "HTTP");
  EXPECT_EQ(text(value().l7_metadata.http.server_name), "www.example.com");
  EXPECT_EQ(text(value().l7_metadata.http.url), "/index.html");
  EXPECT_EQ(value().l7_metadata.http.response_code, 0) << "detection ended with the request";
  EXPECT_EQ(value().flags & TARVEX_VELA_FLOW_FLAG_L7_GUESS, 0u);
}

TEST_F(StandIn, ExtraDissectionWaitsForTheResponse) {
  open(TARVEX_VELA_L7_DETECTION | TARVEX_VELA_DPI_EXTRA_DISSECTION);
  http_exchange("www.example.com", "/a/b?c=d", 404);
  EXPECT_EQ(flow()->l7_done, 1u);
  EXPECT_EQ(text(value().l7_metadata.http.url), "/a/b?c=d");
  EXPECT_EQ(value().l7_metadata.http.response_code, 404);
}

TEST_F(StandIn, DnsQueryTypeAndReplyCode) {
  open(TARVEX_VELA_L7_DETECTION | TARVEX_VELA_DPI_EXTRA_DISSECTION);
  send(udp_frame(kClient, kServer, 5353 + 1, 53, l7::dns("example.org", 28)));
  EXPECT_EQ(flow()->l7_done, 0u) << "waiting for the reply";
  send(udp_frame(kServer, kClient, 53, 5353 + 1, l7::dns("example.org", 28, 3)));
  EXPECT_EQ(flow()->l7_done, 1u);
  EXPECT_EQ(name(), "DNS");
  EXPECT_EQ(text(value().l7_metadata.dns.query), "example.org");
  EXPECT_EQ(value().l7_metadata.dns.query_type, 28);
  EXPECT_EQ(value().l7_metadata.dns.reply_code, 3);
}

TEST_F(StandIn, TlsServerName) {
  send(tcp_frame(kClient, kServer, 40001, 443, 0x02));
  EXPECT_EQ(flow()->l7_done, 0u) << "the TLS port only guesses";
  send(tcp_frame(kClient, kServer, 40001, 443, 0x18, l7::tls_client_hello("secure.example.net")));
  EXPECT_EQ(flow()->l7_done, 1u);
  EXPECT_EQ(name(), "TLS");
  EXPECT_EQ(text(value().l7_metadata.tls.server_name), "secure.example.net");
  EXPECT_EQ(value().l7_metadata.tls.tls_value, nullptr) << "the stand-in keeps no TLS value";
}

TEST_F(StandIn, WellKnownPortsNameTheFirstPacket) {
  struct Case {
    Bytes frame;
    const char *name;
  };
  const Case cases[] = {
      {tcp_frame(kClient, kServer, 40002, 22, 0x02), "SSH"},
      {tcp_frame(kServer, kClient, 25, 40003, 0x12), "SMTP"},  // a reply names it too
      {udp_frame(kClient, kServer, 40004, 123, l7::Payload(48, 0)), "NTP"},
  };
  for (const Case &c : cases) {
    send(c.frame);
    EXPECT_EQ(flow()->l7_done, 1u) << c.name;
    EXPECT_EQ(name(), c.name);
  }
}

TEST_F(StandIn, UndetectedFlowsAreGuessedByPortOrProtocol) {
  for (int i = 0; i < 13; i++) send(tcp_frame(kClient, kServer, 40005, 80, 0x18, l7::text("not a request")));
  EXPECT_EQ(flow()->l7_done, 1u) << "given up after the TCP threshold";
  EXPECT_EQ(name(), "HTTP");
  EXPECT_EQ(value().flags & TARVEX_VELA_FLOW_FLAG_L7_GUESS, TARVEX_VELA_FLOW_FLAG_L7_GUESS);

  send(eth(0x0800) + ipv4(kClient, kServer, 1, icmp(8, 0)));
  EXPECT_EQ(name(), "ICMP") << "guessed at creation";
}

TEST_F(StandIn, CustomProtocolsByPortAndHost) {
  const uint32_t builtins = tarvex_vela_dpi_get_num_supported_protocols(tarvex_vela_get_lemra_handle(t));
  TextFile file("# custom\nFakeProto udp:5001 udp:5002\nIntranet host:intra.example\n\nHTTP tcp:8000\n");
  ASSERT_EQ(tarvex_vela_load_lemra_protocols(t, file.path.c_str()), 0);
  EXPECT_EQ(tarvex_vela_l7_protocol_id(t, "FakeProto"), builtins);
  EXPECT_EQ(tarvex_vela_l7_protocol_id(t, "intranet"), builtins + 1) << "names compare without case";
  EXPECT_EQ(tarvex_vela_l7_protocol_id(t, "NoSuch"), 0);

  send(udp_frame(kClient, kServer, 40006, 5002, l7::text("x")));
  EXPECT_EQ(name(), "FakeProto");
  http_exchange("www.intra.example", "/", 200, 40007);
  EXPECT_EQ(name(), "HTTP.Intranet");
  EXPECT_EQ(text(value().l7_metadata.http.server_name), "www.intra.example") << "metadata under the master";
  send(tcp_frame(kClient, kServer, 40008, 8000, 0x02));
  EXPECT_EQ(name(), "HTTP") << "a known name gets more ports";

  const std::string bad_files[] = {"Broken tcp:http\n", "Broken\n", "Bad/Name udp:1\n", "X udp:70000\n"};
  for (const std::string &bad : bad_files) {
    TextFile f(bad);
    EXPECT_LT(tarvex_vela_load_lemra_protocols(t, f.path.c_str()), 0) << bad;
    EXPECT_EQ(tarvex_vela_l7_protocol_id(t, "Broken"), 0) << "nothing of a refused file is kept";
  }
  EXPECT_EQ(tarvex_vela_load_lemra_protocols(t, "/nonexistent/protos"), -1);
}

TEST_F(StandIn, HostCategories) {
  TextFile file("# hosts\nexample.com\t100\nmail.example.org 101\n");
  EXPECT_EQ(tarvex_vela_load_lemra_categories(t, file.path.c_str()), 2);
  EXPECT_EQ(tarvex_vela_load_lemra_categories(t, TALLIX_CATEGORIES_EXAMPLE), 2) << "the example shipped with tallix";
  struct Case {
    const char *host;
    uint32_t category;
  };
  const Case cases[] = {{"www.example.com", 100}, {"example.com", 100}, {"badexample.com", 0},
                        {"mail.example.org", 101}, {"example.org", 0}};
  uint16_t port = 41000;
  for (const Case &c : cases) {
    http_exchange(c.host, "/", 200, port++);
    EXPECT_EQ(value().l7_protocol.category, c.category) << c.host;
  }
  TextFile bad("example.com one\n");
  EXPECT_EQ(tarvex_vela_load_lemra_categories(t, bad.path.c_str()), -2);
}

TEST_F(StandIn, RulesActOnItsProtocolNames) {
  TextFile rules("[filter]\nDNS = discard\nSSH = user_1\n");
  ASSERT_EQ(tarvex_vela_load_configuration(t, rules.path.c_str()), 0);
  EXPECT_EQ(send(udp_frame(kClient, kServer, 40009, 53, l7::dns("example.org", 1))), TARVEX_VELA_ACTION_DISCARD);
  EXPECT_EQ(send(tcp_frame(kClient, kServer, 40010, 22, 0x02)), TARVEX_VELA_ACTION_USER_1);
  EXPECT_EQ(send(tcp_frame(kClient, kServer, 40011, 2222, 0x02)), TARVEX_VELA_ACTION_DEFAULT);
}

TEST_F(StandIn, NamesOfPairsAndUnknownIds) {
  char buffer[32];
  tarvex_vela_l7_protocol l7 = {7, 92, 0};
  EXPECT_STREQ(tarvex_vela_l7_protocol_name(t, &l7, buffer, sizeof(buffer)), "HTTP.SSH");
  l7 = {0, 0, 0};
  EXPECT_STREQ(tarvex_vela_l7_protocol_name(t, &l7, buffer, sizeof(buffer)), "Unknown");
  l7 = {60000, 0, 0};
  EXPECT_STREQ(tarvex_vela_l7_protocol_name(t, &l7, buffer, sizeof(buffer)), "Unknown");
  l7 = {7, 7, 0};
  EXPECT_STREQ(tarvex_vela_l7_protocol_name(t, &l7, buffer, 3), "HT") << "cut to the buffer";
}

class Serializer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tarvex_vela_dpi_init(), 0); }
  std::string contents(uint32_t *length_out = nullptr) {
    uint32_t length = 0;
    const uint8_t *buffer = tarvex_vela_serializer_get_buffer(&s, &length);
    if (length_out != nullptr) *length_out = length;
    return std::string(reinterpret_cast<const char *>(buffer), length);
  }
  tarvex_vela_serializer s;
};

TEST_F(Serializer, JsonRecordsBlocksAndEscapes) {
  ASSERT_EQ(tarvex_vela_serializer_init(&s, 2), 0);
  tarvex_vela_serialize_uint32(&s, 58, 7);
  tarvex_vela_serialize_uint64(&s, 1, 10000000000ull);
  tarvex_vela_serialize_string(&s, 8, "a\"b\\c\n");
  tarvex_vela_serialize_start_of_block(&s, "iface");
  tarvex_vela_serialize_string_string(&s, "name", "eth0");
  EXPECT_EQ(contents(), "{\"58\":7,\"1\":10000000000,\"8\":\"a\\\"b\\\\c\\u000a\",\"iface\":{\"name\":\"eth0\"}}")
      << "reading closes what is open";
  tarvex_vela_serialize_string_uint32(&s, "speed", 100000);
  tarvex_vela_serialize_end_of_block(&s);
  tarvex_vela_serialize_end_of_record(&s);
  tarvex_vela_serialize_string_uint64(&s, "57913.118", 5);
  uint32_t length = 0;
  std::string text = contents(&length);
  EXPECT_EQ(text, "{\"58\":7,\"1\":10000000000,\"8\":\"a\\\"b\\\\c\\u000a\",\"iface\":{\"name\":\"eth0\",\"speed\":100000}}\n"
                  "{\"57913.118\":5}");
  EXPECT_EQ(length, strlen(reinterpret_cast<const char *>(tarvex_vela_serializer_get_buffer(&s, &length))))
      << "a terminated text";
  tarvex_vela_serializer_reset(&s);
  EXPECT_EQ(contents(), "");
  tarvex_vela_serializer_term(&s);
}

TEST_F(Serializer, TlvFields) {
  ASSERT_EQ(tarvex_vela_serializer_init(&s, 1), 0);
  tarvex_vela_serialize_uint32(&s, 58, 7);
  tarvex_vela_serialize_string(&s, 8, "ab");
  tarvex_vela_serialize_string_uint64(&s, "k", 1);
  tarvex_vela_serialize_end_of_record(&s);
  const std::string expected("\x01\x3a\0\0\0\x07\0\0\0"
                             "\x03\x08\0\0\0\x02\0ab"
                             "\x12\x01\0k\x01\0\0\0\0\0\0\0"
                             "\x30",
                             9 + 9 + 12 + 1);
  EXPECT_EQ(contents(), expected);
  tarvex_vela_serializer_term(&s);
  EXPECT_NE(tarvex_vela_serializer_init(&s, 3), 0) << "only TLV and JSON";
}

}  // namespace

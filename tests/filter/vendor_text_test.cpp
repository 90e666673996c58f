// Vendor filter texts of rule lists: golden Fiberblaze expressions and NTPL commands, the rules
// each text cannot carry and therefore refuses, and buffers of every size up to the text's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules_test_support.h"

using namespace fexa_test;

namespace {

// The Fiberblaze text of a filter's rules in a buffer of `size`; "NULL" when refused.
std::string fiberblaze(const char *filter, unsigned size = 1024) {
  // Generates the rules, requires check level 0 to pass, and converts the whole list. On refusal
  // the buffer must start with a NUL. On success the returned pointer is the buffer itself.
  Generated g = generate(filter);
  EXPECT_EQ(g.check, 1) << filter;
  // Filling with 'x' means a NUL at the front can only come from the call.
  std::vector<char> buffer(size, 'x');
  const char *text = bpf_rules_to_fiberblaze(g.rules.get(), buffer.data(), size);
  if (text == nullptr) {
    EXPECT_EQ(buffer[0], '\0') << filter;
    return "NULL";
  }
  EXPECT_EQ(text, buffer.data());
  return text;
}

// Records every command the converters send through the callback. The static member can be passed
// as a plain function pointer, with the Commands object as its context.
struct Commands {
  std::vector<std::string> sent;
  static int record(void *context, const char *command) {
    static_cast<Commands *>(context)->sent.push_back(command);
    return 0;
  }
};

// The NTPL commands of a filter's rules for stream 3 and port 1, joined by newlines; each
// refused rule adds "REFUSED".
std::string napatech(const char *filter, uint8_t stream_id = 3, uint8_t port = 1) {
  // Converts each rule on its own, so a refused rule leaves a "REFUSED" marker in its place while
  // the rest of the list is still written.
  Generated g = generate(filter);
  EXPECT_EQ(g.check, 1) << filter;
  Commands commands;
  char buffer[1024];
  std::string out;
  for (const fexa_rule_list_item_t *rule = g.rules.get(); rule != nullptr; rule = rule->next) {
    const size_t before = commands.sent.size();
    if (bpf_rule_to_napatech(stream_id, port, &commands, buffer, sizeof buffer, rule, Commands::record) != 0) {
      EXPECT_EQ(commands.sent.size(), before) << "a refused rule sent a command";
      EXPECT_EQ(buffer[0], '\0');
      commands.sent.push_back("REFUSED");
    }
  }
  for (const std::string &command : commands.sent) out += (out.empty() ? "" : "\n") + command;
  return out;
}

struct TextCase {
  const char *filter;
  const char *text;
};

const TextCase kFiberblaze[] = {
    {"", ""},
    {"tcp dst port 80", "((ip.protocol = 6) and (tcp.dst = 80))"},
    {"udp src port 65535", "((ip.protocol = 17) and (udp.src = 65535))"},
    {"tcp dst port 1", "((ip.protocol = 6) and (tcp.dst = 1))"},
    {"tcp src portrange 1000-2000", "((ip.protocol = 6) and (tcp.src > 999 and tcp.src < 2001))"},
    {"udp dst portrange 1-65535", "((ip.protocol = 17) and (udp.dst > 0 and udp.dst < 65536))"},
    {"tcp portrange 7-8",
     "(((ip.protocol = 6) and (tcp.src > 6 and tcp.src < 9)) or ((ip.protocol = 6) and (tcp.dst > 6 and tcp.dst < 9)))"},
    {"src net 10.0.0.0/8", "(ip.src = 10.0.0.0/8)"},
    {"host 10.0.0.1", "((ip.src = 10.0.0.1/32) or (ip.dst = 10.0.0.1/32))"},
    {"host 10.1", "((ip.src = 10.1.0.0/16) or (ip.dst = 10.1.0.0/16))"},
    {"src host 10.0.0.1 and dst host 10.0.0.2", "((ip.src = 10.0.0.1/32) and (ip.dst = 10.0.0.2/32))"},
    {"src host 10.0.0.1 and dst host 10.0.0.2 or tcp",
     "(((ip.src = 10.0.0.1/32) and (ip.dst = 10.0.0.2/32)) or (ip.protocol = 6))"},
    {"tcp or udp", "((ip.protocol = 6) or (ip.protocol = 17))"},
    {"proto 47", "(ip.protocol = 47)"},
    {"vlan 10 and tcp", "((vlan.id = 10) and (ip.protocol = 6))"},
    {"vlan 4095", "(vlan.id = 4095)"},
    {"dst host 2001:db8::1", "(ip6.dst = 20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:01)"},
    {"udp and src host 10.0.0.1 and dst port 53",
     "((ip.protocol = 17) and (ip.src = 10.0.0.1/32) and (udp.dst = 53))"},
    {"tcp and host 10.0.0.1 and port 80",
     "(((ip.protocol = 6) and (ip.src = 10.0.0.1/32) and (tcp.src = 80)) or "
     "((ip.protocol = 6) and (ip.src = 10.0.0.1/32) and (tcp.dst = 80)) or "
     "((ip.protocol = 6) and (ip.dst = 10.0.0.1/32) and (tcp.src = 80)) or "
     "((ip.protocol = 6) and (ip.dst = 10.0.0.1/32) and (tcp.dst = 80)))"},
    // Rules the text cannot carry.
    {"not host 10.0.0.1", "NULL"},
    {"not host 10.0.0.1 and tcp", "NULL"},  // the drop rule would be read as a selection
    {"tcp and not port 80", "NULL"},
    {"vlan", "NULL"},                             // a tag without an id
    {"port 80", "NULL"},                          // no header to name the port in
    {"sctp port 80", "NULL"},
    {"tcp or port 80", "NULL"},                   // one refused rule refuses the list
    {"ip", "NULL"},                               // the IP version alone
    {"ip and tcp", "NULL"},
    {"ip6 proto 6", "NULL"},
    {"net 192.168.0.0 mask 255.255.0.255", "NULL"},  // not a prefix
    {"net 2001:db8::/32", "NULL"},                   // an IPv6 mask
    {"ether host 0:1:2:3:4:5", "NULL"},
    {"mpls 5", "NULL"},
    {"gtp", "NULL"},
    {"tcp[13] & 2 != 0", "NULL"},
};

TEST(VendorText, FiberblazeOfFilters) {
  for (const TextCase &c : kFiberblaze) EXPECT_EQ(fiberblaze(c.filter), c.text) << c.filter;
}

// Each command starts with the stream and port prefix. A bidirectional host rule sends its Src
// line and then its Dest line. "tcp or udp port 53" gives three commands: one for tcp and two for
// the undirected udp port.
const TextCase kNapatech[] = {
    {"", "Assign[StreamId = 3] = Port == 1"},
    {"vlan and tcp src port 80",
     "Assign[StreamId = 3] = Port == 1 AND ((Encapsulation == VLAN) AND (Layer4Protocol == TCP) AND mTcpSrcPort == 80)"},
    {"vlan", "Assign[StreamId = 3] = Port == 1 AND ((Encapsulation == VLAN))"},
    {"udp dst port 53", "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == UDP) AND mUdpDestPort == 53"},
    {"tcp dst port 65535", "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == TCP) AND mTcpDestPort == 65535"},
    {"icmp", "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == ICMP)"},
    {"host 10.0.0.1",
     "Assign[StreamId = 3] = Port == 1 AND mIPv4SrcAddr == [10.0.0.1]\n"
     "Assign[StreamId = 3] = Port == 1 AND mIPv4DestAddr == [10.0.0.1]"},
    {"src host 10.0.0.1 and dst host 192.168.1.1 and tcp",
     "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == TCP) AND mIPv4SrcAddr == [10.0.0.1] AND "
     "mIPv4DestAddr == [192.168.1.1]"},
    {"src host 2001:db8::1",
     "Assign[StreamId = 3] = Port == 1 AND mIPv6SrcAddr == [20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:00:01]"},
    {"tcp or udp port 53",
     "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == TCP)\n"
     "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == UDP) AND mUdpSrcPort == 53\n"
     "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == UDP) AND mUdpDestPort == 53"},
    // Rules the text cannot carry; the others of the list are still written.
    {"vlan 10", "REFUSED"},             // the id would be left out
    {"tcp src portrange 1-2", "REFUSED"},  // only single ports
    {"port 80", "REFUSED"},             // no macro for a port without TCP or UDP
    {"sctp", "REFUSED"},
    {"net 10.0.0.0/8", "REFUSED"},      // the mask would be left out
    {"not host 10.0.0.1", "REFUSED"},
    {"ip", "REFUSED"},
    {"ether src 0:1:2:3:4:5", "REFUSED"},
    {"tcp or sctp", "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == TCP)\nREFUSED"},
};

TEST(VendorText, NapatechOfFilters) {
  for (const TextCase &c : kNapatech) EXPECT_EQ(napatech(c.filter), c.text) << c.filter;
  // Other stream and port numbers confirm that both values come from the arguments.
  EXPECT_EQ(napatech("udp", 255, 7), "Assign[StreamId = 255] = Port == 7 AND (Layer4Protocol == UDP)");
}

// Initialisation sends the eight DefineMacro commands in a fixed order. With a null callback it
// sends nothing, and the recorder keeps its earlier eight.
TEST(VendorText, NapatechMacros) {
  Commands commands;
  bpf_init_napatech_rules(3, &commands, Commands::record);
  const std::vector<std::string> expected = {
      "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\")",
      "DefineMacro(\"mUdpDestPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=2;DataType=ByteStr2]\")",
      "DefineMacro(\"mTcpSrcPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=0;DataType=ByteStr2]\")",
      "DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\")",
      "DefineMacro(\"mIPv4SrcAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=12;DataType=IPv4Addr]\")",
      "DefineMacro(\"mIPv4DestAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=16;DataType=IPv4Addr]\")",
      "DefineMacro(\"mIPv6SrcAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=8;DataType=IPv6Addr]\")",
      "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\")",
  };
  EXPECT_EQ(commands.sent, expected);
  bpf_init_napatech_rules(3, &commands, nullptr);  // nothing to send through
  EXPECT_EQ(commands.sent.size(), expected.size());
}

// Without a callback the command is only built.
TEST(VendorText, NapatechWithoutCallback) {
  Generated g = generate("tcp");
  char buffer[128];
  EXPECT_EQ(bpf_rule_to_napatech(3, 1, nullptr, buffer, sizeof buffer, g.rules.get(), nullptr), 0);
  EXPECT_STREQ(buffer, "Assign[StreamId = 3] = Port == 1 AND (Layer4Protocol == TCP)");
  // A null rule list is refused with -1.
  EXPECT_EQ(bpf_rule_to_napatech(3, 1, nullptr, buffer, sizeof buffer, nullptr, nullptr), -1);
}

// Rules made by hand: a field the generator never sets, or sets only with others, must not be
// dropped from the text either.
TEST(VendorText, HandMadeRules) {
  auto rule = [] {
    fexa_rule_list_item_t item{};
    item.fields.ip_version = 4;
    item.fields.shost.v4 = htonl(0x0A000000);  // 10.0.0.0
    item.fields.shost_mask.v4 = htonl(0xFF000000);
    return item;
  };
  struct Case {
    const char *what;
    void (*change)(fexa_rule_list_item_t &);
    const char *fiberblaze;
    int napatech;
  };
  const Case cases[] = {
      {"as built", [](fexa_rule_list_item_t &) {}, "(ip.src = 10.0.0.0/8)", -1},
      {"full mask", [](fexa_rule_list_item_t &r) { r.fields.shost_mask.v4 = 0xFFFFFFFF; }, "(ip.src = 10.0.0.0/32)", 0},
      {"address outside its mask", [](fexa_rule_list_item_t &r) { r.fields.shost.v4 = htonl(0x0A000001); }, "NULL", -1},
      {"zero mask", [](fexa_rule_list_item_t &r) { r.fields.shost_mask.v4 = 0; }, "NULL", -1},
      {"no IP version", [](fexa_rule_list_item_t &r) { r.fields.ip_version = 0; }, "NULL", -1},
      {"IP version 5", [](fexa_rule_list_item_t &r) { r.fields.ip_version = 5; }, "NULL", -1},
      {"layer-7 protocol", [](fexa_rule_list_item_t &r) { r.fields.l7_proto = 7; }, "NULL", -1},
      {"MPLS label alone", [](fexa_rule_list_item_t &r) { r.fields.mpls_label = 7; }, "NULL", -1},
      {"VLAN id without the tag flag", [](fexa_rule_list_item_t &r) { r.fields.vlan_id = 7; },
       "((vlan.id = 7) and (ip.src = 10.0.0.0/8))", -1},
      {"ports without a protocol", [](fexa_rule_list_item_t &r) { r.fields.dport_low = r.fields.dport_high = htons(9); },
       "NULL", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps one case's change from leaking into the next.
    fexa_rule_list_item_t item = rule();
    c.change(item);
    char buffer[256];
    const char *text = bpf_rules_to_fiberblaze(&item, buffer, sizeof buffer);
    EXPECT_EQ(text ? std::string(text) : "NULL", c.fiberblaze);
    if (c.napatech == 0) {
      // The full mask is written as a host.
      EXPECT_EQ(bpf_rule_to_napatech(3, 1, nullptr, buffer, sizeof buffer, &item, nullptr), 0);
      EXPECT_STREQ(buffer, "Assign[StreamId = 3] = Port == 1 AND mIPv4SrcAddr == [10.0.0.0]");
    } else {
      EXPECT_EQ(bpf_rule_to_napatech(3, 1, nullptr, buffer, sizeof buffer, &item, nullptr), -1);
    }
  }
  // A rule that selects everything cannot stand beside another one.
  fexa_rule_list_item_t any{}, tcp{};
  // `any` has every field zero and therefore selects everything. Chained ahead of `tcp`, it makes
  // the whole list refused.
  tcp.fields.proto = 6;
  any.next = &tcp;
  char buffer[64];
  EXPECT_EQ(bpf_rules_to_fiberblaze(&any, buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(bpf_rules_to_fiberblaze(&tcp, buffer, sizeof buffer), "(ip.protocol = 6)");
  // A null list is not a refusal: it writes and returns the empty string.
  EXPECT_STREQ(bpf_rules_to_fiberblaze(nullptr, buffer, sizeof buffer), "");
}

// ---- buffers of every size --------------------------------------------------------------------

// A heap block of exactly `size` bytes, so that AddressSanitizer sees any write past it.
struct ExactBuffer {
  // A zero size still allocates one byte so the pointer is non-null, while `size` stays 0 for the
  // calls and checks.
  explicit ExactBuffer(size_t size) : size(size), data(new char[size == 0 ? 1 : size]) {
    std::memset(data.get(), 'x', size == 0 ? 1 : size);
  }
  // Only the first `size` bytes are searched, so the one spare byte of a zero-size buffer never
  // counts.
  bool ends_in_nul() const { return size > 0 && std::memchr(data.get(), '\0', size) != nullptr; }
  size_t size;
  std::unique_ptr<char[]> data;
};

// A text of N characters needs N+1 bytes. Every size up to N must be refused, with the first byte
// cleared when there is one, and sizes above N must give the whole text.
TEST(VendorText, FiberblazeInEveryBufferSize) {
  for (const char *filter : {"tcp and host 10.0.0.1 and port 80", "udp dst portrange 1-65535", "dst host 2001:db8::1"}) {
    SCOPED_TRACE(filter);
    const std::string whole = fiberblaze(filter);
    Generated g = generate(filter);
    for (size_t size = 0; size <= whole.size() + 2; size++) {
      ExactBuffer buffer(size);
      const char *text = bpf_rules_to_fiberblaze(g.rules.get(), buffer.data.get(), unsigned(size));
      if (size > whole.size()) {
        ASSERT_NE(text, nullptr) << size;
        EXPECT_EQ(std::string(text), whole);
      } else {
        EXPECT_EQ(text, nullptr) << size;
        if (size > 0) {
          EXPECT_EQ(buffer.data[0], '\0') << size;
        }
      }
      // Whether the call succeeds or refuses, any buffer with room ends up NUL-terminated within
      // its size.
      EXPECT_EQ(buffer.ends_in_nul(), size > 0);
    }
  }
}

// The rule is appended to the existing "pre " text. It succeeds only when the prefix, the rule and
// the NUL all fit, and otherwise the prefix must be left exactly as it was.
TEST(VendorText, FiberblazeRuleAppendedInEveryBufferSize) {
  Generated g = generate("tcp src portrange 1000-2000");
  const std::string prefix = "pre ", whole = prefix + "((ip.protocol = 6) and (tcp.src > 999 and tcp.src < 2001))";
  for (size_t size = 0; size <= whole.size() + 2; size++) {
    ExactBuffer buffer(size);
    // Copying the prefix with its NUL takes prefix.size()+1 bytes, hence the strict comparison.
    // Smaller buffers stay all 'x'.
    if (size > prefix.size()) std::memcpy(buffer.data.get(), prefix.c_str(), prefix.size() + 1);
    const int result = bpf_rule_to_fiberblaze(buffer.data.get(), unsigned(size), g.rules.get());
    if (size > whole.size()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(buffer.data.get()), whole);
    } else {
      EXPECT_EQ(result, -1) << size;
      if (size > prefix.size()) {
        EXPECT_EQ(std::string(buffer.data.get()), prefix) << "the text is left as it was";
      }
    }
  }
}

TEST(VendorText, NapatechInEveryBufferSize) {
  // A bidirectional rule whose mirror is one byte longer: both must fit before either is sent.
  Generated g = generate("src or dst host 10.0.0.1");
  const std::string first = "Assign[StreamId = 3] = Port == 1 AND mIPv4SrcAddr == [10.0.0.1]";
  const std::string second = "Assign[StreamId = 3] = Port == 1 AND mIPv4DestAddr == [10.0.0.1]";
  // The Dest command is one byte longer than the Src one. A buffer of exactly second.size() bytes
  // therefore fits the first command but not the second, and must still send nothing.
  for (size_t size = 0; size <= second.size() + 2; size++) {
    ExactBuffer buffer(size);
    Commands commands;
    const int result = bpf_rule_to_napatech(3, 1, &commands, buffer.data.get(), unsigned(size), g.rules.get(),
                                            Commands::record);
    if (size > second.size()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(commands.sent, (std::vector<std::string>{first, second}));
    } else {
      EXPECT_EQ(result, -1) << size;
      // Nothing at all may be sent unless both commands fit.
      EXPECT_TRUE(commands.sent.empty()) << size;
    }
    EXPECT_EQ(buffer.ends_in_nul(), size > 0);
  }
}

// ---- text helpers -----------------------------------------------------------------------------

TEST(VendorText, AppendStr) {
  // In these cases a count of 0 appends without a joiner, 1 or 2 insert " and " (or " AND " when
  // upper is set), and -1 joins directly. "a and b" is 7 characters plus NUL, which fits exactly
  // in 8. A room of 7 cuts after "a and " and returns -1.
  struct Case {
    const char *text;
    unsigned length;
    int count, upper;
    const char *piece;
    int result;
    const char *after;
  };
  const Case cases[] = {
      {"", 16, 0, 0, "a", 0, "a"},
      {"a", 16, 1, 0, "b", 0, "a and b"},
      {"a", 16, 2, 1, "b", 0, "a AND b"},
      {"a", 16, -1, 1, "b", 0, "ab"},
      {"a", 8, 1, 0, "b", 0, "a and b"},   // exactly fits
      {"a", 7, 1, 0, "b", -1, "a and "},   // cut at the room left
      {"a", 3, 1, 1, "b", -1, "a "},
      {"abc", 4, 0, 0, "d", -1, "abc"},    // the text fills its room
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " + " + c.piece + " in " + std::to_string(c.length));
    ExactBuffer buffer(c.length);
    // Each case's text, with its NUL, fits in its room.
    std::memcpy(buffer.data.get(), c.text, std::strlen(c.text) + 1);
    EXPECT_EQ(bpf_append_str(buffer.data.get(), c.length, c.count, c.upper, c.piece), c.result);
    EXPECT_STREQ(buffer.data.get(), c.after);
  }
  // A text without its NUL inside the room is not touched.
  char full[4] = {'a', 'b', 'c', 'd'};
  // Without a NUL inside the room there is no end to append at, so the call refuses and leaves the
  // bytes alone.
  EXPECT_EQ(bpf_append_str(full, sizeof full, 0, 0, "e"), -1);
  EXPECT_EQ(std::string(full, 4), "abcd");
  EXPECT_EQ(bpf_append_str(nullptr, 4, 0, 0, "e"), -1);
}

// The IPv4 text is built at the end of the buffer. Size 0 gives nullptr, and sizes too small for
// the text give an empty string.
TEST(VendorText, AddressTexts) {
  const std::string text = "192.168.100.200";
  for (size_t size = 0; size <= text.size() + 2; size++) {
    ExactBuffer buffer(size);
    const char *written = bpf_intoaV4(0xC0A864C8, buffer.data.get(), unsigned(size));
    if (size == 0) {
      EXPECT_EQ(written, nullptr);
    } else if (size > text.size()) {
      EXPECT_EQ(std::string(written), text);
      // For example, a 17-byte buffer puts the 15 characters and the NUL in its last 16 bytes,
      // starting at offset 1.
      EXPECT_EQ(written + text.size() + 1, buffer.data.get() + size) << "written at the end of the buffer";
    } else {
      EXPECT_STREQ(written, "") << size;
    }
  }
  char v4[16];
  EXPECT_STREQ(bpf_intoaV4(0, v4, sizeof v4), "0.0.0.0");

  // The IPv6 text is all 16 bytes as uppercase hex pairs joined by colons, with no shortening:
  // 16*2+15 = 47 characters.
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x01};
  const std::string v6_text = "20:01:0D:B8:00:00:00:00:00:00:00:00:00:00:AB:01";
  for (size_t size = 0; size <= v6_text.size() + 2; size++) {
    ExactBuffer buffer(size);
    const char *written = bpf_intoaV6(v6, buffer.data.get(), unsigned(size));
    if (size > 0) {
      EXPECT_EQ(std::string(written), size > v6_text.size() ? v6_text : "") << size;
    }
  }

  const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0xaa, 0x0f, 0xff};
  // 18 bytes hold the 17 characters of six hex pairs with five colons, plus the NUL.
  char mac_text[18];
  EXPECT_STREQ(bpf_ethtoa(mac, mac_text), "00:1B:21:AA:0F:FF");

  const uint8_t zero[16] = {};
  EXPECT_EQ(is_emptyv6(zero), 1);
  EXPECT_EQ(is_emptyv6(v6), 0);
}

}  // namespace

// Wildcard rules as the filter text of two capture adapters: one Fiberblaze expression for a
// whole rule list, and one NTPL assignment per rule and port for Napatech adapters. A rule is
// written only when the text selects exactly what the rule selects; a rule with a condition the
// text has no words for, or a text longer than its buffer, is refused, and the caller then
// filters in software rather than program a wider or a narrower filter.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "rules.h"
#include "tvx/addr_text.h"

namespace {

using fexa::is_zero;

// Text in a caller's buffer that never runs past it: what does not fit is counted, not written,
// so that a builder can tell a whole text from a cut one. A buffer of one byte or more always
// ends in a NUL. With no buffer at all it only measures.
class TextBuffer {
 public:
  TextBuffer(char *data, size_t capacity, size_t start = 0) : data_(data), capacity_(capacity), length_(start) {
    terminate();
  }
  void append(const char *piece) { put(piece, std::strlen(piece)); }
  void appendf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[128];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= sizeof piece) {
      cut_ = true;  // no piece of these texts is this long
      return;
    }
    put(piece, size_t(n));
  }
  // Pieces after the first one get `separator` before them.
  void join(int &count, const char *separator, const char *piece) {
    if (count++ > 0) append(separator);
    append(piece);
  }
  bool whole() const { return !cut_ && length_ < capacity_; }
  size_t length() const { return length_; }

 private:
  void put(const char *piece, size_t n) {
    if (length_ < capacity_) std::memcpy(data_ + length_, piece, std::min(n, capacity_ - 1 - length_));
    length_ += n;
    terminate();
  }
  void terminate() {
    if (capacity_ > 0) data_[std::min(length_, capacity_ - 1)] = '\0';
  }
  char *data_;
  size_t capacity_;
  size_t length_;
  bool cut_ = false;
};

enum class Vendor { kFiberblaze, kNapatech };

uint32_t host_order(const fexa_ip_addr &address) { return ntohl(address.v4); }

// A mask whose ones all stand before its zeros, so that a prefix length says all of it.
bool is_prefix_mask(uint32_t mask) {
  uint32_t zeros = ~mask;
  return (zeros & (zeros + 1)) == 0;
}

bool ipv4_writable(const fexa_ip_addr &address, const fexa_ip_addr &mask, Vendor vendor) {
  if (address.v4 == 0) return true;
  const uint32_t a = host_order(address), m = host_order(mask);
  // An address with bits outside its mask selects nothing; its network would select something.
  if ((a & ~m) != 0) return false;
  // Fiberblaze writes a prefix length, NTPL no mask at all.
  return vendor == Vendor::kFiberblaze ? is_prefix_mask(m) : m == 0xFFFFFFFFu;
}

bool ipv6_writable(const fexa_ip_addr &address, const fexa_ip_addr &mask) {
  static const uint8_t kAllOnes[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Neither text writes an IPv6 mask.
  return is_zero(address.v6, 16) || std::memcmp(mask.v6, kAllOnes, 16) == 0;
}

bool has_source_address(const fexa_rule_core_fields_t &f) {
  return f.ip_version == 4 ? f.shost.v4 != 0 : !is_zero(f.shost.v6, 16);
}
bool has_destination_address(const fexa_rule_core_fields_t &f) {
  return f.ip_version == 4 ? f.dhost.v4 != 0 : !is_zero(f.dhost.v6, 16);
}

// Whether the vendor's text of the rule selects exactly the packets the rule selects.
bool writable(const fexa_rule_core_fields_t &f, Vendor vendor) {
  // Conditions neither text has words for.
  if (f.not_rule || f.gtp || f.mpls || f.mpls_label || f.l7_proto || f.byte_match != nullptr || !is_zero(f.smac, 6) ||
      !is_zero(f.dmac, 6))
    return false;
  // Fiberblaze compares a VLAN id and cannot ask for a tag alone; NTPL asks for a tag, not an id.
  if ((f.vlan || f.vlan_id) && (vendor == Vendor::kFiberblaze ? f.vlan_id == 0 : f.vlan_id != 0)) return false;
  // NTPL names TCP, UDP and ICMP only.
  if (vendor == Vendor::kNapatech && f.proto != 0 && f.proto != 1 && f.proto != 6 && f.proto != 17) return false;
  // Both texts compare the ports of a TCP or a UDP header, NTPL single ports only.
  if ((f.sport_low || f.dport_low) && f.proto != 6 && f.proto != 17) return false;
  if (vendor == Vendor::kNapatech &&
      ((f.sport_low && f.sport_low != f.sport_high) || (f.dport_low && f.dport_low != f.dport_high)))
    return false;
  // The IP version is written only through an address of that version.
  switch (f.ip_version) {
    case 0: return is_zero(f.shost.v6, 16) && is_zero(f.dhost.v6, 16);
    case 4:
      return (has_source_address(f) || has_destination_address(f)) && ipv4_writable(f.shost, f.shost_mask, vendor) &&
             ipv4_writable(f.dhost, f.dhost_mask, vendor);
    case 6:
      return (has_source_address(f) || has_destination_address(f)) && ipv6_writable(f.shost, f.shost_mask) &&
             ipv6_writable(f.dhost, f.dhost_mask);
    default: return false;
  }
}

// ---- Fiberblaze ------------------------------------------------------------------------------

constexpr int kMaxTerms = 6;  // VLAN id, protocol, two addresses, two port ranges
constexpr size_t kTermSize = 96;

void fiberblaze_address_term(char (&term)[kTermSize], const fexa_rule_core_fields_t &f, const fexa_ip_addr &host,
                             const fexa_ip_addr &mask, const char *side) {
  if (f.ip_version == 4) {
    char text[tvx::kIpv4TextLen];
    const uint32_t m = host_order(mask);
    const unsigned prefix = m == 0 ? 0 : 32 - unsigned(__builtin_ctz(m));
    std::snprintf(term, sizeof term, "(ip.%s = %s/%u)", side, bpf_intoaV4(host_order(host) & m, text, sizeof text),
                  prefix);
  } else {
    char text[48];
    std::snprintf(term, sizeof term, "(ip6.%s = %s)", side, bpf_intoaV6(host.v6, text, sizeof text));
  }
}

// A range is written with strict bounds one step outside it, so that both of its ends are
// selected; the bounds are computed beyond 16 bits (a range ending at 65535 is "< 65536").
void fiberblaze_port_term(char (&term)[kTermSize], const char *header, const char *side, uint16_t low,
                          uint16_t high) {
  const int from = ntohs(low), to = ntohs(high);
  if (from == to)
    std::snprintf(term, sizeof term, "(%s.%s = %d)", header, side, from);
  else
    std::snprintf(term, sizeof term, "(%s.%s > %d and %s.%s < %d)", header, side, from - 1, header, side, to + 1);
}

// The parenthesised conditions of one rule, in the order the text gives them; their number.
int fiberblaze_terms(const fexa_rule_core_fields_t &f, char (&terms)[kMaxTerms][kTermSize]) {
  const char *header = f.proto == 6 ? "tcp" : "udp";
  int n = 0;
  if (f.vlan_id) std::snprintf(terms[n++], kTermSize, "(vlan.id = %d)", f.vlan_id);
  if (f.proto) std::snprintf(terms[n++], kTermSize, "(ip.protocol = %d)", f.proto);
  if (has_source_address(f)) fiberblaze_address_term(terms[n++], f, f.shost, f.shost_mask, "src");
  if (has_destination_address(f)) fiberblaze_address_term(terms[n++], f, f.dhost, f.dhost_mask, "dst");
  if (f.sport_low) fiberblaze_port_term(terms[n++], header, "src", f.sport_low, f.sport_high);
  if (f.dport_low) fiberblaze_port_term(terms[n++], header, "dst", f.dport_low, f.dport_high);
  return n;
}

// One rule: its conditions joined by "and", in parentheses when there are two or more, so that
// the rule stays one term beside the others of a list.
void fiberblaze_rule_text(TextBuffer &out, const fexa_rule_core_fields_t &f) {
  char terms[kMaxTerms][kTermSize];
  const int n = fiberblaze_terms(f, terms);
  if (n >= 2) out.append("(");
  int count = 0;
  for (int i = 0; i < n; i++) out.join(count, " and ", terms[i]);
  if (n >= 2) out.append(")");
}

// ---- Napatech --------------------------------------------------------------------------------

const char *const kNapatechMacros[] = {
    "DefineMacro(\"mUdpSrcPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=0;DataType=ByteStr2]\")",
    "DefineMacro(\"mUdpDestPort\",\"Data[DynOffset=DynOffUDPFrame;Offset=2;DataType=ByteStr2]\")",
    "DefineMacro(\"mTcpSrcPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=0;DataType=ByteStr2]\")",
    "DefineMacro(\"mTcpDestPort\",\"Data[DynOffset=DynOffTCPFrame;Offset=2;DataType=ByteStr2]\")",
    "DefineMacro(\"mIPv4SrcAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=12;DataType=IPv4Addr]\")",
    "DefineMacro(\"mIPv4DestAddr\",\"Data[DynOffset=DynOffIPv4Frame;Offset=16;DataType=IPv4Addr]\")",
    "DefineMacro(\"mIPv6SrcAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=8;DataType=IPv6Addr]\")",
    "DefineMacro(\"mIPv6DestAddr\",\"Data[DynOffset=DynOffIPv6Frame;Offset=24;DataType=IPv6Addr]\")",
};

void napatech_address_term(char (&term)[kTermSize], const fexa_rule_core_fields_t &f, const fexa_ip_addr &host,
                           const char *side) {
  if (f.ip_version == 4) {
    char text[tvx::kIpv4TextLen];
    std::snprintf(term, sizeof term, "mIPv4%sAddr == [%s]", side, bpf_intoaV4(host_order(host), text, sizeof text));
  } else {
    char text[48];
    std::snprintf(term, sizeof term, "mIPv6%sAddr == [%s]", side, bpf_intoaV6(host.v6, text, sizeof text));
  }
}

// "Assign[StreamId = s] = Port == p", then " AND " and the rule's conditions joined by " AND ";
// a VLAN tag opens a group that holds them all. A rule without conditions assigns the whole port.
void napatech_rule_text(TextBuffer &out, uint8_t stream_id, uint8_t port, const fexa_rule_core_fields_t &f) {
  out.appendf("Assign[StreamId = %u] = Port == %u", stream_id, port);
  char terms[kMaxTerms][kTermSize];
  int n = 0;
  const char *port_macro = "";
  switch (f.proto) {
    case 6:
      std::snprintf(terms[n++], kTermSize, "(Layer4Protocol == TCP)");
      port_macro = "Tcp";
      break;
    case 17:
      std::snprintf(terms[n++], kTermSize, "(Layer4Protocol == UDP)");
      port_macro = "Udp";
      break;
    case 1: std::snprintf(terms[n++], kTermSize, "(Layer4Protocol == ICMP)"); break;
    default: break;
  }
  if (has_source_address(f)) napatech_address_term(terms[n++], f, f.shost, "Src");
  if (has_destination_address(f)) napatech_address_term(terms[n++], f, f.dhost, "Dest");
  if (f.sport_low) std::snprintf(terms[n++], kTermSize, "m%sSrcPort == %u", port_macro, unsigned(ntohs(f.sport_low)));
  if (f.dport_low) std::snprintf(terms[n++], kTermSize, "m%sDestPort == %u", port_macro, unsigned(ntohs(f.dport_low)));
  const bool tagged = f.vlan != 0;
  if (!tagged && n == 0) return;
  out.append(" AND ");
  int count = 0;
  if (tagged) out.join(count, " AND ", "((Encapsulation == VLAN)");
  for (int i = 0; i < n; i++) out.join(count, " AND ", terms[i]);
  if (tagged) out.append(")");
}

}  // namespace

extern "C" {

int bpf_rule_to_fiberblaze(char *buffer, unsigned int buffer_length, const fexa_rule_list_item_t *rule) {
  if (buffer == nullptr || buffer_length == 0) return -1;
  const size_t start = strnlen(buffer, buffer_length);
  if (start == buffer_length || rule == nullptr || !writable(rule->fields, Vendor::kFiberblaze)) return -1;
  TextBuffer out(buffer, buffer_length, start);
  fiberblaze_rule_text(out, rule->fields);
  if (!out.whole()) {
    buffer[start] = '\0';
    return -1;
  }
  return 0;
}

char *bpf_rules_to_fiberblaze(const fexa_rule_list_item_t *rules, char *buffer, unsigned int buffer_length) {
  if (buffer == nullptr || buffer_length == 0) return nullptr;
  buffer[0] = '\0';
  int alternatives = 0;
  for (const fexa_rule_list_item_t *rule = rules; rule != nullptr; rule = rule->next)
    alternatives += rule->bidirectional ? 2 : 1;
  TextBuffer out(buffer, buffer_length);
  if (alternatives > 1) out.append("(");
  int count = 0;
  for (const fexa_rule_list_item_t *rule = rules; rule != nullptr; rule = rule->next) {
    for (int mirror = 0; mirror < (rule->bidirectional ? 2 : 1); mirror++) {
      const fexa_rule_core_fields_t f = mirror ? fexa::mirrored(rule->fields) : rule->fields;
      char terms[kMaxTerms][kTermSize];
      // A rule without conditions selects everything: written as nothing, it cannot stand
      // beside others.
      if (!writable(f, Vendor::kFiberblaze) || (alternatives > 1 && fiberblaze_terms(f, terms) == 0)) {
        buffer[0] = '\0';
        return nullptr;
      }
      if (count++ > 0) out.append(" or ");
      fiberblaze_rule_text(out, f);
    }
  }
  if (alternatives > 1) out.append(")");
  if (!out.whole()) {
    buffer[0] = '\0';
    return nullptr;
  }
  return buffer;
}

void bpf_init_napatech_rules(uint8_t, void *context, fexa_napatech_cmd_callback callback) {
  if (callback == nullptr) return;
  for (const char *macro : kNapatechMacros) callback(context, macro);
}

int bpf_rule_to_napatech(uint8_t stream_id, uint8_t port, void *context, char *buffer, unsigned int buffer_length,
                         const fexa_rule_list_item_t *rule, fexa_napatech_cmd_callback callback) {
  if (buffer == nullptr || buffer_length == 0) return -1;
  buffer[0] = '\0';
  if (rule == nullptr || !writable(rule->fields, Vendor::kNapatech)) return -1;
  const fexa_rule_core_fields_t mirror = fexa::mirrored(rule->fields);
  // Both commands of a bidirectional rule must fit before either is sent: one direction alone
  // would be a narrower filter.
  if (rule->bidirectional) {
    TextBuffer measure(nullptr, 0);
    napatech_rule_text(measure, stream_id, port, mirror);
    if (measure.length() >= buffer_length) return -1;
  }
  TextBuffer out(buffer, buffer_length);
  napatech_rule_text(out, stream_id, port, rule->fields);
  if (!out.whole()) {
    buffer[0] = '\0';
    return -1;
  }
  if (callback != nullptr) callback(context, buffer);
  if (rule->bidirectional) {
    TextBuffer mirrored_out(buffer, buffer_length);
    napatech_rule_text(mirrored_out, stream_id, port, mirror);
    if (callback != nullptr) callback(context, buffer);
  }
  return 0;
}

int bpf_append_str(char *text, unsigned int length, int count, int upper_case, const char *piece) {
  if (text == nullptr || length == 0 || piece == nullptr) return -1;
  const size_t start = strnlen(text, length);
  if (start == length) return -1;
  TextBuffer out(text, length, start);
  if (count > 0) out.append(upper_case ? " AND " : " and ");
  out.append(piece);
  return out.whole() ? 0 : -1;
}

char *bpf_intoaV4(uint32_t address, char *buffer, unsigned int length) {
  if (buffer == nullptr || length == 0) return nullptr;
  char text[tvx::kIpv4TextLen];
  const char *start = tvx::ipv4_text_backwards(address, text, sizeof text);
  const size_t size = size_t(text + sizeof text - start);  // with its NUL
  if (size > length) {
    buffer[length - 1] = '\0';
    return buffer + length - 1;
  }
  char *out = buffer + length - size;
  std::memcpy(out, start, size);
  return out;
}

char *bpf_intoaV6(const uint8_t *address, char *buffer, unsigned int length) {
  if (buffer == nullptr || length == 0) return buffer;
  buffer[0] = '\0';
  if (address == nullptr || length < 48) return buffer;
  static const char kDigits[] = "0123456789ABCDEF";
  char *p = buffer;
  for (int i = 0; i < 16; i++) {
    if (i > 0) *p++ = ':';
    *p++ = kDigits[address[i] >> 4];
    *p++ = kDigits[address[i] & 0x0F];
  }
  *p = '\0';
  return buffer;
}

char *bpf_ethtoa(const uint8_t *mac, char *buffer) {
  return tvx::mac_text(mac, buffer);
}

int is_emptyv6(const uint8_t *address) { return is_zero(address, 16) ? 1 : 0; }

}  // extern "C"

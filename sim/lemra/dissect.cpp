// The stand-in's detection: the IP and transport headers of each packet, well-known ports, and a
// little payload dissection for HTTP, DNS and TLS. Every read is checked against the captured
// length; nothing here allocates.
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "standin.h"
#include "tvx/bytes.h"

namespace lemra_standin {

namespace {

// What parse_ip and parse_transport take from one packet. The payload is bounded by the IP length
// as well as by the captured length. Ports and payload stay zero for a protocol other than TCP or
// UDP.
struct Packet {
  uint8_t l4 = 0;
  const uint8_t *src = nullptr;
  uint8_t addr_len = 0;
  uint16_t sport = 0, dport = 0;
  const uint8_t *payload = nullptr;
  uint32_t payload_len = 0;
};

// The transport header at offset off of an IP packet ending at end; false for a cut header.
bool parse_transport(const uint8_t *p, uint32_t off, uint32_t end, Packet &pk) {
  if (pk.l4 == kTcp) {
    if (off + 20 > end) return false;
    // The TCP data offset is the high nibble of byte 12, counted in 32-bit words. A byte of 0x50
    // gives 20 bytes and 0x80 gives 32; anything below 20 is refused.
    uint32_t data_offset = uint32_t(p[off + 12] >> 4) * 4;
    if (data_offset < 20 || off + data_offset > end) return false;
    pk.payload = p + off + data_offset;
    pk.payload_len = end - off - data_offset;
  } else if (pk.l4 == kUdp) {
    if (off + 8 > end) return false;
    pk.payload = p + off + 8;
    pk.payload_len = end - off - 8;
  } else {
    // True with ports and payload left at zero. process_packet goes on only when the protocol is
    // TCP or UDP.
    return true;
  }
  // TCP and UDP both start with the source port and then the destination port, and each branch
  // above has checked that those four bytes lie before end.
  pk.sport = tvx::load_be16(p + off);
  pk.dport = tvx::load_be16(p + off + 2);
  return true;
}

// Fills pk from an IPv4 or IPv6 packet of len captured bytes. Returns false for another version or
// a header cut short.
bool parse_ip(const uint8_t *p, uint32_t len, Packet &pk) {
  if (len < 1) return false;
  uint32_t off, end;
  if ((p[0] >> 4) == 4) {
    uint32_t ihl = uint32_t(p[0] & 0x0F) * 4;
    if (len < 20 || ihl < 20 || ihl > len) return false;
    uint32_t total = tvx::load_be16(p + 2);
    // The payload ends at the IPv4 total length when that fits between the header and the capture,
    // else at the captured end. For example, a 60-byte packet captured as 64 with padding ends at
    // 60.
    end = total >= ihl && total <= len ? total : len;
    pk.l4 = p[9];
    pk.src = p + 12;
    pk.addr_len = 4;
    // The low 13 bits of bytes 6-7 are the fragment offset. Only a fragment at offset 0 carries
    // the transport header.
    if ((tvx::load_be16(p + 6) & 0x1FFF) != 0) {
      pk.l4 = 0;  // a later fragment: no transport header
      return true;
    }
    off = ihl;
  } else if ((p[0] >> 4) == 6) {
    if (len < 40) return false;
    // The IPv6 payload length leaves out the 40-byte fixed header, so the header is added back.
    end = 40u + tvx::load_be16(p + 4);
    if (end > len) end = len;
    pk.src = p + 8;
    pk.addr_len = 16;
    uint8_t next = p[6];
    off = 40;
    // Skips at most 8 extension headers of the types 0, 43, 44 and 60. Any other next-header value
    // ends the walk and is taken as the transport protocol.
    for (int hops = 0; hops < 8 && (next == 0 || next == 43 || next == 44 || next == 60); hops++) {
      if (off + 8 > end) return false;
      if (next == 44) {
        // The fragment offset is the top 13 bits of bytes 2-3; the mask drops the flag bits.
        if ((tvx::load_be16(p + off + 2) & 0xFFF8) != 0) {
          pk.l4 = 0;  // a later fragment
          return true;
        }
        next = p[off];
        off += 8;
      } else {
        // The length byte counts 8-byte units beyond the first 8. A value of 2 skips 24 bytes.
        uint32_t ext_len = (uint32_t(p[off + 1]) + 1) * 8;
        next = p[off];
        off += ext_len;
      }
    }
    pk.l4 = next;
    // An extension header that ran past end leaves no room for a transport header.
    if (off > end) return false;
  } else {
    return false;
  }
  return parse_transport(p, off, end, pk);
}

// Copies at most size - 1 bytes and terminates.
void copy_text(char *out, size_t size, const char *text, size_t len) {
  if (len >= size) len = size - 1;
  memcpy(out, text, len);
  out[len] = '\0';
}

bool starts_with(const uint8_t *p, uint32_t len, const char *prefix) {
  size_t n = strlen(prefix);
  return len >= n && memcmp(p, prefix, n) == 0;
}

// The end of the line starting at p: the CR or LF, or p + len.
const uint8_t *line_end(const uint8_t *p, const uint8_t *end) {
  while (p < end && *p != '\r' && *p != '\n') p++;
  return p;
}

const uint8_t *next_line(const uint8_t *p, const uint8_t *end) {
  p = line_end(p, end);
  if (p < end && *p == '\r') p++;
  if (p < end && *p == '\n') p++;
  return p;
}

// Matches a request line of method, target and space. Every later request of the flow is matched
// too, but only the first one sets the host name and the URL.
bool http_request(Flow &f, const uint8_t *p, uint32_t len) {
  static const char *const kMethods[] = {"GET ", "POST ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ",
                                         "CONNECT "};
  const char *method = nullptr;
  // Each method ends in a space, so at most one can match.
  for (const char *m : kMethods)
    if (starts_with(p, len, m)) method = m;
  if (method == nullptr) return false;
  const uint8_t *end = p + len;
  const uint8_t *target = p + strlen(method);
  const uint8_t *eol = line_end(target, end);
  // The target must be followed by a space on the same line, so a request line cut before its
  // version is not taken.
  const uint8_t *target_end = static_cast<const uint8_t *>(memchr(target, ' ', size_t(eol - target)));
  if (target_end == nullptr || target_end == target) return false;
  if (f.saw_http_request) return true;  // the first request of the flow names it
  f.saw_http_request = 1;

  for (const uint8_t *line = next_line(p, end); line < end; line = next_line(line, end)) {
    const uint8_t *stop = line_end(line, end);
    if (stop == line) break;  // the blank line ending the headers
    // Only the first Host header before the blank line is used, and its name is compared without
    // regard to case.
    if (stop - line > 5 && strncasecmp(reinterpret_cast<const char *>(line), "Host:", 5) == 0) {
      const uint8_t *value = line + 5;
      while (value < stop && (*value == ' ' || *value == '\t')) value++;
      const uint8_t *value_end = stop;
      while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) value_end--;
      copy_text(f.view.host_name, sizeof(f.view.host_name), reinterpret_cast<const char *>(value),
                size_t(value_end - value));
      break;
    }
  }
  // Origin-form targets get the host in front, as the flow table expects of a URL.
  size_t target_len = size_t(target_end - target);
  // A target starting with '/' is joined to the host: host h and target /a give h/a. Without a
  // Host header the URL is the path alone.
  if (*target == '/') {
    size_t host_len = strnlen(f.view.host_name, sizeof(f.view.host_name));
    copy_text(f.url, sizeof(f.url), f.view.host_name, host_len);
    size_t used = strlen(f.url);
    copy_text(f.url + used, sizeof(f.url) - used, reinterpret_cast<const char *>(target), target_len);
  } else {
    copy_text(f.url, sizeof(f.url), reinterpret_cast<const char *>(target), target_len);
  }
  // http_url points into the flow's own buffer.
  f.view.http_url = f.url;
  return true;
}

bool http_response(Flow &f, const uint8_t *p, uint32_t len) {
  // "HTTP/1.1 200 OK"
  if (!starts_with(p, len, "HTTP/") || len < 12) return false;
  // Looks for the space after the version in at most 16 bytes, then requires three digits:
  // "HTTP/1.1 404 Not Found" gives 404.
  const uint8_t *space = static_cast<const uint8_t *>(memchr(p, ' ', len < 16 ? len : 16));
  if (space == nullptr || space + 4 > p + len) return false;
  if (!isdigit(space[1]) || !isdigit(space[2]) || !isdigit(space[3])) return false;
  f.view.http_response_code = uint16_t((space[1] - '0') * 100 + (space[2] - '0') * 10 + (space[3] - '0'));
  f.saw_http_response = 1;
  return true;
}

// The question of a DNS message: name, type; the reply code when it is a response.
bool dns_message(Flow &f, const uint8_t *p, uint32_t len) {
  if (len < 12) return false;
  uint16_t flags = tvx::load_be16(p + 2);
  // Bytes 4-5 are the question count. The flag bits 0x7800 are the opcode, which must be 0.
  if (tvx::load_be16(p + 4) == 0 || (flags & 0x7800) != 0) return false;  // no question, or not a query opcode
  char name[LEMRA_HOST_NAME_BYTES];
  size_t used = 0;
  uint32_t off = 12;
  // Builds the dotted question name label by label. Refused: a length byte above 63, which
  // includes compression pointers; a label past the message; a name that would not fit with its
  // terminator.
  for (;;) {
    if (off >= len) return false;
    uint8_t label = p[off++];
    if (label == 0) break;
    if (label > 63 || off + label > len || used + label + 1 >= sizeof(name)) return false;
    if (used > 0) name[used++] = '.';
    memcpy(name + used, p + off, label);
    used += label;
    off += label;
  }
  // The four bytes after the name are the question type and class; only the type is kept.
  if (off + 4 > len) return false;
  name[used] = '\0';
  // The host name and the query type keep the first values the flow gave. The reply code comes
  // from each response.
  if (f.view.host_name[0] == '\0') copy_text(f.view.host_name, sizeof(f.view.host_name), name, used);
  if (f.view.dns_query_type == 0) f.view.dns_query_type = tvx::load_be16(p + off);
  if (flags & 0x8000) {
    f.view.dns_reply_code = uint8_t(flags & 0x0F);
    f.saw_dns_reply = 1;
  } else {
    f.saw_dns_query = 1;
  }
  return true;
}

// The server name of a ClientHello; a ServerHello names the protocol only.
bool tls_handshake(Flow &f, const uint8_t *p, uint32_t len) {
  // 9 bytes cover the record header (type 22, major version 3, length) and the handshake header.
  if (len < 9 || p[0] != 22 || p[1] != 3) return false;
  uint32_t end = 5u + tvx::load_be16(p + 3);
  if (end > len) end = len;
  uint8_t type = p[5];
  // A ServerHello (2) counts as TLS but sets nothing. Only a ClientHello (1) is searched for a
  // server name.
  if (type == 2) return true;
  if (type != 1) return false;
  f.saw_tls_hello = 1;
  // Handshake header (4), version (2), random (32), session id, cipher suites, compression.
  uint32_t off = 5 + 4 + 2 + 32;
  // A ClientHello that ends before any of these fields still counts as TLS, just without a server
  // name.
  if (off + 1 > end) return true;
  off += 1u + p[off];
  if (off + 2 > end) return true;
  off += 2u + tvx::load_be16(p + off);
  if (off + 1 > end) return true;
  off += 1u + p[off];
  if (off + 2 > end) return true;
  uint32_t ext_end = off + 2 + tvx::load_be16(p + off);
  if (ext_end > end) ext_end = end;
  off += 2;
  // Each extension is a type, a length and the data. An extension that runs past the list ends the
  // search.
  while (off + 4 <= ext_end) {
    uint16_t ext_type = tvx::load_be16(p + off), ext_len = tvx::load_be16(p + off + 2);
    off += 4;
    if (off + ext_len > ext_end) break;
    // server_name: list length (2), name type (1) = host name, name length (2), name.
    if (ext_type == 0 && ext_len >= 5 && p[off + 2] == 0) {
      uint16_t name_len = tvx::load_be16(p + off + 3);
      if (5u + name_len <= ext_len)
        copy_text(f.view.host_name, sizeof(f.view.host_name), reinterpret_cast<const char *>(p + off + 5), name_len);
      break;
    }
    off += ext_len;
  }
  return true;
}

// The master protocol decides when it is set; otherwise the app protocol does.
bool is(const Flow &f, uint16_t id) { return f.master == id || (f.master == 0 && f.app == id); }

// One bit per id, 32 to a word. Ids of 512 and above count as enabled without a bit.
bool enabled(const Module &m, uint16_t id) {
  return id >= 512 || (m.enabled.bits[id / 32] >> (id % 32) & 1) != 0;
}

// A dissected protocol, or a custom protocol recognised by the host name under it.
void found(const Module &m, Flow &f, uint16_t master) {
  // Only the first detection of a flow is kept.
  if (f.master != 0 || f.app != 0) return;
  uint16_t custom = protocol_by_host(m, f.view.host_name);
  // A custom protocol found by host name becomes the app, with the dissected one as its master.
  // Otherwise the dissected protocol becomes the app if it is enabled. The category is set in
  // either case.
  if (custom != 0 && enabled(m, custom)) {
    f.master = master;
    f.app = custom;
  } else if (enabled(m, master)) {
    f.app = master;
  }
  f.category = category_of_host(m, f.view.host_name);
}

void dissect(const Module &m, Flow &f, const Packet &pk) {
  const uint8_t *p = pk.payload;
  uint32_t len = pk.payload_len;
  // Port 53 on either side is taken as DNS, and nothing else is tried. Over TCP the two-byte
  // message length in front is skipped.
  if (pk.sport == 53 || pk.dport == 53) {
    if (pk.l4 == kTcp) {
      if (len < 2) return;
      p += 2;
      len -= 2;
    }
    if (dns_message(f, p, len)) found(m, f, LEMRA_PROTO_DNS);
    return;
  }
  if (pk.l4 != kTcp) return;
  // HTTP is tried before TLS. A payload over UDP that is not DNS is not dissected.
  if (http_request(f, p, len) || http_response(f, p, len))
    found(m, f, LEMRA_PROTO_HTTP);
  else if (tls_handshake(f, p, len))
    found(m, f, LEMRA_PROTO_TLS);
}

}  // namespace

// Counts every packet, including those skipped when the module is not finalized or the packet does
// not parse. Returns what the flow holds so far.
lemra_protocol process_packet(Module &m, Flow &f, const uint8_t *packet, uint16_t length) {
  f.packets++;
  Packet pk;
  if (m.finalized && packet != nullptr && parse_ip(packet, length, pk) && (pk.l4 == kTcp || pk.l4 == kUdp) &&
      pk.src != nullptr) {
    // The sender of the first parsed TCP or UDP packet is the client; l4 and both ports are taken
    // from that packet alone.
    if (!f.have_client) {
      // The first packet's sender is the client.
      f.have_client = 1;
      f.l4 = pk.l4;
      memcpy(f.client_addr, pk.src, pk.addr_len);
      f.client_port = pk.sport;
      f.server_port = pk.dport;
    }
    if (pk.payload_len > 0) dissect(m, f, pk);
    // Detection by port runs only while dissection has found nothing, and is tried again on each
    // packet.
    if (f.master == 0 && f.app == 0) {
      uint16_t id = protocol_by_port(m, m.detect_ports, pk.l4, pk.sport, pk.dport);
      if (id != 0 && enabled(m, id)) f.app = id;
    }
  }
  lemra_protocol result = {};
  result.master_protocol = f.master;
  result.app_protocol = f.app;
  result.category = f.category;
  return result;
}

// Returns the flow's detection. It guesses by port only when nothing was detected, a guess is
// asked for, and a packet was parsed. The guess is not kept in f.app, so each call guesses again.
lemra_protocol giveup(const Module &m, Flow &f, bool guess) {
  lemra_protocol result = {};
  result.master_protocol = f.master;
  result.app_protocol = f.app;
  result.category = f.category;
  if ((f.master != 0 || f.app != 0) || !guess || !f.have_client) return result;
  uint16_t id = guess_by_ports(m, f.l4, f.client_port, f.server_port);
  f.view.guessed_protocol = id;
  result.app_protocol = id;
  return result;
}

// True while the detected protocol still has a later message to see: an HTTP response, a DNS
// reply, or a TLS ClientHello.
bool extra_dissection_possible(const Flow &f) {
  if (is(f, LEMRA_PROTO_HTTP)) return !f.saw_http_response;
  if (is(f, LEMRA_PROTO_DNS)) return !f.saw_dns_reply;
  if (is(f, LEMRA_PROTO_TLS)) return !f.saw_tls_hello;
  return false;
}

}  // namespace lemra_standin

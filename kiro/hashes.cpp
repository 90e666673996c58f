// Built-in packet hashes: sums of address words that are the same in both directions of a flow.
// Every field is read through Frame, which answers "missing" for bytes beyond the frame, so a
// short or lying frame gives a smaller hash, never a read past its end.
#include <cstdint>

#include "queue.h"
#include "tvx/bytes.h"

namespace tvx::kiro {
namespace {

constexpr uint16_t kEtherVlan = 0x8100, kEtherPppoe = 0x8864, kEtherMpls = 0x8847;
constexpr uint16_t kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD;
constexpr uint8_t kTcp = 6, kUdp = 17, kGre = 47;
constexpr uint16_t kGtpControlPort = 2123, kGtpUserPort = 2152;

struct Frame {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  bool has(uint64_t off, uint64_t n) const { return off + n <= len; }
  uint16_t be16(uint32_t off) const { return load_be16(p + off); }
  uint32_t be32(uint32_t off) const { return load_be32(p + off); }
};

// The frame of a handle, as far as it lies inside its buffer.
Frame frame_of(tarvex_kiro_pkt_buff* h, tarvex_kiro_queue* q) {
  tarvex_kiro_pkt_record* rec = record_of(h);
  const uint32_t id = handle_buffer_id(h, q->buffer_count);
  if (id >= q->buffer_count || !frame_in_buffer(q, rec)) return {};
  return {q->buffer_table[id].virt_addr + rec->data_offset, h->len};
}

// What the walk to the transport header found.
struct Ip {
  bool found = false;
  uint32_t sum = 0;        // address words
  uint8_t proto = 0;
  bool fragment = false;   // IPv4 only: the ports are not there to use
  uint32_t transport = 0;  // offset of the transport header
};

// The network header of a frame: its offset and EtherType, or false.
bool link_walk(const Frame& f, uint32_t* net, uint16_t* ethertype) {
  if (!f.has(12, 2)) return false;
  uint16_t et = f.be16(12);
  uint32_t n = 14;
  if (et == kEtherVlan) {
    uint32_t t = 14;
    if (!f.has(t + 2, 2)) return false;
    et = f.be16(t + 2);
    while (et == kEtherVlan) {
      t += 4;
      if (!f.has(t + 2, 2)) return false;
      et = f.be16(t + 2);
    }
    n = t + 4;
  }
  if (et == kEtherPppoe) {
    n += 8;
    et = kEtherIpv4;
  } else if (et == kEtherMpls) {
    for (;;) {
      if (!f.has(n, 4)) return false;
      const bool bottom = f.p[n + 2] & 1;
      n += 4;
      if (bottom) break;
    }
    et = kEtherIpv4;
  }
  if (et != kEtherIpv4 && et != kEtherIpv6) return false;
  *net = n;
  *ethertype = et;
  return true;
}

uint32_t ipv6_word_sum(const Frame& f, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t off = n + 8; off < n + 40; off += 4) sum += load_le32(f.p + off);
  return sum;
}

// The extension headers of IPv6 up to the transport header.
void ipv6_next_header_walk(const Frame& f, uint32_t n, Ip* ip) {
  uint8_t nh = f.p[n + 6];
  uint32_t off = n + 40;
  for (;;) {
    if ((nh == 0 || nh == 60 || nh == 43) && f.has(off, 8)) {
      const uint8_t next = f.p[off];
      off += 8 + 8 * uint32_t(f.p[off + 1]);
      nh = next;
    } else if (nh == 44 && f.has(off, 8)) {
      nh = f.p[off];
      off += 8;
    } else {
      break;
    }
  }
  ip->proto = nh;
  ip->transport = off;
}

Ip ip_at(const Frame& f, uint32_t n, bool v6) {
  Ip ip;
  if (!v6) {
    if (!f.has(n, 20)) return ip;
    ip.sum = f.be32(n + 12) + f.be32(n + 16);
    ip.proto = f.p[n + 9];
    ip.fragment = (f.be16(n + 6) & 0x3FFF) != 0;
    ip.transport = n + 4 * uint32_t(f.p[n] & 0x0F);
  } else {
    if (!f.has(n, 40)) return ip;
    ip.sum = ipv6_word_sum(f, n);
    ipv6_next_header_walk(f, n, &ip);
  }
  ip.found = true;
  return ip;
}

Ip outer_ip(const Frame& f) {
  uint32_t n;
  uint16_t et;
  if (!link_walk(f, &n, &et)) return {};
  return ip_at(f, n, et == kEtherIpv6);
}

// An IP header whose version nibble says which.
Ip inner_ip(const Frame& f, uint32_t n) {
  if (!f.has(n, 1)) return {};
  const uint8_t version = f.p[n] >> 4;
  if (version != 4 && version != 6) return {};
  return ip_at(f, n, version == 6);
}

bool has_ports(const Frame& f, const Ip& ip) {
  return (ip.proto == kTcp || ip.proto == kUdp) && !ip.fragment && f.has(ip.transport, 4);
}
uint32_t port_sum(const Frame& f, const Ip& ip) { return uint32_t(f.be16(ip.transport)) + f.be16(ip.transport + 2); }

// Where the inner IP header of a G-PDU starts, behind the GTP header and its extension headers.
uint32_t gtp_user_inner(const Frame& f, uint32_t g) {
  const uint8_t flags = f.p[g];
  if ((flags & 0x07) == 0) return g + 8;
  if (!f.has(g + 11, 1)) return g + 12;  // nothing behind it: the inner check fails
  if ((flags & 0x04) == 0 || f.p[g + 11] == 0) return g + 12;
  uint32_t off = g + 12;
  for (;;) {
    if (!f.has(off, 1)) break;
    const uint32_t len = 4 * uint32_t(f.p[off]);
    if (len == 0 || !f.has(off, len)) break;
    const uint8_t next = f.p[off + len - 1];
    off += len;
    if (next == 0) break;
  }
  return off;
}

uint32_t gtp_hash(const Frame& f, uint32_t* tunnel_kind) {
  *tunnel_kind = 0;
  const Ip ip = outer_ip(f);
  if (!ip.found) return 0;
  if (ip.fragment || (ip.proto != kTcp && ip.proto != kUdp) || !f.has(ip.transport, 4)) return ip.sum;
  const uint32_t outer = ip.sum + port_sum(f, ip);
  if (ip.proto == kTcp) return outer;
  const uint16_t sport = f.be16(ip.transport), dport = f.be16(ip.transport + 2);
  const uint32_t g = ip.transport + 8;
  if (sport == kGtpControlPort || dport == kGtpControlPort) {
    if (!f.has(g, 2) || f.p[g + 1] == 0xFF) return outer;
    const uint8_t version = f.p[g] >> 5;
    if (version == 1) {
      *tunnel_kind = 5;
      if ((f.p[g] & 0x07) == 0 || !f.has(g + 8, 2)) return outer;
      return f.be16(g + 8);
    }
    if (version == 2) {
      *tunnel_kind = 6;
      const uint32_t seq = (f.p[g] & 0x08) ? g + 8 : g + 4;
      if (!f.has(seq, 4)) return outer;
      return f.be32(seq) >> 8;
    }
    return outer;
  }
  if (sport == kGtpUserPort || dport == kGtpUserPort) {
    if (!f.has(g, 2) || (f.p[g] >> 5) != 1 || f.p[g + 1] != 0xFF) return outer;
    *tunnel_kind = 9;
    const Ip inner = inner_ip(f, gtp_user_inner(f, g));
    if (!inner.found) return outer;
    if (inner.fragment) return inner.sum;
    return has_ports(f, inner) ? inner.sum + port_sum(f, inner) : inner.sum;
  }
  return outer;
}

uint32_t gre_hash(const Frame& f) {
  const Ip ip = outer_ip(f);
  if (!ip.found) return 0;
  if (ip.fragment) return ip.sum;
  if (ip.proto == kTcp || ip.proto == kUdp) return f.has(ip.transport, 4) ? ip.sum + port_sum(f, ip) : ip.sum;
  if (ip.proto != kGre) return ip.sum;
  const uint32_t g = ip.transport;
  if (!f.has(g, 4)) return ip.sum;
  const uint16_t flags = f.be16(g), type = f.be16(g + 2);
  uint32_t inner;
  if (type == 0x880B) {
    if (!(flags & 0x2000) || !f.has(g + 4, 4) || f.be16(g + 4) == 0) return ip.sum;
    uint32_t ppp = g + 8 + ((flags & 0x1000) ? 4 : 0) + ((flags & 0x0080) ? 4 : 0);
    if (!f.has(ppp, 4) || f.be16(ppp + 2) != 0x0021) return ip.sum;
    inner = ppp + 4;
  } else if (type == 0x0800) {
    inner = g + 4 + ((flags & 0xC000) ? 4 : 0) + ((flags & 0x2000) ? 4 : 0) + ((flags & 0x1000) ? 4 : 0);
    if (!f.has(g + 4, inner - g - 4)) return ip.sum;
  } else {
    return ip.sum;
  }
  const Ip in = inner_ip(f, inner);
  return in.found ? in.sum : 0;
}

}  // namespace
}  // namespace tvx::kiro

using namespace tvx::kiro;

extern "C" {

uint32_t tarvex_kiro_builtin_ip_hash(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue) {
  return outer_ip(frame_of(handle, queue)).sum;
}

uint32_t tarvex_kiro_builtin_5tuple_hash(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue) {
  const Frame f = frame_of(handle, queue);
  const Ip ip = outer_ip(f);
  if (!ip.found) return 0;
  uint32_t h = ip.sum + ip.proto;
  if (has_ports(f, ip)) h += 3 * port_sum(f, ip);
  return h;
}

uint32_t tarvex_kiro_builtin_gtp_hash(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue, uint32_t* tunnel_kind) {
  uint32_t kind;
  const uint32_t h = gtp_hash(frame_of(handle, queue), &kind);
  if (tunnel_kind) *tunnel_kind = kind;
  return h;
}

uint32_t tarvex_kiro_builtin_gre_hash(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue) {
  return gre_hash(frame_of(handle, queue));
}

// The output count travels in the user data; none gives output 0 rather than a division by zero.
int64_t __tarvex_kiro_default_balancer_distribution_func(tarvex_kiro_pkt_buff* handle, tarvex_kiro_queue* queue,
                                                         void* user_data) {
  const uint64_t outputs = reinterpret_cast<uintptr_t>(user_data);
  if (outputs == 0) return 0;
  return int64_t(uint64_t(tarvex_kiro_builtin_ip_hash(handle, queue)) % outputs);
}

}  // extern "C"

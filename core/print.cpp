// The one-line text of a parsed packet, as the tools print it per packet: no allocation, and
// never a byte beyond the caller's buffer.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tarvex.h"
#include "tarvex_utils.h"
#include "tvx/addr_text.h"
#include "tvx/bytes.h"

namespace {

// Appends formatted pieces to a fixed buffer; the first piece that does not fit fills the buffer
// up to its last byte and ends the text there.
class LineWriter {
 public:
  LineWriter(char* buf, size_t size) : buf_(buf), size_(size) {
    if (size_ > 0) buf_[0] = '\0';
  }

  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    if (full_ || size_ == 0) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    if (n < 0) {
      buf_[len_] = '\0';
      full_ = true;
    } else if (static_cast<size_t>(n) >= size_ - len_) {
      len_ = size_ - 1;
      full_ = true;
    } else {
      len_ += static_cast<size_t>(n);
    }
  }

  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
  bool full_ = false;
};

const char* proto_name(uint8_t proto, char* number) {
  switch (proto) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 47: return "GRE";
    case 132: return "SCTP";
    default: snprintf(number, 4, "%u", proto); return number;
  }
}

void add_ipv4(LineWriter& out, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  out.add("[IPv4][%s:%d ", _intoa(src), sport);
  out.add("-> %s:%d] ", _intoa(dst), dport);
}

void add_ipv6(LineWriter& out, ip_addr src, uint16_t sport, ip_addr dst, uint16_t dport) {
  char text[tvx::kIpv6TextLen];
  out.add("[IPv6][%s:%d ", tvx::ipv6_text(src.v6.s6_addr, text, sizeof text), sport);
  out.add("-> %s:%d] ", tvx::ipv6_text(dst.v6.s6_addr, text, sizeof text), dport);
}

}  // namespace

extern "C" {

int tarvex_print_parsed_pkt(char* buff, u_int buff_len, const u_char* p, const struct tarvex_pkthdr* h) {
  if (buff == nullptr || h == nullptr) return 0;
  LineWriter out(buff, buff_len);
  // Both records are packed: their fields are read by value, never bound to aligned references.
  const struct pkt_parsing_info& pp = h->extended_hdr.parsed_pkt;
  const tunnel_info& tunnel = pp.tunnel;
  char smac[18], dmac[18], number[4];

  out.add("[%s -> %s] ", etheraddr2string(pp.smac, smac), etheraddr2string(pp.dmac, dmac));
  if (pp.offset.vlan_offset != 0) {
    out.add("[vlan %u] ", pp.vlan_id);
    if (pp.qinq_vlan_id != 0) out.add("[QinQ-vlan %u] ", pp.qinq_vlan_id);
  }

  if (pp.eth_type == 0x0027) {
    out.add("[STP]");
  } else if (pp.eth_type == 0x0800 || pp.eth_type == 0x86DD) {
    if (pp.eth_type == 0x0800)
      add_ipv4(out, pp.ip_src.v4, pp.l4_src_port, pp.ip_dst.v4, pp.l4_dst_port);
    else
      add_ipv6(out, pp.ip_src, pp.l4_src_port, pp.ip_dst, pp.l4_dst_port);
    out.add("[l3_proto=%s]", proto_name(pp.l3_proto, number));
    if (tunnel.tunnel_id != 0xFFFFFFFFu) {
      out.add("[TEID=0x%08X][tunneled_proto=%s]", tunnel.tunnel_id, proto_name(tunnel.tunneled_proto, number));
      if (tunnel.tunneled_ip_version == 4)
        add_ipv4(out, tunnel.tunneled_ip_src.v4, tunnel.tunneled_l4_src_port, tunnel.tunneled_ip_dst.v4,
                 tunnel.tunneled_l4_dst_port);
      else if (tunnel.tunneled_ip_version == 6)
        add_ipv6(out, tunnel.tunneled_ip_src, tunnel.tunneled_l4_src_port, tunnel.tunneled_ip_dst,
                 tunnel.tunneled_l4_dst_port);
    }
    out.add("[hash=%u]", h->extended_hdr.pkt_hash);
    if (pp.l3_proto == 6) out.add("[tos=%d][tcp_seq_num=%u]", pp.ip_tos, pp.tcp.seq_num);
  } else if (pp.eth_type == 0x0806) {
    out.add("[ARP]");
    int64_t l3 = pp.offset.l3_offset;
    if (p != nullptr && l3 >= 0 && int64_t{h->caplen} >= l3 + 30) {
      const u_char* arp = p + l3;
      // The protocol addresses are in network order on the wire; _intoa wants host order.
      out.add("[Sender=%s/%s]", etheraddr2string(arp + 8, smac), _intoa(tvx::load_be32(arp + 14)));
      out.add("[Target=%s/%s]", etheraddr2string(arp + 18, dmac), _intoa(tvx::load_be32(arp + 24)));
    }
  } else {
    out.add("[eth_type=0x%04X]", pp.eth_type);
  }

  out.add(" [caplen=%d][len=%d][eth_offset=%d][l3_offset=%d][l4_offset=%d][payload_offset=%d]\n",
          static_cast<int>(h->caplen), static_cast<int>(h->len), pp.offset.eth_offset, pp.offset.l3_offset,
          pp.offset.l4_offset, pp.offset.payload_offset);
  return static_cast<int>(out.length());
}

int tarvex_print_pkt(char* buff, u_int buff_len, const u_char* p, u_int len, u_int caplen) {
  struct tarvex_pkthdr hdr;
  std::memset(&hdr, 0, sizeof hdr);
  hdr.len = len;
  hdr.caplen = caplen;
  // The parser only reads the frame; its interface predates const.
  if (p != nullptr) tarvex_parse_pkt(const_cast<u_char*>(p), &hdr, 5, 0, 1);
  return tarvex_print_parsed_pkt(buff, buff_len, p, &hdr);
}

}  // extern "C"

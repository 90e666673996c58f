// A frame's match description, filled the way a capture path would: the frame parsed by
// tarvex_parse_pkt (tunnels included), then its fields copied into a fexa_match_input_t with
// addresses and ports in network order. Shared by the filter tests and the match benchmark.
#ifndef TARVEX_TESTS_FILTER_FRAME_INPUT_H
#define TARVEX_TESTS_FILTER_FRAME_INPUT_H

#include <arpa/inet.h>

#include <cstring>

#include "fexa.h"
#include "tarvex.h"

namespace fexa_test {

inline void fill_tuple(fexa_match_tuple_t &t, uint8_t ip_version, uint8_t proto, uint8_t tos, ip_addr src,
                       ip_addr dst, uint16_t sport, uint16_t dport) {
  t.ip_version = ip_version;
  t.proto = proto;
  t.tos = tos;
  if (ip_version == 4) {
    t.eth_type = 0x0800;
    uint32_t s = htonl(src.v4), d = htonl(dst.v4);  // the parser keeps IPv4 in host order
    std::memcpy(t.shost, &s, 4);
    std::memcpy(t.dhost, &d, 4);
  } else if (ip_version == 6) {
    t.eth_type = 0x86DD;
    std::memcpy(t.shost, &src.v6, 16);
    std::memcpy(t.dhost, &dst.v6, 16);
  }
  t.sport = htons(sport);
  t.dport = htons(dport);
}

// The parsed part of `hdr` as a match description.
inline fexa_match_input_t input_from_parsed(const struct pkt_parsing_info &p) {
  fexa_match_input_t in{};
  std::memcpy(in.dmac, p.dmac, 6);
  std::memcpy(in.smac, p.smac, 6);
  in.vlan_ids[0] = p.vlan_id;
  in.vlan_ids[1] = p.qinq_vlan_id;
  fill_tuple(in.tuple, p.ip_version, p.l3_proto, p.ip_tos, p.ip_src, p.ip_dst, p.l4_src_port, p.l4_dst_port);
  in.tuple.eth_type = p.eth_type;
  const tunnel_info &tun = p.tunnel;
  if (tun.tunnel_id != 0xFFFFFFFFu)
    fill_tuple(in.inner_tuple, tun.tunneled_ip_version, tun.tunneled_proto, 0, tun.tunneled_ip_src,
               tun.tunneled_ip_dst, tun.tunneled_l4_src_port, tun.tunneled_l4_dst_port);
  return in;
}

// Parses the frame into `hdr` (its parsed part zeroed first) and returns its description.
inline fexa_match_input_t input_from_frame(const uint8_t *frame, uint32_t length, struct tarvex_pkthdr &hdr) {
  std::memset(&hdr.extended_hdr.parsed_pkt, 0, sizeof hdr.extended_hdr.parsed_pkt);
  hdr.caplen = hdr.len = length;
  tarvex_parse_pkt(const_cast<u_char *>(frame), &hdr, 5, 0, 0);
  return input_from_parsed(hdr.extended_hdr.parsed_pkt);
}

}  // namespace fexa_test

#endif

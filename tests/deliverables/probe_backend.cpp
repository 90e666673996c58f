// A stand-in back end for the loading tests and the 64-bit Arm build: built the way a back end's
// shared library is, it parses a frame with the capture core and matches it against a filter of
// the filter-language library, both of which it takes from the program that loads it.
#include <arpa/inet.h>

#include "fexa.h"
#include "tarvex.h"
#include "tvx/bytes.h"

extern "C" {

// 1 when the frame satisfies the filter, 0 when not, -1 when the filter does not parse.
int tarvex_probe_backend_match(const unsigned char* frame, unsigned len, const char* filter) {
  fexa_tree_t* tree = fexa_parse(filter, nullptr);
  if (!tree) return -1;
  fexa_toggle_l3_proto_match(tree, 1);
  tarvex_pkthdr hdr{};
  hdr.caplen = hdr.len = len;
  tarvex_parse_pkt(const_cast<u_char*>(frame), &hdr, 4, 0, 0);
  const pkt_parsing_info& parsed = hdr.extended_hdr.parsed_pkt;

  fexa_match_input_t input{};
  input.tuple.eth_type = parsed.eth_type;
  input.tuple.ip_version = parsed.ip_version;
  input.tuple.proto = parsed.l3_proto;
  if (parsed.ip_version == 4) {
    tvx::store_be32(input.tuple.shost, parsed.ip_src.v4);
    tvx::store_be32(input.tuple.dhost, parsed.ip_dst.v4);
  }
  input.tuple.sport = htons(parsed.l4_src_port);
  input.tuple.dport = htons(parsed.l4_dst_port);
  const int matched = fexa_match(tree, &input);
  fexa_free(tree);
  return matched;
}

}  // extern "C"

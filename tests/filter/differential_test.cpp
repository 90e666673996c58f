// fexa_match on parsed frames against libpcap's compiled BPF on the same frames, for expressions
// whose meaning the two languages share, with every matching switch on (IPv6 compared in full).
#include <pcap/pcap.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fexa.h"
#include "fexa_internal.h"
#include "frame_input.h"
#include "frames.h"

using namespace frames;

namespace {

struct Frame {
  Bytes bytes;
  std::string what;
};

// The first two MACs differ only in their last byte; the third differs from both in every byte, so
// MAC expressions have frames that match and frames that do not.
const uint8_t kMacs[3][6] = {{0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}};
const uint32_t kHosts[] = {ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), ip4(10, 1, 2, 3), ip4(192, 168, 1, 10),
                           ip4(172, 16, 5, 4)};
// Last bytes of the 2001:db8:: addresses the IPv6 frames use; 0x10 lies outside 2001:db8::/124,
// while 1 and 2 lie inside it.
const uint8_t kHost6Tails[] = {1, 2, 0x10};
// The ports sit on both edges of the ranges the expressions use: 999 and 1000, 2000 and 2001.
const uint16_t kPorts[] = {22, 53, 80, 443, 999, 1000, 1500, 2000, 2001, 8080, 40000};

std::string ip_text(uint32_t host_order) {
  char text[tvx::kIpv4TextLen];
  return tvx::ipv4_text(host_order, text);
}

// A mix of IPv4 and IPv6 frames with TCP, UDP and ICMP, varied addresses, ports and MACs, plus
// frames that carry no IP at all. With `vlan_ids`, every frame gets one tag with one of them.
std::vector<Frame> frame_mix(std::vector<uint16_t> vlan_ids = {}) {
  // A fixed seed gives the same 600 frames on every run, so a reported difference can be
  // reproduced.
  std::mt19937 rng(7);
  // Picks a uniform element from a built-in array; the size is taken with sizeof, so this works
  // only on arrays and not on pointers.
  auto pick = [&](auto &array) { return array[rng() % (sizeof array / sizeof array[0])]; };
  std::vector<Frame> out;
  const Bytes payload(16, 0x5A);
  for (int i = 0; i < 600; i++) {
    const uint16_t sport = pick(kPorts), dport = pick(kPorts);
    // Kinds 0 and 1 are IPv4 TCP, 2 is IPv4 UDP, 3 is IPv4 ICMP, 4 and 5 are IPv6, and 6 carries
    // no IP.
    const int kind = int(rng() % 7);
    const bool v6 = kind >= 4 && kind < 6;
    Bytes l3;
    std::string what;
    if (kind == 6) {
      what = "non-IP";
    } else if (!v6) {
      // About one IPv4 frame in eight has the same source and destination, so "src and dst host"
      // has frames it can match.
      const uint32_t src = pick(kHosts), dst = (rng() % 8 == 0) ? src : pick(kHosts);
      const int proto = kind == 0 || kind == 1 ? 6 : kind == 2 ? 17 : 1;
      const Bytes l4 = proto == 6    ? tcp(sport, dport, 1, 2, 0x10) + payload
                       : proto == 17 ? udp(sport, dport, payload)
                                     : icmp(8, 0);
      l3 = ipv4(src, dst, uint8_t(proto), l4);
      what = ip_text(src) + " > " + ip_text(dst) + " proto " + std::to_string(proto);
    } else {
      const uint8_t src = pick(kHost6Tails), dst = pick(kHost6Tails);
      // About a third of the IPv6 frames are ICMPv6 (58); the rest are split between TCP and UDP
      // by a further draw.
      const int proto = rng() % 3 == 0 ? 58 : rng() % 2 ? 6 : 17;
      const Bytes l4 = proto == 6    ? tcp(sport, dport, 1, 2, 0x10) + payload
                       : proto == 17 ? udp(sport, dport, payload)
                                     : icmp(128, 0);
      l3 = ipv6(src, dst, uint8_t(proto), l4);
      what = "2001:db8::" + std::to_string(src) + " > 2001:db8::" + std::to_string(dst) + " proto " +
             std::to_string(proto);
    }
    if (kind < 6 && what.find("proto 1") == std::string::npos && what.find("proto 58") == std::string::npos)
      what += " ports " + std::to_string(sport) + " > " + std::to_string(dport);
    // The non-IP frames carry an EtherType that is neither IPv4 nor IPv6, so "not ip and not ip6"
    // has frames to match.
    const uint16_t type = kind == 6 ? 0x88CC : v6 ? 0x86DD : 0x0800;
    Bytes frame;
    if (vlan_ids.empty()) {
      frame = eth(type);
    } else {
      const uint16_t vid = vlan_ids[rng() % vlan_ids.size()];
      // Every tagged frame carries exactly one tag, and its id is drawn from the given list.
      frame = eth(type, {vid});
      what = "vlan " + std::to_string(vid) + " " + what;
    }
    // A non-IP frame carries the bare payload where the IP header would be.
    frame = frame + (kind == 6 ? payload : l3);
    const uint8_t *smac = pick(kMacs), *dmac = pick(kMacs);
    // Overwrites the first 12 bytes of the Ethernet header that eth built: destination MAC first,
    // then source MAC, as they appear on the wire.
    std::copy(dmac, dmac + 6, frame.begin());
    std::copy(smac, smac + 6, frame.begin() + 6);
    out.push_back({frame, what});
  }
  return out;
}

// Runs every expression over every frame through both and reports the frames where they differ.
void expect_agreement(const std::vector<const char *> &expressions, const std::vector<Frame> &frames) {
  // These toggles take a null tree and set library-wide state, so they apply to every tree matched
  // after this point.
  fexa_toggle_mac_match(nullptr, 1);
  // With the last-32-bits switch off, IPv6 addresses are compared in full, as libpcap compares
  // them.
  fexa_toggle_ipv6_l32_match(nullptr, 0);
  fexa_toggle_l3_proto_match(nullptr, 1);
  fexa_toggle_l7_proto_match(nullptr, 1);
  fexa_toggle_inner_header_match(nullptr, 1);
  for (const char *expression : expressions) {
    struct bpf_program program {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Compiles for Ethernet with snaplen 65535 and optimizing on; the netmask is unknown because
    // no expression uses broadcast.
    ASSERT_EQ(pcap_compile_nopcap(65535, DLT_EN10MB, &program, expression, 1, PCAP_NETMASK_UNKNOWN), 0)
        << "libpcap refuses " << expression;
#pragma GCC diagnostic pop
    fexa_tree_t *tree = fexa_parse(expression, nullptr);
    ASSERT_NE(tree, nullptr) << "fexa refuses " << expression;
    // This copy has the same nodes but no prepared program, so fexa_match walks the tree; each
    // frame is checked against both paths.
    fexa_tree_t *walked = fexa::new_tree();  // the same nodes without a prepared program
    walked->root = fexa::node_clone(tree->root);
    int differences = 0, matched = 0;
    for (const Frame &f : frames) {
      struct tarvex_pkthdr hdr {};
      const fexa_match_input_t input = fexa_test::input_from_frame(f.bytes.data(), uint32_t(f.bytes.size()), hdr);
      // The buffer length and the wire length are both the frame's full size, so libpcap sees the
      // whole frame; any non-zero result counts as a match.
      const int by_bpf = bpf_filter(program.bf_insns, f.bytes.data(), u_int(f.bytes.size()), u_int(f.bytes.size())) != 0;
      const int by_fexa = fexa_match(tree, &input), by_walk = fexa_match(walked, &input);
      matched += by_bpf;
      // Every difference is counted, but only the first three for each expression are reported, to
      // keep the output short.
      if ((by_bpf != by_fexa || by_bpf != by_walk) && ++differences <= 3)
        ADD_FAILURE() << "'" << expression << "' on " << f.what << ": libpcap " << by_bpf << ", fexa " << by_fexa
                      << ", fexa walking the tree " << by_walk;
    }
    EXPECT_EQ(differences, 0) << expression;
    // An expression that matches nothing or everything would agree without proving much.
    if (std::string(expression).rfind("vlan", 0) != 0) {
      EXPECT_GT(matched, 0) << expression;
      EXPECT_LT(matched, int(frames.size())) << expression;
    }
    fexa_free(walked);
    fexa_free(tree);
    pcap_freecode(&program);
  }
}

const std::vector<const char *> kVlanExpressions = {
    "vlan 10", "vlan 20", "vlan", "vlan 10 and host 10.0.0.1", "vlan and tcp port 80", "vlan 20 and not udp",
};

TEST(Differential, UntaggedFramesAgreeWithLibpcap) {
  expect_agreement(
      {
          // hosts and directions
          "host 10.0.0.1", "src host 10.0.0.1", "dst host 192.168.1.10", "src or dst host 10.1.2.3",
          "src and dst host 10.0.0.1", "host 10.0.0.1 or 10.0.0.2", "host 10.0.0.1 or 10.0.0.2 or 172.16.5.4",
          "not host 10.0.0.1",
          // nets
          "net 10.0.0.0/8", "src net 10.0.0.0/16", "dst net 192.168.0.0/16 and not port 22",
          "net 10.0.0.0 mask 255.255.0.0", "net 172.16", "dst and src net 10.0.0.0/8",
          // ports and port ranges
          "port 80", "src port 443", "dst port 53", "tcp port 80", "udp port 53", "tcp dst port 8080",
          "port 80 or 443", "port 80 and not 443", "portrange 1000-2000", "tcp portrange 1000-2000",
          "udp src portrange 1-1000", "not portrange 1-1000",
          // protocols
          "tcp", "udp", "icmp", "proto 17", "ip", "ip6", "ip6 proto 6", "ip6 proto 17", "ether proto 0x0800",
          "ether proto 0x86dd", "not ip and not ip6",
          // IPv6
          "host 2001:db8::1", "src host 2001:db8::2", "net 2001:db8::/124", "ip6 dst net 2001:db8::/127",
          "host 2001:db8::1 or 2001:db8::10",
          // MACs
          "ether host 02:00:00:00:00:01", "ether src 02:00:00:00:00:02", "ether dst 0a:0b:0c:0d:0e:0f and tcp",
          // and / or / not
          "not tcp", "not (tcp or udp)", "tcp or udp and port 53", "not host 10.0.0.1 and not port 22",
          "(host 10.0.0.1 or host 10.0.0.2) and (port 80 or port 443)", "icmp or (udp and not port 53)",
          "tcp and (src port 22 or dst port 22) and not net 192.168.0.0/16",
      },
      frame_mix());
  // On untagged frames every VLAN expression must match nothing in both libraries.
  expect_agreement(kVlanExpressions, frame_mix());
}

TEST(Differential, TaggedFramesAgreeWithLibpcap) {
  // Id 4000 gives tagged frames that no numbered expression names, so "vlan 10" and "vlan 20" each
  // match only part of the mix.
  expect_agreement(kVlanExpressions, frame_mix({10, 20, 4000}));
}

}  // namespace

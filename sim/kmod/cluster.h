// Clusters of the user-space kernel module. A cluster is a PACKET_FANOUT group of the packet
// sockets of its members (the group id is the cluster id), so members in several processes share
// one cluster and the kernel hands each frame to exactly one of them. How a cluster type spreads
// frames is decided here:
//
//   cluster_round_robin           PACKET_FANOUT_LB: frame by frame over the members
//   cluster_per_flow              tuple hash of VLAN id, protocol, addresses and ports
//   cluster_per_flow_2_tuple      tuple hash of the addresses
//   cluster_per_flow_4_tuple      tuple hash of addresses and ports
//   cluster_per_flow_5_tuple      tuple hash of protocol, addresses and ports
//   cluster_per_flow_tcp_5_tuple  as the 5-tuple for TCP, as the 2-tuple for any other frame
//
// Tuple hashes run as a classic BPF program in the kernel (PACKET_FANOUT_CBPF); the kernel takes
// its result modulo the number of members. The fields of a frame:
//   - VLAN id: the tag the NIC or the stack took out, else the first tag in the frame; 0 untagged.
//     Up to two tags (0x8100 or 0x88A8) are stepped over to reach the network header.
//   - IPv4 (header length of at least 20 bytes): both addresses and the protocol field.
//   - IPv6: the eight address words; the protocol is the next header after up to
//     kIpv6ExtensionHeaders hop-by-hop, routing and destination-options headers (59 gives 0).
//   - Ports: the first two 16-bit words of a TCP, UDP or SCTP header, only when the packet is no
//     fragment, so that every piece of a datagram goes to the same member. An IPv4 packet with
//     MF set or a fragment offset, and an IPv6 packet with a fragment header, are fragments.
//   - A frame that is not IPv4 or IPv6 has addresses, protocol and ports 0.
// The hash is the 32-bit sum of the type's fields (addresses as big-endian 32-bit words), times
// 0x9E3779B1, shifted right by 16. A sum is the same with source and destination swapped, so both
// directions of a flow go to the same member. A frame cut short before a field it needs has
// hash 0.
//
// A fanout group holds one program, the one its latest member set, and the kernel refuses a member
// of another fanout mode (round robin beside a tuple hash) and a member on another interface, so
// the members of a cluster must ask for the same type on the same interface; two tuple hashes in
// one cluster cannot be told apart here.
//
// The inner-flow types would need the tunnel parse of every GTP and GRE variant, and
// cluster_per_flow_ip_5_tuple and cluster_per_flow_ip_with_dup_tuple ask for what a fanout group
// cannot do exactly (a fallback to other fields, a frame given to two members): these are refused.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace tvx::usermod {

constexpr int kIpv6ExtensionHeaders = 4;
constexpr uint32_t kTupleHashMultiplier = 0x9E3779B1u;

enum class Tuple { kFlow, kTwo, kFour, kFive, kTcpFive };

// Where the program's loads count from: in the kernel, the link-layer header through its
// negative-offset window (the program sees received frames at their network header otherwise),
// with the tag the NIC took out read as ancillary data; in a user-space run, a buffer that begins
// with the Ethernet header.
enum class FrameBase { kKernel, kBuffer };

std::vector<struct sock_filter> tuple_hash_program(Tuple tuple, FrameBase base);

struct FanoutPlan {
  int mode = 0;                              // PACKET_FANOUT_*
  std::vector<struct sock_filter> program;  // the PACKET_FANOUT_CBPF program, else empty
};

// 0 with the plan of `cluster_type`; -1 with errno EOPNOTSUPP for a type the module cannot model,
// EINVAL for a value that names no type.
int plan_fanout(uint32_t cluster_type, FanoutPlan& plan);

}  // namespace tvx::usermod

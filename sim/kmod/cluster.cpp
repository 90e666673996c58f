// Cluster types as fanout plans, and the classic BPF programs of the tuple hashes.
#include "cluster.h"

#include <linux/if_packet.h>

#include <cerrno>
#include <cstdlib>

#include "tarvex.h"

namespace tvx::usermod {
namespace {

// Scratch words of the program.
constexpr uint32_t kSum = 0;         // the sum of the tuple's fields so far
constexpr uint32_t kProto = 1;       // the layer-4 protocol
constexpr uint32_t kNextHeader = 2;  // an IPv6 next-header value while X moves on
constexpr uint32_t kSavedX = 3;      // X while it serves the sum

constexpr uint16_t kVlanTpid = 0x8100, kQinQTpid = 0x88A8;
constexpr uint16_t kEthTypeIpv4 = 0x0800, kEthTypeIpv6 = 0x86DD;
constexpr uint32_t kHopByHop = 0, kRouting = 43, kFragment = 44, kNoNext = 59, kDestOpts = 60;
constexpr uint32_t kTcp = 6, kUdp = 17, kSctp = 132;

// A classic BPF program under construction, with forward jumps to labels. Frame loads are
// indirect (X plus an offset) from the frame base.
class Program {
 public:
  using Label = size_t;
  static constexpr Label kNext = ~size_t(0);  // fall through

  explicit Program(FrameBase base) : base_(base == FrameBase::kKernel ? SKF_LL_OFF : 0) {}

  Label label() {
    targets_.push_back(kNext);
    return targets_.size() - 1;
  }
  void place(Label l) { targets_[l] = code_.size(); }

  void op(uint16_t code, uint32_t k = 0) { code_.push_back(BPF_STMT(code, k)); }
  void load(uint16_t size, uint32_t offset) { op(BPF_LD | size | BPF_IND, uint32_t(base_ + int32_t(offset))); }
  void alu(uint16_t operation, uint32_t k) { op(BPF_ALU | operation | BPF_K, k); }
  void add_to_x(uint32_t k) {
    op(BPF_MISC | BPF_TXA);
    alu(BPF_ADD, k);
    op(BPF_MISC | BPF_TAX);
  }
  // M[kSum] += A; X is kept.
  void accumulate() {
    op(BPF_STX, kSavedX);
    op(BPF_LDX | BPF_MEM, kSum);
    op(BPF_ALU | BPF_ADD | BPF_X);
    op(BPF_ST, kSum);
    op(BPF_LDX | BPF_MEM, kSavedX);
  }
  void jump_if(uint16_t test, uint32_t k, Label yes, Label no = kNext) {
    fixups_.push_back({code_.size(), yes, no});
    code_.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, 0));
  }
  void jump(Label to) {
    fixups_.push_back({code_.size(), to, kNext});
    op(BPF_JMP | BPF_JA);
  }

  std::vector<struct sock_filter> finish() {
    for (const Fixup& f : fixups_) {
      struct sock_filter& insn = code_[f.at];
      const uint32_t yes = distance(f.at, f.yes);
      if (BPF_OP(insn.code) == BPF_JA) {
        insn.k = yes;
        continue;
      }
      const uint32_t no = distance(f.at, f.no);
      // The programs are fixed: a jump that does not fit is a fault in this file, not in input.
      if (yes > 255 || no > 255) std::abort();
      insn.jt = uint8_t(yes);
      insn.jf = uint8_t(no);
    }
    return code_;
  }

 private:
  struct Fixup {
    size_t at;
    Label yes, no;
  };
  uint32_t distance(size_t at, Label l) const {
    if (l == kNext) return 0;
    if (targets_[l] == kNext || targets_[l] <= at) std::abort();
    return uint32_t(targets_[l] - at - 1);
  }

  int32_t base_;
  std::vector<struct sock_filter> code_;
  std::vector<size_t> targets_;
  std::vector<Fixup> fixups_;
};

using Label = Program::Label;

// Steps X (at a type field) over up to two VLAN tags; with `take_vid` the first tag's id becomes
// the sum. Ends with a jump to `l3_type`.
void skip_tags(Program& p, bool take_vid, Label l3_type) {
  for (int tag = 0; tag < 2; tag++) {
    Label is_tag = p.label();
    p.load(BPF_H, 0);
    p.jump_if(BPF_JEQ, kVlanTpid, is_tag);
    p.jump_if(BPF_JEQ, kQinQTpid, is_tag, l3_type);
    p.place(is_tag);
    if (take_vid && tag == 0) {
      p.load(BPF_H, 2);
      p.alu(BPF_AND, 0x0FFF);
      p.op(BPF_ST, kSum);
    }
    p.add_to_x(4);
  }
  p.jump(l3_type);
}

// X at the IPv4 header: addresses into the sum, protocol into kProto; X at the transport header
// and on to `ports`, or to `proto_only` for a fragment, or to `finish` for no IPv4 header.
void ipv4(Program& p, Label ports, Label proto_only, Label finish) {
  Label header_ok = p.label();
  p.load(BPF_B, 0);
  p.alu(BPF_AND, 0x0F);
  p.jump_if(BPF_JGE, 5, header_ok, finish);
  p.place(header_ok);
  p.load(BPF_W, 12);
  p.accumulate();
  p.load(BPF_W, 16);
  p.accumulate();
  p.load(BPF_B, 9);
  p.op(BPF_ST, kProto);
  p.load(BPF_H, 6);
  p.jump_if(BPF_JSET, 0x3FFF, proto_only);  // MF or a fragment offset
  p.load(BPF_B, 0);
  p.alu(BPF_AND, 0x0F);
  p.alu(BPF_LSH, 2);
  p.op(BPF_ALU | BPF_ADD | BPF_X);
  p.op(BPF_MISC | BPF_TAX);
  p.jump(ports);
}

// X at the IPv6 header: the address words into the sum, the walk over extension headers, the
// protocol into kProto; falls through to the ports with X at the transport header.
void ipv6(Program& p, Label proto_only) {
  for (uint32_t word = 0; word < 8; word++) {
    p.load(BPF_W, 8 + 4 * word);
    p.accumulate();
  }
  p.load(BPF_B, 6);
  p.op(BPF_ST, kNextHeader);
  p.add_to_x(40);
  p.op(BPF_LD | BPF_MEM, kNextHeader);

  Label fragment = p.label(), no_next = p.label(), found = p.label();
  for (int step = 0; step < kIpv6ExtensionHeaders; step++) {
    Label extension = p.label();
    p.jump_if(BPF_JEQ, kHopByHop, extension);
    p.jump_if(BPF_JEQ, kRouting, extension);
    p.jump_if(BPF_JEQ, kDestOpts, extension);
    p.jump_if(BPF_JEQ, kFragment, fragment);
    p.jump_if(BPF_JEQ, kNoNext, no_next, found);
    p.place(extension);
    p.load(BPF_B, 0);
    p.op(BPF_ST, kNextHeader);
    p.load(BPF_B, 1);
    p.alu(BPF_LSH, 3);
    p.alu(BPF_ADD, 8);
    p.op(BPF_ALU | BPF_ADD | BPF_X);
    p.op(BPF_MISC | BPF_TAX);
    p.op(BPF_LD | BPF_MEM, kNextHeader);
  }
  p.jump(found);  // more headers than the walk takes: the protocol is where it stopped
  p.place(fragment);
  p.load(BPF_B, 0);
  p.op(BPF_ST, kProto);
  p.jump(proto_only);
  p.place(no_next);
  p.op(BPF_LD | BPF_IMM, 0);
  p.place(found);
  p.op(BPF_ST, kProto);
}

}  // namespace

std::vector<struct sock_filter> tuple_hash_program(Tuple tuple, FrameBase base) {
  const bool with_vlan = tuple == Tuple::kFlow;
  const bool with_ports = tuple != Tuple::kTwo;
  const bool with_proto = tuple == Tuple::kFlow || tuple == Tuple::kFive || tuple == Tuple::kTcpFive;
  const bool tcp_only = tuple == Tuple::kTcpFive;

  Program p(base);
  Label l3_type = p.label(), v4 = p.label(), v6 = p.label(), ports = p.label(), proto_only = p.label(),
        finish = p.label();

  p.op(BPF_LD | BPF_IMM, 0);
  for (uint32_t m : {kSum, kProto, kNextHeader, kSavedX}) p.op(BPF_ST, m);
  p.op(BPF_LDX | BPF_IMM, 12);  // X: the Ethernet type field

  if (with_vlan && base == FrameBase::kKernel) {
    // A tag the NIC or the stack took out is no longer in the frame.
    Label in_frame = p.label(), tags = p.label();
    p.op(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT));
    p.jump_if(BPF_JEQ, 0, in_frame);
    p.op(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_VLAN_TAG));
    p.alu(BPF_AND, 0x0FFF);
    p.op(BPF_ST, kSum);
    p.jump(tags);
    p.place(in_frame);
    skip_tags(p, true, l3_type);
    p.place(tags);
    skip_tags(p, false, l3_type);
  } else {
    skip_tags(p, with_vlan, l3_type);
  }

  p.place(l3_type);
  p.load(BPF_H, 0);
  p.jump_if(BPF_JEQ, kEthTypeIpv4, v4);
  p.jump_if(BPF_JEQ, kEthTypeIpv6, v6, finish);
  p.place(v4);
  p.add_to_x(2);
  ipv4(p, ports, proto_only, finish);
  p.place(v6);
  p.add_to_x(2);
  ipv6(p, proto_only);

  p.place(ports);
  if (with_ports) {
    Label take = p.label();
    p.op(BPF_LD | BPF_MEM, kProto);
    if (tcp_only) {
      p.jump_if(BPF_JEQ, kTcp, take, finish);
    } else {
      p.jump_if(BPF_JEQ, kTcp, take);
      p.jump_if(BPF_JEQ, kUdp, take);
      p.jump_if(BPF_JEQ, kSctp, take, proto_only);
    }
    p.place(take);
    p.load(BPF_H, 0);
    p.accumulate();
    p.load(BPF_H, 2);
    p.accumulate();
  }
  p.place(proto_only);
  if (with_proto) {
    p.op(BPF_LD | BPF_MEM, kProto);
    if (tcp_only) p.jump_if(BPF_JEQ, kTcp, Program::kNext, finish);
    p.accumulate();
  }
  p.place(finish);
  p.op(BPF_LD | BPF_MEM, kSum);
  p.alu(BPF_MUL, kTupleHashMultiplier);
  p.alu(BPF_RSH, 16);
  p.op(BPF_RET | BPF_A);
  return p.finish();
}

int plan_fanout(uint32_t cluster_type, FanoutPlan& plan) {
  auto tuple_hash = [&](Tuple t) {
    plan.mode = PACKET_FANOUT_CBPF;
    plan.program = tuple_hash_program(t, FrameBase::kKernel);
    return 0;
  };
  switch (cluster_type) {
    case cluster_round_robin:
      plan.mode = PACKET_FANOUT_LB;
      plan.program.clear();
      return 0;
    case cluster_per_flow:
      return tuple_hash(Tuple::kFlow);
    case cluster_per_flow_2_tuple:
      return tuple_hash(Tuple::kTwo);
    case cluster_per_flow_4_tuple:
      return tuple_hash(Tuple::kFour);
    case cluster_per_flow_5_tuple:
      return tuple_hash(Tuple::kFive);
    case cluster_per_flow_tcp_5_tuple:
      return tuple_hash(Tuple::kTcpFive);
    case cluster_per_inner_flow:
    case cluster_per_inner_flow_2_tuple:
    case cluster_per_inner_flow_4_tuple:
    case cluster_per_inner_flow_5_tuple:
    case cluster_per_inner_flow_tcp_5_tuple:
    case cluster_per_flow_ip_5_tuple:
    case cluster_per_inner_flow_ip_5_tuple:
    case cluster_per_flow_ip_with_dup_tuple:
      errno = EOPNOTSUPP;
      return -1;
    default:
      errno = EINVAL;
      return -1;
  }
}

}  // namespace tvx::usermod

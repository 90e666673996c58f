// The stand-in's receive side: direct-verbs completion queues and work queues with their mlx5 ring
// layouts, and the way a frame takes through the device: steering flows by priority, the Toeplitz
// hash of the hash queue pair, its indirection table, the next posted receive entry and a
// completion written the way the device writes it (owner bit last, behind a release fence).
#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "sim_internal.h"
#include "verbs_sim.h"

namespace tvx::verbs_sim {
namespace {

// Completion opcodes go in the high nibble of CQE byte 63. 2 is a successful receive and the only
// one complete() reports as success. 14 replaces it on a length or protection error. 15 marks
// entries that create_cq left unwritten.
constexpr uint8_t kOpcodeRespSend = 2;
constexpr uint8_t kOpcodeRespErr = 14;
constexpr uint8_t kOpcodeInvalid = 15;

// The fields of a frame that flows and hashes look at; addresses and ports as on the wire.
struct Parsed {
  uint8_t dst_mac[6], src_mac[6];
  uint16_t ether_type = 0;  // network order, after any VLAN tag
  bool tagged = false;
  uint16_t vlan_tci = 0;  // network order
  // Stays 0 for non-IP or truncated headers. Then every IPv4 or IPv6 spec fails to match, and the
  // hash input carries no addresses.
  int ip_version = 0;
  uint32_t src4 = 0, dst4 = 0;
  uint8_t src6[16], dst6[16];
  uint8_t proto = 0;
  bool has_ports = false;
  uint16_t sport = 0, dport = 0;  // network order
};

// Returns false only for frames shorter than 14 bytes. Longer frames are parsed as far as their
// length allows, and each layer is filled in only when its whole fixed header is present.
bool parse(const uint8_t* f, uint32_t len, Parsed* p) {
  if (len < 14) return false;
  memcpy(p->dst_mac, f, 6);
  memcpy(p->src_mac, f + 6, 6);
  uint32_t off = 12;
  memcpy(&p->ether_type, f + off, 2);
  off += 2;
  // A 0x8100 tag is taken only when its 4 bytes fit. The inner ether type then replaces the outer
  // one.
  if (ntohs(p->ether_type) == 0x8100 && len >= off + 4) {
    p->tagged = true;
    memcpy(&p->vlan_tci, f + off, 2);
    memcpy(&p->ether_type, f + off + 2, 2);
    off += 4;
  }
  uint32_t l4 = 0;
  if (ntohs(p->ether_type) == 0x0800 && len >= off + 20) {
    // Header length in 32-bit words, e.g. first byte 0x45 gives 5 * 4 = 20.
    const uint32_t ihl = (f[off] & 0x0F) * 4u;
    p->ip_version = 4;
    p->proto = f[off + 9];
    memcpy(&p->src4, f + off + 12, 4);
    memcpy(&p->dst4, f + off + 16, 4);
    // A nonzero fragment offset means no transport header here. The more-fragments flag (0x2000)
    // is outside the mask, so a first fragment still yields ports.
    const bool fragment = (ntohs(*reinterpret_cast<const uint16_t*>(f + off + 6)) & 0x1FFF) != 0;
    if (!fragment) l4 = off + ihl;
  } else if (ntohs(p->ether_type) == 0x86DD && len >= off + 40) {
    p->ip_version = 6;
    p->proto = f[off + 6];
    memcpy(p->src6, f + off + 8, 16);
    memcpy(p->dst6, f + off + 24, 16);
    // The next-header byte is taken as the protocol and the transport header as directly after the
    // fixed 40 bytes; extension headers are not walked.
    l4 = off + 40;
  }
  // Ports are read only for TCP (6) or UDP (17), and only when 4 bytes follow the transport
  // offset.
  if (l4 != 0 && (p->proto == 6 || p->proto == 17) && len >= l4 + 4) {
    p->has_ports = true;
    memcpy(&p->sport, f + l4, 2);
    memcpy(&p->dport, f + l4 + 2, 2);
  }
  return true;
}

// Only bits set in the mask are compared, so an all-zero mask matches anything.
bool masked_equal(const void* a, const void* b, const void* mask, size_t n) {
  const uint8_t *x = static_cast<const uint8_t*>(a), *y = static_cast<const uint8_t*>(b),
                *m = static_cast<const uint8_t*>(mask);
  for (size_t i = 0; i < n; i++)
    if ((x[i] & m[i]) != (y[i] & m[i])) return false;
  return true;
}

// The specs are packed after ibv_flow_attr, each opening with a 4-byte type and a 2-byte size; the
// walk advances by each spec's own size. All specs must match, unknown types match anything, and
// zero specs match every frame. Both sides stay in network order, so there is no byte swapping.
bool matches(const Flow* flow, const Parsed& p) {
  const uint8_t* a = flow->attr.data();
  const ibv_flow_attr* attr = reinterpret_cast<const ibv_flow_attr*>(a);
  size_t off = sizeof(ibv_flow_attr);
  for (int i = 0; i < attr->num_of_specs; i++) {
    uint32_t type;
    uint16_t size;
    memcpy(&type, a + off, 4);
    memcpy(&size, a + off + 4, 2);
    switch (type) {
      case IBV_FLOW_SPEC_ETH: {
        ibv_flow_spec_eth s;
        memcpy(&s, a + off, sizeof(s));
        if (!masked_equal(p.dst_mac, s.val.dst_mac, s.mask.dst_mac, 6)) return false;
        if (!masked_equal(p.src_mac, s.val.src_mac, s.mask.src_mac, 6)) return false;
        if ((p.ether_type & s.mask.ether_type) != (s.val.ether_type & s.mask.ether_type)) return false;
        // A nonzero VLAN mask demands a tagged frame; a zero mask accepts tagged and untagged
        // frames alike.
        if (s.mask.vlan_tag != 0 && (!p.tagged || (p.vlan_tci & s.mask.vlan_tag) != (s.val.vlan_tag & s.mask.vlan_tag)))
          return false;
        break;
      }
      case IBV_FLOW_SPEC_IPV4: {
        ibv_flow_spec_ipv4 s;
        memcpy(&s, a + off, sizeof(s));
        if (p.ip_version != 4) return false;
        if ((p.src4 & s.mask.src_ip) != (s.val.src_ip & s.mask.src_ip)) return false;
        if ((p.dst4 & s.mask.dst_ip) != (s.val.dst_ip & s.mask.dst_ip)) return false;
        break;
      }
      case IBV_FLOW_SPEC_IPV6: {
        ibv_flow_spec_ipv6 s;
        memcpy(&s, a + off, sizeof(s));
        if (p.ip_version != 6) return false;
        if (!masked_equal(p.src6, s.val.src_ip, s.mask.src_ip, 16)) return false;
        if (!masked_equal(p.dst6, s.val.dst_ip, s.mask.dst_ip, 16)) return false;
        break;
      }
      case IBV_FLOW_SPEC_TCP:
      case IBV_FLOW_SPEC_UDP: {
        ibv_flow_spec_tcp_udp s;
        memcpy(&s, a + off, sizeof(s));
        // A TCP spec needs protocol 6 and a UDP spec 17, each with parsed ports.
        if (!p.has_ports || p.proto != (type == IBV_FLOW_SPEC_TCP ? 6 : 17)) return false;
        if ((p.sport & s.mask.src_port) != (s.val.src_port & s.mask.src_port)) return false;
        if ((p.dport & s.mask.dst_port) != (s.val.dst_port & s.mask.dst_port)) return false;
        break;
      }
      default:
        break;
    }
    off += size;
  }
  return true;
}

// The window starts as key bytes 0..3 read big-endian. For each input bit set, most significant
// first, the window is XORed into the result, then shifted left to pull in the next key bit. Key
// bits past byte 40 come in as zero. A single input byte 0x80 yields key[0..3] as a big-endian
// word.
uint32_t toeplitz(const uint8_t* key, const uint8_t* data, size_t len) {
  uint32_t result = 0;
  uint32_t window = static_cast<uint32_t>(key[0]) << 24 | key[1] << 16 | key[2] << 8 | key[3];
  for (size_t i = 0; i < len; i++) {
    for (int b = 7; b >= 0; b--) {
      if (data[i] & (1u << b)) result ^= window;
      const size_t next_bit = i * 8 + (7 - b) + 32;  // key bit shifted in next
      const uint8_t kb = next_bit / 8 < 40 ? (key[next_bit / 8] >> (7 - next_bit % 8)) & 1 : 0;
      window = window << 1 | kb;
    }
  }
  return result;
}

// The input joins, in order, source address, destination address, source port and destination
// port, each as on the wire and only when selected. That is at most 16+16+2+2 = 36 bytes. IPv4
// with both addresses and TCP ports gives 12 bytes. A non-TCP protocol uses the UDP port bits.
// Nothing selected gives hash 0, hence indirection entry 0.
uint32_t hash_of(const Qp* q, const Parsed& p) {
  uint8_t input[36];
  size_t n = 0;
  const uint64_t f = q->fields;
  if (p.ip_version == 4) {
    if (f & IBV_RX_HASH_SRC_IPV4) memcpy(input + n, &p.src4, 4), n += 4;
    if (f & IBV_RX_HASH_DST_IPV4) memcpy(input + n, &p.dst4, 4), n += 4;
  } else if (p.ip_version == 6) {
    if (f & IBV_RX_HASH_SRC_IPV6) memcpy(input + n, p.src6, 16), n += 16;
    if (f & IBV_RX_HASH_DST_IPV6) memcpy(input + n, p.dst6, 16), n += 16;
  }
  if (p.has_ports) {
    const bool tcp = p.proto == 6;
    if (f & (tcp ? IBV_RX_HASH_SRC_PORT_TCP : IBV_RX_HASH_SRC_PORT_UDP)) memcpy(input + n, &p.sport, 2), n += 2;
    if (f & (tcp ? IBV_RX_HASH_DST_PORT_TCP : IBV_RX_HASH_DST_PORT_UDP)) memcpy(input + n, &p.dport, 2), n += 2;
  }
  return n == 0 ? 0 : toeplitz(q->key, input, n);
}

// Nanoseconds of the real-time clock, matching the 1:1 conversion that get_clock_info reports.
uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The queue number of a work queue: its first entry in the table.
int queue_number(const IndTable* t, const Wq* w) {
  // Returns -1 when absent, which cannot happen for a queue taken from this table.
  for (size_t i = 0; i < t->entries.size(); i++)
    if (t->entries[i] == w) return static_cast<int>(i);
  return -1;
}

// One 16-byte receive descriptor as the back end posts it; all fields are big-endian.
struct RxEntry {
  uint32_t byte_count;
  uint32_t lkey;
  uint64_t addr;
};

// Writes one completion for the work queue's next entry. The entry's owner bit and opcode are
// written last, behind a release fence, as the device does.
bool complete(Device* d, Wq* w, uint8_t opcode, const uint8_t* frame, uint32_t len, uint32_t hash) {
  Cq* c = w->cq;
  // The consumer index is the low 24 bits of the big-endian doorbell record. The ring is full when
  // pi - ci (mod 2^24) reaches cqe_cnt: with cqe_cnt 8, pi 10 and ci 2 give 8, which counts as a
  // drop.
  const uint32_t ci = be32toh(c->dbrec[0]) & 0xFFFFFF;
  if (((c->pi - ci) & 0xFFFFFF) >= c->cqe_cnt) {
    d->drops++;  // completion ring overrun
    write_drop_counter(d);
    return false;
  }
  // The back end's posted count equal to head means no free receive entry is left.
  const uint32_t posted = be32toh(w->dbrec[0]);
  if (posted == w->head) {
    d->drops++;
    write_drop_counter(d);
    return false;
  }
  RxEntry e;
  // Slot head & (wqe_cnt - 1) at stride 16 assumes a power-of-two ring, the stride init_obj
  // reports.
  memcpy(&e, static_cast<uint8_t*>(w->ring) + (w->head & (w->wqe_cnt - 1)) * 16u, sizeof(e));
  const uint32_t room = be32toh(e.byte_count);
  const uint64_t addr = be64toh(e.addr);
  uint32_t count = len;
  // Only a receive carrying a frame copies data. Injected completions write nothing and report
  // `len` as given.
  if (opcode == kOpcodeRespSend && frame != nullptr) {
    // With scatter_fcs, 4 zero bytes follow the frame and count in `need`. Too little room or no
    // covering registration turns this into opcode 14 with count 0, yet the entry is still
    // consumed.
    const uint32_t need = len + (w->scatter_fcs ? 4 : 0);
    if (need > room || find_mr(&w->pd->pd, be32toh(e.lkey), addr, need) == nullptr) {
      opcode = kOpcodeRespErr;  // local length or protection error
      count = 0;
    } else {
      memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), frame, len);
      if (w->scatter_fcs) memset(reinterpret_cast<void*>(static_cast<uintptr_t>(addr + len)), 0, 4);
      count = need;
    }
  }
  // The slot is pi & (cqe_cnt - 1) at 64 bytes. Bytes 0..62 are cleared and filled first; byte 63
  // comes last.
  uint8_t* cqe = static_cast<uint8_t*>(c->ring) + (c->pi & (c->cqe_cnt - 1)) * 64u;
  memset(cqe, 0, 63);
  const uint32_t be_hash = htobe32(hash);
  const uint32_t be_count = htobe32(count);
  const uint64_t be_ts = htobe64(now_ns());
  const uint16_t be_counter = htobe16(static_cast<uint16_t>(w->head));
  // Byte offsets: 12 hash, 44 byte count, 48 timestamp, 60 the low 16 bits of head as the WQE
  // counter.
  memcpy(cqe + 12, &be_hash, 4);
  memcpy(cqe + 44, &be_count, 4);
  memcpy(cqe + 48, &be_ts, 8);
  memcpy(cqe + 60, &be_counter, 2);
  // Parity of the pass through the ring. With cqe_cnt 8, pi 0..7 give 0 and 8..15 give 1, opposite
  // to the 1 that create_cq wrote, so a new entry shows as a flip.
  const uint8_t owner = (c->pi / c->cqe_cnt) & 1;
  // The fence keeps the earlier bytes visible before a reader sees the new owner byte.
  std::atomic_thread_fence(std::memory_order_release);
  reinterpret_cast<std::atomic<uint8_t>*>(cqe + 63)->store(static_cast<uint8_t>(opcode << 4 | owner),
                                                           std::memory_order_release);
  // Both counters advance on error completions too.
  c->pi++;
  w->head++;
  return opcode == kOpcodeRespSend;
}

}  // namespace
}  // namespace tvx::verbs_sim

using namespace tvx::verbs_sim;

extern "C" {

// Fails with NULL when the test asked. The direct flag is what lets init_obj accept this queue.
ibv_cq_ex* tvx_verbs_sim_dv_create_cq(ibv_context* context, ibv_cq_init_attr_ex* attr, mlx5dv_cq_init_attr*) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("mlx5dv_create_cq")) return nullptr;
  Cq* c = new Cq();
  c->direct = true;
  c->cqx.context = context;
  c->cqx.cqe = static_cast<int>(attr->cqe);
  // Smallest power of two of at least cqe + 1, minimum 2: cqe 100 gives 128, cqe 0 gives 2.
  uint32_t n = 2;
  while (n < attr->cqe + 1) n <<= 1;
  c->cqe_cnt = n;
  c->ring = aligned_alloc(64, n * 64u);
  // Every entry starts invalid and owned by the device.
  for (uint32_t i = 0; i < n; i++) {
    uint8_t* e = static_cast<uint8_t*>(c->ring) + i * 64u;
    memset(e, 0, 64);
    e[63] = static_cast<uint8_t>(kOpcodeInvalid << 4 | 1);
  }
  add_live(c);
  return &c->cqx;
}

// One call may fill both a CQ and an RWQ. The buffers and doorbell records handed out are the ones
// complete() reads, so the back end's doorbell writes reach the emulation.
int tvx_verbs_sim_dv_init_obj(mlx5dv_obj* obj, uint64_t type) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  if (should_fail("mlx5dv_init_obj")) return EIO;
  if (type & MLX5DV_OBJ_CQ) {
    Cq* c = reinterpret_cast<Cq*>(obj->cq.in);
    if (!is_live(c) || !c->direct) return EINVAL;
    memset(obj->cq.out, 0, sizeof(*obj->cq.out));
    obj->cq.out->buf = c->ring;
    obj->cq.out->dbrec = c->dbrec;
    obj->cq.out->cqe_cnt = c->cqe_cnt;
    obj->cq.out->cqe_size = 64;
  }
  if (type & MLX5DV_OBJ_RWQ) {
    Wq* w = reinterpret_cast<Wq*>(obj->rwq.in);
    if (!is_live(w)) return EINVAL;
    memset(obj->rwq.out, 0, sizeof(*obj->rwq.out));
    obj->rwq.out->buf = w->ring;
    obj->rwq.out->dbrec = w->dbrec;
    obj->rwq.out->wqe_cnt = w->wqe_cnt;
    obj->rwq.out->stride = 16;
  }
  return 0;
}

int tvx_verbs_sim_dv_get_clock_info(ibv_context*, mlx5dv_clock_info* info) {
  // One tick per nanosecond of the real-time clock.
  memset(info, 0, sizeof(*info));
  info->mult = 1;
  info->shift = 0;
  info->mask = ~0ull;
  return 0;
}

// Only the version is reported; all capability fields stay zero.
int tvx_verbs_sim_dv_query_device(ibv_context*, mlx5dv_context* attrs) {
  memset(attrs, 0, sizeof(*attrs));
  attrs->version = 1;
  return 0;
}

// An unknown device or a frame under 14 bytes gives NO_FLOW.
int tvx_verbs_sim_inject(const char* dev, const void* frame, uint32_t len, uint32_t* hash_out) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  Parsed p;
  if (d == nullptr || !parse(static_cast<const uint8_t*>(frame), len, &p)) return TVX_VERBS_SIM_NO_FLOW;
  // The flow with the lowest priority number that matches wins; among equals the oldest.
  const Flow* best = nullptr;
  for (const Flow* f : registry().flows) {
    if (f->device != d || !matches(f, p)) continue;
    if (best == nullptr || f->priority < best->priority || (f->priority == best->priority && f->seq < best->seq)) best = f;
  }
  if (best == nullptr) return TVX_VERBS_SIM_NO_FLOW;
  if (best->drop) return TVX_VERBS_SIM_DROPPED_BY_RULE;
  const Qp* q = best->qp;
  const uint32_t hash = hash_of(q, p);
  if (hash_out != nullptr) *hash_out = hash;
  const IndTable* t = q->ind;
  // Masking with size - 1 assumes a power-of-two table: with 4 entries, a hash ending in binary
  // 111 picks entry 3.
  Wq* w = t->entries[hash & (t->entries.size() - 1)];
  // A queue not yet ready counts a drop without touching its rings.
  if (!w->ready) {
    d->drops++;
    write_drop_counter(d);
    return TVX_VERBS_SIM_NO_BUFFER;
  }
  // complete() counts a drop itself for a full or empty ring. An unchanged count means the failure
  // was a length or protection error completion.
  const uint64_t drops_before = d->drops;
  if (!complete(d, w, kOpcodeRespSend, static_cast<const uint8_t*>(frame), len, hash))
    return d->drops != drops_before ? TVX_VERBS_SIM_NO_BUFFER : TVX_VERBS_SIM_ERROR_COMPLETION;
  // Reports the first index holding this queue, which can differ from the hashed slot when a queue
  // fills several entries.
  return queue_number(t, w);
}

// Only the device's latest table is searched. A bad queue index or no table gives -1; otherwise 0,
// even when complete() dropped the completion.
int tvx_verbs_sim_inject_completion(const char* dev, int queue, uint8_t opcode, uint32_t byte_cnt) {
  std::lock_guard<std::recursive_mutex> g(registry().lock);
  Device* d = find_device(dev);
  if (d == nullptr) return -1;
  for (IndTable* t : registry().ind_tables) {
    if (t->number != d->latest_ind_table || queue < 0 || static_cast<size_t>(queue) >= t->entries.size()) continue;
    Wq* w = t->entries[queue];
    // An empty completion of the receive opcode, or an error one.
    complete(d, w, opcode, nullptr, byte_cnt, 0);
    return 0;
  }
  return -1;
}

}  // extern "C"

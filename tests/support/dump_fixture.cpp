// Fixture writer for stored dumps; see dump_fixture.h for what it writes.
#include "dump_fixture.h"

#include <lzf.h>
#include <snappy-c.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <tvx/bytes.h>

namespace dump_fixture {

namespace {

// Host order; pcap_file produces an opposite-endian file by byte-swapping values before they get
// here.
void put_host32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  tvx::store_host(out.data() + at, v);
}

void put_host16(std::vector<uint8_t>& out, uint16_t v) {
  const size_t at = out.size();
  out.resize(at + 2);
  tvx::store_host(out.data() + at, v);
}

void put_be16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t maybe_swapped(uint32_t v, bool swapped) { return swapped ? __builtin_bswap32(v) : v; }

// Reproducible payload: runs of a repeated byte between stretches of pseudo-random ones.
void append_payload(std::vector<uint8_t>& out, size_t length, uint32_t seed) {
  // The seed is mixed into the starting state and a linear congruential step runs per byte. Bytes
  // fall into 24-byte blocks: a block whose index is a multiple of three holds pseudo-random
  // bytes, the others repeat one letter. With seed 0, bytes 0–23 are random, 24–47 are 'b' and
  // 48–71 are 'c', so codecs see both compressible and incompressible stretches.
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < length; i++) {
    state = state * 1103515245u + 12345u;
    const bool repeated = (i / 24) % 3 != 0;
    out.push_back(repeated ? static_cast<uint8_t>('a' + (i / 24 + seed) % 26) : static_cast<uint8_t>(state >> 16));
  }
}

// The seed's bytes vary the addresses. A non-zero vlan adds a 4-byte tag whose id is masked to 12
// bits with the priority bits zero, so 0x1064 becomes 0x064.
void append_ethernet(std::vector<uint8_t>& out, uint16_t ethertype, uint16_t vlan, uint32_t seed) {
  const uint8_t dst[6] = {0x02, 0x00, 0x5e, 0x10, static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed)};
  const uint8_t src[6] = {0x02, 0x00, 0x5e, 0x20, static_cast<uint8_t>(seed >> 3), static_cast<uint8_t>(seed * 7)};
  out.insert(out.end(), dst, dst + 6);
  out.insert(out.end(), src, src + 6);
  if (vlan != 0) {
    put_be16(out, 0x8100);
    put_be16(out, vlan & 0x0FFF);
  }
  put_be16(out, ethertype);
}

// The transport header of TCP and UDP (nothing for other protocols).
void append_transport(std::vector<uint8_t>& out, uint8_t proto, uint16_t sport, uint16_t dport, size_t payload) {
  // UDP length counts its 8-byte header plus payload, and the checksum is left 0; the TCP header
  // is 20 bytes with no options.
  if (proto == 17) {
    put_be16(out, sport);
    put_be16(out, dport);
    put_be16(out, static_cast<uint16_t>(8 + payload));
    put_be16(out, 0);
  } else if (proto == 6) {
    put_be16(out, sport);
    put_be16(out, dport);
    const uint8_t rest[16] = {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
    out.insert(out.end(), rest, rest + 16);
  }
}

// Must match the byte counts append_transport writes, since the IP length fields are computed from
// it.
size_t transport_size(uint8_t proto) { return proto == 17 ? 8 : proto == 6 ? 20 : 0; }

// Protocol 132 has ports in digests, though append_transport writes no header for it.
bool has_ports(uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; }

}  // namespace

// ---- packets ---------------------------------------------------------------------------------

std::vector<uint8_t> ipv4_frame(uint8_t proto, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                uint16_t sport, uint16_t dport, size_t payload, uint16_t vlan, uint32_t seed) {
  // The IP total length counts the IP header, transport header and payload but not the Ethernet
  // header or tag.
  std::vector<uint8_t> f;
  append_ethernet(f, 0x0800, vlan, seed);
  const size_t ip = f.size();
  const size_t total = 20 + transport_size(proto) + payload;
  const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                              static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed), 0x40, 0, 64, proto, 0, 0,
                              src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3]};
  f.insert(f.end(), header, header + 20);
  uint32_t sum = 0;
  // Checksum over the ten 16-bit header words while the checksum field is still zero; the loop
  // folds carries back in, so 0x2FFFE becomes 0x10000 and then 0x0001 before the complement.
  for (size_t i = 0; i < 20; i += 2) sum += tvx::load_be16(f.data() + ip + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  tvx::store_be16(f.data() + ip + 10, static_cast<uint16_t>(~sum));
  append_transport(f, proto, sport, dport, payload);
  append_payload(f, payload, seed);
  return f;
}

std::vector<uint8_t> ipv6_frame(uint8_t proto, std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst,
                                uint16_t sport, uint16_t dport, size_t payload, uint16_t vlan, uint32_t seed) {
  std::vector<uint8_t> f;
  append_ethernet(f, 0x86DD, vlan, seed);
  // The IPv6 payload length excludes the 40-byte fixed header; no extension headers are written.
  const size_t length = transport_size(proto) + payload;
  const uint8_t header[8] = {0x60, 0, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), proto, 64};
  f.insert(f.end(), header, header + 8);
  f.insert(f.end(), src.begin(), src.end());
  f.insert(f.end(), dst.begin(), dst.end());
  append_transport(f, proto, sport, dport, payload);
  append_payload(f, payload, seed);
  return f;
}

std::vector<uint8_t> arp_frame(uint32_t seed) {
  std::vector<uint8_t> f;
  append_ethernet(f, 0x0806, 0, seed);
  const uint8_t arp[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  f.insert(f.end(), arp, arp + 8);
  // Pads to a 60-byte frame: 14 Ethernet plus 8 ARP bytes leaves 38 payload bytes in place of
  // addresses.
  append_payload(f, 60 - f.size(), seed);
  return f;
}

// Frame sizes cycle through the table, offset by the seed and capped by max_frame. The kind
// follows i % 7: 0, 1 and 5 give UDP over IPv4 (5 with a VLAN tag), 2 and 3 TCP over IPv4, 4 UDP
// over IPv6 and 6 ARP.
std::vector<Packet> packet_train(size_t count, uint32_t first_sec, uint32_t step_us, size_t max_frame, uint32_t seed) {
  static const size_t sizes[] = {60, 1514, 64, 590, 128, 1000, 256, 9000, 74, 16000};
  std::vector<Packet> packets;
  packets.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const uint32_t s = seed * 7919u + static_cast<uint32_t>(i);
    const size_t frame = std::min(sizes[(i + seed) % std::size(sizes)], max_frame);
    const std::array<uint8_t, 4> a{10, 0, static_cast<uint8_t>(i % 4), static_cast<uint8_t>(1 + i % 250)};
    const std::array<uint8_t, 4> b{192, 168, static_cast<uint8_t>(s % 3), static_cast<uint8_t>(1 + s % 200)};
    const uint16_t sport = static_cast<uint16_t>(1024 + s % 50000), dport = (i % 2) ? 53 : 443;
    Packet p;
    switch (i % 7) {
      case 0: case 1: case 5: {
        const uint16_t vlan = i % 7 == 5 ? static_cast<uint16_t>(100 + i % 4000) : 0;
        // Header bytes before the payload: 42, or 46 tagged. A size not above this gives an empty
        // payload and a frame of just headers, so the 60 entry yields 18 payload bytes untagged
        // and 14 tagged.
        const size_t head = 14 + (vlan ? 4 : 0) + 20 + 8;
        p.data = ipv4_frame(17, a, b, sport, dport, frame > head ? frame - head : 0, vlan, s);
        break;
      }
      case 2: case 3:
        p.data = ipv4_frame(6, a, b, sport, dport, frame > 54 ? frame - 54 : 0, 0, s);
        break;
      case 4: {
        std::array<uint8_t, 16> x{0x20, 0x01, 0x0d, 0xb8}, y{0x20, 0x01, 0x0d, 0xb8};
        std::copy(a.begin(), a.end(), x.begin() + 12);
        std::copy(b.begin(), b.end(), y.begin() + 12);
        p.data = ipv6_frame(17, x, y, sport, dport, frame > 62 ? frame - 62 : 0, 0, s);
        break;
      }
      default:
        p.data = arp_frame(s);
    }
    // Time advances step_us per packet: with step_us 250000, packet 5 lies 1250000 µs in, giving
    // sec first_sec+1 and frac 250000.
    const uint64_t us = static_cast<uint64_t>(i) * step_us;
    p.sec = first_sec + static_cast<uint32_t>(us / 1000000);
    p.frac = static_cast<uint32_t>(us % 1000000);
    // Every fifth packet, starting with the first, claims 4 more bytes on the wire than it holds,
    // so caplen and length differ.
    p.wire_len = static_cast<uint32_t>(p.data.size() + (i % 5 == 0 ? 4 : 0));
    packets.push_back(std::move(p));
  }
  return packets;
}

// Up to two 0x8100/0x88A8 tags are skipped with their ids recorded. IPv4 gives type 1 and IPv6
// type 3, each raised by one when ports are read. Frames under 14 bytes return an empty digest.
Digest digest_of(const std::vector<uint8_t>& frame) {
  Digest d;
  if (frame.size() < 14) return d;
  const uint8_t* f = frame.data();
  size_t off = 12;
  uint16_t type = tvx::load_be16(f + off);
  off += 2;
  for (size_t tags = 0; (type == 0x8100 || type == 0x88A8) && tags < 2 && off + 4 <= frame.size(); tags++) {
    d.vlan[tags] = tvx::load_be16(f + off) & 0x0FFF;
    type = tvx::load_be16(f + off + 2);
    off += 4;
  }
  Tuple& t = d.outer;
  size_t l4 = 0;
  if (type == 0x0800 && off + 20 <= frame.size()) {
    t.type = 1;
    t.proto = f[off + 9];
    std::copy(f + off + 12, f + off + 16, t.src.begin());
    std::copy(f + off + 16, f + off + 20, t.dst.begin());
    // Only a packet with fragment offset 0 has its transport header read; the header length comes
    // from the IHL nibble, 5 giving 20 bytes.
    if ((tvx::load_be16(f + off + 6) & 0x1FFF) == 0) l4 = off + (f[off] & 0x0F) * 4u;
  } else if (type == 0x86DD && off + 40 <= frame.size()) {
    t.type = 3;
    t.proto = f[off + 6];
    // Only the last four bytes of each IPv6 address are kept, where packet_train places the
    // IPv4-style bytes; extension headers are not followed.
    std::copy(f + off + 20, f + off + 24, t.src.begin());
    std::copy(f + off + 36, f + off + 40, t.dst.begin());
    l4 = off + 40;
  }
  if (l4 != 0 && has_ports(t.proto) && l4 + 4 <= frame.size()) {
    t.type++;
    t.sport = tvx::load_be16(f + l4);
    t.dport = tvx::load_be16(f + l4 + 2);
  }
  return d;
}

// ---- plain pcap ------------------------------------------------------------------------------

std::vector<uint8_t> pcap_file(const std::vector<Packet>& packets, const PcapFormat& format) {
  const bool sw = format.swapped;
  std::vector<uint8_t> out;
  // The magic selects the nanosecond or microsecond variant; with swapped every header and record
  // field is byte-reversed.
  put_host32(out, maybe_swapped(format.nanosecond ? 0xA1B23C4Du : 0xA1B2C3D4u, sw));
  const uint16_t major = 2, minor = 4;
  put_host16(out, sw ? __builtin_bswap16(major) : major);
  put_host16(out, sw ? __builtin_bswap16(minor) : minor);
  // Time zone offset and accuracy fields, both zero.
  put_host32(out, 0);
  put_host32(out, 0);
  put_host32(out, maybe_swapped(format.snaplen, sw));
  put_host32(out, maybe_swapped(format.linktype, sw));
  for (const Packet& p : packets) {
    put_host32(out, maybe_swapped(p.sec, sw));
    put_host32(out, maybe_swapped(p.frac, sw));
    put_host32(out, maybe_swapped(p.record_caplen(), sw));
    // A zero wire length falls back to the stored byte count.
    put_host32(out, maybe_swapped(p.wire_len ? p.wire_len : static_cast<uint32_t>(p.data.size()), sw));
    out.insert(out.end(), p.data.begin(), p.data.end());
  }
  return out;
}

// One entry per record plus a final end-of-file entry: 24-byte file header and 16-byte record
// headers, so frames of 60 and 100 bytes give 24, 100, 216.
std::vector<uint64_t> record_offsets(const std::vector<Packet>& packets) {
  std::vector<uint64_t> offsets{24};
  for (const Packet& p : packets) offsets.push_back(offsets.back() + 16 + p.data.size());
  return offsets;
}

// ---- compressed dump files -------------------------------------------------------------------

std::vector<uint8_t> compress_block(Codec codec, const uint8_t* plain, size_t length) {
  std::vector<uint8_t> out;
  switch (codec) {
    case Codec::stored:
      out.assign(plain, plain + length);
      break;
    case Codec::lzf: {
      // lzf_compress returns 0 when the output does not fit, which this buffer size keeps for data
      // that does not shrink.
      out.resize(length + length / 16 + 64);
      const unsigned n = lzf_compress(plain, static_cast<unsigned>(length), out.data(), static_cast<unsigned>(out.size()));
      if (n == 0) throw std::runtime_error("lzf_compress failed");
      out.resize(n);
      break;
    }
    case Codec::snappy: {
      // snappy_compress writes the real length back into n.
      size_t n = snappy_max_compressed_length(length);
      out.resize(n);
      if (snappy_compress(reinterpret_cast<const char*>(plain), length, reinterpret_cast<char*>(out.data()), &n) != SNAPPY_OK)
        throw std::runtime_error("snappy_compress failed");
      out.resize(n);
      break;
    }
  }
  return out;
}

// The 24-byte pcap header goes into the zpak header; only the records after it are split into
// chunks.
Zpak zpak_file(const std::vector<uint8_t>& plain_pcap, const ZpakLayout& layout, const ZpakFaults& faults) {
  if (plain_pcap.size() < 24) throw std::runtime_error("zpak_file: a plain pcap file has at least 24 bytes");
  const uint8_t* content = plain_pcap.data() + 24;
  const uint64_t content_size = plain_pcap.size() - 24;

  std::vector<uint64_t> ends;
  if (!layout.cuts.empty()) {
    // Only cuts strictly inside the content and strictly above the previous kept cut stay, and the
    // content's end closes the last chunk: content 1000 with cuts 300, 300, 200, 1200 gives ends
    // 300 and 1000.
    for (uint64_t c : layout.cuts)
      if (c > 0 && c < content_size && (ends.empty() || c > ends.back())) ends.push_back(c);
    if (content_size > 0) ends.push_back(content_size);
  } else {
    // Fixed steps, with a step of 0 taken as 1: content 1000 with step 400 gives ends 400, 800,
    // 1000. Empty content produces no chunk.
    const size_t step = std::max<size_t>(layout.chunk_plain, 1);
    for (uint64_t e = step; e < content_size + step; e += step) ends.push_back(std::min<uint64_t>(e, content_size));
  }

  Zpak z;
  std::vector<std::vector<uint8_t>> stored;
  uint64_t start = 0;
  for (size_t k = 0; k < ends.size(); k++) {
    const uint64_t length = ends[k] - start;
    // Codecs are used in turn, one per chunk; an empty chunk is always stored.
    Codec codec = layout.codecs.empty() ? Codec::stored : layout.codecs[k % layout.codecs.size()];
    if (length == 0) codec = Codec::stored;
    stored.push_back(compress_block(codec, content + start, length));
    z.chunks.push_back({0, start, static_cast<uint32_t>(stored.back().size()), static_cast<uint32_t>(length), codec});
    start = ends[k];
  }

  const uint32_t count = static_cast<uint32_t>(z.chunks.size());
  // A 64-byte header: magic, version, the pcap header at 8, the plain size at 32 and the chunk
  // count at 60, each replaceable by a fault.
  z.bytes.resize(64);
  tvx::store_host(z.bytes.data(), faults.magic.value_or(0xA1B2D15Cu));
  tvx::store_host(z.bytes.data() + 4, faults.version.value_or(1u));
  std::memcpy(z.bytes.data() + 8, plain_pcap.data(), 24);
  tvx::store_host(z.bytes.data() + 32, faults.logical_size.value_or(plain_pcap.size()));
  tvx::store_host(z.bytes.data() + 60, faults.chunk_count.value_or(count));
  // Data follows the 8-byte descriptors. File offsets come from the real stored lengths, so faulty
  // descriptor values do not move the data.
  uint64_t file_offset = 64 + 8ull * count;
  for (size_t k = 0; k < count; k++) {
    ZpakChunk& c = z.chunks[k];
    c.file_offset = file_offset;
    file_offset += c.stored_len;
    auto field = [k](const std::map<size_t, uint32_t>& m, uint32_t v) {
      auto it = m.find(k);
      return it == m.end() ? v : it->second;
    };
    uint8_t descriptor[8];
    // Length shifted four bits left with the codec kind in the low nibble: stored length 100 with
    // kind 1 gives 0x641; the plain-length word keeps its low nibble zero.
    tvx::store_le32(descriptor, field(faults.stored_len, c.stored_len) << 4 | (field(faults.kind, static_cast<uint32_t>(c.codec)) & 0xF));
    tvx::store_le32(descriptor + 4, field(faults.plain_len, c.plain_len) << 4);
    z.bytes.insert(z.bytes.end(), descriptor, descriptor + 8);
  }
  for (size_t k = 0; k < count; k++) {
    std::vector<uint8_t>& block = stored[k];
    // Faults hit the stored bytes after descriptors are written: garbage sets the whole block to
    // 0xFF, and a flip past the block's end is ignored.
    if (faults.garbage.count(k)) std::fill(block.begin(), block.end(), 0xFF);
    if (auto it = faults.flip.find(k); it != faults.flip.end() && it->second < block.size()) block[it->second] ^= 0xFF;
    z.bytes.insert(z.bytes.end(), block.begin(), block.end());
  }
  return z;
}

// ---- index files -----------------------------------------------------------------------------

size_t index_stride(uint32_t version, uint32_t type, bool times) {
  // Record times take 8 extra bytes, of which the 32-bit second fills the first four.
  const size_t base = version == 5 ? (type == 1 ? 38 : 20) : (type == 1 ? 46 : 24);
  return base + (times ? 8 : 0);
}

namespace {

// Ports big-endian, then the two 4-byte addresses at addrs; both index versions use this layout.
void write_tuple_v5(uint8_t* r, const Tuple& t, size_t ports, size_t addrs) {
  tvx::store_be16(r + ports, t.sport);
  tvx::store_be16(r + ports + 2, t.dport);
  std::copy(t.src.begin(), t.src.end(), r + addrs);
  std::copy(t.dst.begin(), t.dst.end(), r + addrs + 4);
}

// Other versions pack the two 12-bit VLAN ids into bytes 5–7: ids 0x123 and 0x456 give 0x23, 0x61,
// 0x45.
void write_record(uint8_t* r, const IndexFormat& format, const Digest& d, uint16_t caplen, uint32_t second) {
  tvx::store_host(r, caplen);
  if (format.version == 5) {
    r[2] = d.outer.type;
    r[3] = d.outer.proto;
    tvx::store_host(r + 4, d.vlan[0]);
    tvx::store_host(r + 6, d.vlan[1]);
    write_tuple_v5(r, d.outer, 8, 12);
    if (format.type == 1) {
      r[20] = d.inner.type;
      r[21] = d.inner.proto;
      write_tuple_v5(r, d.inner, 26, 30);
    }
  } else {
    r[2] = d.outer.type & 0x0F;
    r[4] = d.outer.proto;
    r[5] = static_cast<uint8_t>(d.vlan[0]);
    r[6] = static_cast<uint8_t>((d.vlan[0] >> 8 & 0x0F) | (d.vlan[1] & 0x0F) << 4);
    r[7] = static_cast<uint8_t>(d.vlan[1] >> 4);
    write_tuple_v5(r, d.outer, 8, 12);
    tvx::store_host(r + 20, d.l7[0]);
    tvx::store_host(r + 22, d.l7[1]);
    if (format.type == 1) {
      r[24] = d.inner.type & 0x0F;
      r[26] = d.inner.proto;
      write_tuple_v5(r, d.inner, 30, 34);
    }
  }
  // The time sits right after the record's fixed part, at the stride computed without times.
  if (format.times)
    tvx::store_host(r + index_stride(format.version, format.type, false), maybe_swapped(second, format.swapped_times));
}

// Bits run least significant first within each byte.
void set_bit(std::vector<uint8_t>& bitmap, uint32_t bit) { bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }

void tuple_bits(const Tuple& t, std::vector<uint8_t>& port, std::vector<uint8_t>& net24, std::vector<uint8_t>& host) {
  if (t.type == 2 || t.type == 4) {
    set_bit(port, t.sport);
    set_bit(port, t.dport);
  }
  if (t.type >= 1 && t.type <= 4) {
    for (const auto& a : {t.src, t.dst}) {
      if (t.type <= 2) set_bit(net24, static_cast<uint32_t>(a[1]) << 8 | a[2]);
      set_bit(host, tvx::load_be32(a.data()) & 0xFFFFF);
    }
  }
}

// The plain bitmap block for the announced bitmaps, in the order MAC, port, /24, host, layer-7.
std::vector<uint8_t> bitmap_block(const std::vector<Packet>& packets, const std::vector<Digest>& digests, uint32_t flags) {
  // Sizes give one bit per value: 65536 for MAC, port and /24, 2^20 for hosts and 256 for layer-7
  // ids.
  std::vector<uint8_t> mac(8192), port(8192), net24(8192), host(131072), l7(32);
  for (size_t i = 0; i < packets.size(); i++) {
    const std::vector<uint8_t>& f = packets[i].data;
    if (f.size() >= 12) {
      // The MAC map uses the last two bytes of the destination and source addresses.
      set_bit(mac, static_cast<uint32_t>(f[4]) << 8 | f[5]);
      set_bit(mac, static_cast<uint32_t>(f[10]) << 8 | f[11]);
    }
    tuple_bits(digests[i].outer, port, net24, host);
    tuple_bits(digests[i].inner, port, net24, host);
    for (uint16_t id : digests[i].l7)
      if (id != 0) set_bit(l7, id & 0xFF);
  }
  std::vector<uint8_t> block;
  const std::pair<uint32_t, const std::vector<uint8_t>*> parts[] = {
      {kMacBitmap, &mac}, {kPortBitmap, &port}, {kNet24Bitmap, &net24}, {kHostBitmap, &host}, {kL7Bitmap, &l7}};
  for (const auto& [flag, bitmap] : parts)
    if (flags & flag) block.insert(block.end(), bitmap->begin(), bitmap->end());
  return block;
}

}  // namespace

// A packet's own digest, when given, replaces the parsed one, and its caplen and time replace the
// packet's.
std::vector<uint8_t> index_file(const std::vector<Packet>& packets, uint64_t packet_file_size,
                                const IndexFormat& format, const IndexFaults& faults) {
  const size_t stride = index_stride(format.version, format.type, format.times);
  std::vector<Digest> digests;
  std::vector<uint8_t> records(packets.size() * stride);
  for (size_t i = 0; i < packets.size(); i++) {
    const Packet& p = packets[i];
    digests.push_back(p.digest.value_or(digest_of(p.data)));
    const Digest& d = digests.back();
    write_record(records.data() + i * stride, format, d, d.caplen.value_or(static_cast<uint16_t>(p.record_caplen())),
                 d.time.value_or(p.sec));
  }
  // Trimming comes before compression, so the header's plain record length counts the trimmed
  // bytes.
  records.resize(records.size() - std::min(faults.cut_record_bytes, records.size()));

  // First and last are the minimum and maximum seconds, so packets need not be in order; an empty
  // list gives 0 for both.
  uint32_t first = 0, last = 0;
  if (!packets.empty()) {
    first = last = packets[0].sec;
    for (const Packet& p : packets) {
      first = std::min(first, p.sec);
      last = std::max(last, p.sec);
    }
  }
  // Only the five known bitmap flags select bitmaps; an empty block is stored as is rather than
  // compressed.
  const uint32_t bitmap_flags = format.bitmaps & (kMacBitmap | kPortBitmap | kNet24Bitmap | kHostBitmap | kL7Bitmap);
  std::vector<uint8_t> bitmaps = bitmap_block(packets, digests, bitmap_flags);
  std::vector<uint8_t> stored_bitmaps = bitmaps.empty() ? bitmaps : compress_block(format.bitmap_codec, bitmaps.data(), bitmaps.size());
  std::vector<uint8_t> stored_records = compress_block(format.codec, records.data(), records.size());
  // Garbage overwrites the stored bytes after compression, while the header still carries the real
  // lengths.
  if (faults.garbage_bitmaps) std::fill(stored_bitmaps.begin(), stored_bitmaps.end(), 0xFF);
  if (faults.garbage_records) std::fill(stored_records.begin(), stored_records.end(), 0xFF);

  // A 72-byte header followed by the stored bitmaps and then the stored records.
  std::vector<uint8_t> out(72);
  uint8_t* h = out.data();
  tvx::store_host(h, faults.magic.value_or(0x4372D15Cu));
  tvx::store_host(h + 4, faults.version.value_or(format.version));
  tvx::store_host(h + 8, faults.type.value_or(format.type));
  tvx::store_host(h + 12, faults.record_codec.value_or(static_cast<uint32_t>(format.codec)));
  tvx::store_host(h + 16, faults.packet_file_size.value_or(packet_file_size));
  tvx::store_host(h + 32, faults.record_stored_len.value_or(static_cast<uint32_t>(stored_records.size())));
  tvx::store_host(h + 36, faults.record_plain_len.value_or(static_cast<uint32_t>(records.size())));
  tvx::store_host(h + 40, format.first_sec.value_or(first));
  tvx::store_host(h + 48, format.last_sec.value_or(last));
  tvx::store_host(h + 56, bitmap_flags | (format.times ? kRecordTimes : 0u) | faults.extra_flags);
  tvx::store_host(h + 60, static_cast<uint32_t>(format.bitmap_codec));
  tvx::store_host(h + 64, faults.bitmap_stored_len.value_or(static_cast<uint32_t>(stored_bitmaps.size())));
  tvx::store_host(h + 68, faults.bitmap_plain_len.value_or(static_cast<uint32_t>(bitmaps.size())));
  out.insert(out.end(), stored_bitmaps.begin(), stored_bitmaps.end());
  out.insert(out.end(), stored_records.begin(), stored_records.end());
  return out;
}

// ---- dump directories ------------------------------------------------------------------------

std::string slot_path(const std::string& root, time_t t) {
  // Rounds down to a 600-second slot; the double modulo rounds negatives down too, so -1 maps to
  // -600. The directory levels use local time.
  const time_t slot = t - ((t % 600) + 600) % 600;
  struct tm local;
  localtime_r(&slot, &local);
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%04u/%02u/%02u/%02u/%02u", root.c_str(), static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min));
  return path;
}

WrittenFile write_dump_file(const std::string& dir, const DumpFile& file) {
  // Only a name longer than ".zpak" and ending in it is compressed.
  const bool compressed = file.name.size() > 5 && file.name.compare(file.name.size() - 5, 5, ".zpak") == 0;
  WrittenFile written;
  written.path = dir + "/" + file.name;
  written.plain = pcap_file(file.packets, file.format);
  // written.plain keeps the uncompressed file, and the index's packet file size comes from it even
  // for a zpak.
  std::vector<uint8_t> bytes = compressed ? zpak_file(written.plain, file.layout, file.zpak_faults).bytes : written.plain;
  // The cut applies to the bytes on disk, after compression.
  if (file.cut_file) bytes = cut_to(std::move(bytes), *file.cut_file);
  if (file.link_target) {
    write_file(*file.link_target, bytes);
    // create_symlink fails when the path exists, so any earlier file there is removed first.
    std::filesystem::remove(written.path);
    std::filesystem::create_symlink(*file.link_target, written.path);
  } else {
    write_file(written.path, bytes);
  }
  if (file.index) {
    written.index_path = written.path + ".idx";
    std::vector<uint8_t> index = index_file(file.packets, written.plain.size(), *file.index, file.index_faults);
    if (file.cut_index) index = cut_to(std::move(index), *file.cut_index);
    write_file(written.index_path, index);
  }
  return written;
}

WrittenFile add_to_dump(const std::string& root, time_t t, const DumpFile& file) {
  const std::string dir = slot_path(root, t);
  make_dirs(dir);
  return write_dump_file(dir, file);
}

// ---- files -----------------------------------------------------------------------------------

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// Checking the stream after the write also catches a failed open.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only shortens; a length at or beyond the size leaves the bytes unchanged.
std::vector<uint8_t> cut_to(std::vector<uint8_t> bytes, size_t length) {
  if (length < bytes.size()) bytes.resize(length);
  return bytes;
}

TempDir::TempDir() {
  char name[] = "/tmp/tarvex_dump_XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace dump_fixture

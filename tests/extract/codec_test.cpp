/*
 * Checks decompressBlock for kind 0 (stored), 1 (lzf), 2 (snappy) and unknown kinds against blocks
 * made by the fixture's compress_block and hand-built snappy streams. Each call decompresses into
 * a buffer followed by a canary-filled guard zone. It then checks the returned count, the bytes
 * produced and that nothing past the stated capacity changed. The second test covers capacities
 * too large for an int or for 32 bits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "zpak_compression.h"

using dump_fixture::Codec;
using dump_fixture::compress_block;
using Bytes = std::vector<uint8_t>;

namespace {

// Fills the guard zone; any other byte found there after a call means the codec wrote past its
// capacity.
constexpr uint8_t kCanary = 0xC5;

// Bytes with short repeats so the codecs find matches: i = 0..6 gives 0,1,2,0,1,2,0 and i = 7
// starts again at 13, wrapping modulo 256.
Bytes sample(size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; i++) b[i] = static_cast<uint8_t>((i / 7) * 13 + (i % 3));
  return b;
}

// Decompresses into a buffer of capacity bytes followed by a guard zone; result and whether the
// guard zone was left alone.
struct Outcome {
  int rc;
  Bytes plain;
  bool guard_intact;
};

// The codec is told only capacity, but the buffer has 64 more bytes, all checked; the plain bytes
// are kept only for a positive result.
Outcome run(int kind, const Bytes& source, size_t capacity) {
  Bytes out(capacity + 64, kCanary);
  Outcome o{decompressBlock(kind, source.data(), source.size(), out.data(), capacity), {}, true};
  for (size_t i = capacity; i < out.size(); i++) o.guard_intact &= out[i] == kCanary;
  if (o.rc > 0) o.plain.assign(out.begin(), out.begin() + o.rc);
  return o;
}

// Base-128, low 7 bits first, high bit set while more bytes follow: 3000 gives {0xB8, 0x17} and 0
// gives the single byte {0x00}.
Bytes snappy_varint(uint64_t v) {
  Bytes b;
  do {
    b.push_back(static_cast<uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    v >>= 7;
  } while (v != 0);
  return b;
}

TEST(BlockCodec, Results) {
  const Bytes plain = sample(3000);
  const Bytes lzf = compress_block(Codec::lzf, plain.data(), plain.size());
  const Bytes snappy = compress_block(Codec::snappy, plain.data(), plain.size());
  // 3000 and 3001 both take two prefix bytes, so skipping the real prefix's length leaves exactly
  // the compressed elements.
  Bytes snappy_claims_more = snappy_varint(3001);  // same elements, one byte more declared
  snappy_claims_more.insert(snappy_claims_more.end(), snappy.begin() + snappy_varint(3000).size(), snappy.end());
  Bytes snappy_2000 = snappy_varint(2000);         // 2000 literal bytes
  snappy_2000.insert(snappy_2000.end(), {0xF4, 0xCF, 0x07});
  snappy_2000.insert(snappy_2000.end(), plain.begin(), plain.begin() + 2000);
  // A positive expected rc is the plain length; the negative codes name the failure each kind must
  // report.
  struct Case {
    const char* what;
    int kind;
    Bytes source;
    size_t capacity;
    int rc;
  } cases[] = {
      {"stored fits", 0, sample(100), 100, 100},
      {"stored one byte too long", 0, sample(100), 99, ZPAK_CODEC_ERR_CAPACITY},
      {"stored empty", 0, {}, 0, 0},
      {"lzf", 1, lzf, 3000, 3000},
      {"lzf into more room", 1, lzf, 5000, 3000},
      {"lzf one byte short of room", 1, lzf, 2999, ZPAK_CODEC_ERR_DATA},
      {"lzf empty", 1, {}, 100, ZPAK_CODEC_ERR_DATA},
      {"lzf cut", 1, Bytes(lzf.begin(), lzf.end() - 1), 3000, ZPAK_CODEC_ERR_DATA},
      {"lzf garbage", 1, Bytes(64, 0xFF), 3000, ZPAK_CODEC_ERR_DATA},
      {"snappy", 2, snappy, 3000, 3000},
      {"snappy into more room", 2, snappy, 5000, 3000},
      {"snappy declared 2000 into 1000", 2, snappy_2000, 1000, ZPAK_CODEC_ERR_DATA},
      {"snappy declared 2000 into 2000", 2, snappy_2000, 2000, 2000},
      {"snappy empty", 2, {}, 100, ZPAK_CODEC_ERR_DATA},
      {"snappy length prefix of six bytes", 2, Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 100, ZPAK_CODEC_ERR_DATA},
      {"snappy length prefix unfinished", 2, Bytes{0x80, 0x80}, 100, ZPAK_CODEC_ERR_DATA},
      {"snappy output short of the declared length", 2, snappy_claims_more, 5000, ZPAK_CODEC_ERR_DATA},
      {"snappy cut", 2, Bytes(snappy.begin(), snappy.end() - 1), 3000, ZPAK_CODEC_ERR_DATA},
      {"kind 3", 3, sample(10), 100, ZPAK_CODEC_ERR_KIND},
      {"kind -1", -1, sample(10), 100, ZPAK_CODEC_ERR_KIND},
  };
  // Failing cases are checked for guard writes too: a decoder that gives up must not have written
  // past capacity first.
  for (const Case& c : cases) {
    const Outcome o = run(c.kind, c.source, c.capacity);
    EXPECT_EQ(o.rc, c.rc) << c.what;
    EXPECT_TRUE(o.guard_intact) << c.what << ": wrote past the capacity";
    if (c.rc > 0) {
      // Stored blocks come back as their source; the compressed cases all encode a prefix of plain
      // (3000 bytes, or the first 2000 for snappy_2000).
      EXPECT_EQ(o.plain, c.kind == 0 ? c.source : Bytes(plain.begin(), plain.begin() + c.rc)) << c.what;
    }
  }
}

// The result is an int: a capacity beyond INT_MAX bounds nothing more than INT_MAX does.
TEST(BlockCodec, HugeCapacityCountsAsIntMax) {
  const Bytes plain = sample(500);
  const Bytes snappy = compress_block(Codec::snappy, plain.data(), plain.size());
  Bytes out(500);
  // The 500-byte buffer is enough because the stream declares 500 bytes; SIZE_MAX must not turn
  // into a negative or small bound.
  EXPECT_EQ(decompressBlock(ZPAK_CODEC_SNAPPY, snappy.data(), snappy.size(), out.data(), SIZE_MAX), 500);
  EXPECT_EQ(out, plain);
  // UINT_MAX + 5 has low 32 bits equal to 4, below 500, so this copy succeeds only if the whole
  // size_t bounds the output.
  EXPECT_EQ(decompressBlock(ZPAK_CODEC_STORED, plain.data(), plain.size(), out.data(), size_t{UINT_MAX} + 5), 500);
}

}  // namespace

// The block codec. Both libraries are given the destination's capacity before they write a byte:
// a block's declared length comes from a file written elsewhere and is never trusted.
#include "zpak_compression.h"

#include <lzf.h>
#include <snappy-c.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

int stored_copy(const void* source, size_t length, void* destination, size_t capacity) {
  if (length > capacity) return ZPAK_CODEC_ERR_CAPACITY;
  if (length != 0) std::memcpy(destination, source, length);
  return static_cast<int>(length);
}

int lzf_block(const void* source, size_t length, void* destination, size_t capacity) {
  if (length == 0 || length > UINT_MAX) return ZPAK_CODEC_ERR_DATA;
  // lzf_decompress checks every literal and back reference against both ends; 0 is its failure
  // (corrupt data, or more output than out_len allows).
  const unsigned plain = lzf_decompress(source, static_cast<unsigned>(length), destination,
                                        static_cast<unsigned>(capacity));
  return plain == 0 ? ZPAK_CODEC_ERR_DATA : static_cast<int>(plain);
}

// A raw Snappy block (no framing): a varint of the plain length, then the elements. The length
// is read first and compared with the capacity, because the decoder itself writes exactly the
// declared length wherever it is told to; it fails when the elements do not end there.
int snappy_block(const void* source, size_t length, void* destination, size_t capacity) {
  if (length == 0) return ZPAK_CODEC_ERR_DATA;
  const char* in = static_cast<const char*>(source);
  size_t declared = 0;
  if (snappy_uncompressed_length(in, length, &declared) != SNAPPY_OK || declared > capacity)
    return ZPAK_CODEC_ERR_DATA;
  size_t written = declared;
  if (snappy_uncompress(in, length, static_cast<char*>(destination), &written) != SNAPPY_OK ||
      written != declared)
    return ZPAK_CODEC_ERR_DATA;
  return static_cast<int>(declared);
}

}  // namespace

extern "C" int decompressBlock(int kind, const void* source, size_t source_length, void* destination,
                               size_t destination_capacity) {
  const size_t capacity = std::min<size_t>(destination_capacity, INT_MAX);
  switch (kind) {
    case ZPAK_CODEC_STORED:
      return stored_copy(source, source_length, destination, capacity);
    case ZPAK_CODEC_LZF:
      return lzf_block(source, source_length, destination, capacity);
    case ZPAK_CODEC_SNAPPY:
      return snappy_block(source, source_length, destination, capacity);
    default:
      return ZPAK_CODEC_ERR_KIND;
  }
}

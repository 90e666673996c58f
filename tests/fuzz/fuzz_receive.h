// Reading a capture handle to its end in the fuzz harnesses, and the checks that hold for any back
// end reading the same input twice: once handing out pointers, once copying into a buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tarvex.h"

struct ReceivedPacket {
  long sec, usec;
  uint32_t caplen, len;
  std::vector<uint8_t> bytes;
};

// Every packet until a receive returns anything but 1: zero-copy when buffer_len is 0, else
// copied into a buffer of exactly buffer_len bytes. Each packet is copied out at once, since a
// handed-out pointer holds only until the next receive; the copy reads every byte the receive
// vouched for, so that AddressSanitizer checks the whole range.
inline std::vector<ReceivedPacket> receive_all(tarvex* ring, u_int buffer_len) {
  std::vector<ReceivedPacket> out;
  std::vector<u_char> buffer(buffer_len);
  for (int i = 0; i < 1000000; i++) {
    u_char* data = buffer.data();
    tarvex_pkthdr hdr{};
    if (tarvex_recv(ring, &data, buffer_len, &hdr, 0) != 1) break;
    if (buffer_len > 0 && (data != buffer.data() || hdr.caplen > buffer_len)) abort();
    if (data == nullptr && hdr.caplen > 0) abort();
    out.push_back({long(hdr.ts.tv_sec), long(hdr.ts.tv_usec), hdr.caplen, hdr.len,
                   std::vector<uint8_t>(data, data + hdr.caplen)});
  }
  return out;
}

// The copying read returns the packets of the zero-copy one, each cut to the buffer.
inline void check_same_packets(const std::vector<ReceivedPacket>& zero_copy, const std::vector<ReceivedPacket>& copied,
                               u_int buffer_len) {
  if (zero_copy.size() != copied.size()) abort();
  for (size_t i = 0; i < copied.size(); i++) {
    const ReceivedPacket &z = zero_copy[i], &c = copied[i];
    if (c.sec != z.sec || c.usec != z.usec || c.len != z.len || c.caplen != std::min<uint32_t>(z.caplen, buffer_len) ||
        !std::equal(c.bytes.begin(), c.bytes.end(), z.bytes.begin()))
      abort();
  }
}

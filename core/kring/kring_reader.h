// The kernel ring's reader state, private to the kernel-ring back end. The ring's sizes are read
// from the shared header once, at open, after the whole ring is mapped, and checked there; the
// receive path trusts only these copies, never a size in memory that the kernel (or anything
// else mapping the ring) can still write. The reader's two fields are kept here as well: the
// reader is their only writer, and it publishes each new value to the ring.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tvx::kring {

// Zeroed with the handle that holds it.
struct Reader {
  void* map;  // what open mapped, and its length: close unmaps exactly this
  size_t map_len;
  uint32_t slot_len;         // most bytes one slot takes, header included
  uint16_t slot_header_len;  // packet header at the start of each slot
  uint64_t remove_off;       // next slot to read, from the first slot
  uint64_t tot_read;         // packets read so far
};

}  // namespace tvx::kring

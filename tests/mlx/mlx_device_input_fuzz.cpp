// What the verbs back end reads from outside: completion records the device writes into the
// receive completion ring, and the kernel module's information file of the interface.
//
// Input: one byte of options (bit 0: copy mode, bits 1-7: capture length / 2), then 64-byte
// completion records laid into an 8-entry ring pass after pass (a record's low owner bit is
// replaced by the pass's parity when bit 1 of its first byte says so, so that most records count
// as written); whatever is left after the last whole record becomes the information file.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kport.h"
#include "mlx_internal.h"
#include "mlx_memory_queue.h"

namespace {

using tvx::testing::MemoryQueue;

void fuzz_ring(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint8_t options = data[0];
  data++;
  size--;
  MemoryQueue queue((options >> 1) * 2u + 1);
  tarvex* ring = queue.ring();
  const uint32_t kSlot = MemoryQueue::kSlot;
  const std::vector<uint8_t>& area = queue.area();

  std::vector<uint8_t> copy(kSlot);
  while (size >= sizeof(mlx5_cqe)) {
    mlx5_cqe record;
    memcpy(&record, data, sizeof(record));
    queue.write_completion(record, (record.pkt_info & 2) != 0);
    data += sizeof(record);
    size -= sizeof(record);
    u_char* p = copy.data();
    struct tarvex_pkthdr hdr;
    const u_int buffer_len = (options & 1) ? static_cast<u_int>(copy.size() / 2) : 0;
    if (tarvex_mlx_recv_ll(ring, &p, buffer_len, &hdr, 0) == 1) {
      if (hdr.caplen > kSlot || hdr.len > kSlot || (buffer_len > 0 && hdr.caplen > buffer_len)) abort();
      if (buffer_len == 0 && (p < area.data() || p + hdr.caplen > area.data() + area.size())) abort();
      volatile uint8_t sink = 0;
      for (uint32_t i = 0; i < hdr.caplen; i++) sink = sink + p[i];
    }
    tarvex_mlx_poll_ll(ring, 0);
  }
  // The rest is the interface's information file.
  const std::string info = tvx::kport().info_path("dev/tvxfuzz0/info");
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(info).parent_path(), ignored);
  if (FILE* f = fopen(info.c_str(), "w")) {
    fwrite(data, 1, size, f);
    fclose(f);
    (void)__tarvex_mlx_read_num_queues("tvxfuzz0");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_ring(data, size);
  return 0;
}

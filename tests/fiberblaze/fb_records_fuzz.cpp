// Records from the card are outside input: any bytes handed out as a packet, control or bulk
// record must be received, walked or skipped without a read past the record. The back end runs
// against a library of this harness's own that hands out the input (in memory of exactly its
// size) as the next record of the ring buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fiberblaze.h"
#include "tarvex.h"

namespace {

const uint8_t* pending = nullptr;  // the record to hand out next
size_t pending_size = 0;
std::set<const void*> outstanding;  // handed out and not yet given back

template <typename R, typename... A>
R nothing(A...) {
  return R{};
}

FBCardHandle open_card(const char*) { return reinterpret_cast<FBCardHandle>(1); }
FBPRBHandle acquire(FBCardHandle, const char*, int, void*) { return reinterpret_cast<FBPRBHandle>(2); }

int next_record(FBPRBHandle, const void** record) {
  *record = nullptr;
  if (pending == nullptr) return 0;
  void* copy = std::malloc(pending_size ? pending_size : 1);
  if (pending_size) std::memcpy(copy, pending, pending_size);
  pending = nullptr;
  outstanding.insert(copy);
  // Each handle holds at most the record it fetched last, the chunk-mode one also the bulk it
  // walks.
  if (outstanding.size() > 3) __builtin_trap();
  *record = copy;
  return static_cast<int>(pending_size);
}

int release(FBPRBHandle, const void* record) {
  if (outstanding.erase(record) == 0) __builtin_trap();  // released twice, or never handed out
  std::free(const_cast<void*>(record));
  return 0;
}

void install_library() {
  int i = 0;
#define FB_FAKE(name) fb_function_ptr[i++].ptr = reinterpret_cast<void (*)(void)>(static_cast<decltype(&::name)>(&nothing));
  FB_LIBRARY_FUNCTIONS(FB_FAKE)
#undef FB_FAKE
  auto set = [](const char* name, void (*fn)(void)) {
    for (thirdparty_func* f = fb_function_ptr; f->name != nullptr; f++)
      if (std::strcmp(f->name, name) == 0) f->ptr = fn;
  };
  set("FBOpenCard", reinterpret_cast<void (*)(void)>(&open_card));
  set("FBAcquirePRBByName", reinterpret_cast<void (*)(void)>(&acquire));
  set("FBGetNextPacketFromPRB", reinterpret_cast<void (*)(void)>(&next_record));
  set("FBReleasePacketMemory", reinterpret_cast<void (*)(void)>(&release));
}

tarvex* open_receiver(uint32_t flags) {
  tarvex* ring = tarvex_open("fbcard:0:a00", 65535, flags);
  if (ring == nullptr || tarvex_set_socket_mode(ring, recv_only_mode) != 0 || tarvex_enable_ring(ring) != 0)
    __builtin_trap();
  return ring;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tarvex* packet_ring = nullptr;
  static tarvex* chunk_ring = nullptr;
  if (packet_ring == nullptr) {
    install_library();
    packet_ring = open_receiver(0);
    chunk_ring = open_receiver(TARVEX_OPEN_CHUNK_MODE);
  }
  if (size == 0) return 0;
  const uint8_t mode = data[0] & 3;
  pending = data + 1;
  pending_size = size - 1;

  static u_char copy[65536];
  tarvex_pkthdr hdr;
  for (int round = 0; round < 100000; round++) {
    std::memset(&hdr, 0, sizeof(hdr));
    u_char* pkt = copy;
    int rc;
    switch (mode) {
      case 0:
        rc = tarvex_recv(packet_ring, &pkt, sizeof(copy), &hdr, 0);
        break;
      case 1:
        rc = tarvex_recv(packet_ring, &pkt, 0, &hdr, 0);
        if (rc == 1 && hdr.caplen > 0) (void)*static_cast<volatile u_char*>(pkt + hdr.caplen - 1);
        break;
      case 2: {
        void* chunk = nullptr;
        tarvex_chunk_info info;
        rc = tarvex_recv_chunk(chunk_ring, &chunk, &info, 0);
        if (rc == 1 && info.length > 0) (void)*static_cast<volatile u_char*>(static_cast<u_char*>(chunk) + info.length - 1);
        break;
      }
      default:
        rc = tarvex_recv(chunk_ring, &pkt, round & 1 ? 0 : sizeof(copy), &hdr, 0);
        if (rc == 1 && (round & 1) && hdr.caplen > 0) (void)*static_cast<volatile u_char*>(pkt + hdr.caplen - 1);
        break;
    }
    if (rc != 1) break;
  }
  return 0;
}

// Feeds arbitrary bytes to the flow table as captured Ethernet frames, each in a heap block of
// exactly its captured size so that AddressSanitizer catches any read past caplen.
//
// Single mode: the input is one frame, given to tables without and with tunnel decoding (and with
// the caller's hash or the computed one), whole and as a cut capture of a longer wire frame.
// Sequence mode: the input and variants of it (first and last IPv4 fragment, the reply direction,
// a cut copy) go to one small table with L7 detection, rules, slicing and short timeouts over a few
// seconds, so that fragment binding, DPI, shunts, expiry, slices and a full table are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frames.h"
#include "vela_test_support.h"

namespace {

struct Block {
  uint8_t *bytes;
  explicit Block(const std::vector<uint8_t> &frame)
      : bytes(static_cast<uint8_t *>(std::malloc(frame.empty() ? 1 : frame.size()))) {
    if (!frame.empty()) std::memcpy(bytes, frame.data(), frame.size());
  }
  ~Block() { std::free(bytes); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
};

uint8_t feed(tarvex_vela_table *table, const std::vector<uint8_t> &frame, int64_t sec, uint32_t wire_len,
             uint32_t hash) {
  Block block(frame);
  tarvex_vela_pcap_pkthdr hdr{};
  hdr.ts.tv_sec = sec;
  hdr.ts.tv_usec = 1000;
  hdr.caplen = static_cast<uint32_t>(frame.size());
  hdr.len = wire_len;
  tarvex_vela_ext_pkthdr ext{};
  ext.hash = hash;
  ext.port_id = 1;
  uint8_t action = tarvex_vela_process(table, block.bytes, &hdr, &ext);
  if (action > TARVEX_VELA_ACTION_USER_2) std::abort();
  return action;
}

void release_flow(tarvex_vela_flow *flow, void *) { tarvex_vela_flow_free(flow); }

void single(const std::vector<uint8_t> &frame) {
  const uint32_t size = static_cast<uint32_t>(frame.size());
  const uint32_t flags[] = {0, TARVEX_VELA_DECODE_TUNNELS, TARVEX_VELA_DECODE_TUNNELS | TARVEX_VELA_IGNORE_HW_HASH};
  for (uint32_t f : flags) {
    tarvex_vela_table *table = tarvex_vela_create_table(f, 16, 0, 0, 0);
    if (table == nullptr) std::abort();
    feed(table, frame, 1, size, 0);
    feed(table, frame, 1, size + 1000, size * 2654435761u);
    tarvex_vela_destroy_table(table);
  }
}

std::vector<uint8_t> with_word(std::vector<uint8_t> frame, size_t at, uint16_t value) {
  if (frame.size() >= at + 2) frames::put_be16(frame, at, value);
  return frame;
}

/* Addresses and ports swapped, for a frame with IPv4 right behind a plain Ethernet header. */
std::vector<uint8_t> reversed(std::vector<uint8_t> frame) {
  if (frame.size() >= 38) {
    for (int i = 0; i < 4; i++) std::swap(frame[26 + i], frame[30 + i]);
    for (int i = 0; i < 2; i++) std::swap(frame[34 + i], frame[36 + i]);
  }
  return frame;
}

void sequence(const std::vector<uint8_t> &frame) {
  vela_test::FakeDpi dpi;
  vela_test::FakeDpi::detect = {7, 100, 0};
  tarvex_vela_table *table = tarvex_vela_create_table(
      TARVEX_VELA_L7_DETECTION | TARVEX_VELA_DPI_EXTRA_DISSECTION | TARVEX_VELA_DECODE_TUNNELS, 4, 2, 5, 8);
  if (table == nullptr) std::abort();
  tarvex_vela_flow_set_flow_slicing(table, 3);
  tarvex_vela_set_flow_export_callback(table, release_flow, nullptr);
  table->rules.tcp_shunt = 3;
  table->rules.default_shunt = 4;
  table->rules.filter[7] = TARVEX_VELA_ACTION_FORWARD;

  const uint32_t size = static_cast<uint32_t>(frame.size());
  const std::vector<uint8_t> first = with_word(frame, 20, 0x2000), last = with_word(frame, 20, 0x0003);
  const std::vector<uint8_t> cut(frame.begin(), frame.begin() + frame.size() / 2);
  struct Step {
    const std::vector<uint8_t> *frame;
    int64_t sec;
  };
  const std::vector<uint8_t> reply = reversed(frame);
  const Step steps[] = {{&frame, 100}, {&frame, 100}, {&first, 101}, {&last, 101},  {&reply, 102},
                        {&cut, 102},   {&frame, 104}, {&reply, 105}, {&frame, 109}, {&first, 120}};
  for (const Step &s : steps) feed(table, *s.frame, s.sec, size, 0);
  tarvex_vela_housekeeping(table, 200);
  tarvex_vela_flush(table);
  tarvex_vela_destroy_table(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 20000) return 0;
  const std::vector<uint8_t> frame(data, data + size);
  single(frame);
  sequence(frame);
  return 0;
}

/*
 * Stands in for the fbcard row of the back-end table. fake_open picks a behaviour from the device
 * name, such as record-2@1, and installs an ops table whose send and enable carry it out. Opens,
 * closes, enables, socket modes and first sends from every handle land in one FakeBackendRecord in
 * anonymous shared memory. A process forked after the mapping therefore writes where its parent
 * reads. fake_backend_reset zeroes that record, and aborts if the row was not registered.
 */
#include "volleyr_fake_backend.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "backend_table_test_api.h"
#include "tarvex.h"
#include "tarvex_backend.h"
#include "tvx/bytes.h"

namespace {

// Mapped during static initialisation, before any test can fork. Aborts if the mapping fails.
FakeBackendRecord *g_record = [] {
  void *p = mmap(nullptr, sizeof(FakeBackendRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  return new (p) FakeBackendRecord();
}();

// The handle's channel (0 for the probe, which has none) and channel count, kept in priv_data.
struct FakeHandle {
  int channel;
  int channels;
};

FakeHandle &fake(tarvex *ring) { return *static_cast<FakeHandle *>(ring->priv_data); }
FakeSendChannel &channel_of(tarvex *ring) { return g_record->channels[fake(ring).channel]; }

void fake_close(tarvex *ring) {
  delete &fake(ring);
  ring->priv_data = nullptr;
  g_record->closes++;
}
uint8_t fake_num_channels(tarvex *ring) { return uint8_t(fake(ring).channels); }
int fake_socket_mode(tarvex *ring, socket_mode mode) {
  channel_of(ring).send_only = mode == send_only_mode;
  return 0;
}
int fake_enable(tarvex *ring) {
  channel_of(ring).enabled = 1;
  return 0;
}
int fake_enable_fails(tarvex *) { return -1; }

int fake_send(tarvex *ring, char *pkt, u_int len, uint8_t) {
  FakeSendChannel &ch = channel_of(ring);
  const uint64_t n = ch.sends++;
  // Keeps only the first 8 sends, and only from frames of at least 30 bytes, since the four
  // big-endian bytes at offset 26 are read as the source address.
  if (n < 8 && len >= 30) ch.sources[n] = tvx::load_be32(reinterpret_cast<uint8_t *>(pkt) + 26);
  return int(len);
}

int fake_send_until_shutdown(tarvex *ring, char *, u_int, uint8_t) {
  FakeSendChannel &ch = channel_of(ring);
  ch.waiting = 1;
  while (!__atomic_load_n(&ring->is_shutting_down, __ATOMIC_ACQUIRE)) usleep(1000);
  return TARVEX_ERR_UNSUPPORTED;
}

// The operations every behaviour shares, with its own send and enable.
constexpr tarvex_ops ops_with(decltype(tarvex_ops::send) send, decltype(tarvex_ops::enable_ring) enable) {
  // Members not named here start out null.
  tarvex_ops ops = {.close = fake_close, .get_num_rx_channels = fake_num_channels, .set_socket_mode = fake_socket_mode};
  ops.send = send;
  ops.enable_ring = enable;
  return ops;
}

constexpr tarvex_ops kRecord = ops_with(fake_send, fake_enable);
constexpr tarvex_ops kNoSend = ops_with(nullptr, fake_enable);
constexpr tarvex_ops kNoEnable = ops_with(fake_send, fake_enable_fails);
constexpr tarvex_ops kStopGate = ops_with(fake_send_until_shutdown, fake_enable);

int fake_open(tarvex *ring) {
  const char *name = ring->device_name;
  const char *dash = strchr(name, '-');
  if (dash == nullptr) {
    errno = ENODEV;
    return -1;
  }
  const std::string behaviour(name, size_t(dash - name));
  const tarvex_ops *ops = behaviour == "record"     ? &kRecord
                          : behaviour == "nosend"   ? &kNoSend
                          : behaviour == "noenable" ? &kNoEnable
                          : behaviour == "stopgate" ? &kStopGate
                                                    : nullptr;
  if (ops == nullptr) {
    errno = ENODEV;
    return -1;
  }
  const char *at = strchr(dash, '@');
  // The channel follows an '@', reduced modulo 64, and defaults to 0. The count follows the dash,
  // so record-2@1 gives channel 1 of 2.
  ring->priv_data = new FakeHandle{at != nullptr ? atoi(at + 1) % 64 : 0, atoi(dash + 1)};
  tarvex_install_ops(ring, ops);
  g_record->opens++;
  return 0;
}

constexpr tarvex_module_entry kFakeRow = {"fbcard", fake_open, nullptr};
const bool g_registered = tvx::testing::replace_backend_row(&kFakeRow);

}  // namespace

FakeBackendRecord &fake_backend_reset() {
  if (!g_registered) abort();  // the table lost its row "fbcard"
  // Destroying and rebuilding the record in place zeroes every count without remapping.
  g_record->~FakeBackendRecord();
  return *new (g_record) FakeBackendRecord();
}

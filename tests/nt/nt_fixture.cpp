/*
 * Gives each NtTest a freshly reset copy of the NTAPI test library and keeps track of the handles
 * it opens. standin() runs its loader once per process: it makes a fresh /opt, places
 * NTAPI_STANDIN_PATH at the vendor path, dlopens it, and fills a heap Standin with every test-API
 * function found by dlsym, keeping the failure reason beside it. SetUp skips the test when loading
 * failed and otherwise resets the library. open() records each handle so that TearDown closes
 * whatever the test left open.
 */
#include "nt_fixture.h"

#include <dlfcn.h>

#include <algorithm>

#include "fixed_path_namespace.h"
#include "frames.h"

namespace nt_test {

const Standin* standin(std::string* why) {
  static std::string reason;
  // The static is set by a lambda, so a failed load is never retried and every caller gets back
  // the same null and the same reason.
  static const Standin* loaded = [] () -> const Standin* {
    if (reason = tvx::testing::fresh_directory("/opt"); !reason.empty()) return nullptr;
    if (reason = tvx::testing::place_file(NTAPI_STANDIN_PATH, "/opt/napatech3/lib/libntapi.so"); !reason.empty())
      return nullptr;
    void* lib = dlopen("/opt/napatech3/lib/libntapi.so", RTLD_NOW);
    if (lib == nullptr) {
      reason = dlerror();
      return nullptr;
    }
    auto* s = new Standin;
#define NT_TEST_BIND(name) s->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));
    NTSIM_API_FUNCTIONS(NT_TEST_BIND)
#undef NT_TEST_BIND
    return s;
  }();
  *why = reason;
  return loaded;
}

void NtTest::SetUp() {
  std::string why;
  sim = standin(&why);
  if (sim == nullptr) GTEST_SKIP() << "no library stand-in at the fixed path: " << why;
  sim->ntsim_reset();
}

void NtTest::TearDown() {
  for (tarvex* ring : handles) tarvex_close(ring);
  handles.clear();
}

tarvex* NtTest::open(const char* name, uint32_t flags, uint32_t caplen) {
  // open() takes flags before caplen, while tarvex_open takes caplen before flags.
  tarvex* ring = tarvex_open(name, caplen, flags);
  if (ring != nullptr) handles.push_back(ring);
  return ring;
}

void NtTest::close(tarvex* ring) {
  // The handle is dropped from handles first so that TearDown does not close it a second time.
  handles.erase(std::remove(handles.begin(), handles.end(), ring), handles.end());
  tarvex_close(ring);
}

std::vector<std::string> NtTest::ntpl_log(size_t first) const {
  std::vector<std::string> log;
  for (size_t i = first; i < sim->ntsim_ntpl_log_count(); i++) log.emplace_back(sim->ntsim_ntpl_log_entry(i));
  return log;
}

std::vector<uint8_t> test_frame(uint8_t protocol, uint16_t sport, uint16_t dport, uint32_t index, size_t payload) {
  using namespace frames;
  Bytes body(payload, static_cast<uint8_t>(index));
  if (payload >= 4) tvx::store_be32(body.data(), index);
  Bytes l4 = protocol == 6 ? tcp(sport, dport, 1, 0, 0x18) + body : udp(sport, dport, body);
  return eth(0x0800) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), protocol, l4);
}

}  // namespace nt_test

// Tests on simulated NICs: ports of the test's own, `kiro:` handles on them and buffers from the
// kernel module to arm their rings with. Runs in the private hugepage namespace, whose run
// directory keeps the NICs' information files apart from other tests.
#ifndef TARVEX_TEST_SIMNIC_TEST_UTIL_H
#define TARVEX_TEST_SIMNIC_TEST_UTIL_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/dev_sal.h"
#include "hugepage_test.h"
#include "kport.h"
#include "simnic.h"
#include "tarvex.h"

namespace tvx::testing {

// Buffers the kernel module hands out (option 183), mapped into the process.
class DmaBuffers {
 public:
  static constexpr uint32_t kChunk = 32 * 4096;

  DmaBuffers() = default;
  DmaBuffers(const DmaBuffers&) = delete;
  DmaBuffers& operator=(const DmaBuffers&) = delete;
  ~DmaBuffers() {
    for (void* m : maps_) ::munmap(m, kChunk);
  }

  bool get(tarvex* ring, uint32_t n, uint32_t size) {
    std::vector<uint64_t> request(n < 3 ? 3 : n);
    request[0] = n, request[1] = size, request[2] = kChunk;
    socklen_t len = socklen_t(request.size() * sizeof(uint64_t));
    if (kport().getsockopt(ring->fd, 0, TARVEX_OPT_GET_KIRO_183, request.data(), &len) != 0) return false;
    const uint32_t per_chunk = kChunk / size;
    for (uint32_t k = 0; k < (n + per_chunk - 1) / per_chunk; k++) {
      void* m = kport().mmap(ring->fd, kChunk, off_t(100 + k) * ::sysconf(_SC_PAGESIZE));
      if (m == MAP_FAILED) return false;
      maps_.push_back(m);
    }
    for (uint32_t j = 0; j < n; j++) {
      dma.push_back(request[j]);
      va.push_back(static_cast<uint8_t*>(maps_[j / per_chunk]) + (j % per_chunk) * size);
    }
    return true;
  }

  uint8_t* at(uint64_t addr) const {
    for (size_t j = 0; j < dma.size(); j++)
      if (dma[j] == addr) return va[j];
    return nullptr;
  }

  std::vector<uint64_t> dma;
  std::vector<uint8_t*> va;

 private:
  std::vector<void*> maps_;
};

class SimNicTest : public HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    if (IsSkipped()) return;
    if (std::string(kport().name()) != "user") GTEST_SKIP() << "the kernel module is loaded: no simulated NICs";
  }
  void TearDown() override {
    for (auto& name : names_) simnic::remove_port(name);
  }

  // A simulated NIC under a name no other test of this process uses.
  simnic::Port* add_port(simnic::PortConfig config) {
    static int serial = 0;
    if (config.ifname.empty()) config.ifname = "simnic" + std::to_string(serial++);
    simnic::Port* port = simnic::add_port(config);
    if (port) names_.push_back(config.ifname);
    return port;
  }

  static tarvex* open(simnic::Port* port, uint16_t queue, uint32_t flags = 0) {
    return tarvex_open(("kiro:" + port->config().ifname + "@" + std::to_string(queue)).c_str(), 1536, flags);
  }

  static tarvex_kiro_dev_ctx* ctx(tarvex* ring) { return static_cast<tarvex_kiro_dev_ctx*>(ring->priv_data); }

  static void expect_by_the_rules(simnic::Port* port) {
    for (const std::string& v : port->violations()) ADD_FAILURE() << v;
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace tvx::testing

#endif

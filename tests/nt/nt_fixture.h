// The NTAPI library stand-in at the vendor's fixed path, and handles of the nt back end on it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ntapi_sim.h"
#include "tarvex.h"
#include "tarvex_nt.h"

namespace nt_test {

// The stand-in's test API, reached through dlsym in the copy the back end loads.
struct Standin {
#define NT_TEST_MEMBER(name) decltype(&::name) name = nullptr;
  NTSIM_API_FUNCTIONS(NT_TEST_MEMBER)
#undef NT_TEST_MEMBER
};

// Places the stand-in at "/opt/napatech3/lib/libntapi.so" in this process's private mount
// namespace and opens it there (once per process). NULL, with the reason, when that cannot be.
const Standin* standin(std::string* why);

// A fixture with a freshly reset stand-in.
class NtTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a handle (closed by TearDown unless the test closes it itself via close()).
  tarvex* open(const char* name, uint32_t flags = 0, uint32_t caplen = 1536);
  void close(tarvex* ring);
  tarvex_nt_priv* priv(tarvex* ring) { return static_cast<tarvex_nt_priv*>(ring->priv_data); }
  // The NTPL commands logged since `first`.
  std::vector<std::string> ntpl_log(size_t first = 0) const;

  const Standin* sim = nullptr;
  std::vector<tarvex*> handles;
};

// An Ethernet/IPv4 frame of the protocol and ports whose payload carries `index` in every byte.
std::vector<uint8_t> test_frame(uint8_t protocol, uint16_t sport, uint16_t dport, uint32_t index,
                                size_t payload = 32);

}  // namespace nt_test

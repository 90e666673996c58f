// Handles on the sysdig back end over the module's stand-in, for the sysdig tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sysdig_standin.h"
#include "tarvex.h"
#include "tarvex_sysdig.h"

namespace tvx::testing {

using Stand = tvx::sim::SysdigStandIn;

inline tarvex_sysdig_priv* sysdig_priv(tarvex* ring) { return static_cast<tarvex_sysdig_priv*>(ring->priv_data); }

// A fresh stand-in with `processors` devices per test, and the handles a test opens on it, closed
// before the stand-in goes.
class SysdigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (tarvex* ring : rings_) tarvex_close(ring);
    rings_.clear();
    if (standin_) {
      EXPECT_EQ(standin_->open_descriptors(), 0) << "descriptors left open";
      EXPECT_EQ(standin_->live_mappings(), 0) << "mappings left";
      EXPECT_EQ(standin_->bad_unmaps(), 0) << "an unmap of something not mapped so";
    }
    standin_.reset();
  }

  Stand& standin(long processors = 4) {
    if (!standin_) standin_ = std::make_unique<Stand>(processors);
    return *standin_;
  }

  tarvex* open(uint32_t flags = 0, uint32_t caplen = 65535) {
    tarvex* ring = tarvex_open("sysdig:", caplen, flags);
    if (ring != nullptr) rings_.push_back(ring);
    return ring;
  }

  // Open, watermark 1 (every event as soon as it is there), enabled: capture running.
  tarvex* start(uint32_t flags = 0, uint32_t caplen = 65535) {
    tarvex* ring = open(flags, caplen);
    if (ring == nullptr) return nullptr;
    EXPECT_EQ(tarvex_set_poll_watermark(ring, 1), 0);
    EXPECT_EQ(tarvex_enable_ring(ring), 0);
    return ring;
  }

  void close(tarvex* ring) {
    std::erase(rings_, ring);
    tarvex_close(ring);
  }

 private:
  std::unique_ptr<Stand> standin_;
  std::vector<tarvex*> rings_;
};

struct Received {
  int rc = 0;
  const u_char* data = nullptr;
  struct tarvex_pkthdr hdr {};
};

inline Received receive(tarvex* ring, uint8_t wait = 0) {
  Received r;
  u_char* data = nullptr;
  r.rc = tarvex_recv(ring, &data, 0, &r.hdr, wait);
  r.data = data;
  return r;
}

}  // namespace tvx::testing

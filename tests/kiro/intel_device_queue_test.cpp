// Device queues of a cluster on simulated ixgbevf, i40e, iavf and ice NICs, through the generic
// loops: frames forwarded from port A to port B over several laps of both rings, the i40e and iavf
// ones spread over two receive descriptors, arrive whole and in order, and the cluster gets every
// buffer back, although these drivers name the slot after a sent frame as the one whose buffer
// comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "cluster.h"
#include "simnic_rings.h"
#include "tarvex_kiro.h"

using namespace tvx::testing;
using tvx::simnic::Frame;
using tvx::simnic::Port;

namespace {

constexpr uint32_t kBufferLen = 2048;

class IntelDeviceQueue : public SimNicTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void TearDown() override {
    for (Port* p : ports) expect_by_the_rules(p);
    if (cluster) tarvex_kiro_destroy_cluster(cluster);
    SimNicTest::TearDown();
  }

  std::vector<uint32_t> free_ids() const {
    const tarvex_kiro_buffer_stack* s = cluster->free_stack;
    std::vector<uint32_t> ids(s->ids, s->ids + s->top);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  tarvex_kiro_cluster* cluster = nullptr;
  std::vector<Port*> ports;
};

TEST_P(IntelDeviceQueue, ForwardingGivesEveryBufferBack) {
  static uint32_t cluster_id = 300;
  cluster = tarvex_kiro_create_cluster(cluster_id++, kBufferLen, 0, 4096, -1, kHugeMount, 0);
  ASSERT_NE(cluster, nullptr) << std::strerror(errno);
  const std::vector<uint32_t> initial = free_ids();
  const uint32_t model = GetParam();
  // The 40-gigabit NICs take 1024 bytes a descriptor here: longer frames spread over two.
  const uint32_t nic_buffer = model == 8 || model == 12 ? 1024 : 2048;
  for (int i = 0; i < 2; i++) {
    Port* p = add_port({.model = model, .rx_slots = 64, .tx_slots = 64, .rx_buffer = nic_buffer});
    ASSERT_NE(p, nullptr);
    ports.push_back(p);
  }
  Port *a = ports[0], *b = ports[1];
  const std::string in_name = "kiro:" + a->config().ifname + "@0", out_name = "kiro:" + b->config().ifname + "@0";
  tarvex_kiro_queue* in = tarvex_kiro_open_device(cluster, in_name.c_str(), TARVEX_KIRO_QUEUE_MODE_RECV, TARVEX_KIRO_OPEN_NO_PROMISC);
  tarvex_kiro_queue* out = tarvex_kiro_open_device(cluster, out_name.c_str(), TARVEX_KIRO_QUEUE_MODE_SEND, TARVEX_KIRO_OPEN_NO_PROMISC);
  ASSERT_TRUE(in && out) << std::strerror(errno);

  std::vector<tarvex_kiro_pkt_buff*> hs;
  for (int i = 0; i < 16; i++) hs.push_back(tarvex_kiro_get_packet_handle(cluster));
  std::vector<Frame> sent, forwarded;
  uint32_t n = 0;
  while (n < 5 * 64) {
    for (uint32_t i = 0; i < 8; i++, n++) {
      sent.push_back(numbered_frame(n, 60 + (n * 37) % 1900));
      ASSERT_TRUE(a->receive(0, sent.back())) << "frame " << n;
    }
    for (;;) {
      const int got = tarvex_kiro_recv_pkt_burst(in, hs.data(), uint32_t(hs.size()), 0);
      ASSERT_GE(got, 0);
      if (got == 0) break;
      ASSERT_EQ(tarvex_kiro_send_pkt_burst(out, hs.data(), uint32_t(got), 1), got);
      for (Frame& f : b->transmit(0)) forwarded.push_back(std::move(f));
    }
    ASSERT_EQ(tarvex_kiro_sync_queue(in, TARVEX_KIRO_QUEUE_MODE_RECV), 0);
  }
  EXPECT_EQ(forwarded, sent);
  tarvex_kiro_close_device(in);
  tarvex_kiro_close_device(out);
  for (auto* h : hs) tarvex_kiro_release_packet_handle(cluster, h);
  EXPECT_EQ(free_ids(), initial) << "the buffers the queues held came back, and no other";
}

INSTANTIATE_TEST_SUITE_P(Models, IntelDeviceQueue, ::testing::Values(9u, 8u, 12u, 11u),
                         [](const auto& info) { return "model_" + std::to_string(info.param); });

}  // namespace

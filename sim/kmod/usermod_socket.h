// One socket of the framework's family as the user-space kernel module keeps it: the eventfd it
// hands out, the settings the options made, the interfaces it is bound to (each an AF_PACKET
// memory-mapped ring) and the producer thread that moves their frames into the shared ring.
//
// `fd`, `ctl_fd` and `ring_id` never change once the port made the socket, `stop` is atomic, and
// `lock` guards everything else. The producer holds the lock while it drains the packet sockets,
// so an option never sees a frame half delivered.
#pragma once

#include <linux/filter.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster.h"
#include "ring_producer.h"
#include "rules.h"
#include "tarvex.h"
#include "transmit.h"

namespace tvx::usermod {

constexpr uint16_t kLongHeaderLen = sizeof(struct tarvex_pkthdr);
constexpr uint16_t kShortHeaderLen = offsetof(struct tarvex_pkthdr, extended_hdr.parsed_pkt);
constexpr uint32_t kDefaultCaplen = 1536;
// The shared ring is sized in bytes: at 64-byte frames it holds several times the frames of
// libpcap's default 2 MiB capture buffer, at any capture length (a slot takes only what its frame
// needs). A frame that finds the ring full waits in the AF_PACKET ring behind it.
constexpr uint64_t kRingSlotBytes = 8ull << 20;
constexpr uint64_t kRingMinSlots = 64;
// The AF_PACKET ring is all that holds frames while the producer thread itself waits for a CPU:
// 16 MiB, about 100k frames of 64 bytes, rides out the stalls of a busy machine.
constexpr uint32_t kAfPacketBlockSize = 1u << 18;
constexpr uint32_t kAfPacketBlocks = 64;
constexpr uint32_t kBlockTimeoutMs = 2;
// How long the producer waits before it looks again at a full shared ring; while the reader frees
// nothing the wait doubles, up to the longest one, so that a stopped reader costs little.
constexpr long kRingFullPauseNs = 20000;
constexpr long kRingFullPauseMaxNs = 1000000;

inline int set_errno(int e) {
  errno = e;
  return -1;
}

// How often the producer looks at an interface that went down: whether it came back or was deleted.
constexpr int kLinkCheckMs = 100;

// One bound interface: a packet socket with a TPACKET_V3 receive ring.
struct Binding {
  int ifindex = 0;
  std::string ifname;
  int fd = -1;
  uint8_t* map = nullptr;
  size_t map_len = 0;
  unsigned rx_queues = 1;
  unsigned next_block = 0;
  // Where the producer stopped in block next_block when the shared ring was full: the packet
  // index and its byte offset in the block (index 0: from the block's first packet).
  uint32_t resume_index = 0;
  uint32_t resume_offset = 0;
  // The kernel flags the packet socket with ENETDOWN when the interface goes down or is deleted.
  // Down, the socket receives again by itself once the interface is up; deleted, it is bound to
  // nothing and never receives again. The producer's alone.
  enum class Link { up, down, gone };
  Link link = Link::up;
  // A loopback device shows every frame twice, leaving and arriving: the module keeps one.
  bool loopback = false;

  Binding() = default;
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding();

  bool open(int index);
  // Reads and clears the error flagged on the packet socket (`revents` from the last poll) and
  // follows the interface while it is down. True when it was deleted.
  bool follow_link(short revents);
  tpacket_block_desc* block(unsigned i) const {
    return reinterpret_cast<tpacket_block_desc*>(map + size_t(i) * kAfPacketBlockSize);
  }
};

struct Socket {
  int fd = -1;      // eventfd: the descriptor handed out
  int ctl_fd = -1;  // eventfd: wakes the producer for a change or to stop
  uint32_t ring_id = 0;
  std::mutex lock;

  // settings
  uint32_t caplen = kDefaultCaplen;
  bool long_header = true;
  bool enabled = false;
  uint64_t channel_mask = ~0ull;
  uint32_t direction = rx_and_tx_direction;
  uint32_t mode = send_and_recv_mode;
  uint16_t vlan_filter = 0;
  uint32_t sampling_rate = 1;
  uint32_t sampling_count = 0;
  bool promisc = false;
  bool in_cluster = false;
  tarvex_cluster_request cluster = {};
  FanoutPlan fanout;
  std::vector<struct sock_filter> bpf;
  RuleSet rules;
  std::map<int, std::vector<uint8_t>> stored;  // the options accepted and only stored

  // names and the run-directory files that show them
  std::string appl_name, appl_stats, bound_dev_name, stats_path, info_path;

  std::vector<std::unique_ptr<Binding>> bindings;
  // Sends leave through it, on the first bound interface; set once, at the first bind.
  std::shared_ptr<Transmitter> tx;
  uint64_t generation = 0;  // bumped whenever `bindings` changes
  std::unique_ptr<RingProducer> ring;

  std::thread producer;
  std::atomic<bool> stop{false};
  // ENETDOWN once every interface the socket was bound to is deleted, else 0; cleared by a new
  // bind. The reader learns it (SO_ERROR, poll) only when the ring is empty, so that what arrived
  // before is still read. Written by the producer, read by the port without the lock.
  std::atomic<int> link_error{0};

  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // -- interfaces (producer.cpp) --
  int bind_interface(int ifindex);
  int join_cluster(const tarvex_cluster_request& request, const FanoutPlan& plan);
  int leave_cluster();
  void set_promisc(bool on);
  // A socket that only sends or only manages takes no frames in: its packet sockets drop them all
  // in the kernel, before any copy, and ignore the frames sent on the interface.
  void apply_mode();
  int bound_ifindex() const { return bindings.empty() ? 0 : bindings.front()->ifindex; }

  // -- the producer (producer.cpp) --
  void wake(int efd);
  void start_producer();
  void stop_producer();

  // -- run-directory files (run_files.cpp) --
  std::string bound_name() const;
  void write_info();
  const std::string& stats_file();  // "" without a run directory
  int write_stats();
  void remove_files();

 private:
  bool join_fanout(Binding& b);
  void apply_mode(Binding& b) const;
  void run();
  enum class Delivery { kDelivered, kSkipped, kNoRoom };
  struct Drained {
    bool delivered = false;
    bool ring_full = false;  // a frame waits in the packet socket's ring for room
  };
  Drained drain(Binding& b);
  Delivery deliver(Binding& b, const tpacket3_hdr* tp);
  void count_socket_drops(Binding& b);
};

// Option dispatch (options.cpp). The routes tell the port where an option on socket `fd` goes
// before it takes the socket's lock; set_option and get_option run under it.
enum class Route {
  kModule,     // acted on, or accepted and only stored, by the module
  kRegistry,   // the cross-process cluster registry's
  kNic,        // a simulated NIC's
  kUnknown,    // refused: ENOPROTOOPT
  kNoSupport,  // refused: EOPNOTSUPP, the module cannot do it faithfully
};
Route set_route(int opt, int fd);
Route get_route(int opt);
int set_option(Socket& s, int opt, const void* val, socklen_t len);
int get_option(Socket& s, int opt, void* val, socklen_t* len);
// A socket attached to a NIC queue pair and bound to nothing else is bound to that NIC: its
// interface index and receive queue count answer these options.
bool answered_by_attached_nic(int opt);
int get_attached_nic_option(int opt, int ifindex, unsigned rx_queues, void* val, socklen_t* len);

// The directory of this module's information files, "" when none can be made (run_files.cpp).
const std::string& run_dir();
// Removes the information and statistics files under `dir` whose process has ended
// (stale_files.cpp).
void remove_files_of_ended_processes(const std::string& dir);

}  // namespace tvx::usermod

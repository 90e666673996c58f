// Back ends of the adapter tests' own, which put themselves into the rows "stack", "timeline" and
// "pcap" of the back-end table through the table's test API when the program starts: a libpcap
// capture on "stack:<name>" runs over a handle whose packets, results and calls the test scripts
// and records; "timeline:<dir>" records its filter text; "pcap:<device>" opens a
// libpcap live capture on the device inside its open, as the pcap back end does.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tarvex.h"

namespace scripted {

struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t wire_len = 0;       // 0: the byte count
  timeval ts{};                // tv_sec 0: no time from the handle
  uint64_t timestamp_ns = 0;
};

// What the handles of the "stack" row do and what was done to them. Reset by reset().
struct Script {
  // ---- set by the test
  std::deque<Packet> packets;  // handed out by recv, one per call, in order
  int send_result = 0;         // what send returns (0: the frame's length)
  int stats_result = 0;
  uint64_t stats_recv = 0, stats_drop = 0;
  int open_result = 0;         // below 0: the open fails
  int set_bpf_filter_result = 0;
  int bound_ifindex = 0;       // 0: the handle is bound to no interface
  int poll_result = 0;         // what poll returns (before waiting for poll_wait_ms)
  int poll_errno = 0;
  int recv_error_errno = 0;    // non-zero: the next recv fails once with this errno
  bool break_after_polls = false;  // breakloop the capture after `polls_before_break` polls
  int polls_before_break = 0;
  pcap_t* capture = nullptr;   // the capture break_after_polls breaks
  bool reuse_closed_fd = false;  // right after close, open a descriptor that takes the socket's number


  // ---- recorded
  int opens = 0, closes = 0, enables = 0;
  std::string device;          // device name of the last open
  uint32_t flags = 0;          // its open flags
  std::vector<std::string> calls;  // in order: "socket_mode 2", "cluster 7 4", "appname x", "rss_rehash", "watermark 1", ...
  std::vector<unsigned> poll_waits;
  std::vector<std::string> filters;  // texts given to set_bpf_filter
  std::vector<std::vector<uint8_t>> sent;
  int syncs = 0;
  int shutdowns = 0;
  int socket_fd = -1;          // the handle's socket (an eventfd), closed by close
  int reused_fd = -1;          // the descriptor reuse_closed_fd opened
};

Script& script();
void reset();

// The "timeline" row: the device names opened and the filter texts it received.
struct Timeline {
  std::vector<std::string> opened;
  std::vector<std::string> filters;
  int closes = 0;
};
Timeline& timeline();

// The "pcap" row: how deep opens nested, and whether the inner libpcap capture got a ring.
struct PcapRow {
  int opens = 0;
  int deepest = 0;
  bool inner_had_ring = false;
  std::string inner_error;
};
PcapRow& pcap_row();

}  // namespace scripted

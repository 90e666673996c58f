// The stand-in's adapters, NTPL state and streams, behind one lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ntapi_records.h"

namespace ntsim {

struct Adapter {
  uint32_t first_port;
  uint32_t num_ports;
  uint32_t pci_id;
  std::string serial, product;
};

struct Port {
  uint32_t adapter;
  uint32_t index;  // within the adapter
  uint32_t link_state;
  uint32_t speed_code;
};

// One condition of an assignment: what it compares and with which value.
struct Condition {
  enum Kind { kPort, kL4Protocol, kVlan, kTcpSrc, kTcpDst, kUdpSrc, kUdpDst, kIpv4Src, kIpv4Dst, kIpv6Src, kIpv6Dst };
  Kind kind;
  uint32_t number = 0;      // port, protocol or layer-4 port
  uint8_t address[16] = {}; // IPv4 (4 bytes, network order) or IPv6
};

struct Assignment {
  uint32_t id;
  uint32_t stream;
  std::vector<Condition> conditions;
};

// A packet or a segment waiting on a stream.
struct Item {
  bool segment;
  std::vector<uint8_t> descriptor;  // packets: NT_DESCRIPTOR_MAX bytes
  std::vector<uint8_t> data;
  int32_t ts_type;
  uint64_t ticks;  // frames injected by port: for segments built from them
};

struct Failure {
  int status;
  int skip;
  int count;  // -1: without end
};

struct State {
  std::mutex lock;
  std::condition_variable arrived;

  std::vector<Adapter> adapters;
  std::vector<Port> ports;
  bool default_adapter = true;

  std::map<std::string, std::string> macros;
  std::vector<Assignment> assignments;
  uint32_t next_ntpl_id = 1;
  std::vector<std::string> ntpl_log;

  std::map<uint32_t, std::deque<Item>> queues;  // by stream
  int32_t packet_ts_type = NT_TIMESTAMP_TYPE_NATIVE_UNIX;
  int32_t segment_ts_type = NT_TIMESTAMP_TYPE_PCAP_NANOTIME;
  bool packet_interface = true;

  struct Sent {
    std::vector<uint8_t> frame;
    uint32_t port;
    uint8_t byte10, byte11;
  };
  std::vector<Sent> sent;

  std::map<std::string, Failure> failures;

  uint64_t stream_rx[NT_MAX_STREAMS] = {};
  uint64_t stream_drop[NT_MAX_STREAMS] = {};
  uint64_t port_drop[NT_MAX_PORTS] = {};
  uint64_t inline_drops = 0;

  std::map<std::string, int> open_streams;  // by kind
  std::set<NtNetBuf_t> buffers_out;
  int init_calls = 0;
  int last_rx_allowance = 0;
  int last_rx_interface = 0;

  void reset();
};

State& state();

// The status the named call must fail with now, or 0 (counts the call). Lock held.
int injected_failure(State& s, const char* function);

// NTPL: runs one command (lock held), filling the id or the error text.
int run_ntpl(State& s, const char* command, NtNtplInfo_t* info);
// Whether the frame arriving on the port satisfies every condition of the assignment.
bool selects(const Assignment& assignment, uint32_t port, const uint8_t* frame, uint32_t length);

}  // namespace ntsim

// The NTAPI library stand-in: the 21 calls the Napatech back end resolves, served from the state
// in standin_state.h, and the test API of ntapi_sim.h.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tvx/bytes.h>

#include "ntapi_records.h"
#include "ntapi_sim.h"
#include "standin_state.h"

// The configuration, information and statistics handles hold no state; only their addresses
// matter, as keys of live_handles.
struct NtConfigStream_s {
  int unused;
};
struct NtInfoStream_s {
  int unused;
};
struct NtStatStream_s {
  int unused;
};
// A receive stream opened with one stream id and one interface, either packet or segment; which
// calls accept it and how they hand out data both depend on interface.
struct NtNetStreamRx_s {
  uint32_t stream;
  int interface;
  // Null when nothing is outstanding. NT_NetRxGetNextPacket takes back this buffer before it
  // fetches the next one, and NT_NetRxClose takes it back too.
  NtNetBuf_t current;  // packet interface: the packet handed out last, taken back by the next call
};
struct NtNetStreamTx_s {
  // Bit n set allows port n in NT_NetTxGet; ports 64 and above are always refused.
  uint64_t port_mask;
};

namespace ntsim {

namespace {

// A buffer handed out: the record the caller sees, and the memory behind it.
struct Buffer {
  // The record is the first member, so take_back can turn a record pointer handed to the caller
  // back into its Buffer.
  NtNetBuf_s record;
  // Owns the bytes that the record's descriptor and data pointers point into; the record is valid
  // only while this vector lives and is not resized.
  std::vector<uint8_t> memory;
};

// Every handle of every kind still open. close_handle and live look handles up here, so a closed,
// never-opened or null handle is reported as not open rather than dereferenced.
std::set<const void*> live_handles;

// Ends a buffer's life. It drops the buffer from buffers_out, then fills its memory and record
// with NTSIM_POISON before freeing them, so a caller that reads a released buffer gets
// recognisable bytes.
void take_back(State& s, NtNetBuf_t buf) {
  s.buffers_out.erase(buf);
  auto* b = reinterpret_cast<Buffer*>(buf);
  std::memset(b->memory.data(), NTSIM_POISON, b->memory.size());
  std::memset(&b->record, NTSIM_POISON, sizeof b->record);
  delete b;
}

// Allocates a zeroed handle, registers it as live and counts it under kind, so that
// ntsim_open_streams(kind) can report how many are open.
template <typename H>
H* open_handle(State& s, const char* kind) {
  H* h = new H{};
  live_handles.insert(h);
  s.open_streams[kind]++;
  return h;
}

template <typename H>
int close_handle(State& s, H* h, const char* kind) {
  // erase returns 0 for a handle not in the set, so a second close of the same handle reports
  // NT_ERROR_NOT_OPEN and the count is not decremented twice.
  if (h == nullptr || live_handles.erase(h) == 0) return static_cast<int>(NT_ERROR_NOT_OPEN);
  s.open_streams[kind]--;
  delete h;
  return NT_SUCCESS;
}

bool live(const void* h) { return h != nullptr && live_handles.count(h) != 0; }

// Every buffer given to the caller passes through here, so ntsim_buffers_out counts exactly what
// has not yet been released or taken back.
NtNetBuf_t hand_out(State& s, Buffer* b) {
  s.buffers_out.insert(&b->record);
  return &b->record;
}

// A packet of the queue as the packet interface hands it out.
NtNetBuf_t packet_buffer(State& s, const Item& item) {
  // The memory is the full NT_DESCRIPTOR_MAX descriptor followed by the frame; length covers both,
  // so it is NT_DESCRIPTOR_MAX bytes more than the frame with its check bytes.
  auto* b = new Buffer{};
  b->memory.resize(NT_DESCRIPTOR_MAX + item.data.size());
  std::memcpy(b->memory.data(), item.descriptor.data(), NT_DESCRIPTOR_MAX);
  if (!item.data.empty()) std::memcpy(b->memory.data() + NT_DESCRIPTOR_MAX, item.data.data(), item.data.size());
  b->record.descriptor = b->memory.data();
  b->record.data = b->memory.data() + NT_DESCRIPTOR_MAX;
  b->record.length = b->memory.size();
  b->record.ts_type = item.ts_type;
  return hand_out(s, b);
}

// The next segment of a stream: a queued segment, or the queued packets as pcap records.
NtNetBuf_t segment_buffer(State& s, std::deque<Item>& queue, uint32_t stream) {
  auto* b = new Buffer{};
  // The caller must have waited for a non-empty queue. A queued segment is handed out alone and
  // whole; otherwise packets are gathered until a segment item or the end of the queue.
  if (queue.front().segment) {
    b->memory = std::move(queue.front().data);
    b->record.ts_type = queue.front().ts_type;
    queue.pop_front();
  } else {
    // Any other segment_ts_type yields microseconds in the record's second word.
    const bool nanoseconds = s.segment_ts_type == NT_TIMESTAMP_TYPE_PCAP_NANOTIME;
    while (!queue.empty() && !queue.front().segment) {
      const Item& item = queue.front();
      // caplen drops the 4 check bytes that frame_item appended; an item shorter than 4 bytes gets
      // caplen 0 and contributes only its header.
      const uint32_t caplen = item.data.size() >= 4 ? static_cast<uint32_t>(item.data.size() - 4) : 0;
      uint8_t header[16];
      // Ticks count 10 ns units. For example, ticks 250000012 gives 2 seconds and rest 50000012,
      // which is 500000120 in nanosecond mode or 500000 in microsecond mode.
      tvx::store_host<uint32_t>(header, static_cast<uint32_t>(item.ticks / 100000000u));
      const uint64_t rest = item.ticks % 100000000u;
      tvx::store_host<uint32_t>(header + 4, static_cast<uint32_t>(nanoseconds ? rest * 10 : rest / 100));
      tvx::store_host<uint32_t>(header + 8, caplen);
      tvx::store_host<uint32_t>(header + 12, caplen);
      b->memory.insert(b->memory.end(), header, header + 16);
      b->memory.insert(b->memory.end(), item.data.begin(), item.data.begin() + caplen);
      // Packets are counted here as each one is packed, while a queued segment is not counted at
      // all.
      s.stream_rx[stream]++;
      queue.pop_front();
    }
    b->record.ts_type = s.segment_ts_type;
  }
  b->record.data = b->memory.data();
  b->record.descriptor = nullptr;
  b->record.length = b->memory.size();
  return hand_out(s, b);
}

// Waits up to the timeout for an item the interface can hand out; the lock is held.
bool wait_for_item(State& s, std::unique_lock<std::mutex>& held, uint32_t stream, int interface, int timeout_ms) {
  // Runs with the lock held, both before waiting and on each wake-up, so it may change the queue.
  auto ready = [&] {
    auto& queue = s.queues[stream];
    if (interface == NT_NET_INTERFACE_SEGMENT) return !queue.empty();
    while (!queue.empty() && queue.front().segment) queue.pop_front();  // no segments on packet streams
    return !queue.empty();
  };
  if (ready()) return true;
  // A zero or negative timeout is a poll: no wait at all, and the callers then answer
  // NT_STATUS_TRYAGAIN instead of NT_STATUS_TIMEOUT.
  if (timeout_ms <= 0) return false;
  // wait_for releases the lock while blocked; the ntsim_inject_* calls notify arrived after
  // queuing, and the predicate guards against spurious wake-ups.
  return s.arrived.wait_for(held, std::chrono::milliseconds(timeout_ms), ready);
}

Item frame_item(const uint8_t* frame, uint32_t length, uint64_t ticks, int32_t ts_type) {
  Item item{};
  item.segment = false;
  item.ts_type = ts_type;
  item.ticks = ticks;
  item.data.assign(frame, frame + length);
  // Appends 4 zero bytes as the frame's check sequence. The receive side strips them again in
  // segment_buffer, but packet buffers keep them.
  item.data.resize(length + 4u, 0);  // the check sequence
  item.descriptor.assign(NT_DESCRIPTOR_MAX, 0);
  uint8_t* d = item.descriptor.data();  // standard descriptor
  // Offsets 8 and 12 both get the length including the 4 check bytes; for example, a 60-byte frame
  // records 64 in each.
  tvx::store_le64(d, ticks);
  tvx::store_le16(d + 8, static_cast<uint16_t>(length + 4));
  tvx::store_le16(d + 12, static_cast<uint16_t>(length + 4));
  return item;
}

}  // namespace

void State::reset() {
  // Iterates a copy because take_back erases from buffers_out, which would invalidate an iterator
  // over the live set.
  for (NtNetBuf_t buf : std::set<NtNetBuf_t>(buffers_out)) take_back(*this, buf);
  // Handles still open are forgotten, not freed, so after a reset any old handle counts as not
  // open.
  live_handles.clear();
  adapters.clear();
  ports.clear();
  // The default layout is one adapter with 4 ports, all up at 10G. default_adapter marks it, so
  // the first ntsim_add_adapter replaces it instead of adding to it.
  adapters.push_back({0, 4, 0x00030000, "NT-SN1", "NT40E3"});
  for (uint32_t i = 0; i < 4; i++) ports.push_back({0, i, NT_LINK_STATE_UP, NT_LINK_SPEED_10G});
  default_adapter = true;
  macros.clear();
  assignments.clear();
  next_ntpl_id = 1;
  ntpl_log.clear();
  queues.clear();
  packet_ts_type = NT_TIMESTAMP_TYPE_NATIVE_UNIX;
  segment_ts_type = NT_TIMESTAMP_TYPE_PCAP_NANOTIME;
  packet_interface = true;
  sent.clear();
  failures.clear();
  std::memset(stream_rx, 0, sizeof stream_rx);
  std::memset(stream_drop, 0, sizeof stream_drop);
  std::memset(port_drop, 0, sizeof port_drop);
  inline_drops = 0;
  open_streams.clear();
  init_calls = 0;
  last_rx_allowance = 0;
  last_rx_interface = 0;
}

State& state() {
  // Created on first use and reset once. The object is never deleted, so it remains usable by
  // calls made while the process exits.
  static State* s = [] {
    auto* fresh = new State;
    fresh->reset();
    return fresh;
  }();
  return *s;
}

// Returns 0 to let the call proceed, or the configured status. Skips are used up first, then count
// failures; a negative count fails forever. For example, skip 1 and count 2 means call 1 passes,
// calls 2 and 3 fail, and later calls pass.
int injected_failure(State& s, const char* function) {
  auto it = s.failures.find(function);
  if (it == s.failures.end()) return 0;
  Failure& f = it->second;
  if (f.skip > 0) {
    f.skip--;
    return 0;
  }
  // A status of 0 would also read as no failure, because NTSIM_ENTER tests the result for
  // non-zero.
  if (f.count == 0) return 0;
  if (f.count > 0) f.count--;
  return f.status;
}

}  // namespace ntsim

using ntsim::State;
using ntsim::state;

// Every library call takes the state lock for its whole body and checks injected failures under
// that lock; the lock is named held so that wait_for_item can release it while waiting.
#define NTSIM_ENTER(name)                      \
  State& s = state();                          \
  std::unique_lock<std::mutex> held(s.lock);   \
  if (int failed = ntsim::injected_failure(s, name)) return failed

extern "C" {

// ---- the library's calls ----------------------------------------------------------------------

int NT_Init(uint32_t) {
  NTSIM_ENTER("NT_Init");
  s.init_calls++;
  return NT_SUCCESS;
}

char* NT_ExplainError(int status, char* text, uint32_t length) {
  if (text == nullptr || length == 0) return text;
  const char* what = "unknown error";
  // The cast makes negative status ints match the unsigned error codes. snprintf truncates the
  // text to length bytes, terminator included.
  switch (static_cast<uint32_t>(status)) {
    case NT_SUCCESS: what = "success"; break;
    case NT_STATUS_TIMEOUT: what = "timeout"; break;
    case NT_STATUS_TRYAGAIN: what = "try again"; break;
    case NT_STATUS_NTPL_EXISTS: what = "already defined"; break;
    case NT_ERROR_INVALID_ARGUMENT: what = "invalid argument"; break;
    case NT_ERROR_NOT_OPEN: what = "stream not open"; break;
    case NT_ERROR_NO_RESOURCE: what = "no resource"; break;
    case NT_ERROR_NTPL_SYNTAX: what = "NTPL syntax error"; break;
    case NT_ERROR_INTERFACE: what = "interface not supported"; break;
  }
  std::snprintf(text, length, "%s (0x%08X)", what, static_cast<unsigned>(status));
  return text;
}

int NT_ConfigOpen(NtConfigStream_t* stream, const char*) {
  NTSIM_ENTER("NT_ConfigOpen");
  *stream = ntsim::open_handle<NtConfigStream_s>(s, "config");
  return NT_SUCCESS;
}

int NT_ConfigClose(NtConfigStream_t stream) {
  NTSIM_ENTER("NT_ConfigClose");
  return ntsim::close_handle(s, stream, "config");
}

int NT_NTPL(NtConfigStream_t stream, const char* command, NtNtplInfo_t* info, uint32_t) {
  NTSIM_ENTER("NT_NTPL");
  // Such commands are logged before failing, so a test can see them through ntsim_ntpl_log_entry.
  if (!ntsim::live(stream)) {
    // Logged too: a command sent without a configuration stream is a fault of the caller.
    s.ntpl_log.push_back(std::string(command != nullptr ? command : "") + " -> no configuration stream");
    return static_cast<int>(NT_ERROR_NOT_OPEN);
  }
  return ntsim::run_ntpl(s, command, info);
}

int NT_InfoOpen(NtInfoStream_t* stream, const char*) {
  NTSIM_ENTER("NT_InfoOpen");
  *stream = ntsim::open_handle<NtInfoStream_s>(s, "info");
  return NT_SUCCESS;
}

int NT_InfoClose(NtInfoStream_t stream) {
  NTSIM_ENTER("NT_InfoClose");
  return ntsim::close_handle(s, stream, "info");
}

int NT_InfoRead(NtInfoStream_t stream, NtInfo_t* info) {
  NTSIM_ENTER("NT_InfoRead");
  if (!ntsim::live(stream)) return static_cast<int>(NT_ERROR_NOT_OPEN);
  const int invalid = static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  switch (info->cmd) {
    case NT_INFO_CMD_READ_SYSTEM:
      info->u.system.num_adapters = static_cast<uint32_t>(s.adapters.size());
      info->u.system.num_ports = static_cast<uint32_t>(s.ports.size());
      return NT_SUCCESS;
    case NT_INFO_CMD_READ_PORT:
      // Port numbers index s.ports, which counts ports across all adapters in the order they were
      // added.
      if (info->u.port.port_no >= s.ports.size()) return invalid;
      info->u.port.adapter_no = s.ports[info->u.port.port_no].adapter;
      return NT_SUCCESS;
    case NT_INFO_CMD_READ_STREAMS: {
      std::set<uint32_t> ids;
      for (const auto& a : s.assignments) ids.insert(a.stream);
      info->u.streams.count = 0;
      for (uint32_t id : ids) info->u.streams.stream_ids[info->u.streams.count++] = id;
      return NT_SUCCESS;
    }
    case NT_INFO_CMD_READ_ADAPTER:
      if (info->u.adapter.adapter_no >= s.adapters.size()) return invalid;
      info->u.adapter.num_ports = s.adapters[info->u.adapter.adapter_no].num_ports;
      return NT_SUCCESS;
    case NT_INFO_CMD_READ_PORT_OF_ADAPTER: {
      auto& q = info->u.port_of_adapter;
      // port_index is relative to the adapter and is mapped to the global port through the
      // adapter's first_port.
      if (q.adapter_no >= s.adapters.size() || q.port_index >= s.adapters[q.adapter_no].num_ports) return invalid;
      const ntsim::Adapter& a = s.adapters[q.adapter_no];
      q.link_state = s.ports[a.first_port + q.port_index].link_state;
      q.pci_id = a.pci_id;
      return NT_SUCCESS;
    }
    case NT_INFO_CMD_READ_ADAPTER_EXTRAS: {
      auto& q = info->u.adapter_extras;
      if (q.adapter_no >= s.adapters.size()) return invalid;
      const ntsim::Adapter& a = s.adapters[q.adapter_no];
      // have_ids is reported as false only when both strings are empty.
      q.have_ids = !a.serial.empty() || !a.product.empty();
      std::snprintf(q.serial, sizeof q.serial, "%s", a.serial.c_str());
      std::snprintf(q.product, sizeof q.product, "%s", a.product.c_str());
      return NT_SUCCESS;
    }
    case NT_INFO_CMD_READ_PORT_SPEED:
      if (info->u.port_speed.port_no >= s.ports.size()) return invalid;
      info->u.port_speed.speed_code = s.ports[info->u.port_speed.port_no].speed_code;
      return NT_SUCCESS;
    default:
      return invalid;
  }
}

int NT_StatOpen(NtStatStream_t* stream, const char*) {
  NTSIM_ENTER("NT_StatOpen");
  *stream = ntsim::open_handle<NtStatStream_s>(s, "stat");
  return NT_SUCCESS;
}

int NT_StatClose(NtStatStream_t stream) {
  NTSIM_ENTER("NT_StatClose");
  return ntsim::close_handle(s, stream, "stat");
}

int NT_StatRead(NtStatStream_t stream, NtStatistics_t* stat) {
  NTSIM_ENTER("NT_StatRead");
  if (!ntsim::live(stream)) return static_cast<int>(NT_ERROR_NOT_OPEN);
  if (stat->cmd != NT_STATISTICS_READ_CMD_USAGE) return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  // Copies the whole per-stream and per-port counter arrays; clear zeroes them afterwards, so the
  // next read starts from zero.
  std::memcpy(stat->stream_rx_packets, s.stream_rx, sizeof s.stream_rx);
  std::memcpy(stat->stream_drop_packets, s.stream_drop, sizeof s.stream_drop);
  std::memcpy(stat->port_drop_packets, s.port_drop, sizeof s.port_drop);
  if (stat->clear) {
    std::memset(s.stream_rx, 0, sizeof s.stream_rx);
    std::memset(s.stream_drop, 0, sizeof s.stream_drop);
    std::memset(s.port_drop, 0, sizeof s.port_drop);
  }
  return NT_SUCCESS;
}

int NT_NetRxOpen(NtNetStreamRx_t* stream, const char*, int interface, uint32_t stream_id, int allowance) {
  NTSIM_ENTER("NT_NetRxOpen");
  // Stream ids at or above NT_MAX_STREAMS are refused here, so later indexing of stream_rx by
  // rx->stream stays in range.
  if (stream_id >= NT_MAX_STREAMS) return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  if (interface != NT_NET_INTERFACE_PACKET && interface != NT_NET_INTERFACE_SEGMENT)
    return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  // A test that withdrew the packet interface with ntsim_offer_packet_interface(0) makes packet
  // opens fail, while segment opens still succeed.
  if (interface == NT_NET_INTERFACE_PACKET && !s.packet_interface) return static_cast<int>(NT_ERROR_INTERFACE);
  NtNetStreamRx_s* rx = ntsim::open_handle<NtNetStreamRx_s>(s, "rx");
  rx->stream = stream_id;
  rx->interface = interface;
  // Only the most recent open is kept, for ntsim_last_rx_allowance and ntsim_last_rx_interface.
  s.last_rx_allowance = allowance;
  s.last_rx_interface = interface;
  *stream = rx;
  return NT_SUCCESS;
}

int NT_NetRxClose(NtNetStreamRx_t stream) {
  NTSIM_ENTER("NT_NetRxClose");
  if (!ntsim::live(stream)) return static_cast<int>(NT_ERROR_NOT_OPEN);
  // A packet still held by the stream is freed with it.
  if (stream->current != nullptr) ntsim::take_back(s, stream->current);
  return ntsim::close_handle(s, stream, "rx");
}

int NT_NetRxGetNextPacket(NtNetStreamRx_t stream, NtNetBuf_t* buf, int timeout_ms) {
  NTSIM_ENTER("NT_NetRxGetNextPacket");
  if (!ntsim::live(stream) || stream->interface != NT_NET_INTERFACE_PACKET)
    return static_cast<int>(NT_ERROR_NOT_OPEN);
  // The previous packet is taken back even when no new one arrives, so a call that times out also
  // leaves the stream holding nothing.
  if (stream->current != nullptr) ntsim::take_back(s, stream->current);
  stream->current = nullptr;
  if (!ntsim::wait_for_item(s, held, stream->stream, stream->interface, timeout_ms))
    return static_cast<int>(timeout_ms > 0 ? NT_STATUS_TIMEOUT : NT_STATUS_TRYAGAIN);
  auto& queue = s.queues[stream->stream];
  stream->current = *buf = ntsim::packet_buffer(s, queue.front());
  queue.pop_front();
  s.stream_rx[stream->stream]++;
  return NT_SUCCESS;
}

int NT_NetRxGet(NtNetStreamRx_t stream, NtNetBuf_t* buf, int timeout_ms) {
  NTSIM_ENTER("NT_NetRxGet");
  if (!ntsim::live(stream)) return static_cast<int>(NT_ERROR_NOT_OPEN);
  if (!ntsim::wait_for_item(s, held, stream->stream, stream->interface, timeout_ms))
    return static_cast<int>(timeout_ms > 0 ? NT_STATUS_TIMEOUT : NT_STATUS_TRYAGAIN);
  auto& queue = s.queues[stream->stream];
  // Segment streams may return several packets packed in one buffer. The caller releases it with
  // NT_NetRxRelease, because this path does not record the buffer in current.
  if (stream->interface == NT_NET_INTERFACE_SEGMENT) {
    *buf = ntsim::segment_buffer(s, queue, stream->stream);
  } else {
    *buf = ntsim::packet_buffer(s, queue.front());
    queue.pop_front();
    s.stream_rx[stream->stream]++;
  }
  return NT_SUCCESS;
}

int NT_NetRxRelease(NtNetStreamRx_t stream, NtNetBuf_t buf) {
  NTSIM_ENTER("NT_NetRxRelease");
  // Only buffers still out are accepted, so releasing one twice is refused with
  // NT_ERROR_INVALID_ARGUMENT.
  if (!ntsim::live(stream) || s.buffers_out.count(buf) == 0) return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  ntsim::take_back(s, buf);
  return NT_SUCCESS;
}

#ifndef NTSIM_WITHOUT_NETRXREAD  // the build that lacks one of the calls
int NT_NetRxRead(NtNetStreamRx_t stream, NtNetRx_t* cmd) {
  NTSIM_ENTER("NT_NetRxRead");
  if (!ntsim::live(stream)) return static_cast<int>(NT_ERROR_NOT_OPEN);
  // Only the drop-count read is served; it reports whatever ntsim_set_inline_drops last stored.
  if (cmd->cmd != NT_NETRX_READ_CMD_DROP_COUNT) return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  cmd->drop_count = s.inline_drops;
  return NT_SUCCESS;
}
#endif

int NT_NetTxOpen(NtNetStreamTx_t* stream, const char*, uint64_t port_mask, uint32_t, uint32_t) {
  NTSIM_ENTER("NT_NetTxOpen");
  NtNetStreamTx_s* tx = ntsim::open_handle<NtNetStreamTx_s>(s, "tx");
  tx->port_mask = port_mask;
  *stream = tx;
  return NT_SUCCESS;
}

int NT_NetTxClose(NtNetStreamTx_t stream) {
  NTSIM_ENTER("NT_NetTxClose");
  return ntsim::close_handle(s, stream, "tx");
}

int NT_NetTxGet(NtNetStreamTx_t stream, NtNetBuf_t* buf, uint32_t port, size_t size, int, int) {
  NTSIM_ENTER("NT_NetTxGet");
  if (!ntsim::live(stream)) return static_cast<int>(NT_ERROR_NOT_OPEN);
  // The minimum of 4 bytes guarantees room for the check sequence that NT_NetTxRelease strips.
  if (port >= 64 || (stream->port_mask >> port & 1) == 0 || size < 4 || size > 65536)
    return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  auto* b = new ntsim::Buffer{};
  // A 16-byte zeroed descriptor precedes the frame area. length covers only the frame area, and
  // the target port is kept in reserved for the release.
  b->memory.assign(16 + size, 0);
  b->record.descriptor = b->memory.data();
  b->record.data = b->memory.data() + 16;
  b->record.length = size;
  b->record.reserved = port;
  *buf = ntsim::hand_out(s, b);
  return NT_SUCCESS;
}

int NT_NetTxRelease(NtNetStreamTx_t stream, NtNetBuf_t buf) {
  NTSIM_ENTER("NT_NetTxRelease");
  if (!ntsim::live(stream) || s.buffers_out.count(buf) == 0) return static_cast<int>(NT_ERROR_INVALID_ARGUMENT);
  State::Sent sent;
  // The last 4 bytes, the check sequence, are left out of the recorded frame.
  sent.frame.assign(buf->data, buf->data + buf->length - 4);
  sent.port = buf->reserved;
  // Descriptor bytes 10 and 11 are recorded as the caller left them, for ntsim_sent_frame to
  // return.
  sent.byte10 = buf->descriptor[10];
  sent.byte11 = buf->descriptor[11];
  s.sent.push_back(std::move(sent));
  ntsim::take_back(s, buf);
  return NT_SUCCESS;
}

// ---- test API ----------------------------------------------------------------------------------

void ntsim_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  s.reset();
}

int ntsim_add_adapter(uint32_t num_ports, uint32_t speed_code, uint32_t pci_id, const char* serial,
                      const char* product) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  // The first adapter a test adds discards the default adapter and its ports, so the test's
  // adapters start at adapter 0 and port 0.
  if (s.default_adapter) {
    s.adapters.clear();
    s.ports.clear();
    s.default_adapter = false;
  }
  // The new adapter's index is returned. Its ports follow all earlier ones in s.ports and all
  // start with link up.
  const uint32_t adapter = static_cast<uint32_t>(s.adapters.size());
  s.adapters.push_back({static_cast<uint32_t>(s.ports.size()), num_ports, pci_id, serial ? serial : "",
                        product ? product : ""});
  for (uint32_t i = 0; i < num_ports; i++) s.ports.push_back({adapter, i, NT_LINK_STATE_UP, speed_code});
  return static_cast<int>(adapter);
}

void ntsim_set_link_state(uint32_t port, uint32_t link_state) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  if (port < s.ports.size()) s.ports[port].link_state = link_state;
}

void ntsim_set_speed_code(uint32_t port, uint32_t speed_code) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  if (port < s.ports.size()) s.ports[port].speed_code = speed_code;
}

int ntsim_ntpl(const char* command) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  NtNtplInfo_t info;
  return ntsim::run_ntpl(s, command, &info);
}

size_t ntsim_ntpl_log_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.ntpl_log.size();
}

const char* ntsim_ntpl_log_entry(size_t index) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return index < s.ntpl_log.size() ? s.ntpl_log[index].c_str() : nullptr;
}

size_t ntsim_assignment_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.assignments.size();
}

int ntsim_inject_frame(uint32_t port, const uint8_t* frame, uint32_t length, uint64_t ticks) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  // A set, so a stream selected by several assignments receives the frame once. The return value
  // is the number of distinct streams that got it, and 0 means no assignment matched.
  std::set<uint32_t> streams;
  for (const auto& a : s.assignments)
    if (ntsim::selects(a, port, frame, length)) streams.insert(a.stream);
  for (uint32_t stream : streams)
    s.queues[stream].push_back(ntsim::frame_item(frame, length, ticks, s.packet_ts_type));
  s.arrived.notify_all();
  return static_cast<int>(streams.size());
}

int ntsim_inject_raw(uint32_t stream, const uint8_t* descriptor, uint32_t descriptor_length, const uint8_t* data,
                     uint32_t data_length, int32_t ts_type) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  // The descriptor is zero-padded to NT_DESCRIPTOR_MAX. The data is queued as given, without the 4
  // check bytes that ntsim_inject_frame appends.
  if (descriptor_length > NT_DESCRIPTOR_MAX) return -1;
  ntsim::Item item{};
  item.segment = false;
  item.ts_type = ts_type;
  item.descriptor.assign(NT_DESCRIPTOR_MAX, 0);
  std::memcpy(item.descriptor.data(), descriptor, descriptor_length);
  item.data.assign(data, data + data_length);
  s.queues[stream].push_back(std::move(item));
  s.arrived.notify_all();
  return 0;
}

int ntsim_inject_segment(uint32_t stream, const uint8_t* bytes, uint64_t length, int32_t ts_type) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  ntsim::Item item{};
  // Segment items reach only segment streams; packet streams discard them, as wait_for_item shows.
  item.segment = true;
  item.ts_type = ts_type;
  item.data.assign(bytes, bytes + length);
  s.queues[stream].push_back(std::move(item));
  s.arrived.notify_all();
  return 0;
}

void ntsim_set_packet_ts_type(int32_t ts_type) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  s.packet_ts_type = ts_type;
}

void ntsim_set_segment_ts_type(int32_t ts_type) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  s.segment_ts_type = ts_type;
}

void ntsim_offer_packet_interface(int offered) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  s.packet_interface = offered != 0;
}

size_t ntsim_sent_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.sent.size();
}

int ntsim_sent_frame(size_t index, const uint8_t** data, uint32_t* length, uint32_t* port, uint8_t* byte10,
                     uint8_t* byte11) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  if (index >= s.sent.size()) return -1;
  const State::Sent& sent = s.sent[index];
  *data = sent.frame.data();
  *length = static_cast<uint32_t>(sent.frame.size());
  *port = sent.port;
  *byte10 = sent.byte10;
  *byte11 = sent.byte11;
  return 0;
}

void ntsim_fail(const char* function, int status, int skip, int count) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  // Replaces any earlier setting for the same function name.
  s.failures[function] = {status, skip, count};
}

void ntsim_set_stream_counters(uint32_t stream, uint64_t received, uint64_t dropped) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  // Out-of-range streams and ports are ignored silently by these setters.
  if (stream >= NT_MAX_STREAMS) return;
  s.stream_rx[stream] = received;
  s.stream_drop[stream] = dropped;
}

void ntsim_set_port_drops(uint32_t port, uint64_t dropped) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  if (port < NT_MAX_PORTS) s.port_drop[port] = dropped;
}

void ntsim_set_inline_drops(uint64_t dropped) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  s.inline_drops = dropped;
}

int ntsim_open_streams(const char* kind) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  auto it = s.open_streams.find(kind);
  // A kind never opened reads as 0; otherwise the value is opens minus successful closes since the
  // last reset.
  return it == s.open_streams.end() ? 0 : it->second;
}

size_t ntsim_buffers_out(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.buffers_out.size();
}

int ntsim_init_calls(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.init_calls;
}

int ntsim_last_rx_allowance(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.last_rx_allowance;
}

int ntsim_last_rx_interface(void) {
  State& s = state();
  std::lock_guard<std::mutex> held(s.lock);
  return s.last_rx_interface;
}

}  // extern "C"

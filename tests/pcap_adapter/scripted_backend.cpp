/*
 * Three fake back ends put themselves into the back-end table's "stack", "timeline" and "pcap"
 * rows while static objects are initialised, through replace_backend_row. A successful open
 * installs that row's ops table on the ring. The "stack" ops take their results and packets from
 * the shared Script and record each call into it. The "timeline" ops record only device names and
 * filter texts, and the "pcap" open runs a nested libpcap live capture kept in priv_data. All
 * state sits in file-level globals that script(), timeline() and pcap_row() expose and reset()
 * clears, so a test calls reset() before filling in a Script.
 */
#include "scripted_backend.h"

#include <pcap/pcap.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend_table_test_api.h"
#include "pcap_tarvex.h"
#include "tarvex_backend.h"

namespace scripted {
namespace {

Script g_script;
Timeline g_timeline;
PcapRow g_pcap_row;
Packet g_in_hand;  // the packet whose bytes the last zero-copy receive points at
// Counts pcap_open calls now inside pcap_open_live; it rises above one only when libpcap's open
// re-enters this row.
int g_pcap_depth = 0;

// Appends to Script::calls in call order, so a test can compare exact sequences such as "watermark
// 1" followed by "appname x".
void note(std::string call) { g_script.calls.push_back(std::move(call)); }

// With reuse_closed_fd a new eventfd is opened right after the close, taking the lowest free
// descriptor number, which is the one just closed unless a lower one is free; a later use of the
// old number by the adapter then reaches that eventfd.
void s_close(tarvex* ring) {
  g_script.closes++;
  if (ring->fd >= 0) ::close(ring->fd);
  if (g_script.reuse_closed_fd) g_script.reused_fd = eventfd(0, EFD_CLOEXEC);
}
int s_stats(tarvex*, tarvex_stat* st) {
  st->recv = g_script.stats_recv;
  st->drop = g_script.stats_drop;
  return g_script.stats_result;
}
// A scripted errno fails exactly one call and is cleared first. An empty queue returns 0 (no
// packet). Otherwise the front packet moves into g_in_hand, so the returned pointer stays valid
// until the next recv or reset(). A 60-byte packet with wire_len 0 gets len 60; with wire_len 64
// it gets caplen 60 and len 64.
int s_recv(tarvex*, u_char** buffer, u_int, struct tarvex_pkthdr* hdr, uint8_t) {
  if (g_script.recv_error_errno != 0) {
    errno = g_script.recv_error_errno;
    g_script.recv_error_errno = 0;
    return -1;
  }
  if (g_script.packets.empty()) return 0;
  g_in_hand = std::move(g_script.packets.front());
  g_script.packets.pop_front();
  std::memset(hdr, 0, sizeof(*hdr));
  hdr->ts = g_in_hand.ts;
  hdr->caplen = uint32_t(g_in_hand.bytes.size());
  hdr->len = g_in_hand.wire_len ? g_in_hand.wire_len : hdr->caplen;
  hdr->extended_hdr.timestamp_ns = g_in_hand.timestamp_ns;
  *buffer = g_in_hand.bytes.data();
  return 1;
}
int s_set_poll_watermark(tarvex*, uint16_t w) {
  note("watermark " + std::to_string(w));
  return 0;
}
int s_set_poll_watermark_timeout(tarvex*, uint16_t t) {
  note("watermark_timeout " + std::to_string(t));
  return 0;
}
int s_set_application_name(tarvex*, char* name) {
  note(std::string("appname ") + name);
  return 0;
}
// The frame is copied, so the caller's buffer may be reused; a zero send_result means success with
// the full length.
int s_send(tarvex*, char* pkt, u_int len, uint8_t) {
  g_script.sent.emplace_back(pkt, pkt + len);
  return g_script.send_result ? g_script.send_result : int(len);
}
int s_set_direction(tarvex*, packet_direction d) {
  note("direction " + std::to_string(int(d)));
  return 0;
}
int s_set_socket_mode(tarvex*, socket_mode m) {
  note("socket_mode " + std::to_string(int(m)));
  return 0;
}
int s_set_cluster(tarvex*, uint16_t id, uint16_t, cluster_type type, uint32_t) {
  note("cluster " + std::to_string(id) + " " + std::to_string(int(type)));
  return 0;
}
int s_set_master_id(tarvex*, uint32_t id) {
  note("master_id " + std::to_string(id));
  return 0;
}
int s_set_master(tarvex*, tarvex* master) {
  note("master " + std::to_string(tarvex_get_ring_id(master)));
  return 0;
}
// Every "stack" handle reports the same ring id.
uint32_t s_get_ring_id(tarvex*) { return 77; }
int s_enable_rss_rehash(tarvex*) {
  note("rss_rehash");
  return 0;
}
// Once poll_waits reaches polls_before_break, this call and every later one break the capture's
// loop; with polls_before_break 3 the break comes during the third poll. errno is set only when a
// negative result is scripted.
int s_poll(tarvex* ring, u_int wait) {
  g_script.poll_waits.push_back(wait);
  if (g_script.break_after_polls && int(g_script.poll_waits.size()) >= g_script.polls_before_break) {
    pcap_breakloop(g_script.capture);
    (void)ring;
  }
  if (g_script.poll_result < 0) errno = g_script.poll_errno;
  return g_script.poll_result;
}
int s_get_bound_device_ifindex(tarvex*, int* index) {
  *index = g_script.bound_ifindex;
  return 0;
}
int s_enable_ring(tarvex*) {
  g_script.enables++;
  return 0;
}
void s_shutdown(tarvex*) { g_script.shutdowns++; }
int s_set_bpf_filter(tarvex*, char* text) {
  g_script.filters.emplace_back(text);
  return g_script.set_bpf_filter_result;
}
void s_sync(tarvex*) { g_script.syncs++; }

// Members not named here stay null.
const tarvex_ops kScriptedOps = {
    .close = s_close,
    .stats = s_stats,
    .recv = s_recv,
    .set_poll_watermark = s_set_poll_watermark,
    .set_poll_watermark_timeout = s_set_poll_watermark_timeout,
    .set_application_name = s_set_application_name,
    .send = s_send,
    .set_direction = s_set_direction,
    .set_socket_mode = s_set_socket_mode,
    .set_cluster = s_set_cluster,
    .set_master_id = s_set_master_id,
    .set_master = s_set_master,
    .get_ring_id = s_get_ring_id,
    .enable_rss_rehash = s_enable_rss_rehash,
    .poll = s_poll,
    .get_bound_device_ifindex = s_get_bound_device_ifindex,
    .enable_ring = s_enable_ring,
    .shutdown = s_shutdown,
    .set_bpf_filter = s_set_bpf_filter,
    .sync_indexes_with_kernel = s_sync,
};

void t_close(tarvex*) { g_timeline.closes++; }
int t_set_bpf_filter(tarvex*, char* text) {
  g_timeline.filters.emplace_back(text);
  return 0;
}
int t_get_bound_device_ifindex(tarvex*, int* index) {
  *index = 0;
  return 0;
}
// Only close, the bound interface and the filter are provided; all other members stay null.
const tarvex_ops kTimelineOps = {
    .close = t_close,
    .get_bound_device_ifindex = t_get_bound_device_ifindex,
    .set_bpf_filter = t_set_bpf_filter,
};

// Deeper than any sound open goes: a broken recursion guard fails the test instead of the stack.
constexpr int kPcapDepthLimit = 4;

// Releases the nested capture that pcap_open stored in priv_data.
void p_close(tarvex* ring) {
  if (ring->priv_data) pcap_close(static_cast<pcap_t*>(ring->priv_data));
}
int p_get_bound_device_ifindex(tarvex*, int* index) {
  *index = 0;
  return 0;
}
const tarvex_ops kPcapOps = {
    .close = p_close,
    .get_bound_device_ifindex = p_get_bound_device_ifindex,
};

// The open is counted and its device and flags recorded before open_result is checked, so a
// refused open still shows up. The socket is a non-blocking eventfd: a pollable descriptor that
// carries no traffic.
int stack_open(tarvex* ring) {
  g_script.opens++;
  g_script.device = ring->device_name;
  g_script.flags = ring->flags;
  if (g_script.open_result < 0) return g_script.open_result;
  ring->fd = g_script.socket_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  tarvex_install_ops(ring, &kScriptedOps);
  return 0;
}

// The name is recorded before the "/unreadable" check, so a failing open is listed too.
int timeline_open(tarvex* ring) {
  g_timeline.opened.emplace_back(ring->device_name);
  if (std::strcmp(ring->device_name, "/unreadable") == 0) return -1;
  tarvex_install_ops(ring, &kTimelineOps);
  return 0;
}

// Every call is counted, refused ones included. The depth rises only around pcap_open_live, the
// one place that can re-enter this row, and deepest keeps the greatest nesting seen.
int pcap_open(tarvex* ring) {
  g_pcap_row.opens++;
  if (g_pcap_depth >= kPcapDepthLimit) return -1;
  ++g_pcap_depth;
  g_pcap_row.deepest = std::max(g_pcap_row.deepest, g_pcap_depth);
  char err[PCAP_ERRBUF_SIZE] = "";
  pcap_t* inner = pcap_open_live(ring->device_name, 65535, 1, 100, err);
  --g_pcap_depth;
  if (!inner) {
    g_pcap_row.inner_error = err;
    return -1;
  }
  g_pcap_row.inner_had_ring = pcap_get_tarvex_handle(inner) != nullptr;
  ring->priv_data = inner;
  tarvex_install_ops(ring, &kPcapOps);
  return 0;
}

// The third member is null: none of these rows lists devices.
constexpr tarvex_module_entry kRows[] = {
    {"stack", stack_open, nullptr},
    {"timeline", timeline_open, nullptr},
    {"pcap", pcap_open, nullptr},
};

bool register_rows() {
  bool all = true;
  // replace_backend_row runs before the && test, so every row is tried even after one fails.
  for (const tarvex_module_entry& row : kRows) all = tvx::testing::replace_backend_row(&row) && all;
  return all;
}

// Evaluated during static initialisation, before any test runs.
const bool g_registered = register_rows();

}  // namespace

Script& script() { return g_script; }
Timeline& timeline() { return g_timeline; }
PcapRow& pcap_row() { return g_pcap_row; }

// Aborts rather than letting a test run against a table without these rows.
void reset() {
  if (!g_registered) abort();  // the table lost one of the rows
  g_script = Script{};
  g_timeline = Timeline{};
  g_pcap_row = PcapRow{};
  g_in_hand = Packet{};
}

}  // namespace scripted


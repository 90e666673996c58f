// The public handle calls over a handle that was never opened: the test fills its fields and
// replaces its operations with fakes that record what reached them.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "tarvex.h"
#include "tarvex_timestamp.h"
#include "tarvex_vela.h"

namespace {

// Ixia and VSS/APCON seconds are local time; a fixed zone makes their conversion checkable.
const bool zone_fixed = [] {
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  return true;
}();
constexpr long kLocalOffset = 7200;

constexpr int kOpResult = 77;
int g_op_result = kOpResult;
std::string g_record;
tarvex* g_seen_ring = nullptr;

int record(tarvex* h, const char* fmt, ...) {
  char text[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  g_record = text;
  g_seen_ring = h;
  return g_op_result;
}

void reset_record() {
  g_record.clear();
  g_seen_ring = nullptr;
  g_op_result = kOpResult;
}

// Objects whose addresses the pointer arguments must carry unchanged.
hw_filtering_rule g_hw_rule;
filtering_rule g_rule;
hash_filtering_rule g_hash_rule;
virtual_filtering_device_info g_vdev;
struct timespec g_ts;
uint64_t g_raw;
char g_text[64];
u_int g_len;
u_char g_mac[6];
int g_ifindex;
u_char* g_metadata;
uint32_t g_metadata_len;
tarvex_stat g_stats;
tarvex_card_settings g_settings;
tarvex_packet_info g_burst[8];
void* g_chunk;
tarvex_chunk_info g_chunk_info;
u_char g_rx_buffer[64];
u_char* g_rx_ptr = g_rx_buffer;
struct tarvex_pkthdr g_hdr;
tarvex* g_other = reinterpret_cast<tarvex*>(&g_raw);
char g_frame[1600];

const char* tag(const void* p) {
  if (p == &g_hw_rule) return "hw_rule";
  if (p == &g_rule) return "rule";
  if (p == &g_hash_rule) return "hash_rule";
  if (p == &g_vdev) return "vdev";
  if (p == &g_ts) return "ts";
  if (p == &g_raw) return "raw";
  if (p == g_text) return "text";
  if (p == &g_len) return "len";
  if (p == g_mac) return "mac";
  if (p == &g_ifindex) return "ifindex";
  if (p == &g_metadata) return "metadata";
  if (p == &g_metadata_len) return "metadata_len";
  if (p == &g_stats) return "stats";
  if (p == &g_settings) return "settings";
  if (p == g_burst) return "burst";
  if (p == &g_chunk) return "chunk";
  if (p == &g_chunk_info) return "chunk_info";
  if (p == g_frame) return "frame";
  if (p == &g_rx_ptr) return "rx_ptr";
  if (p == &g_hdr) return "hdr";
  return "?";
}

// A handle as open leaves it, enabled, with an MTU of 1500.
struct TestHandle {
  tarvex* ring;

  explicit TestHandle(bool reentrant = false) : ring(static_cast<tarvex*>(calloc(1, sizeof(tarvex)))) {
    ring->mtu = 1500;
    ring->caplen = 1518;
    ring->enabled = 1;
    ring->long_header = 1;
    ring->fd = -1;
    ring->mode = send_and_recv_mode;
    ring->filter_mode = software_only;
    if (reentrant) {
      ring->reentrant = 1;
      pthread_rwlock_init(&ring->rx_lock, nullptr);
      pthread_rwlock_init(&ring->tx_lock, nullptr);
    }
  }
  ~TestHandle() {
    if (ring->userspace_bpf_filter.bf_insns != nullptr) tarvex_free_bpf_filter(&ring->userspace_bpf_filter);
    if (ring->reentrant) {
      pthread_rwlock_destroy(&ring->rx_lock);
      pthread_rwlock_destroy(&ring->tx_lock);
    }
    free(ring);
  }
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;
  operator tarvex*() const { return ring; }
  tarvex* operator->() const { return ring; }
};

/* ---- forwarding matrix ---------------------------------------------------------------------- */

constexpr long long kSkip = 0x7fffffffffffLL;

struct ForwardCase {
  const char* call;
  void (*install)(tarvex*);
  long long (*invoke)(tarvex*);
  const char* recorded;  // what the operation must receive
  long long with_op;
  long long without_op;
  long long null_handle;
};

#define FAKE(field, ...) [](tarvex* r) { r->field = __VA_ARGS__; }

const ForwardCase kForwardCases[] = {
    {"tarvex_recv",
     FAKE(recv, [](tarvex* h, u_char** b, u_int len, struct tarvex_pkthdr* hdr, uint8_t wait) {
       hdr->caplen = hdr->len = 10;
       return record(h, "recv(%s,%u,%s,%u,break=%u)", tag(b), len, tag(hdr), wait, h->break_recv_loop);
     }),
     [](tarvex* r) -> long long {
       if (r) r->break_recv_loop = 1;
       return tarvex_recv(r, &g_rx_ptr, sizeof g_rx_buffer, &g_hdr, 1);
     },
     "recv(rx_ptr,64,hdr,1,break=0)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_loop",
     FAKE(recv, [](tarvex* h, u_char** b, u_int len, struct tarvex_pkthdr* hdr, uint8_t wait) {
       static u_char pkt[10];
       *b = pkt;
       hdr->caplen = hdr->len = 10;
       tarvex_breakloop(h);
       return record(h, "recv(%u,%u)", len, wait);
     }),
     [](tarvex* r) -> long long {
       return tarvex_loop(r, [](const struct tarvex_pkthdr*, const u_char*, const u_char*) {}, nullptr, 1);
     },
     "recv(0,1)", kOpResult, TARVEX_ERR_GENERIC, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_recv_burst",
     FAKE(recv_burst, [](tarvex* h, tarvex_packet_info* p, uint8_t n, uint8_t wait) {
       return record(h, "recv_burst(%s,%u,%u,break=%u)", tag(p), n, wait, h->break_recv_loop);
     }),
     [](tarvex* r) -> long long {
       if (r) r->break_recv_loop = 1;
       return tarvex_recv_burst(r, g_burst, 8, 1);
     },
     "recv_burst(burst,8,1,break=0)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_recv_chunk",
     FAKE(recv_chunk, [](tarvex* h, void** c, tarvex_chunk_info* i, uint8_t wait) {
       return record(h, "recv_chunk(%s,%s,%u)", tag(c), tag(i), wait);
     }),
     [](tarvex* r) -> long long { return tarvex_recv_chunk(r, &g_chunk, &g_chunk_info, 1); },
     "recv_chunk(chunk,chunk_info,1)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_send",
     FAKE(send, [](tarvex* h, char* p, u_int len, uint8_t flush) {
       return record(h, "send(%s,%u,%u)", tag(p), len, flush);
     }),
     [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 60, 1); }, "send(frame,60,1)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_send_get_time",
     FAKE(send_get_time, [](tarvex* h, char* p, u_int len, struct timespec* ts) {
       return record(h, "send_get_time(%s,%u,%s)", tag(p), len, tag(ts));
     }),
     [](tarvex* r) -> long long { return tarvex_send_get_time(r, g_frame, 60, &g_ts); },
     "send_get_time(frame,60,ts)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_flush_tx_packets", FAKE(flush_tx_packets, [](tarvex* h) { return record(h, "flush_tx_packets()"); }),
     [](tarvex* r) -> long long { return tarvex_flush_tx_packets(r); }, "flush_tx_packets()", 0,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_stats", FAKE(stats, [](tarvex* h, tarvex_stat* s) { return record(h, "stats(%s)", tag(s)); }),
     [](tarvex* r) -> long long { return tarvex_stats(r, &g_stats); }, "stats(stats)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    // the fake fails: the failure must come back, not 0
    {"tarvex_enable_ring", FAKE(enable_ring, [](tarvex* h) { return record(h, "enable_ring()"); }),
     [](tarvex* r) -> long long {
       if (r) r->enabled = 0;
       return tarvex_enable_ring(r);
     },
     "enable_ring()", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_disable_ring", FAKE(disable_ring, [](tarvex* h) { return record(h, "disable_ring()"); }),
     [](tarvex* r) -> long long { return tarvex_disable_ring(r); }, "disable_ring()", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_socket_mode",
     FAKE(set_socket_mode, [](tarvex* h, socket_mode m) { return record(h, "set_socket_mode(%d)", m); }),
     [](tarvex* r) -> long long {
       if (r) r->enabled = 0;
       return tarvex_set_socket_mode(r, recv_only_mode);
     },
     "set_socket_mode(2)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_direction",
     FAKE(set_direction, [](tarvex* h, packet_direction d) { return record(h, "set_direction(%d)", d); }),
     [](tarvex* r) -> long long { return tarvex_set_direction(r, tx_only_direction); }, "set_direction(2)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_packet_slicing",
     FAKE(set_packet_slicing,
          [](tarvex* h, packet_slicing_level l, uint32_t extra) {
            return record(h, "set_packet_slicing(%d,%u)", l, extra);
          }),
     [](tarvex* r) -> long long { return tarvex_set_packet_slicing(r, L3_SLICING, 16); },
     "set_packet_slicing(3,16)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_sampling_rate",
     FAKE(set_sampling_rate, [](tarvex* h, uint32_t rate) { return record(h, "set_sampling_rate(%u)", rate); }),
     [](tarvex* r) -> long long { return tarvex_set_sampling_rate(r, 100); }, "set_sampling_rate(100)", kOpResult,
     0, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_cluster_consumer",
     FAKE(set_cluster,
          [](tarvex* h, uint16_t id, uint16_t consumer, cluster_type t, uint32_t extra) {
            return record(h, "set_cluster(%u,%u,%d,%u)", id, consumer, t, extra);
          }),
     [](tarvex* r) -> long long { return tarvex_set_cluster_consumer(r, 5, 3, cluster_round_robin, 9); },
     "set_cluster(5,3,1,9)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_cluster",
     FAKE(set_cluster,
          [](tarvex* h, uint16_t id, uint16_t consumer, cluster_type t, uint32_t extra) {
            return record(h, "set_cluster(%u,%u,%d,%u)", id, consumer, t, extra);
          }),
     [](tarvex* r) -> long long { return tarvex_set_cluster(r, 0x10005, cluster_per_flow_5_tuple); },
     "set_cluster(5,64,4,0)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_vlan_id",
     FAKE(set_vlan_id, [](tarvex* h, uint16_t id) { return record(h, "set_vlan_id(0x%03x)", id); }),
     [](tarvex* r) -> long long { return tarvex_set_vlan_id(r, 0x1064); }, "set_vlan_id(0x064)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_remove_bpf_filter",
     FAKE(remove_bpf_filter, [](tarvex* h) { return record(h, "remove_bpf_filter()"); }),
     [](tarvex* r) -> long long { return tarvex_remove_bpf_filter(r); }, "remove_bpf_filter()", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_GENERIC},
    {"tarvex_send_last_rx_packet",
     FAKE(send_last_rx_packet, [](tarvex* h, int ifx) { return record(h, "send_last_rx_packet(%d)", ifx); }),
     [](tarvex* r) -> long long { return tarvex_send_last_rx_packet(r, 3); }, "send_last_rx_packet(3)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_sync_indexes_with_kernel",
     FAKE(sync_indexes_with_kernel, [](tarvex* h) { record(h, "sync_indexes_with_kernel()"); }),
     [](tarvex* r) -> long long {
       tarvex_sync_indexes_with_kernel(r);
       return 0;
     },
     "sync_indexes_with_kernel()", 0, 0, 0},
    {"tarvex_get_interface_speed",
     FAKE(get_interface_speed, [](tarvex* h) { return static_cast<uint32_t>(record(h, "get_interface_speed()")); }),
     [](tarvex* r) -> long long { return tarvex_get_interface_speed(r); }, "get_interface_speed()", kOpResult,
     kSkip, 0},

    // fixed defaults
    {"tarvex_get_appl_stats_file_name",
     FAKE(get_appl_stats_file_name,
          [](tarvex* h, char* path, u_int len) {
            record(h, "get_appl_stats_file_name(%s,%u)", tag(path), len);
            return path;
          }),
     [](tarvex* r) -> long long {
       char* p = tarvex_get_appl_stats_file_name(r, g_text, sizeof g_text);
       return p == g_text ? kOpResult : p == nullptr ? 0 : -1;
     },
     "get_appl_stats_file_name(text,64)", kOpResult, 0, 0},
    {"tarvex_get_num_rx_channels",
     FAKE(get_num_rx_channels, [](tarvex* h) { return static_cast<uint8_t>(record(h, "get_num_rx_channels()")); }),
     [](tarvex* r) -> long long { return tarvex_get_num_rx_channels(r); }, "get_num_rx_channels()", kOpResult, 1,
     1},
    {"tarvex_get_num_queued_pkts",
     FAKE(get_num_queued_pkts,
          [](tarvex* h) { return static_cast<uint32_t>(record(h, "get_num_queued_pkts()")); }),
     [](tarvex* r) -> long long { return tarvex_get_num_queued_pkts(r); }, "get_num_queued_pkts()", kOpResult, 0,
     0},
    {"tarvex_get_selectable_fd", FAKE(get_selectable_fd, [](tarvex* h) { return record(h, "get_selectable_fd()"); }),
     [](tarvex* r) -> long long { return tarvex_get_selectable_fd(r); }, "get_selectable_fd()", kOpResult, -1, -1},
    {"tarvex_get_link_type", FAKE(get_link_type, [](tarvex* h) { return record(h, "get_link_type()"); }),
     [](tarvex* r) -> long long { return tarvex_get_link_type(r); }, "get_link_type()", kOpResult, 1, 1},
    {"tarvex_get_card_settings",
     FAKE(get_card_settings,
          [](tarvex* h, tarvex_card_settings* s) { return record(h, "get_card_settings(%s)", tag(s)); }),
     [](tarvex* r) -> long long { return tarvex_get_card_settings(r, &g_settings); }, "get_card_settings(settings)",
     kOpResult, 0, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_version",
     FAKE(version, [](tarvex* h, uint32_t* v) { return record(h, "version(%s)", tag(v)); }),
     [](tarvex* r) -> long long {
       uint32_t v = 0;
       int rc = tarvex_version(r, reinterpret_cast<uint32_t*>(&g_raw));
       if (r == nullptr || r->version == nullptr) {
         v = static_cast<uint32_t>(g_raw);
         return v == TARVEX_VERSION_NUM ? rc : -100;
       }
       return rc;
     },
     "version(raw)", kOpResult, 0, 0},

    // pure forwarding
    {"tarvex_get_metadata",
     FAKE(get_metadata,
          [](tarvex* h, u_char** m, uint32_t* len) { return record(h, "get_metadata(%s,%s)", tag(m), tag(len)); }),
     [](tarvex* r) -> long long { return tarvex_get_metadata(r, &g_metadata, &g_metadata_len); },
     "get_metadata(metadata,metadata_len)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_poll_watermark",
     FAKE(set_poll_watermark, [](tarvex* h, uint16_t w) { return record(h, "set_poll_watermark(%u)", w); }),
     [](tarvex* r) -> long long { return tarvex_set_poll_watermark(r, 7); }, "set_poll_watermark(7)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_poll_watermark_timeout",
     FAKE(set_poll_watermark_timeout,
          [](tarvex* h, uint16_t w) { return record(h, "set_poll_watermark_timeout(%u)", w); }),
     [](tarvex* r) -> long long { return tarvex_set_poll_watermark_timeout(r, 9); }, "set_poll_watermark_timeout(9)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_poll_duration",
     FAKE(set_poll_duration, [](tarvex* h, u_int d) { return record(h, "set_poll_duration(%u)", d); }),
     [](tarvex* r) -> long long { return tarvex_set_poll_duration(r, 500); }, "set_poll_duration(500)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_tx_watermark",
     FAKE(set_tx_watermark, [](tarvex* h, uint16_t w) { return record(h, "set_tx_watermark(%u)", w); }),
     [](tarvex* r) -> long long { return tarvex_set_tx_watermark(r, 11); }, "set_tx_watermark(11)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_default_hw_action",
     FAKE(set_default_hw_action,
          [](tarvex* h, generic_default_action_type a) { return record(h, "set_default_hw_action(%d)", a); }),
     [](tarvex* r) -> long long { return tarvex_set_default_hw_action(r, default_drop); },
     "set_default_hw_action(1)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_add_hw_rule",
     FAKE(add_hw_rule, [](tarvex* h, hw_filtering_rule* rule) { return record(h, "add_hw_rule(%s)", tag(rule)); }),
     [](tarvex* r) -> long long { return tarvex_add_hw_rule(r, &g_hw_rule); }, "add_hw_rule(hw_rule)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_remove_hw_rule",
     FAKE(remove_hw_rule, [](tarvex* h, uint16_t id) { return record(h, "remove_hw_rule(%u)", id); }),
     [](tarvex* r) -> long long { return tarvex_remove_hw_rule(r, 12); }, "remove_hw_rule(12)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_channel_id",
     FAKE(set_channel_id, [](tarvex* h, uint32_t id) { return record(h, "set_channel_id(%u)", id); }),
     [](tarvex* r) -> long long { return tarvex_set_channel_id(r, 2); }, "set_channel_id(2)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_channel_mask",
     FAKE(set_channel_mask,
          [](tarvex* h, uint64_t m) { return record(h, "set_channel_mask(0x%llx)", static_cast<unsigned long long>(m)); }),
     [](tarvex* r) -> long long { return tarvex_set_channel_mask(r, 0x8000000000000001ull); },
     "set_channel_mask(0x8000000000000001)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_application_name",
     FAKE(set_application_name, [](tarvex* h, char* n) { return record(h, "set_application_name(%s)", tag(n)); }),
     [](tarvex* r) -> long long { return tarvex_set_application_name(r, g_text); }, "set_application_name(text)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_application_stats",
     FAKE(set_application_stats, [](tarvex* h, char* s) { return record(h, "set_application_stats(%s)", tag(s)); }),
     [](tarvex* r) -> long long { return tarvex_set_application_stats(r, g_text); }, "set_application_stats(text)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_bind", FAKE(bind, [](tarvex* h, char* d) { return record(h, "bind(%s)", tag(d)); }),
     [](tarvex* r) -> long long { return tarvex_bind(r, g_text); }, "bind(text)", kOpResult, TARVEX_ERR_UNSUPPORTED,
     TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_filtering_sampling_rate",
     FAKE(set_filtering_sampling_rate,
          [](tarvex* h, uint32_t rate) { return record(h, "set_filtering_sampling_rate(%u)", rate); }),
     [](tarvex* r) -> long long { return tarvex_set_filtering_sampling_rate(r, 10); },
     "set_filtering_sampling_rate(10)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_remove_from_cluster",
     FAKE(remove_from_cluster, [](tarvex* h) { return record(h, "remove_from_cluster()"); }),
     [](tarvex* r) -> long long { return tarvex_remove_from_cluster(r); }, "remove_from_cluster()", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_master_id",
     FAKE(set_master_id, [](tarvex* h, uint32_t id) { return record(h, "set_master_id(%u)", id); }),
     [](tarvex* r) -> long long { return tarvex_set_master_id(r, 4); }, "set_master_id(4)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_master",
     FAKE(set_master,
          [](tarvex* h, tarvex* m) { return record(h, "set_master(%s)", m == g_other ? "other" : "?"); }),
     [](tarvex* r) -> long long { return tarvex_set_master(r, g_other); }, "set_master(other)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_ring_id",
     FAKE(get_ring_id, [](tarvex* h) { return static_cast<uint32_t>(record(h, "get_ring_id()")); }),
     [](tarvex* r) -> long long { return tarvex_get_ring_id(r); }, "get_ring_id()", kOpResult,
     static_cast<uint32_t>(TARVEX_ERR_UNSUPPORTED), static_cast<uint32_t>(TARVEX_ERR_UNSUPPORTED)},
    {"tarvex_get_hash_filtering_rule_stats",
     FAKE(get_hash_filtering_rule_stats,
          [](tarvex* h, hash_filtering_rule* rule, char* s, u_int* len) {
            return record(h, "get_hash_filtering_rule_stats(%s,%s,%s)", tag(rule), tag(s), tag(len));
          }),
     [](tarvex* r) -> long long { return tarvex_get_hash_filtering_rule_stats(r, &g_hash_rule, g_text, &g_len); },
     "get_hash_filtering_rule_stats(hash_rule,text,len)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_handle_hash_filtering_rule",
     FAKE(handle_hash_filtering_rule,
          [](tarvex* h, hash_filtering_rule* rule, u_char add) {
            return record(h, "handle_hash_filtering_rule(%s,%u)", tag(rule), add);
          }),
     [](tarvex* r) -> long long { return tarvex_handle_hash_filtering_rule(r, &g_hash_rule, 1); },
     "handle_hash_filtering_rule(hash_rule,1)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_purge_idle_hash_rules",
     FAKE(purge_idle_hash_rules, [](tarvex* h, uint16_t s) { return record(h, "purge_idle_hash_rules(%u)", s); }),
     [](tarvex* r) -> long long { return tarvex_purge_idle_hash_rules(r, 30); }, "purge_idle_hash_rules(30)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_add_filtering_rule",
     FAKE(add_filtering_rule, [](tarvex* h, filtering_rule* rule) { return record(h, "add_filtering_rule(%s)", tag(rule)); }),
     [](tarvex* r) -> long long { return tarvex_add_filtering_rule(r, &g_rule); }, "add_filtering_rule(rule)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_remove_filtering_rule",
     FAKE(remove_filtering_rule, [](tarvex* h, uint16_t id) { return record(h, "remove_filtering_rule(%u)", id); }),
     [](tarvex* r) -> long long { return tarvex_remove_filtering_rule(r, 6); }, "remove_filtering_rule(6)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_purge_idle_rules",
     FAKE(purge_idle_rules, [](tarvex* h, uint16_t s) { return record(h, "purge_idle_rules(%u)", s); }),
     [](tarvex* r) -> long long { return tarvex_purge_idle_rules(r, 40); }, "purge_idle_rules(40)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_filtering_rule_stats",
     FAKE(get_filtering_rule_stats,
          [](tarvex* h, uint16_t id, char* s, u_int* len) {
            return record(h, "get_filtering_rule_stats(%u,%s,%s)", id, tag(s), tag(len));
          }),
     [](tarvex* r) -> long long { return tarvex_get_filtering_rule_stats(r, 6, g_text, &g_len); },
     "get_filtering_rule_stats(6,text,len)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_toggle_filtering_policy",
     FAKE(toggle_filtering_policy, [](tarvex* h, uint8_t p) { return record(h, "toggle_filtering_policy(%u)", p); }),
     [](tarvex* r) -> long long { return tarvex_toggle_filtering_policy(r, 1); }, "toggle_filtering_policy(1)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_enable_rss_rehash", FAKE(enable_rss_rehash, [](tarvex* h) { return record(h, "enable_rss_rehash()"); }),
     [](tarvex* r) -> long long { return tarvex_enable_rss_rehash(r); }, "enable_rss_rehash()", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_poll", FAKE(poll, [](tarvex* h, u_int ms) { return record(h, "poll(%u)", ms); }),
     [](tarvex* r) -> long long { return tarvex_poll(r, 250); }, "poll(250)", kOpResult, TARVEX_ERR_UNSUPPORTED,
     TARVEX_ERR_UNSUPPORTED},
    {"tarvex_is_pkt_available", FAKE(is_pkt_available, [](tarvex* h) { return record(h, "is_pkt_available()"); }),
     [](tarvex* r) -> long long { return tarvex_is_pkt_available(r); }, "is_pkt_available()", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_next_pkt_time",
     FAKE(next_pkt_time, [](tarvex* h, struct timespec* ts) { return record(h, "next_pkt_time(%s)", tag(ts)); }),
     [](tarvex* r) -> long long { return tarvex_next_pkt_time(r, &g_ts); }, "next_pkt_time(ts)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_next_pkt_raw_timestamp",
     FAKE(next_pkt_raw_timestamp,
          [](tarvex* h, uint64_t* ns) { return record(h, "next_pkt_raw_timestamp(%s)", tag(ns)); }),
     [](tarvex* r) -> long long { return tarvex_next_pkt_raw_timestamp(r, &g_raw); }, "next_pkt_raw_timestamp(raw)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_bound_device_address",
     FAKE(get_bound_device_address,
          [](tarvex* h, u_char mac[6]) { return record(h, "get_bound_device_address(%s)", tag(mac)); }),
     [](tarvex* r) -> long long { return tarvex_get_bound_device_address(r, g_mac); },
     "get_bound_device_address(mac)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_bound_device_ifindex",
     FAKE(get_bound_device_ifindex,
          [](tarvex* h, int* ifx) { return record(h, "get_bound_device_ifindex(%s)", tag(ifx)); }),
     [](tarvex* r) -> long long { return tarvex_get_bound_device_ifindex(r, &g_ifindex); },
     "get_bound_device_ifindex(ifindex)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_device_ifindex",
     FAKE(get_device_ifindex,
          [](tarvex* h, char* d, int* ifx) { return record(h, "get_device_ifindex(%s,%s)", tag(d), tag(ifx)); }),
     [](tarvex* r) -> long long { return tarvex_get_device_ifindex(r, g_text, &g_ifindex); },
     "get_device_ifindex(text,ifindex)", kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_slot_header_len",
     FAKE(get_slot_header_len, [](tarvex* h) { return static_cast<uint16_t>(record(h, "get_slot_header_len()")); }),
     [](tarvex* r) -> long long { return tarvex_get_slot_header_len(r); }, "get_slot_header_len()", kOpResult,
     static_cast<uint16_t>(TARVEX_ERR_UNSUPPORTED), static_cast<uint16_t>(TARVEX_ERR_UNSUPPORTED)},
    {"tarvex_set_virtual_device",
     FAKE(set_virtual_device,
          [](tarvex* h, virtual_filtering_device_info* i) { return record(h, "set_virtual_device(%s)", tag(i)); }),
     [](tarvex* r) -> long long { return tarvex_set_virtual_device(r, &g_vdev); }, "set_virtual_device(vdev)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_loopback_test",
     FAKE(loopback_test,
          [](tarvex* h, char* b, u_int len, u_int test_len) {
            return record(h, "loopback_test(%s,%u,%u)", tag(b), len, test_len);
          }),
     [](tarvex* r) -> long long { return tarvex_loopback_test(r, g_text, 64, 32); }, "loopback_test(text,64,32)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_get_device_clock",
     FAKE(get_device_clock, [](tarvex* h, struct timespec* ts) { return record(h, "get_device_clock(%s)", tag(ts)); }),
     [](tarvex* r) -> long long { return tarvex_get_device_clock(r, &g_ts); }, "get_device_clock(ts)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_device_clock",
     FAKE(set_device_clock, [](tarvex* h, struct timespec* ts) { return record(h, "set_device_clock(%s)", tag(ts)); }),
     [](tarvex* r) -> long long { return tarvex_set_device_clock(r, &g_ts); }, "set_device_clock(ts)", kOpResult,
     TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_adjust_device_clock",
     FAKE(adjust_device_clock,
          [](tarvex* h, struct timespec* ts, int8_t sign) {
            return record(h, "adjust_device_clock(%s,%d)", tag(ts), sign);
          }),
     [](tarvex* r) -> long long { return tarvex_adjust_device_clock(r, &g_ts, -1); }, "adjust_device_clock(ts,-1)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
    {"tarvex_set_bound_dev_name",
     FAKE(set_bound_dev_name, [](tarvex* h, char* n) { return record(h, "set_bound_dev_name(%s)", tag(n)); }),
     [](tarvex* r) -> long long { return tarvex_set_bound_dev_name(r, g_text); }, "set_bound_dev_name(text)",
     kOpResult, TARVEX_ERR_UNSUPPORTED, TARVEX_ERR_UNSUPPORTED},
};

TEST(Forwarding, EveryCallWithAndWithoutItsOperationAndOnANullHandle) {
  for (const ForwardCase& c : kForwardCases) {
    SCOPED_TRACE(c.call);
    {
      TestHandle h;
      c.install(h);
      reset_record();
      EXPECT_EQ(c.invoke(h), c.with_op) << "result with the operation";
      EXPECT_EQ(g_record, c.recorded) << "arguments the operation received";
      EXPECT_EQ(g_seen_ring, h.ring) << "the operation must get the handle itself";
    }
    if (c.without_op != kSkip) {
      TestHandle h;
      reset_record();
      EXPECT_EQ(c.invoke(h), c.without_op) << "default without the operation";
      EXPECT_EQ(g_record, "");
    }
    reset_record();
    EXPECT_EQ(c.invoke(nullptr), c.null_handle) << "NULL handle";
    EXPECT_EQ(g_record, "");
  }
}

TEST(Forwarding, CallsWithoutOperationsOnANullHandle) {
  char name[] = "eth0";
  EXPECT_EQ(tarvex_recv_parsed(nullptr, &g_rx_ptr, 64, &g_hdr, 0, 4, 0, 0), TARVEX_ERR_UNSUPPORTED);
  EXPECT_EQ(tarvex_set_bpf_filter(nullptr, name), TARVEX_ERR_GENERIC);
  EXPECT_EQ(tarvex_set_reflector_device(nullptr, name), TARVEX_ERR_GENERIC);
  EXPECT_EQ(tarvex_set_filtering_mode(nullptr, hardware_only), TARVEX_ERR_GENERIC);
  EXPECT_EQ(tarvex_get_link_status(nullptr), TARVEX_ERR_UNSUPPORTED);
  EXPECT_EQ(tarvex_get_caplen(nullptr), 0u);
  EXPECT_EQ(tarvex_search_payload(nullptr, name), TARVEX_ERR_GENERIC);
  tarvex_breakloop(nullptr);
  // the length test must not come first: there is no MTU to test against
  EXPECT_EQ(tarvex_send(nullptr, g_frame, 100000, 0), TARVEX_ERR_UNSUPPORTED);
}

TEST(Forwarding, CardSettingsDefaultFollowsTheMtu) {
  TestHandle h;
  tarvex_card_settings s{1, 2, 3};
  EXPECT_EQ(tarvex_get_card_settings(h, &s), 0);
  EXPECT_EQ(s.max_packet_size, 1518u);
  EXPECT_EQ(s.rx_ring_slots, 0u);
  EXPECT_EQ(s.tx_ring_slots, 0u);
}

TEST(Forwarding, VersionWithoutAHandle) {
  uint32_t v = 0;
  EXPECT_EQ(tarvex_version_noring(&v), 0);
  EXPECT_EQ(v, 0x080601u);
}

/* ---- gates ---------------------------------------------------------------------------------- */

void install_all_fakes(tarvex* r) {
  r->recv = [](tarvex* h, u_char** b, u_int len, struct tarvex_pkthdr* hdr, uint8_t) {
    static u_char pkt[60];
    if (len == 0) *b = pkt;
    memset(hdr, 0, sizeof *hdr);
    hdr->caplen = hdr->len = 60;
    if (len == 0) tarvex_breakloop(h);  // one packet per loop
    return record(h, "recv(%u,break=%u)", len, h->break_recv_loop);
  };
  r->recv_burst = [](tarvex* h, tarvex_packet_info*, uint8_t n, uint8_t) {
    return record(h, "recv_burst(%u,break=%u)", n, h->break_recv_loop);
  };
  r->send = [](tarvex* h, char*, u_int len, uint8_t) { return record(h, "send(%u)", len); };
  r->send_get_time = [](tarvex* h, char*, u_int len, struct timespec*) { return record(h, "send_get_time(%u)", len); };
  r->stats = [](tarvex* h, tarvex_stat*) { return record(h, "stats"); };
  r->enable_ring = [](tarvex* h) { return record(h, "enable_ring"); };
  r->disable_ring = [](tarvex* h) { return record(h, "disable_ring"); };
  r->set_socket_mode = [](tarvex* h, socket_mode m) { return record(h, "set_socket_mode(%d)", m); };
  r->set_direction = [](tarvex* h, packet_direction d) { return record(h, "set_direction(%d)", d); };
  r->set_packet_slicing = [](tarvex* h, packet_slicing_level l, uint32_t b) {
    return record(h, "set_packet_slicing(%d,%u)", l, b);
  };
  r->set_sampling_rate = [](tarvex* h, uint32_t rate) { return record(h, "set_sampling_rate(%u)", rate); };
  r->send_last_rx_packet = [](tarvex* h, int ifx) { return record(h, "send_last_rx_packet(%d)", ifx); };
  r->flush_tx_packets = [](tarvex* h) { return record(h, "flush_tx_packets"); };
}

void no_packet_callback(const struct tarvex_pkthdr*, const u_char*, const u_char*) {}

struct GateCase {
  const char* name;
  void (*setup)(tarvex*);
  long long (*invoke)(tarvex*);
  long long expected;
  const char* recorded;         // "" when the operation must not be reached
  bool (*after)(tarvex*);       // the handle's state afterwards, or nullptr
};

const GateCase kGateCases[] = {
    {"recv on a handle that is not enabled", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_recv(r, &g_rx_ptr, 64, &g_hdr, 0); }, TARVEX_ERR_NOT_ENABLED, "",
     nullptr},
    {"recv in send-only mode", [](tarvex* r) { r->mode = send_only_mode; },
     [](tarvex* r) -> long long { return tarvex_recv(r, &g_rx_ptr, 64, &g_hdr, 0); }, TARVEX_ERR_UNSUPPORTED, "",
     nullptr},
    {"zero-copy recv on a reentrant handle", [](tarvex* r) { r->reentrant = 1; },
     [](tarvex* r) -> long long {
       u_char* p = nullptr;
       long long rc = tarvex_recv(r, &p, 0, &g_hdr, 0);
       r->reentrant = 0;
       return rc;
     },
     TARVEX_ERR_INVALID, "", nullptr},
    {"recv clears break_recv_loop", [](tarvex* r) { r->break_recv_loop = 1; },
     [](tarvex* r) -> long long { return tarvex_recv(r, &g_rx_ptr, 64, &g_hdr, 0); }, kOpResult, "recv(64,break=0)",
     nullptr},
    {"loop on a handle that is not enabled still receives", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_loop(r, no_packet_callback, nullptr, 0); }, kOpResult,
     "recv(0,break=1)", nullptr},
    {"loop on a handle shutting down", [](tarvex* r) { r->is_shutting_down = 1; },
     [](tarvex* r) -> long long { return tarvex_loop(r, no_packet_callback, nullptr, 0); }, TARVEX_ERR_GENERIC, "",
     nullptr},
    {"loop in send-only mode", [](tarvex* r) { r->mode = send_only_mode; },
     [](tarvex* r) -> long long { return tarvex_loop(r, no_packet_callback, nullptr, 0); }, TARVEX_ERR_GENERIC, "",
     nullptr},
    {"send of MTU + 19 bytes", [](tarvex*) { errno = 0; },
     [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 1519, 0); }, TARVEX_ERR_INVALID, "",
     [](tarvex*) { return errno == EMSGSIZE; }},
    {"send of MTU + 18 bytes", [](tarvex*) {}, [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 1518, 0); },
     kOpResult, "send(1518)", nullptr},
    {"send tests the length before the enabled state", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 1519, 0); }, TARVEX_ERR_INVALID, "", nullptr},
    {"send on a handle that is not enabled", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 60, 0); }, TARVEX_ERR_NOT_ENABLED, "", nullptr},
    {"send on a handle shutting down", [](tarvex* r) { r->is_shutting_down = 1; },
     [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 60, 0); }, TARVEX_ERR_UNSUPPORTED, "", nullptr},
    {"send in recv-only mode", [](tarvex* r) { r->mode = recv_only_mode; },
     [](tarvex* r) -> long long { return tarvex_send(r, g_frame, 60, 0); }, TARVEX_ERR_UNSUPPORTED, "", nullptr},
    {"send_get_time has no length test", [](tarvex*) {},
     [](tarvex* r) -> long long { return tarvex_send_get_time(r, g_frame, 1600, &g_ts); }, kOpResult,
     "send_get_time(1600)", nullptr},
    {"send_get_time on a handle that is not enabled", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_send_get_time(r, g_frame, 60, &g_ts); }, TARVEX_ERR_NOT_ENABLED, "",
     nullptr},
    {"send_get_time on a handle shutting down", [](tarvex* r) { r->is_shutting_down = 1; },
     [](tarvex* r) -> long long { return tarvex_send_get_time(r, g_frame, 60, &g_ts); }, TARVEX_ERR_UNSUPPORTED, "",
     nullptr},
    {"send_get_time in recv-only mode", [](tarvex* r) { r->mode = recv_only_mode; },
     [](tarvex* r) -> long long { return tarvex_send_get_time(r, g_frame, 60, &g_ts); }, TARVEX_ERR_UNSUPPORTED, "",
     nullptr},
    {"recv_burst on a handle that is not enabled", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_recv_burst(r, g_burst, 8, 0); }, TARVEX_ERR_NOT_ENABLED, "", nullptr},
    {"recv_burst in send-only mode", [](tarvex* r) { r->mode = send_only_mode; },
     [](tarvex* r) -> long long { return tarvex_recv_burst(r, g_burst, 8, 0); }, TARVEX_ERR_UNSUPPORTED, "", nullptr},
    {"stats of a handle that is not enabled are zero", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long {
       tarvex_stat s{1, 2, 3};
       int rc = tarvex_stats(r, &s);
       return (s.recv == 0 && s.drop == 0 && s.shunt == 0) ? rc : -1000;
     },
     0, "", nullptr},
    {"stats into no record on a handle that is not enabled", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_stats(r, nullptr); }, TARVEX_ERR_INVALID, "", nullptr},
    {"stats into no record", [](tarvex*) {}, [](tarvex* r) -> long long { return tarvex_stats(r, nullptr); },
     TARVEX_ERR_INVALID, "", nullptr},
    {"enable of an enabled handle", [](tarvex*) {}, [](tarvex* r) -> long long { return tarvex_enable_ring(r); }, 0,
     "", [](tarvex* r) { return r->enabled == 1; }},
    {"enable that succeeds", [](tarvex* r) { r->enabled = 0, g_op_result = 0; },
     [](tarvex* r) -> long long { return tarvex_enable_ring(r); }, 0, "enable_ring",
     [](tarvex* r) { return r->enabled == 1; }},
    {"enable that fails returns the failure", [](tarvex* r) { r->enabled = 0, g_op_result = -1; },
     [](tarvex* r) -> long long { return tarvex_enable_ring(r); }, -1, "enable_ring",
     [](tarvex* r) { return r->enabled == 0; }},
    {"disable of a handle that is not enabled", [](tarvex* r) { r->enabled = 0; },
     [](tarvex* r) -> long long { return tarvex_disable_ring(r); }, 0, "", nullptr},
    {"disable that succeeds", [](tarvex*) { g_op_result = 0; },
     [](tarvex* r) -> long long { return tarvex_disable_ring(r); }, 0, "disable_ring",
     [](tarvex* r) { return r->enabled == 0; }},
    {"disable that fails", [](tarvex*) { g_op_result = -1; },
     [](tarvex* r) -> long long { return tarvex_disable_ring(r); }, -1, "disable_ring",
     [](tarvex* r) { return r->enabled == 1; }},
    {"socket mode of an enabled handle is fixed", [](tarvex*) {},
     [](tarvex* r) -> long long { return tarvex_set_socket_mode(r, send_only_mode); }, TARVEX_ERR_GENERIC, "",
     [](tarvex* r) { return r->mode == send_and_recv_mode; }},
    {"socket mode stored on success", [](tarvex* r) { r->enabled = 0, g_op_result = 0; },
     [](tarvex* r) -> long long { return tarvex_set_socket_mode(r, send_only_mode); }, 0, "set_socket_mode(1)",
     [](tarvex* r) { return r->mode == send_only_mode; }},
    {"socket mode kept on failure", [](tarvex* r) { r->enabled = 0, g_op_result = -1; },
     [](tarvex* r) -> long long { return tarvex_set_socket_mode(r, send_only_mode); }, -1, "set_socket_mode(1)",
     [](tarvex* r) { return r->mode == send_and_recv_mode; }},
    {"direction stored on success", [](tarvex*) { g_op_result = 0; },
     [](tarvex* r) -> long long { return tarvex_set_direction(r, rx_only_direction); }, 0, "set_direction(1)",
     [](tarvex* r) { return r->direction == rx_only_direction; }},
    {"direction kept on failure", [](tarvex*) { g_op_result = -1; },
     [](tarvex* r) -> long long { return tarvex_set_direction(r, rx_only_direction); }, -1, "set_direction(1)",
     [](tarvex* r) { return r->direction == rx_and_tx_direction; }},
    {"slicing stored on success", [](tarvex*) { g_op_result = 0; },
     [](tarvex* r) -> long long { return tarvex_set_packet_slicing(r, L4_SLICING, 8); }, 0,
     "set_packet_slicing(4,8)",
     [](tarvex* r) { return r->slicing_level == L4_SLICING && r->slicing_additional_bytes == 8; }},
    {"slicing kept on failure", [](tarvex*) { g_op_result = -1; },
     [](tarvex* r) -> long long { return tarvex_set_packet_slicing(r, L4_SLICING, 8); }, -1,
     "set_packet_slicing(4,8)",
     [](tarvex* r) { return r->slicing_level == FULL_PACKET_SLICING && r->slicing_additional_bytes == 0; }},
    {"sampling rate stored without an operation", [](tarvex* r) { r->set_sampling_rate = nullptr; },
     [](tarvex* r) -> long long { return tarvex_set_sampling_rate(r, 50); }, 0, "",
     [](tarvex* r) { return r->sampling_rate == 50; }},
    {"send_last_rx_packet on a reentrant handle", [](tarvex* r) { r->reentrant = 1; },
     [](tarvex* r) -> long long {
       long long rc = tarvex_send_last_rx_packet(r, 2);
       r->reentrant = 0;
       return rc;
     },
     TARVEX_ERR_UNSUPPORTED, "", nullptr},
    {"send_last_rx_packet without the long header", [](tarvex* r) { r->long_header = 0; },
     [](tarvex* r) -> long long { return tarvex_send_last_rx_packet(r, 2); }, TARVEX_ERR_UNSUPPORTED, "", nullptr},
    {"flush reports 0 whatever the back end says", [](tarvex*) { g_op_result = -5; },
     [](tarvex* r) -> long long { return tarvex_flush_tx_packets(r); }, 0, "flush_tx_packets", nullptr},
    {"filtering mode stored", [](tarvex*) {},
     [](tarvex* r) -> long long { return tarvex_set_filtering_mode(r, hardware_only); }, 0, "",
     [](tarvex* r) { return r->filter_mode == hardware_only; }},
    {"caplen read from the handle", [](tarvex* r) { r->caplen = 128; },
     [](tarvex* r) -> long long { return tarvex_get_caplen(r); }, 128, "", nullptr},
    {"payload search is not performed", [](tarvex*) {},
     [](tarvex* r) -> long long { return tarvex_search_payload(r, g_text); }, TARVEX_ERR_INVALID, "", nullptr},
    {"removing a filter that nothing installed", [](tarvex* r) { r->force_userspace_bpf = 1; },
     [](tarvex* r) -> long long { return tarvex_remove_bpf_filter(r); }, TARVEX_ERR_UNSUPPORTED, "", nullptr},
};

TEST(Gates, EachCallChecksTheHandleState) {
  for (const GateCase& c : kGateCases) {
    SCOPED_TRACE(c.name);
    TestHandle h;
    install_all_fakes(h);
    reset_record();
    c.setup(h);
    EXPECT_EQ(c.invoke(h), c.expected);
    EXPECT_EQ(g_record, c.recorded);
    if (c.after != nullptr) {
      EXPECT_TRUE(c.after(h)) << "state of the handle afterwards";
    }
  }
}

TEST(Gates, BreakloopStopsTheLoopAndTheInnerHandle) {
  TestHandle outer, inner;
  outer->one_copy_rx_tarvex = inner;
  tarvex_breakloop(outer);
  EXPECT_EQ(outer->break_recv_loop_ext, 1);
  EXPECT_EQ(outer->break_recv_loop, 1);
  EXPECT_EQ(inner->break_recv_loop, 1);
}

/* ---- receive steps -------------------------------------------------------------------------- */

// A back end serving a fixed list of frames, then nothing (0); zero copy hands out the frame
// itself, copy mode copies as much as fits but reports the whole frame as captured.
std::vector<frames::Bytes> g_queue;
size_t g_next;

int serve_queue(tarvex* h, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr, uint8_t) {
  if (g_next >= g_queue.size()) {
    if (buffer_len == 0) tarvex_breakloop(h);
    return 0;
  }
  frames::Bytes& f = g_queue[g_next++];
  memset(hdr, 0, sizeof *hdr);
  hdr->caplen = hdr->len = static_cast<uint32_t>(f.size());
  hdr->extended_hdr.timestamp_ns = 1;
  if (buffer_len == 0)
    *buffer = f.data();
  else
    memcpy(*buffer, f.data(), std::min<size_t>(buffer_len, f.size()));
  return 1;
}

void serve(std::vector<frames::Bytes> q) {
  g_queue = std::move(q);
  g_next = 0;
}

u_int g_reflected_len;
int g_reflected;

TEST(Receive, CopyModeNeverReportsMoreThanWasCopied) {
  TestHandle ring, reflector;
  ring->recv = serve_queue;
  reflector->mode = send_only_mode;
  reflector->send = [](tarvex*, char*, u_int len, uint8_t) {
    g_reflected_len = len;
    g_reflected++;
    return static_cast<int>(len);
  };
  ring->reflector_socket = reflector;
  g_reflected = 0;

  // exactly 64 bytes of the caller's memory exist
  std::vector<u_char> caller(64);
  u_char* buf = caller.data();
  struct tarvex_pkthdr hdr;
  serve({frames::udp(200)});
  ASSERT_EQ(tarvex_recv(ring, &buf, 64, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, 64u);
  EXPECT_EQ(hdr.len, 200u);
  EXPECT_EQ(g_reflected, 1);
  EXPECT_EQ(g_reflected_len, 64u) << "the reflector may only get the copied bytes";

  // the filter may not look past the copy either: byte 100 lies beyond it, so no match
  char filter[] = "ether[100] = 0";
  ASSERT_EQ(tarvex_set_bpf_filter(ring, filter), 0);
  serve({frames::udp(200)});
  EXPECT_EQ(tarvex_recv(ring, &buf, 64, &hdr, 0), 0);
}

TEST(Receive, LoopCutsTheCapturedLengthToTheHandles) {
  TestHandle ring;
  ring->recv = serve_queue;
  ring->caplen = 60;
  static uint32_t seen_caplen;
  static int packets;
  packets = 0;
  serve({frames::udp(100)});
  tarvex_loop(ring, [](const struct tarvex_pkthdr* h, const u_char*, const u_char*) {
    seen_caplen = h->caplen;
    packets++;
  }, nullptr, 0);
  EXPECT_EQ(packets, 1);
  EXPECT_EQ(seen_caplen, 60u);
}

TEST(Receive, IxiaTrailerIsDecodedAndStripped) {
  TestHandle ring;
  ring->recv = serve_queue;
  ring->flags = TARVEX_OPEN_IXIA_TIMESTAMP;
  ring->ixia_timestamp_enabled = 1;
  std::vector<u_char> caller(256);
  u_char* buf = caller.data();
  struct tarvex_pkthdr hdr;
  serve({frames::ixia(1700000000, 123456789, 100)});
  ASSERT_EQ(tarvex_recv(ring, &buf, 256, &hdr, 0), 1);
  EXPECT_EQ(hdr.len, 81u);
  EXPECT_EQ(hdr.caplen, 81u);
  EXPECT_EQ(hdr.ts.tv_sec, 1700000000 - kLocalOffset);
  EXPECT_EQ(hdr.ts.tv_usec, 123456);
}

TEST(Receive, AristaKeyFrameIsNeverHandedToTheCaller) {
  TestHandle ring;
  ring->recv = serve_queue;
  ring->flags = TARVEX_OPEN_ARISTA_TIMESTAMP;
  std::vector<u_char> caller(256);
  u_char* buf = caller.data();
  struct tarvex_pkthdr hdr;
  const uint64_t key_ns = 1700000000ull * 1000000000ull;
  serve({frames::arista_key(5000, key_ns), frames::arista_packet(5000 + 1000)});
  ASSERT_EQ(tarvex_recv(ring, &buf, 256, &hdr, 0), 1);
  EXPECT_EQ(g_next, 2u) << "the key frame must be consumed, the packet returned";
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns, key_ns + 2857);
  EXPECT_EQ(hdr.len, 60u);

  // the loop skips it without a callback
  static int callbacks;
  callbacks = 0;
  serve({frames::arista_key(5000, key_ns), frames::arista_packet(5000 + 1000)});
  tarvex_loop(ring, [](const struct tarvex_pkthdr*, const u_char*, const u_char*) { callbacks++; }, nullptr, 0);
  EXPECT_EQ(callbacks, 1);
}

/* ---- order of the receive steps ------------------------------------------------------------- */

// tarvex_recv and tarvex_loop run the same steps on each packet: trailer, user-space filter, flow
// table, reflector. Each case is built so that any other order leaves a different trace: what the
// flow table, the reflector and the caller saw, with the length and second each of them got.
std::vector<std::string> g_steps;

void note_step(const char* step, uint32_t len, long sec) {
  char text[64];
  snprintf(text, sizeof text, "%s %u@%ld", step, len, sec);
  g_steps.push_back(text);
}

struct StepOrderCase {
  const char* name;
  uint32_t flags;
  std::vector<frames::Bytes> frames;
  const char* filter;
  uint8_t flow_action;  // the flow table's default action
  std::vector<std::string> steps;
};

const std::vector<StepOrderCase>& step_order_cases() {
  static const uint64_t key_ns = 1700000000ull * 1000000000ull;
  static const std::vector<StepOrderCase> cases = {
      // The filter accepts only the stripped length, and every later step gets the trailer's time.
      {"trailer before the filter, the flow table and the reflector", TARVEX_OPEN_IXIA_TIMESTAMP,
       {frames::ixia(1700000000, 123456789, 100)}, "len <= 81", TARVEX_VELA_ACTION_FORWARD,
       {"vela 81@1699992800", "reflect 81@0", "deliver 81@1699992800"}},
      // An Arista key frame is no packet: no filter, table or reflector may see it.
      {"key frame stops at the trailer", TARVEX_OPEN_ARISTA_TIMESTAMP,
       {frames::arista_key(5000, key_ns), frames::arista_packet(6000)}, "ip", TARVEX_VELA_ACTION_FORWARD,
       {"vela 60@1700000000", "reflect 60@0", "deliver 60@1700000000"}},
      {"filter before the flow table", 0, {frames::udp(60)}, "arp", TARVEX_VELA_ACTION_FORWARD, {}},
      {"flow table before the reflector", 0, {frames::udp(60)}, "udp", TARVEX_VELA_ACTION_DISCARD, {"vela 60@0"}},
  };
  return cases;
}

class ReceiveStepOrder : public ::testing::TestWithParam<bool> {};  // true: tarvex_loop

TEST_P(ReceiveStepOrder, TrailerFilterFlowTableReflector) {
  const bool loop = GetParam();
  for (const StepOrderCase& c : step_order_cases()) {
    SCOPED_TRACE(c.name);
    TestHandle ring, reflector;
    ring->recv = serve_queue;
    ring->flags = c.flags;
    ring->ixia_timestamp_enabled = (c.flags & TARVEX_OPEN_IXIA_TIMESTAMP) ? 1 : 0;
    reflector->mode = send_only_mode;
    reflector->send = [](tarvex*, char*, u_int len, uint8_t) {
      note_step("reflect", len, 0);
      return static_cast<int>(len);
    };
    ring->reflector_socket = reflector;
    ring->vela = tarvex_vela_create_table(0, 0, 0, 0, 0);
    ASSERT_NE(ring->vela, nullptr);
    tarvex_vela_set_default_action(ring->vela, c.flow_action);
    tarvex_vela_set_flow_packet_callback(
        ring->vela,
        [](const uint8_t*, const tarvex_vela_packet_metadata* m, tarvex_vela_flow*, void*) {
          note_step("vela", m->hdr->len, static_cast<long>(m->hdr->ts.tv_sec));
        },
        nullptr);
    std::string filter = c.filter;
    ASSERT_EQ(tarvex_set_bpf_filter(ring, filter.data()), 0);

    g_steps.clear();
    serve(c.frames);
    if (loop) {
      tarvex_loop(ring, [](const struct tarvex_pkthdr* h, const u_char*, const u_char*) {
        note_step("deliver", h->len, static_cast<long>(h->ts.tv_sec));
      }, nullptr, 0);
    } else {
      std::vector<u_char> caller(256);
      u_char* buf = caller.data();
      struct tarvex_pkthdr hdr;
      while (tarvex_recv(ring, &buf, 256, &hdr, 0) > 0) note_step("deliver", hdr.len, static_cast<long>(hdr.ts.tv_sec));
    }
    EXPECT_EQ(g_steps, c.steps);
    tarvex_vela_destroy_table(ring->vela);
    ring->vela = nullptr;
    ring->reflector_socket = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ReceiveStepOrder, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "loop" : "recv"); });

/* ---- user-space BPF ------------------------------------------------------------------------- */

constexpr int kNoOp = 1000;
int g_backend_filter_result;
int g_backend_filter_calls;

struct BpfCase {
  const char* name;
  bool force_userspace;
  int backend_result;  // kNoOp: the back end has no set_bpf_filter
  const char* filter;
  int expected;
  bool userspace;      // the core filters in user space afterwards
  int backend_calls;
};

const BpfCase kBpfCases[] = {
    {"back end applies the filter", false, 0, "udp", 0, false, 1},
    {"back end cannot apply it", false, -1, "udp", 0, true, 1},
    {"back end answers above 0", false, 1, "udp", 0, true, 1},
    {"back end rejects it as invalid", false, -2, "udp", -2, false, 1},
    {"back end without the operation", false, kNoOp, "udp", 0, true, 0},
    {"user space forced at open", true, 0, "udp", 0, true, 0},
    {"filter text that does not compile", false, kNoOp, "udp and and", -2, false, 0},
};

TEST(UserspaceBpf, FallbackChain) {
  for (const BpfCase& c : kBpfCases) {
    SCOPED_TRACE(c.name);
    TestHandle ring;
    ring->recv = serve_queue;
    ring->force_userspace_bpf = c.force_userspace;
    g_backend_filter_result = c.backend_result;
    g_backend_filter_calls = 0;
    if (c.backend_result != kNoOp)
      ring->set_bpf_filter = [](tarvex*, char*) {
        g_backend_filter_calls++;
        return g_backend_filter_result;
      };
    std::string text = c.filter;
    EXPECT_EQ(tarvex_set_bpf_filter(ring, text.data()), c.expected);
    EXPECT_EQ(g_backend_filter_calls, c.backend_calls);
    EXPECT_EQ(ring->userspace_bpf != 0, c.userspace);
    if (!c.userspace) {
      EXPECT_EQ(ring->userspace_bpf_filter.bf_insns, nullptr) << "nothing may be compiled";
    }

    std::vector<u_char> caller(128);
    u_char* buf = caller.data();
    struct tarvex_pkthdr hdr;
    serve({frames::arp(), frames::udp()});
    ASSERT_EQ(tarvex_recv(ring, &buf, 128, &hdr, 0), 1);
    EXPECT_EQ(g_next, c.userspace ? 2u : 1u) << "the ARP frame is dropped only by a user-space filter";
  }
}

TEST(UserspaceBpf, BackEndTakingOverDropsTheUserspaceProgram) {
  TestHandle ring;
  ring->set_bpf_filter = [](tarvex*, char*) { return g_backend_filter_result; };
  char udp[] = "udp", arp[] = "arp";
  g_backend_filter_result = -1;
  ASSERT_EQ(tarvex_set_bpf_filter(ring, udp), 0);
  ASSERT_TRUE(ring->userspace_bpf);
  g_backend_filter_result = 0;
  ASSERT_EQ(tarvex_set_bpf_filter(ring, arp), 0);
  EXPECT_FALSE(ring->userspace_bpf) << "an old user-space program would drop what the new filter passes";
}

TEST(UserspaceBpf, RemoveDropsTheUserspaceProgram) {
  TestHandle ring;
  ring->set_bpf_filter = [](tarvex*, char*) { return -1; };
  ring->remove_bpf_filter = [](tarvex* h) { return record(h, "remove_bpf_filter"); };
  char udp[] = "udp";
  ASSERT_EQ(tarvex_set_bpf_filter(ring, udp), 0);
  reset_record();
  EXPECT_EQ(tarvex_remove_bpf_filter(ring), kOpResult);
  EXPECT_FALSE(ring->userspace_bpf);

  ring->remove_bpf_filter = nullptr;
  ASSERT_EQ(tarvex_set_bpf_filter(ring, udp), 0);
  EXPECT_EQ(tarvex_remove_bpf_filter(ring), 0);
  EXPECT_FALSE(ring->userspace_bpf);
  EXPECT_EQ(tarvex_remove_bpf_filter(ring), TARVEX_ERR_UNSUPPORTED);
}

TEST(UserspaceBpf, TxBpfDropsNonMatchingSends) {
  struct Case {
    const char* name;
    uint32_t flags;
    frames::Bytes frame;
    int expected;
    const char* recorded;
  };
  const Case cases[] = {
      {"non-matching frame with TX_BPF", TARVEX_OPEN_TX_BPF, frames::arp(), 0, ""},
      {"matching frame with TX_BPF", TARVEX_OPEN_TX_BPF, frames::udp(), kOpResult, "send(60)"},
      {"non-matching frame without TX_BPF", 0, frames::arp(), kOpResult, "send(60)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHandle ring;
    install_all_fakes(ring);
    ring->flags = c.flags;
    ring->force_userspace_bpf = 1;
    char udp[] = "udp";
    ASSERT_EQ(tarvex_set_bpf_filter(ring, udp), 0);
    reset_record();
    frames::Bytes f = c.frame;
    EXPECT_EQ(tarvex_send(ring, reinterpret_cast<char*>(f.data()), static_cast<u_int>(f.size()), 0), c.expected);
    EXPECT_EQ(g_record, c.recorded);
  }
}

/* ---- reentrant handles ---------------------------------------------------------------------- */

constexpr uint32_t kSequenceLength = 20000;
uint32_t g_sequence_next;  // guarded by the handle's rx_lock

// Like every back end on a reentrant handle: one receive attempt under rx_lock.
int serve_sequence(tarvex* h, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr, uint8_t) {
  static const frames::Bytes tmpl = frames::udp(60);
  pthread_rwlock_wrlock(&h->rx_lock);
  int rc = 0;
  if (g_sequence_next < kSequenceLength) {
    uint32_t seq = g_sequence_next++;
    memset(hdr, 0, sizeof *hdr);
    hdr->caplen = hdr->len = static_cast<uint32_t>(tmpl.size());
    memcpy(*buffer, tmpl.data(), std::min<size_t>(buffer_len, tmpl.size()));
    memcpy(*buffer + 42, &seq, sizeof seq);
    rc = 1;
  }
  pthread_rwlock_unlock(&h->rx_lock);
  return rc;
}

TEST(Reentrant, TwoReceiversGetEachFrameExactlyOnce) {
  TestHandle ring(true);
  ring->recv = serve_sequence;
  g_sequence_next = 0;
  char udp[] = "udp";
  ASSERT_EQ(tarvex_set_bpf_filter(ring, udp), 0);

  // Both receivers and the thread replacing the user-space program start together, and the
  // program keeps being replaced until both receivers have drained the sequence.
  std::atomic<bool> receiving{true};
  std::atomic<int> ready{0};
  auto start_together = [&] {
    ready++;
    while (ready.load() < 3) {
    }
  };
  auto receiver = [&](std::vector<uint32_t>* got) {
    start_together();
    u_char frame[128];
    u_char* buf = frame;
    struct tarvex_pkthdr hdr;
    while (tarvex_recv(ring, &buf, sizeof frame, &hdr, 0) > 0) {
      uint32_t seq;
      memcpy(&seq, buf + 42, sizeof seq);
      got->push_back(seq);
    }
  };
  std::thread refilter([&] {
    char a[] = "udp", b[] = "ip";
    start_together();
    for (int i = 0; receiving.load(); i++) tarvex_set_bpf_filter(ring, (i & 1) ? a : b);
  });
  std::vector<uint32_t> first, second;
  std::thread t1(receiver, &first), t2(receiver, &second);
  t1.join();
  t2.join();
  receiving = false;
  refilter.join();

  std::vector<uint32_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kSequenceLength);
  for (uint32_t i = 0; i < kSequenceLength; i++) {
    ASSERT_EQ(all[i], i) << "frame " << i << " lost or doubled";
  }
}

std::atomic<int> g_sends_in_flight;
std::atomic<int> g_overlapping_sends;
std::atomic<int> g_sends;

TEST(Reentrant, SendsNeverOverlap) {
  TestHandle ring(true);
  g_sends_in_flight = 0;
  g_overlapping_sends = 0;
  g_sends = 0;
  ring->send = [](tarvex*, char*, u_int len, uint8_t) {
    if (g_sends_in_flight.fetch_add(1) != 0) g_overlapping_sends++;
    // give an unguarded second sender the chance to walk in
    std::this_thread::yield();
    g_sends++;
    g_sends_in_flight.fetch_sub(1);
    return static_cast<int>(len);
  };
  std::atomic<int> ready{0};
  auto sender = [&] {
    ready++;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 5000; i++) tarvex_send(ring, g_frame, 60, 0);
  };
  std::thread t1(sender), t2(sender);
  t1.join();
  t2.join();
  EXPECT_EQ(g_sends.load(), 10000);
  EXPECT_EQ(g_overlapping_sends.load(), 0) << "tx_lock must serialise the back end's send";
}

}  // namespace

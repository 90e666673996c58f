// The timeline back end: its open, its operations, and the filter call that turns a range text into
// a timeline extraction.
#include "timeline_backend.h"

#include <linux/if_ether.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <tvx/bytes.h>

#include "kport.h"
#include "tarvex_backend.h"
#include "tarvex_mod.h"

namespace {

constexpr int kFilterFailed = -2;  // never -1: the core must not fall back to user-space filtering
constexpr size_t kMaxDateText = 63;

tarvex_timeline_priv* priv_of(tarvex* ring) { return static_cast<tarvex_timeline_priv*>(ring->priv_data); }

int set_option(tarvex* ring, int option, const void* value, socklen_t length) {
  return tvx::kport().setsockopt(ring->fd, 0, option, value, length);
}

// Releases the extraction, the tree and the program, leaving the record without any.
void release_selection(tarvex_timeline_priv* p) {
  if (p->extract != nullptr) timeline_extract_close(p->extract);
  p->extract = nullptr;
  fexa_free(p->tree);
  p->tree = nullptr;
  if (p->bpf.bf_insns != nullptr) pcap_freecode(&p->bpf);
  p->bpf = {};
}

// ---- the range text ------------------------------------------------------------------------

// One date text: at most 63 characters, double quotes read as blanks, "%Y-%m-%d %H:%M:%S" in local
// time (what follows the date is ignored).
bool parse_date(const char* first, const char* last, time_t* out) {
  const size_t length = static_cast<size_t>(last - first);
  if (length > kMaxDateText) return false;
  char text[kMaxDateText + 1];
  std::memcpy(text, first, length);
  text[length] = '\0';
  std::replace(text, text + length, '"', ' ');
  tm t{};
  if (strptime(text, "%Y-%m-%d %H:%M:%S", &t) == nullptr) return false;
  t.tm_isdst = -1;  // daylight saving as the system decides for that date
  *out = mktime(&t);
  return true;
}

struct RangeText {
  time_t begin = 0, end = 0;
  const char* filter = "";
};

// "start <begin> end <end>" or "start <begin> and end <end>[ and <filter>]".
bool parse_range(const char* text, RangeText* out) {
  if (text == nullptr || strncasecmp(text, "start ", 6) != 0) return false;
  const char* begin_text = text + 6;
  const char* begin_last;
  const char* end_keyword;
  if (const char* conjunction = strcasestr(begin_text, " and ")) {
    begin_last = conjunction;
    // " and end ": the blank after "and" is the one before "end".
    end_keyword = strcasestr(conjunction + 4, " end ");
  } else {
    end_keyword = strcasestr(begin_text, " end ");
    begin_last = end_keyword;
  }
  if (end_keyword == nullptr) return false;
  const char* end_text = end_keyword + 5;
  const char* end_last = end_text + std::strlen(end_text);
  if (const char* conjunction = strcasestr(end_text, " and ")) {
    end_last = conjunction;
    out->filter = conjunction + 5;
  }
  return parse_date(begin_text, begin_last, &out->begin) && parse_date(end_text, end_last, &out->end);
}

bool blank(const char* text) { return text[std::strspn(text, " \t\r\n\f\v")] == '\0'; }

// A refused filter: errno EINVAL and one line on standard error that says why, since the caller
// learns only that the call failed.
void refuse(tarvex* ring, const char* why, const char* filter) {
  if (filter != nullptr)
    std::fprintf(stderr, "timeline:%s: filter \"%s\" %s\n", ring->device_name, filter, why);
  else
    std::fprintf(stderr, "timeline:%s: %s\n", ring->device_name, why);
  errno = EINVAL;
}

// The tree and program of the filter part. false, with the reason said, when the index files
// cannot serve the filter, or when its program cannot be compiled though only the program can test
// it (a MAC address).
bool prepare_filter(tarvex* ring, const char* filter, tarvex_timeline_priv* p) {
  p->tree = fexa_parse(filter, nullptr);
  if (p->tree == nullptr) {
    refuse(ring, "is no valid filter expression", filter);
    return false;
  }
  int level = 0;
  const int served = bpf_parser_check_index_filter_constraints(p->tree, &level);
  if (served == 0) {
    refuse(ring, "cannot be matched against the index files", filter);
    return false;
  }
  const bool required = served == 1 && level == INDEX_LEVEL_MAC;
  // The extraction tries the index bitmaps only on a tree whose level asks for them.
  p->tree->compatibility_level = level;

  // A capture length of 0 would make the program accept no packet at all.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, ring->caplen > 0 ? static_cast<int>(ring->caplen) : 65535);
  std::string compile_error = "libpcap has no handle to compile it";
  if (dead == nullptr || pcap_compile(dead, &p->bpf, filter, 0, 0) != 0 || p->bpf.bf_len == 0) {
    if (dead != nullptr) compile_error = pcap_geterr(dead);
    if (p->bpf.bf_insns != nullptr) pcap_freecode(&p->bpf);
    p->bpf = {};
  }
  if (dead != nullptr) pcap_close(dead);
  if (required && p->bpf.bf_len == 0) {
    refuse(ring, ("needs a packet program, which libpcap cannot compile: " + compile_error).c_str(), filter);
    return false;
  }
  // Index records carry no MAC addresses and only the last 32 bits of IPv6 addresses.
  fexa_toggle_mac_match(p->tree, 0);
  fexa_toggle_ipv6_l32_match(p->tree, 1);
  return true;
}

// ---- operations ----------------------------------------------------------------------------

void timeline_close(tarvex* ring) {
  if (tarvex_timeline_priv* p = priv_of(ring)) {
    release_selection(p);
    std::free(p);
    ring->priv_data = nullptr;
  }
  if (ring->fd >= 0) tvx::kport().close(ring->fd);
  ring->fd = -1;
}

int timeline_stats(tarvex* ring, tarvex_stat* stats) {
  stats->recv = priv_of(ring)->returned;
  stats->drop = 0;
  return 0;
}

struct ReceiveLock {
  tarvex* ring;
  explicit ReceiveLock(tarvex* r) : ring(r) {
    if (ring->reentrant) pthread_rwlock_wrlock(&ring->rx_lock);
  }
  ~ReceiveLock() {
    if (ring->reentrant) pthread_rwlock_unlock(&ring->rx_lock);
  }
};

int timeline_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr, uint8_t) {
  tarvex_timeline_priv* p = priv_of(ring);
  if (p->extract == nullptr) return -1;
  ReceiveLock lock(ring);
  const zpak_record_header* record;
  const uint8_t* data;
  // A packet of captured length 0 comes back as 0 with its record; only the end has none.
  if (timeline_extract_next(p->extract, &record, &data, nullptr) <= 0 && record == nullptr) return -1;

  // The dump file's own magic tells the byte order and precision of its records.
  const uint32_t magic = tvx::load_host<uint32_t>(timeline_extract_header(p->extract));
  const bool swapped = zpak_pcap_magic_swapped(magic), nanosecond = zpak_pcap_magic_nanosecond(magic);
  auto field = [swapped](uint32_t v) { return swapped ? __builtin_bswap32(v) : v; };
  const uint32_t seconds = field(record->ts_sec), fraction = field(record->ts_frac);
  uint32_t caplen = field(record->caplen);

  hdr->ts.tv_sec = seconds;
  hdr->ts.tv_usec = nanosecond ? fraction / 1000 : fraction;
  hdr->len = field(record->len);
  hdr->extended_hdr.timestamp_ns = nanosecond ? uint64_t{seconds} * 1000000000u + fraction : 0;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.if_index = 0;
  hdr->extended_hdr.parsed_pkt.offset.l3_offset = 0;  // not parsed yet
  if (buffer_len > 0) {
    caplen = std::min<uint32_t>(caplen, buffer_len);
    std::memcpy(*buffer, data, caplen);
  } else {
    *buffer = const_cast<u_char*>(data);
  }
  hdr->caplen = caplen;
  p->returned++;
  return 1;
}

int timeline_set_poll_watermark(tarvex*, uint16_t) { return 0; }
int timeline_set_poll_duration(tarvex*, u_int) { return 0; }
int timeline_poll(tarvex*, u_int) { return 1; }  // a packet, or the end of the range, is always at hand

int timeline_set_socket_mode(tarvex* ring, socket_mode mode) {
  if (mode == send_only_mode) return -1;
  if (ring->fd < 0) return 0;
  const uint32_t value = mode;
  return set_option(ring, TARVEX_OPT_SOCKET_MODE, &value, sizeof value);
}

int timeline_set_direction(tarvex* ring, packet_direction direction) {
  if (ring->fd < 0) return -1;
  const uint32_t value = direction;
  return set_option(ring, TARVEX_OPT_DIRECTION, &value, sizeof value);
}

int timeline_enable_ring(tarvex* ring) {
  if (ring->enabled) return 0;
  ring->enabled = 1;
  if (ring->fd < 0) return 0;
  const uint8_t value = 0;
  return set_option(ring, TARVEX_OPT_ACTIVATE_RING, &value, sizeof value);
}

int timeline_get_bound_device_ifindex(tarvex*, int* if_index) {
  *if_index = 0;
  return 0;
}

uint32_t timeline_get_interface_speed(tarvex*) { return 0; }

// Every failure leaves the handle without extraction, so that a receive returns -1 and close
// releases nothing twice. A later call replaces the range of an earlier one.
int timeline_set_bpf_filter(tarvex* ring, char* text) {
  tarvex_timeline_priv* p = priv_of(ring);
  release_selection(p);
  RangeText range;
  if (!parse_range(text, &range)) {
    refuse(ring,
           "the filter must begin with a time range: \"start YYYY-MM-DD HH:MM:SS and end YYYY-MM-DD HH:MM:SS\", "
           "then \"and <filter>\" if packets are to be selected",
           nullptr);
    return kFilterFailed;
  }
  if (!blank(range.filter) && !prepare_filter(ring, range.filter, p)) {
    release_selection(p);
    errno = EINVAL;
    return kFilterFailed;
  }
  p->begin = range.begin;
  p->end = range.end;
  bpf_program* program = p->bpf.bf_len > 0 ? &p->bpf : nullptr;
  // The program confirms every packet the index selects: digests can only over-approximate.
  p->extract = timeline_extract_open(ring->device_name, p->begin, p->end, p->tree, program, program != nullptr);
  if (p->extract == nullptr) {
    // The dump directory's own reason (missing, unreadable, a name too long) stays in errno.
    const int saved = errno != 0 ? errno : EINVAL;
    std::fprintf(stderr, "timeline:%s: %s\n", ring->device_name, std::strerror(saved));
    release_selection(p);
    errno = saved;
    return kFilterFailed;
  }
  return 0;
}

// Application name, statistics and bound device name act on the socket as on a kernel-ring
// handle's; every operation not named here stays empty, so the core's defaults or -7 apply.
constexpr tarvex_ops kTimelineOps = {
    .close = timeline_close,
    .stats = timeline_stats,
    .recv = timeline_recv,
    .set_poll_watermark = timeline_set_poll_watermark,
    .set_poll_duration = timeline_set_poll_duration,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .set_direction = timeline_set_direction,
    .set_socket_mode = timeline_set_socket_mode,
    .poll = timeline_poll,
    .get_bound_device_ifindex = timeline_get_bound_device_ifindex,
    .enable_ring = timeline_enable_ring,
    .set_bpf_filter = timeline_set_bpf_filter,
    .set_bound_dev_name = tarvex_mod_set_bound_dev_name,
    .get_interface_speed = timeline_get_interface_speed,
};

}  // namespace

extern "C" int tarvex_timeline_open(tarvex* ring) {
  tarvex_install_ops(ring, &kTimelineOps);
  // The socket lets the kernel module list the handle and carries its name and statistics; the
  // back end works without it.
  ring->fd = tvx::kport().socket();
  ring->priv_data = std::calloc(1, sizeof(tarvex_timeline_priv));
  if (ring->priv_data == nullptr) {
    // The core frees a handle whose open failed without calling its close operation.
    if (ring->fd >= 0) tvx::kport().close(ring->fd);
    ring->fd = -1;
    return -1;
  }
  return 0;
}

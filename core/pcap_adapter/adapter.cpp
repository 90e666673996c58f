// The libpcap adapter: libpcap's Linux live capture steps, when the capture runs over a tarvex
// capture handle (the capture's `ring`). libpcap calls in here from the places its patch marks
// (pcap-tarvex.h); the added pcap_ calls are at the end.
#include "config.h"

#define restrict __restrict
extern "C" {
#include "pcap-int.h"
}
#undef restrict

#include <linux/filter.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kport.h"
#include "pcap-tarvex.h"
#include "pcap_tarvex.h"
#include "settings.h"
#include "tarvex_backend.h"
#include "tarvex.h"

namespace {

using namespace tvx::pcap_adapter;

// libpcap hands the ring's packet header to its callbacks as its own: the first 24 bytes agree.
static_assert(offsetof(struct tarvex_pkthdr, ts) == offsetof(struct pcap_pkthdr, ts));
static_assert(offsetof(struct tarvex_pkthdr, caplen) == offsetof(struct pcap_pkthdr, caplen));
static_assert(offsetof(struct tarvex_pkthdr, len) == offsetof(struct pcap_pkthdr, len));
static_assert(sizeof(struct pcap_pkthdr) == 24);
// libpcap's and the framework's directions are numbered alike.
static_assert(int(PCAP_D_INOUT) == int(rx_and_tx_direction) && int(PCAP_D_IN) == int(rx_only_direction) &&
              int(PCAP_D_OUT) == int(tx_only_direction));

// Written at each activation that sets PCAP_TARVEX_ACTIVE_POLL; read by every read step.
std::atomic<uint8_t> active_poll{0};

// With a read timeout of 0 a blocking read waits for a packet however long it takes; it waits in
// slices of this length so that a break from another thread or a signal handler is seen.
constexpr u_int kUnboundedWaitSliceMs = 100;

constexpr int kRingLinkOffset = 2;

// Takes libpcap's break flag: true (and cleared) when a break was asked for.
bool take_break(pcap_t* p) {
  if (!p->break_loop) return false;
  p->break_loop = 0;
  return true;
}

void set_error(pcap_t* p, int errnum, const char* what, int result) {
  if (errnum != 0)
    pcap_fmt_errmsg_for_errno(p->errbuf, PCAP_ERRBUF_SIZE, errnum, "%s failed (%d)", what, result);
  else
    snprintf(p->errbuf, PCAP_ERRBUF_SIZE, "%s failed (%d)", what, result);
}

void enable_ring(tarvex* ring) {
  if (!ring->enabled) tarvex_enable_ring(ring);
}

// What the timestamp of a packet reads as, for the capture's precision.
void stamp(pcap_t* p, struct tarvex_pkthdr* hdr) {
  if (p->opt.tstamp_precision == PCAP_TSTAMP_PRECISION_NANO) {
    const uint64_t ns = hdr->extended_hdr.timestamp_ns;
    if (ns != 0) {
      hdr->ts.tv_sec = time_t(ns / 1000000000u);
      hdr->ts.tv_usec = suseconds_t(ns % 1000000000u);
    } else if (hdr->ts.tv_sec != 0) {
      hdr->ts.tv_usec = hdr->ts.tv_usec * 1000;
    } else {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      hdr->ts.tv_sec = now.tv_sec;
      hdr->ts.tv_usec = suseconds_t(now.tv_nsec);
    }
  } else if (hdr->ts.tv_sec == 0) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    hdr->ts = now;
  }
}

// ---- filters ------------------------------------------------------------------------------

void forget_program(struct bpf_program* prog) {
  free(prog->bf_insns);
  prog->bf_insns = nullptr;
  prog->bf_len = 0;
}

bool same_program(const struct bpf_program& a, const struct bpf_program& b) {
  return a.bf_insns && b.bf_insns && a.bf_len == b.bf_len &&
         std::memcmp(a.bf_insns, b.bf_insns, a.bf_len * sizeof(struct bpf_insn)) == 0;
}

// A copy the adapter owns; false when memory is short.
bool copy_program(struct bpf_program* to, const struct bpf_program& from) {
  forget_program(to);
  if (!from.bf_insns || from.bf_len == 0) return true;
  auto* insns = static_cast<struct bpf_insn*>(malloc(from.bf_len * sizeof(struct bpf_insn)));
  if (!insns) return false;
  std::memcpy(insns, from.bf_insns, from.bf_len * sizeof(struct bpf_insn));
  to->bf_insns = insns;
  to->bf_len = from.bf_len;
  return true;
}

// The text libpcap compiles out of a filter that begins with a time range for the timeline back end:
// "start <begin> and end <end> and host 10.0.0.1" compiles "host 10.0.0.1". The " and " that ends the
// range is looked for from the character before " end " on, so that " and end" itself is passed by.
const char* without_time_range(const char* text) {
  const char* start = strstr(text, "start ");
  if (!start) return text;
  const char* end = strstr(start + strlen("start "), " end ");
  if (!end) return text;
  const char* and_ = strstr(end - 1, " and ");
  return and_ ? and_ + strlen(" and ") : text + strlen(text);
}

// Every packet accepted whole: what a capture whose filter the timeline back end applies is given.
bool fill_accept_all(pcap_t* p, struct bpf_program* program) {
  auto* insn = static_cast<struct bpf_insn*>(calloc(1, sizeof(struct bpf_insn)));
  if (!insn) return false;
  insn->code = BPF_RET | BPF_K;
  insn->k = bpf_u_int32(p->snapshot > 0 ? p->snapshot : MAXIMUM_SNAPLEN);
  program->bf_insns = insn;
  program->bf_len = 1;
  return true;
}

int kernel_filter(tarvex* ring, const struct sock_fprog* prog) {
  return tvx::kport().setsockopt(ring->fd, 0, TARVEX_OPT_ATTACH_FILTER, prog, sizeof(*prog));
}

int remove_kernel_filter(tarvex* ring) {
  int zero = 0;
  int rc = tvx::kport().setsockopt(ring->fd, 0, TARVEX_OPT_DETACH_FILTER, &zero, sizeof(zero));
  // No filter there to remove is no failure.
  if (rc == -1 && (errno == ENOENT || errno == ENONET)) return 0;
  return rc;
}

// The program may go to the kernel on the ring's socket: not for a zero-copy device, a handle that
// keeps its filters in user space, or one bound to no interface whose index could be read.
bool kernel_may_filter(tarvex* ring) {
  if (ring->kiro_device || ring->force_userspace_bpf || ring->fd < 0) return false;
  int ifindex = 0;
  return tarvex_get_bound_device_ifindex(ring, &ifindex) == 0 && ifindex > 0;
}

// Installs the program that libpcap already holds in p->fcode on the ring's socket, the way libpcap
// does on its own socket: a reject-all filter first, so that the packets already waiting, which
// the old filter let through, can be dropped before the new filter takes over.
int install_kernel_filter(pcap_t* p) {
  tarvex* ring = p->ring;
  if (p->fcode.bf_len > USHRT_MAX) {
    fprintf(stderr, "Warning: Filter too complex for kernel\n");
    return 0;
  }
  static struct sock_filter reject_all = BPF_STMT(BPF_RET | BPF_K, 0);
  const struct sock_fprog total = {1, &reject_all};
  const bool total_on = kernel_filter(ring, &total) == 0;
  if (total_on && ring->enabled) {
    u_char* data = nullptr;
    struct tarvex_pkthdr hdr;
    while (tarvex_recv(ring, &data, 0, &hdr, 0) > 0) {
    }
  }
  const struct sock_fprog prog = {uint16_t(p->fcode.bf_len), reinterpret_cast<struct sock_filter*>(p->fcode.bf_insns)};
  if (kernel_filter(ring, &prog) == 0) {
    p->ring_filter_in_userland = 0;
    return 0;
  }
  if (errno != ENOPROTOOPT && errno != EOPNOTSUPP) fprintf(stderr, "Warning: Kernel filter failed: %s\n", strerror(errno));
  if (total_on && remove_kernel_filter(ring) == -1) {
    pcap_fmt_errmsg_for_errno(p->errbuf, PCAP_ERRBUF_SIZE, errno, "can't remove kernel total filter");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int pcap_tarvex_activate(pcap_t* p) {
  EnvSettings env = read_env_settings();
  if (env.no_tarvex || tvx::libpcap_own_socket_depth > 0) return 0;
  tvx::LibpcapOwnSocket scope;

  uint32_t flags = TARVEX_OPEN_TIMESTAMP | env.open_flags;
  if (p->opt.promisc) flags |= TARVEX_OPEN_PROMISC;
  if (p->opt.tstamp_precision == PCAP_TSTAMP_PRECISION_NANO) flags |= TARVEX_OPEN_HW_TIMESTAMP;
  if (env.active_poll) active_poll.store(*env.active_poll, std::memory_order_relaxed);

  const Redirect redirect = read_redirect_file(p->opt.device);
  tarvex* ring = nullptr;
  if (redirect.interface) {
    ring = tarvex_open(redirect.interface->c_str(), u_int(p->snapshot), flags);
  } else {
    std::string name = p->opt.device;
    if (redirect.path) {
      p->timeline_path = strdup(redirect.path->c_str());
      if (!p->timeline_path) return 0;
      name = std::string("timeline:") + p->timeline_path;
    }
    ring = tarvex_open(name.c_str(), u_int(p->snapshot), flags);
    // A dump that cannot be opened leaves the packet socket, whose filters libpcap compiles.
    if (!ring) {
      free(p->timeline_path);
      p->timeline_path = nullptr;
    }
  }
  if (!ring) return 0;

  p->ring = ring;
  if (env.recv_only) tarvex_set_socket_mode(ring, recv_only_mode);
  if (env.cluster_id != 0) tarvex_set_cluster(ring, env.cluster_id, env.cluster);
  if (!env.appname.empty()) tarvex_set_application_name(ring, env.appname.data());
  if (env.rss_rehash) tarvex_enable_rss_rehash(ring);
  tarvex_set_poll_watermark(ring, 1);
  p->always_sync = env.always_sync;

  p->linktype = DLT_EN10MB;
  p->offset = kRingLinkOffset;
  p->fd = ring->fd;
  p->bufsize = p->snapshot;
  p->selectable_fd = tarvex_get_selectable_fd(ring);
  return 1;
}

int pcap_read_tarvex(pcap_t* p, int max_packets, pcap_handler callback, u_char* user) {
  tarvex* ring = p->ring;
  const int timeout = p->opt.timeout;
  const bool blocking = active_poll.load(std::memory_order_relaxed) == 0 && !p->getnonblock_op(p);

  enable_ring(ring);
  if (take_break(p)) return PCAP_ERROR_BREAK;

  int delivered = 0;
  for (;;) {
    u_char* data = nullptr;
    alignas(struct pcap_pkthdr) struct tarvex_pkthdr hdr;
    const int rc = tarvex_recv(ring, &data, 0, &hdr, 0);
    if (rc == 0) {
      if (!blocking) return delivered;
      // Without a timeout the call waits for its first packet, not for more once it has some.
      if (timeout == 0 && delivered > 0) return delivered;
      errno = 0;
      const int ready = tarvex_poll(ring, timeout > 0 ? u_int(timeout) : kUnboundedWaitSliceMs);
      if (ready == 0 && timeout > 0) return delivered;
      if (ready < 0) {
        if (errno == EINTR) return delivered;
        set_error(p, errno, "tarvex_poll", ready);
        return PCAP_ERROR;
      }
      if (take_break(p)) return PCAP_ERROR_BREAK;
      continue;
    }
    if (rc < 0) {
      if (blocking && (errno == EINTR || errno == ENETDOWN)) {
        if (take_break(p)) return PCAP_ERROR_BREAK;
        continue;
      }
      set_error(p, errno, "tarvex_recv", rc);
      return PCAP_ERROR;
    }

    if (hdr.caplen > bpf_u_int32(p->snapshot)) hdr.caplen = bpf_u_int32(p->snapshot);
    stamp(p, &hdr);
    if (p->always_sync) tarvex_sync_indexes_with_kernel(ring);
    if (p->ring_filter_in_userland && p->fcode.bf_insns && pcap_filter(p->fcode.bf_insns, data, hdr.len, hdr.caplen) == 0)
      return delivered;
    // hdr is aligned for libpcap's header, whose 24 bytes begin it; the rest stays for callers
    // that know the ring's header.
    const auto* header_bytes = reinterpret_cast<const unsigned char*>(&hdr);
    callback(user, reinterpret_cast<const struct pcap_pkthdr*>(header_bytes), data);
    ++delivered;
    if (max_packets <= 0 || delivered >= max_packets) return delivered;
    if (take_break(p)) return PCAP_ERROR_BREAK;
  }
}

int pcap_tarvex_compile(pcap_t* p, struct bpf_program* program, const char** text) {
  // Every other capture (the dead ones that compile filters for the core among them) compiles as
  // libpcap always did.
  if (!p->ring && !p->timeline_path) return 0;
  const char* whole = *text ? *text : "";
  *text = without_time_range(whole);

  char* copy = strdup(whole);
  if (!copy) {
    pcap_fmt_errmsg_for_errno(p->errbuf, PCAP_ERRBUF_SIZE, errno, "strdup");
    return -1;
  }
  free(p->filter_text);
  p->filter_text = copy;
  forget_program(&p->ring_filter_program);
  if (!p->timeline_path) return 0;

  // The timeline back end applies the text itself; the caller still gets a program of its own to
  // install and free.
  if (!fill_accept_all(p, program) || !copy_program(&p->ring_filter_program, *program)) {
    pcap_fmt_errmsg_for_errno(p->errbuf, PCAP_ERRBUF_SIZE, ENOMEM, "malloc");
    return -1;
  }
  return 1;
}

void pcap_tarvex_compiled(pcap_t* p, const struct bpf_program* program) {
  if (p->filter_text) copy_program(&p->ring_filter_program, *program);
}

int pcap_tarvex_setfilter(pcap_t* p, struct bpf_program* program) {
  tarvex* ring = p->ring;
  // The kept text goes to the handle only with the program it was compiled to; another program
  // (an earlier one, or one built by hand) is installed as it is.
  if (p->filter_text && *p->filter_text && same_program(p->ring_filter_program, *program)) {
    const int rc = tarvex_set_bpf_filter(ring, p->filter_text);
    if (rc != 0) {
      set_error(p, 0, "tarvex_set_bpf_filter", rc);
      return rc;
    }
    p->ring_filter_in_userland = 0;
    return 0;
  }

  if (install_bpf_program(p, program) < 0) return -1;
  p->ring_filter_in_userland = 1;
  if (!kernel_may_filter(ring)) return 0;
  if (install_kernel_filter(p) != 0) return -1;
  // Filtering here: a filter an earlier call left in the kernel would hide packets from this one.
  if (p->ring_filter_in_userland && remove_kernel_filter(ring) == -1) {
    pcap_fmt_errmsg_for_errno(p->errbuf, PCAP_ERRBUF_SIZE, errno, "can't remove kernel filter");
    return -1;
  }
  return 0;
}

int pcap_tarvex_inject(pcap_t* p, const void* buf, int size) {
  tarvex* ring = p->ring;
  enable_ring(ring);
  errno = 0;
  const int rc = tarvex_send(ring, static_cast<char*>(const_cast<void*>(buf)), u_int(size), 1);
  if (rc >= 0) return rc;
  // libpcap's callers know -1 only: any refusal of the handle is a failure to them.
  set_error(p, errno, "send", rc);
  return PCAP_ERROR;
}

int pcap_tarvex_setdirection(pcap_t* p, pcap_direction_t d) {
  const int rc = tarvex_set_direction(p->ring, packet_direction(d));
  if (rc == 0)
    p->direction = d;
  else
    set_error(p, errno, "tarvex_set_direction", rc);
  return rc;
}

int pcap_tarvex_stats(pcap_t* p, struct pcap_stat* stats) {
  tarvex_stat st{};
  if (tarvex_stats(p->ring, &st) != 0) return -1;
  stats->ps_recv = u_int(st.recv + st.drop);
  stats->ps_drop = u_int(st.drop);
  return 0;
}

void pcap_tarvex_cleanup(pcap_t* p) {
  free(p->timeline_path);
  p->timeline_path = nullptr;
  free(p->filter_text);
  p->filter_text = nullptr;
  forget_program(&p->ring_filter_program);
  p->ring_filter_in_userland = 0;
  if (tarvex* ring = p->ring) {
    p->ring = nullptr;
    const bool shares_descriptor = p->fd == ring->fd;
    tarvex_close(ring);
    if (shares_descriptor) p->fd = -1;
    p->selectable_fd = -1;
  }
}

void pcap_tarvex_breakloop(pcap_t* p) { tarvex_breakloop(p->ring); }

void pcap_tarvex_selectable_fd(pcap_t* p) {
  p->always_sync = 1;
  enable_ring(p->ring);
}

// ---- calls libpcap gains --------------------------------------------------------------------

uint32_t pcap_get_tarvex_id(pcap_t* p) { return p && p->ring ? tarvex_get_ring_id(p->ring) : 0; }

int pcap_set_master_id(pcap_t* p, uint32_t master_id) { return tarvex_set_master_id(p ? p->ring : nullptr, master_id); }

int pcap_set_master(pcap_t* p, pcap_t* master) {
  if (!p || !p->ring || !master || !master->ring) return TARVEX_ERR_UNSUPPORTED;
  return tarvex_set_master(p->ring, master->ring);
}

int pcap_set_application_name(pcap_t* p, char* name) {
  return p && p->ring ? tarvex_set_application_name(p->ring, name) : 0;
}

int pcap_set_cluster(pcap_t* p, u_int cluster_id) {
  return p && p->ring ? tarvex_set_cluster(p->ring, cluster_id, cluster_type_from_env()) : 0;
}

int pcap_set_watermark(pcap_t* p, u_int watermark) {
  return p && p->ring ? tarvex_set_poll_watermark(p->ring, uint16_t(watermark)) : -1;
}

int pcap_set_poll_watermark_timeout(pcap_t* p, u_int timeout) {
  return p && p->ring ? tarvex_set_poll_watermark_timeout(p->ring, uint16_t(timeout)) : -1;
}

struct __tarvex* pcap_get_tarvex_handle(pcap_t* p) { return p ? p->ring : nullptr; }

}  // extern "C"

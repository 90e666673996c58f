// The pcap back end: a capture file or a live device read through libpcap's public interface, so
// that it works with the system's libpcap and with a build that carries the capture adapter.
//
// A live handle is put in libpcap's non-blocking mode: libpcap's own read may otherwise wait for
// ever on a quiet device (its ring wakes only for a block with packets in it), and neither a
// receive without wait nor the handle's break flag could end that wait. Waiting is done here, by
// polling libpcap's selectable descriptor for at most the time asked.
#include "tarvex_mod_pcap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kring/kring_socket.h"
#include "tarvex_backend.h"

using tvx::shared_load;
using tvx::kring::lock_rx;
using tvx::kring::unlock_rx;

namespace {

// How long a waiting receive on a live device waits for a packet.
constexpr u_int kReceiveWaitMs = 1000;
// libpcap's read timeout of a live device.
constexpr int kReadTimeoutMs = 1000;
// The netmask given to libpcap's filter compiler (it matters only to "ip broadcast").
constexpr bpf_u_int32 kFilterNetmask = 0xffffff00;

constexpr tarvex_ops tarvex_mod_pcap_ops = {
    .close = tarvex_mod_pcap_close,
    .stats = tarvex_mod_pcap_stats,
    .recv = tarvex_mod_pcap_recv,
    .set_poll_watermark = tarvex_mod_pcap_set_poll_watermark,
    .set_socket_mode = tarvex_mod_pcap_set_socket_mode,
    .poll = tarvex_mod_pcap_poll,
    .enable_ring = tarvex_mod_pcap_enable_ring,
    .set_bpf_filter = tarvex_mod_pcap_set_bpf_filter,
};

tarvex_pcap_priv* priv_of(tarvex* ring) { return static_cast<tarvex_pcap_priv*>(ring->priv_data); }

bool break_requested(tarvex* ring) { return shared_load(&ring->break_recv_loop) != 0; }

// Why a call failed, on standard error: the caller sees only errno or a return code.
void report(const char* name, const char* why) { std::fprintf(stderr, "pcap:%s: %s\n", name, why); }

// One receive attempt, with the receive lock of a reentrant handle held.
int receive_locked(tarvex* ring, tarvex_pcap_priv* priv, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                   uint8_t wait_for_incoming_packet) {
  if (break_requested(ring)) {
    errno = EINTR;
    return 0;
  }
  if (!priv->is_file && wait_for_incoming_packet) {
    const int ready = tarvex_mod_pcap_poll(ring, kReceiveWaitMs);
    if (ready <= 0) {
      if (break_requested(ring)) {
        errno = EINTR;
        return 0;
      }
      // A signal that cut the wait short is no failure of the capture: nothing came.
      if (ready == 0 || errno == EINTR) return 0;
      return -1;
    }
  }

  std::memset(hdr, 0, sizeof(*hdr));
  struct pcap_pkthdr* pkt_hdr = nullptr;
  const u_char* data = nullptr;
  // 1 packet, 0 nothing yet (live), -1 error, -2 end of the capture file: in both modes, so that a
  // copying reader learns of the end of a file too instead of waiting for ever for more.
  const int rc = pcap_next_ex(priv->pd, &pkt_hdr, &data);
  if (rc != 1) {
    // The caller sees only -1; libpcap knows why (a record cut short, a device gone).
    if (rc == -1) report(ring->device_name, pcap_geterr(priv->pd));
    return rc;
  }

  hdr->ts = pkt_hdr->ts;
  hdr->len = pkt_hdr->len;
  // A file may hold longer packets than the handle's capture length; no receive hands out more.
  uint32_t caplen = std::min<uint32_t>(pkt_hdr->caplen, ring->caplen);
  if (buffer_len == 0) {
    *buffer = const_cast<u_char*>(data);  // valid until the next receive
  } else {
    caplen = std::min<uint32_t>(caplen, buffer_len);
    std::memcpy(*buffer, data, caplen);
  }
  hdr->caplen = caplen;
  if (priv->is_file) __atomic_fetch_add(&priv->file_packets, 1, __ATOMIC_RELAXED);
  return 1;
}

// A capture file given by an existing path. Only a regular file is read: a FIFO or a device would
// block the open, or read something that is no file, and a directory holds no packets. It is
// opened without blocking and checked on the descriptor itself, so that a path swapped after the
// check cannot make the open wait.
pcap_t* open_file(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    const int saved = errno;
    report(path, std::strerror(saved));
    errno = saved;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "no regular file";
    char why[96];
    std::snprintf(why, sizeof why, "is %s, not a capture file", kind);
    report(path, why);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int saved = errno;
    report(path, std::strerror(saved));
    errno = saved;
    return nullptr;
  }
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    close(fd);
    report(path, "is no longer a regular file, not a capture file");
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = nullptr;
  if (fcntl(fd, F_SETFL, 0) != 0 || (f = fdopen(fd, "rb")) == nullptr) {
    const int saved = errno;
    close(fd);
    report(path, std::strerror(saved));
    errno = saved;
    return nullptr;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t* pd = pcap_fopen_offline(f, errbuf);  // owns the stream once it succeeded
  if (pd == nullptr) {
    fclose(f);
    // libpcap's own reason (a bad magic number, a short header...): the name is no device.
    report(path, errbuf);
    errno = EINVAL;
  }
  return pd;
}

// The name as libpcap takes it: an existing path is a capture file and nothing else, "-" is
// standard input, any other name a live device. A name with a slash is always a path, since no
// interface name holds one: a missing file is then "No such file or directory", not a device.
pcap_t* open_capture(const char* name, uint32_t caplen, uint8_t* is_file) {
  struct stat st;
  if (std::strcmp(name, "-") != 0 &&
      (std::strchr(name, '/') != nullptr || stat(name, &st) == 0 || errno != ENOENT)) {
    *is_file = 1;
    return open_file(name);
  }
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  if (std::strcmp(name, "-") == 0) {
    *is_file = 1;
    pcap_t* pd = pcap_open_offline(name, errbuf);
    if (pd == nullptr) {
      report(name, errbuf);
      errno = EINVAL;
    }
    return pd;
  }
  *is_file = 0;
  pcap_t* pd = pcap_open_live(name, int(caplen), 1, kReadTimeoutMs, errbuf);
  if (pd != nullptr && pcap_setnonblock(pd, 1, errbuf) != 0) {
    const int saved = errno;
    pcap_close(pd);
    errno = saved;
    return nullptr;
  }
  return pd;
}

// Every consumer of a handle's frames (the core's parser, the flow table, the filters compiled for
// it) reads them as Ethernet; frames of another link layer would be misread by all of them.
bool link_type_supported(pcap_t* pd, const char* name) {
  const int link_type = pcap_datalink(pd);
  if (link_type == DLT_EN10MB) return true;
  const char* link_name = pcap_datalink_val_to_name(link_type);
  char why[160];
  std::snprintf(why, sizeof why, "link type %s (%d) is not supported: only Ethernet frames are handed out",
                link_name != nullptr ? link_name : "unknown", link_type);
  report(name, why);
  errno = EPROTONOSUPPORT;
  return false;
}

}  // namespace

extern "C" {

int tarvex_mod_pcap_open(tarvex* ring) {
  tarvex_install_ops(ring, &tarvex_mod_pcap_ops);
  auto* priv = static_cast<tarvex_pcap_priv*>(calloc(1, sizeof(tarvex_pcap_priv)));
  if (priv == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (ring->caplen > 65535) ring->caplen = 65535;
  ring->poll_duration = 500;

  // A "pcap:" handle captures through libpcap itself, never back through a capture handle.
  tvx::LibpcapOwnSocket own_socket;
  priv->pd = open_capture(ring->device_name, ring->caplen, &priv->is_file);
  if (priv->pd == nullptr || !link_type_supported(priv->pd, ring->device_name)) {
    const int saved = errno;
    if (priv->pd != nullptr) pcap_close(priv->pd);
    free(priv);
    errno = saved;
    return -1;
  }
  priv->fd = pcap_get_selectable_fd(priv->pd);
  ring->priv_data = priv;
  return 0;
}

void tarvex_mod_pcap_close(tarvex* ring) {
  tarvex_pcap_priv* priv = priv_of(ring);
  if (priv == nullptr) return;
  if (priv->pd != nullptr) pcap_close(priv->pd);
  free(priv);
  ring->priv_data = nullptr;
}

int tarvex_mod_pcap_stats(tarvex* ring, tarvex_stat* stats) {
  tarvex_pcap_priv* priv = priv_of(ring);
  if (priv == nullptr || priv->pd == nullptr || stats == nullptr) return -1;
  if (priv->is_file) {
    // libpcap refuses statistics of a file; what the file delivered is known here, and a file
    // drops nothing.
    stats->recv = __atomic_load_n(&priv->file_packets, __ATOMIC_RELAXED);
    stats->drop = 0;
    return 0;
  }
  struct pcap_stat ps = {};
  if (pcap_stats(priv->pd, &ps) != 0) return -1;
  stats->recv = ps.ps_recv;
  stats->drop = ps.ps_drop;  // the interface's own drops (ps_ifdrop) are not the capture's
  return 0;
}

int tarvex_mod_pcap_recv(tarvex* ring, u_char** buffer, u_int buffer_len, struct tarvex_pkthdr* hdr,
                         uint8_t wait_for_incoming_packet) {
  tarvex_pcap_priv* priv = priv_of(ring);
  if (priv == nullptr) return -1;
  if (priv->pd == nullptr) return -2;
  lock_rx(ring);
  const int rc = receive_locked(ring, priv, buffer, buffer_len, hdr, wait_for_incoming_packet);
  unlock_rx(ring);
  return rc;
}

int tarvex_mod_pcap_set_poll_watermark(tarvex*, uint16_t) { return 0; }

int tarvex_mod_pcap_set_socket_mode(tarvex*, socket_mode mode) { return mode == recv_only_mode ? 0 : -1; }

int tarvex_mod_pcap_poll(tarvex* ring, u_int wait_duration_ms) {
  tarvex_pcap_priv* priv = priv_of(ring);
  if (priv == nullptr || priv->pd == nullptr) return -1;
  // A file always has its next packet, or its end, at hand; so has a device without a descriptor
  // to wait on, whose read is then the only test.
  if (priv->is_file || priv->fd < 0) return 1;
  struct pollfd p = {priv->fd, POLLIN, 0};
  const int rc = ::poll(&p, 1, int(std::min<u_int>(wait_duration_ms, INT_MAX)));
  if (rc > 0) return 1;
  if (rc == 0) return 0;
  return break_requested(ring) ? 0 : -1;
}

int tarvex_mod_pcap_enable_ring(tarvex*) { return 0; }

int tarvex_mod_pcap_set_bpf_filter(tarvex* ring, char* filter_buffer) {
  tarvex_pcap_priv* priv = priv_of(ring);
  if (priv == nullptr || priv->pd == nullptr || filter_buffer == nullptr) return -1;
  // A receiver of a reentrant handle reads through the same libpcap handle: its filter is replaced
  // only between two receives.
  lock_rx(ring);
  struct bpf_program program = {};
  int rc = -1;
  if (pcap_compile(priv->pd, &program, filter_buffer, 1, kFilterNetmask) == 0) {
    rc = pcap_setfilter(priv->pd, &program) == 0 ? 0 : -1;
    pcap_freecode(&program);
  }
  unlock_rx(ring);
  return rc;
}

}  // extern "C"

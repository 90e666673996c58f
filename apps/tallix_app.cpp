// tallix: one capture thread feeding a flow table, an optional timer thread, signals to stop.
//
// Signal handlers only raise flags (and write a fixed text with write(2)): the statistics that
// SIGALRM asks for are built by the capture thread when it sees the flag, since it alone owns the
// handle, the flow table and the counters, and since stdio is not safe inside a handler.
#include "tallix_app.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "apputils.h"
#include "tallix_text.h"
#include "tarvex_utils.h"

namespace {

struct Options {
  const char *device = "eth0";
  bool l7 = false;
  const char *rules_file = nullptr;
  const char *protocols_file = nullptr;
  const char *categories_file = nullptr;
  bool bind_capture = false;
  int capture_core = -1;
  bool timer = false;
  int timer_core = -1;
  bool slicing = false;
  uint32_t slice_timeout = 0;
  bool ignore_hw_hash = false;
  bool quiet = false;
  bool debug = false;
  bool stats_only = false;
  bool verbose = false;
};

enum class Parsed { run, help, version };

Options g_opt;

// Set once before the handlers are installed; read by them.
std::atomic<tarvex *> g_ring{nullptr};
tarvex_vela_table *g_table = nullptr;

// Shared with the signal handlers and the timer thread. Lock-free atomics are safe to touch
// inside a handler.
static_assert(std::atomic<bool>::is_always_lock_free, "flags usable from signal handlers");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "time word read and written whole");
std::atomic<bool> g_shutdown{false};
std::atomic<bool> g_signal_seen{false};
std::atomic<bool> g_stats_due{false};
bool g_recv_failed = false;

// seconds << 32 | microseconds, written by the timer thread, read per packet by the capture
// thread: one atomic word, so a reader never sees the seconds of one tick with the
// microseconds of another.
std::atomic<uint64_t> g_time_word{0};

// Capture-thread state.
uint64_t g_packets = 0;
uint64_t g_bytes = 0;
unsigned long g_exported_flows = 0;
bool g_started = false;
struct timeval g_start_time;
bool g_have_previous = false;
uint64_t g_previous_packets = 0;
uint64_t g_previous_bytes = 0;
struct timeval g_previous_time;

Parsed parse_options(int argc, char **argv, Options &o) {
  opterr = 0;  // an unknown option ends the parsing without a message
  int c;
  while ((c = getopt(argc, argv, "c:dEg:hHi:p:qvF:s:S:tV7")) != -1) {
    switch (c) {
      case 'i': o.device = optarg; break;
      case '7': o.l7 = true; break;
      case 'F': o.rules_file = optarg; o.l7 = true; break;
      case 'p': o.protocols_file = optarg; o.l7 = true; break;
      case 'c': o.categories_file = optarg; o.l7 = true; break;
      case 'g': o.bind_capture = true; o.capture_core = atoi(optarg); break;
      case 'S': o.timer = true; o.timer_core = atoi(optarg); break;
      case 's': o.slicing = true; o.slice_timeout = uint32_t(strtoul(optarg, nullptr, 10)); break;
      case 'H': o.ignore_hw_hash = true; break;
      case 'q': o.quiet = true; break;
      case 'd': o.debug = true; break;
      case 't': o.stats_only = true; break;
      case 'v': o.verbose = true; break;
      case 'V': return Parsed::version;
      case 'h': return Parsed::help;
      case 'E': break;
      default: return Parsed::run;
    }
  }
  return Parsed::run;
}

// ---- signals ---------------------------------------------------------------------------------

void sigproc(int) {
  const int saved_errno = errno;
  static const char leaving[] = "Leaving...\n";
  ssize_t n = write(STDERR_FILENO, leaving, sizeof leaving - 1);
  (void)n;
  if (!g_signal_seen.exchange(true)) {
    g_shutdown.store(true);
    // Only sets the handle's break flags.
    if (tarvex *ring = g_ring.load()) tarvex_breakloop(ring);
  }
  errno = saved_errno;
}

void my_sigalarm(int) {
  const int saved_errno = errno;
  if (!g_shutdown.load()) {
    g_stats_due.store(true);
    alarm(1);
  }
  errno = saved_errno;
}

// The signals that stop the program or ask for its statistics. Every thread but the capture thread
// keeps them blocked for good (the timer thread, a handle's own), so that every handler runs on the
// capture thread: the thread that owns and finally closes the handle the handlers break.
sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  return set;
}

// Starts a thread with the handled signals blocked; creating it never waits, unlike the handle's
// calls that start threads (those run through run_with_signals_blocked).
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t saved_;
};

void install_handler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// ---- statistics ------------------------------------------------------------------------------

void print_stats() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (!g_started) {
    g_start_time = now;
    g_started = true;
  }
  const uint64_t packets = g_packets, bytes = g_bytes;

  tarvex_stat ring_stats;
  tarvex_vela_stats *table_stats = nullptr;
  if (tarvex_stats(g_ring.load(), &ring_stats) == 0 && (table_stats = tarvex_vela_get_stats(g_table)) != nullptr &&
      g_have_previous) {
    const double seconds = delta_time(&now, &g_previous_time) / 1000.0;
    tallix_stats_input in = {};
    in.duration_ms = uint64_t(delta_time(&now, &g_start_time));
    in.active_flows = table_stats->active_flows;
    in.created_flows = table_stats->flows_created;
    in.errors = table_stats->err_no_room + table_stats->err_no_mem;
    in.packets = packets;
    in.dropped = ring_stats.drop;
    in.bytes = bytes;
    if (seconds > 0) {
      in.pps = double(packets - g_previous_packets) / seconds;
      in.gbps = double(bytes - g_previous_bytes) / 125000000.0 / seconds;
    }
    char text[1024];
    tallix_stats_text(text, sizeof text, in);
    tarvex_set_application_stats(g_ring.load(), text);
    if (g_opt.stats_only) fprintf(stderr, "%s\n---\n", text);
  }

  g_previous_packets = packets;
  g_previous_bytes = bytes;
  g_previous_time = now;
  g_have_previous = true;
}

// ---- flows and packets -----------------------------------------------------------------------

void processFlow(tarvex_vela_flow *flow, void *) {
  char l7_name[32];
  const char *name = nullptr;
  tarvex_vela_flow_value *value = tarvex_vela_flow_get_value(flow);
  if (g_opt.l7) name = tarvex_vela_l7_protocol_name(g_table, &value->l7_protocol, l7_name, sizeof l7_name);
  tallix_print_flow(stdout, tarvex_vela_flow_get_key(flow), value, tarvex_vela_flow_get_action(flow), name);
  g_exported_flows++;
  tarvex_vela_flow_free(flow);
}

void process_packet(const struct tarvex_pkthdr *h, const u_char *p) {
  tarvex_vela_ext_pkthdr ext = {};
  ext.hash = h->extended_hdr.pkt_hash;
  tarvex_vela_pcap_pkthdr header = {};
  header.ts = h->ts;
  header.caplen = h->caplen;
  header.len = h->len;
  if (g_opt.timer) {
    const uint64_t word = g_time_word.load(std::memory_order_relaxed);
    header.ts.tv_sec = time_t(word >> 32);
    header.ts.tv_usec = suseconds_t(word & 0xFFFFFFFFu);
  }

  const uint8_t action = tarvex_vela_process(g_table, p, &header, &ext);
  g_packets++;
  g_bytes += h->len + 24;

  if (g_opt.verbose) {
    char text[256];
    tarvex_print_pkt(text, sizeof text, p, h->len, h->caplen);
    printf("[Packet]%s %s", action == TARVEX_VELA_ACTION_DISCARD ? " [discard]" : "", text);
  }
}

// What a zero-copy receive returns at the end of a capture file: the capture is over, no failure.
constexpr int kEndOfCaptureFile = -2;
// An idle capture loop must neither spin nor leave a burst waiting long. Each empty turn first
// sleeps, doubling from 1 us up to kMaxIdleSleepUs, which keeps a busy capture off the poll's
// system calls; once at that bound the loop waits in the handle's poll, which the next packet ends
// at once, for at most kIdlePollMs (the flow table's housekeeping counts in seconds). A packet
// starts over at 1 us. Nothing is lost meanwhile: the ring holds far more than a millisecond of
// traffic. A handle whose poll cannot wait (it fails, or says ready while nothing comes) is
// waited for with sleeps of the bound instead.
constexpr useconds_t kMaxIdleSleepUs = 1024;
constexpr u_int kIdlePollMs = 500;

class IdleWait {
 public:
  void packet() {
    sleep_us_ = 1;
    poll_said_ready_ = false;
  }
  void wait(tarvex *ring) {
    if (sleep_us_ < kMaxIdleSleepUs || poll_said_ready_) {
      usleep(sleep_us_);
      sleep_us_ = std::min(sleep_us_ * 2, kMaxIdleSleepUs);
      poll_said_ready_ = false;
      return;
    }
    errno = 0;  // a handle without a poll operation refuses without setting it
    const int rc = tarvex_poll(ring, kIdlePollMs);
    if (rc > 0)
      poll_said_ready_ = true;  // a packet ends it; the next empty turn sleeps instead
    else if (rc < 0 && !(rc == -1 && errno == EINTR))
      usleep(kMaxIdleSleepUs);
  }

 private:
  useconds_t sleep_us_ = 1;
  bool poll_said_ready_ = false;
};

uint64_t packet_consumer() {
  tarvex *ring = g_ring.load();
  struct tarvex_pkthdr hdr;
  memset(&hdr, 0, sizeof hdr);
  uint64_t processed = 0;
  IdleWait idle;

  while (!g_shutdown.load(std::memory_order_relaxed)) {
    if (g_stats_due.load(std::memory_order_relaxed) && g_stats_due.exchange(false)) print_stats();

    u_char *packet = nullptr;
    const int rc = tarvex_recv(ring, &packet, 0, &hdr, 0);
    if (rc > 0) {
      process_packet(&hdr, packet);
      processed++;
      idle.packet();
    } else if (rc == 0) {
      if (tarvex_vela_housekeeping(g_table, uint32_t(time(nullptr))) == 0) idle.wait(ring);
    } else if (rc == kEndOfCaptureFile) {
      // Ends as a signal would: the remaining flows are flushed and the status is 0.
      g_shutdown.store(true);
    } else {
      // A failing receive fails again on the next turn: stop rather than spin.
      if (!g_shutdown.load()) {
        fprintf(stderr, "tarvex_recv error [rc=%d]\n", rc);
        g_recv_failed = true;
      }
      g_shutdown.store(true);
    }
  }
  return processed;
}

void time_pulse_thread(int core) {
  if (core >= 0) bind2core(core);
  while (!g_shutdown.load(std::memory_order_relaxed)) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    g_time_word.store(uint64_t(uint32_t(now.tv_sec)) << 32 | uint64_t(uint32_t(now.tv_usec)),
                      std::memory_order_relaxed);
    usleep(1);
  }
}

void sleep_one_second() {
  struct timespec left = {1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

uint64_t tallix_packet_consumer(tarvex *ring, tarvex_vela_table *table) {
  g_ring.store(ring);
  g_table = table;
  return packet_consumer();
}

bool tallix_shutdown_requested() { return g_shutdown.load(); }

int tallix_main(int argc, char **argv) {
  // Flow and packet lines are read as they come by whatever the output is piped into, and must
  // survive a kill: each one reaches the descriptor when it is printed, as on a terminal.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  switch (parse_options(argc, argv, g_opt)) {
    case Parsed::help:
      tallix_print_help(stdout);
      return 0;
    case Parsed::version: {
      char text[64] = {0};
      tarvex_vela_version(text);
      tallix_print_version(stdout, text);
      return 0;
    }
    case Parsed::run: break;
  }
  if (g_opt.debug) tarvex_vela_debug();

  uint32_t table_flags = g_opt.l7 ? TARVEX_VELA_L7_DETECTION : 0;
  if (g_opt.ignore_hw_hash) table_flags |= TARVEX_VELA_IGNORE_HW_HASH;
  g_table = tarvex_vela_create_table(table_flags, 4000000, 0, 0, 0);
  if (g_table == nullptr) {
    printf("tarvex_vela_create_table error\n");
    return -1;
  }

  if (g_opt.slicing) tarvex_vela_flow_set_flow_slicing(g_table, g_opt.slice_timeout);
  if (!g_opt.stats_only) tarvex_vela_set_flow_export_callback(g_table, processFlow, nullptr);

  struct {
    const char *path;
    int (*load)(tarvex_vela_table *, const char *);
    const char *message;
  } const files[] = {
      {g_opt.protocols_file, tarvex_vela_load_lemra_protocols, "Failure loading custom protocols from %s\n"},
      {g_opt.categories_file, tarvex_vela_load_lemra_categories, "Failure loading categories from %s\n"},
      {g_opt.rules_file, tarvex_vela_load_configuration, "Failure loading rules from %s\n"},
  };
  for (const auto &f : files) {
    if (f.path != nullptr && f.load(g_table, f.path) < 0) {
      fprintf(stderr, f.message, f.path);
      tarvex_vela_destroy_table(g_table);
      return -1;
    }
  }

  const uint32_t open_flags = g_opt.timer ? TARVEX_OPEN_PROMISC : TARVEX_OPEN_PROMISC | TARVEX_OPEN_TIMESTAMP;
  tarvex *ring = nullptr;
  int open_errno = 0;
  // An open may wait (for a device, a peer, a writer): a signal must still end the program then.
  run_with_signals_blocked(handled_signals(), [&] {
    ring = tarvex_open(g_opt.device, 1518, open_flags);
    open_errno = errno;
  }, nullptr);
  errno = open_errno;
  if (ring == nullptr) {
    printf("tarvex_open error [%s] (tarvex not loaded or interface %s is down ?)\n", strerror(errno), g_opt.device);
    tarvex_vela_destroy_table(g_table);
    return -1;
  }
  g_ring.store(ring);

  static char application_name[] = "tallix";
  tarvex_set_application_name(ring, application_name);
  uint32_t version = 0;
  tarvex_version(ring, &version);
  if (!g_opt.quiet)
    printf("Using TARVEX v.%d.%d.%d\n", int(version >> 16), int((version >> 8) & 0xff), int(version & 0xff));
  tarvex_set_direction(ring, rx_and_tx_direction);
  if (int rc = tarvex_set_socket_mode(ring, recv_only_mode); rc != 0)
    printf("tarvex_set_socket_mode returned [rc=%d]\n", rc);

  install_handler(SIGINT, sigproc);
  install_handler(SIGTERM, sigproc);
  install_handler(SIGALRM, my_sigalarm);
  alarm(1);

  std::thread timer;
  if (g_opt.timer) {
    {
      SignalsHeld held;
      timer = std::thread(time_pulse_thread, g_opt.timer_core);
    }
    while (g_time_word.load() == 0 && !g_shutdown.load()) usleep(1);
  }

  if (!g_opt.quiet) {
    if (g_opt.l7)
      printf("Capturing from %s with Lemra support enabled\n", g_opt.device);
    else
      printf("Capturing from %s without Lemra support (see -7)\n", g_opt.device);
  }

  int enabled = -1;
  if (!run_with_signals_blocked(handled_signals(), [ring, &enabled] { enabled = tarvex_enable_ring(ring); },
                                &g_shutdown)) {
    // Stopped while the handle, on another thread, still waits to be enabled: it cannot be closed
    // under that call, and no packet was read yet, so there are no flows to flush.
    if (!g_opt.stats_only) fprintf(stderr, "%lu exported flows\n", g_exported_flows);
    fflush(nullptr);
    _exit(0);
  }
  if (enabled != 0) {
    printf("Unable to enable ring :-(\n");
    g_shutdown.store(true);
    if (timer.joinable()) timer.join();
    g_ring.store(nullptr);
    tarvex_close(ring);
    tarvex_vela_destroy_table(g_table);
    return -1;
  }

  if (g_opt.bind_capture) bind2core(g_opt.capture_core);

  packet_consumer();

  sleep_one_second();
  if (timer.joinable()) timer.join();
  // A later signal must find no handle to break once it is gone.
  g_ring.store(nullptr);
  tarvex_close(ring);
  tarvex_vela_flush(g_table);
  if (!g_opt.stats_only) fprintf(stderr, "%lu exported flows\n", g_exported_flows);
  tarvex_vela_destroy_table(g_table);
  return g_recv_failed ? -1 : 0;
}

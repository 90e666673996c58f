// The Fiberblaze back end's library binding, open, error handler, filters, release and close,
// device list and small operations. Receive and send are in fb_io.cpp.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fb_internal.h"
#include "fb_test_api.h"
#include "fexa.h"
#include "kport.h"
#include "tarvex_backend.h"
#include "tarvex_mod.h"

extern "C" {

// Binds the vendor library's functions into a name-indexed table once per process, then opens,
// filters, releases and lists Fiberblaze devices on top of it. Every FB_CALL needs bind_library to
// have returned 1 first, so each entry point binds before its first library call. The library
// reports failures only through DefaultFBErrorHandler, which sets a thread-local flag;
// handle_failed then moves that flag onto the handle whose call just ran, where it stays until
// close. Open and close share the private state: each failure after the state is allocated goes
// through tarvex_fb_close, which frees whatever the handle holds.
thirdparty_func fb_function_ptr[] = {
#define FB_TABLE_ENTRY(name) {#name, nullptr},
    FB_LIBRARY_FUNCTIONS(FB_TABLE_ENTRY)
#undef FB_TABLE_ENTRY
    {nullptr, nullptr},
};

}  // extern "C"

namespace tvx::fb {

namespace {

// 0 not tried, 1 loaded, -2 failed; a process binds once and never retries.
std::atomic<int> fb_initialized_ok{0};
// Serializes the first binding so that only one thread runs _tarvex_fb_init.
std::mutex binding_lock;
// Pushes the error handler once per process, however many handles are opened or lists built.
std::once_flag handler_registered;

// A severe error reported by the library during the calling thread's current call.
thread_local int severe_error_pending = 0;

// Indexed by severity; DefaultFBErrorHandler checks the range before using it.
const char* const SeverityLabels[] = {"No error", "Informational", "Warning", "Error", "Fatal error"};

// The release waits this many milliseconds for the card to send what was queued before it gives
// up.
constexpr int kCloseTxWaitMs = 2000;
// Room for the filter text generated from rules.
constexpr size_t kFilterTextSize = 1024;

// Double-checked: the acquire load skips the lock once a result is stored, and the re-check under
// the lock stops a second thread that waited from binding again. A failure is stored as -2, so
// later calls return it without retrying.
int bind_library() {
  if (int state = fb_initialized_ok.load(std::memory_order_acquire); state != 0) return state;
  std::lock_guard<std::mutex> hold(binding_lock);
  if (int state = fb_initialized_ok.load(std::memory_order_relaxed); state != 0) return state;
  return _tarvex_fb_init();
}

void register_error_handler() {
  std::call_once(handler_registered, [] { FB_CALL(FBPushErrorHandler)(DefaultFBErrorHandler, nullptr); });
}

// Setting -1 makes a second close skip the socket.
void close_socket(tarvex* ring) {
  if (ring->fd >= 0) tvx::kport().close(ring->fd);
  ring->fd = -1;
}

}  // namespace

// The pending flag is cleared as it moves, so a later call on another handle of this thread is not
// blamed. Example: a severe error during FBOpenCard sets the flag; handle_failed sets failed to 1
// and returns true, and keeps returning true after the flag is 0.
bool handle_failed(tarvex_fb_priv* p) {
  if (severe_error_pending) {
    severe_error_pending = 0;
    p->failed = 1;
  }
  return p->failed != 0;
}

void clear_severe_error() { severe_error_pending = 0; }

// Memory is returned only while the ring buffer exists. The pointer is nulled either way, so
// releasing twice does nothing.
void release_record(tarvex_fb_priv* p, const void** record) {
  if (*record != nullptr && p->prb != nullptr) FB_CALL(FBReleasePacketMemory)(p->prb, *record);
  *record = nullptr;
}

// Records go back before the ring buffer is stopped and released, because release_record needs
// p->prb.
void release_ring(tarvex_fb_priv* p) {
  release_record(p, &p->held_pkt);
  release_record(p, &p->walked_bulk);
  p->chunk_active = 0;
  p->chunk = nullptr;
  if (p->prb != nullptr) {
    FB_CALL(FBStopPRBCapture)(p->prb);
    FB_CALL(FBReleasePRB)(p->prb);
  }
  p->prb = nullptr;
}

void release_receive_side(tarvex_fb_priv* p) {
  if (p->filter != nullptr) FB_CALL(FBDeleteFilter)(p->filter);
  p->filter = nullptr;
  release_ring(p);
}

// After a flush it polls up to kCloseTxWaitMs times, 1 ms apart, for the last sequence sent. A
// last_tx_seq of 0 means nothing was sent and skips the wait. Every field is reset so that a later
// enable starts with no areas.
void release_transmit_side(tarvex_fb_priv* p) {
  if (p->tx_ctx != nullptr) {
    FB_CALL(FBTxChannelFlush)(p->tx_ctx);
    if (p->last_tx_seq != 0) {
      int waited = 0;
      while (!FB_CALL(FBTxHasReachedSeqNum)(p->tx_ctx, p->last_tx_seq)) {
        if (waited++ == kCloseTxWaitMs) {
          fprintf(stderr, "[FB] Transmission not completed at close (sequence %llu)\n",
                  static_cast<unsigned long long>(p->last_tx_seq));
          break;
        }
        pause_us(1000);
      }
    }
  }
  if (p->tx_chan != nullptr) FB_CALL(FBTxChannelDeallocate)(p->tx_chan);
  if (p->tx_ctx != nullptr) FB_CALL(FBTxContextDeallocate)(p->tx_ctx);
  p->tx_chan = nullptr;
  p->tx_ctx = nullptr;
  for (tarvex_fb_tx_area& area : p->tx_areas) {
    if (area.handle != nullptr) FB_CALL(FBTxAreaDeallocate)(area.handle);
    area = {};
  }
  p->cur_area = nullptr;
  p->last_tx_seq = 0;
  p->tx_pending = 0;
}

}  // namespace tvx::fb

using namespace tvx::fb;

namespace {

constexpr tarvex_ops fb_ops = {
    .close = tarvex_fb_close,
    .stats = tarvex_fb_stats,
    .recv = tarvex_fb_recv,
    .set_application_name = tarvex_mod_set_application_name,
    .set_application_stats = tarvex_mod_set_application_stats,
    .get_appl_stats_file_name = tarvex_mod_get_appl_stats_file_name,
    .send = tarvex_fb_send,
    .set_direction = tarvex_fb_set_direction,
    .set_socket_mode = tarvex_mod_set_socket_mode,
    .poll = tarvex_fb_poll,
    .get_bound_device_address = tarvex_fb_get_bound_device_address,
    .get_bound_device_ifindex = tarvex_fb_get_bound_device_ifindex,
    .enable_ring = tarvex_fb_enable_ring,
    .set_bpf_filter = tarvex_fb_set_bpf_filter,
    .get_device_clock = tarvex_fb_get_device_clock,
    .flush_tx_packets = tarvex_fb_flush_tx_packets,
    .set_bound_dev_name = tarvex_mod_set_bound_dev_name,
    .get_interface_speed = tarvex_fb_get_interface_speed,
};

// The chunk-mode table is the packet-mode one with recv walking bulks packet by packet and
// recv_chunk added.
constexpr tarvex_ops fb_chunk_ops = [] {
  tarvex_ops ops = fb_ops;
  ops.recv = tarvex_fb_recv_chunk_pkt;
  ops.recv_chunk = tarvex_fb_recv_chunk;
  return ops;
}();

void print_format_help() {
  perror("[FB] Invalid card name format.");
  perror("[FB] RX Use fbcard:<card_id>:<group name and prb/ring id>. Example: fbcard:0:a00");
  perror("[FB] TX Use fbcard:<card_id>:<port id>. Example:  fbcard:0:0");
}

}  // namespace

namespace tvx::fb::testing {
const tarvex_ops& packet_mode_ops() { return fb_ops; }
const tarvex_ops& chunk_mode_ops() { return fb_chunk_ops; }
}  // namespace tvx::fb::testing

extern "C" {

// Any name left unresolved makes the state -2; the table ends at its null-name entry. The release
// store pairs with the acquire load in bind_library, so a thread that sees 1 also sees the filled
// pointers.
int _tarvex_fb_init(void) {
  tarvex_thirdparty_lib_init(FB_LIBRARY_PATH, fb_function_ptr);
  int state = 1;
  for (const thirdparty_func* f = fb_function_ptr; f->name != nullptr; f++)
    if (f->ptr == nullptr) state = -2;
  fb_initialized_ok.store(state, std::memory_order_release);
  return state;
}

// A severity above the known range prints as unknown but still sets the flag, since only the lower
// bound FB_SEVERITY_ERROR is tested.
int DefaultFBErrorHandler(int severity, int code, const char* text) {
  const bool known = severity >= 0 && severity <= FB_SEVERITY_FATAL;
  fprintf(stderr, "[FB] %s %d: %s\n", known ? SeverityLabels[severity] : "Unknown severity", code,
          text != nullptr ? text : "");
  // Errors and fatal errors end the use of the handle whose call raised them; the program goes
  // on and learns of it from that call's result.
  if (severity >= FB_SEVERITY_ERROR) severe_error_pending = 1;
  return 0;
}

// The order is: bind, handler, ops chosen by chunk mode, socket, private state, name, card. A
// device name "0:a00" opens the card "fbcard0".
int tarvex_fb_open(tarvex* ring) {
  if (bind_library() < 0) return TARVEX_ERR_VENDOR_LIBRARY;
  register_error_handler();

  tarvex_install_ops(ring, ring->chunk_mode_enabled ? &fb_chunk_ops : &fb_ops);
  ring->priv_data = nullptr;
  ring->poll_duration = 500;

  ring->fd = tvx::kport().socket();
  if (ring->fd < 0) return -1;

  auto* p = static_cast<tarvex_fb_priv*>(calloc(1, sizeof(tarvex_fb_priv)));
  if (p == nullptr) {
    close_socket(ring);
    return -1;
  }
  ring->priv_data = p;

  DeviceName name;
  if (!parse_device_name(ring->device_name, &name)) {
    print_format_help();
    tarvex_fb_close(ring);
    return -1;
  }
  p->card_id = name.card_id;
  memcpy(p->prb_name, name.prb_name, sizeof(p->prb_name));
  p->prb_id = name.prb_id;
  p->tx_port = name.tx_port;

  char card_name[32];
  snprintf(card_name, sizeof(card_name), "fbcard%d", p->card_id);
  // Clears what an earlier call on this thread left, so it is not charged to this handle.
  clear_severe_error();
  p->card = FB_CALL(FBOpenCard)(card_name);
  if (p->card == nullptr || handle_failed(p)) {
    fprintf(stderr, "[FB] Unable to open card %s\n", card_name);
    tarvex_fb_close(ring);
    return -1;
  }
  FBCardInfo info;
  memset(&info, 0, sizeof(info));
  // A nonzero result is only printed; the open fails only if the handler reported a severe error.
  if (int rc = FB_CALL(FBGetCardInfo)(card_name, &info); rc != 0) printf("Error reading card info (%d)\n", rc);
  if (handle_failed(p)) {
    tarvex_fb_close(ring);
    return -1;
  }
  return 0;
}

// Receive side, transmit side, then the card; nulling priv_data makes a repeated close return
// early.
void __tarvex_fb_release_resources(tarvex* ring) {
  auto* p = priv_of(ring);
  if (p == nullptr) return;
  // Each resource goes when it exists, whatever the socket mode: a filter set before the mode
  // became send-only is released as well.
  release_receive_side(p);
  release_transmit_side(p);
  if (p->card != nullptr) FB_CALL(FBCloseCard)(p->card);
  clear_severe_error();
  free(p);
  ring->priv_data = nullptr;
}

void tarvex_fb_close(tarvex* ring) {
  __tarvex_fb_release_resources(ring);
  close_socket(ring);
}

// Text after "fbcard:" goes to the library as it stands; anything else is parsed as BPF, checked,
// turned into rules and translated. Returns -1 for a refused mode, parse, constraint or
// translation, -2 for rejected raw text, -3 when no rules come out, and -4 for rejected generated
// text or a failed connect.
int tarvex_fb_set_bpf_filter(tarvex* ring, char* filter_buffer) {
  auto* p = priv_of(ring);
  if (ring->mode == send_only_mode || p == nullptr || filter_buffer == nullptr) return -1;

  FBFilterHandle filter = nullptr;
  if (strncmp(filter_buffer, "fbcard:", 7) == 0) {
    filter = FB_CALL(FBCreateFilter)(filter_buffer + 7);
    clear_severe_error();
    if (filter == nullptr) return -2;
  } else {
    fexa_tree_t* tree = fexa_parse(filter_buffer, nullptr);
    if (tree == nullptr) return -1;
    if (!fexa_check_rules_constraints(tree, 0)) {
      fexa_free(tree);
      return -1;
    }
    fexa_rule_list_item_t* list = fexa_generate_rules(tree);
    if (list == nullptr) {
      fexa_free(tree);
      return -3;
    }
    char text[kFilterTextSize];
    // No text when a rule cannot be written exactly or the whole does not fit: such a filter runs
    // in user space rather than select other packets than asked.
    const char* written = bpf_rules_to_fiberblaze(list, text, sizeof(text));
    fexa_rule_list_free(list);
    fexa_free(tree);
    if (written == nullptr) return -1;
    filter = FB_CALL(FBCreateFilter)(text);
    clear_severe_error();
    if (filter == nullptr) return -4;
  }

  // On a running ring buffer the new filter takes over at once; the one it replaces goes back.
  if (p->prb != nullptr && FB_CALL(FBConnectFilterPRB)(filter, p->prb) != 0) {
    // The handle's current filter stays in place and connected when the new one cannot be
    // connected.
    clear_severe_error();
    FB_CALL(FBDeleteFilter)(filter);
    return -4;
  }
  if (p->filter != nullptr) FB_CALL(FBDeleteFilter)(p->filter);
  p->filter = filter;
  return 0;
}

// Cards are numbered by their place in the library's list. Each ring buffer of each card becomes
// one entry, appended through tail so the list keeps the card and ring-buffer order. The serial
// comes from the card info read under the name "fbcard<i>".
tarvex_if_t* tarvex_fb_findalldevs(void) {
  if (bind_library() < 0) return nullptr;
  register_error_handler();
  FBCardInfo* cards = nullptr;
  int n = FB_CALL(FBGetCardList)(&cards);
  if (n <= 0 || cards == nullptr) return nullptr;

  tarvex_if_t* first = nullptr;
  tarvex_if_t** tail = &first;
  for (int i = 0; i < n; i++) {
    const FBCardInfo& card_rec = cards[i];
    if (card_rec.name == nullptr) continue;
    FBCardHandle card = FB_CALL(FBOpenCard)(card_rec.name);
    if (card == nullptr) continue;
    uint8_t* ids = nullptr;
    int m = FB_CALL(FBGetCardPRBList)(card, &ids);
    if (m == 0) {
      // A card without ring buffers has not been configured yet.
      FB_CALL(FBConfigureCard)(card, "Hej mor");
      m = FB_CALL(FBGetCardPRBList)(card, &ids);
    }
    char card_name[32];
    snprintf(card_name, sizeof(card_name), "fbcard%d", i);
    FBCardInfo info;
    memset(&info, 0, sizeof(info));
    FB_CALL(FBGetCardInfo)(card_name, &info);

    for (int j = 0; j < m && ids != nullptr; j++) {
      FBPRBInfo prb;
      memset(&prb, 0, sizeof(prb));
      if (FB_CALL(FBGetPRBInfoById)(card, ids[j], &prb) != 0) continue;
      // Terminates the name so list_device_name never reads past the field.
      prb.name[sizeof(prb.name) - 1] = '\0';
      auto* dev = static_cast<tarvex_if_t*>(calloc(1, sizeof(tarvex_if_t)));
      if (dev == nullptr) continue;
      dev->name = list_device_name(card_rec.name, i, prb.name);
      dev->module = strdup("fiberblaze");
      if (info.serial != nullptr && info.serial[0] != '\0') dev->sn = strdup(info.serial);
      if (card_rec.pci_address != nullptr) {
        unsigned slot = 0, bus = 0, device = 0, function = 0;
        // When the address does not match, bus_id stays zero from calloc.
        if (sscanf(card_rec.pci_address, "%04X:%02X-%02X.%X", &slot, &bus, &device, &function) == 4) {
          dev->bus_id.slot = static_cast<int>(slot);
          dev->bus_id.bus = static_cast<int>(bus);
          dev->bus_id.device = static_cast<int>(device);
          dev->bus_id.function = static_cast<int>(function);
        }
      }
      *tail = dev;
      tail = &dev->next;
    }
    FB_CALL(FBCloseCard)(card);
  }
  // Drops any error left by a card or ring buffer that was skipped, so no later call is blamed for
  // it.
  clear_severe_error();
  return first;
}

int tarvex_fb_info(int* num_cards, int* num_ports) {
  if (bind_library() < 0) return -1;
  FBCardInfo* cards = nullptr;
  int n = FB_CALL(FBGetCardList)(&cards);
  if (num_cards != nullptr) *num_cards = n;
  // Counts two ports per card; a negative card count passes through to both.
  if (num_ports != nullptr) *num_ports = 2 * n;
  return 0;
}

int tarvex_fb_set_direction(tarvex* ring, packet_direction direction) {
  // Only these two directions are accepted; the value is stored as an option on the kport socket.
  if (direction != rx_and_tx_direction && direction != rx_only_direction) return -1;
  uint32_t value = direction;
  return tvx::kport().setsockopt(ring->fd, 0, TARVEX_OPT_DIRECTION, &value, sizeof(value));
}

// Always reports the handle as ready.
int tarvex_fb_poll(tarvex*, u_int) { return 1; }

int tarvex_fb_get_bound_device_ifindex(tarvex*, int* if_index) {
  // No interface index is known, so -1 is reported.
  if (if_index != nullptr) *if_index = -1;
  return 0;
}

int tarvex_fb_get_bound_device_address(tarvex*, u_char*) { return 0; }

}  // extern "C"

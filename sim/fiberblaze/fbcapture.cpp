// Stand-in for the Fiberblaze capture library: cards with packet ring buffers fed by tests, filters,
// transmit contexts, channels and areas, and errors reported through the pushed error handler.
// Every record handed out lives in memory of exactly its own size, so that a reader going past it
// is caught by AddressSanitizer.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fb_capture_lib.h"
#include "fbsim.h"

// Handle for an opened card: `index` is its position in `state().cards`; FBOpenCard creates one
// per call, even for a card already open, and FBCloseCard deletes it.
struct fb_card {
  int index;
};
// Handle for an acquired buffer: a card index plus the buffer's position in that card's `prbs`;
// prb_of resolves both with `at`, so indices that do not exist throw std::out_of_range.
struct fb_prb {
  int card;
  int prb;
};
// Keeps the expression so that fbsim_prb_filter can report which filter a buffer is connected to.
struct fb_filter {
  std::string expression;
};
// Sequence number of the next send; FBTxContextAllocate starts it at 1 and each
// FBTxChannelSendFromTxArea hands it out and then increments it.
struct fb_tx_context {
  uint64_t next_seq;
};
struct fb_tx_channel {
  int port;
};
// `index` is the allocation count at creation, and `data` is a malloc block of exactly `size`
// bytes that FBTxAreaDeallocate frees.
struct fb_tx_area {
  int index;
  size_t size;
  void* data;
};

namespace {

// One packet ring buffer: `queue` holds test-injected records, which FBGetNextPacketFromPRB pops
// only while `capturing` is set. `packet_format` stays -1 until set, `bulk` keeps the five
// FBSetBulkPackingExt arguments in call order, and `filter` points to a filter it does not own.
struct Prb {
  uint8_t id;
  std::string name;
  std::deque<std::vector<uint8_t>> queue;
  bool acquired = false;
  bool capturing = false;
  int packet_format = -1;
  int bulk[5] = {};
  fb_filter* filter = nullptr;
  uint64_t dropped = 0;
};

// A card whose `configured` is false refuses acquisition and reports no buffers until
// FBConfigureCard sets it; `ids` mirrors the ids of `prbs`, in the same order.
struct Card {
  std::string name, serial, pci;
  bool configured = true;
  std::string profile;
  std::vector<Prb> prbs;
  std::vector<uint8_t> ids;
};

// `times` counts the calls still to fail; `raise` makes the failing call also pass severity, code
// and text to the newest error handler.
struct Fault {
  int times = 0;
  bool raise = false;
  int severity = 0, code = 0;
  std::string text;
};

// All simulated library state, shared by the library calls and the test API. `held` records every
// packet block handed out and not yet released, and `list` backs the array FBGetCardList returns,
// rebuilt on each call.
struct State {
  std::vector<Card> cards;
  std::vector<FBCardInfo> list;
  std::set<const void*> held;
  uint64_t bad_releases = 0;
  std::set<fb_filter*> filters;
  std::string last_filter;
  bool refuse_filters = false;
  std::map<std::string, Fault> faults;
  std::vector<FBErrorHandler> handlers;
  int open_cards = 0;
  bool tx_hold = false;
  uint64_t tx_reached = 0;
  uint64_t tx_frames = 0, tx_flushes = 0;
  int tx_port = -1;
  int tx_areas_allocated = 0, tx_live_areas = 0, tx_live_contexts = 0;
  int tx_last_area = -1;
  uint32_t tx_last_offset = 0;
  std::vector<uint8_t> tx_last_frame;
  uint32_t link_speed = FB_LINK_100G;
  uint32_t clock_sec = 0, clock_nsec = 0;
  int fpga_panic = 0;
};

// Recursive so that an error handler, which fails() calls while the lock is held, can call back
// into the library on the same thread without deadlocking.
std::recursive_mutex state_lock;
State& state() {
  static State* s = new State();  // never destroyed: handles may outlive static destructors
  return *s;
}

// Every new card gets three buffers with ids 0, 1 and 2, and the same ids go into `card.ids`.
void add_default_prbs(Card& card) {
  const char* names[] = {"a00", "a01", "b12"};
  for (uint8_t id = 0; id < 3; id++) {
    Prb prb;
    prb.id = id;
    prb.name = names[id];
    card.prbs.push_back(std::move(prb));
    card.ids.push_back(id);
  }
}

// Null texts are stored as empty strings. Returns the new card's index: for example 1 for the
// first card a test adds after fbsim_reset's default card at 0.
int add_card(const char* name, const char* serial, const char* pci, bool configured) {
  Card card;
  card.name = name != nullptr ? name : "";
  card.serial = serial != nullptr ? serial : "";
  card.pci = pci != nullptr ? pci : "";
  card.configured = configured;
  add_default_prbs(card);
  state().cards.push_back(std::move(card));
  return static_cast<int>(state().cards.size()) - 1;
}

// Linear search by name; returns null for a card index out of range, a null name or an unknown
// name.
Prb* find_prb(int card, const char* name) {
  if (card < 0 || card >= static_cast<int>(state().cards.size()) || name == nullptr) return nullptr;
  for (Prb& prb : state().cards[card].prbs)
    if (prb.name == name) return &prb;
  return nullptr;
}

Prb* prb_of(FBPRBHandle h) {
  if (h == nullptr) return nullptr;
  return &state().cards.at(h->card).prbs.at(h->prb);
}

// Whether this call of `function` fails; raises the error a test asked for through the handler.
bool fails(const char* function) {
  // A function with no entry, or with `times` at 0, does not fail.
  auto it = state().faults.find(function);
  if (it == state().faults.end() || it->second.times == 0) return false;
  // Copied before the erase below, because the erase destroys the entry whose text is handed to
  // the handler. With `times` 2, the first two calls fail, the second one erases the entry, and
  // the third call goes through.
  Fault fault = it->second;
  if (--it->second.times == 0) state().faults.erase(it);
  // Only the most recently pushed handler is called.
  if (fault.raise && !state().handlers.empty()) state().handlers.back()(fault.severity, fault.code, fault.text.c_str());
  return true;
}

// Holds the lock until the calling function returns, and returns `failure` when a test armed a
// fault under that function's own name. Faults are looked up by `__func__`, so a test must name
// the function exactly.
#define FBSIM_ENTER(failure)        \
  std::lock_guard hold(state_lock); \
  if (fails(__func__)) return failure

// Each getter overwrites this text, so a pointer returned earlier then shows the newer text.
std::string keep_text;  // what the text getters return points here

}  // namespace

extern "C" {

// ---- the library ------------------------------------------------------------------------

FBCardHandle FBOpenCard(const char* card_name) {
  FBSIM_ENTER(nullptr);
  // The card is matched by exact name; a null name matches none. Each successful open raises
  // `open_cards`, which fbsim_open_cards reports.
  for (size_t i = 0; i < state().cards.size(); i++)
    if (card_name != nullptr && state().cards[i].name == card_name) {
      state().open_cards++;
      return new fb_card{static_cast<int>(i)};
    }
  return nullptr;
}

int FBCloseCard(FBCardHandle card) {
  FBSIM_ENTER(-1);
  if (card == nullptr) return -1;
  state().open_cards--;
  delete card;
  return 0;
}

// Refused for a null or unconfigured card, an unknown name, or a buffer already acquired, so a
// buffer has at most one handle at a time. The handle stores the buffer's position, found by
// pointer difference within `prbs`.
FBPRBHandle FBAcquirePRBByName(FBCardHandle card, const char* prb_name, int, void*) {
  FBSIM_ENTER(nullptr);
  if (card == nullptr || !state().cards.at(card->index).configured) return nullptr;
  Prb* prb = find_prb(card->index, prb_name);
  if (prb == nullptr || prb->acquired) return nullptr;
  prb->acquired = true;
  auto& prbs = state().cards[card->index].prbs;
  return new fb_prb{card->index, static_cast<int>(prb - prbs.data())};
}

int FBReleasePRB(FBPRBHandle h) {
  FBSIM_ENTER(-1);
  Prb* prb = prb_of(h);
  if (prb == nullptr) return -1;
  // Release clears acquisition, capture and the filter link, so the next acquirer starts fresh;
  // queued records and the packet format remain.
  prb->acquired = false;
  prb->capturing = false;
  prb->filter = nullptr;
  delete h;
  return 0;
}

int FBGetPRBInfoByHandle(FBPRBHandle h, FBPRBInfo* info) {
  FBSIM_ENTER(-1);
  Prb* prb = prb_of(h);
  if (prb == nullptr || info == nullptr) return -1;
  memset(info, 0, sizeof(*info));
  info->id = prb->id;
  snprintf(info->name, sizeof(info->name), "%s", prb->name.c_str());
  // The reported size is always 1 GiB. A packet format never set is reported as 0xffffffff,
  // because -1 is converted to uint32_t.
  info->size = 1u << 30;
  info->packet_format = static_cast<uint32_t>(prb->packet_format);
  return 0;
}

int FBGetPRBInfoById(FBCardHandle card, int id, FBPRBInfo* info) {
  FBSIM_ENTER(-1);
  if (card == nullptr || info == nullptr) return -1;
  for (Prb& prb : state().cards.at(card->index).prbs)
    if (prb.id == id) {
      // Looked up by id, and only the id and name are filled in.
      memset(info, 0, sizeof(*info));
      info->id = prb.id;
      snprintf(info->name, sizeof(info->name), "%s", prb.name.c_str());
      return 0;
    }
  return -1;
}

int FBSetPRBPacketFormat(FBPRBHandle h, int format) {
  FBSIM_ENTER(-1);
  // Returns 0 even for a null handle.
  if (Prb* prb = prb_of(h)) prb->packet_format = format;
  return 0;
}

int FBSetPRBTimestampFormat(FBPRBHandle, int) {
  FBSIM_ENTER(-1);
  return 0;
}

int FBSetPRBSlicing(FBPRBHandle, int) {
  FBSIM_ENTER(-1);
  return 0;
}

int FBSetBulkPackingExt(FBPRBHandle h, int enable, int timeout, int a, int b, int mode) {
  FBSIM_ENTER(-1);
  Prb* prb = prb_of(h);
  if (prb == nullptr) return -1;
  // Stored in argument order, which fbsim_prb_bulk_packing copies back out.
  int args[5] = {enable, timeout, a, b, mode};
  memcpy(prb->bulk, args, sizeof(args));
  return 0;
}

int FBStartPRBCapture(FBPRBHandle h) {
  FBSIM_ENTER(-1);
  if (Prb* prb = prb_of(h)) prb->capturing = true;
  return 0;
}

int FBStopPRBCapture(FBPRBHandle h) {
  FBSIM_ENTER(-1);
  if (Prb* prb = prb_of(h)) prb->capturing = false;
  return 0;
}

int FBGetPacketFromPRB(FBPRBHandle, const void** record, int) {
  FBSIM_ENTER(-1);
  // This call never yields a record.
  if (record != nullptr) *record = nullptr;
  return 0;
}

int FBGetNextPacketFromPRB(FBPRBHandle h, const void** record) {
  *record = nullptr;
  // The record is set to null before the fault check, so an injected failure also leaves it null.
  FBSIM_ENTER(-1);
  Prb* prb = prb_of(h);
  // With nothing to give out, the call returns 0 and the record stays null.
  if (prb == nullptr || !prb->capturing || prb->queue.empty()) return 0;
  std::vector<uint8_t> bytes = std::move(prb->queue.front());
  prb->queue.pop_front();
  // Each record is copied into a block of exactly its size, so that reading past it is detected.
  // An empty record gets one byte, so that its pointer is still a distinct block, and the call
  // returns 0 with a non-null record.
  void* copy = malloc(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  state().held.insert(copy);
  *record = copy;
  return static_cast<int>(bytes.size());
}

int FBReleasePacketMemory(FBPRBHandle, const void* record) {
  FBSIM_ENTER(-1);
  // Only blocks in `held` are freed. Any other pointer, including a second release of the same
  // block, adds to `bad_releases` and returns -1.
  if (state().held.erase(record) == 0) {
    state().bad_releases++;
    return -1;
  }
  free(const_cast<void*>(record));
  return 0;
}

int FBConfigureCard(FBCardHandle card, const char* profile) {
  FBSIM_ENTER(-1);
  if (card == nullptr) return -1;
  Card& c = state().cards.at(card->index);
  c.configured = true;
  c.profile = profile != nullptr ? profile : "";
  return 0;
}

int FBGetCardPRBList(FBCardHandle card, uint8_t** ids) {
  FBSIM_ENTER(-1);
  if (card == nullptr || ids == nullptr) return -1;
  Card& c = state().cards.at(card->index);
  *ids = c.ids.data();
  return c.configured ? static_cast<int>(c.ids.size()) : 0;
}

int FBGetCardList(FBCardInfo** cards) {
  FBSIM_ENTER(-1);
  State& s = state();
  // Rebuilt on every call. The names and addresses point into the cards' strings, and every card
  // reports two ports.
  s.list.assign(s.cards.size(), FBCardInfo{});
  for (size_t i = 0; i < s.cards.size(); i++) {
    s.list[i].name = s.cards[i].name.c_str();
    s.list[i].card_index = static_cast<uint32_t>(i);
    s.list[i].port_count = 2;
    s.list[i].serial = s.cards[i].serial.c_str();
    s.list[i].pci_address = s.cards[i].pci.c_str();
  }
  *cards = s.list.data();
  return static_cast<int>(s.list.size());
}

int FBGetCardInfo(const char* card_name, FBCardInfo* info) {
  FBSIM_ENTER(-1);
  for (size_t i = 0; i < state().cards.size(); i++) {
    const Card& c = state().cards[i];
    if (card_name == nullptr || c.name != card_name) continue;
    memset(info, 0, sizeof(*info));
    info->name = c.name.c_str();
    info->card_index = static_cast<uint32_t>(i);
    info->port_count = 2;
    info->serial = c.serial.c_str();
    info->pci_address = c.pci.c_str();
    return 0;
  }
  // Returns 2 for an unknown or null name, and 0 when the card is found.
  return 2;  // no such card
}

FBFilterHandle FBCreateFilter(const char* expression) {
  FBSIM_ENTER(nullptr);
  // Recorded before any refusal, so a test can see the expression even when creation fails.
  state().last_filter = expression != nullptr ? expression : "";
  if (expression == nullptr || state().refuse_filters) return nullptr;
  auto* f = new fb_filter{expression};
  // `filters` holds every live filter; connecting and deleting accept only filters found here.
  state().filters.insert(f);
  return f;
}

int FBConnectFilterPRB(FBFilterHandle filter, FBPRBHandle h) {
  FBSIM_ENTER(-1);
  Prb* prb = prb_of(h);
  if (prb == nullptr || state().filters.count(filter) == 0) return -1;
  prb->filter = filter;
  return 0;
}

int FBDeleteFilter(FBFilterHandle filter) {
  FBSIM_ENTER(-1);
  // An unknown or already deleted filter returns -1.
  if (state().filters.erase(filter) == 0) return -1;
  // Every buffer is detached from the filter before it is freed, so no buffer keeps a pointer to
  // freed memory.
  for (Card& c : state().cards)
    for (Prb& prb : c.prbs)
      if (prb.filter == filter) prb.filter = nullptr;
  delete filter;
  return 0;
}

int FBPushErrorHandler(FBErrorHandler handler, void*) {
  FBSIM_ENTER(-1);
  // Handlers form a stack; fails() calls only the newest one.
  state().handlers.push_back(handler);
  return 0;
}

int FBGetPRBState(FBPRBHandle h, FBPRBState* out) {
  FBSIM_ENTER(-1);
  Prb* prb = prb_of(h);
  if (prb == nullptr) return -1;
  memset(out, 0, sizeof(*out));
  out->dropped = prb->dropped;
  return 0;
}

int FBGetCardClockStatus(FBCardHandle card, FBClockStatus* status) {
  FBSIM_ENTER(-1);
  if (card == nullptr) return -1;
  memset(status, 0, sizeof(*status));
  // The clock always reports as locked, and its time comes from fbsim_set_clock; it is 0 after a
  // reset.
  status->locked = 1;
  status->seconds = state().clock_sec;
  status->nanoseconds = state().clock_nsec;
  return 0;
}

int FBCheckFPGAPanicRegister(FBCardHandle) {
  FBSIM_ENTER(-1);
  // Returns whatever fbsim_set_fpga_panic set; 0 after a reset.
  return state().fpga_panic;
}

#ifndef FBSIM_WITHOUT_LINK_SPEED
int FBGetCardLinkSpeed(FBCardHandle card, FBLinkSpeeds* speeds, int* count) {
  FBSIM_ENTER(-1);
  if (card == nullptr) return -1;
  // Both ports report the same speed code, and the count is always 2.
  speeds->port_speed[0] = speeds->port_speed[1] = state().link_speed;
  *count = 2;
  return 0;
}
#endif

FBTxContextHandle FBTxContextAllocate(FBCardHandle card) {
  FBSIM_ENTER(nullptr);
  if (card == nullptr) return nullptr;
  state().tx_live_contexts++;
  return new fb_tx_context{1};
}

int FBTxContextReserveFifoEntries(FBTxContextHandle, int) {
  FBSIM_ENTER(-1);
  return 0;
}

int FBTxContextDeallocate(FBTxContextHandle ctx) {
  FBSIM_ENTER(-1);
  state().tx_live_contexts--;
  delete ctx;
  return 0;
}

FBTxChannelHandle FBTxChannelAllocate(FBCardHandle card) {
  FBSIM_ENTER(nullptr);
  if (card == nullptr) return nullptr;
  // The port stays -1 until FBTxChannelSetPhysicalPort sets it.
  return new fb_tx_channel{-1};
}

int FBTxChannelSetPhysicalPort(FBTxChannelHandle chan, int port) {
  FBSIM_ENTER(-1);
  chan->port = port;
  // `tx_port` keeps the last port set on any channel.
  state().tx_port = port;
  return 0;
}

int FBTxChannelDeallocate(FBTxChannelHandle chan) {
  FBSIM_ENTER(-1);
  delete chan;
  return 0;
}

FBTxAreaHandle FBTxAreaAllocate(FBCardHandle card, size_t size, void** data) {
  FBSIM_ENTER(nullptr);
  if (card == nullptr) return nullptr;
  // The index comes from a counter that a deallocation never lowers: the third area allocated gets
  // index 2 even if the first two have been freed.
  auto* area = new fb_tx_area{state().tx_areas_allocated++, size, malloc(size)};
  state().tx_live_areas++;
  *data = area->data;
  return area;
}

int FBTxAreaDeallocate(FBTxAreaHandle area) {
  FBSIM_ENTER(-1);
  state().tx_live_areas--;
  free(area->data);
  delete area;
  return 0;
}

int FBTxChannelSendFromTxArea(FBTxContextHandle ctx, FBTxChannelHandle chan, FBTxAreaHandle area, uint32_t offset,
                              uint16_t length, uint64_t* seq) {
  FBSIM_ENTER(-1);
  // `offset` is checked first, so `area->size - offset` cannot wrap. For example, size 100, offset
  // 90 and length 20 fail, because 20 > 10.
  if (ctx == nullptr || chan == nullptr || area == nullptr || offset > area->size || length > area->size - offset)
    return -1;
  const auto* bytes = static_cast<const uint8_t*>(area->data) + offset;
  state().tx_last_frame.assign(bytes, bytes + length);
  state().tx_last_area = area->index;
  state().tx_last_offset = offset;
  state().tx_frames++;
  *seq = ctx->next_seq++;
  return 0;
}

int FBTxChannelFlush(FBTxContextHandle) {
  FBSIM_ENTER(-1);
  state().tx_flushes++;
  return 0;
}

int FBTxHasReachedSeqNum(FBTxContextHandle, uint64_t seq) {
  FBSIM_ENTER(0);
  // Unless held back, every sequence counts as reached; while held, only sequences up to
  // `tx_reached` do. An injected failure returns 0, meaning not reached.
  return !state().tx_hold || seq <= state().tx_reached;
}

// ---- the test API -----------------------------------------------------------------------

void fbsim_reset(void) {
  // Frees the outstanding packet blocks and live filters before replacing the state, keeps the
  // error handlers, and recreates the default card at index 0.
  std::lock_guard hold(state_lock);
  std::vector<FBErrorHandler> handlers = std::move(state().handlers);
  for (const void* record : state().held) free(const_cast<void*>(record));
  for (fb_filter* filter : state().filters) delete filter;
  state() = State();
  state().handlers = std::move(handlers);  // the library keeps its handler for the process
  add_card("fbcard0", "FB0001", "0000:03-00.0", true);
}

int fbsim_add_card(const char* name, const char* serial, const char* pci_address, int configured) {
  std::lock_guard hold(state_lock);
  return add_card(name, serial, pci_address, configured != 0);
}

const char* fbsim_configured_profile(int card) {
  std::lock_guard hold(state_lock);
  // Throws std::out_of_range for a card index that does not exist.
  keep_text = state().cards.at(card).profile;
  return keep_text.c_str();
}

int fbsim_inject_record(int card, const char* prb_name, const void* bytes, uint32_t size) {
  std::lock_guard hold(state_lock);
  Prb* prb = find_prb(card, prb_name);
  if (prb == nullptr) return -1;
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The bytes are copied, so the caller's buffer may be reused at once.
  prb->queue.emplace_back(b, b + size);
  return 0;
}

int fbsim_inject_packet(int card, const char* prb, const void* frame, uint16_t length, uint32_t sec, uint32_t nsec) {
  // A packet record is the header followed by the frame; the header carries the frame length and
  // the timestamp.
  std::vector<uint8_t> record(FB_PACKET_RECORD_HEADER + length, 0);
  fb_record_header h{length, 0, sec, nsec, 0};
  memcpy(record.data(), &h, FB_PACKET_RECORD_HEADER);
  memcpy(record.data() + FB_PACKET_RECORD_HEADER, frame, length);
  return fbsim_inject_record(card, prb, record.data(), static_cast<uint32_t>(record.size()));
}

int fbsim_inject_control(int card, const char* prb, uint16_t flags, uint32_t dropped) {
  // A control record is a bare header with no frame, carrying flags and a drop count.
  fb_record_header h{0, flags, 0, 0, dropped};
  return fbsim_inject_record(card, prb, &h, sizeof(h));
}

uint64_t fbsim_records_held(void) {
  std::lock_guard hold(state_lock);
  // Records handed out and not yet released; a nonzero count after a test means packets were not
  // released.
  return state().held.size();
}

uint64_t fbsim_bad_releases(void) {
  std::lock_guard hold(state_lock);
  return state().bad_releases;
}

void fbsim_set_prb_dropped(int card, const char* prb_name, uint64_t dropped) {
  std::lock_guard hold(state_lock);
  if (Prb* prb = find_prb(card, prb_name)) prb->dropped = dropped;
}

int fbsim_prb_packet_format(int card, const char* prb_name) {
  std::lock_guard hold(state_lock);
  Prb* prb = find_prb(card, prb_name);
  return prb != nullptr ? prb->packet_format : -1;
}

int fbsim_prb_capturing(int card, const char* prb_name) {
  std::lock_guard hold(state_lock);
  Prb* prb = find_prb(card, prb_name);
  return prb != nullptr && prb->capturing;
}

int fbsim_prb_acquired(int card, const char* prb_name) {
  std::lock_guard hold(state_lock);
  Prb* prb = find_prb(card, prb_name);
  return prb != nullptr && prb->acquired;
}

int fbsim_prb_bulk_packing(int card, const char* prb_name, int args[5]) {
  std::lock_guard hold(state_lock);
  Prb* prb = find_prb(card, prb_name);
  if (prb == nullptr) return -1;
  memcpy(args, prb->bulk, sizeof(prb->bulk));
  return 0;
}

const char* fbsim_prb_filter(int card, const char* prb_name) {
  std::lock_guard hold(state_lock);
  Prb* prb = find_prb(card, prb_name);
  if (prb == nullptr || prb->filter == nullptr) return nullptr;
  keep_text = prb->filter->expression;
  return keep_text.c_str();
}

const char* fbsim_last_filter_expression(void) {
  std::lock_guard hold(state_lock);
  keep_text = state().last_filter;
  return keep_text.c_str();
}

int fbsim_live_filters(void) {
  std::lock_guard hold(state_lock);
  return static_cast<int>(state().filters.size());
}

void fbsim_refuse_filters(int refuse) {
  std::lock_guard hold(state_lock);
  state().refuse_filters = refuse != 0;
}

void fbsim_raise_error(const char* function, int severity, int code, const char* text) {
  std::lock_guard hold(state_lock);
  // Arms exactly one failing call, which also raises through the newest handler.
  state().faults[function] = Fault{1, true, severity, code, text != nullptr ? text : ""};
}

void fbsim_fail(const char* function, int times) {
  std::lock_guard hold(state_lock);
  // Arms `times` silent failures; 0 leaves the entry in place but disarmed.
  state().faults[function] = Fault{times, false, 0, 0, ""};
}

int fbsim_error_handlers(void) {
  std::lock_guard hold(state_lock);
  return static_cast<int>(state().handlers.size());
}

int fbsim_open_cards(void) {
  std::lock_guard hold(state_lock);
  return state().open_cards;
}

void fbsim_tx_hold(int hold_back) {
  std::lock_guard hold(state_lock);
  state().tx_hold = hold_back != 0;
}

void fbsim_tx_set_reached(uint64_t seq) {
  std::lock_guard hold(state_lock);
  state().tx_reached = seq;
}

uint64_t fbsim_tx_frames(void) {
  std::lock_guard hold(state_lock);
  return state().tx_frames;
}

uint64_t fbsim_tx_flushes(void) {
  std::lock_guard hold(state_lock);
  return state().tx_flushes;
}

int fbsim_tx_port(void) {
  std::lock_guard hold(state_lock);
  return state().tx_port;
}

int fbsim_tx_last_area(void) {
  std::lock_guard hold(state_lock);
  return state().tx_last_area;
}

uint32_t fbsim_tx_last_offset(void) {
  std::lock_guard hold(state_lock);
  return state().tx_last_offset;
}

size_t fbsim_tx_last_frame(void* out, size_t room) {
  std::lock_guard hold(state_lock);
  const std::vector<uint8_t>& f = state().tx_last_frame;
  // Copies at most `room` bytes but returns the full length, so a caller can detect a truncated
  // copy.
  if (out != nullptr && !f.empty()) memcpy(out, f.data(), f.size() < room ? f.size() : room);
  return f.size();
}

int fbsim_tx_live_areas(void) {
  std::lock_guard hold(state_lock);
  return state().tx_live_areas;
}

int fbsim_tx_live_contexts(void) {
  std::lock_guard hold(state_lock);
  return state().tx_live_contexts;
}

void fbsim_set_link_speed(uint32_t code) {
  std::lock_guard hold(state_lock);
  state().link_speed = code;
}

void fbsim_set_clock(uint32_t sec, uint32_t nsec) {
  std::lock_guard hold(state_lock);
  state().clock_sec = sec;
  state().clock_nsec = nsec;
}

void fbsim_set_fpga_panic(int value) {
  std::lock_guard hold(state_lock);
  state().fpga_panic = value;
}

}  // extern "C"

namespace {
// The library starts with its default card, as a machine with one card installed.
const bool initial_cards = (fbsim_reset(), true);
}  // namespace

// What the back end's files share: calls through the library table, the error state the error
// handler leaves for the call that raised it, and the device-name syntax.
#pragma once

#include <cstdint>
#include <ctime>

#include "fiberblaze.h"

namespace tvx::fb {

enum Function : int {
#define FB_FUNCTION_INDEX(name) k##name,
  FB_LIBRARY_FUNCTIONS(FB_FUNCTION_INDEX)
#undef FB_FUNCTION_INDEX
  kFunctionCount
};

inline tarvex_fb_priv* priv_of(tarvex* ring) { return static_cast<tarvex_fb_priv*>(ring->priv_data); }

// The library reports its errors through the handler, on the thread of the call that failed and
// without a context, so the handler leaves a severe one here for that call's caller to collect.
// Returns whether the handle has met one (now or before); from then on the handle only closes.
bool handle_failed(tarvex_fb_priv* p);
// Forgets a severe error left by a call whose failure the caller handles itself.
void clear_severe_error();

// Receive side: the ring buffer with the records held from it (release_ring), and the filter with
// it (release_receive_side). Transmit side: what was queued leaves the card within a bound, then
// channel, context and areas go back.
void release_ring(tarvex_fb_priv* p);
void release_receive_side(tarvex_fb_priv* p);
void release_transmit_side(tarvex_fb_priv* p);
// Gives a record held from the ring buffer back to the card and forgets it.
void release_record(tarvex_fb_priv* p, const void** record);

// Sleeps between looks at the card (less than a second).
inline void pause_us(long us) {
  struct timespec t = {0, us * 1000};
  nanosleep(&t, nullptr);
}

// The device name after "fbcard:": "<card>:<ring buffer or port>", the name part at most 31
// characters. False for anything else.
struct DeviceName {
  int card_id;
  char prb_name[FB_PRB_NAME_SIZE];
  int prb_id;   // the decimal digits ending the name part, 0 without any
  int tx_port;  // the decimal digits starting it, 0 without any
};
bool parse_device_name(const char* text, DeviceName* out);

// The name under which the device list shows ring buffer `prb_name` of the card named
// `card_name` (its `index`-th card): "fbcard:<card number>:<ring buffer>". Allocated; NULL when
// memory runs out.
char* list_device_name(const char* card_name, int index, const char* prb_name);

}  // namespace tvx::fb

// A call of a library function through the table, typed as the library declares it.
#define FB_CALL(name) (reinterpret_cast<decltype(&::name)>(fb_function_ptr[tvx::fb::k##name].ptr))

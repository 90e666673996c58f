// The device-name syntax of the back end and the names its device list shows.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fb_internal.h"

namespace tvx::fb {

namespace {

// The value of a run of decimal digits, saturated at INT_MAX.
int digits_value(const char* first, const char* last) {
  long long v = 0;
  for (const char* c = first; c < last; c++) {
    v = v * 10 + (*c - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

}  // namespace

bool parse_device_name(const char* text, DeviceName* out) {
  if (text == nullptr) return false;
  *out = {};
  int consumed = 0;
  // The width keeps the scan inside prb_name; what it leaves over (a longer name, or text after
  // a blank) refuses the name rather than being dropped silently.
  if (std::sscanf(text, "%d:%31s%n", &out->card_id, out->prb_name, &consumed) != 2 || text[consumed] != '\0')
    return false;
  const char* name = out->prb_name;
  const char* end = name + std::strlen(name);
  const char* digits = end;
  while (digits > name && std::isdigit(static_cast<unsigned char>(digits[-1]))) digits--;
  out->prb_id = digits_value(digits, end);
  const char* lead = name;
  while (std::isdigit(static_cast<unsigned char>(*lead))) lead++;
  out->tx_port = digits_value(name, lead);
  return true;
}

char* list_device_name(const char* card_name, int index, const char* prb_name) {
  static constexpr size_t kCardPrefix = 6;  // "fbcard"
  if (prb_name == nullptr) prb_name = "";
  char* name = nullptr;
  int n;
  // A card named "fbcard<N>" shows its number; a name too short to hold one would leave nothing
  // that the open accepts, so its place in the list stands in.
  if (card_name != nullptr && std::strlen(card_name) > kCardPrefix)
    n = asprintf(&name, "fbcard:%s:%s", card_name + kCardPrefix, prb_name);
  else
    n = asprintf(&name, "fbcard:%d:%s", index, prb_name);
  return n < 0 ? nullptr : name;
}

}  // namespace tvx::fb

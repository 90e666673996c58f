// Kernel-ring device strings: "eth0,eth1.100,(odd,name)@0-3,8" names interfaces (each with an
// optional VLAN) and, after the "@", the RX channels to receive from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvex.h"

namespace {

constexpr size_t kNameCapacity = 16;  // an interface name and its NUL, as the kernel keeps it
constexpr uint32_t kMaxVlanId = 4095;  // the 12 bits of a VLAN tag
constexpr uint64_t kNumChannels = 64;  // one bit of the mask per channel

// Takes over `name`; false (with the name released) when the element cannot be allocated.
bool add_elem(tarvex_device* device, char* name, uint16_t vlan_id) {
  auto* elem = static_cast<tarvex_device_elem*>(std::calloc(1, sizeof(tarvex_device_elem)));
  if (elem == nullptr) {
    std::free(name);
    return false;
  }
  elem->name = name;
  elem->vlan_id = vlan_id;
  elem->next = device->elems;
  device->elems = elem;
  return true;
}

// A plain decimal number in [begin, end); saturates instead of overflowing so that a huge channel
// number still compares as "beyond the last channel".
bool parse_channel_number(const char* begin, const char* end, uint64_t* out) {
  if (begin == end) return false;
  uint64_t value = 0;
  for (const char* c = begin; c < end; c++) {
    if (*c < '0' || *c > '9') return false;
    value = value > kNumChannels ? value : value * 10 + static_cast<uint64_t>(*c - '0');
  }
  *out = value;
  return true;
}

}  // namespace

extern "C" {

void tarvex_device_add_elem(tarvex_device* device, char* name, uint16_t vlan_id) {
  if (device == nullptr) {
    std::free(name);
    return;
  }
  add_elem(device, name, vlan_id);
}

void tarvex_device_free(tarvex_device* device) {
  if (device == nullptr) return;
  tarvex_device_elem* elem = device->elems;
  while (elem != nullptr) {
    tarvex_device_elem* next = elem->next;
    std::free(elem->name);
    std::free(elem);
    elem = next;
  }
  std::free(device);
}

uint64_t tarvex_parse_channel_mask_string(const char* channel_str) {
  uint64_t mask = 0;
  if (channel_str == nullptr) return mask;
  const char* item = channel_str;
  for (;;) {
    const char* item_end = std::strchr(item, ',');
    if (item_end == nullptr) item_end = item + std::strlen(item);
    const char* dash = static_cast<const char*>(std::memchr(item, '-', static_cast<size_t>(item_end - item)));
    uint64_t first = 0, last = 0;
    bool ok = dash != nullptr
                  ? parse_channel_number(item, dash, &first) && parse_channel_number(dash + 1, item_end, &last)
                  : parse_channel_number(item, item_end, &first);
    if (dash == nullptr) last = first;
    // Channels past the last bit do not exist: a range is cut at channel 63, a lone channel
    // beyond it adds nothing, and a malformed item is skipped.
    if (ok && first <= last && first < kNumChannels) {
      if (last >= kNumChannels) last = kNumChannels - 1;
      for (uint64_t n = first; n <= last; n++) mask |= uint64_t{1} << n;
    }
    if (*item_end == '\0') break;
    item = item_end + 1;
  }
  return mask;
}

tarvex_device* tarvex_parse_device_name(const char* device_name) {
  if (device_name == nullptr) return nullptr;
  auto* device = static_cast<tarvex_device*>(std::calloc(1, sizeof(tarvex_device)));
  if (device == nullptr) return nullptr;
  device->channel_mask = ~uint64_t{0};
  if (device_name[0] == '\0') return device;

  auto* name = static_cast<char*>(std::calloc(1, kNameCapacity));
  size_t name_len = 0;
  uint32_t vlan_id = 0;
  bool vlan_mode = false;
  bool in_parentheses = false;

  auto fail = [&]() -> tarvex_device* {
    std::free(name);
    tarvex_device_free(device);
    return nullptr;
  };
  // Hands the current name to the list and starts a new, empty one.
  auto finish_elem = [&]() -> bool {
    char* done = name;
    name = nullptr;
    if (!add_elem(device, done, static_cast<uint16_t>(vlan_id))) return false;
    name = static_cast<char*>(std::calloc(1, kNameCapacity));
    name_len = 0;
    vlan_id = 0;
    vlan_mode = false;
    return name != nullptr;
  };
  // The last element is added only when it has a name; the buffer is released either way.
  auto finish_last_elem = [&]() -> bool {
    char* done = name;
    name = nullptr;
    if (name_len == 0) {
      std::free(done);
      return true;
    }
    return add_elem(device, done, static_cast<uint16_t>(vlan_id));
  };
  // The name and its NUL must fit the kernel's 16 bytes, in parentheses as well as outside.
  auto append = [&](char c) -> bool {
    if (name_len + 1 >= kNameCapacity) return false;
    name[name_len++] = c;
    return true;
  };

  if (name == nullptr) return fail();
  for (const char* c = device_name; *c != '\0'; c++) {
    if (in_parentheses) {
      if (*c == ')')
        in_parentheses = false;
      else if (!append(*c))
        return fail();
      continue;
    }
    if (vlan_mode && *c >= '0' && *c <= '9') {
      vlan_id = vlan_id * 10 + static_cast<uint32_t>(*c - '0');
      if (vlan_id > kMaxVlanId) return fail();
      continue;
    }
    if (vlan_mode && *c != ',' && *c != '@') return fail();
    switch (*c) {
      case '(':
        in_parentheses = true;
        break;
      case ',':
        if (!finish_elem()) return fail();
        break;
      case '.':
        vlan_mode = true;
        break;
      case '@':
        if (!finish_last_elem()) return fail();
        device->channel_mask = tarvex_parse_channel_mask_string(c + 1);
        return device;
      default:
        if (!append(*c)) return fail();
        break;
    }
  }
  if (!finish_last_elem()) return fail();
  return device;
}

void tarvex_device_fprint(tarvex_device* device, FILE* fp) {
  if (device == nullptr || fp == nullptr) return;
  if (device->channel_mask == ~uint64_t{0}) {
    std::fprintf(fp, "channel: any\n");
  } else {
    std::fprintf(fp, "channel:");
    for (int n = 0; n < static_cast<int>(kNumChannels); n++)
      if (device->channel_mask & (uint64_t{1} << n)) std::fprintf(fp, " %d", n);
    std::fprintf(fp, "\n");
  }
  std::fprintf(fp, "elems:\n");
  int position = 0;
  for (tarvex_device_elem* elem = device->elems; elem != nullptr; elem = elem->next)
    std::fprintf(fp, "  elem #%d, ifname: %s, vlan_id: %d\n", position++, elem->name, elem->vlan_id);
}

void tarvex_device_dump(tarvex_device* device) { tarvex_device_fprint(device, stdout); }

}  // extern "C"

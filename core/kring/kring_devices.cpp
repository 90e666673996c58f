// The kernel ring's device listing: every interface of the system, with the name to open it by
// (behind "kiro:" when the kernel module drives it in zero-copy mode), its PCI address and MAC.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kport.h"
#include "tarvex.h"
#include "tarvex_mod.h"

using tvx::kport;

extern "C" {

// Builds the device list in two passes over one getifaddrs() snapshot. The first pass makes one
// entry per interface name, in the snapshot's order. The second pass copies each MAC from the
// link-layer entries. The result is nullptr when getifaddrs fails or nothing is listed, and the
// snapshot is freed before returning.
tarvex_if_t* tarvex_mod_findalldevs(void) {
  struct ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return nullptr;

  tarvex_if_t *head = nullptr, *tail = nullptr;
  // A linear search of the list built so far, used both to skip repeated names and to find the
  // entry that receives a MAC.
  auto find = [&](const char* name) -> tarvex_if_t* {
    for (tarvex_if_t* d = head; d; d = d->next)
      if (std::strcmp(d->system_name, name) == 0) return d;
    return nullptr;
  };

  for (struct ifaddrs* a = addrs; a; a = a->ifa_next) {
    // getifaddrs reports an interface once per address, so a name already in the list is skipped.
    if (!a->ifa_name || find(a->ifa_name)) continue;
    auto* dev = static_cast<tarvex_if_t*>(calloc(1, sizeof(tarvex_if_t)));
    // If an allocation fails, the walk stops and the entries built so far are still returned.
    if (!dev) break;

    bool zero_copy = false;
    std::string info = kport().info_path(std::string("dev/") + a->ifa_name + "/info");
    // A missing or unreadable info file leaves the interface in normal mode; only the first
    // "Polling Mode:" line is checked.
    if (FILE* f = fopen(info.c_str(), "r")) {
      char line[256];
      while (fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "Polling Mode:", 13) == 0) {
          zero_copy = std::strstr(line, "KIRO") != nullptr;
          break;
        }
      }
      fclose(f);
    }
    if (zero_copy) {
      std::string name = std::string("kiro:") + a->ifa_name;
      dev->name = strdup(name.c_str());
      dev->module = strdup("tarvex-kiro");
    } else {
      dev->name = strdup(a->ifa_name);
      dev->module = strdup("tarvex");
    }
    dev->system_name = strdup(a->ifa_name);
    dev->status = (a->ifa_flags & IFF_UP) ? 1 : 0;

    char link[512];
    std::string sys = std::string("/sys/class/net/") + a->ifa_name + "/device";
    // readlink does not terminate the string, so one byte is kept for the NUL.
    ssize_t n = readlink(sys.c_str(), link, sizeof(link) - 1);
    if (n > 0) {
      link[n] = '\0';
      const char* last = std::strrchr(link, '/');
      last = last ? last + 1 : link;
      unsigned slot = 0, bus = 0, device = 0, function = 0;
      // The link's last component is read as a PCI address: "0000:03:00.1" gives slot 0, bus 3,
      // device 0, function 1. A device with no such link keeps the zeroed bus id from calloc.
      if (sscanf(last, "%04X:%02X:%02X.%X", &slot, &bus, &device, &function) == 4) {
        dev->bus_id.slot = int(slot);
        dev->bus_id.bus = int(bus);
        dev->bus_id.device = int(device);
        dev->bus_id.function = int(function);
      }
    }

    if (tail)
      tail->next = dev;
    else
      head = dev;
    tail = dev;
  }

  for (struct ifaddrs* a = addrs; a; a = a->ifa_next) {
    if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (tarvex_if_t* d = find(a->ifa_name)) {
      auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
      // Only link-layer addresses of at least six bytes are copied; other entries keep an all-zero
      // MAC.
      if (ll->sll_halen >= 6) std::memcpy(d->mac, ll->sll_addr, 6);
    }
  }
  freeifaddrs(addrs);
  return head;
}

}  // extern "C"

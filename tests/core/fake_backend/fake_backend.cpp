// A back end as any other library would add one: this folder, its operation table, and the row
// "fbcard" of the back-end table, which refers to tarvex_fb_open weakly. Linked into the
// back-end table test as an object library, its definition fills that row.
#include <cerrno>
#include <cstring>

#include "fake_backend.h"
#include "tarvex.h"
#include "tarvex_backend.h"

namespace {

int g_closed;

constexpr int kLinkType = 147;  // a link type no other back end reports

void fake_close(tarvex*) { g_closed++; }
int fake_get_link_type(tarvex*) { return kLinkType; }
int fake_get_bound_device_ifindex(tarvex*, int* if_index) {
  *if_index = 42;
  return 0;
}

const tarvex_ops fake_ops = {
    .close = fake_close,
    .get_bound_device_ifindex = fake_get_bound_device_ifindex,
    .get_link_type = fake_get_link_type,
};

}  // namespace

int fake_backend_closed() { return g_closed; }
int fake_backend_link_type() { return kLinkType; }

extern "C" int tarvex_fb_open(tarvex* ring) {
  if (std::strcmp(ring->device_name, "refuse") == 0) return -1;  // errno left as it was
  if (std::strcmp(ring->device_name, "busy") == 0) {
    errno = EBUSY;
    return -1;
  }
  tarvex_install_ops(ring, &fake_ops);
  return 0;
}

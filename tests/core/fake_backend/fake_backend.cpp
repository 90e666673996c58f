// A back end of the back-end table test's own: this folder, its operation table and its open, which
// the test puts into the row "fbcard" through the table's test API when the program starts (the
// real Fiberblaze back end is not linked in, so the row would otherwise refuse its names).
#include <cerrno>
#include <cstring>

#include "backend_table_test_api.h"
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

int fake_backend_open(tarvex* ring) {
  if (std::strcmp(ring->device_name, "refuse") == 0) return -1;  // errno left as it was
  if (std::strcmp(ring->device_name, "busy") == 0) {
    errno = EBUSY;
    return -1;
  }
  tarvex_install_ops(ring, &fake_ops);
  return 0;
}

constexpr tarvex_module_entry kFakeRow = {"fbcard", fake_backend_open, nullptr};
const bool g_registered = fake_backend_register();

}  // namespace

bool fake_backend_register() { return tvx::testing::replace_backend_row(&kFakeRow); }

int fake_backend_closed() { return g_closed; }
int fake_backend_link_type() { return kLinkType; }
bool fake_backend_registered() { return g_registered; }

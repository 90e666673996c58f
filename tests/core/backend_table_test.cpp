// The back-end table in a program that links one back end of its own (tests/core/fake_backend,
// serving the row "fbcard") and no other: that back end's definition fills its row, the rows of
// back ends not linked in refuse their names, and a name that only begins like a row stays with
// the kernel ring.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fake_backend.h"
#include "scripted_port.h"
#include "tarvex.h"

using namespace tvx::testing;

namespace {

TEST(BackEndTable, LinkedBackEndFillsItsRow) {
  ScopedScriptedPort port;
  const int closed = fake_backend_closed();
  tarvex* ring = tarvex_open("fbcard:probe", 1518, 0);
  ASSERT_NE(ring, nullptr) << strerror(errno);
  EXPECT_STREQ(ring->device_name, "probe");
  EXPECT_EQ(tarvex_get_link_type(ring), fake_backend_link_type()) << "the back end's table is installed";
  EXPECT_EQ(ring->device_id, 42) << "open asks the back end for the bound device index";
  EXPECT_EQ(tarvex_recv(ring, nullptr, 0, nullptr, 0), TARVEX_ERR_NOT_ENABLED);
  EXPECT_EQ(tarvex_enable_ring(ring), TARVEX_ERR_UNSUPPORTED) << "an operation the table leaves out";
  tarvex_close(ring);
  EXPECT_EQ(fake_backend_closed(), closed + 1);
  for (auto& c : port->calls()) EXPECT_NE(c.op, "socket") << "the kernel ring was reached";
}

TEST(BackEndTable, FailedOpenOfALinkedBackEnd) {
  ScopedScriptedPort port;
  const int closed = fake_backend_closed();
  errno = 0;
  EXPECT_EQ(tarvex_open("fbcard:refuse", 1518, 0), nullptr);
  EXPECT_EQ(errno, ENODEV) << "a back end that fails without errno";
  EXPECT_EQ(tarvex_open("fbcard:busy", 1518, 0), nullptr);
  EXPECT_EQ(errno, EBUSY) << "the back end's own errno";
  EXPECT_EQ(fake_backend_closed(), closed) << "a failed open is never closed";
}

TEST(BackEndTable, RowsNotLinkedInRefuseTheirNames) {
  ScopedScriptedPort port;
  for (const char* name : {"kiro:eth0", "timeline:/x", "mlx:mlx5_0"}) {
    errno = 0;
    EXPECT_EQ(tarvex_open(name, 1518, 0), nullptr) << name;
    EXPECT_EQ(errno, ENODEV) << name;
  }
  for (auto& c : port->calls()) EXPECT_NE(c.op, "socket") << "the kernel ring was reached";

  tarvex* ring = tarvex_open("sysdigx:eth0", 1518, 0);
  ASSERT_NE(ring, nullptr) << "a name that only begins like a row goes to the kernel ring";
  EXPECT_STREQ(ring->device_name, "sysdigx:eth0");
  tarvex_close(ring);
}

}  // namespace

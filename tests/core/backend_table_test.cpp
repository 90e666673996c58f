// The back-end table in a program that links no back end outside the capture core, with one back
// end of the test's own (tests/core/fake_backend) serving the row "fbcard": its open and operation
// table serve that row's names until the row is restored, the rows of back ends not linked in
// refuse their names, and a name that only begins like a row stays with the kernel ring.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "backend_table_test_api.h"
#include "fake_backend.h"
#include "scripted_port.h"
#include "tarvex.h"

using namespace tvx::testing;

namespace {

TEST(BackEndTable, TheTestsBackEndServesItsRow) {
  ASSERT_TRUE(fake_backend_registered());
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

TEST(BackEndTable, FailedOpenOfTheTestsBackEnd) {
  ScopedScriptedPort port;
  const int closed = fake_backend_closed();
  errno = 0;
  EXPECT_EQ(tarvex_open("fbcard:refuse", 1518, 0), nullptr);
  EXPECT_EQ(errno, ENODEV) << "a back end that fails without errno";
  EXPECT_EQ(tarvex_open("fbcard:busy", 1518, 0), nullptr);
  EXPECT_EQ(errno, EBUSY) << "the back end's own errno";
  EXPECT_EQ(fake_backend_closed(), closed) << "a failed open is never closed";
}

TEST(BackEndTable, ARestoredRowHasItsOwnBackEndBack) {
  ScopedScriptedPort port;
  const tarvex_module_entry elsewhere = {"nosuchrow", nullptr, nullptr};
  EXPECT_FALSE(tvx::testing::replace_backend_row(&elsewhere)) << "a row the table does not have";
  tvx::testing::restore_backend_row("fbcard");
  errno = 0;
  EXPECT_EQ(tarvex_open("fbcard:probe", 1518, 0), nullptr) << "the Fiberblaze back end is not linked in";
  EXPECT_EQ(errno, ENODEV);
  const tarvex_module_entry other = {"fbcard", +[](tarvex*) {
                                        errno = EXDEV;
                                        return -1;
                                      },
                                      nullptr};
  ASSERT_TRUE(tvx::testing::replace_backend_row(&other));
  EXPECT_EQ(tarvex_open("fbcard:probe", 1518, 0), nullptr);
  EXPECT_EQ(errno, EXDEV) << "the replacement's open ran";
  ASSERT_TRUE(fake_backend_register());
  for (auto& c : port->calls()) EXPECT_NE(c.op, "socket") << "the kernel ring was reached";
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

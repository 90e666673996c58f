// The sysdig back end's event-type filter and event table: every one of the 168 names selects
// exactly the types of that name on every device.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "param_name.h"
#include "sysdig_test_util.h"

using namespace tvx::testing;
using Step = Stand::Step;

namespace {

// The event names by type, as the module numbers its events.
const std::vector<std::string> kNames = {
    "syscall", "syscall", "open", "open", "close", "close", "read", "read", "write", "write", "brk", "brk",
    "execve", "execve", "clone", "clone", "procexit", "NA1", "socket", "socket", "bind", "bind", "connect",
    "connect", "listen", "listen", "accept", "accept", "send", "send", "sendto", "sendto", "recv", "recv",
    "recvfrom", "recvfrom", "shutdown", "shutdown", "getsockname", "getsockname", "getpeername",
    "getpeername", "socketpair", "socketpair", "setsockopt", "setsockopt", "getsockopt", "getsockopt",
    "sendmsg", "sendmsg", "sendmmsg", "sendmmsg", "recvmsg", "recvmsg", "recvmmsg", "recvmmsg", "accept",
    "accept", "creat", "creat", "pipe", "pipe", "eventfd", "eventfd", "futex", "futex", "stat", "stat",
    "lstat", "lstat", "fstat", "fstat", "stat64", "stat64", "lstat64", "lstat64", "fstat64", "fstat64",
    "epoll_wait", "epoll_wait", "poll", "poll", "select", "select", "select", "select", "lseek", "lseek",
    "llseek", "llseek", "ioctl", "ioctl", "getcwd", "getcwd", "chdir", "chdir", "fchdir", "fchdir",
    "mkdir", "mkdir", "rmdir", "rmdir", "openat", "openat", "link", "link", "linkat", "linkat", "unlink",
    "unlink", "unlinkat", "unlinkat", "pread", "pread", "pwrite", "pwrite", "readv", "readv", "writev",
    "writev", "preadv", "preadv", "pwritev", "pwritev", "dup", "dup", "signalfd", "signalfd", "kill",
    "kill", "tkill", "tkill", "tgkill", "tgkill", "nanosleep", "nanosleep", "timerfd_create",
    "timerfd_create", "inotify_init", "inotify_init", "getrlimit", "getrlimit", "setrlimit", "setrlimit",
    "prlimit", "prlimit", "switch", "NA2", "drop", "drop", "fcntl", "fcntl", "switch", "NA2", "execve",
    "execve", "clone", "clone", "brk", "brk", "mmap", "mmap", "mmap2", "mmap2", "munmap", "munmap",
    "splice", "splice"};

// Every type whose name matches, in ascending order; for example "accept" gives 26, 27, 56 and 57.
std::vector<uint32_t> types_named(const std::string& name) {
  std::vector<uint32_t> types;
  for (uint32_t type = 0; type < kNames.size(); type++)
    if (kNames[type] == name) types.push_back(type);
  return types;
}

// Checks the back end's table against kNames: 168 rows, direction equal to type parity, and
// display names prefixed "< " for even types and "> " for odd ones. Only type 0 has parameters.
TEST(SysdigEventTable, EveryRowByType) {
  ASSERT_EQ(kNames.size(), static_cast<size_t>(TARVEX_SYSDIG_NUM_EVENTS));
  for (uint32_t type = 0; type < TARVEX_SYSDIG_NUM_EVENTS; type++) {
    const tarvex_sysdig_event_info* info = sysdig_event2info(type);
    ASSERT_NE(info, nullptr);
    // The name field may fill its array with no terminator, so its length is taken with strnlen
    // bounded by the field's size.
    EXPECT_EQ(std::string(info->name, strnlen(info->name, sizeof info->name)), kNames[type]);
    EXPECT_EQ(info->direction, type % 2);
    EXPECT_EQ(std::string(sysdig_event2name(type)), std::string(type % 2 ? "> " : "< ") + kNames[type]);
    if (type > 0) {
      EXPECT_EQ(info->nparams, 0u) << type;
    }
  }
  const tarvex_sysdig_event_info* first = sysdig_event2info(0);
  ASSERT_EQ(first->nparams, 2u);
  EXPECT_STREQ(first->params[0].name, "ID");
  EXPECT_EQ(first->params[0].type, 18u);
  EXPECT_EQ(first->params[0].fmt, 1u);
  EXPECT_STREQ(first->params[1].name, "nativeID");
  EXPECT_EQ(first->params[1].type, 6u);
  EXPECT_EQ(first->params[1].fmt, 1u);
  // Types from 168 up, up to the largest uint32, have neither info nor a name.
  for (uint32_t outside : {168u, 1000u, 0xffffffffu}) {
    EXPECT_EQ(sysdig_event2info(outside), nullptr) << outside;
    EXPECT_EQ(sysdig_event2name(outside), nullptr) << outside;
  }
}

// Filter tests that read back each device's event selection from the Stand.
class SysdigFilter : public SysdigTest {
 protected:
  // The types selected on every device; fails the test when the devices disagree.
  std::vector<uint32_t> selected_everywhere(Stand& s, unsigned devices) {
    // Device 0's selection is the reference that each other device is compared with.
    std::vector<uint32_t> first = s.selected(0);
    for (unsigned n = 1; n < devices; n++) EXPECT_EQ(s.selected(n), first) << "device " << n << " differs";
    return first;
  }
};

class EveryName : public SysdigFilter, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryName, SelectsExactlyTheTypesOfThatName) {
  Stand& s = standin(3);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  const std::string filter = "evt.type=" + GetParam();
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>(filter.c_str())), 0);
  EXPECT_EQ(selected_everywhere(s, 3), types_named(GetParam()));
  // The selection goes to the devices, so the handle does not mark the filter as one to run in
  // user space.
  EXPECT_FALSE(ring->userspace_bpf) << "the back end filters: nothing runs in user space";
}

// A set removes duplicate names, so each name is one case, named through param_name.
INSTANTIATE_TEST_SUITE_P(Names, EveryName, ::testing::ValuesIn(std::set<std::string>(kNames.begin(), kNames.end())),
                         [](const auto& info) { return param_name(info.param); });

// Filter text, the types it must select, and the exact stdout it must print.
struct FilterCase {
  const char* text;
  std::vector<uint32_t> selected;
  const char* printed;
};

class FilterText : public SysdigFilter, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterText, SelectsAndWarns) {
  const FilterCase& c = GetParam();
  Stand& s = standin(2);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  // First selects read, then clears the log, so a leftover read selection would show in the
  // result.
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("evt.type=read")), 0);
  s.clear_log();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>(c.text)), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(selected_everywhere(s, 2), c.selected) << "an earlier selection is cleared first";
  const auto clears = s.ioctls(TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION);
  ASSERT_EQ(clears.size(), 2u);
  const auto calls = s.calls();
  // One clear per device, and a clear is the first request logged, before any selection.
  EXPECT_EQ(calls.front().request, static_cast<unsigned long>(TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FilterText,
    ::testing::Values(FilterCase{"evt.type=open or evt.type=close", {2, 3, 4, 5}, ""},
                      FilterCase{"evt.type=accept", {26, 27, 56, 57}, ""},
                      FilterCase{"evt.type=nosuch", {}, ""},
                      FilterCase{"evt.type=open and evt.type=close", {2, 3, 4, 5},
                                 "WARNING: ignoring sysdig filter item 'and'\n"},
                      FilterCase{"  evt.type=switch\tor  evt.type=NA2 ", {146, 147, 152, 153}, ""},
                      FilterCase{"evt.type=OPEN", {}, ""}, FilterCase{"evt.type=", {}, ""},
                      FilterCase{"evt.type=opens", {}, ""}, FilterCase{"", {}, ""},
                      FilterCase{"proc.name=sh evt.type=brk", {10, 11, 158, 159},
                                 "WARNING: ignoring sysdig filter item 'proc.name=sh'\n"}),
    [](const auto& info) { return param_name(info.param.text); });

// Removing the filter sends one clear to each of the three devices and leaves no type selected
// anywhere.
TEST_F(SysdigFilter, RemovingClearsEveryDevice) {
  Stand& s = standin(3);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("evt.type=open")), 0);
  s.clear_log();
  EXPECT_EQ(tarvex_remove_bpf_filter(ring), 0);
  EXPECT_EQ(s.ioctls(TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION).size(), 3u);
  EXPECT_TRUE(selected_everywhere(s, 3).empty());
}

TEST_F(SysdigFilter, ARefusedRequestFailsTheCall) {
  Stand& s = standin(3);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  // A failed select on device 1, or a failed clear on device 2, makes setting fail with -1. A
  // failed clear also makes removal fail. A null filter gives TARVEX_ERR_INVALID.
  s.fail(Step::ioctl, 1, EIO, TARVEX_SYSDIG_REQ_SELECT_EVENT);
  EXPECT_EQ(tarvex_mod_sysdig_set_bpf_filter(ring, const_cast<char*>("evt.type=open")), -1);
  s.clear_failures();
  s.fail(Step::ioctl, 2, EIO, TARVEX_SYSDIG_REQ_CLEAR_EVENT_SELECTION);
  EXPECT_EQ(tarvex_mod_sysdig_set_bpf_filter(ring, const_cast<char*>("evt.type=open")), -1);
  EXPECT_EQ(tarvex_remove_bpf_filter(ring), -1);
  s.clear_failures();
  EXPECT_EQ(tarvex_mod_sysdig_set_bpf_filter(ring, nullptr), TARVEX_ERR_INVALID);
}

TEST_F(SysdigFilter, OnlySelectedTypesReachTheRing) {
  Stand& s = standin(1);
  tarvex* ring = open();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("evt.type=write")), 0);
  ASSERT_EQ(tarvex_set_poll_watermark(ring, 1), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  // With only write selected, the Stand refuses to record type 6 (read) and records type 9
  // (write).
  EXPECT_FALSE(s.record(0, 1, 6, 40)) << "read is not selected";
  EXPECT_TRUE(s.record(0, 2, 9, 40));
  Received r = receive(ring);
  ASSERT_EQ(r.rc, 1);
  uint16_t type;
  // The event type is the 16-bit field right after the event header.
  std::memcpy(&type, r.data + sizeof(tarvex_sysdig_event_header), sizeof type);
  EXPECT_EQ(type, 9);
}

}  // namespace

// Kernel-ring device strings: each case shows the parsed device as tarvex_device_fprint prints
// it, or that the string is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "param_name.h"
#include "tarvex.h"

namespace {

// Collects what tarvex_device_fprint writes into a string through a POSIX memory stream; the
// buffer and size only hold the final text after fclose, and the buffer then belongs to the
// caller, hence the free.
std::string fprint_text(tarvex_device* device) {
  char* text = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&text, &size);
  tarvex_device_fprint(device, mem);
  std::fclose(mem);
  std::string out(text, size);
  std::free(text);
  return out;
}

// One table row: the device string, and the exact text fprint gives for the parsed device.
struct NameCase {
  const char* input;
  const char* expected;  // nullptr: the string is refused
};

// Lets gtest name a failing parameter by its input, quoted so that an empty string or a trailing
// comma stays visible.
std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << '"' << c.input << '"'; }

class DeviceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNameTest, ParsesOrRefuses) {
  const NameCase& c = GetParam();
  // The parsed device is printed rather than compared field by field, so each row checks the
  // channel mask, the element order and every name and VLAN id at once.
  tarvex_device* device = tarvex_parse_device_name(c.input);
  if (c.expected == nullptr) {
    // fprint_text is called only for a device that was accepted, so the message shows what the
    // invalid string turned into.
    EXPECT_EQ(device, nullptr) << "accepted although invalid:\n" << (device ? fprint_text(device) : "");
  } else {
    // ASSERT ends the test here, before fprint_text could be handed a null device.
    ASSERT_NE(device, nullptr) << "refused although valid";
    EXPECT_EQ(fprint_text(device), c.expected);
  }
  // Reached on both paths; a null device is accepted here, as the AddElem test also checks.
  tarvex_device_free(device);
}

const std::string kAllChannels = [] {
  std::string s = "channel:";
  for (int n = 0; n < 64; n++) s += " " + std::to_string(n);
  return s;
}();
const std::string kAllChannelsEth0 = kAllChannels + "\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n";

// Rows to read the table by: list elements come out in reverse order ("eth0,eth1" prints eth1
// first), an empty element between commas is kept but a trailing one is not, VLAN ids above 4095
// are refused, "any" is printed both when no channel is given and when all 64 are set, channel
// numbers outside 0-63 are dropped one by one ("eth0@1000000,2" keeps 2), and names over 15
// characters are refused. The generator turns each input into a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNameTest,
    ::testing::Values(
        // lists, reversed in the list
        NameCase{"", "channel: any\nelems:\n"},
        NameCase{"lo", "channel: any\nelems:\n  elem #0, ifname: lo, vlan_id: 0\n"},
        NameCase{"eth0,eth1", "channel: any\nelems:\n  elem #0, ifname: eth1, vlan_id: 0\n  elem #1, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0,,eth1",
                 "channel: any\nelems:\n  elem #0, ifname: eth1, vlan_id: 0\n  elem #1, ifname: , vlan_id: 0\n"
                 "  elem #2, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0,", "channel: any\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        // VLANs
        NameCase{"eth0.100@0-3,8", "channel: 0 1 2 3 8\nelems:\n  elem #0, ifname: eth0, vlan_id: 100\n"},
        NameCase{"eth0.100,eth1.200@1",
                 "channel: 1\nelems:\n  elem #0, ifname: eth1, vlan_id: 200\n  elem #1, ifname: eth0, vlan_id: 100\n"},
        NameCase{"eth0.4095", "channel: any\nelems:\n  elem #0, ifname: eth0, vlan_id: 4095\n"},
        NameCase{"eth0.", "channel: any\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0.4096", nullptr},
        NameCase{"eth0.65636", nullptr},  // would wrap to 100 in 16 bits
        NameCase{"eth0.99999999999999999999", nullptr},
        NameCase{"eth0.1x", nullptr},
        NameCase{"eth0.1.2", nullptr},
        NameCase{"eth0.(x)", nullptr},
        // channels
        NameCase{"eth0@40", "channel: 40\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@63", "channel: 63\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@0", "channel: 0\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@5-2", "channel:\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@", "channel:\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@64", "channel:\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@1000000,2", "channel: 2\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@62-70", "channel: 62 63\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@x,3,-1,2-", "channel: 3\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"@1-2", "channel: 1 2\nelems:\n"},
        NameCase{"eth0,@7", "channel: 7\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        NameCase{"eth0@0-63", "channel: any\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        // parentheses keep ",", "." and "@" in the name
        NameCase{"(a,b@c)@1", "channel: 1\nelems:\n  elem #0, ifname: a,b@c, vlan_id: 0\n"},
        NameCase{"(my.if).7", "channel: any\nelems:\n  elem #0, ifname: my.if, vlan_id: 7\n"},
        NameCase{"x(y)z", "channel: any\nelems:\n  elem #0, ifname: xyz, vlan_id: 0\n"},
        NameCase{"(eth0", "channel: any\nelems:\n  elem #0, ifname: eth0, vlan_id: 0\n"},
        // name limits: 15 characters and the NUL
        NameCase{"abcdefghijklmno", "channel: any\nelems:\n  elem #0, ifname: abcdefghijklmno, vlan_id: 0\n"},
        NameCase{"(abcdefghijklmno)", "channel: any\nelems:\n  elem #0, ifname: abcdefghijklmno, vlan_id: 0\n"},
        NameCase{"abcdefghijklmnop", nullptr},
        NameCase{"(abcdefghijklmnop)", nullptr},
        NameCase{"abcdefgh(ijklmnop)", nullptr},
        NameCase{"(abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz)", nullptr},
        NameCase{"eth0,abcdefghijklmnop@1", nullptr}),
    [](const auto& info) { return tvx::testing::param_name(info.param.input); });

// Big ranges and channel numbers: the ranges are cut at channel 63 and nothing loops for long
// or shifts by 64 or more (UBSan would stop the test on such a shift).
TEST(ChannelMask, LimitsAndRanges) {
  // Bit n of the mask stands for channel n: "1,1,3-4" sets bits 1, 3 and 4, 0x2 + 0x8 + 0x10 =
  // 0x1A, the repeated 1 adding nothing, and "60-18446744073709551616" keeps bits 60 to 63, 0xF <<
  // 60.
  struct {
    const char* text;
    uint64_t mask;
  } cases[] = {
      {"", 0},
      {"0", 1},
      {"63", uint64_t{1} << 63},
      {"40", uint64_t{1} << 40},
      {"64", 0},
      {"5-2", 0},
      {"0-63", ~uint64_t{0}},
      {"0-4000000000", ~uint64_t{0}},
      {"60-18446744073709551616", uint64_t{0xF} << 60},
      {"4000000000-4000000001", 0},
      {"99999999999999999999999", 0},
      {"1,1,3-4", 0x1A},
  };
  // The input text goes with each failure, since the rows have no names of their own.
  for (auto& c : cases) EXPECT_EQ(tarvex_parse_channel_mask_string(c.text), c.mask) << '"' << c.text << '"';
}

TEST(DeviceName, AddElemTakesOverTheNameAndPutsItFirst) {
  tarvex_device* device = tarvex_parse_device_name("eth0");
  ASSERT_NE(device, nullptr);
  // The name comes from strdup because the device takes it over and frees it in
  // tarvex_device_free; 42 is only a VLAN id to find again.
  tarvex_device_add_elem(device, strdup("eth9"), 42);
  ASSERT_NE(device->elems, nullptr);
  // The new element sits at the head of the list, before the parsed eth0.
  EXPECT_STREQ(device->elems->name, "eth9");
  EXPECT_EQ(device->elems->vlan_id, 42);
  ASSERT_NE(device->elems->next, nullptr);
  EXPECT_STREQ(device->elems->next->name, "eth0");
  tarvex_device_free(device);  // LeakSanitizer checks that both names went with it
  // Freeing a null device must do nothing.
  tarvex_device_free(nullptr);
}

TEST(DeviceName, DumpWritesTheFprintTextToStandardOutput) {
  tarvex_device* device = tarvex_parse_device_name("eth1.5@3");
  ASSERT_NE(device, nullptr);
  ::testing::internal::CaptureStdout();
  // tarvex_device_dump prints the same text fprint gives, here to standard output.
  tarvex_device_dump(device);
  // Flushes stdio's buffer so the text reaches the captured descriptor before it is read back.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "channel: 3\nelems:\n  elem #0, ifname: eth1, vlan_id: 5\n");
  tarvex_device_free(device);
}

// A null string is refused, not parsed as the empty list.
TEST(DeviceName, NullTextIsRefused) { EXPECT_EQ(tarvex_parse_device_name(nullptr), nullptr); }

}  // namespace

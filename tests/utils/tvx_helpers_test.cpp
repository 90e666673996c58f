// The header-only helpers every library shares: byte-order loads and stores on unaligned bytes,
// and address text both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tvx/addr_text.h"
#include "tvx/bytes.h"

namespace {

// Checks the tvx helpers: big- and little-endian loads and stores of 16 to 64 bits on an odd
// address, and conversions between addresses and text. The IPv4 printer can fill a buffer from its
// end and returns where the text begins, so a short buffer keeps the last characters. The IPv6
// printer returns an empty string when its text does not fit. Both parsers leave their output
// untouched on any rejected input.
TEST(TvxBytes, LoadsAndStoresAtAnyAlignment) {
  const uint8_t wire[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const uint8_t* p = wire + 1;  // odd address on purpose
  EXPECT_EQ(tvx::load_be16(p), 0x0102u);
  EXPECT_EQ(tvx::load_be24(p), 0x010203u);
  EXPECT_EQ(tvx::load_be32(p), 0x01020304u);
  EXPECT_EQ(tvx::load_be64(p), 0x0102030405060708ull);
  EXPECT_EQ(tvx::load_le16(p), 0x0201u);
  EXPECT_EQ(tvx::load_le32(p), 0x04030201u);
  EXPECT_EQ(tvx::load_le64(p), 0x0807060504030201ull);

  uint8_t out[9] = {};
  tvx::store_be64(out + 1, 0x0102030405060708ull);
  EXPECT_EQ(0, std::memcmp(out + 1, p, 8));
  tvx::store_le32(out + 1, 0x04030201u);
  EXPECT_EQ(0, std::memcmp(out + 1, p, 4));
  tvx::store_be16(out + 1, 0xBEEF);
  // The same value stored both ways in adjacent bytes shows the byte order: BE EF, then EF BE.
  tvx::store_le16(out + 3, 0xBEEF);
  EXPECT_EQ(out[1], 0xBE);
  EXPECT_EQ(out[2], 0xEF);
  EXPECT_EQ(out[3], 0xEF);
  EXPECT_EQ(out[4], 0xBE);
  EXPECT_EQ(out[0], 0) << "a store wrote before its address";
}

TEST(TvxAddrText, Ipv4TextBackwardsKeepsTheTailOfWhatDoesNotFit) {
  const struct {
    uint32_t addr;
    size_t size;
    const char* text;
  } cases[] = {
      {0xC0A80001, 16, "192.168.0.1"}, {0, 16, "0.0.0.0"},  {0xFFFFFFFF, 16, "255.255.255.255"},
      {0xFFFFFFFF, 15, "55.255.255.255"}, {0x01020304, 4, "3.4"}, {0x01020304, 1, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    const char* text = tvx::ipv4_text_backwards(c.addr, buf, c.size);
    EXPECT_STREQ(text, c.text) << "size " << c.size;
    EXPECT_EQ(text + std::strlen(text), buf + c.size - 1) << "the text ends at the buffer's last byte";
    EXPECT_EQ(buf[c.size], '#') << "written past the buffer";
  }
  // ipv4_text writes from the start of its kIpv4TextLen buffer, unlike the backwards form.
  char quad[tvx::kIpv4TextLen];
  EXPECT_STREQ(tvx::ipv4_text(0x0A00FF09, quad), "10.0.255.9");
  EXPECT_EQ(tvx::ipv4_text(0x0A00FF09, quad), quad) << "the text starts at the buffer";
}

TEST(TvxAddrText, Ipv6AndMacText) {
  uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8};
  addr[15] = 1;
  char text[tvx::kIpv6TextLen];
  EXPECT_STREQ(tvx::ipv6_text(addr, text, sizeof text), "2001:db8::1");
  // Five bytes are far too few for the 11 characters of 2001:db8::1.
  char tiny[5] = "xxxx";
  EXPECT_STREQ(tvx::ipv6_text(addr, tiny, sizeof tiny), "") << "a text that does not fit is empty, not cut";

  const uint8_t mac[6] = {0x00, 0x0a, 0xff, 0x10, 0x20, 0x3b};
  char mac_buf[tvx::kMacTextLen + 1];
  // The guard just past kMacTextLen shows that the 17 characters and their NUL fit within
  // kMacTextLen bytes.
  mac_buf[tvx::kMacTextLen] = '#';
  EXPECT_STREQ(tvx::mac_text(mac, &mac_buf[0]), "00:0A:FF:10:20:3B");
  EXPECT_EQ(mac_buf[tvx::kMacTextLen], '#');
}

TEST(TvxAddrText, TextToAddressRefusesWhatIsNoAddress) {
  uint32_t v4 = 7;
  EXPECT_TRUE(tvx::ipv4_from_text("192.168.1.20", &v4));
  // 0xC0A80114 puts 192 in the top byte, which is host order for 192.168.1.20.
  EXPECT_EQ(v4, 0xC0A80114u) << "host order";
  // Rejected: empty text, too few parts, a part above 255, IPv6 text, letters and a trailing
  // space.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "::1", "a.b.c.d", "1.2.3.4 "}) {
    uint32_t untouched = 7;
    EXPECT_FALSE(tvx::ipv4_from_text(bad, &untouched)) << bad;
    EXPECT_EQ(untouched, 7u) << bad;
  }
  EXPECT_FALSE(tvx::ipv4_from_text(nullptr, &v4));

  uint8_t v6[16];
  ASSERT_TRUE(tvx::ipv6_from_text("ff02::1:2", v6));
  char text[tvx::kIpv6TextLen];
  EXPECT_STREQ(tvx::ipv6_text(v6, text, sizeof text), "ff02::1:2") << "as on the wire, both ways";
  uint8_t untouched[16];
  std::memset(untouched, 0x5A, sizeof untouched);
  // Rejected: empty text, IPv4 text, a triple colon and a zone suffix; the first output byte
  // keeping 0x5A shows that nothing was written.
  for (const char* bad : {"", "1.2.3.4", "2001:db8:::1", "fe80::1%eth0"}) {
    EXPECT_FALSE(tvx::ipv6_from_text(bad, untouched)) << bad;
    EXPECT_EQ(untouched[0], 0x5A) << bad;
  }
}

}  // namespace

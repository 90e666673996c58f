// Text helpers, the run-time library loader, the local time offset, user-space BPF and the
// promiscuous option.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kport.h"
#include "tarvex.h"
#include "tarvex_utils.h"
#include "frames.h"

namespace {

// ---- tarvex_format_numbers ----------------------------------------------------------------

struct NumberCase {
  // A value and its expected text with the decimals flag set (two places) and with it clear.
  double value;
  const char* with_decimals;
  const char* without;
};

TEST(FormatNumbers, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Groups of three digits are split by apostrophes; the fraction is cut, not rounded (999999.999
  // gives "999'999.99", and "999'999" without decimals; 999.5 gives "999"). Negative values get no
  // separators with decimals and print "0" without them, as NaN does.
  const NumberCase cases[] = {
      {0, "0.00", "0"},
      {7.25, "7.25", "7"},
      {999.5, "999.50", "999"},
      {1000, "1'000.00", "1'000"},
      {1234.5, "1'234.50", "1'234"},
      {999999.999, "999'999.99", "999'999"},
      {1234567.891, "1'234'567.89", "1'234'567"},
      {1e9, "1'000'000'000.00", "1'000'000'000"},
      {123456789012.0, "123'456'789'012.00", "123'456'789'012"},
      {2e12, "0'000'000'000.00", "0'000'000'000"},  // the leading group keeps three digits
      // Outside u64: no conversion happens; the value counts as the largest integer.
      {1e20, "73'709'551'615.00", "73'709'551'615"},
      {inf, "73'709'551'615.00", "73'709'551'615"},
      {-5.5, "-5.50", "0"},
      {-1e30, "-1000000000000000019884624838656.00", "0"},
      {std::nan(""), "nan", "0"},
  };
  for (const NumberCase& c : cases) {
    // 64 bytes hold the longest expected text, the 35 characters for -1e30 plus the NUL.
    char buf[64];
    EXPECT_STREQ(tarvex_format_numbers(c.value, buf, sizeof buf, 1), c.with_decimals) << c.value;
    EXPECT_STREQ(tarvex_format_numbers(c.value, buf, sizeof buf, 0), c.without) << c.value;
  }
}

TEST(FormatNumbers, StaysInsideASmallBuffer) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // The call is told the buffer has 4 bytes though it has 8: "1'234'567.89" is cut to its first 3
  // characters and a NUL, and the '#' at index 4 shows nothing was written past the stated size;
  // the buffer itself is returned.
  EXPECT_EQ(tarvex_format_numbers(1234567.891, buf, 4, 1), buf);
  EXPECT_STREQ(buf, "1'2");
  EXPECT_EQ(buf[4], '#');
}

// ---- address text -------------------------------------------------------------------------

TEST(EtherAddr, UpperCaseWithLeadingZeros) {
  // Bytes under 0x10 check the leading zero, and 0x0a, 0xff and 0x3b the upper-case hex digits.
  const u_char mac[6] = {0x00, 0x0a, 0xff, 0x10, 0x20, 0x3b};
  // 17 characters and a NUL take 18 bytes; the 19th is a sentinel that must stay '#'.
  char buf[19];
  buf[18] = '#';
  EXPECT_EQ(etheraddr2string(mac, buf), buf);
  EXPECT_STREQ(buf, "00:0A:FF:10:20:3B");
  EXPECT_EQ(buf[18], '#');
}

// The address is a host-order integer printed from its top byte down: 0xC0A80001 splits into C0 A8
// 00 01, that is 192.168.0.1.
TEST(Intoa, DottedQuadMostSignificantByteFirst) {
  const struct {
    uint32_t addr;
    const char* text;
  } cases[] = {
      {0, "0.0.0.0"},
      {0xFFFFFFFF, "255.255.255.255"},
      {0xC0A80001, "192.168.0.1"},
      {0x0A00FF09, "10.0.255.9"},
      {0x01020304, "1.2.3.4"},
      {0x640A6463, "100.10.100.99"},
  };
  for (auto& c : cases) EXPECT_STREQ(_intoa(c.addr), c.text);
}

TEST(Intoa, EachThreadHasItsOwnBuffer) {
  const char* mine = _intoa(0x0A000001);
  const char* theirs = nullptr;
  std::string their_text;
  std::thread([&] {
    theirs = _intoa(0xC0A80101);
    their_text = theirs;
  }).join();
  EXPECT_NE(static_cast<const void*>(mine), static_cast<const void*>(theirs));
  EXPECT_STREQ(mine, "10.0.0.1") << "another thread's call overwrote this thread's text";
  EXPECT_EQ(their_text, "192.168.1.1");
}

// ---- tarvex_thirdparty_lib_init -----------------------------------------------------------

void already_set() {}
using fn = void (*)(void);

TEST(ThirdpartyLibInit, FillsOnlyTheEmptyEntries) {
  // The table ends at the entry with a null name. Only entries whose pointer is null are looked
  // up, and a symbol the library lacks stays null.
  thirdparty_func table[] = {
      {"strlen", nullptr},
      {"memcpy", &already_set},
      {"tarvex_no_such_symbol", nullptr},
      {"getpid", nullptr},
      {nullptr, nullptr},
  };
  tarvex_thirdparty_lib_init("libc.so.6", table);
  ASSERT_NE(table[0].ptr, nullptr);
  // The resolved pointer is called to show it really is strlen: "abcd" gives 4.
  EXPECT_EQ(reinterpret_cast<size_t (*)(const char*)>(table[0].ptr)("abcd"), 4u);
  EXPECT_EQ(table[1].ptr, &already_set) << "a pointer already set was replaced";
  EXPECT_EQ(table[2].ptr, nullptr);
  ASSERT_NE(table[3].ptr, nullptr);
  EXPECT_EQ(reinterpret_cast<pid_t (*)(void)>(table[3].ptr)(), getpid());
}

TEST(ThirdpartyLibInit, ResolvesFromTheCaptureLibrary) {
  Dl_info info{};
  // dladdr gives the file that holds pcap_lib_version; a name without "libpcap" means there is no
  // shared library to load it from.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&pcap_lib_version), &info), 0);
  if (std::strstr(info.dli_fname, "libpcap") == nullptr) GTEST_SKIP() << "libpcap is linked statically";
  thirdparty_func table[] = {{"pcap_lib_version", nullptr}, {"pcap_open_dead", nullptr}, {nullptr, nullptr}};
  tarvex_thirdparty_lib_init(info.dli_fname, table);
  ASSERT_NE(table[0].ptr, nullptr);
  // Same string as the direct call, so the symbol came from that same library.
  EXPECT_STREQ(reinterpret_cast<const char* (*)(void)>(table[0].ptr)(), pcap_lib_version());
  EXPECT_NE(table[1].ptr, nullptr);
}

TEST(ThirdpartyLibInit, MissingLibraryChangesNothing) {
  // The terminator carries a pointer too, to show the loader leaves it alone.
  thirdparty_func table[] = {{"strlen", nullptr}, {"memcpy", &already_set}, {nullptr, &already_set}};
  tarvex_thirdparty_lib_init("/nonexistent/libtarvex_missing.so", table);
  EXPECT_EQ(table[0].ptr, nullptr);
  EXPECT_EQ(table[1].ptr, &already_set);
  EXPECT_EQ(table[2].ptr, &already_set);
  tarvex_thirdparty_lib_init(nullptr, table);
  EXPECT_EQ(table[0].ptr, nullptr) << "a NULL path must not resolve from the program itself";
}

// ---- gmt_to_local -------------------------------------------------------------------------

class TimeZone {
 public:
  // Sets TZ for the object's scope and calls tzset so the C library's local-time functions read
  // it; the old value, if there was one, is kept for the destructor.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts TZ back, or removes it when it was unset, and calls tzset again so later tests see the
  // old zone.
  ~TimeZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(GmtToLocal, OffsetsAcrossDaysAndYears) {
  // POSIX TZ offsets count west of UTC, so "UTC-2" is two hours ahead and gives +7200 seconds,
  // "EST5" gives -18000 and "IST-5:30" gives 5.5 h = 19800. The rows near midnight and the new
  // year check that the offset is not thrown off when the UTC and local dates fall on different
  // days or years.
  const struct {
    const char* tz;
    time_t t;
    int32_t offset;
  } cases[] = {
      {"UTC0", 1700000000, 0},
      {"UTC-2", 1700000000, 7200},        // local time already on the next day
      {"EST5", 1700000000, -18000},
      {"IST-5:30", 1700000000, 19800},
      {"UTC-2", 1704065400, 7200},        // 2023-12-31 23:30 UTC is 2024 locally
      {"EST5", 1704070800, -18000},       // 2024-01-01 01:00 UTC is 2023 locally
      {"UTC+12", 1704070800, -43200},
  };
  for (auto& c : cases) {
    // A new zone for each row, restored when that row's iteration ends.
    TimeZone zone(c.tz);
    EXPECT_EQ(gmt_to_local(c.t), c.offset) << c.tz << " at " << c.t;
  }
  TimeZone zone("UTC-3");
  EXPECT_EQ(gmt_to_local(0), 10800) << "0 means now";
}

// ---- user-space BPF -----------------------------------------------------------------------

// The frame padded with 0xAB bytes up to `size`.
std::vector<uint8_t> padded(frames::Bytes frame, size_t size) {
  // The frame is taken by value, so the padding changes only the copy returned.
  frame.resize(size, 0xAB);
  return frame;
}

// A test takes caplen from bytes.size() and the wire length from len, so a slice can have a wire
// length larger than its bytes.
struct Capture {
  const char* name;
  std::vector<uint8_t> bytes;  // the captured bytes
  uint32_t len;                // wire length
};

std::vector<Capture> captures() {
  using namespace frames;
  const Mac host = {0x00, 0x0A, 0xFF, 0x10, 0x20, 0x3B}, peer1 = {0x02, 0, 0, 0, 0, 1}, peer2 = {0x02, 0, 0, 0, 0, 2};
  const EthFields to_host{.dst = host, .src = peer1, .vlan_priority = 0};
  // Ethernet / IPv4 / TCP SYN 10.0.0.1:1234 -> 10.0.0.2:80
  auto tcp4 = eth(0x0800, {}, to_host) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 6, tcp(1234, 80, 1, 0, 0x02));
  // Ethernet / IPv4 / UDP 10.0.0.3:5000 -> 8.8.8.8:53
  auto udp4 = eth(0x0800, {}, {.dst = host, .src = peer2}) +
              ipv4(ip4(10, 0, 0, 3), ip4(8, 8, 8, 8), 17, udp(5000, 53, Bytes(12, 0xAB)));
  // 802.1Q 100 / IPv4 / UDP
  auto vlan = padded(eth(0x0800, {100}, to_host) + ipv4(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp(1000, 2000, {})), 60);
  // ARP request
  Mac filler;
  // The ARP target hardware address is filled with the padding byte 0xAB.
  filler.fill(0xAB);
  auto arp = frames::arp({.eth_src = peer1,
                          .sender_mac = peer1,
                          .sender_ip = ip4(192, 168, 1, 1),
                          .target_mac = filler,
                          .target_ip = 0xABABABAB,
                          .pad_to = 0});
  // Padded to 60 bytes, matching its wire length in the table.
  arp = padded(arp, 60);
  // IPv6 / UDP
  auto udp6 = eth(0x86DD, {}, {.dst = {0x33, 0x33, 0, 1, 0, 2}, .src = peer1}) +
              ipv6(ip6("fe80::1"), ip6("ff02::1:2"), 17, udp(546, 547, {}), {.hop_limit = 1});
  auto tcp4_sliced = tcp4;
  // The 54-byte TCP frame padded to 64 bytes, listed below with a 1500-byte wire length.
  tcp4_sliced.resize(64, 0xAB);
  return {
      {"tcp4", tcp4, 54},
      {"udp4", udp4, 54},
      {"vlan", vlan, 60},
      {"arp", arp, 60},
      {"udp6", udp6, 62},
      // 64 bytes captured of a 1500-byte frame: the wire length and the capture differ
      {"tcp4_sliced", tcp4_sliced, 1500},
      {"udp4_sliced", std::vector<uint8_t>(udp4.begin(), udp4.begin() + 42), 1400},
  };
}

// Filters cover protocols, a VLAN tag, both length tests, loads into headers and payload, and one
// load at byte 100, past the end of every capture. The empty filter matches every frame.
const char* const kFilters[] = {
    "",
    "tcp",
    "udp",
    "udp port 53",
    "host 10.0.0.1",
    "arp",
    "ip6",
    "vlan 100",
    "vlan 100 and udp",
    "greater 1000",
    "less 100",
    "tcp[13] & 2 != 0",
    "ether src 02:00:00:00:00:01",
    "udp[8:4] = 0xABABABAB",
    "ether[100] = 0xAB",
};

TEST(BpfFilter, AgreesWithTheCaptureLibrary) {
  // A dead handle with Ethernet link type serves only pcap_compile, to build the reference
  // program.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  ASSERT_NE(dead, nullptr);
  const auto caps = captures();
  int matches = 0, misses = 0;
  for (const char* filter : kFilters) {
    SCOPED_TRACE(filter);
    struct bpf_program reference;
    // Optimization off and netmask 0; the reference is libpcap's own compile of the same text.
    ASSERT_EQ(pcap_compile(dead, &reference, filter, 0, 0), 0) << pcap_geterr(dead);
    tarvex_bpf_program mine;
    // The parser takes a non-const char*, hence the cast; 65535 matches the dead handle's snapshot
    // length.
    ASSERT_EQ(tarvex_parse_bpf_filter(const_cast<char*>(filter), 65535, &mine), 0);
    for (const Capture& c : caps) {
      // Exactly the captured bytes, so that AddressSanitizer sees a load past the capture.
      std::vector<uint8_t> bytes = c.bytes;
      struct pcap_pkthdr h{};
      h.caplen = static_cast<bpf_u_int32>(bytes.size());
      h.len = c.len;
      // Both interpreters get the same bytes, captured length and wire length, so only the
      // interpreters can differ.
      bool expected = pcap_offline_filter(&reference, &h, bytes.data()) != 0;
      bool got = tarvex_bpf_filter(mine.bf_insns, bytes.data(), h.caplen, h.len) != 0;
      EXPECT_EQ(got, expected) << c.name;
      (expected ? matches : misses)++;
    }
    tarvex_free_bpf_filter(&mine);
    // Freeing clears the instruction pointer, which is why a second free does nothing.
    EXPECT_EQ(mine.bf_insns, nullptr);
    pcap_freecode(&reference);
  }
  pcap_close(dead);
  // Across all filters and frames the reference must both accept and reject something, so
  // agreement is not just on one answer.
  EXPECT_GT(matches, 0);
  EXPECT_GT(misses, 0);
}

// A 64-byte slice of a 1500-byte frame: the program sees the wire length, but loads stop at the
// capture.
TEST(BpfFilter, WireLengthForTheProgramCaptureForTheLoads) {
  // tcp4 is 54 bytes; padding to 64 with 0xAB makes byte 63 the last captured one.
  auto c = captures()[0].bytes;
  c.resize(64, 0xAB);
  const struct {
    const char* filter;
    bool match;
  } cases[] = {{"greater 1000", true}, {"less 100", false}, {"ether[63] = 0xAB", true}, {"ether[64] = 0xAB", false}};
  // "greater 1000" matches on the 1500-byte wire length though only 64 bytes are there, "less 100"
  // fails for the same reason, byte 63 reads 0xAB, and a load at byte 64, beyond the capture,
  // makes the filter fail.
  for (auto& k : cases) {
    tarvex_bpf_program prog;
    ASSERT_EQ(tarvex_parse_bpf_filter(const_cast<char*>(k.filter), 1500, &prog), 0) << k.filter;
    EXPECT_EQ(tarvex_bpf_filter(prog.bf_insns, c.data(), 64, 1500) != 0, k.match) << k.filter;
    tarvex_free_bpf_filter(&prog);
  }
}

TEST(BpfFilter, CompileFailures) {
  tarvex_bpf_program prog;
  // An incomplete expression, unbalanced parentheses and a null text each give -2.
  EXPECT_EQ(tarvex_parse_bpf_filter(const_cast<char*>("tcp port"), 128, &prog), -2);
  EXPECT_EQ(tarvex_parse_bpf_filter(const_cast<char*>("((("), 128, &prog), -2);
  EXPECT_EQ(tarvex_parse_bpf_filter(nullptr, 128, &prog), -2);
  ASSERT_EQ(tarvex_parse_bpf_filter(const_cast<char*>("icmp"), 128, &prog), 0);
  EXPECT_GT(prog.bf_len, 0u);
  tarvex_free_bpf_filter(&prog);
  tarvex_free_bpf_filter(&prog);  // freeing twice is harmless
  // A null program is accepted as well.
  tarvex_free_bpf_filter(nullptr);
}

// ---- tarvex_set_promisc -------------------------------------------------------------------

class RecordingPort final : public tvx::KernelPort {
 public:
  struct Call {
    // One setsockopt call, with the option value copied byte for byte.
    int fd, level, opt;
    std::vector<uint8_t> value;
  };
  std::vector<Call> calls;

  const char* name() const override { return "recording"; }
  int socket() override { return -1; }
  int bind(int, const void*, socklen_t) override { return -1; }
  // The only member that records anything; the others return failure or a neutral value.
  int setsockopt(int fd, int level, int opt, const void* val, socklen_t len) override {
    auto* b = static_cast<const uint8_t*>(val);
    calls.push_back({fd, level, opt, std::vector<uint8_t>(b, b + len)});
    return 0;
  }
  int getsockopt(int, int, int, void*, socklen_t*) override { return -1; }
  void* mmap(int, size_t, off_t) override { return MAP_FAILED; }
  int munmap(int, void*, size_t) override { return -1; }
  ssize_t sendto(int, const void*, size_t, int, const struct sockaddr*, socklen_t) override { return -1; }
  int poll(int, int) override { return 0; }
  int close(int) override { return 0; }
  std::string info_path(std::string_view rel) override { return std::string(rel); }
};

TEST(SetPromisc, SendsOption140WithAU32) {
  auto port = std::make_unique<RecordingPort>();
  RecordingPort* rec = port.get();
  // kport_install swaps in the recording port and hands back the one before it, which is put back
  // at the end.
  auto previous = tvx::kport_install(std::move(port));
  tarvex ring{};
  // 42 is just a descriptor number to find again in the recorded calls.
  ring.fd = 42;
  // A nonzero argument (7) is sent as the value 1 and zero as 0, each as a 4-byte integer.
  EXPECT_EQ(tarvex_set_promisc(&ring, 7), 0);
  EXPECT_EQ(tarvex_set_promisc(&ring, 0), 0);
  ASSERT_EQ(rec->calls.size(), 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(rec->calls[i].fd, 42);
    EXPECT_EQ(rec->calls[i].level, 0);
    EXPECT_EQ(rec->calls[i].opt, 140);
    ASSERT_EQ(rec->calls[i].value.size(), 4u);
    uint32_t v;
    std::memcpy(&v, rec->calls[i].value.data(), 4);
    EXPECT_EQ(v, i == 0 ? 1u : 0u);
  }
  tvx::kport_install(std::move(previous));
}

}  // namespace

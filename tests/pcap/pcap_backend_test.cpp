// The pcap back end on capture files the test writes, and live on a veth pair in a private
// network namespace of the test's own (root only; those tests skip otherwise).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dump_fixture.h"
#include "scripted_port.h"
#include "tarvex.h"
#include "tarvex_mod_pcap.h"
#include "tvx/bytes.h"
#include "veth_namespace.h"

using dump_fixture::Packet;
using namespace std::chrono_literals;

namespace {

// A capture file in a directory of its own, removed with it.
class CaptureFile {
 public:
  // Two settings are taken: the packets, and the file's format, which defaults to the fixture's
  // plain one. The directory exists only to hold this one file, so cleanup can remove both.
  explicit CaptureFile(const std::vector<Packet>& packets, const dump_fixture::PcapFormat& format = {}) {
    // mkdtemp rewrites the six X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tarvex-pcap-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/x.pcap";
    dump_fixture::write_file(path_, dump_fixture::pcap_file(packets, format));
  }
  // The file is unlinked first because rmdir removes only an empty directory. Tests that add files
  // beside x.pcap remove them before this runs.
  ~CaptureFile() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // The "pcap:" prefix picks the back end. The handle's device_name is the path without it, as the
  // first test checks.
  std::string device() const { return "pcap:" + path_; }

 private:
  std::string dir_, path_;
};

Packet udp_packet(uint16_t dport, size_t payload, uint32_t sec, uint32_t usec, uint32_t seed = 0) {
  Packet p;
  p.sec = sec;
  p.frac = usec;
  p.data = dump_fixture::ipv4_frame(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, dport, payload, 0, seed);
  return p;
}

// Ports 53, 80, 53, so a port-53 filter keeps the first and the last. The frames are 62, 342 and
// 1042 bytes, all within the default 1518 capture length and the 2048-byte copy buffers, so none
// is cut.
const std::vector<Packet> kThree = {udp_packet(53, 20, 1700000000, 1), udp_packet(80, 300, 1700000001, 2, 1),
                                    udp_packet(53, 1000, 1700000002, 3, 2)};

// An open, enabled handle on a capture file.
struct FileHandle {
  // ring stays null when the open fails, and enabling is then skipped. Every test asserts on ring
  // before using it.
  explicit FileHandle(const CaptureFile& file, uint32_t caplen = 1518, uint32_t flags = 0) {
    ring = tarvex_open(file.device().c_str(), caplen, flags);
    if (ring) tarvex_enable_ring(ring);
  }
  ~FileHandle() { tarvex_close(ring); }
  tarvex* ring = nullptr;
};

// caplen is what the test expects after any cutting, and only that many bytes are compared.
// ASSERT_EQ returns before memcmp when caplen differs, so the compare never reads past what was
// handed out.
void expect_packet(const tarvex_pkthdr& hdr, const u_char* data, const Packet& want, uint32_t caplen) {
  EXPECT_EQ(hdr.ts.tv_sec, want.sec);
  EXPECT_EQ(hdr.ts.tv_usec, want.frac);
  EXPECT_EQ(hdr.len, want.data.size());
  ASSERT_EQ(hdr.caplen, caplen);
  EXPECT_EQ(std::memcmp(data, want.data.data(), caplen), 0) << "packet bytes differ";
}

// ---- capture files ------------------------------------------------------------------------------

TEST(PcapFile, ZeroCopyReadsEveryPacketThenTheEnd) {
  CaptureFile file(kThree);
  FileHandle h(file);
  ASSERT_NE(h.ring, nullptr) << strerror(errno);
  EXPECT_STREQ(h.ring->device_name, file.path().c_str()) << "the name without the prefix";
  EXPECT_EQ(tarvex_poll(h.ring, 60000), 1) << "a file is always ready";
  for (const Packet& want : kThree) {
    u_char* data = nullptr;
    tarvex_pkthdr hdr;
    // A buffer length of 0 means zero copy: the call sets data to point at the packet instead of
    // filling a caller buffer. The last argument 1 makes the receive wait.
    ASSERT_EQ(tarvex_recv(h.ring, &data, 0, &hdr, 1), 1);
    expect_packet(hdr, data, want, uint32_t(want.data.size()));
  }
  // Asked twice after the last packet: the end keeps being reported as -2, without blocking and
  // without turning into an error.
  for (int again = 0; again < 2; again++) {
    u_char* data = nullptr;
    tarvex_pkthdr hdr;
    EXPECT_EQ(tarvex_recv(h.ring, &data, 0, &hdr, 0), -2) << "the end of the file";
  }
}

// A copying reader must learn of the end of a file as a zero-copy one does, not take it for a
// quiet moment and wait for ever.
TEST(PcapFile, CopyModeReportsTheEnd) {
  CaptureFile file(kThree);
  FileHandle h(file);
  ASSERT_NE(h.ring, nullptr);
  // In copy mode, data points at the caller's 2048-byte buffer and the bytes land there. That is
  // why the check reads buffer.data().
  std::vector<u_char> buffer(2048);
  u_char* data = buffer.data();
  tarvex_pkthdr hdr;
  for (const Packet& want : kThree) {
    ASSERT_EQ(tarvex_recv(h.ring, &data, u_int(buffer.size()), &hdr, 1), 1);
    expect_packet(hdr, buffer.data(), want, uint32_t(want.data.size()));
  }
  // Even with waiting asked for, the end returns -2 instead of blocking.
  EXPECT_EQ(tarvex_recv(h.ring, &data, u_int(buffer.size()), &hdr, 1), -2);
}

// A file that breaks off inside a record: the packets before it, then -1 with libpcap's reason on
// standard error, then the end.
TEST(PcapFile, RecordCutShortFailsWithLibpcapsReason) {
  // The handle is used only for its directory and cleanup. Its file is rewritten below as the same
  // capture minus its last 100 bytes, which cuts into the third record (1042 data bytes) while the
  // first two stay whole.
  CaptureFile whole(kThree);
  std::vector<uint8_t> bytes = dump_fixture::pcap_file(kThree);
  bytes.resize(bytes.size() - 100);
  dump_fixture::write_file(whole.path(), bytes);
  // Both modes run on the same cut file, each with a fresh handle that reads from the start.
  for (const u_int buffer_len : {0u, 2048u}) {
    SCOPED_TRACE(buffer_len == 0 ? "zero copy" : "copy");
    FileHandle h(whole);
    ASSERT_NE(h.ring, nullptr);
    std::vector<u_char> buffer(buffer_len);
    u_char* data = buffer.data();
    tarvex_pkthdr hdr;
    for (size_t i = 0; i + 1 < kThree.size(); i++) ASSERT_EQ(tarvex_recv(h.ring, &data, buffer_len, &hdr, 1), 1);
    // Standard error is captured over both calls so the test can require exactly one line: the
    // failure is reported once, and the -2 after it adds nothing.
    testing::internal::CaptureStderr();
    const int rc = tarvex_recv(h.ring, &data, buffer_len, &hdr, 1);
    const int after = tarvex_recv(h.ring, &data, buffer_len, &hdr, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(after, -2);
    // rfind at position 0 tests a prefix: the line must begin with the full device name, prefix
    // included, followed by libpcap's text.
    EXPECT_EQ(said.rfind("pcap:" + whole.path() + ": truncated dump file", 0), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
}

// Packets longer than the room for them: the caller's buffer, or the handle's capture length when
// the file keeps more than that.
TEST(PcapFile, LongPacketsAreCutToTheRoomForThem) {
  // A payload of 1500 - 42 makes a 1500-byte frame once the 42 bytes of Ethernet, IPv4 and UDP
  // headers are added.
  const std::vector<Packet> big = {udp_packet(53, 1500 - 42, 1700000000, 5)};
  CaptureFile file(big);
  // want_caplen is the smallest of the copy buffer, the handle's caplen and the 1500-byte frame.
  // That gives 100 from the buffer, 64 from the handle twice, and 1500 when neither limits it.
  struct Case {
    const char* what;
    uint32_t caplen;   // of the handle
    u_int buffer_len;  // 0: zero copy
    uint32_t want_caplen;
  } cases[] = {
      {"copy into a short buffer", 1518, 100, 100},
      {"copy, handle capture length shorter", 64, 1000, 64},
      {"zero copy, handle capture length shorter", 64, 0, 64},
      {"zero copy, whole packet", 1518, 0, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileHandle h(file, c.caplen);
    ASSERT_NE(h.ring, nullptr);
    // The extra 64 bytes of 0xEE past the room serve as a guard. In the zero-copy cases the vector
    // is only the guard, and data is replaced by the back end's pointer.
    std::vector<u_char> buffer(c.buffer_len + 64, 0xEE);
    u_char* data = buffer.data();
    tarvex_pkthdr hdr;
    ASSERT_EQ(tarvex_recv(h.ring, &data, c.buffer_len, &hdr, 0), 1);
    expect_packet(hdr, data, big[0], c.want_caplen);
    // The check runs in copy mode only: from the expected caplen to the end of the vector every
    // byte must still be 0xEE. For the 100-byte buffer that is bytes 100 to 163; for the 64-byte
    // handle it is everything past 64, although the buffer had room for 1000.
    for (size_t i = c.want_caplen; c.buffer_len > 0 && i < buffer.size(); i++)
      ASSERT_EQ(buffer[i], 0xEE) << "written past the room at " << i;
  }
}

TEST(PcapFile, NanosecondAndSwappedFilesGiveMicroseconds) {
  // 123456789 is written as nanoseconds in a byte-swapped file. The expected 123456 shows the
  // fraction is truncated to microseconds, not rounded (rounding would give 123457).
  std::vector<Packet> ns = {udp_packet(53, 20, 1700000000, 123456789)};
  CaptureFile file(ns, {.nanosecond = true, .swapped = true});
  FileHandle h(file);
  ASSERT_NE(h.ring, nullptr);
  u_char* data = nullptr;
  tarvex_pkthdr hdr;
  ASSERT_EQ(tarvex_recv(h.ring, &data, 0, &hdr, 0), 1);
  EXPECT_EQ(hdr.ts.tv_sec, 1700000000);
  EXPECT_EQ(hdr.ts.tv_usec, 123456);
}

TEST(PcapFile, FilterSelectsPackets) {
  CaptureFile file(kThree);
  FileHandle h(file);
  ASSERT_NE(h.ring, nullptr);
  ASSERT_EQ(tarvex_set_bpf_filter(h.ring, const_cast<char*>("udp dst port 53")), 0);
  EXPECT_EQ(h.ring->userspace_bpf, 0) << "libpcap filters, not the core";
  u_char* data = nullptr;
  tarvex_pkthdr hdr;
  // Indices 0 and 2 are the two port-53 packets. The port-80 packet between them is never
  // returned, and the end follows at once.
  for (size_t i : {0, 2}) {
    ASSERT_EQ(tarvex_recv(h.ring, &data, 0, &hdr, 0), 1);
    expect_packet(hdr, data, kThree[i], uint32_t(kThree[i].data.size()));
  }
  EXPECT_EQ(tarvex_recv(h.ring, &data, 0, &hdr, 0), -2);

  // These calls go to the module's setter directly. "udp port" lacks a number and does not
  // compile, and a null text is refused; both return -1.
  EXPECT_EQ(tarvex_mod_pcap_set_bpf_filter(h.ring, const_cast<char*>("udp port")), -1) << "a text that does not compile";
  EXPECT_EQ(tarvex_mod_pcap_set_bpf_filter(h.ring, nullptr), -1);
}

TEST(PcapFile, LoopDeliversEveryPacketAndReturnsTheEnd) {
  CaptureFile file(kThree);
  FileHandle h(file);
  ASSERT_NE(h.ring, nullptr);
  // A captureless lambda must convert to a plain function pointer, so the count lives in a static,
  // reset before the loop.
  static int seen;
  seen = 0;
  // Even with waiting asked for, the loop returns -2 after the third packet instead of waiting for
  // more.
  EXPECT_EQ(tarvex_loop(h.ring, [](const tarvex_pkthdr*, const u_char*, const u_char*) { seen++; }, nullptr, 1), -2);
  EXPECT_EQ(seen, 3);
}

// libpcap keeps no statistics of a file; the handle counts what the file delivered.
TEST(PcapFile, StatisticsCountWhatWasRead) {
  CaptureFile file(kThree);
  FileHandle h(file);
  ASSERT_NE(h.ring, nullptr);
  u_char* data = nullptr;
  tarvex_pkthdr hdr;
  for (int i = 0; i < 2; i++) ASSERT_EQ(tarvex_recv(h.ring, &data, 0, &hdr, 0), 1);
  // The fields are primed with 1, 1 and 7, so the test shows that recv and drop are overwritten (2
  // and 0) while shunt is left untouched.
  tarvex_stat st = {1, 1, 7};
  ASSERT_EQ(tarvex_stats(h.ring, &st), 0);
  EXPECT_EQ(st.recv, 2u);
  EXPECT_EQ(st.drop, 0u);
  EXPECT_EQ(st.shunt, 7u) << "left as it was";
  // The module's own call refuses a null result pointer with -1.
  EXPECT_EQ(tarvex_mod_pcap_stats(h.ring, nullptr), -1);
}

TEST(PcapFile, ReceiveOnlyHandle) {
  CaptureFile file(kThree);
  // The file is opened without FileHandle so the mode and watermark can be set before the ring is
  // enabled.
  tarvex* ring = tarvex_open(file.device().c_str(), 1518, 0);
  ASSERT_NE(ring, nullptr);
  const struct {
    socket_mode mode;
    int result;
  } modes[] = {{send_and_recv_mode, -1}, {send_only_mode, -1}, {management_only_mode, -1}, {recv_only_mode, 0}};
  for (auto m : modes) EXPECT_EQ(tarvex_set_socket_mode(ring, m.mode), m.result) << m.mode;
  EXPECT_EQ(ring->mode, recv_only_mode);
  EXPECT_EQ(tarvex_set_poll_watermark(ring, 8), 0);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  char frame[60] = {};
  // A file handle cannot send, and it has no descriptor to wait on, so it returns -1.
  EXPECT_EQ(tarvex_send(ring, frame, sizeof frame, 1), TARVEX_ERR_UNSUPPORTED);
  EXPECT_EQ(tarvex_get_selectable_fd(ring), -1);
  tarvex_close(ring);
}

TEST(PcapFile, FailedOpensLeaveNothingOpen) {
  CaptureFile good(kThree);
  const std::string not_pcap = good.path() + ".txt";
  dump_fixture::write_file(not_pcap, std::vector<uint8_t>(100, 'x'));
  // The descriptor count is taken before any open. Three failed opens and twenty open/close cycles
  // must leave it unchanged.
  const int fds = tvx::testing::count_open_fds();
  // The names are a missing path, a file of 100 'x' bytes, and the bare prefix with no path.
  for (const std::string& name : std::vector<std::string>{"pcap:/nonexistent/x.pcap", "pcap:" + not_pcap, "pcap:"}) {
    // errno is cleared so the check shows it was the open that set it.
    errno = 0;
    EXPECT_EQ(tarvex_open(name.c_str(), 1518, 0), nullptr) << name;
    EXPECT_NE(errno, 0) << name;
  }
  for (int i = 0; i < 20; i++) {
    FileHandle h(good);
    ASSERT_NE(h.ring, nullptr);
  }
  EXPECT_EQ(tvx::testing::count_open_fds(), fds);
  unlink(not_pcap.c_str());
}

// Paths that are no Ethernet capture file, or name nothing: each refused at once, with errno and a
// line on standard error that says why, and never taken for a live device ("No such device").
TEST(PcapFile, RefusesWhatIsNoEthernetCaptureFile) {
  CaptureFile good(kThree);
  // The capture's own directory is used, so each extra file lands beside x.pcap and is removed
  // before the directory.
  const std::string dir = good.path().substr(0, good.path().rfind('/'));
  const std::string fifo = dir + "/fifo", empty = dir + "/empty", text = dir + "/text", cut = dir + "/cut",
                    subdir = dir + "/sub";
  // Opening a FIFO for reading with no writer blocks by default, which is why each open below runs
  // on a watched thread.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  dump_fixture::write_file(empty, {});
  dump_fixture::write_file(text, std::vector<uint8_t>(100, 'x'));
  const std::vector<uint8_t> whole = dump_fixture::pcap_file(kThree);
  // The first 10 bytes of a capture are shorter than libpcap's 24-byte file header.
  dump_fixture::write_file(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + 10));
  std::vector<std::string> removed = {fifo, empty, text, cut};
  // Writes kThree under a header with the given link type and records the path for removal.
  auto with_link_type = [&](uint32_t link_type) {
    const std::string path = dir + "/link" + std::to_string(link_type);
    dump_fixture::write_file(path, dump_fixture::pcap_file(kThree, {.linktype = link_type}));
    removed.push_back(path);
    return path;
  };

  // error is the expected errno, and says is a fragment the standard-error line must contain along
  // with the path. "LINUX_SLL " keeps its trailing space so that it cannot match "LINUX_SLL2".
  const struct Case {
    std::string what, path;
    int error;
    std::string says;  // in the line on standard error
  } cases[] = {
      {"a path that names nothing", dir + "/missing.pcap", ENOENT, "No such file or directory"},
      {"a path under a missing directory", dir + "/missing/x.pcap", ENOENT, "No such file or directory"},
      {"a FIFO without a writer", fifo, EINVAL, "a FIFO"},
      {"a directory", subdir, EISDIR, "a directory"},
      {"a character device", "/dev/null", EINVAL, "a character device"},
      {"an empty file", empty, EINVAL, "truncated"},
      {"a text file", text, EINVAL, "unknown file format"},
      {"a file header cut short", cut, EINVAL, "truncated"},
      {"raw IP", with_link_type(101), EPROTONOSUPPORT, "link type RAW"},
      {"null/loopback", with_link_type(0), EPROTONOSUPPORT, "link type NULL"},
      {"Linux cooked v1", with_link_type(113), EPROTONOSUPPORT, "link type LINUX_SLL "},
      {"Linux cooked v2", with_link_type(276), EPROTONOSUPPORT, "link type LINUX_SLL2"},
      {"802.11", with_link_type(105), EPROTONOSUPPORT, "link type IEEE802_11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = "pcap:" + c.path;
    testing::internal::CaptureStderr();
    // Watched from another thread: an open that blocks fails the test instead of hanging it.
    auto opened = std::async(std::launch::async, [&] {
      // errno is per thread, so it is cleared and read on the worker thread and returned with the
      // handle.
      errno = 0;
      tarvex* ring = tarvex_open(device.c_str(), 1518, 0);
      return std::make_pair(ring, errno);
    });
    // The test exits at once because a blocked worker cannot be joined: the future's destructor
    // would wait on it for ever.
    if (opened.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the open blocked";
      std::quick_exit(1);
    }
    const auto [ring, error] = opened.get();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ring, nullptr);
    // An open that wrongly succeeded is closed so it does not outlive its case.
    if (ring != nullptr) tarvex_close(ring);
    EXPECT_EQ(error, c.error) << strerror(error);
    EXPECT_NE(said.find(c.path), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
  for (const std::string& path : removed) unlink(path.c_str());
  rmdir(subdir.c_str());
}

// Several receivers and a filter change on one reentrant handle: every packet once, none torn.
TEST(PcapFile, ReentrantReceiversShareTheFile) {
  std::vector<Packet> many;
  // The 2000 packets alternate between ports 80 and 53 with payloads of 40 to 239 bytes, so frames
  // run 82 to 281 bytes. Every one passes "udp" and fits in 1518.
  for (uint32_t i = 0; i < 2000; i++) many.push_back(udp_packet(i % 2 ? 80 : 53, 40 + i % 200, 1700000000 + i, i, i));
  CaptureFile file(many);
  FileHandle h(file, 1518, TARVEX_OPEN_REENTRANT);
  ASSERT_NE(h.ring, nullptr);
  u_char* none = nullptr;
  tarvex_pkthdr hdr;
  // A zero-copy receive is refused on a reentrant handle with TARVEX_ERR_INVALID, so the receivers
  // below copy.
  EXPECT_EQ(tarvex_recv(h.ring, &none, 0, &hdr, 0), TARVEX_ERR_INVALID) << "zero copy on a reentrant handle";

  std::atomic<uint32_t> received{0}, torn{0};
  std::atomic<bool> done{false};
  // Each receiver copies into its own buffer and stops at the first result other than a packet,
  // which is the end. A packet counts as torn if it was cut short or is shorter than the 42 header
  // bytes.
  auto receiver = [&] {
    std::vector<u_char> buffer(2048);
    for (;;) {
      u_char* data = buffer.data();
      tarvex_pkthdr ph;
      const int rc = tarvex_recv(h.ring, &data, u_int(buffer.size()), &ph, 0);
      if (rc != 1) break;
      received++;
      if (ph.caplen != ph.len || ph.caplen < 42) torn++;
    }
  };
  // Reinstalling "udp" changes nothing about which packets pass, but it races with both receivers.
  // It stops only after they have joined.
  std::thread filter_changer([&] {
    while (!done) tarvex_set_bpf_filter(h.ring, const_cast<char*>("udp"));
  });
  std::thread a(receiver), b(receiver);
  a.join();
  b.join();
  done = true;
  filter_changer.join();
  // The two receivers' total must match the file's count, and so must the handle's own count.
  EXPECT_EQ(received.load(), many.size());
  EXPECT_EQ(torn.load(), 0u);
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(h.ring, &st), 0);
  EXPECT_EQ(st.recv, many.size());
}

// ---- live devices -------------------------------------------------------------------------------

class PcapLive : public ::testing::Test {
 protected:
  // The test either enters the veth namespace or skips with the reason given. Frames sent on peer
  // show up on va.
  void SetUp() override {
    if (const std::string& why = tvx::testing::enter_veth_namespace(); !why.empty()) GTEST_SKIP() << why;
    peer = tvx::testing::open_peer_socket();
    ASSERT_GE(peer, 0) << strerror(errno);
  }
  void TearDown() override {
    if (peer >= 0) close(peer);
  }
  tarvex* open_live(uint32_t flags = 0) {
    tarvex* ring = tarvex_open("pcap:va", 1518, flags);
    if (ring) tarvex_enable_ring(ring);
    return ring;
  }
  void send_udp(uint16_t dport, uint32_t seq) {
    // The frame carries 40 payload bytes, 82 bytes in all. Its first four payload bytes, at offset
    // 42, are overwritten with seq in big-endian so the receiver can tell the frames apart.
    std::vector<uint8_t> f = dump_fixture::ipv4_frame(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 1234, dport, 40, 0, seq);
    tvx::store_be32(f.data() + 42, seq);
    ASSERT_EQ(send(peer, f.data(), f.size(), 0), ssize_t(f.size())) << strerror(errno);
  }
  // The sequence numbers of the UDP packets to port `dport` that a waiting receive gets, up to n.
  std::vector<uint32_t> receive_seqs(tarvex* ring, uint16_t dport, size_t n) {
    std::vector<uint32_t> seqs;
    // The loop makes at most 50 waiting receives, each ending after about a second on a quiet
    // device, so a missing packet ends it instead of hanging. Offset 36 is the UDP destination
    // port. caplen of at least 46 ensures the four seq bytes can be read, and other traffic on the
    // device is skipped.
    for (int tries = 0; tries < 50 && seqs.size() < n; tries++) {
      u_char* data = nullptr;
      tarvex_pkthdr hdr;
      const int rc = tarvex_recv(ring, &data, 0, &hdr, 1);
      if (rc < 0) break;
      if (rc == 1 && hdr.caplen >= 46 && tvx::load_be16(data + 36) == dport) seqs.push_back(tvx::load_be32(data + 42));
    }
    return seqs;
  }
  int peer = -1;
};

TEST_F(PcapLive, CapturesTheDevice) {
  tarvex* ring = open_live();
  ASSERT_NE(ring, nullptr) << strerror(errno);
  for (uint32_t i = 0; i < 5; i++) send_udp(5000, i);
  EXPECT_EQ(receive_seqs(ring, 5000, 5), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  tarvex_stat st;
  ASSERT_EQ(tarvex_stats(ring, &st), 0);
  // GE is used because other traffic on va is counted too.
  EXPECT_GE(st.recv, 5u);
  tarvex_close(ring);
}

TEST_F(PcapLive, FilterSelectsPackets) {
  tarvex* ring = open_live();
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_set_bpf_filter(ring, const_cast<char*>("udp dst port 5001")), 0);
  // Sequence numbers 0 to 3 go to ports 5002, 5001, 5002 and 5001, so only 1 and 3 pass the
  // filter.
  for (uint32_t i = 0; i < 4; i++) send_udp(i % 2 ? 5001 : 5002, i);
  std::vector<uint32_t> seqs;
  // Up to three are asked for so that a third, wrongly passed packet would show. The filter does
  // the port selection, so no check is made here.
  for (int tries = 0; tries < 5 && seqs.size() < 3; tries++) {
    u_char* data = nullptr;
    tarvex_pkthdr hdr;
    if (tarvex_recv(ring, &data, 0, &hdr, 1) == 1) seqs.push_back(tvx::load_be32(data + 42));
  }
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 3}));
  tarvex_close(ring);
}

// Waiting is the back end's own, in milliseconds; a receive without wait never waits.
TEST_F(PcapLive, QuietDeviceWaits) {
  tarvex* ring = open_live(TARVEX_OPEN_REENTRANT);
  ASSERT_NE(ring, nullptr);
  // Watched from another thread: a call that never returns fails the test instead of hanging it.
  auto timed = [](auto call) {
    auto started = std::chrono::steady_clock::now();
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return";
      std::quick_exit(1);
    }
    return std::make_pair(result.get(), std::chrono::steady_clock::now() - started);
  };

  auto [polled, poll_time] = timed([&] { return tarvex_poll(ring, 200); });
  EXPECT_EQ(polled, 0);
  // A 200 ms poll must take at least 150 ms. The 10 s bound catches a timeout read as seconds.
  EXPECT_GE(poll_time, 150ms);
  EXPECT_LT(poll_time, 10s) << "the duration was taken for seconds";

  std::vector<u_char> buffer(2048);
  // A copying receive without wait returns 0 at once on a quiet device.
  auto [quiet, quiet_time] = timed([&] {
    u_char* data = buffer.data();
    tarvex_pkthdr hdr;
    return tarvex_recv(ring, &data, u_int(buffer.size()), &hdr, 0);
  });
  EXPECT_EQ(quiet, 0) << "a receive without wait";

  auto [waited, wait_time] = timed([&] {
    u_char* data = buffer.data();
    tarvex_pkthdr hdr;
    return tarvex_recv(ring, &data, u_int(buffer.size()), &hdr, 1);
  });
  EXPECT_EQ(waited, 0);
  EXPECT_GE(wait_time, 900ms) << "a waiting receive waits about a second";
  // trywrlock succeeds only if no one holds the lock, so the failed wait must have released it. It
  // is unlocked again right away.
  EXPECT_EQ(pthread_rwlock_trywrlock(&ring->rx_lock), 0) << "the receive lock was left taken";
  pthread_rwlock_unlock(&ring->rx_lock);

  send_udp(5000, 9);
  // Once a frame is sent, the poll must report it ready within its 5000 ms.
  auto [ready, ready_time] = timed([&] { return tarvex_poll(ring, 5000); });
  EXPECT_EQ(ready, 1);
  tarvex_close(ring);
}

// A signal that cuts a waiting receive short (the programs' once-a-second alarm) is not a failure;
// the handle's break flag ends the wait with EINTR.
TEST_F(PcapLive, InterruptedWaits) {
  tarvex* ring = open_live();
  ASSERT_NE(ring, nullptr);
  struct sigaction on_alarm = {}, before = {};
  on_alarm.sa_handler = [](int) {};
  sigaction(SIGALRM, &on_alarm, &before);  // without SA_RESTART: the wait ends with EINTR
  // A one-shot timer: the interval is zero and the value is 200000 µs.
  struct itimerval in_200ms = {{0, 0}, {0, 200000}};
  setitimer(ITIMER_REAL, &in_200ms, nullptr);
  std::vector<u_char> buffer(2048);
  u_char* data = buffer.data();
  tarvex_pkthdr hdr;
  // The interrupted wait returns 0, the result for no packet, and not a failure.
  EXPECT_EQ(tarvex_recv(ring, &data, u_int(buffer.size()), &hdr, 1), 0) << strerror(errno);
  sigaction(SIGALRM, &before, nullptr);

  // The break flag is set from another thread 200 ms into the wait.
  std::thread breaker([&] {
    std::this_thread::sleep_for(200ms);
    tarvex_breakloop(ring);
  });
  const auto started = std::chrono::steady_clock::now();
  int rc = 0;
  errno = 0;
  // The module's receive is called directly while it returns 0 without EINTR, for at most 10 s.
  // The break must end a wait with EINTR rather than let each call time out quietly.
  while ((rc = tarvex_mod_pcap_recv(ring, &data, u_int(buffer.size()), &hdr, 1)) == 0 && errno != EINTR &&
         std::chrono::steady_clock::now() - started < 10s) {
  }
  breaker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errno, EINTR) << "the break flag ends the wait";
  tarvex_close(ring);
}

}  // namespace

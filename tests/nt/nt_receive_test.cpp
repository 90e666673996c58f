// The nt back end's receive paths against the library stand-in: packet descriptors and timestamps
// of the packet interface, chunks of pcap records, the fallback to segments, and copy receives of
// two threads on one reentrant handle.
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <tvx/bytes.h>

#include "nt_fixture.h"

namespace nt_test {
namespace {

using ::testing::HasSubstr;

// Every NtReceiveTest handle opens this stream as "nt:stream9", and the same number comes back as
// if_index.
constexpr uint32_t kStream = 9;

// Builds a standard descriptor in a zeroed NT_DESCRIPTOR_MAX buffer: ticks at 0, stored length at
// 8, wire length at 12, byte 15 as given, and a hash at 16, all little-endian.
std::vector<uint8_t> standard_descriptor(uint16_t stored, uint16_t wire, uint8_t byte15, uint64_t ticks,
                                         uint32_t hash = 0) {
  std::vector<uint8_t> d(NT_DESCRIPTOR_MAX, 0);
  tvx::store_le64(d.data(), ticks);
  tvx::store_le16(d.data() + 8, stored);
  tvx::store_le16(d.data() + 12, wire);
  d[15] = byte15;
  tvx::store_le32(d.data() + 16, hash);
  return d;
}

// Builds a dynamic descriptor: a stored length over bytes 0–1, the format at byte 6, byte 7 with
// its top bit set plus the shortfall, ticks at 8, and a hash at 16.
std::vector<uint8_t> dynamic_descriptor(uint16_t stored, uint8_t short_by, uint8_t format, uint64_t ticks,
                                        uint32_t hash = 0) {
  std::vector<uint8_t> d(NT_DESCRIPTOR_MAX, 0);
  d[0] = static_cast<uint8_t>(stored);
  // Only the low 6 bits of the high byte are kept, so stored values above 0x3fff lose their top
  // bits.
  d[1] = static_cast<uint8_t>(stored >> 8 & 0x3f);
  d[6] = format;
  d[7] = static_cast<uint8_t>(0x80 | short_by);
  tvx::store_le64(d.data() + 8, ticks);
  tvx::store_le32(d.data() + 16, hash);
  return d;
}

// Produces bytes 1, 8, 15, …, so a data pointer at the wrong offset shows up in the data compare;
// byte 0 is always 1.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  return data;
}

class NtReceiveTest : public NtTest {
 protected:
  // Returns null both when the open fails and when the ring cannot be enabled; in the second case
  // the handle stays in handles for TearDown.
  tarvex* open_stream(uint32_t flags = 0) {
    tarvex* ring = open("nt:stream9", flags);
    if (ring != nullptr && tarvex_enable_ring(ring) != 0) return nullptr;
    return ring;
  }
  // ts_type is handed to the library with the packet, so tests can choose how its ticks are read;
  // the default is native Unix ticks.
  void inject(const std::vector<uint8_t>& descriptor, const std::vector<uint8_t>& data,
              int32_t ts_type = NT_TIMESTAMP_TYPE_NATIVE_UNIX) {
    sim->ntsim_inject_raw(kStream, descriptor.data(), static_cast<uint32_t>(descriptor.size()), data.data(),
                          static_cast<uint32_t>(data.size()), ts_type);
  }
};

// ---- descriptors -------------------------------------------------------------------------------

struct DescriptorCase {
  const char* what;
  std::vector<uint8_t> descriptor;
  size_t stored;        // bytes behind the descriptor
  u_int buffer_length;  // 0: zero copy
  // These are the expected header fields; hash is 0 where the descriptor carries none.
  uint32_t len, caplen, hash;
};

class NtDescriptorTest : public NtReceiveTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(NtDescriptorTest, LengthsAndHash) {
  const DescriptorCase& c = GetParam();
  tarvex* ring = open_stream();
  ASSERT_NE(ring, nullptr);
  const std::vector<uint8_t> data = pattern(c.stored);
  inject(c.descriptor, data);
  // The buffer is one byte longer than buffer_length, so data() points at real storage even in the
  // zero-copy case.
  std::vector<u_char> buffer(c.buffer_length + 1, 0);
  u_char* p = buffer.data();
  tarvex_pkthdr hdr{};
  // One packet is waiting, so a receive that does not wait (last argument 0) returns 1.
  ASSERT_EQ(tarvex_recv(ring, &p, c.buffer_length, &hdr, 0), 1) << c.what;
  EXPECT_EQ(hdr.len, c.len) << c.what;
  EXPECT_EQ(hdr.caplen, c.caplen) << c.what;
  EXPECT_EQ(hdr.extended_hdr.pkt_hash, c.hash) << c.what;
  EXPECT_EQ(hdr.extended_hdr.rx_direction, 1);
  EXPECT_EQ(hdr.extended_hdr.if_index, static_cast<int32_t>(kStream));
  EXPECT_EQ(std::vector<uint8_t>(p, p + hdr.caplen), std::vector<uint8_t>(data.begin(), data.begin() + hdr.caplen))
      << c.what;
  // The stream held a single packet, so a second receive finds nothing and returns 0.
  EXPECT_EQ(tarvex_recv(ring, &p, c.buffer_length, &hdr, 0), 0) << "a second packet appeared";
}

// Worked from the cases: len is the wire length less 4 (64 → 60), or for a dynamic descriptor the
// stored length less the shortfall less 4 (200 − 64 − 4 = 132 when the shortfall byte is 0).
// caplen is also held to stored − 4 (40 → 36) and to the buffer (40). A carried hash keeps its low
// 24 bits (0x12abcdef → 0xabcdef).
INSTANTIATE_TEST_SUITE_P(
    Descriptors, NtDescriptorTest,
    ::testing::Values(
        DescriptorCase{"standard, wire 64, stored 68", standard_descriptor(68, 64, 0, 1), 68, 1600, 60, 60, 0},
        DescriptorCase{"40-byte buffer", standard_descriptor(68, 64, 0, 1), 68, 40, 60, 40, 0},
        DescriptorCase{"sliced: stored below wire", standard_descriptor(40, 1518, 0, 1), 40, 1600, 1514, 36, 0},
        DescriptorCase{"standard extension 7 carries a hash", standard_descriptor(68, 68, 0x75, 1, 0x12abcdef), 68,
                       1600, 64, 64, 0xabcdef},
        DescriptorCase{"standard extension 6 does not", standard_descriptor(68, 68, 0x65, 1, 0x12abcdef), 68, 1600,
                       64, 64, 0},
        DescriptorCase{"dynamic, 4 short", dynamic_descriptor(68, 4, 0, 1), 68, 1600, 60, 60, 0},
        DescriptorCase{"dynamic, 0 counts as 64", dynamic_descriptor(200, 0, 0, 1), 200, 1600, 132, 132, 0},
        DescriptorCase{"dynamic format 8 carries a hash", dynamic_descriptor(68, 4, 8, 1, 0x00fedcba), 68, 1600, 60,
                       60, 0xfedcba},
        DescriptorCase{"dynamic format 6 does not", dynamic_descriptor(68, 4, 6, 1, 0x00fedcba), 68, 1600, 60, 60, 0},
        DescriptorCase{"zero copy", dynamic_descriptor(100, 4, 0, 1), 100, 0, 92, 92, 0},
        // lengths below the check sequence give empty packets, never huge ones
        DescriptorCase{"standard, wire 2", standard_descriptor(3, 2, 0, 1), 3, 1600, 0, 0, 0},
        DescriptorCase{"dynamic, shorter than its shortfall", dynamic_descriptor(10, 0, 0, 1), 10, 1600, 0, 0, 0}));

// ---- timestamps --------------------------------------------------------------------------------

struct TimedPacket {
  int32_t ts_type;
  uint64_t ticks;
  uint32_t sec, nsec;
};

TEST_F(NtReceiveTest, TicksBecomeSecondsAndNanoseconds) {
  // Native Unix ticks count 10 ns units, so one second is 100000000 ticks and base is 1700000000
  // s.
  const uint64_t base = 1700000000ull * 100000000ull;
  const std::vector<TimedPacket> packets = {
      {NT_TIMESTAMP_TYPE_NATIVE_UNIX, base + 5, 1700000000, 50},
      {NT_TIMESTAMP_TYPE_NATIVE_UNIX, base + 6, 1700000000, 60},                 // one tick: 10 ns on
      {NT_TIMESTAMP_TYPE_NATIVE_UNIX, base + 99999999, 1700000000, 999999990},   // within the second
      {NT_TIMESTAMP_TYPE_NATIVE_UNIX, base + 100000001, 1700000001, 10},         // carries into the second
      {NT_TIMESTAMP_TYPE_NATIVE_UNIX, base + 350000000, 1700000003, 500000000},  // a jump: recomputed
      {NT_TIMESTAMP_TYPE_NATIVE_UNIX, base + 7, 1700000000, 70},                 // a step back: recomputed
      {NT_TIMESTAMP_TYPE_NATIVE_NDIS, 0x1028F2B454710000ull + base + 9, 1700000000, 90},
  };
  tarvex* ring = open_stream();
  ASSERT_NE(ring, nullptr);
  // All packets are queued before any receive, so they come back in the order of packets.
  for (const TimedPacket& t : packets) inject(standard_descriptor(68, 68, 0, t.ticks), pattern(68), t.ts_type);
  for (const TimedPacket& t : packets) {
    u_char buffer[128];
    u_char* p = buffer;
    tarvex_pkthdr hdr{};
    ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
    EXPECT_EQ(hdr.ts.tv_sec, t.sec) << "ticks " << t.ticks;
    // tv_usec is the nanoseconds cut to microseconds; for example, 999999990 ns gives 999999.
    EXPECT_EQ(hdr.ts.tv_usec, t.nsec / 1000) << "ticks " << t.ticks;
    // For example, 1700000001 s and 10 ns give 1700000001000000010.
    EXPECT_EQ(hdr.extended_hdr.timestamp_ns, uint64_t{t.sec} * 1000000000u + t.nsec) << "ticks " << t.ticks;
  }
}

TEST_F(NtReceiveTest, RelativeTicksStartAtTheRealTimeClock) {
  tarvex* ring = open_stream();
  ASSERT_NE(ring, nullptr);
  // NATIVE ticks are relative: the first packet is expected at or after the real-time clock read
  // below and within 2 s of it, and the 100-tick gap is expected to become 1000 ns.
  inject(standard_descriptor(68, 68, 0, 12345), pattern(68), NT_TIMESTAMP_TYPE_NATIVE);
  inject(standard_descriptor(68, 68, 0, 12345 + 100), pattern(68), NT_TIMESTAMP_TYPE_NATIVE);
  timespec before;
  // The clock is read before the receives, so any clock anchor the back end takes while receiving
  // is no earlier than this.
  clock_gettime(CLOCK_REALTIME, &before);
  u_char buffer[128];
  u_char* p = buffer;
  tarvex_pkthdr first{}, second{};
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &first, 0), 1);
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &second, 0), 1);
  const uint64_t now_ns = uint64_t(before.tv_sec) * 1000000000u + uint64_t(before.tv_nsec);
  EXPECT_GE(first.extended_hdr.timestamp_ns + 10, now_ns);
  EXPECT_LT(first.extended_hdr.timestamp_ns, now_ns + 2000000000u);
  EXPECT_EQ(second.extended_hdr.timestamp_ns - first.extended_hdr.timestamp_ns, 1000u) << "100 ticks are 1 us";
}

TEST_F(NtReceiveTest, UnknownTimestampTypeIsReportedAndReadAsUnixTicks) {
  tarvex* ring = open_stream();
  ASSERT_NE(ring, nullptr);
  // Type 3 is none of the named types; 300000002 ticks read as Unix ticks are 3 s and 20 ns.
  inject(standard_descriptor(68, 68, 0, 300000002), pattern(68), 3);
  u_char buffer[128];
  u_char* p = buffer;
  tarvex_pkthdr hdr{};
  testing::internal::CaptureStderr();
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Time stamp type not supported\n");
  EXPECT_EQ(hdr.ts.tv_sec, 3);
  EXPECT_EQ(hdr.extended_hdr.timestamp_ns, 3000000020u);
}

TEST_F(NtReceiveTest, NothingWaitingGivesZeroAndLibraryErrorsMinusOne) {
  tarvex* ring = open_stream();
  ASSERT_NE(ring, nullptr);
  u_char buffer[128];
  u_char* p = buffer;
  tarvex_pkthdr hdr{};
  for (int i = 0; i < 3; i++) EXPECT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 0);
  // Makes NT_NetRxGetNextPacket fail with NT_ERROR_NO_RESOURCE, which the receive reports as -1.
  sim->ntsim_fail("NT_NetRxGetNextPacket", static_cast<int>(NT_ERROR_NO_RESOURCE), 0, 1);
  EXPECT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), -1);
  // Waiting: the poll duration passes without a packet until the loop is broken.
  tarvex_set_poll_duration(ring, 5);
  std::thread breaker([ring] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tarvex_breakloop(ring);
  });
  EXPECT_EQ(ring->recv(ring, &p, sizeof buffer, &hdr, 1), 0);
  breaker.join();
}

TEST_F(NtReceiveTest, PacketModeBurstHoldsItsBuffersUntilTheNextCall) {
  tarvex* ring = open_stream();
  ASSERT_NE(ring, nullptr);
  // Byte 15 of 0x75 makes each descriptor carry its hash, here 0x10, 0x11 and 0x12.
  for (uint64_t i = 0; i < 3; i++) inject(standard_descriptor(68, 68, 0x75, 100 + i, 0x10 + uint32_t(i)), pattern(68));
  tarvex_packet_info packets[8];
  // In a packet-mode burst, the three packets' buffers stay out with the caller (buffers_out 3).
  // They go back to the library only on the next burst call, which here finds nothing and returns
  // 0.
  ASSERT_EQ(tarvex_nt_recv_burst(ring, packets, 8, 0), 3);
  EXPECT_EQ(sim->ntsim_buffers_out(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    // Stored and wire length of 68, less the 4-byte check sequence.
    EXPECT_EQ(packets[i].len, 64);
    EXPECT_EQ(packets[i].caplen, 64);
    EXPECT_EQ(packets[i].hash, 0x10 + i);
    // pattern(68) starts with 1, so each data pointer lands on the first stored byte.
    EXPECT_EQ(packets[i].data[0], 1);
  }
  EXPECT_EQ(tarvex_nt_recv_burst(ring, packets, 8, 0), 0);
  EXPECT_EQ(sim->ntsim_buffers_out(), 0u);
}

// ---- chunks ------------------------------------------------------------------------------------

struct Record {
  uint32_t sec, frac;
  std::vector<uint8_t> data;
};

// Lays out records as pcap headers in host order: seconds, fraction, captured length, and a wire
// length 4 more than the data. The back end is expected to report len as the data size.
std::vector<uint8_t> segment(const std::vector<Record>& records) {
  std::vector<uint8_t> out;
  for (const Record& r : records) {
    uint8_t header[16];
    tvx::store_host<uint32_t>(header, r.sec);
    tvx::store_host<uint32_t>(header + 4, r.frac);
    tvx::store_host<uint32_t>(header + 8, static_cast<uint32_t>(r.data.size()));
    tvx::store_host<uint32_t>(header + 12, static_cast<uint32_t>(r.data.size()) + 4);
    out.insert(out.end(), header, header + 16);
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

// Makes n records with seconds 100, 101, …, fraction 1500, and data of 60, 61, … bytes.
std::vector<Record> records(size_t n) {
  std::vector<Record> out;
  for (size_t i = 0; i < n; i++) out.push_back({static_cast<uint32_t>(100 + i), 1500, pattern(60 + i)});
  return out;
}

class NtChunkTest : public NtReceiveTest {
 protected:
  // Segments default to nanosecond pcap timestamps.
  void inject_segment(const std::vector<uint8_t>& bytes, int32_t ts_type = NT_TIMESTAMP_TYPE_PCAP_NANOTIME) {
    sim->ntsim_inject_segment(kStream, bytes.data(), bytes.size(), ts_type);
  }
};

TEST_F(NtChunkTest, BurstStopsAtTheCountOrTheChunksEnd) {
  // Chunk mode is expected to give the handle a burst receive, and that is checked before it is
  // used.
  tarvex* ring = open_stream(TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  ASSERT_NE(ring->recv_burst, nullptr);
  const std::vector<Record> six = records(6);
  inject_segment(segment(six));
  tarvex_packet_info packets[8];
  // A count of 0 takes nothing, even with records waiting.
  EXPECT_EQ(tarvex_recv_burst(ring, packets, 0, 0), 0);
  ASSERT_EQ(tarvex_recv_burst(ring, packets, 4, 0), 4);
  // After four of six records, the segment is kept in hand for the next burst, which takes the
  // last two and lets go of it.
  EXPECT_EQ(priv(ring)->chunk_in_hand, 1);
  ASSERT_EQ(tarvex_recv_burst(ring, packets + 4, 4, 0), 2);
  EXPECT_EQ(priv(ring)->chunk_in_hand, 0);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(packets[i].ts.tv_sec, six[i].sec);
    // A fraction of 1500 in nanosecond mode is 1 µs after integer division.
    EXPECT_EQ(packets[i].ts.tv_usec, 1);
    EXPECT_EQ(packets[i].caplen, six[i].data.size());
    EXPECT_EQ(packets[i].len, six[i].data.size());
    EXPECT_EQ(std::vector<uint8_t>(packets[i].data, packets[i].data + packets[i].caplen), six[i].data);
  }
  // With the segment released and nothing queued, a further burst returns 0.
  EXPECT_EQ(tarvex_recv_burst(ring, packets, 4, 0), 0);
}

TEST_F(NtChunkTest, RecordsBecomePacketsWithTheirTimeUnit) {
  struct Case {
    int32_t ts_type;
    long usec;
    uint64_t timestamp_ns;
  };
  // The fraction 1500 is read as 1500 ns under PCAP_NANOTIME and as 1500 µs under PCAP, as the
  // expected tv_usec and timestamp_ns show.
  for (const Case& c : {Case{NT_TIMESTAMP_TYPE_PCAP_NANOTIME, 1, 100ull * 1000000000u + 1500},
                        Case{NT_TIMESTAMP_TYPE_PCAP, 1500, 100ull * 1000000000u + 1500000}}) {
    tarvex* ring = open_stream(TARVEX_OPEN_CHUNK_MODE);
    ASSERT_NE(ring, nullptr);
    inject_segment(segment(records(2)), c.ts_type);
    // A 30-byte buffer against 60-byte records: caplen and the copy are cut to 30, while len keeps
    // the record's 60.
    u_char buffer[30];
    u_char* p = buffer;
    tarvex_pkthdr hdr{};
    ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
    EXPECT_EQ(hdr.ts.tv_sec, 100);
    EXPECT_EQ(hdr.ts.tv_usec, c.usec);
    EXPECT_EQ(hdr.extended_hdr.timestamp_ns, c.timestamp_ns);
    EXPECT_EQ(hdr.len, 60u);
    EXPECT_EQ(hdr.caplen, 30u) << "not cut to the buffer";
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 30), std::vector<uint8_t>(pattern(30)));
    ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
    EXPECT_EQ(hdr.len, 61u);
    EXPECT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 0);
    // The handle is closed inside the loop, so each case opens stream 9 afresh with no segment in
    // hand.
    close(ring);
  }
}

TEST_F(NtChunkTest, UnsupportedSegmentTypeIsRefusedEachTime) {
  tarvex* ring = open_stream(TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  // Native Unix timestamps mark a segment the chunk path refuses. Two are queued so that the
  // single receive and the burst receive each meet one, and each prints the notice to stdout.
  inject_segment(segment(records(2)), NT_TIMESTAMP_TYPE_NATIVE_UNIX);
  inject_segment(segment(records(2)), NT_TIMESTAMP_TYPE_NATIVE_UNIX);
  u_char buffer[128];
  u_char* p = buffer;
  tarvex_pkthdr hdr{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), -1);
  tarvex_packet_info packets[4];
  EXPECT_EQ(tarvex_recv_burst(ring, packets, 4, 0), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string message =
      "Segment type not supported, please configure the adapter with:\nTimestampFormat = PCAP\nPacketDescriptor = PCAP\n";
  EXPECT_EQ(out, message + message);
}

// Records from the card are outside input: a record running past its chunk ends the walk.
TEST_F(NtChunkTest, WalkStopsAtARecordThatDoesNotFit) {
  tarvex* ring = open_stream(TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  // Two good records are followed by one whose caplen claims 4000 bytes behind only 40.
  std::vector<uint8_t> bad = segment(records(2));
  std::vector<uint8_t> tail = segment({{1, 1, pattern(40)}});
  tvx::store_host<uint32_t>(tail.data() + 8, 4000);  // claims more than the chunk holds
  bad.insert(bad.end(), tail.begin(), tail.end());
  inject_segment(bad);
  inject_segment(std::vector<uint8_t>(10, 0xff));  // not even one record header
  inject_segment(segment(records(1)));
  u_char buffer[128];
  u_char* p = buffer;
  tarvex_pkthdr hdr{};
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
  // The broken record and the header-less chunk are passed over for the next good record.
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
  EXPECT_EQ(hdr.ts.tv_sec, 100);
  EXPECT_EQ(hdr.len, 60u);
  // Once the walk has ended, nothing from the broken segment is delivered.
  EXPECT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 0);

  // The same bad segment through a burst: the two good records come out, and the broken one ends
  // the walk without an error.
  inject_segment(bad);
  tarvex_packet_info packets[8];
  EXPECT_EQ(tarvex_recv_burst(ring, packets, 8, 0), 2);
  EXPECT_EQ(tarvex_recv_burst(ring, packets, 8, 0), 0);
}

TEST_F(NtChunkTest, ChunkReceiveHandsOutSegmentsAndCloseReleasesTheHeldOne) {
  tarvex* ring = open_stream(TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  const std::vector<uint8_t> first = segment(records(3)), second = segment(records(1));
  inject_segment(first);
  inject_segment(second, NT_TIMESTAMP_TYPE_PCAP);
  void* chunk = nullptr;
  tarvex_chunk_info info{};
  // Each chunk receive hands out one whole segment, and its type follows the segment's timestamp
  // format: PCAP_NANOTIME gives PCAP_NSEC_CHUNK and PCAP gives PCAP_CHUNK.
  ASSERT_EQ(tarvex_recv_chunk(ring, &chunk, &info, 0), 1);
  EXPECT_EQ(info.length, first.size());
  EXPECT_EQ(info.type, PCAP_NSEC_CHUNK);
  EXPECT_EQ(std::memcmp(chunk, first.data(), first.size()), 0);
  // Taking the second segment releases the first, so one buffer stays out until close.
  ASSERT_EQ(tarvex_recv_chunk(ring, &chunk, &info, 0), 1);
  EXPECT_EQ(info.type, PCAP_CHUNK);
  EXPECT_EQ(sim->ntsim_buffers_out(), 1u) << "the previous segment was not released";
  EXPECT_EQ(priv(ring)->segment_count, 2u);
  close(ring);
  EXPECT_EQ(sim->ntsim_buffers_out(), 0u) << "close left the held segment with the library";
}

TEST_F(NtChunkTest, AdapterWithoutPacketInterfaceFallsBackToChunks) {
  // With the packet interface withheld, an adapter open has no chunk receive until enable, which
  // switches to the segment interface and chunk mode.
  sim->ntsim_offer_packet_interface(0);
  tarvex* ring = open("nt:0");
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->recv_chunk, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  EXPECT_EQ(ring->chunk_mode_enabled, 1);
  EXPECT_EQ(sim->ntsim_last_rx_interface(), NT_NET_INTERFACE_SEGMENT);
  EXPECT_NE(ring->recv_chunk, nullptr);
  EXPECT_NE(ring->recv_burst, nullptr);
  const auto frame = test_frame(17, 1, 2, 3);
  // 250000000 ticks of 10 ns are 2.5 s, hence 2 s and 500000 µs below.
  ASSERT_EQ(sim->ntsim_inject_frame(0, frame.data(), frame.size(), 250000000ull), 1);
  u_char buffer[256];
  u_char* p = buffer;
  tarvex_pkthdr hdr{};
  ASSERT_EQ(tarvex_recv(ring, &p, sizeof buffer, &hdr, 0), 1);
  EXPECT_EQ(hdr.caplen, frame.size());
  EXPECT_EQ(hdr.ts.tv_sec, 2);
  EXPECT_EQ(hdr.ts.tv_usec, 500000);
  // The copied bytes equal the injected frame, with no record header in front of it.
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + hdr.caplen), frame);
}

// Two threads copy packets out of one reentrant chunk-mode handle while segments keep arriving:
// every segment the library takes back is poisoned, so a thread reading a segment another thread
// released would copy poison (or, under AddressSanitizer, fault).
TEST_F(NtChunkTest, TwoThreadsCopyFromOneReentrantHandle) {
  // Adapter 0 is opened in chunk mode and reentrant, so both consumers share one handle and the
  // segment it holds.
  tarvex* ring = open("nt:0", TARVEX_OPEN_REENTRANT | TARVEX_OPEN_CHUNK_MODE);
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(tarvex_enable_ring(ring), 0);
  constexpr uint32_t kFrames = 3000;
  constexpr size_t kPayload = 48;

  std::thread producer([&] {
    for (uint32_t i = 0; i < kFrames; i++) {
      const auto frame = test_frame(17, 7, 8, i, kPayload);
      // Frame i carries i in its first four payload bytes and its low byte in the rest; its
      // timestamp is i.
      sim->ntsim_inject_frame(0, frame.data(), frame.size(), i);
      // Yields every 16 frames so the consumers run while segments keep arriving.
      if (i % 16 == 15) std::this_thread::yield();
    }
  });
  std::mutex seen_lock;
  // Counts each frame index, under seen_lock because both consumers write to it.
  std::vector<int> seen(kFrames, 0);
  std::atomic<uint32_t> received{0}, damaged{0};
  auto consume = [&] {
    // A 60 s deadline keeps a lost frame from hanging the test; the counts checked below then
    // fail.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.load() < kFrames && std::chrono::steady_clock::now() < deadline) {
      u_char buffer[256];
      u_char* p = buffer;
      tarvex_pkthdr hdr{};
      const int got = tarvex_recv(ring, &p, sizeof buffer, &hdr, 0);
      if (got != 1) {
        std::this_thread::yield();
        continue;
      }
      // The payload is the last kPayload bytes of the copied frame.
      const uint8_t* payload = buffer + hdr.caplen - kPayload;
      const uint32_t index = tvx::load_be32(payload);
      // A frame is intact only if its size matches a test frame, its index is in range, and every
      // payload byte after the index equals the index's low byte.
      bool intact = hdr.caplen == test_frame(17, 7, 8, 0, kPayload).size() && index < kFrames;
      for (size_t b = 4; intact && b < kPayload; b++) intact = payload[b] == static_cast<uint8_t>(index);
      if (!intact) {
        damaged++;
      } else {
        std::lock_guard<std::mutex> held(seen_lock);
        seen[index]++;
      }
      // Frames are counted whether intact or not, so damaged frames still end the loop.
      received++;
    }
  };
  std::thread a(consume), b(consume);
  producer.join();
  a.join();
  b.join();
  EXPECT_EQ(received.load(), kFrames);
  EXPECT_EQ(damaged.load(), 0u) << "a thread copied a segment after it was released";
  // Each frame must be seen exactly once; a frame copied by both threads, or by neither, fails
  // here.
  for (uint32_t i = 0; i < kFrames; i++) ASSERT_EQ(seen[i], 1) << "frame " << i;
}

}  // namespace
}  // namespace nt_test

/*
 * Checks the compressed dump reader against plain capture files built from generated packets.
 * Every access mode must give back the plain bytes, across codecs, chunk sizes, byte orders and
 * chunk boundaries placed anywhere inside a record. Each kind of damage must end with its own
 * failure code. ZpakOnDisk writes each fixture and keeps the plain file and record offsets beside
 * it. read_sequentially, read_record_at and read_chunks turn each mode's output into bytes for
 * comparison. Open is checked against faults in the header and chunk table. Reads are checked
 * against damaged chunks, captured lengths over the limit, records spanning three chunks and a
 * file truncated while open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "zpak_test_util.h"

using namespace zpak_test;

namespace {

// A list of three codec kinds, used wherever a file should hold chunks of different codecs.
const std::vector<Codec> kMixed{Codec::snappy, Codec::stored, Codec::lzf};

// Every access mode gives back exactly the plain file: records in order, records by offset (in
// reverse, so that each lookup leaves the chunk held), whole chunks, and the conversion.
void expect_round_trip(const ZpakOnDisk& file, const std::string& what) {
  SCOPED_TRACE(what);
  {
    Reader r = file.open();
    ASSERT_NE(r, nullptr) << "errno " << errno;
    Walk w = read_sequentially(r.get(), file);
    // A walk that reads every record must stop with ZPAK_ERR_END, not with a failure code.
    EXPECT_EQ(w.rc, ZPAK_ERR_END);
    ASSERT_EQ(w.records.size(), file.records());
    for (size_t i = 0; i < file.records(); i++) ASSERT_EQ(w.records[i], file.record(i)) << "record " << i << " in order";
  }
  {
    Reader r = file.open();
    ASSERT_NE(r, nullptr);
    // The i-- > 0 test runs i from records() - 1 down to 0 without the unsigned index wrapping
    // below zero.
    for (size_t i = file.records(); i-- > 0;) {
      Bytes got;
      ASSERT_EQ(read_record_at(r.get(), file, i, &got), 0) << "record " << i << " by offset";
      ASSERT_EQ(got, file.record(i)) << "record " << i << " by offset";
    }
    for (size_t i = 0; i < file.records(); i++) {
      Bytes got;
      ASSERT_EQ(read_record_at(r.get(), file, i, &got), 0);
      ASSERT_EQ(got, file.record(i)) << "record " << i << " by offset, forward";
    }
  }
  {
    Reader r = file.open(ZPAK_MODE_CHUNKS);
    ASSERT_NE(r, nullptr);
    int rc;
    // Chunks mode leaves out the 24-byte global header, so its output must equal the plain file
    // from byte 24 on.
    EXPECT_EQ(read_chunks(r.get(), &rc), Bytes(file.plain.begin() + 24, file.plain.end()));
    EXPECT_EQ(rc, ZPAK_ERR_LAST_CHUNK);
    // Rewinding returns the reader's mode, and a second pass must give the same number of bytes
    // again.
    EXPECT_EQ(zpak_rewind(r.get()), ZPAK_MODE_CHUNKS);
    EXPECT_EQ(read_chunks(r.get(), &rc).size(), file.plain.size() - 24);
  }
  const std::string out = file.dir / "plain.pcap";
  ASSERT_EQ(zpak_decompress(file.path.c_str(), out.c_str()), 0);
  EXPECT_EQ(read_file(out), file.plain);
}

TEST(ZpakReader, RoundTripsEveryCodecAndChunkSize) {
  const std::vector<Packet> packets = packet_train(3000, 1580000000, 997);
  const std::pair<const char*, std::vector<Codec>> codecs[] = {
      {"stored", {Codec::stored}}, {"lzf", {Codec::lzf}}, {"snappy", {Codec::snappy}}, {"mixed", kMixed}};
  // Chunk sizes run from 1600 up to ZPAK_WORK_BUFFER_SIZE for each codec list, so that chunks hold
  // from about one record to many.
  for (const auto& [name, list] : codecs)
    for (size_t chunk : {size_t{1600}, size_t{4096}, size_t{65536}, size_t{ZPAK_WORK_BUFFER_SIZE}})
      expect_round_trip(ZpakOnDisk(packets, {chunk, {}, list}), std::string(name) + " chunks of " + std::to_string(chunk));
}

TEST(ZpakReader, RoundTripsEveryPcapFlavour) {
  const std::vector<Packet> packets = packet_train(200, 1580000000, 1234, 1514, 3);
  for (const PcapFormat& format : {PcapFormat{false, false}, PcapFormat{true, false}, PcapFormat{false, true},
                                   PcapFormat{true, true}})
    expect_round_trip(ZpakOnDisk(packets, {2000, {}, kMixed}, {}, format),
                      std::string(format.nanosecond ? "nano" : "micro") + (format.swapped ? " swapped" : ""));
}

// A chunk boundary at every byte of a record, from just before its header to just after its
// data, in every codec: the record comes back whole, and so do its neighbours.
TEST(ZpakReader, RecordCutAtEveryPosition) {
  std::vector<Packet> packets = packet_train(6, 1580000000, 10, 200, 5);
  packets[2].data.resize(100);
  const std::vector<uint64_t> offsets = record_offsets(packets);
  // start is record 2's offset without the 24-byte global header, the unit in which cuts are
  // given. length covers the record's 16-byte header and its 100 data bytes (116). cut therefore
  // runs from the record's first byte to just past its end.
  const uint64_t start = offsets[2] - 24, length = offsets[3] - offsets[2];
  for (const auto& list : {std::vector<Codec>{Codec::stored}, {Codec::lzf}, {Codec::snappy}, kMixed})
    for (uint64_t cut = 0; cut <= length; cut++)
      expect_round_trip(ZpakOnDisk(packets, {0, {start + cut}, list}), "cut " + std::to_string(cut) + " bytes into record 2");
}

TEST(ZpakReader, LargestRecordCutAnywhere) {
  std::vector<Packet> packets = packet_train(4, 1580000000, 10, 1514, 6);
  // Record 1 gets the largest captured length the reader accepts.
  packets[1].data.resize(ZPAK_MAX_CAPLEN);
  const uint64_t start = record_offsets(packets)[1] - 24;
  // The cuts fall inside the 16-byte header (1, 10, 15), at its end (16, 17), inside the data
  // (100, 8192), and near the data's end at 16 + 16384 = 16400.
  for (uint64_t cut : {1, 10, 15, 16, 17, 100, 8192, 16383, 16384, 16399})
    expect_round_trip(ZpakOnDisk(packets, {0, {start + cut}, kMixed}), "cut " + std::to_string(cut) + " bytes into 16384");
}

// The record header cut 10 bytes before the end of chunk 0 is completed from chunk 1.
TEST(ZpakReader, HeaderCutByChunkBoundaryComesBackWhole) {
  const std::vector<Packet> packets = packet_train(5, 1580000000, 10, 300, 2);
  const std::vector<uint64_t> offsets = record_offsets(packets);
  // One boundary 10 bytes into record 2's 16-byte header, so its last 6 header bytes lie in the
  // next chunk.
  ZpakOnDisk file(packets, {0, {offsets[2] - 24 + 10}, {Codec::snappy}});
  Reader r = file.open();
  Bytes got;
  ASSERT_EQ(read_record_at(r.get(), file, 2, &got), 0);
  EXPECT_EQ(got, file.record(2));
  const zpak_record_header* record;
  const uint8_t* data;
  // Offset 23 falls inside the global header, where no record can start.
  EXPECT_EQ(zpak_read_at(r.get(), 23, &record, &data), ZPAK_ERR_OFFSET);
  ASSERT_EQ(zpak_read_at(r.get(), 24, &record, &data), 0);
  EXPECT_EQ(returned(record, data, packets[0].data.size()), file.record(0));
  // The plain size is one past the last record, so no chunk holds that offset.
  EXPECT_EQ(zpak_read_at(r.get(), file.plain.size(), &record, &data), ZPAK_ERR_NO_CHUNK);
}

// A captured length of 16385 is refused wherever the record must pass through the spill buffer,
// and by offset also in place; in order, a whole record in place is handed out as it is.
TEST(ZpakReader, CaptureLengthAboveLimit) {
  std::vector<Packet> packets = packet_train(3, 1580000000, 10, 200, 4);
  // One byte over ZPAK_MAX_CAPLEN.
  packets[1].data.resize(ZPAK_MAX_CAPLEN + 1);
  const uint64_t start = record_offsets(packets)[1] - 24;
  struct Case {
    uint64_t cut;  // chunk boundary after this many bytes of record 1 (0: none)
    int at, in_order;
  } cases[] = {{0, ZPAK_ERR_CAPLEN, 0}, {20, ZPAK_ERR_CAPLEN, ZPAK_ERR_CAPLEN}, {8, ZPAK_ERR_CAPLEN, ZPAK_ERR_CAPLEN}};
  for (const Case& c : cases) {
    ZpakLayout layout{ZPAK_BUFFER_SIZE, {}, {Codec::lzf}};
    if (c.cut != 0) layout.cuts = {start + c.cut};
    ZpakOnDisk file(packets, layout);
    Reader r = file.open();
    Bytes got;
    EXPECT_EQ(read_record_at(r.get(), file, 1, &got), c.at) << "cut " << c.cut;
    Reader s = file.open();
    // At most two records: record 0, then either record 1 handed out in place or the refusal that
    // ends the walk.
    Walk w = read_sequentially(s.get(), file, 2);
    EXPECT_EQ(w.records.size(), c.in_order == 0 ? 2u : 1u) << "cut " << c.cut;
    if (c.in_order != 0) {
      EXPECT_EQ(w.rc, c.in_order) << "cut " << c.cut;
    }
  }
}

// A captured length far beyond the record, in the middle of a long chunk: the record looks cut
// with much more than a spill buffer of bytes before the chunk's end, and must not be copied.
TEST(ZpakReader, LyingCaptureLengthIsNotSpilled) {
  std::vector<Packet> packets = packet_train(60, 1580000000, 10, 1514, 4);
  packets[1].caplen = 100000;
  ZpakOnDisk file(packets, {ZPAK_WORK_BUFFER_SIZE, {}, {Codec::snappy}});
  Reader r = file.open(), s = file.open();
  Bytes got;
  EXPECT_EQ(read_record_at(r.get(), file, 1, &got), ZPAK_ERR_CAPLEN);
  Walk w = read_sequentially(s.get(), file);
  EXPECT_EQ(w.records.size(), 1u);
  EXPECT_EQ(w.rc, ZPAK_ERR_CAPLEN);
}

// A record may span two chunks, not three: its rest must lie in the next chunk.
TEST(ZpakReader, RecordRunningPastTheNextChunkEndsTheRead) {
  const std::vector<Packet> packets = packet_train(4, 1580000000, 10, 1514, 1);
  const uint64_t start = record_offsets(packets)[1] - 24;
  for (uint64_t first : {5, 20}) {
    // Two boundaries 10 bytes apart spread record 1 over three chunks: its first 5 or 20 bytes,
    // then 10 bytes, then the rest.
    ZpakOnDisk file(packets, {0, {start + first, start + first + 10}, kMixed});
    Reader r = file.open();
    ASSERT_NE(r, nullptr);
    Bytes got;
    // The failed lookup of record 1 leaves the reader usable: record 0 before it still reads.
    EXPECT_EQ(read_record_at(r.get(), file, 1, &got), ZPAK_ERR_END) << "first part " << first;
    EXPECT_EQ(read_record_at(r.get(), file, 0, &got), 0);
    Reader s = file.open();
    Walk w = read_sequentially(s.get(), file);
    EXPECT_EQ(w.records.size(), 1u);
    EXPECT_EQ(w.rc, ZPAK_ERR_END);
  }
}

TEST(ZpakReader, OpenChecksHeaderAndChunkTable) {
  const std::vector<Packet> packets = packet_train(40, 1580000000, 10, 1514, 2);
  const ZpakLayout layout{4096, {}, kMixed};
  const Bytes good = ZpakOnDisk(packets, layout).zpak.bytes;
  // The chunk table follows the 64-byte header at 8 bytes per chunk, so table_end is the first
  // byte after the table.
  const uint64_t table_end = 64 + 8 * ZpakOnDisk(packets, layout).zpak.chunks.size();
  struct Case {
    const char* what;
    ZpakFaults faults;
    size_t keep;  // bytes kept of the file
    int code;
  } cases[] = {
      {"good", {}, SIZE_MAX, 0},
      {"bad magic", {.magic = 0xA1B2C3D4u}, SIZE_MAX, ZPAK_ERR_FORMAT},
      {"version 2", {.version = 2u}, SIZE_MAX, ZPAK_ERR_FORMAT},
      {"header cut", {}, 63, ZPAK_ERR_FORMAT},
      {"empty", {}, 0, ZPAK_ERR_FORMAT},
      {"chunk table cut", {}, table_end - 3, ZPAK_ERR_FORMAT},
      {"last chunk cut", {}, good.size() - 1, ZPAK_ERR_FORMAT},
      {"chunk count huge", {.chunk_count = 0xFFFFFFFFu}, SIZE_MAX, ZPAK_ERR_FORMAT},
      {"chunk count one more", {.chunk_count = static_cast<uint32_t>((table_end - 64) / 8 + 1)}, SIZE_MAX, ZPAK_ERR_FORMAT},
      {"logical size one more", {.logical_size = ZpakOnDisk(packets, layout).plain.size() + 1}, SIZE_MAX, ZPAK_ERR_FORMAT},
      {"plain length of chunk 1 larger", {.plain_len = {{1, 4096 + 16}}}, SIZE_MAX, ZPAK_ERR_FORMAT},
      {"stored length of chunk 0 past the file", {.stored_len = {{0, 0x0FFFFFFF}}}, SIZE_MAX, ZPAK_ERR_FORMAT},
  };
  for (const Case& c : cases) {
    ZpakOnDisk file(packets, layout, c.faults);
    // Each case writes the file with its faults, cut to its kept length, before both modes try to
    // open it.
    write_file(file.path, cut_to(file.zpak.bytes, c.keep));
    for (int mode : {ZPAK_MODE_INTERNAL, ZPAK_MODE_CHUNKS}) {
      errno = 0;
      Reader r = file.open(mode);
      // A failed open reports its code in errno, and a successful one counts as 0.
      EXPECT_EQ(r == nullptr ? errno : 0, c.code) << c.what << ", mode " << mode;
    }
  }
}

TEST(ZpakReader, OpenRefusesWhatIsNoRegularFile) {
  TempDir dir;
  const std::string fifo = dir / "fifo.zpak";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir / "missing.zpak", dir.path(), fifo}) {
    errno = 0;
    EXPECT_EQ(zpak_open(path.c_str(), ZPAK_MODE_INTERNAL), nullptr) << path;
    // A missing path, a directory and a FIFO must all fail with the same code, ZPAK_ERR_OPEN, in
    // errno.
    EXPECT_EQ(errno, ZPAK_ERR_OPEN) << path;
  }
}

// Chunks that cannot give their declared plain length fail the read in every mode, and no half
// chunk is taken for a good one afterwards.
TEST(ZpakReader, DamagedChunksFailEveryMode) {
  const std::vector<Packet> packets = packet_train(60, 1580000000, 10, 1514, 8);
  const ZpakLayout layout{8192, {}, {Codec::snappy, Codec::lzf, Codec::stored}};
  const ZpakOnDisk plain_file(packets, layout);
  const auto& chunks = plain_file.zpak.chunks;
  ASSERT_GE(chunks.size(), 4u);
  struct Case {
    const char* what;
    ZpakFaults faults;
    size_t bad_chunk;
  } cases[] = {
      {"garbage snappy block", {.garbage = {3}}, 3},
      {"garbage lzf block", {.garbage = {1}}, 1},
      {"unknown codec kind", {.kind = {{0, 5}}}, 0},
      {"stored chunk shorter than its plain length", {.stored_len = {{2, chunks[2].stored_len - 1}}}, 2},
      {"plain length moved from chunk 0 to chunk 1",
       {.plain_len = {{0, chunks[0].plain_len - 1}, {1, chunks[1].plain_len + 1}}}, 0},
  };
  for (const Case& c : cases) {
    ZpakOnDisk file(packets, layout, c.faults);
    // The logical offset of the bad chunk's first byte: its content offset plus the 24-byte global
    // header.
    const uint64_t bad_start = chunks[c.bad_chunk].content_offset + 24;
    Reader r = file.open();
    ASSERT_NE(r, nullptr) << c.what;
    for (size_t i = 0; i < file.records(); i++) {
      Bytes got;
      const int rc = read_record_at(r.get(), file, i, &got);
      // Records starting inside the bad chunk must fail with ZPAK_ERR_CHUNK. Records that read and
      // end before the chunk must match the plain file. Records that start earlier but run into
      // the bad chunk are not checked.
      if (file.offsets[i] >= bad_start && file.offsets[i] < bad_start + chunks[c.bad_chunk].plain_len) {
        EXPECT_EQ(rc, ZPAK_ERR_CHUNK) << c.what << ": record " << i;
      } else if (rc == 0 && file.offsets[i + 1] <= bad_start) {
        EXPECT_EQ(got, file.record(i)) << c.what << ": record " << i;
      }
    }
    Reader s = file.open();
    Walk w = read_sequentially(s.get(), file);
    EXPECT_EQ(w.rc, ZPAK_ERR_CHUNK) << c.what;
    const zpak_record_header* record;
    const uint8_t* data;
    // A second call after the failure gives the same code, so the sequential reader does not skip
    // past the bad chunk.
    EXPECT_EQ(zpak_read_next(s.get(), &record, &data), ZPAK_ERR_CHUNK) << c.what << ": the failure stays";
    for (size_t i = 0; i < w.records.size(); i++) EXPECT_EQ(w.records[i], file.record(i)) << c.what;

    Reader k = file.open(ZPAK_MODE_CHUNKS);
    int rc;
    // Chunks mode hands out every chunk before the bad one, so the bytes it returns must total the
    // bad chunk's content offset.
    EXPECT_EQ(read_chunks(k.get(), &rc).size(), chunks[c.bad_chunk].content_offset) << c.what;
    EXPECT_EQ(rc, ZPAK_ERR_CHUNK) << c.what;
  }
}

// A chunk larger than the internal buffer is refused by the record calls, while the chunks mode
// hands it to a caller's buffer that is large enough.
TEST(ZpakReader, ChunkLargerThanTheInternalBuffer) {
  const std::vector<Packet> packets = packet_train(2400, 1580000000, 10, 1514, 9);
  ZpakOnDisk file(packets, {ZPAK_BUFFER_SIZE + 1, {}, {Codec::snappy}});
  // The content must exceed one full chunk of ZPAK_BUFFER_SIZE + 1 bytes, so that the first chunk
  // really is the oversized one.
  ASSERT_GT(file.plain.size() - 24, size_t{ZPAK_BUFFER_SIZE + 1});
  Reader r = file.open();
  Bytes got;
  EXPECT_EQ(read_record_at(r.get(), file, 0, &got), ZPAK_ERR_CHUNK);
  Reader k = file.open(ZPAK_MODE_CHUNKS);
  Bytes small(ZPAK_BUFFER_SIZE);
  // A caller buffer of ZPAK_BUFFER_SIZE is one byte short. The refused call does not use up the
  // chunk: the read below, with a buffer twice as large, still gets the whole content from its
  // first byte.
  EXPECT_EQ(zpak_read_next_chunk(k.get(), small.data(), small.size()), ZPAK_ERR_CHUNK);
  int rc;
  EXPECT_EQ(read_chunks(k.get(), &rc, 2 * ZPAK_BUFFER_SIZE), Bytes(file.plain.begin() + 24, file.plain.end()));
}

TEST(ZpakReader, ModesKeepToTheirCalls) {
  ZpakOnDisk file(packet_train(10, 1580000000), {1600, {}, kMixed});
  Reader internal = file.open(), chunks = file.open(ZPAK_MODE_CHUNKS);
  const zpak_record_header* record;
  const uint8_t* data;
  Bytes buffer(ZPAK_BUFFER_SIZE);
  // Each mode refuses the other mode's calls with ZPAK_ERR_CHUNK.
  EXPECT_EQ(zpak_read_at(chunks.get(), 24, &record, &data), ZPAK_ERR_CHUNK);
  EXPECT_EQ(zpak_read_next(chunks.get(), &record, &data), ZPAK_ERR_CHUNK);
  EXPECT_EQ(zpak_read_next_chunk(internal.get(), buffer.data(), buffer.size()), ZPAK_ERR_CHUNK);
  // Rewinding the internal-mode reader returns 0, where the chunks reader returned
  // ZPAK_MODE_CHUNKS.
  EXPECT_EQ(zpak_rewind(internal.get()), 0);
  uint8_t header[24];
  EXPECT_EQ(zpak_read_header(internal.get(), header), 0);
  EXPECT_EQ(Bytes(header, header + 24), Bytes(file.plain.begin(), file.plain.begin() + 24));
}

TEST(ZpakReader, FileWithoutChunks) {
  // No packets: a plain file of the global header only, and so a compressed file with no chunks.
  ZpakOnDisk file({});
  EXPECT_EQ(file.zpak.chunks.size(), 0u);
  Reader r = file.open(), k = file.open(ZPAK_MODE_CHUNKS);
  ASSERT_NE(r, nullptr);
  const zpak_record_header* record;
  const uint8_t* data;
  // With no chunks, a lookup by offset finds none, a sequential read fails, and chunks mode ends
  // at once with ZPAK_ERR_LAST_CHUNK.
  EXPECT_EQ(zpak_read_at(r.get(), 24, &record, &data), ZPAK_ERR_NO_CHUNK);
  EXPECT_EQ(zpak_read_next(r.get(), &record, &data), ZPAK_ERR_CHUNK);
  Bytes buffer(64);
  EXPECT_EQ(zpak_read_next_chunk(k.get(), buffer.data(), buffer.size()), ZPAK_ERR_LAST_CHUNK);
}

// A file cut short while a reader has it open: the reads fail, the process lives on.
TEST(ZpakReader, FileShrinkingWhileOpenFailsReads) {
  ZpakOnDisk file(packet_train(400, 1580000000, 10, 1514, 4), {8192, {}, kMixed});
  Reader r = file.open(), s = file.open(), k = file.open(ZPAK_MODE_CHUNKS);
  ASSERT_NE(r, nullptr);
  Bytes got;
  // Record 0 is read before the truncation. Every later read needs chunk data past byte 100, which
  // is gone.
  ASSERT_EQ(read_record_at(r.get(), file, 0, &got), 0);
  ASSERT_EQ(truncate(file.path.c_str(), 100), 0);
  EXPECT_EQ(read_record_at(r.get(), file, file.records() - 1, &got), ZPAK_ERR_CHUNK);
  EXPECT_EQ(read_sequentially(s.get(), file).rc, ZPAK_ERR_CHUNK);
  int rc;
  // Even the first chunk lies beyond the new end, so chunks mode returns no bytes at all.
  EXPECT_TRUE(read_chunks(k.get(), &rc).empty());
  EXPECT_EQ(rc, ZPAK_ERR_CHUNK);
}

}  // namespace

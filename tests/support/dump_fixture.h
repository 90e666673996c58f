// Fixture writer for stored dumps: the files that the dump extraction library reads, written by
// the tests themselves, with switches that damage them in known ways.
//
//   Packets   frames built from addresses and ports (ipv4_frame, ipv6_frame, arp_frame) or a
//             varied train of them (packet_train); each Packet carries its record fields and,
//             optionally, the index digest written for it (else derived from the frame).
//   pcap      pcap_file: the plain file, microsecond or nanosecond magic, either byte order.
//   zpak      zpak_file: the compressed file of a plain one, cut into chunks at a fixed size or
//             at chosen content offsets, each chunk stored, LZF or Snappy (ZpakLayout); faults
//             in ZpakFaults (magic, version, counts, descriptor lengths, damaged blocks).
//   index     index_file: version 5 or 7, type 0 or 1 (inner tuples), record times, bitmaps, any
//             codec for either block (IndexFormat); faults in IndexFaults.
//   dumps     slot_path and add_to_dump: the ten-minute slot directories of a dump root in local
//             time, a packet file with its ".idx" beside it, optionally behind a symbolic link.
//
// Every writer returns the file's bytes, so a test can cut or patch them further (cut_to) before
// it writes them (write_file). Nothing here reads the files back; that is the library's job.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dump_fixture {

enum class Codec : uint32_t { stored = 0, lzf = 1, snappy = 2 };

// ---- packets ---------------------------------------------------------------------------------

// One address tuple of an index digest. Addresses are in network order (an IPv6 address by its
// last 4 bytes), ports in host order (written in network order).
struct Tuple {
  uint8_t type = 0;  // 0 no IP, 1 IPv4, 2 IPv4 with ports, 3 IPv6, 4 IPv6 with ports
  uint8_t proto = 0;
  uint16_t sport = 0, dport = 0;
  std::array<uint8_t, 4> src{}, dst{};
};

struct Digest {
  Tuple outer;
  Tuple inner;                          // written only in type-1 indexes
  std::array<uint16_t, 2> vlan{};       // version 7 keeps 12 bits of each
  std::array<uint16_t, 2> l7{};         // version 7 only
  std::optional<uint16_t> caplen;       // fault: a captured length other than the record's
  std::optional<uint32_t> time;         // the record's second when absent
};

struct Packet {
  uint32_t sec = 0;
  uint32_t frac = 0;                    // microseconds, or nanoseconds in a nanosecond file
  std::vector<uint8_t> data;
  uint32_t wire_len = 0;                // 0: the data's length
  std::optional<uint32_t> caplen;       // fault: written in place of the data's length
  std::optional<Digest> digest;         // the index record; digest_of(data) when absent

  uint32_t record_caplen() const { return caplen.value_or(static_cast<uint32_t>(data.size())); }
};

// Ethernet frames; vlan != 0 adds one 802.1Q tag. The payload bytes are a reproducible mixture of
// repeated and varying bytes chosen by seed, so that blocks compress, but not to nothing.
std::vector<uint8_t> ipv4_frame(uint8_t proto, std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                uint16_t sport, uint16_t dport, size_t payload, uint16_t vlan = 0,
                                uint32_t seed = 0);
std::vector<uint8_t> ipv6_frame(uint8_t proto, std::array<uint8_t, 16> src, std::array<uint8_t, 16> dst,
                                uint16_t sport, uint16_t dport, size_t payload, uint16_t vlan = 0,
                                uint32_t seed = 0);
std::vector<uint8_t> arp_frame(uint32_t seed = 0);

// count packets of mixed kinds (UDP and TCP over IPv4, UDP over IPv6, ARP, some tagged) and
// sizes (60 to max_frame bytes), one every step_us microseconds from first_sec.
std::vector<Packet> packet_train(size_t count, uint32_t first_sec, uint32_t step_us = 1000,
                                 size_t max_frame = 1514, uint32_t seed = 1);

// The digest an index writer records for a frame: VLAN ids of up to two tags, the IPv4 or IPv6
// tuple, and ports of TCP, UDP and SCTP packets that are not later fragments.
Digest digest_of(const std::vector<uint8_t>& frame);

// ---- plain pcap ------------------------------------------------------------------------------

struct PcapFormat {
  bool nanosecond = false;  // magic 0xA1B23C4D, sub-second fields in nanoseconds
  bool swapped = false;     // every header field in the other byte order
  uint32_t snaplen = 16384;
  uint32_t linktype = 1;
};

std::vector<uint8_t> pcap_file(const std::vector<Packet>& packets, const PcapFormat& format = {});

// The logical offset (in the plain file) of each record, and the plain file's size after them.
std::vector<uint64_t> record_offsets(const std::vector<Packet>& packets);

// ---- compressed dump files -------------------------------------------------------------------

struct ZpakLayout {
  size_t chunk_plain = 65536;           // a chunk every chunk_plain bytes of content...
  std::vector<uint64_t> cuts;           // ...or ends of chunks at these content offsets (ascending)
  std::vector<Codec> codecs{Codec::snappy};  // chunk k: codecs[k % size]; empty chunks are stored
};

struct ZpakFaults {
  std::optional<uint32_t> magic, version, chunk_count;
  std::optional<uint64_t> logical_size;
  std::map<size_t, uint32_t> stored_len;  // descriptor fields of chunk k; its bytes stay as they are
  std::map<size_t, uint32_t> plain_len;
  std::map<size_t, uint32_t> kind;
  std::set<size_t> garbage;               // chunk k's stored bytes all 0xFF: LZF and Snappy refuse them
  std::map<size_t, size_t> flip;          // chunk k: the stored byte at this offset inverted
};

struct ZpakChunk {
  uint64_t file_offset, content_offset;
  uint32_t stored_len, plain_len;
  Codec codec;
};

struct Zpak {
  std::vector<uint8_t> bytes;
  std::vector<ZpakChunk> chunks;          // as written, before the faults
};

// The compressed form of a plain pcap file (its first 24 bytes are the global header).
Zpak zpak_file(const std::vector<uint8_t>& plain_pcap, const ZpakLayout& layout = {}, const ZpakFaults& faults = {});

// One block in a codec's stored form (the compressors of the same libraries the reader uses).
std::vector<uint8_t> compress_block(Codec codec, const uint8_t* plain, size_t length);

// ---- index files -----------------------------------------------------------------------------

enum IndexFlag : uint32_t {
  kMacBitmap = 0x01,
  kPortBitmap = 0x02,
  kNet24Bitmap = 0x04,
  kHostBitmap = 0x08,
  kRecordTimes = 0x10,
  kL7Bitmap = 0x40,
};

struct IndexFormat {
  uint32_t version = 7;                 // 5 or 7
  uint32_t type = 0;                    // 1: every record carries an inner tuple
  Codec codec = Codec::snappy;          // of the record block
  bool times = false;                   // kRecordTimes
  bool swapped_times = false;           // times in the other byte order (that of a swapped pcap)
  uint32_t bitmaps = 0;                 // any of kMacBitmap, kPortBitmap, kNet24Bitmap, kHostBitmap, kL7Bitmap
  Codec bitmap_codec = Codec::snappy;
  std::optional<uint32_t> first_sec, last_sec;  // else the first and last packet's second
};

struct IndexFaults {
  std::optional<uint32_t> magic, version, type, record_codec;
  uint32_t extra_flags = 0;             // OR-ed into the flags (bits 5, 7 and up)
  std::optional<uint64_t> packet_file_size;
  std::optional<uint32_t> record_stored_len, record_plain_len, bitmap_stored_len, bitmap_plain_len;
  bool garbage_records = false, garbage_bitmaps = false;  // stored bytes all 0xFF
  size_t cut_record_bytes = 0;          // the plain record block loses this many bytes at its end
};

// Record strides: 20 / 38 (version 5, type 0 / 1), 24 / 46 (version 7), + 8 with times.
size_t index_stride(uint32_t version, uint32_t type, bool times);

// The bitmaps cover outer and inner tuples, the MAC addresses of each frame and non-zero layer-7
// ids; the header's sizes are those of the blocks as written (before the faults' overrides).
std::vector<uint8_t> index_file(const std::vector<Packet>& packets, uint64_t packet_file_size,
                                const IndexFormat& format = {}, const IndexFaults& faults = {});

// ---- dump directories ------------------------------------------------------------------------

// "<root>/YYYY/MM/DD/hh/mm" of the ten minutes holding t, in the process's local time.
std::string slot_path(const std::string& root, time_t t);

struct DumpFile {
  std::string name;                     // ".pcap" or ".zpak" decides the kind
  std::vector<Packet> packets;
  PcapFormat format;
  ZpakLayout layout;
  ZpakFaults zpak_faults;
  std::optional<IndexFormat> index;     // write "<name>.idx" beside the file
  IndexFaults index_faults;
  std::optional<size_t> cut_file, cut_index;  // bytes kept of the packet or index file
  std::optional<std::string> link_target;     // the file is written there and `name` links to it
};

struct WrittenFile {
  std::string path, index_path;         // index_path empty without index
  std::vector<uint8_t> plain;           // the equivalent plain pcap file, uncut
};

// Writes the file (and its index) into directory dir, which must exist.
WrittenFile write_dump_file(const std::string& dir, const DumpFile& file);

// Writes the file into the slot directory of t under root, creating the directories.
WrittenFile add_to_dump(const std::string& root, time_t t, const DumpFile& file);

// ---- files -----------------------------------------------------------------------------------

void make_dirs(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);
std::vector<uint8_t> cut_to(std::vector<uint8_t> bytes, size_t length);

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dump_fixture

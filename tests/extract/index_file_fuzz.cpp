// Arbitrary bytes as the index of a fixed packet file, opened and walked by the one-file
// extraction with filters of every constraint level that indexes serve. Any read outside a
// buffer shows up under AddressSanitizer; the harness also aborts when a packet comes back that
// is not the file's next record in order, since an index may select records but never move them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "index_fuzz_packets.h"
#include "quiet_stdio.h"
#include "zpak_extract.h"

namespace {

struct PacketFile {
  dump_fixture::TempDir dir;
  std::string path = dir / "1580000000.1.pcap";
  std::vector<uint8_t> plain = dump_fixture::pcap_file(index_fuzz_packets());
  std::vector<uint64_t> offsets = dump_fixture::record_offsets(index_fuzz_packets());
  PacketFile() { dump_fixture::write_file(path, plain); }
};

struct Filter {
  fexa_tree_t* tree;
  bpf_program program{};
  explicit Filter(const char* text) : tree(fexa_parse(text, nullptr)) {
    int level = 0;
    bpf_parser_check_index_filter_constraints(tree, &level);
    tree->compatibility_level = level;
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (pcap_compile(dead, &program, text, 0, 0) != 0) program = {};
    pcap_close(dead);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PacketFile file;
  static Filter filters[] = {Filter("udp or host 10.0.1.2"), Filter("net 10.0.0.0/8 or portrange 1-100 or l7proto 3"),
                             Filter("not ether host 02:00:5e:10:00:07"), Filter("inner host 10.0.0.1 and vlan 5")};
  FuzzInputFile index("idx", data, size);
  if (index.fd < 0) return 0;
  QuietStdio quiet(true);
  extract_set_debug_level(5);
  for (Filter& f : filters) {
    zpak_extract* e = zpak_extract_open(file.path.c_str(), index.path, f.tree, f.program.bf_len ? &f.program : nullptr,
                                        (f.program.bf_len != 0));
    if (e == nullptr) continue;
    const zpak_record_header* record;
    const uint8_t* packet;
    size_t next = 0;  // the returned records are the file's, in order
    while (zpak_extract_next(e, &record, &packet) > 0 || record != nullptr) {
      // Only the record's own bytes are read: nothing after them need be in memory.
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
      const uint64_t length = ZPAK_RECORD_HEADER_SIZE + uint64_t{record->caplen};
      while (next + 1 < file.offsets.size() &&
             (file.offsets[next + 1] - file.offsets[next] != length ||
              std::memcmp(bytes, file.plain.data() + file.offsets[next], length) != 0))
        next++;
      if (next + 1 >= file.offsets.size()) abort();
      next++;
    }
    zpak_extract_close(e);
  }
  extract_set_debug_level(0);
  return 0;
}

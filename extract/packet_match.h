// The next matching packet of one packet file: index digests first, then the record's time, then
// the BPF program.
#pragma once

#include <pcap/pcap.h>

#include <ctime>

#include "dump_file.h"
#include "fexa.h"
#include "index_file.h"
#include "zpak_extract.h"

// What selects packets. The tree and program belong to the caller.
struct extract_filter {
  fexa_tree_t* tree = nullptr;
  bpf_program* bpf = nullptr;  // NULL when there is no program with instructions
  uint8_t bpf_only = 0;        // a program and no tree: the program decides every packet
  uint8_t bpf_always = 0;      // the program confirms every packet the digests select
  // A digest "no match" is not to be trusted: the tree negates a primitive that digests can only
  // over-approximate, so the program decides those packets too.
  uint8_t digest_no_is_undetermined = 0;

  extract_filter() = default;
  extract_filter(fexa_tree_t* tree, bpf_program* bpf, uint8_t bpf_required);
};

namespace zpak {

// begin and end are seconds, both included, 0 for no bound. 1 with the packet, the file's offset
// (and the index's cursor) moved past it; 0 at the end of the file, or where the file stops
// agreeing with its index or can no longer be read.
int pcap_next_packet_match(dump_file* file, index_file* index, time_t begin, time_t end, const extract_filter* filter,
                           extracted_packet* packet);

}  // namespace zpak

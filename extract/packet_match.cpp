// Packet selection within one packet file.
#include "packet_match.h"

#include <pcap/pcap.h>

#include <tvx/bytes.h>

#include "extract_log.h"
#include "index_match.h"

extract_filter::extract_filter(fexa_tree_t* t, bpf_program* program, uint8_t bpf_required) : tree(t) {
  if (program != nullptr && program->bf_len > 0 && program->bf_insns != nullptr) bpf = program;
  if (bpf != nullptr && tree == nullptr) bpf_only = 1;
  if (tree != nullptr && bpf != nullptr) {
    bpf_always = bpf_required ? 1 : 0;
    digest_no_is_undetermined = zpak::index_filter_has_negation(tree) ? 1 : 0;
  }
}

namespace zpak {

namespace {

// Where a digest and the record it stands for part ways, the index no longer describes the file:
// every later digest would point into the middle of some record.
bool index_disagrees(const dump_file* f, const index_file* index, const uint8_t* digest, uint32_t caplen) {
  if (tvx::load_host<uint16_t>(digest) == caplen) return false;
  log(kError, "Error: index %s does not match the pcap file %s at offset %lu [indexed: %u][found: %u]\n", index->path,
      f->path, static_cast<unsigned long>(f->offset), tvx::load_host<uint16_t>(digest), caplen);
  return true;
}

enum class Step { end, skip, match };

// The record under consideration: its digest when an index is in use, and its header and data
// once they have been read.
struct Candidate {
  const uint8_t* digest = nullptr;
  const zpak_record_header* record = nullptr;
  const uint8_t* data = nullptr;

  bool read(dump_file* f) { return record != nullptr || pcap_read_packet(f, &record, &data) == 0; }
};

Step decide(dump_file* f, index_file* index, time_t begin, time_t end, const extract_filter* filter, Candidate* c) {
  int verdict = 1;
  uint32_t second = 0;
  bool have_second = false;
  if (index != nullptr) {
    if (index->block_len < 0 || static_cast<uint32_t>(index->block_len) - index->cursor < index->stride) return Step::end;
    c->digest = index->block + index->cursor;
    f->digests_inspected++;
    if (index->has_times()) {
      second = f->host32(tvx::load_host<uint32_t>(c->digest + index->time_offset()));
      have_second = true;
      if (begin != 0 && second < begin) return Step::skip;
      if (end != 0 && second > end) return Step::end;  // the rest of the file is later still
    }
    if (filter->tree != nullptr) {
      verdict = match_digest(filter->tree, c->digest, index->header.type == 1, index->header.version == 5);
      if (verdict == 0 && filter->digest_no_is_undetermined) verdict = 2;
      if (verdict != 1 && verdict != 2) return Step::skip;
    }
  }
  if (!have_second) {
    if (!c->read(f)) return Step::end;
    second = f->host32(c->record->ts_sec);
  }
  if (end != 0 && second > end) return Step::end;
  if (begin != 0 && second < begin) return Step::skip;
  if (!c->read(f)) return Step::end;

  const uint32_t caplen = f->host32(c->record->caplen);
  if (c->digest != nullptr && index_disagrees(f, index, c->digest, caplen)) return Step::end;
  if ((caplen < 40 || caplen > 16128) && settings.warn_invalid_len++ == 0)
    log(kWarning, "Warning: invalid packet length %u [offset: %lu]\n", caplen, static_cast<unsigned long>(f->offset));
  // Without an index the tree has seen nothing of the packet: the program alone decides it.
  const bool undecided = verdict == 2 || (index == nullptr && filter->tree != nullptr);
  const bool ask_program = filter->bpf != nullptr && (undecided || filter->bpf_only || filter->bpf_always);
  if (ask_program && bpf_filter(filter->bpf->bf_insns, c->data, f->host32(c->record->len), caplen) == 0) return Step::skip;
  return Step::match;
}

}  // namespace

int pcap_next_packet_match(dump_file* f, index_file* index, time_t begin, time_t end, const extract_filter* filter,
                           extracted_packet* packet) {
  for (;;) {
    if (f->offset >= f->size) return 0;
    Candidate c;
    const Step step = decide(f, index, begin, end, filter, &c);
    if (step == Step::end) return 0;
    // An index moves the offset by its own digests, so the records it skips are never read.
    if (c.digest != nullptr) {
      f->offset += ZPAK_RECORD_HEADER_SIZE + tvx::load_host<uint16_t>(c.digest);
      index->cursor += index->stride;
    } else {
      if (!c.read(f)) return 0;
      f->offset += ZPAK_RECORD_HEADER_SIZE + uint64_t{f->host32(c.record->caplen)};
    }
    if (step == Step::match) {
      packet->record = c.record;
      packet->caplen = f->host32(c.record->caplen);
      packet->ts_ns = record_time_ns(f, c.record);
      f->packets_extracted++;
      f->bytes_extracted += uint64_t{packet->caplen} + ZPAK_RECORD_HEADER_SIZE;
      return 1;
    }
  }
}

}  // namespace zpak

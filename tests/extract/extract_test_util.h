// Helpers of the extraction tests: owned filter trees and BPF programs, the packets an extraction
// returns, and the packets libpcap finds in the equivalent plain files with the same filter and
// time window, both as bytes in one form (record header in host order, then the data).
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dump_fixture.h"
#include "zpak_extract.h"

namespace extract_test {

using namespace dump_fixture;
using Bytes = std::vector<uint8_t>;

struct TreeFree {
  void operator()(fexa_tree_t* t) const { fexa_free(t); }
};
using Tree = std::unique_ptr<fexa_tree_t, TreeFree>;

// The tree of a filter, with the compatibility level the index check gives it, as the timeline
// back end prepares it.
inline Tree parse(const std::string& filter) {
  Tree tree(fexa_parse(filter.c_str(), nullptr));
  if (tree) {
    int level = 0;
    bpf_parser_check_index_filter_constraints(tree.get(), &level);
    tree->compatibility_level = level;
  }
  return tree;
}

// A BPF program for Ethernet frames; empty (no instructions) when the text does not compile.
struct Program {
  bpf_program bpf{};
  explicit Program(const std::string& filter, int snaplen = 65535) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, snaplen);
    if (dead == nullptr || pcap_compile(dead, &bpf, filter.c_str(), 0, 0) != 0) bpf = {};
    if (dead != nullptr) pcap_close(dead);
  }
  ~Program() { pcap_freecode(&bpf); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bpf_program* get() { return bpf.bf_len > 0 ? &bpf : nullptr; }
};

// The tree and program of a filter text, prepared as the timeline back end prepares them: the
// program confirms every packet the digests select, MAC primitives count as matched and IPv6
// addresses compare their last 32 bits. A blank text gives neither.
struct Selection {
  Tree tree;
  std::unique_ptr<Program> program;
  explicit Selection(const std::string& filter) {
    if (filter.find_first_not_of(" \t") == std::string::npos) return;
    tree = parse(filter);
    program = std::make_unique<Program>(filter);
    fexa_toggle_mac_match(nullptr, 0);
    fexa_toggle_ipv6_l32_match(nullptr, 1);
  }
  bpf_program* bpf() { return program ? program->get() : nullptr; }
  timeline_extract* open(const std::string& root, time_t begin, time_t end) {
    return timeline_extract_open(root.c_str(), begin, end, tree.get(), bpf(), bpf() != nullptr);
  }
};

// The process's local time is fixed for every extraction test.
class FixedZone {
 public:
  explicit FixedZone(const char* zone = "UTC") {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedZone() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

inline uint32_t host32(uint32_t v, bool swapped) { return swapped ? __builtin_bswap32(v) : v; }

// A record as returned: the header in host order, then the data.
inline Bytes normalized(const zpak_record_header* r, const uint8_t* data, bool swapped) {
  Bytes out(16);
  const uint32_t fields[4] = {host32(r->ts_sec, swapped), host32(r->ts_frac, swapped), host32(r->caplen, swapped),
                              host32(r->len, swapped)};
  std::memcpy(out.data(), fields, 16);
  out.insert(out.end(), data, data + fields[2]);
  return out;
}

inline bool header_swapped(const uint8_t* pcap_header) {
  uint32_t magic;
  std::memcpy(&magic, pcap_header, 4);
  return zpak_pcap_magic_swapped(magic) != 0;
}

struct TimelineCloser {
  void operator()(timeline_extract* t) const { timeline_extract_close(t); }
};
using Timeline = std::unique_ptr<timeline_extract, TimelineCloser>;

// Every packet a timeline extraction returns, normalized.
inline std::vector<Bytes> drain(timeline_extract* t, size_t limit = 1000000) {
  std::vector<Bytes> out;
  const zpak_record_header* record;
  const uint8_t* data;
  while (out.size() < limit) {
    const int n = timeline_extract_next(t, &record, &data, nullptr);
    if (n == 0 && record == nullptr) break;
    out.push_back(normalized(record, data, header_swapped(timeline_extract_header(t))));
  }
  return out;
}

// What libpcap finds in plain pcap files (in this order) with the filter, between begin and end
// (seconds, both included, 0 for no bound).
inline std::vector<Bytes> libpcap_reference(const std::vector<Bytes>& plain_files, const std::string& filter,
                                            time_t begin = 0, time_t end = 0) {
  TempDir dir;
  std::vector<Bytes> out;
  for (size_t i = 0; i < plain_files.size(); i++) {
    const std::string path = dir / ("f" + std::to_string(i) + ".pcap");
    write_file(path, plain_files[i]);
    uint32_t magic;
    std::memcpy(&magic, plain_files[i].data(), 4);
    const bool nano = zpak_pcap_magic_nanosecond(magic);
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision(
        path.c_str(), nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, error);
    if (p == nullptr) {
      ADD_FAILURE() << "libpcap cannot read " << path << ": " << error;
      continue;
    }
    bpf_program program{};
    const bool filtered = !filter.empty();
    if (filtered && pcap_compile(p, &program, filter.c_str(), 0, PCAP_NETMASK_UNKNOWN) != 0)
      ADD_FAILURE() << "libpcap cannot compile " << filter;
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1) {
      if (begin != 0 && h->ts.tv_sec < begin) continue;
      if (end != 0 && h->ts.tv_sec > end) continue;
      if (filtered && pcap_offline_filter(&program, h, data) == 0) continue;
      Bytes r(16);
      const uint32_t fields[4] = {static_cast<uint32_t>(h->ts.tv_sec), static_cast<uint32_t>(h->ts.tv_usec), h->caplen,
                                  h->len};
      std::memcpy(r.data(), fields, 16);
      r.insert(r.end(), data, data + h->caplen);
      out.push_back(std::move(r));
    }
    if (filtered) pcap_freecode(&program);
    pcap_close(p);
  }
  return out;
}

// Seconds of a local date and time ("2020-01-01 10:00:00").
inline time_t local_time(const char* text) {
  tm t{};
  strptime(text, "%Y-%m-%d %H:%M:%S", &t);
  t.tm_isdst = -1;
  return mktime(&t);
}

}  // namespace extract_test

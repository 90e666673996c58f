// The packet file that the index fuzz target reads its arbitrary index against, shared with the
// seed writer so that the seeds are indexes of exactly this file.
#pragma once

#include <vector>

#include "dump_fixture.h"

inline std::vector<dump_fixture::Packet> index_fuzz_packets() {
  return dump_fixture::packet_train(12, 1580000000, 250000, 120, 7);
}

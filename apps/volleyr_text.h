// The texts volleyr prints: its help and the statistics block, built from plain values so that
// each can be checked on its own.
#pragma once

#include <stdint.h>
#include <stdio.h>

void volleyr_print_help(FILE *out);

// One channel's counters at this print, and its packet count at the previous one.
struct volleyr_channel_counts {
  uint64_t packets;
  uint64_t bytes;
  uint64_t previous_packets;
};

// The statistics block of `count` channels: absolute rates over `ms_since_start`, and, when a
// previous print exists, the rates since it over `ms_since_previous`. A span of no time gives
// rates of 0.
void volleyr_print_stats(FILE *out, const volleyr_channel_counts *channels, int count, double ms_since_start,
                         bool have_previous, double ms_since_previous);

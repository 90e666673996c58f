// volleyr's statistics block (the help is checked on the program itself).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "printed_text.h"
#include "volleyr_text.h"

namespace {

using tvx::testing::written;

struct StatsCase {
  const char *name;
  std::vector<volleyr_channel_counts> channels;
  double ms_since_start;
  bool have_previous;
  double ms_since_previous;
  std::string expected;
};

const std::string kRule = "=========================\n";

TEST(VolleyrText, Statistics) {
  const StatsCase cases[] = {
      {"first_print_has_no_actual_rates",
       {{1000, 152000, 0}, {1000, 152000, 0}},
       1000,
       false,
       0,
       kRule + "Absolute Stats: [channel=0][1000 pkts][1'000.00 pps][1.22 Mbit/sec]\n" + kRule +
           "Absolute Stats: [channel=1][1000 pkts][1'000.00 pps][1.22 Mbit/sec]\n" + kRule +
           "Aggregate stats (all channels): [2000 pkts][0.00 pps][0.00 Mbit/sec]\n" + kRule + "\n"},
      {"later_print_adds_rates_since_the_previous",
       {{3000, 456000, 1000}, {500, 521000, 500}},
       2000,
       true,
       1000,
       kRule + "Absolute Stats: [channel=0][3000 pkts][1'500.00 pps][1.82 Mbit/sec]\n" +
           "Actual Stats:   [channel=0][2000 pkts][1000.0 ms][2'000.00 pps]\n" + kRule +
           "Absolute Stats: [channel=1][500 pkts][250.00 pps][2.08 Mbit/sec]\n" +
           "Actual Stats:   [channel=1][0 pkts][1000.0 ms][0.00 pps]\n" + kRule +
           "Aggregate stats (all channels): [3500 pkts][2'000.00 pps][3.91 Mbit/sec]\n" + kRule + "\n"},
      // A signal within the same millisecond as the start: no span, no division by it.
      {"spans_of_no_time_give_rates_of_zero",
       {{10, 1000, 5}},
       0,
       true,
       0,
       kRule + "Absolute Stats: [channel=0][10 pkts][0.00 pps][0.00 Mbit/sec]\n" +
           "Actual Stats:   [channel=0][5 pkts][0.0 ms][0.00 pps]\n" + kRule +
           "Aggregate stats (all channels): [10 pkts][0.00 pps][0.00 Mbit/sec]\n" + kRule + "\n"},
      {"counts_beyond_32_bits",
       {{5000000000ull, 440000000000ull, 0}},
       10000,
       false,
       0,
       kRule + "Absolute Stats: [channel=0][5000000000 pkts][500'000'000.00 pps][352000.00 Mbit/sec]\n" + kRule +
           "Aggregate stats (all channels): [5000000000 pkts][0.00 pps][0.00 Mbit/sec]\n" + kRule + "\n"},
  };
  for (const StatsCase &c : cases) {
    EXPECT_EQ(written([&](FILE *out) {
                volleyr_print_stats(out, c.channels.data(), int(c.channels.size()), c.ms_since_start, c.have_previous,
                                    c.ms_since_previous);
              }),
              c.expected)
        << c.name;
  }
}

}  // namespace

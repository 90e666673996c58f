// Parses, clones, frees and matches from several threads at once. Also built and run under
// ThreadSanitizer (-DTARVEX_TSAN=ON), where any unsynchronised access fails the run.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fexa_test_support.h"

using fexa_test::describe;
using fexa_test::parsed;

namespace {

// The list mixes accepted texts, texts refused by the parser, one refused by the scanner, and the
// empty text, so the error paths also run concurrently.
const std::vector<std::string> kFilters = {
    "tcp or udp and port 53",
    "host 10.0.0.1 or 10.0.0.2 or 10.0.0.3",
    "src net 2001:db8::/32 and not dst port 22",
    "ether host 00:11:22:33:44:55 or vlan 10",
    "key 'some text' and l7proto 7",
    "host foo",     // refused
    "tcp or",       // refused
    "1:2:3:4:5:6:7",  // refused by the scanner
    "",
};

TEST(Threads, ParsesRunConcurrentlyAndGiveTheSameTrees) {
  std::vector<std::string> expected;
  // Expected results are computed on a single thread before any worker starts.
  for (const std::string &f : kFilters) expected.push_back(parsed(f.c_str()));

  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        // Offsetting by the thread number makes threads parse different filters at the same
        // moment. For example, thread 3 starts at filter 3 while thread 0 starts at filter 0.
        size_t i = size_t(t + round) % kFilters.size();
        if (parsed(kFilters[i].c_str()) != expected[i]) mismatches++;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Each tree is made, cloned and freed on different threads. The one freed second must still
// describe as the original did, whichever of the pair goes first.
TEST(Threads, TreesMoveBetweenThreadsAndAreFreedInEitherOrder) {
  for (bool original_first : {true, false}) {
    std::promise<fexa_tree_t *> parsed_tree;
    std::thread parser([&] { parsed_tree.set_value(fexa_parse("host 10.0.0.1 and key 'a' or l7proto 3", nullptr)); });
    // get() blocks until the parser thread has set the tree.
    fexa_tree_t *tree = parsed_tree.get_future().get();
    parser.join();
    ASSERT_NE(tree, nullptr);
    const std::string text = describe(tree->root);

    fexa_tree_t *copy = nullptr;
    std::thread cloner([&] { copy = tree_clone(tree); });
    cloner.join();
    ASSERT_NE(copy, nullptr);

    std::thread first([&] { fexa_free(original_first ? tree : copy); });
    first.join();
    fexa_tree_t *kept = original_first ? copy : tree;
    std::thread second([&] {
      EXPECT_EQ(describe(kept->root), text);
      fexa_free(kept);
    });
    second.join();
  }
}

// The toggler takes three bits of its counter, so it cycles through all eight combinations of the
// three switches while four matchers share one tree.
TEST(Threads, OneTreeMatchedFromManyThreadsWhileSwitchesChange) {
  fexa_tree_t *tree = fexa_parse("tcp port 80 or ether host 00:11:22:33:44:55 or l7proto 7", nullptr);
  ASSERT_NE(tree, nullptr);
  fexa_match_input_t tcp80{};
  tcp80.tuple.eth_type = 0x0800;
  tcp80.tuple.proto = 6;
  tcp80.tuple.dport = htons(80);
  fexa_match_input_t other{};

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread toggler([&] {
    // The uint8_t counter wraps at 256, which keeps the low three bits cycling.
    for (uint8_t i = 0; !stop.load(); i++) {
      fexa_toggle_mac_match(nullptr, i & 1);
      fexa_toggle_l7_proto_match(nullptr, i & 2);
      fexa_toggle_l3_proto_match(nullptr, i & 4);
    }
  });
  std::vector<std::thread> matchers;
  for (int t = 0; t < 4; t++)
    matchers.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        if (fexa_match(tree, &tcp80) != 1) wrong++;  // true under every setting
        // This result is discarded. The call exercises concurrent reads whose answer depends on
        // the switches.
        fexa_match(tree, &other);                    // depends on the setting seen
      }
    });
  for (auto &th : matchers) th.join();
  // Stopping only after the matchers join keeps the switches changing for the whole match loop.
  stop = true;
  toggler.join();
  EXPECT_EQ(wrong.load(), 0);
  fexa_free(tree);
}

}  // namespace

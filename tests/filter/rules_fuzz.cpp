// Fuzz target: any bytes as a filter text, through what hardware programmers do with it: parse,
// the check at level 0, rule generation (also for trees the check refused), and the vendor texts
// of the rules in buffers of exact sizes taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fexa.h"
#include "quiet_stdio.h"

namespace {

struct Sink {
  size_t room;
  static int check(void *context, const char *command) {
    // Every command ends inside the buffer it was built in.
    if (std::strlen(command) >= static_cast<Sink *>(context)->room) std::abort();
    return 0;
  }
};

void vendor_texts(const fexa_rule_list_item_t *rules, size_t room) {
  std::unique_ptr<char[]> buffer(new char[room == 0 ? 1 : room]);
  if (bpf_rules_to_fiberblaze(rules, buffer.get(), unsigned(room)) != nullptr && std::strlen(buffer.get()) >= room)
    std::abort();
  Sink sink{room};
  for (const fexa_rule_list_item_t *rule = rules; rule != nullptr; rule = rule->next) {
    bpf_rule_to_napatech(2, 3, &sink, buffer.get(), unsigned(room), rule, Sink::check);
    if (room > 0) buffer[0] = '\0';
    bpf_rule_to_fiberblaze(buffer.get(), unsigned(room), rule);
  }
}

int ignore(void *, const char *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Rule generation explains every refusal on standard output; a fuzzer has no use for it.
  QuietStdio quiet(true);
  const std::string text(reinterpret_cast<const char *>(data), size);  // ends at its first NUL for the parser
  fexa_tree_t *tree = fexa_parse(text.c_str(), nullptr);
  if (tree == nullptr) return 0;
  const size_t room = size > 0 ? (size_t(data[0]) * 7 + size) % 1100 : 0;
  if (fexa_check_rules_constraints(tree, 0)) {
    fexa_rule_list_item_t *rules = fexa_generate_rules(tree);
    if (rules == nullptr) std::abort();  // an accepted tree always has its rules
    bpf_init_napatech_rules(1, nullptr, ignore);
    vendor_texts(rules, room);
    vendor_texts(rules, 1024);
    fexa_rule_list_free(rules);
  } else {
    fexa_rule_list_item_t *rules = fexa_generate_rules(tree);
    vendor_texts(rules, room);
    fexa_rule_list_free(rules);
  }
  fexa_rule_block_list_free(fexa_generate_optimized_rules(tree));
  fexa_free(tree);
  return 0;
}

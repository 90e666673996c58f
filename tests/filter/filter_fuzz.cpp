// Fuzz target: any bytes as a filter text. A text that parses is cloned, matched against packet
// descriptions made of the same bytes under switch settings taken from them, and freed in
// both orders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fexa.h"

namespace {

int custom(const char *key, const char *value, void *) { return int((std::strlen(key) + std::strlen(value)) & 1); }
int locality(const uint8_t *address, uint8_t version, void *) { return (address[version == 4 ? 3 : 15] & 1) != 0; }
int resolve(const char *name) { return name[0] == 'x' ? -1 : int(std::strlen(name)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);  // ends at its first NUL for the parser
  fexa_tree_t *tree = fexa_parse(text.c_str(), size % 2 ? resolve : nullptr);
  if (tree == nullptr) return 0;
  fexa_set_custom_callback(tree, custom);
  fexa_set_locality_callback(tree, locality);
  fexa_tree_t *copy = tree_clone(tree);

  const uint8_t settings = size > 0 ? data[0] : 0;
  fexa_toggle_mac_match(tree, settings & 1);
  fexa_toggle_ipv6_l32_match(tree, settings & 2);
  fexa_toggle_l3_proto_match(tree, settings & 4);
  fexa_toggle_l7_proto_match(tree, settings & 8);
  fexa_toggle_inner_header_match(tree, settings & 16);
  for (size_t offset = 0; offset < size; offset += sizeof(fexa_match_input_t)) {
    fexa_match_input_t input{};
    std::memcpy(&input, data + offset, std::min(sizeof input, size - offset));
    input.tuple.eth_type = (settings & 32) ? 0x86DD : 0x0800;
    fexa_match_custom(tree, &input, nullptr);
    if (copy) fexa_match(copy, &input);
  }
  if (settings & 64) {
    fexa_free(tree);
    fexa_free(copy);
  } else {
    fexa_free(copy);
    fexa_free(tree);
  }
  return 0;
}

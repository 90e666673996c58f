// The library's allocator: the standard one, unless a test installs a table that fails on cue.
#include <cstdlib>
#include <cstring>

#include "fexa_internal.h"

namespace fexa {
namespace {

const Memory kStandardMemory{std::malloc, std::realloc, std::free};
const Memory *g_memory = &kStandardMemory;

}  // namespace

const Memory &memory() { return *g_memory; }

const Memory *memory_install(const Memory *table) {
  const Memory *previous = g_memory;
  g_memory = table != nullptr ? table : &kStandardMemory;
  return previous;
}

void *allocate_zeroed(size_t size) {
  void *block = memory().allocate(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

char *duplicate_text(const char *text) {
  size_t length = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(memory().allocate(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

}  // namespace fexa

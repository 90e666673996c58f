// Which of its back end's operation tables a handle carries. A back end installs one whole table
// per mode and never edits a handle's operations afterwards, so a handle's 71 operations are always
// exactly one of its tables.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>

#include "tarvex_backend.h"

namespace tvx::testing {

struct NamedOps {
  const char* name;
  const tarvex_ops* ops;
};

// The name of the table the handle's operations are, member for member; otherwise "none", with
// the first operation that differs from each table.
inline std::string ops_table_of(const tarvex* ring, std::initializer_list<NamedOps> tables) {
  static const char* const kNames[] = {
#define TVX_OPS_NAME(name) #name,
      TARVEX_OPERATIONS(TVX_OPS_NAME)
#undef TVX_OPS_NAME
  };
  using Op = void (*)(void);
  Op handle_ops[TARVEX_NUM_OPERATIONS];
  std::memcpy(handle_ops, &ring->close, sizeof handle_ops);
  std::string differences;
  for (const NamedOps& t : tables) {
    Op table_ops[TARVEX_NUM_OPERATIONS];
    std::memcpy(table_ops, t.ops, sizeof table_ops);
    int first = -1;
    for (int i = 0; i < TARVEX_NUM_OPERATIONS && first < 0; i++)
      if (handle_ops[i] != table_ops[i]) first = i;
    if (first < 0) return t.name;
    differences += std::string(", ") + kNames[first] + " differs from " + t.name;
  }
  return "none" + differences;
}

}  // namespace tvx::testing

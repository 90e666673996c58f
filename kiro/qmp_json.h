// The JSON that a VM's QMP monitor speaks: one object per message, read off a stream that may
// carry several at once or one across many reads, and parsed as JSON (braces inside strings are
// text, escapes are decoded).
#pragma once

#include <stddef.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvx::kiro::json {

struct Value {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::string text;  // a string's decoded text, or a number as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined where Value is complete: clang instantiates the member pair's destructor at the
  // closing brace otherwise, while Value is still incomplete, and refuses the class.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  // The member `key` of an object, or NULL.
  const Value* find(std::string_view key) const;
  // A chain of members: at({"a", "b"}) is a.b, or NULL.
  const Value* at(std::initializer_list<std::string_view> path) const;
};

// Parses `text` as exactly one JSON value (blanks around it allowed). false for anything else,
// including nesting deeper than 64 levels.
bool parse(std::string_view text, Value* out);

// Where the first whole object of a stream ends: the length of the text up to and including its
// closing brace (blanks before it included); 0 while it is incomplete; -1 when the stream does not
// start with an object.
long object_extent(std::string_view stream);

// `s` as a JSON string, quotes included.
std::string quote(std::string_view s);

}  // namespace tvx::kiro::json

// A small JSON reader for QMP messages.
#include "qmp_json.h"

#include <cstdint>
#include <cstdio>

namespace tvx::kiro::json {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

namespace {

// The deepest value index allowed. For "[[1]]" the outer array is at 0, the inner at 1 and the
// number at 2, so at most 65 levels of nesting are read. This bounds the parser's recursion on
// hostile input.
constexpr int kMaxDepth = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Recursive descent over a view of the text, with pos_ as the only cursor. Each step moves pos_
// past what it read. A failing step leaves pos_ where it stopped, and the whole parse fails.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The text must be exactly one value with only blanks around it. For example, "1 2" fails on the
  // trailing "2".
  bool document(Value* out) {
    skip_blanks();
    if (!value(out, 0)) return false;
    skip_blanks();
    return pos_ == s_.size();
  }

 private:
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) pos_++;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      pos_++;
      return true;
    }
    return false;
  }
  // substr clamps at the end of the text, so a cut-off word such as "tru" just fails to match.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // The first character picks the kind; anything unknown falls to number(), which fails without a
  // digit. The kind is set before a literal is checked, so a failed "true" still leaves kBool
  // behind.
  bool value(Value* v, int depth) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v->kind = Value::kString;
        return string(&v->text);
      case 't':
        v->kind = Value::kBool;
        v->boolean = true;
        return word("true");
      case 'f':
        v->kind = Value::kBool;
        return word("false");
      case 'n':
        v->kind = Value::kNull;
        return word("null");
      default:
        return number(v);
    }
  }

  // Keys must be strings. A trailing comma fails because string() then finds '}'. Duplicate keys
  // are all kept in order.
  bool object(Value* v, int depth) {
    v->kind = Value::kObject;
    pos_++;  // {
    skip_blanks();
    if (eat('}')) return true;
    for (;;) {
      skip_blanks();
      std::pair<std::string, Value> member;
      if (!string(&member.first)) return false;
      skip_blanks();
      if (!eat(':')) return false;
      skip_blanks();
      if (!value(&member.second, depth + 1)) return false;
      v->members.push_back(std::move(member));
      skip_blanks();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool array(Value* v, int depth) {
    v->kind = Value::kArray;
    pos_++;  // [
    skip_blanks();
    if (eat(']')) return true;
    for (;;) {
      skip_blanks();
      Value item;
      if (!value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      skip_blanks();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  // Reads exactly four hex digits in either case; for example, "00e9" gives 0xE9.
  bool hex4(uint32_t* cp) {
    if (s_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    *cp = v;
    return true;
  }

  // Encodes a code point in 1 to 4 bytes; for example, 0xE9 gives C3 A9.
  static void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xE0 | (cp >> 12)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (cp >> 18)));
      out->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string* out) {
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u': {
        uint32_t cp;
        if (!hex4(&cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {  // a high surrogate wants its low half
          uint32_t low;
          if (!word("\\u") || !hex4(&low) || low < 0xDC00 || low >= 0xE000) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return false;
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  // Raw control bytes below 0x20 are refused. Bytes from 0x80 up are copied as they are, without
  // being checked as UTF-8. A string with no closing quote fails.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    out->clear();
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else {
        out->push_back(c);
      }
    }
    return false;
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    return pos_ > start;
  }

  // The text is stored as written and is never converted. A leading minus, an optional fraction
  // and an optional signed exponent are taken. "-", "1." and "1e" fail. Leading zeros such as
  // "007" pass.
  bool number(Value* v) {
    const size_t start = pos_;
    eat('-');
    if (!digits()) return false;
    if (eat('.') && !digits()) return false;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    v->kind = Value::kNumber;
    v->text.assign(s_.substr(start, pos_ - start));
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// A linear search that returns the first member with the key, and null for any value that is not
// an object.
const Value* Value::find(std::string_view key) const {
  if (kind != kObject) return nullptr;
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Follows keys one object at a time. An empty path gives this value itself.
const Value* Value::at(std::initializer_list<std::string_view> path) const {
  const Value* v = this;
  for (std::string_view key : path)
    if (!(v = v->find(key))) return nullptr;
  return v;
}

// out is reset first, so after a failure it may hold whatever part was read.
bool parse(std::string_view text, Value* out) {
  *out = Value();
  return Parser(text).document(out);
}

// Finds where the first top-level object of a stream ends, by counting brackets without checking
// the JSON. The result counts the leading blanks and the closing brace: for "  {\"a\":[1]}{" it is
// 11. It gives 0 when there are only blanks or the object is not closed yet, and -1 when the first
// non-blank character is not '{'.
long object_extent(std::string_view stream) {
  size_t i = 0;
  while (i < stream.size() && is_blank(stream[i])) i++;
  if (i == stream.size()) return 0;
  if (stream[i] != '{') return -1;
  long depth = 0;
  bool in_string = false, escaped = false;
  for (; i < stream.size(); i++) {
    const char c = stream[i];
    // Brackets inside strings are not counted. A backslash hides the next character, so \" does
    // not end the string.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return long(i + 1);
    }
  }
  return 0;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\u%04x", u);
      out += esc;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tvx::kiro::json

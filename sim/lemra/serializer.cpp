// The stand-in's record serializer, in the storage its user owns.
//
// JSON: one object per record, records separated by a line feed; numeric keys are written as
// their decimal text; a block is a nested object. The buffer is a NUL-terminated text, and
// reading it closes whatever is open without ending the record.
//
// TLV: one tagged field after another, numbers little-endian, texts as a 16-bit length and the
// bytes:
//   0x01 u32 key, u32 value       0x11 text key, u32 value       0x20 text name: block starts
//   0x02 u32 key, u64 value       0x12 text key, u64 value       0x21 block ends
//   0x03 u32 key, text value      0x13 text key, text value      0x30 record ends
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lemra_api.h"
#include "standin.h"
#include "tvx/bytes.h"

namespace lemra_standin {

namespace {

constexpr uint32_t kMagic = 0x6C6D7273;
constexpr uint32_t kMaxDepth = 8;
constexpr uint32_t kInitialBytes = 1024;
constexpr uint32_t kMaxBytes = 16u << 20;

struct Serializer {
  uint32_t magic;
  uint32_t format;
  char *buffer;
  uint32_t capacity;
  uint32_t used;
  uint32_t depth;  // blocks open inside the record
  uint32_t records;
  uint8_t in_record;
  uint8_t need_comma[kMaxDepth + 1];
};
static_assert(sizeof(Serializer) <= sizeof(lemra_serializer), "the serializer fits its user's storage");

Serializer *get(lemra_serializer *storage) {
  auto *s = reinterpret_cast<Serializer *>(storage);
  return s != nullptr && s->magic == kMagic && s->buffer != nullptr ? s : nullptr;
}

// Room for n more bytes and a terminator.
bool reserve(Serializer *s, uint32_t n) {
  if (n > kMaxBytes || s->used + n + 1 > kMaxBytes) return false;
  if (s->used + n + 1 <= s->capacity) return true;
  uint32_t capacity = s->capacity;
  while (capacity < s->used + n + 1) capacity *= 2;
  if (capacity > kMaxBytes) capacity = kMaxBytes;
  char *grown = static_cast<char *>(realloc(s->buffer, capacity));
  if (grown == nullptr) return false;
  s->buffer = grown;
  s->capacity = capacity;
  return true;
}

bool put(Serializer *s, const void *bytes, uint32_t n) {
  if (!reserve(s, n)) return false;
  memcpy(s->buffer + s->used, bytes, n);
  s->used += n;
  s->buffer[s->used] = '\0';
  return true;
}

bool put_char(Serializer *s, char c) { return put(s, &c, 1); }

bool put_text(Serializer *s, const char *text) { return put(s, text, static_cast<uint32_t>(strlen(text))); }

bool put_json_string(Serializer *s, const char *text) {
  if (!put_char(s, '"')) return false;
  const char *run = text;
  for (const char *c = text;; c++) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if (u != '\0' && u != '"' && u != '\\' && u >= 0x20) continue;
    // The run of plain characters before this one goes in one piece.
    if (!put(s, run, static_cast<uint32_t>(c - run))) return false;
    if (u == '\0') break;
    char escaped[8];
    if (u == '"' || u == '\\')
      snprintf(escaped, sizeof(escaped), "\\%c", u);
    else
      snprintf(escaped, sizeof(escaped), "\\u%04x", u);
    if (!put_text(s, escaped)) return false;
    run = c + 1;
  }
  return put_char(s, '"');
}

// What comes before a JSON member: the record's opening, a comma.
bool json_member(Serializer *s) {
  if (!s->in_record) {
    if (s->records > 0 && !put_char(s, '\n')) return false;
    if (!put_char(s, '{')) return false;
    s->in_record = 1;
    s->depth = 0;
    s->need_comma[0] = 0;
  }
  if (s->need_comma[s->depth] && !put_char(s, ',')) return false;
  s->need_comma[s->depth] = 1;
  return true;
}

bool json_key(Serializer *s, const char *key) { return json_member(s) && put_json_string(s, key) && put_char(s, ':'); }

// Decimal digits of value, written backwards from end; returns where they start.
char *decimal(uint64_t value, char *end) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

bool json_key(Serializer *s, uint32_t key) {
  char text[24];
  text[sizeof(text) - 1] = '\0';
  return json_key(s, decimal(key, text + sizeof(text) - 1));
}

bool json_number(Serializer *s, uint64_t value) {
  char text[24];
  char *end = text + sizeof(text);
  char *start = decimal(value, end);
  return put(s, start, static_cast<uint32_t>(end - start));
}

bool tlv_text(Serializer *s, const char *text) {
  size_t n = strlen(text);
  if (n > 0xFFFF) return false;
  uint8_t len[2];
  tvx::store_le16(len, static_cast<uint16_t>(n));
  return put(s, len, 2) && put(s, text, static_cast<uint32_t>(n));
}

bool tlv_u32(Serializer *s, uint32_t v) {
  uint8_t b[4];
  tvx::store_le32(b, v);
  return put(s, b, 4);
}

bool tlv_u64(Serializer *s, uint64_t v) {
  uint8_t b[8];
  tvx::store_le64(b, v);
  return put(s, b, 8);
}

bool tlv_tag(Serializer *s, uint8_t tag) { return put(s, &tag, 1); }

bool json(const Serializer *s) { return s->format == LEMRA_SERIALIZATION_JSON; }

int result(bool ok) { return ok ? 0 : -1; }

}  // namespace

int serializer_init(lemra_serializer *storage, uint32_t format) {
  if (storage == nullptr) return -1;
  memset(storage, 0, sizeof(*storage));
  if (format != LEMRA_SERIALIZATION_TLV && format != LEMRA_SERIALIZATION_JSON) return -1;
  auto *s = reinterpret_cast<Serializer *>(storage);
  s->buffer = static_cast<char *>(malloc(kInitialBytes));
  if (s->buffer == nullptr) return -1;
  s->buffer[0] = '\0';
  s->capacity = kInitialBytes;
  s->format = format;
  s->magic = kMagic;
  return 0;
}

void serializer_reset(lemra_serializer *storage) {
  Serializer *s = get(storage);
  if (s == nullptr) return;
  s->used = s->depth = s->records = 0;
  s->in_record = 0;
  s->buffer[0] = '\0';
}

void serializer_term(lemra_serializer *storage) {
  Serializer *s = get(storage);
  if (s == nullptr) return;
  free(s->buffer);
  memset(storage, 0, sizeof(*storage));
}

char *serializer_get_buffer(lemra_serializer *storage, uint32_t *length) {
  Serializer *s = get(storage);
  if (s == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  uint32_t closers = 0;
  if (json(s) && s->in_record) {
    // Written past the end of what is kept, so that later fields overwrite them.
    closers = s->depth + 1;
    if (!reserve(s, closers)) closers = 0;
    memset(s->buffer + s->used, '}', closers);
    s->buffer[s->used + closers] = '\0';
  }
  if (length != nullptr) *length = s->used + closers;
  return s->buffer;
}

int serialize_end_of_record(lemra_serializer *storage) {
  Serializer *s = get(storage);
  if (s == nullptr) return -1;
  if (!json(s)) return result(tlv_tag(s, 0x30));
  if (!s->in_record) return 0;
  for (; s->depth > 0; s->depth--)
    if (!put_char(s, '}')) return -1;
  if (!put_char(s, '}')) return -1;
  s->in_record = 0;
  s->records++;
  return 0;
}

int serialize_uint32_uint64(lemra_serializer *storage, uint32_t key, uint64_t value, bool wide) {
  Serializer *s = get(storage);
  if (s == nullptr) return -1;
  if (json(s)) return result(json_key(s, key) && json_number(s, value));
  return result(tlv_tag(s, wide ? 0x02 : 0x01) && tlv_u32(s, key) &&
                (wide ? tlv_u64(s, value) : tlv_u32(s, static_cast<uint32_t>(value))));
}

int serialize_string_uint64(lemra_serializer *storage, const char *key, uint64_t value, bool wide) {
  Serializer *s = get(storage);
  if (s == nullptr || key == nullptr) return -1;
  if (json(s)) return result(json_key(s, key) && json_number(s, value));
  return result(tlv_tag(s, wide ? 0x12 : 0x11) && tlv_text(s, key) &&
                (wide ? tlv_u64(s, value) : tlv_u32(s, static_cast<uint32_t>(value))));
}

int serialize_uint32_string(lemra_serializer *storage, uint32_t key, const char *value) {
  Serializer *s = get(storage);
  if (s == nullptr) return -1;
  if (value == nullptr) value = "";
  if (json(s)) return result(json_key(s, key) && put_json_string(s, value));
  return result(tlv_tag(s, 0x03) && tlv_u32(s, key) && tlv_text(s, value));
}

int serialize_string_string(lemra_serializer *storage, const char *key, const char *value) {
  Serializer *s = get(storage);
  if (s == nullptr || key == nullptr) return -1;
  if (value == nullptr) value = "";
  if (json(s)) return result(json_key(s, key) && put_json_string(s, value));
  return result(tlv_tag(s, 0x13) && tlv_text(s, key) && tlv_text(s, value));
}

int serialize_start_of_block(lemra_serializer *storage, const char *name) {
  Serializer *s = get(storage);
  if (s == nullptr || name == nullptr) return -1;
  if (!json(s)) return result(tlv_tag(s, 0x20) && tlv_text(s, name));
  if ((s->in_record && s->depth >= kMaxDepth) || !json_key(s, name) || !put_char(s, '{')) return -1;
  s->depth++;
  s->need_comma[s->depth] = 0;
  return 0;
}

int serialize_end_of_block(lemra_serializer *storage) {
  Serializer *s = get(storage);
  if (s == nullptr) return -1;
  if (!json(s)) return result(tlv_tag(s, 0x21));
  if (!s->in_record || s->depth == 0 || !put_char(s, '}')) return -1;
  s->depth--;
  return 0;
}

}  // namespace lemra_standin

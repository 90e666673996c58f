/*
 * The serializer side of the bridge to the `lemra` library: the record serializer that the
 * ZeroMQ export encodes flows and statistics with. The storage is the caller's; the library keeps
 * its state inside it.
 */
#include "dpi.h"

// The library builds its serializer inside storage that the caller owns, so the wrapper type must
// have exactly the library's size; a mismatch would let the library write past the caller's
// object.
static_assert(sizeof(tarvex_vela_serializer) == sizeof(lemra_serializer), "serializer storage is the library's");
// The alignment may be stricter than the library's but never looser, so the cast in as_lemra
// always yields a correctly aligned library object.
static_assert(alignof(tarvex_vela_serializer) >= alignof(lemra_serializer), "serializer storage alignment");

namespace {

// The only conversion between the two types: every wrapper below hands the caller's storage
// straight to the library through it, with no copy.
lemra_serializer *as_lemra(tarvex_vela_serializer *serializer) {
  return reinterpret_cast<lemra_serializer *>(serializer);
}

} /* namespace */

extern "C" {

// Returns whatever the library's init returns; every other wrapper below assumes that this call
// has succeeded on the same storage.
int tarvex_vela_serializer_init(tarvex_vela_serializer *serializer, uint32_t format) {
  return LEMRA_CALL(lemra_init_serializer)(as_lemra(serializer), format);
}

void tarvex_vela_serializer_reset(tarvex_vela_serializer *serializer) {
  LEMRA_CALL(lemra_reset_serializer)(as_lemra(serializer));
}

// Releases what the library allocated inside the storage; the storage itself remains the caller's
// to free.
void tarvex_vela_serializer_term(tarvex_vela_serializer *serializer) {
  LEMRA_CALL(lemra_term_serializer)(as_lemra(serializer));
}

const uint8_t *tarvex_vela_serializer_get_buffer(tarvex_vela_serializer *serializer, uint32_t *length) {
  // The library's buffer pointer is only reinterpreted as bytes, and *length is filled by the
  // library itself.
  return reinterpret_cast<const uint8_t *>(LEMRA_CALL(lemra_serializer_get_buffer)(as_lemra(serializer), length));
}

void tarvex_vela_serialize_end_of_record(tarvex_vela_serializer *serializer) {
  LEMRA_CALL(lemra_serialize_end_of_record)(as_lemra(serializer));
}

// The wrappers below differ only in key and value types: numeric keys go to the uint32 variants
// and text keys to the string variants.
void tarvex_vela_serialize_uint32(tarvex_vela_serializer *serializer, uint32_t key, uint32_t value) {
  LEMRA_CALL(lemra_serialize_uint32_uint32)(as_lemra(serializer), key, value);
}

void tarvex_vela_serialize_uint64(tarvex_vela_serializer *serializer, uint32_t key, uint64_t value) {
  LEMRA_CALL(lemra_serialize_uint32_uint64)(as_lemra(serializer), key, value);
}

void tarvex_vela_serialize_string(tarvex_vela_serializer *serializer, uint32_t key, const char *value) {
  LEMRA_CALL(lemra_serialize_uint32_string)(as_lemra(serializer), key, value);
}

void tarvex_vela_serialize_string_uint32(tarvex_vela_serializer *serializer, const char *key, uint32_t value) {
  LEMRA_CALL(lemra_serialize_string_uint32)(as_lemra(serializer), key, value);
}

void tarvex_vela_serialize_string_uint64(tarvex_vela_serializer *serializer, const char *key, uint64_t value) {
  LEMRA_CALL(lemra_serialize_string_uint64)(as_lemra(serializer), key, value);
}

void tarvex_vela_serialize_string_string(tarvex_vela_serializer *serializer, const char *key, const char *value) {
  LEMRA_CALL(lemra_serialize_string_string)(as_lemra(serializer), key, value);
}

void tarvex_vela_serialize_start_of_block(tarvex_vela_serializer *serializer, const char *name) {
  LEMRA_CALL(lemra_serialize_start_of_block)(as_lemra(serializer), name);
}

void tarvex_vela_serialize_end_of_block(tarvex_vela_serializer *serializer) {
  LEMRA_CALL(lemra_serialize_end_of_block)(as_lemra(serializer));
}

} /* extern "C" */

/*
 * The DPI and serializer bridge: the only code of the flow table that calls the `lemra` library.
 *
 * The library is opened at run time, once per process, from the path in LEMRA_LIB_PATH or the
 * default path, and its 37 functions are resolved into lemra_function_table. The linked build
 * (TARVEX_VELA_LEMRA_LINKED) has no loader: every call goes to the function of the same name that
 * the dynamic linker finds in the hosting process.
 */
#ifndef TARVEX_VELA_DPI_H
#define TARVEX_VELA_DPI_H

#include "dl_table.h"
#include "lemra_api.h"
#include "vela_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_VELA_LEMRA_DEFAULT_PATH "/usr/lib/liblemra.so.4.8.0"

#ifndef TARVEX_VELA_LEMRA_LINKED
extern tarvex_vela_dl_function lemra_function_table[LEMRA_FUNCTION_COUNT + 1];
/* 1 loaded, -1 failed; the first call decides for the whole process, whatever path later calls
 * give. */
int lemra_lib_init(const char *path);
#endif

/* 0, or -1 after "*** <path> not found or missing symbols ***". */
int tarvex_vela_dpi_init(void);
/* 1 when the library is loaded (loading it if needed) and speaks the revision this bridge was
 * built for; prints nothing itself. */
int tarvex_vela_is_lemra_available(void);
/* A detection handle with every protocol enabled, or NULL (library missing, wrong revision). */
void *tarvex_vela_dpi_alloc(void);
void tarvex_vela_dpi_free(void *handle);

uint32_t tarvex_vela_dpi_detection_get_sizeof_lemra_flow_struct(void);
uint8_t tarvex_vela_lemra_extra_dissection_possible(void *handle, void *state);
tarvex_vela_l7_protocol tarvex_vela_dpi_guess_undetected_protocol(void *handle, void *state, uint8_t protocol,
                                                                  uint32_t saddr, uint16_t sport, uint32_t daddr,
                                                                  uint16_t dport);
void tarvex_vela_dpi_free_flow(void *state);
uint16_t tarvex_vela_dpi_check_flow_func(void *handle, void *state, const uint8_t *payload, uint16_t payload_len);
/* Give-up with guessing; an application protocol of 0 under a known master is completed from the
 * state. */
tarvex_vela_l7_protocol tarvex_vela_dpi_giveup_and_guess(void *handle, void *state);
tarvex_vela_l7_protocol tarvex_vela_dpi_detection_giveup(void *handle, void *state);
uint16_t tarvex_vela_dpi_network_ptree_match(void *handle, const struct in_addr *addr);
uint16_t tarvex_vela_dpi_guess_protocol_id(void *handle, uint8_t protocol, uint16_t sport, uint16_t dport,
                                          uint8_t *user_defined_protocol);
uint32_t tarvex_vela_dpi_get_num_supported_protocols(void *handle);
uint16_t tarvex_vela_dpi_get_protocol_id_by_name(void *handle, const char *name);
int tarvex_vela_dpi_load_protocols(void *handle, const char *path);
int tarvex_vela_dpi_load_categories(void *handle, const char *path);
tarvex_vela_l7_protocol tarvex_vela_lemra_detection_process_packet(void *handle, void *state, const uint8_t *packet,
                                                                   uint16_t length, uint64_t time_ms);

/* Record serializer (format 1 TLV, 2 JSON). */
int tarvex_vela_serializer_init(tarvex_vela_serializer *serializer, uint32_t format);
void tarvex_vela_serializer_reset(tarvex_vela_serializer *serializer);
void tarvex_vela_serializer_term(tarvex_vela_serializer *serializer);
/* For JSON a NUL-terminated text of *length characters. */
const uint8_t *tarvex_vela_serializer_get_buffer(tarvex_vela_serializer *serializer, uint32_t *length);
void tarvex_vela_serialize_end_of_record(tarvex_vela_serializer *serializer);
void tarvex_vela_serialize_uint32(tarvex_vela_serializer *serializer, uint32_t key, uint32_t value);
void tarvex_vela_serialize_uint64(tarvex_vela_serializer *serializer, uint32_t key, uint64_t value);
void tarvex_vela_serialize_string(tarvex_vela_serializer *serializer, uint32_t key, const char *value);
void tarvex_vela_serialize_string_uint32(tarvex_vela_serializer *serializer, const char *key, uint32_t value);
void tarvex_vela_serialize_string_uint64(tarvex_vela_serializer *serializer, const char *key, uint64_t value);
void tarvex_vela_serialize_string_string(tarvex_vela_serializer *serializer, const char *key, const char *value);
void tarvex_vela_serialize_start_of_block(tarvex_vela_serializer *serializer, const char *name);
void tarvex_vela_serialize_end_of_block(tarvex_vela_serializer *serializer);

/* Ends L7 detection of every live flow of the table that is still detecting, with the handle
 * those flows were detecting with, before the table lets go of that handle: the protocol found so
 * far becomes final (or a give-up guess when none was), the L7 rules and the L7-detected callback
 * apply as at export. */
void tarvex_vela_table_end_detection(tarvex_vela_table *table);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Calls a lemra function: through the table filled by the loader, or, in the linked build, by
 * name. Only valid once tarvex_vela_dpi_init succeeded. */
#ifdef TARVEX_VELA_LEMRA_LINKED
#define LEMRA_CALL(fn) (&fn)
#else
namespace tarvex_vela_lemra_rows {
enum : unsigned {
#define TARVEX_VELA_LEMRA_ROW(fn) fn,
  LEMRA_FUNCTIONS(TARVEX_VELA_LEMRA_ROW)
#undef TARVEX_VELA_LEMRA_ROW
};
}
#define LEMRA_CALL(fn) (reinterpret_cast<decltype(&::fn)>(lemra_function_table[tarvex_vela_lemra_rows::fn].function))
#endif
#endif

#endif /* TARVEX_VELA_DPI_H */

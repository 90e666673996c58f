/*
 * The `lemra` deep-packet-inspection library as the flow table sees it: the 37 functions it calls
 * or resolves, with the types they exchange, and the layouts the two sides share (the protocol
 * result, the front of the per-flow state the flow table reads directly, the serializer storage).
 *
 * Both the flow table's bridge and the library built under sim/lemra include this header, so
 * neither can drift from the other.
 */
#ifndef TARVEX_LEMRA_API_H
#define TARVEX_LEMRA_API_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define LEMRA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define LEMRA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The revision this interface describes: lemra_get_api_version's low 16 bits must equal it. */
#define LEMRA_API_REVISION 8833u
#define LEMRA_API_RELEASE "4.8.0"

/* Protocol ids the flow table treats specially. */
#define LEMRA_PROTO_UNKNOWN 0
#define LEMRA_PROTO_SMTP 3
#define LEMRA_PROTO_DNS 5
#define LEMRA_PROTO_HTTP 7
#define LEMRA_PROTO_TELNET 77
#define LEMRA_PROTO_TLS 91

/* Result of detection, give-up and the guesses; passed by value to the name lookup. */
typedef struct {
  uint16_t master_protocol;
  uint16_t app_protocol;
  uint16_t protocol_by_ip; /* the library's own; the flow table ignores it */
  uint16_t reserved;
  uint32_t category;
} lemra_protocol;
LEMRA_STATIC_ASSERT(sizeof(lemra_protocol) == 12, "protocol result size");
LEMRA_STATIC_ASSERT(offsetof(lemra_protocol, category) == 8, "category after the two ids");

/* One bit per protocol the detection module may report. */
typedef struct {
  uint32_t bits[16];
} lemra_protocol_bitmask;
LEMRA_STATIC_ASSERT(sizeof(lemra_protocol_bitmask) == 64, "512-bit protocol mask");

#define LEMRA_HOST_NAME_BYTES 256
#define LEMRA_TLS_VALUE_BYTES 20

/* The front of every per-flow state: what the flow table reads directly. The flow table allocates
 * the whole state (lemra_detection_get_sizeof_lemra_flow_struct bytes, zeroed); the library's own
 * fields follow this block. */
typedef struct {
  char host_name[LEMRA_HOST_NAME_BYTES]; /* NUL-terminated; empty when none */
  const char *http_url;                  /* NULL when none; points into the state */
  uint16_t http_response_code;
  uint16_t dns_query_type;
  uint8_t dns_reply_code;
  uint8_t tls_value[LEMRA_TLS_VALUE_BYTES];
  uint8_t reserved;
  uint16_t guessed_protocol; /* completes a give-up result whose application protocol is 0 */
} lemra_flow_view;
LEMRA_STATIC_ASSERT(offsetof(lemra_flow_view, http_url) == 256, "view: URL pointer");
LEMRA_STATIC_ASSERT(offsetof(lemra_flow_view, tls_value) == 269, "view: TLS value");
LEMRA_STATIC_ASSERT(offsetof(lemra_flow_view, guessed_protocol) == 290, "view: completing id");
LEMRA_STATIC_ASSERT(sizeof(lemra_flow_view) == 296, "view size");

/* Storage of a record serializer, owned by its user; the library keeps its state inside. */
typedef struct {
  uint64_t opaque[64];
} lemra_serializer;
LEMRA_STATIC_ASSERT(sizeof(lemra_serializer) == 512, "serializer storage");

#define LEMRA_SERIALIZATION_TLV 1u
#define LEMRA_SERIALIZATION_JSON 2u

/* ---- the 37 functions, in the order the flow table resolves them ---------------------------- */

void *lemra_init_detection_module(uint64_t preferences);
void lemra_set_protocol_detection_bitmask2(void *module, const lemra_protocol_bitmask *mask);
uint32_t lemra_detection_get_sizeof_lemra_flow_struct(void);
uint8_t lemra_extra_dissection_possible(void *module, void *flow);
lemra_protocol lemra_guess_undetected_protocol(void *module, void *flow, uint8_t protocol, uint32_t saddr,
                                               uint16_t sport, uint32_t daddr, uint16_t dport);
void lemra_free_flow(void *flow);
uint16_t lemra_check_flow_func(void *module, void *flow, const uint8_t *payload, uint16_t payload_len);
lemra_protocol lemra_detection_giveup(void *module, void *flow, uint8_t enable_guess, uint8_t *protocol_was_guessed);
uint16_t lemra_network_ptree_match(void *module, const struct in_addr *addr);
uint16_t lemra_guess_protocol_id(void *module, void *flow, uint8_t protocol, uint16_t sport, uint16_t dport,
                                 uint8_t *user_defined_protocol);
uint32_t lemra_get_num_supported_protocols(void *module);
const char *lemra_get_proto_by_id(void *module, uint16_t id);
const char *lemra_protocol2name(void *module, lemra_protocol protocol, char *buffer, uint32_t size);
void lemra_exit_detection_module(void *module);
uint32_t lemra_get_api_version(void);
uint16_t lemra_get_proto_by_name(void *module, const char *name);
int lemra_load_hostname_category(void *module, const char *host, uint32_t category);
int lemra_enable_loaded_categories(void *module);
void lemra_fill_protocol_category(void *module, void *flow, lemra_protocol *protocol);
int lemra_load_protocols_file(void *module, const char *path);
lemra_protocol lemra_detection_process_packet(void *module, void *flow, const uint8_t *packet, uint16_t length,
                                              uint64_t time_ms, void *reserved);
int lemra_load_categories_file(void *module, const char *path, void *user_data);
void lemra_finalize_initialization(void *module);
const char *lemra_revision(void);
int lemra_init_serializer(lemra_serializer *serializer, uint32_t format);
void lemra_reset_serializer(lemra_serializer *serializer);
void lemra_term_serializer(lemra_serializer *serializer);
char *lemra_serializer_get_buffer(lemra_serializer *serializer, uint32_t *length);
int lemra_serialize_end_of_record(lemra_serializer *serializer);
int lemra_serialize_uint32_uint32(lemra_serializer *serializer, uint32_t key, uint32_t value);
int lemra_serialize_uint32_uint64(lemra_serializer *serializer, uint32_t key, uint64_t value);
int lemra_serialize_uint32_string(lemra_serializer *serializer, uint32_t key, const char *value);
int lemra_serialize_string_uint32(lemra_serializer *serializer, const char *key, uint32_t value);
int lemra_serialize_string_uint64(lemra_serializer *serializer, const char *key, uint64_t value);
int lemra_serialize_string_string(lemra_serializer *serializer, const char *key, const char *value);
int lemra_serialize_start_of_block(lemra_serializer *serializer, const char *key);
int lemra_serialize_end_of_block(lemra_serializer *serializer);

/* The same 37 names as a list, in table order, for code that walks them all. */
#define LEMRA_FUNCTIONS(X)                                                                              \
  X(lemra_init_detection_module)                                                                        \
  X(lemra_set_protocol_detection_bitmask2)                                                              \
  X(lemra_detection_get_sizeof_lemra_flow_struct)                                                       \
  X(lemra_extra_dissection_possible)                                                                    \
  X(lemra_guess_undetected_protocol)                                                                    \
  X(lemra_free_flow)                                                                                    \
  X(lemra_check_flow_func)                                                                              \
  X(lemra_detection_giveup)                                                                             \
  X(lemra_network_ptree_match)                                                                          \
  X(lemra_guess_protocol_id)                                                                            \
  X(lemra_get_num_supported_protocols)                                                                  \
  X(lemra_get_proto_by_id)                                                                              \
  X(lemra_protocol2name)                                                                                \
  X(lemra_exit_detection_module)                                                                        \
  X(lemra_get_api_version)                                                                              \
  X(lemra_get_proto_by_name)                                                                            \
  X(lemra_load_hostname_category)                                                                       \
  X(lemra_enable_loaded_categories)                                                                     \
  X(lemra_fill_protocol_category)                                                                       \
  X(lemra_load_protocols_file)                                                                          \
  X(lemra_detection_process_packet)                                                                     \
  X(lemra_load_categories_file)                                                                         \
  X(lemra_finalize_initialization)                                                                      \
  X(lemra_revision)                                                                                     \
  X(lemra_init_serializer)                                                                              \
  X(lemra_reset_serializer)                                                                             \
  X(lemra_term_serializer)                                                                              \
  X(lemra_serializer_get_buffer)                                                                        \
  X(lemra_serialize_end_of_record)                                                                      \
  X(lemra_serialize_uint32_uint32)                                                                      \
  X(lemra_serialize_uint32_uint64)                                                                      \
  X(lemra_serialize_uint32_string)                                                                      \
  X(lemra_serialize_string_uint32)                                                                      \
  X(lemra_serialize_string_uint64)                                                                      \
  X(lemra_serialize_string_string)                                                                      \
  X(lemra_serialize_start_of_block)                                                                     \
  X(lemra_serialize_end_of_block)

#define LEMRA_FUNCTION_COUNT 37

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_LEMRA_API_H */

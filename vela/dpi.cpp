/*
 * The DPI side of the bridge to the `lemra` library: loading it, checking its revision, detection
 * handles, per-flow detection, guesses, protocol names and ids, the custom protocol and category
 * files, and the hook table through which the flow records reach all of this.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "dpi.h"

namespace {

tarvex_vela_l7_protocol to_l7(const lemra_protocol &p) {
  tarvex_vela_l7_protocol l7;
  l7.master_protocol = p.master_protocol;
  l7.app_protocol = p.app_protocol;
  l7.category = p.category;
  return l7;
}

lemra_protocol to_lemra(const tarvex_vela_l7_protocol &l7) {
  lemra_protocol p;
  memset(&p, 0, sizeof(p));
  p.master_protocol = l7.master_protocol;
  p.app_protocol = l7.app_protocol;
  p.category = l7.category;
  return p;
}

const lemra_flow_view *view(const void *state) { return static_cast<const lemra_flow_view *>(state); }

/* Whether the revision the library reports is the one this bridge speaks. */
bool revision_matches() { return (LEMRA_CALL(lemra_get_api_version)() & 0xFFFFu) == LEMRA_API_REVISION; }

#ifndef TARVEX_VELA_LEMRA_LINKED
int load(const char *path) {
  void *library = dlopen(path, RTLD_LAZY);
  if (library == nullptr) {
    printf("*** %s not found, please install it ***\n", path);
    return -1;
  }
  /* Never closed: flows, handles and serializers of the whole process point into it. */
  if (const char *missing = tarvex_vela_dl_resolve(library, lemra_function_table)) {
    printf("*** %s not found, please install latest lemra library ***\n", missing);
    return -1;
  }
  return 1;
}
#endif

/* ---- hooks of the flow records -------------------------------------------------------------- */

/* The flow table allocates the state; the bridge reads the view at its front, so a library whose
 * state is smaller than the view gets none (its flows are never handed to it). */
uint32_t state_size() {
  uint32_t size = tarvex_vela_dpi_detection_get_sizeof_lemra_flow_struct();
  return size >= sizeof(lemra_flow_view) ? size : 0;
}

const char *protocol_name(void *handle, tarvex_vela_l7_protocol protocol, char *buffer, uint32_t size) {
  return LEMRA_CALL(lemra_protocol2name)(handle, to_lemra(protocol), buffer, size);
}

/* A name that fills its field without a terminator is no name. */
const char *host_name(const void *state) {
  const char *host = view(state)->host_name;
  return memchr(host, '\0', LEMRA_HOST_NAME_BYTES) != nullptr ? host : "";
}

const char *http_url(const void *state) { return view(state)->http_url; }
uint16_t http_response_code(const void *state) { return view(state)->http_response_code; }
uint16_t dns_query_type(const void *state) { return view(state)->dns_query_type; }
uint8_t dns_reply_code(const void *state) { return view(state)->dns_reply_code; }
const uint8_t *tls_value(const void *state) { return view(state)->tls_value; }

} /* namespace */

extern "C" {

const tarvex_vela_dpi_hooks tarvex_vela_lemra_hooks = {
    tarvex_vela_dpi_alloc,
    tarvex_vela_dpi_free,
    tarvex_vela_dpi_get_num_supported_protocols,
    state_size,
    tarvex_vela_dpi_free_flow,
    tarvex_vela_lemra_detection_process_packet,
    tarvex_vela_lemra_extra_dissection_possible,
    tarvex_vela_dpi_giveup_and_guess,
    tarvex_vela_dpi_guess_undetected_protocol,
    protocol_name,
    host_name,
    http_url,
    http_response_code,
    dns_query_type,
    dns_reply_code,
    tls_value,
    tarvex_vela_dpi_get_protocol_id_by_name,
    tarvex_vela_dpi_load_protocols,
    tarvex_vela_dpi_load_categories,
};

/* ---- loading -------------------------------------------------------------------------------- */

#ifndef TARVEX_VELA_LEMRA_LINKED

tarvex_vela_dl_function lemra_function_table[LEMRA_FUNCTION_COUNT + 1] = {
#define TARVEX_VELA_LEMRA_NAME(fn) {#fn, nullptr},
    LEMRA_FUNCTIONS(TARVEX_VELA_LEMRA_NAME)
#undef TARVEX_VELA_LEMRA_NAME
    {nullptr, nullptr}};

int lemra_lib_init(const char *path) {
  /* Tables may be created on several threads at once: exactly one of them loads, the others wait
   * for its result. */
  static std::once_flag once;
  static int state = 0;
  std::call_once(once, [path] { state = load(path); });
  return state;
}

int tarvex_vela_dpi_init(void) {
  /* The path names code to run: never taken from the environment of a set-id program. */
  const char *path = secure_getenv("LEMRA_LIB_PATH");
  if (path == nullptr) path = TARVEX_VELA_LEMRA_DEFAULT_PATH;
  if (lemra_lib_init(path) == -1) {
    fprintf(stderr, "*** %s not found or missing symbols ***\n", path);
    return -1;
  }
  return 0;
}

int tarvex_vela_is_lemra_available(void) {
  const char *path = secure_getenv("LEMRA_LIB_PATH");
  if (lemra_lib_init(path != nullptr ? path : TARVEX_VELA_LEMRA_DEFAULT_PATH) != 1) return 0;
  /* Another revision may lay out its serializer differently from the storage given to it. */
  return revision_matches() ? 1 : 0;
}

#else /* TARVEX_VELA_LEMRA_LINKED */

int tarvex_vela_dpi_init(void) { return 0; }

int tarvex_vela_is_lemra_available(void) { return revision_matches() ? 1 : 0; }

#endif

void *tarvex_vela_dpi_alloc(void) {
  if (tarvex_vela_dpi_init() != 0) return nullptr;
  uint32_t revision = LEMRA_CALL(lemra_get_api_version)() & 0xFFFFu;
  if (revision != LEMRA_API_REVISION) {
    const char *text = LEMRA_CALL(lemra_revision)();
    fprintf(stderr, "*** lemra library version mismatch, expected API rev.%u (%s) found rev.%u (%s) ***\n",
            LEMRA_API_REVISION, LEMRA_API_RELEASE, revision, text != nullptr ? text : "");
    return nullptr;
  }
  void *handle = LEMRA_CALL(lemra_init_detection_module)(0);
  if (handle == nullptr) return nullptr;
  lemra_protocol_bitmask all;
  memset(&all, 0xFF, sizeof(all));
  LEMRA_CALL(lemra_set_protocol_detection_bitmask2)(handle, &all);
  LEMRA_CALL(lemra_finalize_initialization)(handle);
  return handle;
}

void tarvex_vela_dpi_free(void *handle) {
  if (handle != nullptr) LEMRA_CALL(lemra_exit_detection_module)(handle);
}

/* ---- per-flow detection --------------------------------------------------------------------- */

uint32_t tarvex_vela_dpi_detection_get_sizeof_lemra_flow_struct(void) {
  return LEMRA_CALL(lemra_detection_get_sizeof_lemra_flow_struct)();
}

uint8_t tarvex_vela_lemra_extra_dissection_possible(void *handle, void *state) {
  return LEMRA_CALL(lemra_extra_dissection_possible)(handle, state);
}

tarvex_vela_l7_protocol tarvex_vela_dpi_guess_undetected_protocol(void *handle, void *state, uint8_t protocol,
                                                                  uint32_t saddr, uint16_t sport, uint32_t daddr,
                                                                  uint16_t dport) {
  return to_l7(LEMRA_CALL(lemra_guess_undetected_protocol)(handle, state, protocol, saddr, sport, daddr, dport));
}

void tarvex_vela_dpi_free_flow(void *state) { LEMRA_CALL(lemra_free_flow)(state); }

uint16_t tarvex_vela_dpi_check_flow_func(void *handle, void *state, const uint8_t *payload, uint16_t payload_len) {
  return LEMRA_CALL(lemra_check_flow_func)(handle, state, payload, payload_len);
}

tarvex_vela_l7_protocol tarvex_vela_dpi_detection_giveup(void *handle, void *state) {
  uint8_t guessed = 0;
  return to_l7(LEMRA_CALL(lemra_detection_giveup)(handle, state, 1, &guessed));
}

tarvex_vela_l7_protocol tarvex_vela_dpi_giveup_and_guess(void *handle, void *state) {
  tarvex_vela_l7_protocol result = tarvex_vela_dpi_detection_giveup(handle, state);
  if (result.app_protocol == 0 && result.master_protocol != 0 && state != nullptr)
    result.app_protocol = view(state)->guessed_protocol;
  return result;
}

uint16_t tarvex_vela_dpi_network_ptree_match(void *handle, const struct in_addr *addr) {
  return LEMRA_CALL(lemra_network_ptree_match)(handle, addr);
}

uint16_t tarvex_vela_dpi_guess_protocol_id(void *handle, uint8_t protocol, uint16_t sport, uint16_t dport,
                                          uint8_t *user_defined_protocol) {
  return LEMRA_CALL(lemra_guess_protocol_id)(handle, nullptr, protocol, sport, dport, user_defined_protocol);
}

tarvex_vela_l7_protocol tarvex_vela_lemra_detection_process_packet(void *handle, void *state, const uint8_t *packet,
                                                                   uint16_t length, uint64_t time_ms) {
  return to_l7(LEMRA_CALL(lemra_detection_process_packet)(handle, state, packet, length, time_ms, nullptr));
}

/* ---- protocols and categories --------------------------------------------------------------- */

uint32_t tarvex_vela_dpi_get_num_supported_protocols(void *handle) {
  return LEMRA_CALL(lemra_get_num_supported_protocols)(handle);
}

uint16_t tarvex_vela_dpi_get_protocol_id_by_name(void *handle, const char *name) {
  return LEMRA_CALL(lemra_get_proto_by_name)(handle, name);
}

int tarvex_vela_dpi_load_protocols(void *handle, const char *path) {
  return LEMRA_CALL(lemra_load_protocols_file)(handle, path);
}

int tarvex_vela_dpi_load_categories(void *handle, const char *path) {
  return LEMRA_CALL(lemra_load_categories_file)(handle, path, nullptr);
}

} /* extern "C" */

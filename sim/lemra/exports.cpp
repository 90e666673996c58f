// The 37 functions the stand-in exports (vela/lemra_api.h), over its detection, protocols and
// serializer. Built several ways from this one file:
//   LEMRA_STANDIN_API_REVISION      the revision it reports (a mismatching one for loader tests)
//   LEMRA_STANDIN_WITHOUT_CATEGORY_FILL
//                                   leaves out lemra_fill_protocol_category (a missing symbol)
//   LEMRA_SCRIPTED                  every function first asks the table a test installed
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "standin.h"

#ifndef LEMRA_STANDIN_API_REVISION
#define LEMRA_STANDIN_API_REVISION LEMRA_API_REVISION
#endif

#define LEMRA_EXPORT extern "C" __attribute__((visibility("default")))

#ifdef LEMRA_SCRIPTED
#include <atomic>

#include "lemra_script.h"

namespace {
std::atomic<const lemra_script *> active_script{nullptr};
}

// Installing only stores the pointer, so the table must stay alive for as long as it is installed;
// installing nullptr returns every function to its built-in behaviour.
LEMRA_EXPORT void lemra_script_install(const lemra_script *script) { active_script.store(script); }

// The pointer is loaded once per call. When a table is installed and its member for this function
// is set, that member's result is returned and the body below never runs. Members left null fall
// through to the built-in code.
#define SCRIPTED(fn, ...)                                                   \
  do {                                                                      \
    if (const lemra_script *script = active_script.load(); script && script->fn) \
      return script->fn(__VA_ARGS__);                                       \
  } while (0)
#else
// The stand-in itself ignores some arguments the library's interface passes.
template <typename... Args>
inline void ignore(const Args &...) {}
// Without scripting, the function name is dropped and the arguments are only referenced, which
// keeps unused-parameter warnings quiet. With no arguments, ignore() gets an empty pack.
#define SCRIPTED(fn, ...) ignore(__VA_ARGS__)
#endif

using lemra_standin::Flow;
using lemra_standin::Module;

namespace {

// Unchecked casts of the opaque handles; callers must pass handles that really are a Module or a
// Flow.
Module *module_of(void *module) { return static_cast<Module *>(module); }
Flow *flow_of(void *flow) { return static_cast<Flow *>(flow); }

// Zero-initialising first leaves every field of lemra_protocol that is not set here at zero.
lemra_protocol protocol(uint16_t master, uint16_t app, uint32_t category) {
  lemra_protocol p = {};
  p.master_protocol = master;
  p.app_protocol = app;
  p.category = category;
  return p;
}

}  // namespace

// ---- detection module -------------------------------------------------------------------------

LEMRA_EXPORT void *lemra_init_detection_module(uint64_t preferences) {
  // preferences reaches only a script; the built-in module does not read it.
  SCRIPTED(lemra_init_detection_module, preferences);
  // new_module reports its own allocation failure as nullptr, but filling its tables can still
  // throw std::bad_alloc. The catch turns that into a null return so no exception crosses the C
  // boundary.
  try {
    return lemra_standin::new_module();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

LEMRA_EXPORT void lemra_set_protocol_detection_bitmask2(void *module, const lemra_protocol_bitmask *mask) {
  SCRIPTED(lemra_set_protocol_detection_bitmask2, module, mask);
  // The whole bitmask is copied by value; a null module or mask leaves everything unchanged.
  if (module != nullptr && mask != nullptr) module_of(module)->enabled = *mask;
}

LEMRA_EXPORT void lemra_finalize_initialization(void *module) {
  SCRIPTED(lemra_finalize_initialization, module);
  if (module != nullptr) module_of(module)->finalized = true;
}

LEMRA_EXPORT void lemra_exit_detection_module(void *module) {
  SCRIPTED(lemra_exit_detection_module, module);
  // delete matches the new in new_module, and deleting a null handle does nothing.
  delete module_of(module);
}

LEMRA_EXPORT uint32_t lemra_get_api_version(void) {
  SCRIPTED(lemra_get_api_version);
  return LEMRA_STANDIN_API_REVISION;
}

LEMRA_EXPORT const char *lemra_revision(void) {
  SCRIPTED(lemra_revision);
  // The string literals concatenate into one static string, which the caller must not free.
  return LEMRA_API_RELEASE "-standin";
}

// ---- per-flow detection -----------------------------------------------------------------------

LEMRA_EXPORT uint32_t lemra_detection_get_sizeof_lemra_flow_struct(void) {
  SCRIPTED(lemra_detection_get_sizeof_lemra_flow_struct);
  // lemra_free_flow releases the flow with free, so the caller's block of at least this many bytes
  // must come from the malloc family.
  return sizeof(Flow);
}

LEMRA_EXPORT lemra_protocol lemra_detection_process_packet(void *module, void *flow, const uint8_t *packet,
                                                           uint16_t length, uint64_t time_ms, void *reserved) {
  // time_ms and reserved reach only a script.
  SCRIPTED(lemra_detection_process_packet, module, flow, packet, length, time_ms, reserved);
  // A null module or flow yields an all-zero protocol rather than a crash.
  if (module == nullptr || flow == nullptr) return protocol(0, 0, 0);
  return lemra_standin::process_packet(*module_of(module), *flow_of(flow), packet, length);
}

LEMRA_EXPORT uint8_t lemra_extra_dissection_possible(void *module, void *flow) {
  SCRIPTED(lemra_extra_dissection_possible, module, flow);
  return flow != nullptr && lemra_standin::extra_dissection_possible(*flow_of(flow)) ? 1 : 0;
}

LEMRA_EXPORT lemra_protocol lemra_detection_giveup(void *module, void *flow, uint8_t enable_guess,
                                                   uint8_t *protocol_was_guessed) {
  SCRIPTED(lemra_detection_giveup, module, flow, enable_guess, protocol_was_guessed);
  // The flag is cleared first so it reads 0 on the null-handle return below as well.
  if (protocol_was_guessed != nullptr) *protocol_was_guessed = 0;
  if (module == nullptr || flow == nullptr) return protocol(0, 0, 0);
  lemra_protocol p = lemra_standin::giveup(*module_of(module), *flow_of(flow), enable_guess != 0);
  // The flag is read from the flow after giveup has run, because giveup is what may record a
  // guessed protocol there.
  if (protocol_was_guessed != nullptr) *protocol_was_guessed = flow_of(flow)->view.guessed_protocol != 0;
  return p;
}

LEMRA_EXPORT lemra_protocol lemra_guess_undetected_protocol(void *module, void *flow, uint8_t ip_protocol,
                                                            uint32_t saddr, uint16_t sport, uint32_t daddr,
                                                            uint16_t dport) {
  SCRIPTED(lemra_guess_undetected_protocol, module, flow, ip_protocol, saddr, sport, daddr, dport);
  // Only the module is checked; flow and the addresses are not used.
  if (module == nullptr) return protocol(0, 0, 0);
  // TCP and UDP go through the port tables; any other IP protocol uses the fixed mapping. For
  // example, UDP to port 53 finds no loaded rule, then matches DNS's built-in u53 and gives app 5.
  // IP protocol 47 gives 83 without looking at ports.
  uint16_t id = ip_protocol == lemra_standin::kTcp || ip_protocol == lemra_standin::kUdp
                    ? lemra_standin::guess_by_ports(*module_of(module), ip_protocol, sport, dport)
                    : lemra_standin::guess_by_ip_protocol(ip_protocol);
  return protocol(0, id, 0);
}

LEMRA_EXPORT uint16_t lemra_guess_protocol_id(void *module, void *flow, uint8_t ip_protocol, uint16_t sport,
                                              uint16_t dport, uint8_t *user_defined_protocol) {
  SCRIPTED(lemra_guess_protocol_id, module, flow, ip_protocol, sport, dport, user_defined_protocol);
  if (user_defined_protocol != nullptr) *user_defined_protocol = 0;
  // The addresses are passed as zero, which changes nothing because the guess ignores them. Only
  // the app id is returned, and user_defined_protocol is always 0.
  return lemra_guess_undetected_protocol(module, flow, ip_protocol, 0, sport, 0, dport).app_protocol;
}

LEMRA_EXPORT uint16_t lemra_check_flow_func(void *module, void *flow, const uint8_t *payload, uint16_t payload_len) {
  SCRIPTED(lemra_check_flow_func, module, flow, payload, payload_len);
  // The payload is not examined; the result is whatever the flow already holds in app.
  return flow != nullptr ? flow_of(flow)->app : 0;
}

LEMRA_EXPORT uint16_t lemra_network_ptree_match(void *module, const struct in_addr *addr) {
  SCRIPTED(lemra_network_ptree_match, module, addr);
  return 0;  // the stand-in knows no protocol by address
}

LEMRA_EXPORT void lemra_free_flow(void *flow) {
  SCRIPTED(lemra_free_flow, flow);
  free(flow);  // everything of the state lives inside the block the flow table allocated
}

// ---- protocols and categories -----------------------------------------------------------------

LEMRA_EXPORT uint32_t lemra_get_num_supported_protocols(void *module) {
  SCRIPTED(lemra_get_num_supported_protocols, module);
  // names has one slot per id up to the highest, including id 0 and the empty ids in gaps. With
  // the built-in table alone this gives 96, not the number of named protocols.
  return module != nullptr ? static_cast<uint32_t>(module_of(module)->names.size()) : 0;
}

LEMRA_EXPORT const char *lemra_get_proto_by_id(void *module, uint16_t id) {
  SCRIPTED(lemra_get_proto_by_id, module, id);
  // Out-of-range ids and ids in a gap give nullptr.
  return module != nullptr ? lemra_standin::protocol_name(*module_of(module), id) : nullptr;
}

LEMRA_EXPORT uint16_t lemra_get_proto_by_name(void *module, const char *name) {
  SCRIPTED(lemra_get_proto_by_name, module, name);
  // The name is matched case-insensitively; an unknown name gives 0.
  return module != nullptr ? lemra_standin::protocol_id(*module_of(module), name) : 0;
}

LEMRA_EXPORT const char *lemra_protocol2name(void *module, lemra_protocol p, char *buffer, uint32_t size) {
  SCRIPTED(lemra_protocol2name, module, p, buffer, size);
  // A null or empty buffer gives nullptr without writing anything.
  if (module == nullptr || buffer == nullptr || size == 0) return nullptr;
  const Module &m = *module_of(module);
  const char *master = lemra_standin::protocol_name(m, p.master_protocol);
  const char *app = lemra_standin::protocol_name(m, p.app_protocol);
  if (master == nullptr) master = "Unknown";
  if (app == nullptr) app = "Unknown";
  // The master is shown only when both ids are set and differ. For example, master 91 with app 7
  // gives "TLS.HTTP", master 0 with app 7 gives "HTTP", and 7 with 7 gives "HTTP". An id without a
  // name prints as "Unknown", and snprintf truncates to size - 1 characters.
  if (p.master_protocol != 0 && p.app_protocol != 0 && p.master_protocol != p.app_protocol)
    snprintf(buffer, size, "%s.%s", master, app);
  else
    snprintf(buffer, size, "%s", p.app_protocol != 0 ? app : master);
  return buffer;
}

LEMRA_EXPORT int lemra_load_protocols_file(void *module, const char *path) {
  SCRIPTED(lemra_load_protocols_file, module, path);
  // A return of -1 means a null argument, a file that would not open or memory that ran out; -2
  // means a line was rejected. Either way the module is left as it was.
  if (module == nullptr || path == nullptr) return -1;
  try {
    return lemra_standin::load_protocols(*module_of(module), path);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

LEMRA_EXPORT int lemra_load_categories_file(void *module, const char *path, void *user_data) {
  // user_data reaches only a script.
  SCRIPTED(lemra_load_categories_file, module, path, user_data);
  if (module == nullptr || path == nullptr) return -1;
  try {
    return lemra_standin::load_categories(*module_of(module), path);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

LEMRA_EXPORT int lemra_load_hostname_category(void *module, const char *host, uint32_t category) {
  SCRIPTED(lemra_load_hostname_category, module, host, category);
  // An empty host is refused. Duplicates are kept, and nothing takes effect until
  // lemra_enable_loaded_categories.
  if (module == nullptr || host == nullptr || *host == '\0') return -1;
  try {
    module_of(module)->pending_categories.push_back({host, category});
  } catch (const std::bad_alloc &) {
    return -1;
  }
  return 0;
}

LEMRA_EXPORT int lemra_enable_loaded_categories(void *module) {
  SCRIPTED(lemra_enable_loaded_categories, module);
  if (module == nullptr) return -1;
  Module &m = *module_of(module);
  // The count is taken before the copy, and the pending list is cleared only after the insert
  // succeeds, so a failed enable keeps the rules pending for another try.
  int enabled = static_cast<int>(m.pending_categories.size());
  try {
    // Enabled rules go after any already present. category_of_host takes the first match, so
    // earlier rules win over later ones for the same host.
    m.categories.insert(m.categories.end(), m.pending_categories.begin(), m.pending_categories.end());
  } catch (const std::bad_alloc &) {
    return -1;
  }
  m.pending_categories.clear();
  return enabled;
}

#ifndef LEMRA_STANDIN_WITHOUT_CATEGORY_FILL
// Building with LEMRA_STANDIN_WITHOUT_CATEGORY_FILL leaves this symbol out entirely.
LEMRA_EXPORT void lemra_fill_protocol_category(void *module, void *flow, lemra_protocol *p) {
  SCRIPTED(lemra_fill_protocol_category, module, flow, p);
  if (module == nullptr || flow == nullptr || p == nullptr) return;
  // This always overwrites p->category; a flow with no host name, or one that matches no rule,
  // gets 0.
  p->category = lemra_standin::category_of_host(*module_of(module), flow_of(flow)->view.host_name);
}
#endif

// ---- record serializer ------------------------------------------------------------------------

LEMRA_EXPORT int lemra_init_serializer(lemra_serializer *s, uint32_t format) {
  SCRIPTED(lemra_init_serializer, s, format);
  return lemra_standin::serializer_init(s, format);
}

LEMRA_EXPORT void lemra_reset_serializer(lemra_serializer *s) {
  SCRIPTED(lemra_reset_serializer, s);
  lemra_standin::serializer_reset(s);
}

LEMRA_EXPORT void lemra_term_serializer(lemra_serializer *s) {
  SCRIPTED(lemra_term_serializer, s);
  lemra_standin::serializer_term(s);
}

LEMRA_EXPORT char *lemra_serializer_get_buffer(lemra_serializer *s, uint32_t *length) {
  SCRIPTED(lemra_serializer_get_buffer, s, length);
  return lemra_standin::serializer_get_buffer(s, length);
}

LEMRA_EXPORT int lemra_serialize_end_of_record(lemra_serializer *s) {
  SCRIPTED(lemra_serialize_end_of_record, s);
  return lemra_standin::serialize_end_of_record(s);
}

LEMRA_EXPORT int lemra_serialize_uint32_uint32(lemra_serializer *s, uint32_t key, uint32_t value) {
  SCRIPTED(lemra_serialize_uint32_uint32, s, key, value);
  // The 32-bit form shares the 64-bit path with wide false, which writes tag 0x01 and a 4-byte
  // value in TLV; JSON output is the same decimal text either way.
  return lemra_standin::serialize_uint32_uint64(s, key, value, false);
}

LEMRA_EXPORT int lemra_serialize_uint32_uint64(lemra_serializer *s, uint32_t key, uint64_t value) {
  SCRIPTED(lemra_serialize_uint32_uint64, s, key, value);
  return lemra_standin::serialize_uint32_uint64(s, key, value, true);
}

LEMRA_EXPORT int lemra_serialize_uint32_string(lemra_serializer *s, uint32_t key, const char *value) {
  SCRIPTED(lemra_serialize_uint32_string, s, key, value);
  return lemra_standin::serialize_uint32_string(s, key, value);
}

LEMRA_EXPORT int lemra_serialize_string_uint32(lemra_serializer *s, const char *key, uint32_t value) {
  SCRIPTED(lemra_serialize_string_uint32, s, key, value);
  // As with the numeric keys, wide false selects tag 0x11 and a 4-byte TLV value.
  return lemra_standin::serialize_string_uint64(s, key, value, false);
}

LEMRA_EXPORT int lemra_serialize_string_uint64(lemra_serializer *s, const char *key, uint64_t value) {
  SCRIPTED(lemra_serialize_string_uint64, s, key, value);
  return lemra_standin::serialize_string_uint64(s, key, value, true);
}

LEMRA_EXPORT int lemra_serialize_string_string(lemra_serializer *s, const char *key, const char *value) {
  SCRIPTED(lemra_serialize_string_string, s, key, value);
  return lemra_standin::serialize_string_string(s, key, value);
}

LEMRA_EXPORT int lemra_serialize_start_of_block(lemra_serializer *s, const char *key) {
  SCRIPTED(lemra_serialize_start_of_block, s, key);
  return lemra_standin::serialize_start_of_block(s, key);
}

LEMRA_EXPORT int lemra_serialize_end_of_block(lemra_serializer *s) {
  SCRIPTED(lemra_serialize_end_of_block, s);
  return lemra_standin::serialize_end_of_block(s);
}

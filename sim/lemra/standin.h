/*
 * A small stand-in for the `lemra` deep-packet-inspection library: detection by well-known ports,
 * a little payload dissection (HTTP host, URL and response code; DNS query, type and reply code;
 * TLS server name), protocol names and ids, custom protocol and host-category files, and a record
 * serializer (TLV and JSON). It exports the 37 functions of vela/lemra_api.h and nothing else.
 */
#ifndef LEMRA_STANDIN_H
#define LEMRA_STANDIN_H

#include <stdint.h>

#include <string>
#include <vector>

#include "lemra_api.h"

namespace lemra_standin {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

struct PortRule {
  uint8_t l4;  // kTcp or kUdp
  uint16_t port;
  uint16_t id;
};

// A custom protocol recognised by its host name (HTTP host, TLS server name, DNS query), a suffix
// on a label boundary.
struct HostRule {
  std::string suffix;
  uint16_t id;
};

struct CategoryRule {
  std::string suffix;
  uint32_t category;
};

// The detection module: one per flow table.
struct Module {
  std::vector<std::string> names;  // by id; "" for ids without a protocol
  std::vector<PortRule> detect_ports;  // ports that name a protocol on the first packet
  std::vector<PortRule> guess_ports;   // ports of the dissected protocols, used only to guess
  std::vector<HostRule> hosts;
  std::vector<CategoryRule> categories;
  std::vector<CategoryRule> pending_categories;  // loaded one by one, enabled together
  lemra_protocol_bitmask enabled;
  bool finalized = false;
};

Module *new_module();
const char *protocol_name(const Module &m, uint16_t id);  // nullptr for an id without a name
uint16_t protocol_id(const Module &m, const char *name);  // 0 for an unknown name
uint16_t protocol_by_port(const Module &m, const std::vector<PortRule> &rules, uint8_t l4, uint16_t sport,
                          uint16_t dport);
uint16_t guess_by_ports(const Module &m, uint8_t l4, uint16_t sport, uint16_t dport);
uint16_t guess_by_ip_protocol(uint8_t protocol);
uint16_t protocol_by_host(const Module &m, const char *host);  // 0 when no custom host rule matches
uint32_t category_of_host(const Module &m, const char *host);
// 0, or negative: -1 the file cannot be read, -2 a line is malformed (then nothing is kept).
int load_protocols(Module &m, const char *path);
// Entries loaded, or -1 / -2 as above.
int load_categories(Module &m, const char *path);
bool host_matches(const std::string &host, const std::string &suffix);

// The per-flow state: the view the flow table reads, then the stand-in's own fields. The flow
// table allocates it zeroed; everything lives inline, so releasing it is one free().
struct Flow {
  lemra_flow_view view;
  uint32_t packets;
  uint8_t l4;
  uint8_t have_client;
  uint8_t client_addr[16];
  uint16_t client_port, server_port;
  uint16_t master, app;
  uint32_t category;
  uint8_t saw_http_request, saw_http_response, saw_dns_query, saw_dns_reply, saw_tls_hello;
  char url[512];  // host and path of the first HTTP request
};

lemra_protocol process_packet(Module &m, Flow &f, const uint8_t *packet, uint16_t length);
lemra_protocol giveup(const Module &m, Flow &f, bool guess);
bool extra_dissection_possible(const Flow &f);

// The record serializer (serializer.cpp): 0 or -1 like the library's calls.
int serializer_init(lemra_serializer *storage, uint32_t format);
void serializer_reset(lemra_serializer *storage);
void serializer_term(lemra_serializer *storage);
char *serializer_get_buffer(lemra_serializer *storage, uint32_t *length);
int serialize_end_of_record(lemra_serializer *storage);
int serialize_uint32_uint64(lemra_serializer *storage, uint32_t key, uint64_t value, bool wide);
int serialize_string_uint64(lemra_serializer *storage, const char *key, uint64_t value, bool wide);
int serialize_uint32_string(lemra_serializer *storage, uint32_t key, const char *value);
int serialize_string_string(lemra_serializer *storage, const char *key, const char *value);
int serialize_start_of_block(lemra_serializer *storage, const char *name);
int serialize_end_of_block(lemra_serializer *storage);

}  // namespace lemra_standin

#endif  // LEMRA_STANDIN_H

/*
 * Flow records: creation from a decoded packet, counters, slices sharing DPI state through a
 * reference count, the L7 life of a flow (detection, guessing, metadata extraction), release and
 * the one-line text form.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>

#include "vela_internal.h"

namespace {

// IP protocol numbers as they appear in the key's protocol byte. Only TCP and UDP flows get a
// per-flow DPI state, and the ICMP pair selects the ICMP layout of the metadata union.
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmpv6 = 58;
// copy_tls_value always copies this many bytes from the library's pointer, so whatever it points
// at must hold at least that many.
constexpr uint32_t kTlsValueBytes = 20;
/* Protocols whose detection is allowed to look further before it is declared over. */
constexpr uint16_t kL7LongDissection = 77;
// These thresholds only ever raise the packet limit: a match on the long one needs more than
// max(limit, 100) packets before detection is over, and a match on the medium one more than
// max(limit, 20).
constexpr uint16_t kL7MediumDissection = 3;

bool is_icmp_flow(const tarvex_vela_flow *flow) {
  return flow->key.protocol == kProtoIcmp || flow->key.protocol == kProtoIcmpv6;
}

/* The metadata union holds text pointers only for these masters, and never for ICMP flows, whose
 * type and code bytes share the same storage. */
bool has_l7_texts(const tarvex_vela_flow *flow) {
  // Tested before the master protocol, because an ICMP flow's type and code bytes would otherwise
  // be read as text pointers.
  if (is_icmp_flow(flow)) return false;
  switch (flow->value.l7_protocol.master_protocol) {
    case TARVEX_VELA_L7_HTTP:
    case TARVEX_VELA_L7_TLS:
    case TARVEX_VELA_L7_DNS: return true;
    default: return false;
  }
}

// Null in gives null out, and so does a failed strdup. The result is what utils_sanitize returns
// for the copy.
char *copy_text(const char *text) {
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  return copy != nullptr ? utils_sanitize(copy) : nullptr;
}

uint8_t *copy_tls_value(const uint8_t *value) {
  if (value == nullptr) return nullptr;
  auto *copy = static_cast<uint8_t *>(malloc(kTlsValueBytes));
  if (copy != nullptr) memcpy(copy, value, kTlsValueBytes);
  return copy;
}

// Each freed pointer is reset to null, so a second call or a later extract_metadata sees no text
// instead of a dangling pointer.
void free_l7_texts(tarvex_vela_flow *flow) {
  if (!has_l7_texts(flow)) return;
  tarvex_vela_l7_metadata *md = &flow->value.l7_metadata;
  switch (flow->value.l7_protocol.master_protocol) {
    case TARVEX_VELA_L7_HTTP:
      free(md->http.server_name);
      free(md->http.url);
      md->http.server_name = md->http.url = nullptr;
      break;
    case TARVEX_VELA_L7_TLS:
      free(md->tls.server_name);
      free(md->tls.tls_value);
      md->tls.server_name = nullptr;
      md->tls.tls_value = nullptr;
      break;
    case TARVEX_VELA_L7_DNS:
      free(md->dns.query);
      md->dns.query = nullptr;
      break;
  }
}

/* A slice must own its copies: it may outlive the master's texts or be freed first. */
void duplicate_l7_texts(tarvex_vela_flow *slice) {
  // After the value copy these pointers still point at the master's strings; each one is replaced
  // here by a copy of its own, or by null if that copy fails.
  if (!has_l7_texts(slice)) return;
  tarvex_vela_l7_metadata *md = &slice->value.l7_metadata;
  switch (slice->value.l7_protocol.master_protocol) {
    case TARVEX_VELA_L7_HTTP:
      md->http.server_name = copy_text(md->http.server_name);
      md->http.url = copy_text(md->http.url);
      break;
    case TARVEX_VELA_L7_TLS:
      md->tls.server_name = copy_text(md->tls.server_name);
      md->tls.tls_value = copy_tls_value(md->tls.tls_value);
      break;
    case TARVEX_VELA_L7_DNS: md->dns.query = copy_text(md->dns.query); break;
  }
}

/* The path part of an HTTP URL: searched from index 7 on, past a scheme such as "http://". */
const char *url_path(const char *url) {
  if (strlen(url) > 6) {
    const char *slash = strchr(url + 7, '/');
    if (slash != nullptr) return slash;
  }
  return "/";
}

void extract_metadata(tarvex_vela_flow *flow) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  const void *state = flow->dpi_state;
  // No hooks, no state, or a master without texts (ICMP included) means there is nothing to
  // extract.
  if (dpi == nullptr || state == nullptr || !has_l7_texts(flow)) return;
  tarvex_vela_l7_metadata *md = &flow->value.l7_metadata;
  const char *host = dpi->host_name(state);
  // An empty host name from the library counts as no host name.
  bool has_host = host != nullptr && host[0] != '\0';
  switch (flow->value.l7_protocol.master_protocol) {
    case TARVEX_VELA_L7_HTTP: {
      // Texts are set only while still null, so the first value seen is kept across calls; numeric
      // fields such as the response code are overwritten on every call.
      if (has_host && md->http.server_name == nullptr) md->http.server_name = copy_text(host);
      const char *url = dpi->http_url(state);
      if (url != nullptr && md->http.url == nullptr) md->http.url = copy_text(url_path(url));
      md->http.response_code = dpi->http_response_code(state);
      break;
    }
    case TARVEX_VELA_L7_TLS: {
      if (has_host && md->tls.server_name == nullptr) md->tls.server_name = copy_text(host);
      const uint8_t *value = dpi->tls_value(state);
      // A value whose first three bytes are all zero is treated as absent.
      if (value != nullptr && (value[0] | value[1] | value[2]) != 0 && md->tls.tls_value == nullptr)
        md->tls.tls_value = copy_tls_value(value);
      break;
    }
    case TARVEX_VELA_L7_DNS:
      if (has_host && md->dns.query == nullptr) md->dns.query = copy_text(host);
      md->dns.query_type = dpi->dns_query_type(state);
      md->dns.reply_code = dpi->dns_reply_code(state);
      break;
  }
}

// The master protocol is completed before extraction because has_l7_texts and the switch both key
// on it: master 0 with app 7 becomes master 7 with app 7.
void detection_done(tarvex_vela_flow *flow) {
  flow->l7_done = 1;
  tarvex_vela_l7_protocol *l7 = &flow->value.l7_protocol;
  if (l7->master_protocol == 0) l7->master_protocol = l7->app_protocol;
  extract_metadata(flow);
}

bool is_zero_time(const struct timeval &tv) { return tv.tv_sec == 0 && tv.tv_usec == 0; }

} /* namespace */

extern "C" {

// Every L7 path in this file reads this pointer each time it runs, so replacing it affects only
// later calls.
const tarvex_vela_dpi_hooks *tarvex_vela_dpi = &tarvex_vela_lemra_hooks;

// Passing null disables DPI: flows then finish detection at once, and free_flow_state is no longer
// used.
void tarvex_vela_set_dpi_hooks(const tarvex_vela_dpi_hooks *hooks) { tarvex_vela_dpi = hooks; }

const char *tarvex_vela_dpi_get_protocol_name_by_id(void *handle, tarvex_vela_l7_protocol protocol, char *buffer,
                                                    uint32_t size) {
  // Callers always receive printable text, never null.
  if (handle == nullptr || tarvex_vela_dpi == nullptr) return "Unknown";
  const char *name = tarvex_vela_dpi->protocol_name(handle, protocol, buffer, size);
  return name != nullptr ? name : "Unknown";
}

const char *tarvex_vela_flow_status_text(uint32_t status) {
  static const char *const texts[] = {"active",     "idle-timeout",  "active-timeout", "end-of-flow",
                                      "forced-end", "slice-timeout", "table-overflow"};
  // Status values past the end of the table map to an empty string rather than reading out of
  // bounds.
  return status < sizeof(texts) / sizeof(texts[0]) ? texts[status] : "";
}

const char *tarvex_vela_action_text(uint32_t action) {
  static const char *const texts[] = {"default", "forward", "discard", "user_1", "user_2"};
  return action < sizeof(texts) / sizeof(texts[0]) ? texts[action] : "";
}

/* ---- accessors ------------------------------------------------------------------------- */

uint64_t tarvex_vela_flow_get_id(tarvex_vela_flow *flow) { return flow->id; }
tarvex_vela_flow_key *tarvex_vela_flow_get_key(tarvex_vela_flow *flow) { return &flow->key; }
tarvex_vela_flow_value *tarvex_vela_flow_get_value(tarvex_vela_flow *flow) { return &flow->value; }
// Returns the flow's per-flow DPI state, not the table's handle.
void *tarvex_vela_flow_get_lemra_handle(tarvex_vela_flow *flow) { return flow->dpi_state; }
void tarvex_vela_flow_set_action(tarvex_vela_flow *flow, uint8_t action) { flow->action = action; }
uint8_t tarvex_vela_flow_get_action(tarvex_vela_flow *flow) { return flow->action; }

uint32_t tarvex_vela_flow_get_users(tarvex_vela_flow *flow) {
  // A slice reports its parent's count, since it is the parent that holds the shared DPI state.
  return flow->parent != nullptr ? flow->parent->users : flow->users;
}

/* ---- times and counters ---------------------------------------------------------------- */

uint32_t tarvex_vela_flow_last_second(const tarvex_vela_flow *flow) {
  // A zero reply time means no reply packet was seen: last 100 with reply 0 gives 100, while last
  // 100 with reply 105 gives 105.
  uint32_t last = static_cast<uint32_t>(flow->value.direction[0].last.tv_sec);
  uint32_t reply = static_cast<uint32_t>(flow->value.direction[1].last.tv_sec);
  return reply != 0 && reply >= last ? reply : last;
}

uint32_t tarvex_vela_flow_first_second(const tarvex_vela_flow *flow) {
  uint32_t first = static_cast<uint32_t>(flow->value.direction[0].first.tv_sec);
  uint32_t reply = static_cast<uint32_t>(flow->value.direction[1].first.tv_sec);
  // Mirror image of tarvex_vela_flow_last_second: first 100 with reply 98 gives 98, and a reply of
  // 0 is ignored.
  return reply != 0 && reply <= first ? reply : first;
}

uint32_t tarvex_vela_flow_age(const tarvex_vela_flow *flow, uint32_t now) {
  uint32_t first = tarvex_vela_flow_first_second(flow);
  // Clamped at 0 when now is not past the first second, so the unsigned subtraction never wraps.
  return now > first ? now - first : 0;
}

uint32_t tarvex_vela_flow_packets(const tarvex_vela_flow *flow) {
  // Each direction's count is truncated to 32 bits before the two are added.
  return static_cast<uint32_t>(flow->value.direction[0].pkts) + static_cast<uint32_t>(flow->value.direction[1].pkts);
}

void tarvex_vela_flow_count(tarvex_vela_flow *flow, uint32_t d, const struct timeval *ts, uint32_t ip_bytes) {
  // Only bit 0 of d selects the direction, so any odd value counts as a reply.
  tarvex_vela_flow_dir_value *dir = &flow->value.direction[d & 1];
  dir->last = *ts;
  dir->pkts++;
  dir->bytes += ip_bytes;
  // Direction 0's first time is set when the flow is created; the reply direction takes its first
  // time from its first counted packet.
  if ((d & 1) != 0 && is_zero_time(dir->first)) dir->first = *ts;
}

void tarvex_vela_flow_set_icmp(tarvex_vela_flow *flow, uint8_t icmp_type, uint8_t icmp_code) {
  if (!is_icmp_flow(flow)) return;
  flow->value.l7_metadata.icmp.icmp_type = icmp_type;
  flow->value.l7_metadata.icmp.icmp_code = icmp_code;
}

void tarvex_vela_flow_count_packet(tarvex_vela_flow *flow, const tarvex_vela_packet_metadata *metadata) {
  uint32_t d = metadata->direction & 1;
  tarvex_vela_flow_count(flow, d, &metadata->hdr->ts, metadata->ip_bytes);
  tarvex_vela_flow_dir_value *dir = &flow->value.direction[d];
  // TCP flags accumulate per direction across the flow's packets.
  dir->tcp_flags |= metadata->tcp_flags;
  if (metadata->ext_hdr != nullptr) {
    // A zero port or device id never overwrites one recorded earlier.
    if (metadata->ext_hdr->port_id != 0) dir->port_id = metadata->ext_hdr->port_id;
    if (metadata->ext_hdr->device_id != 0) dir->device_id = metadata->ext_hdr->device_id;
  }
  // tarvex_vela_flow_set_icmp itself ignores flows that are not ICMP, so on TCP or UDP flows the
  // union's text pointers are left alone.
  if (metadata->icmp_type != 0 || metadata->icmp_code != 0)
    tarvex_vela_flow_set_icmp(flow, metadata->icmp_type, metadata->icmp_code);
}

void tarvex_vela_flow_reset_counters(tarvex_vela_flow *flow) {
  for (tarvex_vela_flow_dir_value &dir : flow->value.direction) {
    dir.pkts = 0;
    dir.bytes = 0;
    // Setting first to last restarts the duration at the last packet seen, so durations reported
    // after a reset cover only the new interval.
    dir.first = dir.last;
  }
}

/* ---- creation -------------------------------------------------------------------------- */

tarvex_vela_flow *tarvex_vela_flow_new(const tarvex_vela_packet_metadata *metadata, void *lemra_handle,
                                       uint16_t user_bytes) {
  // The user area trails the record in the same allocation and starts zeroed; value.user points at
  // it only when user_bytes is non-zero.
  auto *flow = static_cast<tarvex_vela_flow *>(calloc(1, sizeof(tarvex_vela_flow) + user_bytes));
  if (flow == nullptr) return nullptr;
  flow->users = 1;
  // The list node points back at its own flow, so walks over a hash's LRU list can reach the flow
  // from the node.
  flow->node.flow = flow;

  flow->value.direction[0].first = metadata->hdr->ts;
  flow->value.direction[0].last = metadata->hdr->ts;
  flow->value.tunnel_type = metadata->tunnel_type;
  flow->value.tunnel_id = metadata->tunnel_id;
  flow->bucket = metadata->bucket;

  tarvex_vela_flow_key *key = &flow->key;
  key->protocol = metadata->l4_proto;
  if (metadata->eth != nullptr) {
    // The Ethernet header starts with the destination MAC, followed by the source MAC six bytes
    // in.
    memcpy(key->smac, metadata->eth + 6, 6);
    memcpy(key->dmac, metadata->eth, 6);
  }
  if (metadata->is_ipv4) {
    key->ip_version = 4;
    key->saddr.v4 = metadata->saddr;
    key->daddr.v4 = metadata->daddr;
  } else {
    key->ip_version = 6;
    // Byte offsets of the source and destination addresses in a fixed IPv6 header.
    memcpy(key->saddr.v6, metadata->l3 + 8, 16);
    memcpy(key->daddr.v6, metadata->l3 + 24, 16);
  }
  key->sport = metadata->sport;
  key->dport = metadata->dport;
  key->vlan_id = metadata->vlan_id;

  // The return value is not checked here: if the state allocation fails, the flow is still
  // returned, with detection already marked done.
  tarvex_vela_flow_dpi_init(flow, lemra_handle);
  if (user_bytes > 0) flow->value.user = flow->user_area;
  return flow;
}

/* ---- L7 -------------------------------------------------------------------------------- */

int tarvex_vela_flow_dpi_init(tarvex_vela_flow *flow, void *lemra_handle) {
  tarvex_vela_l7_protocol *l7 = &flow->value.l7_protocol;
  // Every path below starts from an unknown protocol, so a flow that is reinitialised drops its
  // earlier result.
  l7->master_protocol = l7->app_protocol = 0;
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  if (lemra_handle == nullptr || dpi == nullptr) {
    flow->l7_done = 1;
    return 0;
  }
  // Only TCP and UDP flows are dissected packet by packet; every other protocol gets a single
  // guess below and never holds a state.
  if (flow->key.protocol == kProtoTcp || flow->key.protocol == kProtoUdp) {
    flow->l7_done = 0;
    int rc = tarvex_vela_flow_dpi_alloc(flow);
    /* The library must never see such a flow without a state of its own. */
    if (rc != 0) flow->l7_done = 1;
    return rc;
  }
  bool v4 = flow->key.ip_version == 4;
  // Guessed without a per-flow state; an IPv6 flow passes 0 for both addresses, so only protocol
  // and ports can drive this guess.
  tarvex_vela_l7_protocol guess =
      dpi->guess_undetected(lemra_handle, nullptr, flow->key.protocol, v4 ? flow->key.saddr.v4 : 0, flow->key.sport,
                            v4 ? flow->key.daddr.v4 : 0, flow->key.dport);
  l7->master_protocol = guess.master_protocol;
  l7->app_protocol = guess.app_protocol;
  flow->value.flags |= TARVEX_VELA_FLOW_FLAG_L7_GUESS;
  flow->l7_done = 1;
  return 0;
}

int tarvex_vela_flow_dpi_alloc(tarvex_vela_flow *flow) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  // A size of 0, whether from missing hooks or from the library, is treated as a failure, so no
  // zero-byte state is ever allocated.
  uint32_t size = dpi != nullptr ? dpi->flow_state_size() : 0;
  if (size == 0) return -1;
  flow->dpi_state = calloc(1, size);
  return flow->dpi_state != nullptr ? 0 : -1;
}

void tarvex_vela_flow_dpi_free(tarvex_vela_flow *flow) {
  if (flow->dpi_state == nullptr) return;
  // Without hooks the state can only be released as plain memory.
  if (tarvex_vela_dpi != nullptr)
    tarvex_vela_dpi->free_flow_state(flow->dpi_state);
  else
    free(flow->dpi_state);
  flow->dpi_state = nullptr;
}

void tarvex_vela_flow_dpi_run(const tarvex_vela_dpi_params *params, tarvex_vela_flow *flow,
                              const tarvex_vela_packet_metadata *metadata, uint32_t direction, const uint8_t *payload,
                              uint16_t payload_len, void *lemra_handle) {
  (void)direction;
  (void)payload;
  (void)payload_len;
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  // Once a flow is done, no further packets reach the library for it.
  if (flow->l7_done) return;
  // When detection cannot run at all, the flow is closed with whatever protocol it already holds.
  if (dpi == nullptr || lemra_handle == nullptr || flow->dpi_state == nullptr) {
    detection_done(flow);
    return;
  }
  // over means the flow has already passed the packet budget for its transport; it decides both
  // the give-up below and whether extra dissection may continue.
  uint32_t limit = flow->key.protocol == kProtoTcp ? params->min_tcp_packets : params->min_udp_packets;
  uint32_t packets = tarvex_vela_flow_packets(flow);
  bool over = packets > limit;

  const tarvex_vela_pcap_pkthdr *hdr = metadata->hdr;
  // The library receives the packet from its L3 header to the end of the capture, with the length
  // truncated to 16 bits.
  uint16_t length = static_cast<uint16_t>(hdr->caplen - metadata->l3_offset);
  // Example: tv_sec 2 and tv_usec 500000 give 2500 ms.
  uint64_t time_ms = static_cast<uint64_t>(hdr->ts.tv_sec) * 1000 + static_cast<uint64_t>(hdr->ts.tv_usec) / 1000;
  tarvex_vela_l7_protocol found = dpi->process_packet(lemra_handle, flow->dpi_state, metadata->l3, length, time_ms);

  tarvex_vela_l7_protocol *l7 = &flow->value.l7_protocol;
  // Any non-zero result replaces the stored protocol, even when detection continues afterwards.
  if (found.master_protocol != 0 || found.app_protocol != 0) {
    *l7 = found;
    auto is = [&](uint16_t p) { return found.master_protocol == p || found.app_protocol == p; };
    // Example: with a TCP limit of 10, a match on the long protocol at 50 packets gives 50 > 100,
    // which is false, so the flow may keep dissecting.
    if (is(kL7LongDissection))
      over = packets > (limit > 100 ? limit : 100);
    else if (is(kL7MediumDissection))
      over = packets > (limit > 20 ? limit : 20);
    // Detection stays open only while within budget, with extra dissection enabled and the library
    // still expecting more; in every other case it ends now.
    if (!over && params->extra_dissection && dpi->extra_dissection_possible(lemra_handle, flow->dpi_state)) return;
    detection_done(flow);
    return;
  }
  // With nothing found and budget left, detection simply waits for the next packet.
  if (!over) return;
  *l7 = dpi->giveup_and_guess(lemra_handle, flow->dpi_state);
  flow->value.flags |= TARVEX_VELA_FLOW_FLAG_L7_GUESS;
  detection_done(flow);
}

void tarvex_vela_flow_dpi_guess(tarvex_vela_flow *flow, void *lemra_handle) {
  const tarvex_vela_dpi_hooks *dpi = tarvex_vela_dpi;
  // Only IPv4 flows are guessed here; the key's addresses go through htonl before the call, and
  // the flow's state, if any, is passed along.
  if (flow->key.ip_version != 4 || dpi == nullptr || lemra_handle == nullptr) return;
  tarvex_vela_l7_protocol guess =
      dpi->guess_undetected(lemra_handle, flow->dpi_state, flow->key.protocol, htonl(flow->key.saddr.v4),
                            flow->key.sport, htonl(flow->key.daddr.v4), flow->key.dport);
  flow->value.l7_protocol.master_protocol = guess.master_protocol;
  flow->value.l7_protocol.app_protocol = guess.app_protocol;
  flow->value.flags |= TARVEX_VELA_FLOW_FLAG_L7_GUESS;
}

void tarvex_vela_flow_prepare_for_export(tarvex_vela_flow *flow, void *lemra_handle) {
  // A flow whose detection already ended keeps its result unchanged.
  if (flow->l7_done) return;
  const tarvex_vela_l7_protocol *l7 = &flow->value.l7_protocol;
  if (l7->master_protocol == 0 && l7->app_protocol == 0) {
    tarvex_vela_flow_dpi_guess(flow, lemra_handle);
    // If the guess also finds nothing, the flow stays open for detection, so later packets may
    // still classify it.
    if (l7->master_protocol == 0 && l7->app_protocol == 0) return;
  }
  detection_done(flow);
}

/* ---- slices and release ---------------------------------------------------------------- */

tarvex_vela_flow *tarvex_vela_flow_slice(tarvex_vela_flow *flow) {
  // A slice is allocated without a user area; it gets its own counters and texts but shares the
  // parent's DPI state and ends with a reference on the parent.
  auto *slice = static_cast<tarvex_vela_flow *>(calloc(1, sizeof(tarvex_vela_flow)));
  if (slice == nullptr) return nullptr;
  slice->users = 1;
  slice->node.flow = slice;
  // A slice carries the same id as its parent, so both report as the same flow.
  slice->id = flow->id;
  slice->action = flow->action;
  slice->key = flow->key;
  slice->value = flow->value;
  duplicate_l7_texts(slice);
  slice->dpi_state = flow->dpi_state;
  slice->l7_done = flow->l7_done;
  slice->parent = flow;
  // This reference is what keeps the parent, and with it the shared DPI state, alive for as long
  // as the slice exists.
  flow->users++;
  return slice;
}

void tarvex_vela_flow_free(tarvex_vela_flow *flow) {
  if (flow == nullptr) return;
  // Shared records only lose a reference here; nothing is released until the count falls to 1.
  if (flow->users > 1) {
    flow->users--;
    return;
  }
  flow->users = 0;
  if (flow->fragment != nullptr) {
    // The fragment entry is cleared only if it still points at this flow, which keeps the binding
    // invariant when another flow has taken the entry.
    if (flow->fragment->flow == flow) {
      flow->fragment->flow = nullptr;
      flow->fragment->expiry = 0;
    }
    flow->fragment = nullptr;
  }
  // Texts are always the record's own, since slices duplicate theirs, so each record frees only
  // what it holds.
  free_l7_texts(flow);
  if (flow->parent != nullptr) {
    /* The DPI state belongs to the parent: the last reference on it releases it, once. */
    tarvex_vela_flow_free(flow->parent);
    flow->parent = nullptr;
  } else {
    // Only a record without a parent releases the DPI state.
    tarvex_vela_flow_dpi_free(flow);
  }
  free(flow);
}

/* ---- text form ------------------------------------------------------------------------- */

char *tarvex_vela_flow_print(tarvex_vela_flow *flow, char *buffer, uint32_t buffer_size, void *lemra_handle) {
  // 48 bytes is enough for any IPv6 text form.
  char src[48], dst[48], l7_name[32];
  const tarvex_vela_flow_key *key = &flow->key;
  const tarvex_vela_flow_value *value = &flow->value;
  const char *src_text, *dst_text;
  if (key->ip_version == 4) {
    src_text = utils_intoav4(key->saddr.v4, src, sizeof(src));
    dst_text = utils_intoav4(key->daddr.v4, dst, sizeof(dst));
  } else {
    src_text = utils_intoav6(key->saddr.v6, src, sizeof(src));
    dst_text = utils_intoav6(key->daddr.v6, dst, sizeof(dst));
  }

  const tarvex_vela_flow_dir_value &c2s = value->direction[0], &s2c = value->direction[1];
  uint32_t last = static_cast<uint32_t>(c2s.last.tv_sec), first = static_cast<uint32_t>(c2s.first.tv_sec);
  uint32_t reply_last = static_cast<uint32_t>(s2c.last.tv_sec), reply_first = static_cast<uint32_t>(s2c.first.tv_sec);
  // The same rule as first_second and last_second, but a reply time equal to the forward one
  // changes nothing.
  if (reply_last != 0 && reply_last > last) last = reply_last;
  if (reply_first != 0 && reply_first < first) first = reply_first;

  // snprintf truncates to buffer_size, and the duration is last minus first in whole seconds.
  snprintf(buffer, buffer_size,
           "[%s] %s:%u <-> %s:%u [%llu/%llu bytes][%llu/%llu pkts][vlan %u][TCP flags: %u/%u][duration: %u sec][%s]",
           utils_prototoa(key->protocol), src_text, key->sport, dst_text, key->dport,
           static_cast<unsigned long long>(c2s.bytes), static_cast<unsigned long long>(s2c.bytes),
           static_cast<unsigned long long>(c2s.pkts), static_cast<unsigned long long>(s2c.pkts), key->vlan_id,
           c2s.tcp_flags, s2c.tcp_flags, last - first,
           tarvex_vela_dpi_get_protocol_name_by_id(lemra_handle, value->l7_protocol, l7_name, sizeof(l7_name)));
  return buffer;
}

} /* extern "C" */

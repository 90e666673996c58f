/*
 * Flow export over ZeroMQ: exported flows wait in the table's export queue, become records keyed
 * by IPFIX information-element numbers, and leave 16 to a message; a statistics message may follow
 * every 3 seconds. Records and statistics are encoded by the DPI library's serializer.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dpi.h"
#include "zmq_export.h"

namespace {

/* A flow message's header carries its length in 16 bits: a batch is sent before it could pass
 * that, leaving room for the largest record (fixed fields, two MAC and two address texts). */
constexpr uint32_t kMaxMessageBytes = 0xFFFF;
// A batch is sent once it holds more than 65535 - 2048 = 63487 bytes, so one more record of at
// most 2048 bytes still fits under the 16-bit length.
constexpr uint32_t kMaxRecordBytes = 2048;

/* Application protocol of the flow, under the library's own enterprise-scoped key. */
constexpr const char *kL7ProtocolKey = "57913.118";

// Appends one flow as a record whose field keys are IPFIX element numbers; direction 0 is written
// as client-to-server and direction 1 as server-to-client.
void write_flow_record(tarvex_vela_serializer *s, tarvex_vela_flow *flow) {
  const tarvex_vela_flow_key *key = tarvex_vela_flow_get_key(flow);
  const tarvex_vela_flow_value *value = tarvex_vela_flow_get_value(flow);
  const tarvex_vela_flow_dir_value &c2s = value->direction[0], &s2c = value->direction[1];
  char mac[18], src[48], dst[48];

  tarvex_vela_serialize_uint32(s, 58, key->vlan_id);
  tarvex_vela_serialize_string(s, 56, utils_ethtoa(key->smac, mac));
  tarvex_vela_serialize_string(s, 80, utils_ethtoa(key->dmac, mac));
  tarvex_vela_serialize_uint32(s, 60, key->ip_version);
  // Any version other than 4 is written as IPv6, under keys 27 and 28 instead of 8 and 12.
  if (key->ip_version == 4) {
    tarvex_vela_serialize_string(s, 8, utils_intoav4(key->saddr.v4, src, sizeof(src)));
    tarvex_vela_serialize_string(s, 12, utils_intoav4(key->daddr.v4, dst, sizeof(dst)));
  } else {
    tarvex_vela_serialize_string(s, 27, utils_intoav6(key->saddr.v6, src, sizeof(src)));
    tarvex_vela_serialize_string(s, 28, utils_intoav6(key->daddr.v6, dst, sizeof(dst)));
  }
  tarvex_vela_serialize_uint64(s, 2, c2s.pkts);
  tarvex_vela_serialize_uint64(s, 1, c2s.bytes);
  tarvex_vela_serialize_uint64(s, 24, s2c.pkts);
  tarvex_vela_serialize_uint64(s, 23, s2c.bytes);
  tarvex_vela_serialize_uint32(s, 22, static_cast<uint32_t>(c2s.first.tv_sec));
  // The start time is direction 0's first packet only, while the end time is the later of the two
  // directions' last packets.
  tarvex_vela_serialize_uint32(s, 21, static_cast<uint32_t>(utils_get_last(&c2s.last, &s2c.last)->tv_sec));
  tarvex_vela_serialize_uint32(s, 7, key->sport);
  tarvex_vela_serialize_uint32(s, 11, key->dport);
  // Only direction 0's TCP flags are exported.
  tarvex_vela_serialize_uint32(s, 6, c2s.tcp_flags);
  tarvex_vela_serialize_uint32(s, 4, key->protocol);
  // Key 5 is always written as 0.
  tarvex_vela_serialize_uint32(s, 5, 0);
  tarvex_vela_serialize_uint32(s, 10, c2s.port_id);
  tarvex_vela_serialize_uint32(s, 14, s2c.port_id);
  tarvex_vela_serialize_uint32(s, 300, c2s.device_id);
  // The application protocol goes under a string key rather than a numeric element.
  tarvex_vela_serialize_string_uint32(s, kL7ProtocolKey, value->l7_protocol.app_protocol);
}

/* Bytes in the batch so far. */
uint32_t batch_bytes(tarvex_vela_export *e) {
  // The serializer's current buffer length is the size of the batch built so far.
  uint32_t length = 0;
  tarvex_vela_serializer_get_buffer(&e->serializer, &length);
  return length;
}

/* A rate in u64, whatever the double holds: no conversion of a value out of range. */
uint64_t rate(uint64_t delta, double factor, uint64_t elapsed_ms) {
  // For example, 3,000,000 bytes over 3000 ms with factor 8.0 gives 8,000,000 bits per second.
  double r = static_cast<double>(delta) * factor * 1000.0 / static_cast<double>(elapsed_ms);
  // NaN, from 0 / 0, fails this comparison and gives 0.
  if (!(r >= 0.0)) return 0;
  // This constant is 2^64: anything at or above it, infinity included, is clamped to UINT64_MAX.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

} /* namespace */

extern "C" {

/* ---- the export state ----------------------------------------------------------------------- */

char *tarvex_vela_export_time_text(uint64_t ms, char *buffer, size_t size) {
  /* Three digits after the point: 5 ms past a second is .005, not .5. */
  snprintf(buffer, size, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
           static_cast<unsigned long long>(ms % 1000));
  return buffer;
}

// Does nothing when already started, when the DPI library is unavailable or when no endpoints are
// set. Any format other than JSON becomes TLV. The serializer survives a failed socket start, so a
// later call only retries the socket.
void tarvex_vela_export_init(tarvex_vela_export *e) {
  if (e->started || !tarvex_vela_is_lemra_available() || e->publisher.endpoints == nullptr) return;
  if (e->format != LEMRA_SERIALIZATION_JSON) e->format = LEMRA_SERIALIZATION_TLV;
  if (!e->serializer_ready) {
    if (tarvex_vela_serializer_init(&e->serializer, e->format) != 0) return;
    e->serializer_ready = 1;
  }
  if (tarvex_vela_zmq_init(&e->publisher) != 0) return;
  /* Flows queued while the exporter was down stay queued: they go out with the next batches. */
  e->started = 1;
}

// A started exporter first drains every queued flow into batches, sends the last partial batch and
// closes its socket.
void tarvex_vela_export_destroy(tarvex_vela_export *e) {
  if (e->started) {
    tarvex_vela_export_process_queue(e, 1);
    tarvex_vela_export_flush(e);
    tarvex_vela_zmq_close(&e->publisher);
  } else {
    /* Flows queued for an exporter that never started would otherwise outlive their table. */
    tarvex_vela_list_cleanup(&e->queue);
    e->queued = 0;
  }
  // This runs whether or not the exporter started, because init can ready the serializer and then
  // fail on the socket.
  if (e->serializer_ready) tarvex_vela_serializer_term(&e->serializer);
  e->serializer_ready = 0;
  e->started = 0;
}

// Takes ownership of the flow either way: once TARVEX_VELA_EXPORT_QUEUE_MAX flows are waiting, it
// is freed and counted as dropped instead.
void tarvex_vela_export_enqueue_flow(tarvex_vela_export *e, tarvex_vela_flow *flow) {
  if (e->queued >= TARVEX_VELA_EXPORT_QUEUE_MAX) {
    e->dropped++;
    tarvex_vela_flow_free(flow);
    return;
  }
  tarvex_vela_list_append(&e->queue, &flow->node);
  e->queued++;
}

// Returns 1 when it stopped on an empty budget with flows still queued, which only happens when
// all is 0; otherwise it returns 0.
int tarvex_vela_export_process_queue(tarvex_vela_export *e, uint8_t all) {
  if (!e->started || e->queue.count == 0) return 0;
  uint64_t now = utils_time_msec();
  // The budget refills only when the millisecond clock has moved since the last flow was taken.
  // Within the same millisecond, whatever budget is left carries over.
  if (now > e->last_processing_ms) e->budget = TARVEX_VELA_EXPORT_BUDGET;
  while (e->queue.tail != nullptr) {
    if (!all && e->budget == 0) return 1;
    /* Newest first: the queue is drained from its tail. */
    tarvex_vela_list_node *node = e->queue.tail;
    tarvex_vela_list_remove(&e->queue, node);
    e->queued--;
    // When all is set, the budget is ignored but is still spent down to 0 and never goes negative.
    if (e->budget > 0) e->budget--;
    e->last_processing_ms = now;
    // The flow is serialized and freed here, and its node is already off the queue.
    tarvex_vela_export_process_flow(e, node->flow);
  }
  return 0;
}

// Starts the exporter on demand before serializing; the flow is freed once its record is written.
void tarvex_vela_export_process_flow(tarvex_vela_export *e, tarvex_vela_flow *flow) {
  if (!e->started) {
    tarvex_vela_export_init(e);
    if (!e->started) return;
  }
  // For example, a batch already at 63,500 bytes exceeds 63,487 and is sent before this record is
  // added.
  if (e->pending > 0 && batch_bytes(e) > kMaxMessageBytes - kMaxRecordBytes) tarvex_vela_export_flush(e);
  // The record separator goes between records only, never before the first record of a batch.
  if (e->pending > 0) tarvex_vela_serialize_end_of_record(&e->serializer);
  write_flow_record(&e->serializer, flow);
  tarvex_vela_flow_free(flow);
  e->pending++;
  // A batch goes out as soon as it holds TARVEX_VELA_EXPORT_BATCH records.
  if (e->pending >= TARVEX_VELA_EXPORT_BATCH) tarvex_vela_export_flush(e);
}

// Sends the batch as one flow message whose version follows the format. Its records count as
// exported on success and as dropped on failure. The serializer is reset either way, so a failed
// batch is never resent.
void tarvex_vela_export_flush(tarvex_vela_export *e) {
  if (e->pending == 0) return;
  uint32_t length = 0;
  const uint8_t *buffer = tarvex_vela_serializer_get_buffer(&e->serializer, &length);
  uint8_t version = e->format == LEMRA_SERIALIZATION_JSON ? TARVEX_VELA_ZMQ_VERSION_JSON : TARVEX_VELA_ZMQ_VERSION_TLV;
  if (tarvex_vela_zmq_send(&e->publisher, buffer, length, TARVEX_VELA_ZMQ_TYPE_FLOW, version))
    e->exported += e->pending;
  else
    e->dropped += e->pending;
  tarvex_vela_serializer_reset(&e->serializer);
  e->pending = 0;
}

// Sends at most one JSON statistics message per TARVEX_VELA_EXPORT_STATS_MS. The first call, or a
// call after the clock went backwards, sends zero rates and sets the baseline.
void tarvex_vela_export_process_stats(tarvex_vela_export *e, uint32_t lifetime_timeout, uint32_t idle_timeout,
                                      const char *name, uint32_t speed, const char *interface_address,
                                      const char *probe_address, uint64_t packets, uint64_t bytes) {
  if (!e->started) return;
  uint64_t now = utils_time_msec();
  bool have_previous = e->last_stats_ms != 0 && now >= e->last_stats_ms;
  if (have_previous && now - e->last_stats_ms < TARVEX_VELA_EXPORT_STATS_MS) return;
  uint64_t bps = 0, pps = 0;
  if (have_previous) {
    uint64_t elapsed = now - e->last_stats_ms;
    // A counter lower than its baseline, as after a reset, counts as a delta of 0.
    bps = rate(bytes >= e->last_stats_bytes ? bytes - e->last_stats_bytes : 0, 8.0, elapsed);
    pps = rate(packets >= e->last_stats_packets ? packets - e->last_stats_packets : 0, 1.0, elapsed);
  }

  tarvex_vela_serializer s;
  // Statistics always use a separate JSON serializer, whatever format the flow records use.
  if (tarvex_vela_serializer_init(&s, LEMRA_SERIALIZATION_JSON) != 0) return;
  char version[32], time_text[32];
  utils_read_version(version);
  tarvex_vela_export_time_text(now, time_text, sizeof(time_text));

  tarvex_vela_serialize_start_of_block(&s, "iface");
  tarvex_vela_serialize_string_string(&s, "name", name != nullptr ? name : "");
  tarvex_vela_serialize_string_uint32(&s, "speed", speed);
  tarvex_vela_serialize_string_string(&s, "ip", interface_address != nullptr ? interface_address : "");
  tarvex_vela_serialize_end_of_block(&s);
  tarvex_vela_serialize_start_of_block(&s, "probe");
  tarvex_vela_serialize_string_string(&s, "version", version);
  tarvex_vela_serialize_string_string(&s, "osname", "Linux");
  tarvex_vela_serialize_string_string(&s, "ip", probe_address != nullptr ? probe_address : "");
  tarvex_vela_serialize_end_of_block(&s);
  tarvex_vela_serialize_string_string(&s, "time", time_text);
  tarvex_vela_serialize_string_uint64(&s, "bytes", bytes);
  tarvex_vela_serialize_string_uint64(&s, "packets", packets);
  tarvex_vela_serialize_start_of_block(&s, "avg");
  tarvex_vela_serialize_string_uint64(&s, "bps", bps);
  tarvex_vela_serialize_string_uint64(&s, "pps", pps);
  tarvex_vela_serialize_end_of_block(&s);
  tarvex_vela_serialize_start_of_block(&s, "drops");
  // Both drop counters are always reported as 0.
  tarvex_vela_serialize_string_uint32(&s, "export_queue_too_long", 0);
  tarvex_vela_serialize_string_uint32(&s, "too_many_flows", 0);
  tarvex_vela_serialize_end_of_block(&s);
  tarvex_vela_serialize_start_of_block(&s, "timeout");
  tarvex_vela_serialize_string_uint64(&s, "lifetime", lifetime_timeout);
  tarvex_vela_serialize_string_uint64(&s, "idle", idle_timeout);
  tarvex_vela_serialize_end_of_block(&s);
  tarvex_vela_serialize_start_of_block(&s, "zmq");
  tarvex_vela_serialize_string_uint32(&s, "num_flow_exports", e->exported);
  tarvex_vela_serialize_string_uint32(&s, "num_flow_drops", e->dropped);
  tarvex_vela_serialize_string_uint32(&s, "num_exporters", 1);
  tarvex_vela_serialize_end_of_block(&s);

  uint32_t length = 0;
  const char *text = reinterpret_cast<const char *>(tarvex_vela_serializer_get_buffer(&s, &length));
  // The length sent is strlen of the text, not the buffer length the serializer reports.
  if (text != nullptr)
    tarvex_vela_zmq_send(&e->publisher, text, static_cast<uint32_t>(strlen(text)), TARVEX_VELA_ZMQ_TYPE_EVENT,
                         TARVEX_VELA_ZMQ_VERSION_JSON);
  tarvex_vela_serializer_term(&s);
  // The baseline moves whenever the serializer could be created, even when nothing was sent.
  e->last_stats_ms = now;
  e->last_stats_packets = packets;
  e->last_stats_bytes = bytes;
}

/* ---- the table's calls ---------------------------------------------------------------------- */

void tarvex_vela_zmq_export_configure(tarvex_vela_table *table, const char *endpoints, const char *server_key,
                                      uint8_t connect_mode, uint8_t flag, uint8_t json) {
  tarvex_vela_export *e = &table->export_state;
  tarvex_vela_zmq *publisher = &e->publisher;
  uint32_t format = json ? LEMRA_SERIALIZATION_JSON : LEMRA_SERIALIZATION_TLV;
  /* A running exporter publishes only where it is told to now: what it has batched goes out on
   * the endpoints it was batched for, then its socket closes and the new endpoints take over. */
  if (e->started) {
    tarvex_vela_export_flush(e);
    tarvex_vela_zmq_close(publisher);
    e->started = 0;
  }
  // The serializer is rebuilt only when the format changes.
  if (e->serializer_ready && format != e->format) {
    tarvex_vela_serializer_term(&e->serializer);
    e->serializer_ready = 0;
  }
  free(publisher->endpoints);
  free(publisher->server_key);
  // The configuration keeps its own copies of both strings and frees the previous ones.
  publisher->endpoints = endpoints != nullptr ? strdup(endpoints) : nullptr;
  publisher->server_key = server_key != nullptr ? strdup(server_key) : nullptr;
  publisher->connect_mode = connect_mode;
  publisher->flag = flag;
  e->format = format;
  // Restarting can fail quietly, for example without endpoints, and then the exporter stays
  // stopped.
  tarvex_vela_export_init(e);
}

// The table arrives as void *. Once TARVEX_VELA_EXPORT_BATCH flows are queued the whole queue is
// drained, but while the exporter is stopped they stay queued up to the queue limit.
void tarvex_vela_zmq_export_flow(tarvex_vela_flow *flow, void *table) {
  tarvex_vela_export *e = &static_cast<tarvex_vela_table *>(table)->export_state;
  tarvex_vela_export_enqueue_flow(e, flow);
  if (e->queued >= TARVEX_VELA_EXPORT_BATCH) tarvex_vela_export_process_queue(e, 1);
}

void tarvex_vela_zmq_export_stats(tarvex_vela_table *table, const char *name, uint32_t speed,
                                  const char *interface_address, const char *probe_address) {
  tarvex_vela_export *e = &table->export_state;
  // Statistics are sent only by a running exporter and use the table's cumulative packet and byte
  // totals.
  if (!e->started) return;
  tarvex_vela_export_process_stats(e, table->lifetime_timeout, table->idle_timeout, name, speed, interface_address,
                                   probe_address, table->stats.packets, table->stats.bytes);
}

} /* extern "C" */

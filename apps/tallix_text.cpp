// tallix's texts, built from plain values (see tallix_text.h).
#include "tallix_text.h"

#include <inttypes.h>
#include <netinet/in.h>

#include "apputils.h"
#include "tarvex_utils.h"
#include "tvx/addr_text.h"

// The last help line is joined to TALLIX_CATEGORIES_EXAMPLE by string-literal concatenation, so
// that macro has to expand to a string literal for this to compile.
void tallix_print_help(FILE *out) {
  fprintf(out,
          "tallix\n"
          "Flow processing based on TARVEX VELA (Flow Table)\n\n"
          "-h              Print this help\n"
          "-i <device>     Device name\n"
          "-7              Enable L7 protocol detection (Lemra)\n"
          "-F <file>       Load filtering/shunting rules from file\n"
          "-p <file>       Load Lemra custom protocols from file\n"
          "-c <file>       Load Lemra categories by host from file\n"
          "-g <core>       CPU core affinity\n"
          "-S <core>       Enable timer thread and set CPU core affinity\n"
          "-s <duration>   Enable flow slicing (set timeout to <duration> seconds\n"
          "-H              Ignore hw hash (use with adapters computing asymmetric hash)\n"
          "-q              Quiet mode\n"
          "-d              Debug mode\n"
          "-t              Print actual stats\n"
          "-v              Verbose (print also raw packets)\n"
          "-V              Print version\n"
          "\n"
          "For Lemra categories see for instance " TALLIX_CATEGORIES_EXAMPLE "\n");
}

// The version text is whatever the caller got from tarvex_vela_version; it is printed as given,
// after the "v.".
void tallix_print_version(FILE *out, const char *vela_version_text) {
  fprintf(out, "TARVEX VELA v.%s\n", vela_version_text);
}

// An unknown status gives an empty word rather than a number, so a flow line still reads "status:
// , action: ..." instead of failing.
const char *tallix_flow_status_text(uint32_t status) {
  switch (status) {
    case TARVEX_VELA_FLOW_STATUS_ACTIVE: return "active";
    case TARVEX_VELA_FLOW_STATUS_IDLE_TIMEOUT: return "idle-timeout";
    case TARVEX_VELA_FLOW_STATUS_ACTIVE_TIMEOUT: return "active-timeout";
    case TARVEX_VELA_FLOW_STATUS_END_OF_FLOW: return "end-of-flow";
    case TARVEX_VELA_FLOW_STATUS_FORCED_END: return "forced-end";
    case TARVEX_VELA_FLOW_STATUS_SLICE_TIMEOUT: return "slice-timeout";
    case TARVEX_VELA_FLOW_STATUS_TABLE_OVERFLOW: return "table-overflow";
    default: return "";
  }
}

// The action value comes from the flow table's export call in processFlow; any value outside the
// five known ones prints as an empty word.
const char *tallix_flow_action_text(uint32_t action) {
  switch (action) {
    case TARVEX_VELA_ACTION_DEFAULT: return "default";
    case TARVEX_VELA_ACTION_FORWARD: return "forward";
    case TARVEX_VELA_ACTION_DISCARD: return "discard";
    case TARVEX_VELA_ACTION_USER_1: return "user1";
    case TARVEX_VELA_ACTION_USER_2: return "user2";
    default: return "";
  }
}

namespace {

// Address text of a flow key: dotted quad for IPv4, the system's text for anything else.
const char *address_text(const tarvex_vela_flow_key *key, const tarvex_vela_ip_addr &addr, char *buf, size_t size) {
  // _intoa writes backwards from the end of buf and returns where the text starts, so the result
  // is usually not buf itself; it is an empty text only when the quad does not fit, which the
  // 64-byte buffers here rule out.
  if (key->ip_version == 4) return _intoa(addr.v4, buf, uint16_t(size));
  return tvx::ipv6_text(addr.v6, buf, size);
}

void print_direction(FILE *out, const char *name, const tarvex_vela_flow_dir_value &d) {
  // Microseconds with six digits: 1 s + 5 us is 1.000005, not 1.5.
  fprintf(out, "%s: { Packets: %ju, Bytes: %ju, First: %u.%06u, Last: %u.%06u }", name, uintmax_t(d.pkts),
          uintmax_t(d.bytes), unsigned(d.first.tv_sec), unsigned(d.first.tv_usec), unsigned(d.last.tv_sec),
          unsigned(d.last.tv_usec));
}

}  // namespace

void tallix_print_flow(FILE *out, const tarvex_vela_flow_key *key, const tarvex_vela_flow_value *value,
                       uint8_t action, const char *l7_name) {
  // Each direction's address gets its own buffer, because both texts are passed to one fprintf and
  // must stay alive until it runs.
  char smac[18], dmac[18], saddr[64], daddr[64];

  fputs("[Flow] ", out);
  // The L7 part appears only when processFlow resolved a protocol name, which happens in -7 mode.
  if (l7_name != nullptr) fprintf(out, "l7: %s, category: %u, ", l7_name, unsigned(value->l7_protocol.category));

  fprintf(out,
          "srcMac: %s, dstMac: %s, vlanId: %u, srcIp: %s, dstIp: %s, srcPort: %u, dstPort: %u, protocol: %u, "
          "tcpFlags: 0x%02X, ",
          etheraddr2string(key->smac, smac), etheraddr2string(key->dmac, dmac), unsigned(key->vlan_id),
          address_text(key, key->saddr, saddr, sizeof saddr), address_text(key, key->daddr, daddr, sizeof daddr),
          unsigned(key->sport), unsigned(key->dport), unsigned(key->protocol),
          unsigned(value->direction[0].tcp_flags | value->direction[1].tcp_flags));
  // direction[0] is printed as client to server and direction[1] as server to client; the tcpFlags
  // above are the OR of both, so 0x02 from one side and 0x12 from the other show as 0x12.
  print_direction(out, "c2s", value->direction[0]);
  fputs(", ", out);
  print_direction(out, "s2c", value->direction[1]);
  fprintf(out, ", status: %s, action: %s", tallix_flow_status_text(value->status), tallix_flow_action_text(action));

  // ICMP flows keep their type and code in the metadata instead, whatever the protocol says.
  const bool icmp = key->protocol == IPPROTO_ICMP || key->protocol == IPPROTO_ICMPV6;
  // ICMP flows skip the L7 fields entirely, even when their master protocol matches one of the
  // cases below.
  if (!icmp) {
    const tarvex_vela_l7_metadata &m = value->l7_metadata;
    // The switch is on the master protocol, so a flow whose own protocol sits on top of HTTP, TLS
    // or DNS still prints that protocol's fields.
    switch (value->l7_protocol.master_protocol) {
      case TARVEX_VELA_L7_HTTP:
        if (m.http.server_name != nullptr) fprintf(out, ", hostName: %s", m.http.server_name);
        if (m.http.url != nullptr) fprintf(out, ", url: %s", m.http.url);
        if (m.http.response_code != 0) fprintf(out, ", responseCode: %u", unsigned(m.http.response_code));
        break;
      case TARVEX_VELA_L7_TLS:
        if (m.tls.server_name != nullptr) fprintf(out, ", hostName: %s", m.tls.server_name);
        break;
      case TARVEX_VELA_L7_DNS:
        if (m.dns.query != nullptr) fprintf(out, ", query: %s", m.dns.query);
        // Unlike the HTTP response code, DNS query type and reply code are printed even when zero.
        fprintf(out, ", queryType: %u, replyCode: %u", unsigned(m.dns.query_type), unsigned(m.dns.reply_code));
        break;
      default: break;
    }
  }
  // One newline per flow: tallix_main makes stdout line-buffered, so each flow line reaches the
  // descriptor here.
  fputc('\n', out);
}

// Duration becomes days:hh:mm:ss:mmm, for example 90061001 ms gives 90061 s and 1 ms, so
// "1:01:01:01:001".
char *tallix_stats_text(char *buf, size_t size, const tallix_stats_input &in) {
  char duration[64], pps[64], gbps[64];
  msec2dhmsm(in.duration_ms, duration, sizeof duration);
  tarvex_format_numbers(in.pps, pps, sizeof pps, 1);
  tarvex_format_numbers(in.gbps, gbps, sizeof gbps, 1);
  // snprintf cuts the text at size; print_stats passes a 1024-byte buffer and publishes the result
  // as the handle's application statistics.
  snprintf(buf, size,
           "Duration:   %s\n"
           "ActFlows:   %ju\n"
           "TotFlows:   %ju\n"
           "Errors:     %ju\n"
           "Packets:    %lu\n"
           "Dropped:    %lu\n"
           "Bytes:      %lu\n"
           "Throughput: %s pps (%s Gbps)",
           duration, uintmax_t(in.active_flows), uintmax_t(in.created_flows), uintmax_t(in.errors),
           (unsigned long)in.packets, (unsigned long)in.dropped, (unsigned long)in.bytes, pps, gbps);
  // buf is returned so the caller can use the call inline.
  return buf;
}

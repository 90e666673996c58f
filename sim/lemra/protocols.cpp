// The stand-in's protocols: built-in names, ids and well-known ports, custom protocols and host
// categories read from files.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "standin.h"

namespace lemra_standin {

namespace {

// One row of the built-in table: an id, its name, and the ports that point to it.
struct Builtin {
  uint16_t id;
  const char *name;
  // Ports as "t<port>" (TCP) or "u<port>" (UDP), space separated.
  const char *ports;
  bool dissected;  // found by its payload; its ports only guess
};

// The ids 3, 5, 7, 77 and 91 are the ones the flow table treats specially.
const Builtin kBuiltins[] = {
    {0, "Unknown", "", false},
    {1, "FTP", "t21", false},
    {2, "POP3", "t110", false},
    {3, "SMTP", "t25 t587", false},
    {4, "IMAP", "t143", false},
    {5, "DNS", "u53 t53", true},
    {6, "IPP", "t631", false},
    {7, "HTTP", "t80 t8080", true},
    {8, "MDNS", "u5353", false},
    {9, "NTP", "u123", false},
    {10, "NetBIOS", "u137 u138 t139", false},
    {11, "NFS", "t2049 u2049", false},
    {12, "SSDP", "u1900", false},
    {13, "BGP", "t179", false},
    {14, "SNMP", "u161 u162", false},
    {15, "SMB", "t445", false},
    {16, "Syslog", "u514", false},
    {17, "DHCP", "u67 u68", false},
    {18, "PostgreSQL", "t5432", false},
    {19, "MySQL", "t3306", false},
    {20, "LDAP", "t389", false},
    {21, "RDP", "t3389", false},
    {22, "SIP", "u5060", false},
    {23, "Redis", "t6379", false},
    {24, "MQTT", "t1883", false},
    {25, "Kerberos", "t88 u88", false},
    {26, "VNC", "t5900", false},
    {77, "Telnet", "t23", false},
    {81, "ICMP", "", false},
    {82, "IGMP", "", false},
    {83, "GRE", "", false},
    {84, "ESP", "", false},
    {85, "OSPF", "", false},
    {86, "ICMPv6", "", false},
    {87, "VRRP", "", false},
    {88, "PIM", "", false},
    {91, "TLS", "t443 t853", true},
    {92, "SSH", "t22", false},
    {93, "QUIC", "u443", false},
    {94, "OpenVPN", "u1194", false},
    {95, "WireGuard", "u51820", false},
};

// Only a whole decimal text in 1..65535 is accepted, so "", "0", "80x" and "70000" all fail.
bool parse_port(const char *text, uint16_t *port) {
  char *end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// The fixed table is parsed without checks, and any letter other than 't' counts as UDP. For
// example, "t25 t587" adds TCP 25 and TCP 587 for id 3. Dissected protocols go to guess_ports,
// which guess_by_ports consults only after detect_ports.
void add_builtin_ports(Module &m, const Builtin &b) {
  for (const char *p = b.ports; *p != '\0';) {
    uint8_t l4 = *p == 't' ? kTcp : kUdp;
    char *end = nullptr;
    unsigned long port = strtoul(p + 1, &end, 10);
    (b.dissected ? m.guess_ports : m.detect_ports).push_back({l4, static_cast<uint16_t>(port), b.id});
    p = *end == ' ' ? end + 1 : end;
  }
}

// Lines of a text file with comments ('#' to the end of the line) and surrounding blanks removed;
// the callback returns false to reject the file.
template <typename Fn>
int for_each_line(const char *path, Fn fn) {
  // The unique_ptr closes the file on every return path.
  std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path, "r"), fclose);
  if (!file) return -1;
  char *line = nullptr;
  size_t capacity = 0;
  int rc = 0;
  // getline reuses and grows one buffer, which is freed once after the loop.
  while (getline(&line, &capacity, file.get()) >= 0) {
    // A '#' anywhere cuts the rest of the line; there is no escape for it.
    if (char *hash = strchr(line, '#')) *hash = '\0';
    char *start = line;
    while (isspace(static_cast<unsigned char>(*start))) start++;
    char *end = start + strlen(start);
    while (end > start && isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
    if (*start == '\0') continue;
    // The first rejected line stops the read with -2. Lines already handed to the callback stay in
    // the caller's staging, which is why both loaders discard their staging on any nonzero result.
    if (!fn(start)) {
      rc = -2;
      break;
    }
  }
  free(line);
  return rc;
}

bool valid_name(const char *name) {
  // A valid name has 1 to 63 letters, digits, '_' or '-'.
  if (*name == '\0' || strlen(name) > 63) return false;
  for (const char *c = name; *c != '\0'; c++)
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-') return false;
  return true;
}

}  // namespace

Module *new_module() {
  auto *m = new (std::nothrow) Module;
  if (m == nullptr) return nullptr;
  // The table's last row has the highest id (95), so names gets 96 slots. The ids missing from the
  // table stay empty strings.
  uint16_t last = kBuiltins[sizeof(kBuiltins) / sizeof(kBuiltins[0]) - 1].id;
  m->names.assign(last + 1u, std::string());
  for (const Builtin &b : kBuiltins) {
    m->names[b.id] = b.name;
    add_builtin_ports(*m, b);
  }
  return m;
}

const char *protocol_name(const Module &m, uint16_t id) {
  return id < m.names.size() && !m.names[id].empty() ? m.names[id].c_str() : nullptr;
}

uint16_t protocol_id(const Module &m, const char *name) {
  if (name == nullptr) return 0;
  // The search starts at 1, so "Unknown" never matches, and an unknown name gives 0 either way.
  for (size_t id = 1; id < m.names.size(); id++)
    if (!m.names[id].empty() && strcasecmp(m.names[id].c_str(), name) == 0) return static_cast<uint16_t>(id);
  return 0;
}

// Every rule is tried against dport before any is tried against sport. For example, a client
// packet from 40000 to 80 matches on dport, and the reply from 80 to 40000 matches on sport.
uint16_t protocol_by_port(const Module &, const std::vector<PortRule> &rules, uint8_t l4, uint16_t sport,
                          uint16_t dport) {
  // The server's port decides: the destination's first, then the source's (a reply).
  for (uint16_t port : {dport, sport})
    for (const PortRule &r : rules)
      if (r.l4 == l4 && r.port == port) return r.id;
  return 0;
}

uint16_t guess_by_ports(const Module &m, uint8_t l4, uint16_t sport, uint16_t dport) {
  // Loaded port rules live in detect_ports, so they win over the built-in ports of dissected
  // protocols. For example, a loaded "tcp:80" rule takes over from HTTP's t80.
  uint16_t id = protocol_by_port(m, m.detect_ports, l4, sport, dport);
  return id != 0 ? id : protocol_by_port(m, m.guess_ports, l4, sport, dport);
}

// Maps IP protocol numbers to the built-in ids: ICMP 1, IGMP 2, GRE 47, ESP 50, OSPF 89, ICMPv6
// 58, VRRP 112 and PIM 103.
uint16_t guess_by_ip_protocol(uint8_t protocol) {
  switch (protocol) {
    case 1: return 81;
    case 2: return 82;
    case 47: return 83;
    case 50: return 84;
    case 89: return 85;
    case 58: return 86;
    case 112: return 87;
    case 103: return 88;
    default: return 0;
  }
}

bool host_matches(const std::string &host, const std::string &suffix) {
  if (suffix.empty() || host.size() < suffix.size()) return false;
  size_t at = host.size() - suffix.size();
  if (strcasecmp(host.c_str() + at, suffix.c_str()) != 0) return false;
  return at == 0 || host[at - 1] == '.';
}

// The first matching rule in load order decides.
uint16_t protocol_by_host(const Module &m, const char *host) {
  if (host == nullptr || *host == '\0') return 0;
  for (const HostRule &r : m.hosts)
    if (host_matches(host, r.suffix)) return r.id;
  return 0;
}

uint32_t category_of_host(const Module &m, const char *host) {
  if (host == nullptr || *host == '\0') return 0;
  for (const CategoryRule &r : m.categories)
    if (host_matches(host, r.suffix)) return r.category;
  return 0;
}

// One protocol per line: a name, then its rules "tcp:<port>", "udp:<port>" or "host:<name>",
// separated by blanks. A known name (built in or earlier in the file) gets the rules added.
int load_protocols(Module &m, const char *path) {
  // All edits go to a copy, which replaces the module only when the whole file is accepted, so a
  // bad line leaves no partial rules.
  Module staged = m;
  int rc = for_each_line(path, [&staged](char *line) {
    char *save = nullptr;
    char *name = strtok_r(line, " \t", &save);
    if (name == nullptr || !valid_name(name)) return false;
    // A name that already exists, built in or from an earlier line, keeps its id and gains rules;
    // a new name takes the next free id.
    uint16_t id = protocol_id(staged, name);
    if (id == 0) {
      // This stops before a new id would no longer fit in 16 bits.
      if (staged.names.size() > 0xFFFF) return false;
      id = static_cast<uint16_t>(staged.names.size());
      staged.names.emplace_back(name);
    }
    int rules = 0;
    for (char *rule = strtok_r(nullptr, " \t", &save); rule != nullptr; rule = strtok_r(nullptr, " \t", &save)) {
      uint16_t port = 0;
      if (strncmp(rule, "tcp:", 4) == 0 && parse_port(rule + 4, &port)) {
        // Rules are inserted at the front, so a later line's port overrides an earlier line's port
        // and any built-in one.
        staged.detect_ports.insert(staged.detect_ports.begin(), {kTcp, port, id});
      } else if (strncmp(rule, "udp:", 4) == 0 && parse_port(rule + 4, &port)) {
        staged.detect_ports.insert(staged.detect_ports.begin(), {kUdp, port, id});
      } else if (strncmp(rule, "host:", 5) == 0 && rule[5] != '\0') {
        staged.hosts.push_back({rule + 5, id});
      } else {
        return false;
      }
      rules++;
    }
    // A line with a name but no rules rejects the file.
    return rules > 0;
  });
  if (rc == 0) m = std::move(staged);
  return rc;
}

// One host per line: a host name (matched as a suffix on a label boundary), blanks, a category
// number.
int load_categories(Module &m, const char *path) {
  std::vector<CategoryRule> staged;
  int rc = for_each_line(path, [&staged](char *line) {
    char *save = nullptr;
    char *host = strtok_r(line, " \t", &save);
    char *number = strtok_r(nullptr, " \t", &save);
    // A line must hold exactly two tokens, a host and a number.
    if (host == nullptr || number == nullptr || strtok_r(nullptr, " \t", &save) != nullptr) return false;
    char *end = nullptr;
    unsigned long category = strtoul(number, &end, 10);
    // Any trailing characters, or a value above 32 bits, reject the file.
    if (*end != '\0' || category > 0xFFFFFFFFul) return false;
    staged.push_back({host, static_cast<uint32_t>(category)});
    return true;
  });
  if (rc != 0) return rc;
  // File categories take effect at once, unlike those from lemra_load_hostname_category. The
  // return value is the number of rules added.
  m.categories.insert(m.categories.end(), staged.begin(), staged.end());
  return static_cast<int>(staged.size());
}

}  // namespace lemra_standin

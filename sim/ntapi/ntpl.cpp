// A small NTPL interpreter: macro definitions, stream assignments with the conditions the back end
// writes (port, layer-4 protocol, VLAN encapsulation, address and port macros) and deletion by
// id, plus the matching that routes a frame arriving on a port to the streams that select it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tvx/addr_text.h>
#include <tvx/bytes.h>

#include "standin_state.h"

namespace ntsim {

namespace {

// Strips only spaces and tabs from both ends. An empty or all-blank text gives "", so callers can
// test a trimmed part for emptiness.
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Accepts plain decimal digits only, at most nine, so the value stays below 10^9 and fits uint32_t
// without strtoul overflowing. Signs, spaces, hex and the empty text are refused: "42" gives 42,
// while "1000000000" (ten digits) fails.
bool read_number(const std::string& text, uint32_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
  *out = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

// "XX:XX:...:XX", sixteen hex bytes.
bool read_ipv6_groups(const std::string& text, uint8_t* out) {
  size_t at = 0;
  // Each byte is a two-character group that strtoul must read whole in base 16, followed by one
  // colon for every group but the last. A one-digit group such as "0:" leaves end at byte+1 and
  // fails.
  for (int i = 0; i < 16; i++) {
    if (at + 2 > text.size()) return false;
    char byte[3] = {text[at], text[at + 1], '\0'};
    char* end;
    out[i] = static_cast<uint8_t>(std::strtoul(byte, &end, 16));
    if (end != byte + 2) return false;
    at += 2;
    if (i < 15) {
      if (at >= text.size() || text[at] != ':') return false;
      at++;
    }
  }
  // Any characters left after the sixteenth group make the address invalid.
  return at == text.size();
}

// The field a macro body reads, by its dynamic offset and offset.
bool macro_field(const std::string& body, Condition::Kind* kind) {
  struct Field {
    const char* frame;
    const char* offset;
    Condition::Kind kind;
  };
  // A body is recognised by substrings. It must name a dynamic-offset frame and contain the offset
  // between semicolons, and the first entry whose two substrings both appear wins. For example, a
  // body with "DynOffIPv4Frame" and ";Offset=16;" reads the IPv4 destination.
  static const Field kFields[] = {
      {"DynOffUDPFrame", ";Offset=0;", Condition::kUdpSrc},  {"DynOffUDPFrame", ";Offset=2;", Condition::kUdpDst},
      {"DynOffTCPFrame", ";Offset=0;", Condition::kTcpSrc},  {"DynOffTCPFrame", ";Offset=2;", Condition::kTcpDst},
      {"DynOffIPv4Frame", ";Offset=12;", Condition::kIpv4Src}, {"DynOffIPv4Frame", ";Offset=16;", Condition::kIpv4Dst},
      {"DynOffIPv6Frame", ";Offset=8;", Condition::kIpv6Src},  {"DynOffIPv6Frame", ";Offset=24;", Condition::kIpv6Dst},
  };
  for (const Field& f : kFields)
    if (body.find(f.frame) != std::string::npos && body.find(f.offset) != std::string::npos) {
      *kind = f.kind;
      return true;
    }
  return false;
}

// Splits the term at its first "==" into a trimmed name and value. Port, Layer4Protocol and
// Encapsulation are built in, and any other name must be a macro defined earlier whose body
// macro_field recognises. Every value that does not parse falls through to the shared "invalid
// value" error at the end.
bool read_condition(const State& s, const std::string& term, Condition* out, std::string* error) {
  const size_t equals = term.find("==");
  if (equals == std::string::npos) {
    *error = "expression expected";
    return false;
  }
  const std::string left = trim(term.substr(0, equals)), right = trim(term.substr(equals + 2));
  if (left == "Port") {
    out->kind = Condition::kPort;
    if (read_number(right, &out->number)) return true;
  } else if (left == "Layer4Protocol") {
    out->kind = Condition::kL4Protocol;
    // Only TCP, UDP and ICMP map to protocol numbers (6, 17, 1). Any other name leaves 0 and is
    // refused.
    out->number = right == "TCP" ? 6 : right == "UDP" ? 17 : right == "ICMP" ? 1 : 0;
    if (out->number != 0) return true;
  } else if (left == "Encapsulation") {
    out->kind = Condition::kVlan;
    // Only "VLAN" is accepted, and the condition then just asks whether the frame carries a VLAN
    // tag.
    if (right == "VLAN") return true;
  } else {
    const auto macro = s.macros.find(left);
    if (macro == s.macros.end() || !macro_field(macro->second, &out->kind)) {
      *error = "unknown identifier " + left;
      return false;
    }
    switch (out->kind) {
      case Condition::kIpv4Src:
      case Condition::kIpv4Dst: {
        uint32_t address;
        if (right.size() > 2 && right.front() == '[' && right.back() == ']' &&
            tvx::ipv4_from_text(right.substr(1, right.size() - 2).c_str(), &address)) {
          tvx::store_be32(out->address, address);
          return true;
        }
        break;
      }
      case Condition::kIpv6Src:
      case Condition::kIpv6Dst:
        if (right.size() > 2 && right.front() == '[' && right.back() == ']' &&
            read_ipv6_groups(right.substr(1, right.size() - 2), out->address))
          return true;
        break;
      default:
        // Layer-4 port macros take a decimal number no greater than 65535.
        if (read_number(right, &out->number) && out->number <= 0xffff) return true;
    }
  }
  *error = "invalid value " + right + " for " + left;
  return false;
}

// Writes the message into the first error-text line, truncated by snprintf to fit, and returns the
// syntax-error status, which run_ntpl then logs.
int fail(NtNtplInfo_t* info, const std::string& error) {
  std::snprintf(info->error_text[0], sizeof info->error_text[0], "%s", error.c_str());
  return static_cast<int>(NT_ERROR_NTPL_SYNTAX);
}

// Expects DefineMacro("name","body"). For DefineMacro("m","b") the separator is found at 14, so
// the name is the text from 13 to 14 ("m"), and the body runs from 17 up to the closing quote and
// parenthesis ("b"). The size check keeps the body's length from going negative.
int define_macro(State& s, const std::string& command, NtNtplInfo_t* info) {
  // DefineMacro("name","body")
  const std::string open = "DefineMacro(\"";
  const size_t name_end = command.find("\",\"", open.size());
  if (name_end == std::string::npos || command.size() < name_end + 5 ||
      command.compare(command.size() - 2, 2, "\")") != 0)
    return fail(info, "malformed macro definition");
  const std::string name = command.substr(open.size(), name_end - open.size());
  const std::string body = command.substr(name_end + 3, command.size() - 2 - (name_end + 3));
  // A second definition of a name is refused with the exists status, and the first body stays.
  if (s.macros.count(name) != 0) {
    std::snprintf(info->error_text[0], sizeof info->error_text[0], "macro %s already defined", name.c_str());
    return static_cast<int>(NT_STATUS_NTPL_EXISTS);
  }
  s.macros[name] = body;
  return NT_SUCCESS;
}

// Takes "Delete", only blanks, then "=" and a decimal id, as in "Delete = 3"; substr(6) skips the
// word already matched by run_ntpl. Only the first assignment with that id is removed, and an
// unknown id returns the syntax status with a message.
int delete_assignment(State& s, const std::string& command, NtNtplInfo_t* info) {
  const size_t equals = command.find('=');
  uint32_t id;
  if (equals == std::string::npos || trim(command.substr(6, equals - 6)) != "" ||
      !read_number(trim(command.substr(equals + 1)), &id))
    return fail(info, "malformed delete");
  for (auto it = s.assignments.begin(); it != s.assignments.end(); ++it)
    if (it->id == id) {
      s.assignments.erase(it);
      return NT_SUCCESS;
    }
  return fail(info, "no object with id " + std::to_string(id));
}

// Reads the stream id between "StreamId" and the first ']', then requires '=' after the bracket.
// Parentheses are dropped, not parsed, so every term is ANDed whatever the grouping. For example,
// "Assign[StreamId=2] = Port == 1 AND Layer4Protocol == UDP" gives stream 2 with conditions port 1
// and protocol 17.
int assign(State& s, const std::string& command, NtNtplInfo_t* info) {
  // Assign[StreamId=<n>] = <condition> AND <condition> ...
  const size_t key = command.find("StreamId");
  const size_t close = command.find(']');
  if (key == std::string::npos || close == std::string::npos || close < key) return fail(info, "malformed assignment");
  const std::string inside = command.substr(key + 8, close - key - 8);
  const size_t equals = inside.find('=');
  Assignment a{};
  if (equals == std::string::npos || trim(inside.substr(0, equals)) != "" ||
      !read_number(trim(inside.substr(equals + 1)), &a.stream) || a.stream >= NT_MAX_STREAMS)
    return fail(info, "invalid stream id");
  const std::string rest = trim(command.substr(close + 1));
  if (rest.empty() || rest[0] != '=') return fail(info, "'=' expected");
  std::string expression;
  for (char c : rest.substr(1))
    if (c != '(' && c != ')') expression += c;
  // Terms are split on exactly " AND ". An empty term, such as one from a trailing AND, fails the
  // whole command, and nothing is stored because the assignment is added only after every term
  // parses.
  size_t at = 0;
  for (;;) {
    const size_t next = expression.find(" AND ", at);
    const std::string term = trim(expression.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (term.empty()) return fail(info, "expression expected");
    Condition condition;
    std::string error;
    if (!read_condition(s, term, &condition, &error)) return fail(info, error);
    a.conditions.push_back(condition);
    if (next == std::string::npos) break;
    at = next + 5;
  }
  // Ids come from a counter that starts at 1 and advances only on success. On failure ntpl_id
  // stays 0, which tells run_ntpl to leave out the " id" suffix.
  a.id = s.next_ntpl_id++;
  info->ntpl_id = a.id;
  s.assignments.push_back(a);
  return NT_SUCCESS;
}

// The parts of a frame the conditions look at.
struct FrameView {
  bool vlan = false;
  int ip_version = 0;
  uint8_t protocol = 0;
  const uint8_t* src = nullptr;
  const uint8_t* dst = nullptr;
  bool have_ports = false;
  uint16_t sport = 0, dport = 0;
};

// Reads the Ethernet type, following one 802.1Q tag (0x8100 moves layer 3 from 14 to 18), then the
// fixed IPv4 or IPv6 header if the frame is long enough for it. The IPv4 layer-4 offset comes from
// the header length field: IHL 5 gives 14 + 20 = 34. For IPv6 the next-header byte is taken as the
// protocol. Fields the frame is too short for keep their defaults.
FrameView view(const uint8_t* frame, uint32_t length) {
  FrameView v;
  if (length < 14) return v;
  uint32_t l3 = 14;
  uint16_t type = tvx::load_be16(frame + 12);
  if (type == 0x8100 && length >= 18) {
    v.vlan = true;
    type = tvx::load_be16(frame + 16);
    l3 = 18;
  }
  uint32_t l4 = 0;
  if (type == 0x0800 && length >= l3 + 20) {
    v.ip_version = 4;
    v.protocol = frame[l3 + 9];
    v.src = frame + l3 + 12;
    v.dst = frame + l3 + 16;
    l4 = l3 + (frame[l3] & 0x0f) * 4u;
  } else if (type == 0x86DD && length >= l3 + 40) {
    v.ip_version = 6;
    v.protocol = frame[l3 + 6];
    v.src = frame + l3 + 8;
    v.dst = frame + l3 + 24;
    l4 = l3 + 40;
  }
  if ((v.protocol == 6 || v.protocol == 17) && l4 != 0 && length >= l4 + 4) {
    v.have_ports = true;
    v.sport = tvx::load_be16(frame + l4);
    v.dport = tvx::load_be16(frame + l4 + 2);
  }
  return v;
}

// Port conditions compare the arrival port, not frame contents. Address cases check the IP version
// first, so src and dst are set before memcmp reads them.
bool holds(const Condition& c, uint32_t port, const FrameView& v) {
  switch (c.kind) {
    case Condition::kPort: return port == c.number;
    case Condition::kL4Protocol: return v.protocol == c.number;
    case Condition::kVlan: return v.vlan;
    case Condition::kTcpSrc: return v.protocol == 6 && v.have_ports && v.sport == c.number;
    case Condition::kTcpDst: return v.protocol == 6 && v.have_ports && v.dport == c.number;
    case Condition::kUdpSrc: return v.protocol == 17 && v.have_ports && v.sport == c.number;
    case Condition::kUdpDst: return v.protocol == 17 && v.have_ports && v.dport == c.number;
    case Condition::kIpv4Src: return v.ip_version == 4 && std::memcmp(v.src, c.address, 4) == 0;
    case Condition::kIpv4Dst: return v.ip_version == 4 && std::memcmp(v.dst, c.address, 4) == 0;
    case Condition::kIpv6Src: return v.ip_version == 6 && std::memcmp(v.src, c.address, 16) == 0;
    case Condition::kIpv6Dst: return v.ip_version == 6 && std::memcmp(v.dst, c.address, 16) == 0;
  }
  return false;
}

}  // namespace

// Clears info so the id and error text start empty. A null command becomes the empty text and
// lands on "unknown command".
int run_ntpl(State& s, const char* command, NtNtplInfo_t* info) {
  *info = NtNtplInfo_t{};
  const std::string text = trim(command != nullptr ? command : "");
  int status;
  // rfind with position 0 is a prefix test.
  if (text.rfind("DefineMacro(", 0) == 0)
    status = define_macro(s, text, info);
  else if (text.rfind("Delete", 0) == 0)
    status = delete_assignment(s, text, info);
  else if (text.rfind("Assign[", 0) == 0)
    status = assign(s, text, info);
  else
    status = fail(info, "unknown command");
  // Every command, failed or unknown, is logged as "<trimmed command> -> 0x<status in eight hex
  // digits>", with " id <n>" added only when an assignment was made.
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, " -> 0x%08X", static_cast<unsigned>(status));
  std::string entry = text + suffix;
  if (info->ntpl_id != 0) entry += " id " + std::to_string(info->ntpl_id);
  s.ntpl_log.push_back(entry);
  return status;
}

bool selects(const Assignment& assignment, uint32_t port, const uint8_t* frame, uint32_t length) {
  // The frame is parsed once per assignment, and one failing condition is enough to reject it.
  const FrameView v = view(frame, length);
  for (const Condition& c : assignment.conditions)
    if (!holds(c, port, v)) return false;
  return true;
}

}  // namespace ntsim

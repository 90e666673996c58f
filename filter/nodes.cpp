// Node constructors called by the grammar, with every check on what a primitive may combine.
// A failed check counts an error (the parse then yields NULL) and the node is still returned, so
// that the grammar goes on and owns a node on every path.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "fexa_internal.h"

namespace {

// Zeroed allocation, so every field a constructor leaves unset reads as zero (no MAC, no address,
// no port, not negated). An allocation failure is also counted as a syntax error, so the parse
// fails rather than building a partial tree.
fexa_node_t *new_node(int type) {
  auto *node = static_cast<fexa_node_t *>(fexa::allocate_zeroed(sizeof(fexa_node_t)));
  if (node == nullptr) {
    std::fputs("Error in memory allocation\n", stderr);
    fexa_syntax_error("Error in memory allocation\n");
    return nullptr;
  }
  node->type = type;
  return node;
}

// Returns NULL only when the allocation fails; callers test for that before they write the
// primitive's fields.
fexa_node_t *new_primitive(fexa_qualifiers_t q) {
  fexa_node_t *node = new_node(FEXA_NODE_PRIMITIVE);
  if (node != nullptr) node->qualifiers = q;
  return node;
}

// Fills the outer qualifiers with the "any" header and direction, leaving only the protocol and
// the kind of address to the caller.
fexa_qualifiers_t primitive_qualifiers(uint8_t protocol, uint8_t address) {
  return fexa_qualifiers_t{FEXA_HEADER_ANY, protocol, FEXA_DIRECTION_ANY, address};
}

// The top `bits` bits of a 32-bit word.
uint32_t top_bits(int bits) { return bits <= 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~0u << (32 - bits); }

// A dotted text with its groups moved to the top of the word ("10.1" is 10.1.0.0); `bits`
// receives how many of the top bits the text gave. A group above 255 is refused.
uint32_t left_aligned(const char *text, int *bits) {
  // Example: "10.1" packs to 0x0A01 with 16 bits, and the shift below turns it into 0x0A010000.
  uint32_t value = 0;
  *bits = fexa::atoin(text, &value);
  // On an invalid text the result is address 0 with 32 bits, so callers get a /32 mask and go on
  // building a node while the error is already counted.
  if (*bits < 0) {
    fexa_syntax_error("invalid IPv4 address %s", text);
    *bits = 32;
    return 0;
  }
  return *bits >= 32 ? value : value << (32 - *bits);
}

// "low-high": two decimal numbers joined by one dash, nothing else.
bool read_range(const char *text, uint32_t *low, uint32_t *high) {
  // `bound` first points at `low` and moves to `high` at the one dash, so the same digit loop
  // fills both numbers.
  uint32_t *bound = low;
  *low = *high = 0;
  bool digits = false;
  for (const char *p = text;; p++) {
    if (*p >= '0' && *p <= '9') {
      // Once a bound passes 0xFFFFF, later digits are dropped. The value stays above any port and
      // can reach at most 10485759, so it cannot wrap.
      if (*bound <= 0xFFFFF) *bound = *bound * 10 + uint32_t(*p - '0');  // stays beyond any port
      digits = true;
    } else if (*p == '-' && bound == low && digits) {
      bound = high;
      digits = false;
    } else {
      // Accepts only a terminator reached after digits of the high bound: "80" (no dash), "80-"
      // (no high digits) and "-80" (no low digits) all fail.
      return *p == '\0' && bound == high && digits;
    }
  }
}

// A device name or an out-of-range id is counted as an error but still gives a node. The id is cut
// to 16 bits and stored in the device or interface field, depending on `address`.
fexa_node_t *id_node(int32_t id, const char *name, uint8_t address) {
  if (name != nullptr) fexa_syntax_error("Device name not supported '%s'\n", name);
  if (id < 0 || id > 0xFFFF) fexa_syntax_error("device or interface %d out of range", id);
  fexa_node_t *node = new_primitive(primitive_qualifiers(FEXA_PROTOCOL_ANY, address));
  if (node == nullptr) return nullptr;
  if (address == FEXA_ADDRESS_DEVICE)
    node->device_id = uint16_t(id);
  else
    node->interface_id = uint16_t(id);
  return node;
}

// A VLAN or MPLS primitive, with its id or label when `number` is not negative.
fexa_node_t *tag_node(uint8_t address, int32_t number, const char *what, uint8_t fexa_node_t::*defined,
                      uint16_t fexa_node_t::*value) {
  // A negative `number` means "any id" and leaves the defined flag at zero. A number above 0xFFFF
  // is reported and then stored cut to 16 bits.
  if (number > 0xFFFF) fexa_syntax_error("%s %d out of range", what, number);
  fexa_node_t *node = new_primitive(primitive_qualifiers(FEXA_PROTOCOL_LINK, address));
  if (node != nullptr && number >= 0) {
    // The member pointers pick the VLAN or the MPLS pair of fields, so one body serves both.
    node->*defined = 1;
    node->*value = uint16_t(number);
  }
  return node;
}

}  // namespace

namespace fexa {

// Reads dot-separated decimal groups into one word, the last group in the low byte, and returns 8
// bits per group. It returns -1 when a group exceeds 255 or there are more than four groups.
// Example: "192.168" gives 0xC0A8 and 16.
int atoin(const char *text, uint32_t *value) {
  uint32_t packed = 0;
  int bits = 0;
  bool valid = true;
  for (const char *p = text;;) {
    uint32_t group = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      group = group * 10 + uint32_t(*p - '0');
      if (group > 255) {
        valid = false;
        // Clamping keeps `group * 10` from overflowing on a long run of digits; the error is
        // already recorded in `valid`.
        group = 255;  // keeps accumulating within bounds however many digits follow
      }
    }
    packed = packed << 8 | group;
    bits += 8;
    // Reading stops at the first character that is neither a digit nor a dot.
    if (*p != '.') break;
    p++;
  }
  *value = packed;
  return valid && bits <= 32 ? bits : -1;
}

// Numeric text only: a host name never reaches here, and numeric text must not start a lookup.
static struct addrinfo *nametoaddrinfo(const char *text) {
  // AI_NUMERICHOST keeps getaddrinfo from doing any name lookup. AF_UNSPEC lets IPv4 text succeed
  // too; the caller refuses it by family.
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *result = nullptr;
  // Any getaddrinfo failure becomes NULL, which the caller reports as an invalid address.
  if (getaddrinfo(text, nullptr, &hints, &result) != 0) return nullptr;
  return result;
}

}  // namespace fexa

extern "C" {

fexa_node_t *fexa_create_empty_node(void) { return new_node(FEXA_NODE_EMPTY); }

// When allocation fails, both subtrees are purged here because no node will own them. The grammar
// then gets NULL and no child leaks.
static fexa_node_t *binary_node(int type, fexa_node_t *left, fexa_node_t *right) {
  fexa_node_t *node = new_node(type);
  if (node == nullptr) {
    fexa::node_purge(left);
    fexa::node_purge(right);
    return nullptr;
  }
  node->l = left;
  node->r = right;
  return node;
}

fexa_node_t *fexa_create_and(fexa_node_t *left, fexa_node_t *right) { return binary_node(FEXA_NODE_AND, left, right); }

fexa_node_t *fexa_create_or(fexa_node_t *left, fexa_node_t *right) { return binary_node(FEXA_NODE_OR, left, right); }

fexa_node_t *fexa_create_not(fexa_node_t *node) {
  // Toggling rather than setting makes "not not a" cancel out to a plain primitive.
  if (node != nullptr) node->not_rule = node->not_rule ? 0 : 1;
  return node;
}

fexa_node_t *fexa_create_portrange_node(const char *range, fexa_qualifiers_t q) {
  // Ports exist only under the transport protocols or no protocol qualifier; anything else is
  // counted as an error.
  if (q.protocol != FEXA_PROTOCOL_ANY && q.protocol != FEXA_PROTOCOL_SCTP && q.protocol != FEXA_PROTOCOL_TCP &&
      q.protocol != FEXA_PROTOCOL_UDP)
    fexa_syntax_error("illegal qualifier of 'portrange'");
  uint32_t low = 0, high = 0;
  if (!read_range(range, &low, &high)) {
    fexa_syntax_error("illegal 'portrange' value");
  } else if (low > 0xFFFF || high > 0xFFFF) {
    fexa_syntax_error("portrange %s out of range", range);
  } else if (low > high) {
    // "2000-1000" names the same ports as "1000-2000"; kept reversed it would match nothing.
    uint32_t swap = low;
    low = high;
    high = swap;
  }
  // The node is built even after an error, so the grammar always owns a node.
  fexa_node_t *node = new_primitive(q);
  if (node == nullptr) return nullptr;
  // Stored in network order; the program builder reads them back with ntohs.
  node->port_from = htons(uint16_t(low));
  node->port_to = htons(uint16_t(high));
  return node;
}

fexa_node_t *fexa_create_eth_node(const uint8_t *mac, fexa_qualifiers_t q) {
  // A bare MAC defaults to the link protocol, so "host 00:11:22:33:44:55" passes the check below.
  if (q.protocol == FEXA_PROTOCOL_ANY) q.protocol = FEXA_PROTOCOL_LINK;
  // A MAC under another protocol ("ip host 00:11:22:33:44:55") or read as a port or protocol
  // would become a primitive on fields the address never filled, matching everything.
  if (q.protocol != FEXA_PROTOCOL_LINK) fexa_syntax_error("eth address applied to unsupported protocol");
  // Only address qualifiers up to "net" take a MAC; later ones such as ports or protocols are
  // refused.
  if (q.address > FEXA_ADDRESS_NET) fexa_syntax_error("eth address applied to unsupported qualifier");
  if (q.direction > FEXA_DIRECTION_SRC_AND_DST) fexa_syntax_error("eth address applied to unsupported direction");
  fexa_node_t *node = new_primitive(q);
  // Copies as many bytes as the node's MAC field holds, so `mac` must point at that many.
  if (node != nullptr) std::memcpy(node->mac, mac, sizeof node->mac);
  return node;
}

// Takes `ip` and `mask` in host order and stores both in network order.
fexa_node_t *__fexa_create_net_node(uint32_t ip, uint32_t mask, fexa_qualifiers_t q) {
  if (q.direction > FEXA_DIRECTION_SRC_AND_DST) fexa_syntax_error("host or net applied to unsupported direction");
  // An IPv4 address under "ether" or "ip6" would be compared as a MAC or an IPv6 address it
  // never filled, and match every such packet.
  if (q.protocol == FEXA_PROTOCOL_LINK || q.protocol == FEXA_PROTOCOL_IP6)
    fexa_syntax_error("IPv4 address applied to unsupported protocol");
  fexa_node_t *node = new_primitive(q);
  if (node == nullptr) return nullptr;
  node->ip = htonl(ip);
  node->mask = htonl(mask);
  return node;
}

fexa_node_t *fexa_create_host_node(const char *text, fexa_qualifiers_t q) {
  if (q.address > FEXA_ADDRESS_NET) fexa_syntax_error("ip syntax for host and network only");
  int bits = 0;
  // Example: "10.1" gives value 0x0A010000 and 16 bits, so the mask is 0xFFFF0000. A full
  // four-group address gets a /32 mask.
  uint32_t value = left_aligned(text, &bits);
  return __fexa_create_net_node(value, top_bits(bits), q);
}

fexa_node_t *fexa_create_net_node(const char *text, const char *mask_text, int prefix_len, fexa_qualifiers_t q) {
  if (q.address != FEXA_ADDRESS_NET) fexa_syntax_error("mask syntax for networks only");
  if (q.protocol != FEXA_PROTOCOL_ANY && q.protocol != FEXA_PROTOCOL_IP)
    fexa_syntax_error("net mask applied to unsupported protocol");
  int bits = 0;
  uint32_t value = left_aligned(text, &bits);
  // The all-ones mask stays when the prefix length is out of range, after the error is counted.
  uint32_t mask = 0xFFFFFFFFu;
  if (mask_text != nullptr) {
    int mask_bits = 0;
    // The mask text is left-aligned the same way, so "255.255" reads as 0xFFFF0000.
    mask = left_aligned(mask_text, &mask_bits);
    if ((value & ~mask) != 0) fexa_syntax_error("non-network bits set in \"%s mask %s\"", text, mask_text);
  } else if (prefix_len < 0 || prefix_len > 32) {
    fexa_syntax_error("mask length must be <= 32");
  } else {
    mask = top_bits(prefix_len);
    if ((value & ~mask) != 0) fexa_syntax_error("non-network bits set in \"%s/%d\"", text, prefix_len);
  }
  return __fexa_create_net_node(value, mask, q);
}

fexa_node_t *fexa_create_net6_node(const char *text, int prefix_len, fexa_qualifiers_t q) {
  // Stays all zero when the text does not parse, so the node is still built.
  uint8_t address[16] = {};
  struct addrinfo *found = fexa::nametoaddrinfo(text);
  if (found == nullptr) {
    fexa_syntax_error("invalid ip6 address %s", text);
  } else {
    if (found->ai_next != nullptr) fexa_syntax_error("%s resolved to multiple address", text);
    // Only an IPv6 result is copied; numeric IPv4 text parses but falls to the error branch.
    if (found->ai_family == AF_INET6)
      std::memcpy(address, &reinterpret_cast<const sockaddr_in6 *>(found->ai_addr)->sin6_addr, sizeof address);
    else
      fexa_syntax_error("invalid ip6 address %s", text);
    freeaddrinfo(found);
  }

  uint8_t mask[16] = {};
  if (prefix_len < 0 || prefix_len > 128) {
    fexa_syntax_error("mask length must be <= %u", 128u);
  } else {
    // Sets mask bits from the most significant bit of byte 0 onward. Example: prefix 20 gives ff
    // ff f0 followed by zero bytes.
    for (int bit = 0; bit < prefix_len; bit++) mask[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    for (int i = 0; i < 16; i++)
      if ((address[i] & ~mask[i]) != 0) {
        fexa_syntax_error("non-network bits set in \"%s/%d\"", text, prefix_len);
        // Stops at the first byte with host bits, so one bad address is reported once.
        break;
      }
  }

  // A host or unqualified IPv6 address must be a full /128. Any shorter prefix needs "net".
  if ((q.address == FEXA_ADDRESS_DEFAULT || q.address == FEXA_ADDRESS_HOST) && prefix_len != 128) {
    fexa_syntax_error("mask syntax for networks only");
  } else if (q.address > FEXA_ADDRESS_NET) {
    fexa_syntax_error("invalid qualifier against IPv6 address");
    // Returns an empty node instead of a primitive, since no address field of the node fits this
    // qualifier.
    return new_node(FEXA_NODE_EMPTY);
  }
  // A bare IPv6 address is given the IPv6 protocol, so that it never stays "any".
  if (q.protocol == FEXA_PROTOCOL_ANY)
    q.protocol = FEXA_PROTOCOL_IP6;
  else if (q.protocol != FEXA_PROTOCOL_IP6)
    fexa_syntax_error("invalid proto modifies applied to ipv6");

  fexa_node_t *node = new_primitive(q);
  if (node == nullptr) return nullptr;
  std::memcpy(node->ip6, address, sizeof node->ip6);
  std::memcpy(node->mask6, mask, sizeof node->mask6);
  // The direction check comes after the node is filled; the error is counted either way.
  if (q.direction > FEXA_DIRECTION_SRC_AND_DST) fexa_syntax_error("net mask applied to unsupported direction");
  return node;
}

fexa_node_t *fexa_create_n_node(int32_t number, fexa_qualifiers_t q) {
  // A negative number is read as its 32-bit pattern, so it falls outside every port and protocol
  // range below.
  uint32_t value = uint32_t(number);
  switch (q.address) {
    case FEXA_ADDRESS_DEFAULT:
    case FEXA_ADDRESS_HOST:
      return __fexa_create_net_node(value, 0xFFFFFFFFu, q);
    case FEXA_ADDRESS_NET: {
      uint32_t mask = 0xFFFFFFFFu;
      if (value != 0)
        while ((value & 0xFF000000u) == 0) {  // 10 is 10.0.0.0/8, 2560 is 10.0.0.0/16
          value <<= 8;
          mask <<= 8;
        }
      return __fexa_create_net_node(value, mask, q);
    }
    case FEXA_ADDRESS_PORT:
    case FEXA_ADDRESS_PORTRANGE: {
      if (q.protocol != FEXA_PROTOCOL_ANY && q.protocol != FEXA_PROTOCOL_SCTP && q.protocol != FEXA_PROTOCOL_TCP &&
          q.protocol != FEXA_PROTOCOL_UDP)
        fexa_syntax_error("illegal qualifier of 'port'");
      if (value > 0xFFFF) fexa_syntax_error("port %u out of range", value);
      fexa_node_t *node = new_primitive(q);
      if (node == nullptr) return nullptr;
      // A single port is stored as a range whose two ends are equal, so matching treats "port" and
      // "portrange" alike.
      node->port_from = node->port_to = htons(uint16_t(value));
      return node;
    }
    case FEXA_ADDRESS_PROTOCOL: {
      // An EtherType under "ether", an IP protocol number everywhere else.
      uint32_t max = q.protocol == FEXA_PROTOCOL_LINK ? 0xFFFF : 0xFF;
      if (value > max) fexa_syntax_error("protocol %u out of range", value);
      fexa_node_t *node = new_primitive(q);
      if (node != nullptr) node->protocol = uint16_t(value);
      return node;
    }
    default:
      fexa_syntax_error("unexpected number for the specified address qualifier");
      // An empty node keeps the grammar supplied when the qualifier cannot take a number.
      return new_node(FEXA_NODE_EMPTY);
  }
}

fexa_node_t *fexa_create_protocol_node(int protocol_code) {
  uint8_t qualifier = FEXA_PROTOCOL_ANY;
  uint16_t protocol = 0;
  // IPv4 and IPv6 become EtherTypes under the link protocol; SCTP, TCP, UDP and ICMP become IP
  // protocol numbers under IP. An unknown code gives protocol 0 with no protocol qualifier.
  switch (protocol_code) {
    case FEXA_PROTOCOL_IP: qualifier = FEXA_PROTOCOL_LINK, protocol = 0x0800; break;
    case FEXA_PROTOCOL_IP6: qualifier = FEXA_PROTOCOL_LINK, protocol = 0x86DD; break;
    case FEXA_PROTOCOL_SCTP: qualifier = FEXA_PROTOCOL_IP, protocol = 132; break;
    case FEXA_PROTOCOL_TCP: qualifier = FEXA_PROTOCOL_IP, protocol = 6; break;
    case FEXA_PROTOCOL_UDP: qualifier = FEXA_PROTOCOL_IP, protocol = 17; break;
    case FEXA_PROTOCOL_ICMP: qualifier = FEXA_PROTOCOL_IP, protocol = 1; break;
    default: fexa_syntax_error("Unexpected protocol\n"); break;
  }
  fexa_node_t *node = new_primitive(primitive_qualifiers(qualifier, FEXA_ADDRESS_PROTOCOL));
  if (node != nullptr) node->protocol = protocol;
  return node;
}

fexa_node_t *fexa_create_relation_node(int relop, int protocol_code, uint16_t offset, uint8_t mask, uint8_t value) {
  fexa_node_t *node = fexa_create_protocol_node(protocol_code);
  if (node == nullptr) return nullptr;
  // The protocol node is reused with its address kind changed. `byte_match.protocol` keeps the
  // caller's protocol code, not the number mapped from it.
  node->qualifiers.address = FEXA_ADDRESS_RELATION;
  node->byte_match.protocol = uint16_t(protocol_code);
  node->byte_match.offset = offset;
  node->byte_match.mask = mask;
  node->byte_match.relop = uint8_t(relop);
  node->byte_match.value = value;
  return node;
}

fexa_node_t *fexa_create_vlan_node(int32_t id) {
  // A negative id asks for any VLAN; the MPLS form below treats a negative label the same way.
  return tag_node(FEXA_ADDRESS_VLAN, id, "vlan id", &fexa_node_t::vlan_id_defined, &fexa_node_t::vlan_id);
}

fexa_node_t *fexa_create_mpls_node(int32_t label) {
  return tag_node(FEXA_ADDRESS_MPLS, label, "mpls label", &fexa_node_t::mpls_label_defined, &fexa_node_t::mpls_label);
}

fexa_node_t *fexa_create_gtp_node(void) {
  return new_primitive(primitive_qualifiers(FEXA_PROTOCOL_GTP, FEXA_ADDRESS_DEFAULT));
}

fexa_node_t *fexa_create_locality_node(int address_code, fexa_qualifiers_t q) {
  // Only the direction is taken from `q`: the protocol is always IP and the address kind is the
  // given code.
  return new_primitive(fexa_qualifiers_t{FEXA_HEADER_ANY, FEXA_PROTOCOL_IP, q.direction, uint8_t(address_code)});
}

fexa_node_t *fexa_create_l7_node(int32_t id, const char *name) {
  if (name != nullptr) {
    // The resolver is the one passed to fexa_parse, and it is only set while that parse holds its
    // lock.
    fexa_l7_name_resolver resolve = fexa::l7_resolver();
    if (resolve == nullptr) {
      fexa_syntax_error("l7proto with protocol name not supported (Fexa library compiled without Lemra support)\n");
      // With no resolver the error is counted and the id falls back to 0.
      id = 0;
    } else {
      id = resolve(name);
      if (id < 0) id = 0;  // an unknown name selects the unknown protocol
    }
  }
  // A resolved or numeric id outside 16 bits is reported, then stored cut to 16 bits.
  if (id < 0 || id > 0xFFFF) fexa_syntax_error("l7proto %d out of range", id);
  fexa_node_t *node = new_primitive(primitive_qualifiers(FEXA_PROTOCOL_ANY, FEXA_ADDRESS_L7PROTO));
  if (node != nullptr) node->l7protocol = uint16_t(id);
  return node;
}

fexa_node_t *fexa_create_device_node(int32_t id, const char *name) { return id_node(id, name, FEXA_ADDRESS_DEVICE); }

fexa_node_t *fexa_create_interface_node(int32_t id, const char *name) {
  return id_node(id, name, FEXA_ADDRESS_INTERFACE);
}

static fexa_node_t *custom_node(const char *key, const char *value) {
  fexa_node_t *node = new_primitive(primitive_qualifiers(FEXA_PROTOCOL_ANY, FEXA_ADDRESS_CUSTOM));
  if (node == nullptr) return nullptr;
  if (key != nullptr) node->custom_key = fexa::duplicate_text(key);
  if (value != nullptr) node->custom_value = fexa::duplicate_text(value);
  // A failed copy counts an error, but the node is kept with that field NULL, so the grammar still
  // owns it.
  if ((key != nullptr && node->custom_key == nullptr) || (value != nullptr && node->custom_value == nullptr)) {
    std::fputs("Error in memory allocation\n", stderr);
    fexa_syntax_error("Error in memory allocation\n");
  }
  return node;
}

fexa_node_t *fexa_create_custom_node(const char *key, const char *value) { return custom_node(key, value); }

fexa_node_t *fexa_create_custom_node_int(const char *key, int32_t number) {
  // 16 bytes hold any int32 in decimal, the longest being "-2147483648" plus its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", number);
  return custom_node(key, text);
}

}  // extern "C"

/*
 * The filter-language library's public interface: parsed filter trees, their nodes, and software
 * matching of one packet description against a tree.
 *
 * A tree comes from fexa_parse (or tree_clone) and is released with fexa_free. Parsing takes one
 * process-wide lock; matching takes none and allocates nothing, so one tree may be matched from
 * several threads at once.
 */
#ifndef FEXA_H
#define FEXA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define FEXA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define FEXA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- qualifier and node codes ---------------------------------------------------------- */

/* Header, protocol and direction of a symbol that inherits no qualifiers. */
#define FEXA_QUALIFIER_UNDEFINED 255

typedef enum {
  FEXA_NODE_EMPTY = 0, /* matches everything */
  FEXA_NODE_PRIMITIVE = 1,
  FEXA_NODE_AND = 2,
  FEXA_NODE_OR = 3
} fexa_node_type;

typedef enum {
  FEXA_HEADER_ANY = 0,
  FEXA_HEADER_OUTER = 1,
  FEXA_HEADER_INNER = 2
} fexa_header_qualifier;

typedef enum {
  FEXA_PROTOCOL_ANY = 0,
  FEXA_PROTOCOL_LINK = 1,
  FEXA_PROTOCOL_IP = 2,
  FEXA_PROTOCOL_SCTP = 3,
  FEXA_PROTOCOL_TCP = 4,
  FEXA_PROTOCOL_UDP = 5,
  FEXA_PROTOCOL_IP6 = 6,
  FEXA_PROTOCOL_GTP = 7,
  FEXA_PROTOCOL_ICMP = 8
} fexa_protocol_qualifier;

typedef enum {
  FEXA_DIRECTION_ANY = 0,
  FEXA_DIRECTION_SRC = 1,
  FEXA_DIRECTION_DST = 2,
  FEXA_DIRECTION_SRC_OR_DST = 3,
  FEXA_DIRECTION_SRC_AND_DST = 4
} fexa_direction_qualifier;

typedef enum {
  FEXA_ADDRESS_DEFAULT = 0,
  FEXA_ADDRESS_HOST = 1,
  FEXA_ADDRESS_NET = 2,
  FEXA_ADDRESS_PORT = 3,
  FEXA_ADDRESS_PROTOCOL = 5,
  FEXA_ADDRESS_PORTRANGE = 7,
  FEXA_ADDRESS_VLAN = 8,
  FEXA_ADDRESS_MPLS = 9,
  FEXA_ADDRESS_L7PROTO = 10,
  FEXA_ADDRESS_RELATION = 11,
  FEXA_ADDRESS_CUSTOM = 12,
  FEXA_ADDRESS_LOCAL = 13,
  FEXA_ADDRESS_REMOTE = 14,
  FEXA_ADDRESS_DEVICE = 15,
  FEXA_ADDRESS_INTERFACE = 16
} fexa_address_qualifier;

typedef enum {
  FEXA_RELOP_EQ = 0,
  FEXA_RELOP_NE = 1,
  FEXA_RELOP_LT = 2,
  FEXA_RELOP_GT = 3,
  FEXA_RELOP_LE = 4,
  FEXA_RELOP_GE = 5
} fexa_relop;

/* ---- trees ------------------------------------------------------------------------------- */

typedef struct {
  uint8_t header;    /* fexa_header_qualifier */
  uint8_t protocol;  /* fexa_protocol_qualifier */
  uint8_t direction; /* fexa_direction_qualifier */
  uint8_t address;   /* fexa_address_qualifier */
} fexa_qualifiers_t;
FEXA_STATIC_ASSERT(sizeof(fexa_qualifiers_t) == 4, "qualifiers are four bytes");

/* One node: a primitive (one condition on one packet attribute), an AND or OR of two children,
 * or the empty node. Any node may be negated. Multi-byte addresses and ports are in network
 * order, VLAN ids, MPLS labels and protocols in host order. */
typedef struct fexa_node {
  int type;  /* fexa_node_type */
  int level; /* nesting level written by the rule constraint check */
  fexa_qualifiers_t qualifiers;
  uint8_t not_rule;
  uint16_t device_id;
  uint16_t interface_id;
  uint8_t vlan_id_defined;
  uint8_t mpls_label_defined;
  uint16_t vlan_id;
  uint16_t mpls_label;
  uint8_t mac[6];
  uint8_t ip6[16];
  uint8_t mask6[16];
  uint32_t ip;
  uint32_t mask;
  uint16_t port_from;
  uint16_t port_to;
  uint16_t protocol; /* an EtherType (protocol qualifier link) or an IP protocol number */
  uint16_t l7protocol;
  struct {
    uint16_t protocol; /* protocol code of the byte-match term: which header the offset is in */
    uint16_t offset;
    uint8_t mask;
    uint8_t relop; /* fexa_relop */
    uint8_t value;
  } byte_match;
  char *custom_key;   /* owned, or NULL */
  char *custom_value; /* owned, or NULL */
  struct fexa_node *l;
  struct fexa_node *r;
} fexa_node_t;
FEXA_STATIC_ASSERT(sizeof(((fexa_node_t *)0)->mac) == 6, "mac is 6 bytes");
FEXA_STATIC_ASSERT(sizeof(((fexa_node_t *)0)->ip6) == 16, "ip6 is 16 bytes");
FEXA_STATIC_ASSERT(sizeof(((fexa_node_t *)0)->mask6) == 16, "mask6 is 16 bytes");
FEXA_STATIC_ASSERT(sizeof(((fexa_node_t *)0)->byte_match) == 8, "byte_match is 7 bytes and a pad");

/* Nonzero when the custom primitive (key, value) holds for the packet being matched. */
typedef int (*fexa_custom_node_callback)(const char *key, const char *value, void *user);
/* Nonzero when the address (16 bytes laid out as fexa_match_tuple_t.shost; IP version 4 or 6)
 * is local. */
typedef int (*fexa_ip_locality_callback)(const uint8_t *address, uint8_t ip_version, void *user);
/* Layer-7 protocol id of a protocol name; negative when the name is not known. */
typedef int (*fexa_l7_name_resolver)(const char *name);

/* A parsed filter. Trees are made by fexa_parse and tree_clone only, and their nodes are read,
 * not changed (the rule check's `level` aside): fexa_match runs a form of the nodes prepared when
 * the tree was made. */
typedef struct {
  fexa_node_t *root; /* owned */
  int compatibility_level;
  int default_pass;
  fexa_custom_node_callback custom_callback;
  fexa_ip_locality_callback locality_callback;
} fexa_tree_t;

/* A new tree for the filter text, or NULL when the text does not parse (nothing is printed).
 * The empty text gives a tree whose root matches everything. `l7_resolver` may be NULL. */
fexa_tree_t *fexa_parse(const char *filter, fexa_l7_name_resolver l7_resolver);
/* Frees the tree and all its nodes; NULL is ignored. */
void fexa_free(fexa_tree_t *tree);
/* A deep copy of the tree's nodes in a new tree (level, default pass and callbacks cleared);
 * NULL when memory runs out. The copy and the original are freed independently. */
fexa_tree_t *tree_clone(fexa_tree_t *tree);
void fexa_set_custom_callback(fexa_tree_t *tree, fexa_custom_node_callback callback);
void fexa_set_locality_callback(fexa_tree_t *tree, fexa_ip_locality_callback callback);

/* ---- software matching ------------------------------------------------------------------- */

typedef struct {
  uint16_t eth_type;  /* host order: 0x0800 IPv4, 0x86DD IPv6 */
  uint8_t ip_version; /* 4 or 6; carried for the caller */
  uint8_t proto;      /* IP protocol */
  uint8_t tos;        /* carried, not compared */
  uint8_t shost[16];  /* IPv4 in the first 4 bytes, or IPv6; network order */
  uint8_t dhost[16];
  uint16_t sport; /* network order */
  uint16_t dport; /* network order */
} fexa_match_tuple_t;
FEXA_STATIC_ASSERT(sizeof(((fexa_match_tuple_t *)0)->shost) == 16, "shost is 16 bytes");

/* The packet description that fexa_match reads. */
typedef struct {
  uint16_t device_id;
  uint16_t interface_id;
  uint8_t dmac[6];
  uint8_t smac[6];
  uint16_t vlan_ids[2];     /* host order; 0 where the packet has no tag */
  uint16_t l7_protocols[2];
  fexa_match_tuple_t tuple;       /* the packet's (outer) addresses and ports */
  fexa_match_tuple_t inner_tuple; /* the tunnelled packet's */
} fexa_match_input_t;

/* 1 when the packet satisfies the tree, else 0. The callbacks get a NULL user pointer. */
int fexa_match(const fexa_tree_t *tree, const fexa_match_input_t *input);
/* The same, handing `user` to the tree's callbacks. */
int fexa_match_custom(const fexa_tree_t *tree, const fexa_match_input_t *input, void *user);

/* Process-wide switches, all off until set; the tree argument is not used. A primitive on an
 * attribute whose matching is switched off counts as satisfied (before negation). */
void fexa_toggle_mac_match(fexa_tree_t *tree, uint8_t enable);
void fexa_toggle_ipv6_l32_match(fexa_tree_t *tree, uint8_t enable); /* compare last 32 bits only */
void fexa_toggle_l3_proto_match(fexa_tree_t *tree, uint8_t enable);
void fexa_toggle_l7_proto_match(fexa_tree_t *tree, uint8_t enable);
void fexa_toggle_inner_header_match(fexa_tree_t *tree, uint8_t enable);

/* ---- wildcard rules ---------------------------------------------------------------------- */

/* One address of a rule: IPv4 in `v4` (the first four bytes) or IPv6 in `v6`, network order.
 * All zero: any address. */
typedef union fexa_ip_addr {
  uint8_t v6[16];
  uint32_t v4;
} fexa_ip_addr;
FEXA_STATIC_ASSERT(sizeof(fexa_ip_addr) == 16, "fexa_ip_addr is 16 bytes");

/* A comparison of one byte at `offset` from the start of the header named by `protocol` (a
 * protocol code of the filter language), masked with `mask`, against `value`. */
typedef struct fexa_rule_core_fields_byte_match {
  uint16_t protocol;
  uint16_t offset;
  uint8_t mask;
  uint8_t relop; /* fexa_relop */
  uint8_t value;
  struct fexa_rule_core_fields_byte_match *next;
} fexa_rule_core_fields_byte_match_t;

/* The match fields of one wildcard rule. A zero field matches anything. Addresses and ports are
 * in network order, VLAN ids and MPLS labels in host order. */
typedef struct {
  uint8_t not_rule; /* made from a negated primitive */
  uint8_t smac[6];
  uint8_t dmac[6];
  uint8_t proto;      /* IP protocol */
  uint8_t ip_version; /* 4, 6, or 0 for any */
  uint8_t gtp;
  uint8_t vlan;
  uint8_t mpls;
  uint16_t vlan_id;
  uint16_t l7_proto;
  uint16_t mpls_label;
  fexa_ip_addr shost;
  fexa_ip_addr dhost;
  fexa_ip_addr shost_mask;
  fexa_ip_addr dhost_mask;
  uint16_t sport_low, sport_high; /* sport_low 0: any source port */
  uint16_t dport_low, dport_high; /* dport_low 0: any destination port */
  fexa_rule_core_fields_byte_match_t *byte_match; /* owned by the rule list item */
} fexa_rule_core_fields_t;
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, smac) == 1, "smac follows not_rule");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, proto) == 13, "proto follows the MACs");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, vlan_id) == 18, "vlan_id after the flags");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, mpls_label) == 22, "mpls_label after l7_proto");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, shost) == 24, "addresses start at 24");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, dhost_mask) == 72, "four 16-byte addresses");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, sport_low) == 88, "ports follow the addresses");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, dport_high) == 94, "four 16-bit port bounds");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_core_fields_t, byte_match) == 96, "byte matches last");
FEXA_STATIC_ASSERT(sizeof(fexa_rule_core_fields_t) == 104, "rule fields are 104 bytes");

/* A list of alternative rules: a packet is selected by the list when it is selected by one of
 * its rules. A `bidirectional` rule also stands for its mirror, the same rule with source and
 * destination exchanged. A `not_rule` item drops what it matches, even when another rule matches
 * it too; the tree's `default_pass` (set by fexa_check_rules_constraints) says what happens to
 * packets no rule matches. */
typedef struct fexa_rule_list_item {
  fexa_rule_core_fields_t fields;
  int bidirectional;
  struct fexa_rule_list_item *next;
} fexa_rule_list_item_t;
FEXA_STATIC_ASSERT(offsetof(fexa_rule_list_item_t, bidirectional) == 104, "bidirectional follows the fields");
FEXA_STATIC_ASSERT(offsetof(fexa_rule_list_item_t, next) == 112, "next follows bidirectional");

/* 1 when the tree can become a rule list that selects exactly what the filter selects, read as
 * above (drop rules first), with at most `max_level` levels of AND over OR; else 0, with the
 * first reason printed on standard output. Callers treat 0 as a filter the hardware cannot take
 * and filter in software. Visits the whole tree, refused or not, writing the tree's
 * `default_pass` (1 unless the tree holds a primitive without negation) and every node's `level`.
 * Hardware programmers call it with level 0 before fexa_generate_rules. */
int fexa_check_rules_constraints(fexa_tree_t *tree, int max_level);
/* The rule list of the tree (one AND-over-OR level allowed), owned by the caller until
 * fexa_rule_list_free; it does not refer to the tree. NULL when the tree fails the check with
 * level 1, when two primitives set the same field, or when memory runs out. */
fexa_rule_list_item_t *fexa_generate_rules(fexa_tree_t *tree);
/* Frees every item of the list and its byte matches; NULL is ignored. */
void fexa_rule_list_free(fexa_rule_list_item_t *list);

/* A block of alternative rules. A block list selects a packet when, for every block, the packet
 * satisfies at least one rule of that block (a `bidirectional` rule or its mirror). */
typedef struct fexa_rule_block {
  fexa_rule_list_item_t *rules;
  struct fexa_rule_block *next;
} fexa_rule_block_t;
FEXA_STATIC_ASSERT(offsetof(fexa_rule_block_t, next) == sizeof(void *), "next follows rules");

/* The block list of the tree: an AND of lists of alternatives, which keeps an AND of ORs as two
 * blocks instead of multiplying it out. Blocks and rules are in one allocation, owned by the
 * caller until fexa_rule_block_list_free. NULL when the tree fails the check with level 1, when
 * an OR joins several blocks or a tree holds a negated primitive (a block has no rule that
 * excludes), when a merge fails, or when memory runs out. */
fexa_rule_block_t *fexa_generate_optimized_rules(fexa_tree_t *tree);
/* Frees the byte matches of every rule and the one allocation of a block list that
 * fexa_generate_optimized_rules returned; NULL is ignored. */
void fexa_rule_block_list_free(fexa_rule_block_t *blocks);

/* ---- vendor filter text ------------------------------------------------------------------ */
/*
 * The builders write a rule only when the vendor text means exactly what the rule means: a rule
 * with a condition the text cannot carry (negation, MACs, MPLS, GTP, byte matches, an IP version
 * without an address, a mask or a VLAN id the text would leave out, ports without TCP or UDP) or
 * a text longer than the buffer is refused. Hardware programmers then filter in software. Every
 * buffer of one byte or more ends in a NUL, whatever happens.
 */

/* The Fiberblaze expression of the whole list ("" for an empty list) in `buffer`, which is
 * returned; NULL (with "" in the buffer) when a rule cannot be written or the text does not fit. */
char *bpf_rules_to_fiberblaze(const fexa_rule_list_item_t *rules, char *buffer, unsigned int buffer_length);
/* Appends the Fiberblaze expression of one rule (its mirror not included) to the text in
 * `buffer`: 0, or -1 with the text left as it was when the rule cannot be written or does not
 * fit. */
int bpf_rule_to_fiberblaze(char *buffer, unsigned int buffer_length, const fexa_rule_list_item_t *rule);

/* Receives one NTPL command for the adapter; its result is the caller's business. */
typedef int (*fexa_napatech_cmd_callback)(void *context, const char *command);
/* Sends the NTPL macro definitions that the rule commands use; nothing without a callback. */
void bpf_init_napatech_rules(uint8_t stream_id, void *context, fexa_napatech_cmd_callback callback);
/* Builds in `buffer` the NTPL assignment of the rule to the stream for one adapter port, and of
 * its mirror when the rule is bidirectional, and sends each through the callback (when given):
 * 0, or -1 with nothing sent and "" in the buffer when the rule cannot be written or a command
 * does not fit. */
int bpf_rule_to_napatech(uint8_t stream_id, uint8_t port, void *context, char *buffer, unsigned int buffer_length,
                         const fexa_rule_list_item_t *rule, fexa_napatech_cmd_callback callback);

/* Appends `piece` to the text in `text` (`length` bytes of room, NUL included), after " AND "
 * (`upper_case` set) or " and " when `count` is above 0, cut at the room left: 0 when all of it
 * fitted, else -1. Nothing is appended to a text that fills its room. */
int bpf_append_str(char *text, unsigned int length, int count, int upper_case, const char *piece);
/* Dotted text of a host-order IPv4 address, written at the end of `buffer`; returns where it
 * starts ("" when it does not fit, NULL for an empty buffer). */
char *bpf_intoaV4(uint32_t address, char *buffer, unsigned int length);
/* The 16 bytes as two upper-case hex digits each, joined by ":" (48 bytes with the NUL; "" when
 * the buffer is shorter); returns the buffer. */
char *bpf_intoaV6(const uint8_t *address, char *buffer, unsigned int length);
/* Six upper-case hex pairs joined by ":" in `buffer` (at least 18 bytes); returns the buffer. */
char *bpf_ethtoa(const uint8_t *mac, char *buffer);
/* 1 when the 16-byte address is all zero. */
int is_emptyv6(const uint8_t *address);

#ifdef __cplusplus
}
#endif

#endif /* FEXA_H */

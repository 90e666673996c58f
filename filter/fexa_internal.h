// The library's own view: the node constructors the grammar calls, the parse session they report
// to, the scanner's entry points and the tree helpers. Nothing here is for applications.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fexa.h"

// ---- node constructors --------------------------------------------------------------------
//
// Every constructor returns a new zero-filled node. A failed check is reported to
// fexa_syntax_error, which fails the parse, and the node is still returned; NULL only when memory
// runs out. fexa_create_and and fexa_create_or own their children from the call on, also when
// they fail, so that a failed allocation loses nothing.
extern "C" {
fexa_node_t *fexa_create_empty_node(void);
fexa_node_t *fexa_create_and(fexa_node_t *left, fexa_node_t *right);
fexa_node_t *fexa_create_or(fexa_node_t *left, fexa_node_t *right);
fexa_node_t *fexa_create_not(fexa_node_t *node);
fexa_node_t *fexa_create_portrange_node(const char *range, fexa_qualifiers_t q);
fexa_node_t *fexa_create_eth_node(const uint8_t *mac, fexa_qualifiers_t q);
fexa_node_t *__fexa_create_net_node(uint32_t ip, uint32_t mask, fexa_qualifiers_t q);
fexa_node_t *fexa_create_host_node(const char *text, fexa_qualifiers_t q);
fexa_node_t *fexa_create_net_node(const char *text, const char *mask_text, int prefix_len, fexa_qualifiers_t q);
fexa_node_t *fexa_create_net6_node(const char *text, int prefix_len, fexa_qualifiers_t q);
fexa_node_t *fexa_create_n_node(int32_t number, fexa_qualifiers_t q);
fexa_node_t *fexa_create_protocol_node(int protocol_code);
fexa_node_t *fexa_create_relation_node(int relop, int protocol_code, uint16_t offset, uint8_t mask, uint8_t value);
fexa_node_t *fexa_create_vlan_node(int32_t id);     // -1: no id
fexa_node_t *fexa_create_mpls_node(int32_t label);  // -1: no label
fexa_node_t *fexa_create_gtp_node(void);
fexa_node_t *fexa_create_locality_node(int address_code, fexa_qualifiers_t q);
fexa_node_t *fexa_create_l7_node(int32_t id, const char *name);
fexa_node_t *fexa_create_device_node(int32_t id, const char *name);
fexa_node_t *fexa_create_interface_node(int32_t id, const char *name);
fexa_node_t *fexa_create_custom_node(const char *key, const char *value);
fexa_node_t *fexa_create_custom_node_int(const char *key, int32_t number);

// ---- parse session ------------------------------------------------------------------------

// The error sink of scanner, parser and constructors: counts one error; the text goes nowhere.
void fexa_syntax_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fexa_set_tree_root(fexa_node_t *node);

// Starts the scanner on a copy of `text`; 0, or -1 when memory runs out (an error is counted).
int fexa_lex_init(void **buffer, const char *text);
// Deletes the scanner and its buffer and frees every token text.
void fexa_lex_cleanup(void *buffer);
}

namespace fexa {

// The undefined qualifier set: what a symbol carries when it inherits none.
constexpr fexa_qualifiers_t kUndefinedQualifiers{FEXA_QUALIFIER_UNDEFINED, FEXA_QUALIFIER_UNDEFINED,
                                                 FEXA_QUALIFIER_UNDEFINED, 0};

// A parsed tree is at most this many AND/OR levels high. Matching and rule generation walk trees
// recursively, so a filter of more terms than this (beyond what a BPF program could hold anyway)
// is refused rather than risking the caller's stack.
constexpr unsigned kMaxTreeHeight = 10000;

// Value of one token or grammar symbol. Plain data: the parser moves it with memcpy.
struct SemanticValue {
  char *text;           // word, quoted, IPv4 and IPv6 texts (owned by the token list)
  uint8_t *mac;         // MAC literal, owned by the parser until its node is built
  fexa_node_t *node;    // expressions and operands, owned until attached to a parent
  int32_t number;       // number literal
  uint32_t height;      // AND/OR levels of `node`
  fexa_qualifiers_t q;  // qualifiers in force (heads, and, or, not, "(", expressions)
  uint16_t offset;      // byte-match prefix: offset, mask and protocol code
  uint8_t mask;
  uint8_t code;         // protocol, direction, address or relation code
};

// Next token kind of the running scan, its value in `value`; 0 at the end of the text.
int yylex(SemanticValue *value);
// Parses the text given to fexa_lex_init: 0 success, 1 syntax error, 2 parser stack exhausted.
int yyparse();
// Copies a token text into the session's token list (freed by fexa_lex_cleanup); NULL when
// memory runs out.
char *yystrdup(const char *text);

// The l7 name resolver of the running parse.
fexa_l7_name_resolver l7_resolver();

// Dotted decimal text (two to four groups) to a value with the groups packed from the top down;
// the number of bits the groups cover, or -1 when a group is above 255.
int atoin(const char *text, uint32_t *value);

// ---- trees ----------------------------------------------------------------------------------

struct Program;

// A tree as the library allocates it: the public part first, then the program prepared from its
// nodes for fexa_match. The program is used only while the root is still the one it was prepared
// from; nodes of a parsed tree are not to be changed (the rule check's `level` aside).
struct TreeBlock {
  fexa_tree_t tree;
  const fexa_node_t *prepared_root;
  Program *program;
};

// A zeroed tree block; NULL when memory runs out.
fexa_tree_t *new_tree();
// Prepares the matching program of the tree's root. Without memory for it the tree is matched by
// walking its nodes, with the same result.
void prepare_matching(fexa_tree_t *tree);

// Frees a node tree without recursion, whatever its height.
void node_purge(fexa_node_t *node);
// A deep copy of a node tree without recursion; NULL when memory runs out.
fexa_node_t *node_clone(const fexa_node_t *node);

// ---- memory ---------------------------------------------------------------------------------

// Every allocation of a parse and a clone goes through these, so that a test can make any one of
// them fail. Blocks are released with the same table's release.
struct Memory {
  void *(*allocate)(size_t size);
  void *(*reallocate)(void *block, size_t size);
  void (*release)(void *block);
};
const Memory &memory();
void *allocate_zeroed(size_t size);
char *duplicate_text(const char *text);

// Test API: replaces the memory table (NULL restores the standard allocator) and returns the
// previous one. Not for applications.
const Memory *memory_install(const Memory *table);
// Test API: every message given to fexa_syntax_error is also handed to `observer` (NULL: none).
void error_observer_install(void (*observer)(const char *message));

}  // namespace fexa

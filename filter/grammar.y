/*
 * Grammar of the filter language (LALR(1)).
 *
 * Qualifiers are inherited: every symbol's value carries a qualifier set, and an operand is built
 * with the set of the symbol just before it on the stack ($0: a head, "and", "or", "not" or
 * "("). "and", "or", "not" and "(" pass on the set before them, and an expression carries the
 * set of its leftmost term, so "host 1.1.1.1 or 2.2.2.2" builds both addresses as hosts and
 * "port (80 or 443)" both numbers as ports.
 *
 * Nodes on the stack belong to the parser until they are attached to a parent; a syntax error
 * releases them through the destructors below, so a failed parse leaks nothing.
 */
%require "3.6"
%define api.pure full
%define api.prefix {fexa_yy}
%define api.token.prefix {TOK_}
%define api.value.type {fexa::SemanticValue}

%code requires {
#include "fexa_internal.h"
}

/* Ahead of the generated renaming of yylex and yyerror, which would also rename the library's
   own yylex here. */
%code top {
#include "fexa_internal.h"

static int fexa_yylex(fexa::SemanticValue *value) { return fexa::yylex(value); }
static void fexa_yyerror(const char *message) { fexa_syntax_error("%s", message); }
}

%code {
#include <algorithm>

/* The stack starts with room for 200 entries and doubles up to 10000. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
#define YYSTACK_USE_ALLOCA 0
#define YYMALLOC(size) fexa::memory().allocate(size)
#define YYFREE(block) fexa::memory().release(block)

using fexa::SemanticValue;

static SemanticValue qualifiers_of(const SemanticValue &before) {
  SemanticValue v{};
  v.q = before.q;
  return v;
}

static SemanticValue leaf(fexa_node_t *node, fexa_qualifiers_t q) {
  SemanticValue v{};
  v.node = node;
  v.q = q;
  return v;
}

static SemanticValue undefined_leaf(fexa_node_t *node) { return leaf(node, fexa::kUndefinedQualifiers); }

/* AND or OR of two subtrees; carries the left side's qualifiers. */
static SemanticValue join(bool is_and, const SemanticValue &left, const SemanticValue &right) {
  SemanticValue v = left;
  v.node = is_and ? fexa_create_and(left.node, right.node) : fexa_create_or(left.node, right.node);
  v.height = 1 + std::max(left.height, right.height);
  if (v.height == fexa::kMaxTreeHeight + 1)
    fexa_syntax_error("more than %u nested and/or levels", fexa::kMaxTreeHeight);
  return v;
}

static SemanticValue negated(SemanticValue v) {
  v.node = fexa_create_not(v.node);
  return v;
}

static fexa_qualifiers_t head(int header, int protocol, int direction, int address) {
  return fexa_qualifiers_t{uint8_t(header), uint8_t(protocol), uint8_t(direction), uint8_t(address)};
}

/* A number used where the library keeps fewer bits: refused rather than cut. */
static uint32_t bounded(int32_t number, uint32_t max, const char *what) {
  if (number < 0 || uint32_t(number) > max) {
    fexa_syntax_error("%s %u out of range", what, uint32_t(number));
    return 0;
  }
  return uint32_t(number);
}
}

%token DST SRC OUTER INNER LINK IP IP6 SCTP TCP UDP ICMP HOST NET MASK PORT PORTRANGE PROTO
%token L7PROTO DEVICE INTERFACE VLAN MPLS GTP LOCAL REMOTE DIRECTION NOT AND OR
%token GEQ LEQ NEQ EQ MAC NUM IPV4 IPV6 WORD QUOTED
/* Characters that stand alone as tokens but appear in no production. */
%token '*' '+' '-' ':' '|'

%destructor { fexa::node_purge($$.node); } expr term rterm id id_list
%destructor { fexa::memory().release($$.mac); } MAC

/* "( 5 )" after a head is both a parenthesised number and a one-operand list; both build the
   same node, and the shift takes the number. */
%expect 1

%%

prog:     null expr               { fexa_set_tree_root($2.node); $$ = SemanticValue{}; }
        | null                    { $$ = SemanticValue{}; }
        ;
null:     %empty                  { $$ = SemanticValue{}; $$.q = fexa::kUndefinedQualifiers; }
        ;

expr:     term
        | expr and term           { $$ = join(true, $1, $3); }
        | expr and id             { $$ = join(true, $1, $3); }
        | expr or term            { $$ = join(false, $1, $3); }
        | expr or id              { $$ = join(false, $1, $3); }
        ;
and:      AND                     { $$ = qualifiers_of($0); }
        ;
or:       OR                      { $$ = qualifiers_of($0); }
        ;
not:      NOT                     { $$ = qualifiers_of($0); }
        ;
paren:    '('                     { $$ = qualifiers_of($0); }
        ;

term:     rterm
        | not term                { $$ = negated($2); }
        ;

rterm:    head id                 { $$ = $2; $$.q = $1.q; }
        | head LOCAL              { $$ = leaf(fexa_create_locality_node(FEXA_ADDRESS_LOCAL, $1.q), $1.q); }
        | head REMOTE             { $$ = leaf(fexa_create_locality_node(FEXA_ADDRESS_REMOTE, $1.q), $1.q); }
        | paren expr ')'          { $$ = $2; $$.q = $1.q; }
        | pname                   { $$ = undefined_leaf(fexa_create_protocol_node($1.code)); }
        | bmprefix relop pnum     {
                                    uint8_t value = uint8_t(bounded($3.number, 0xFF, "byte value"));
                                    $$ = undefined_leaf(fexa_create_relation_node($2.code, $1.code, $1.offset, $1.mask, value));
                                  }
        | L7PROTO WORD            { $$ = undefined_leaf(fexa_create_l7_node(0, $2.text)); }
        | L7PROTO pnum            { $$ = undefined_leaf(fexa_create_l7_node($2.number, nullptr)); }
        | DEVICE WORD             { $$ = undefined_leaf(fexa_create_device_node(0, $2.text)); }
        | DEVICE pnum             { $$ = undefined_leaf(fexa_create_device_node($2.number, nullptr)); }
        | INTERFACE WORD          { $$ = undefined_leaf(fexa_create_interface_node(0, $2.text)); }
        | INTERFACE pnum          { $$ = undefined_leaf(fexa_create_interface_node($2.number, nullptr)); }
        | VLAN pnum               { $$ = undefined_leaf(fexa_create_vlan_node(int32_t(bounded($2.number, 0xFFFF, "vlan id")))); }
        | VLAN                    { $$ = undefined_leaf(fexa_create_vlan_node(-1)); }
        | MPLS pnum               { $$ = undefined_leaf(fexa_create_mpls_node(int32_t(bounded($2.number, 0xFFFF, "mpls label")))); }
        | MPLS                    { $$ = undefined_leaf(fexa_create_mpls_node(-1)); }
        | GTP                     { $$ = undefined_leaf(fexa_create_gtp_node()); }
        | WORD QUOTED             { $$ = undefined_leaf(fexa_create_custom_node($1.text, $2.text)); }
        | WORD pnum               { $$ = undefined_leaf(fexa_create_custom_node_int($1.text, $2.number)); }
        ;

/* [outer|inner] [protocol] then direction and address, direction, address, or "proto". */
head:     hqual pname dqual aqual { $$ = SemanticValue{}; $$.q = head($1.code, $2.code, $3.code, $4.code); }
        | hqual pname dqual       { $$ = SemanticValue{}; $$.q = head($1.code, $2.code, $3.code, 0); }
        | hqual pname aqual       { $$ = SemanticValue{}; $$.q = head($1.code, $2.code, 0, $3.code); }
        | hqual pname PROTO       { $$ = SemanticValue{}; $$.q = head($1.code, $2.code, 0, FEXA_ADDRESS_PROTOCOL); }
        | hqual dqual aqual       { $$ = SemanticValue{}; $$.q = head($1.code, 0, $2.code, $3.code); }
        | hqual dqual             { $$ = SemanticValue{}; $$.q = head($1.code, 0, $2.code, 0); }
        | hqual aqual             { $$ = SemanticValue{}; $$.q = head($1.code, 0, 0, $2.code); }
        | hqual PROTO             { $$ = SemanticValue{}; $$.q = head($1.code, 0, 0, FEXA_ADDRESS_PROTOCOL); }
        | pname dqual aqual       { $$ = SemanticValue{}; $$.q = head(0, $1.code, $2.code, $3.code); }
        | pname dqual             { $$ = SemanticValue{}; $$.q = head(0, $1.code, $2.code, 0); }
        | pname aqual             { $$ = SemanticValue{}; $$.q = head(0, $1.code, 0, $2.code); }
        | pname PROTO             { $$ = SemanticValue{}; $$.q = head(0, $1.code, 0, FEXA_ADDRESS_PROTOCOL); }
        | dqual aqual             { $$ = SemanticValue{}; $$.q = head(0, 0, $1.code, $2.code); }
        | dqual                   { $$ = SemanticValue{}; $$.q = head(0, 0, $1.code, 0); }
        | aqual                   { $$ = SemanticValue{}; $$.q = head(0, 0, 0, $1.code); }
        | PROTO                   { $$ = SemanticValue{}; $$.q = head(0, 0, 0, FEXA_ADDRESS_PROTOCOL); }
        ;
hqual:    OUTER                   { $$ = SemanticValue{}; $$.code = FEXA_HEADER_OUTER; }
        | INNER                   { $$ = SemanticValue{}; $$.code = FEXA_HEADER_INNER; }
        ;
pname:    LINK                    { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_LINK; }
        | IP                      { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_IP; }
        | SCTP                    { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_SCTP; }
        | TCP                     { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_TCP; }
        | UDP                     { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_UDP; }
        | IP6                     { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_IP6; }
        | ICMP                    { $$ = SemanticValue{}; $$.code = FEXA_PROTOCOL_ICMP; }
        ;
dqual:    SRC                     { $$ = SemanticValue{}; $$.code = FEXA_DIRECTION_SRC; }
        | DST                     { $$ = SemanticValue{}; $$.code = FEXA_DIRECTION_DST; }
        | SRC OR DST              { $$ = SemanticValue{}; $$.code = FEXA_DIRECTION_SRC_OR_DST; }
        | DST OR SRC              { $$ = SemanticValue{}; $$.code = FEXA_DIRECTION_SRC_OR_DST; }
        | SRC AND DST             { $$ = SemanticValue{}; $$.code = FEXA_DIRECTION_SRC_AND_DST; }
        | DST AND SRC             { $$ = SemanticValue{}; $$.code = FEXA_DIRECTION_SRC_AND_DST; }
        ;
aqual:    HOST                    { $$ = SemanticValue{}; $$.code = FEXA_ADDRESS_HOST; }
        | NET                     { $$ = SemanticValue{}; $$.code = FEXA_ADDRESS_NET; }
        | PORT                    { $$ = SemanticValue{}; $$.code = FEXA_ADDRESS_PORT; }
        | PORTRANGE               { $$ = SemanticValue{}; $$.code = FEXA_ADDRESS_PORTRANGE; }
        ;

/* An operand, built with the qualifiers of the symbol before it. */
id:       pnum                    { $$ = leaf(fexa_create_n_node($1.number, $0.q), $0.q); }
        | WORD                    {
                                    if ($0.q.address != FEXA_ADDRESS_PORTRANGE)
                                      fexa_syntax_error("'portrange' modifier expected with number ranges");
                                    $$ = leaf(fexa_create_portrange_node($1.text, $0.q), $0.q);
                                  }
        | IPV4 '/' pnum           { $$ = leaf(fexa_create_net_node($1.text, nullptr, $3.number, $0.q), $0.q); }
        | IPV4 MASK IPV4          { $$ = leaf(fexa_create_net_node($1.text, $3.text, 0, $0.q), $0.q); }
        | IPV4                    { $$ = leaf(fexa_create_host_node($1.text, $0.q), $0.q); }
        | IPV6 '/' pnum           { $$ = leaf(fexa_create_net6_node($1.text, $3.number, $0.q), $0.q); }
        | IPV6                    { $$ = leaf(fexa_create_net6_node($1.text, 128, $0.q), $0.q); }
        | MAC                     {
                                    $$ = leaf(fexa_create_eth_node($1.mac, $0.q), $0.q);
                                    fexa::memory().release($1.mac);
                                  }
        | not id                  { $$ = negated($2); }
        | paren id_list ')'       { $$ = $2; $$.q = $1.q; }
        ;
id_list:  id
        | id_list and id          { $$ = join(true, $1, $3); }
        | id_list or id           { $$ = join(false, $1, $3); }
        ;

/* protocol[offset] or protocol[offset] & mask */
bmprefix: pname '[' pnum ']'      {
                                    $$ = SemanticValue{};
                                    $$.code = $1.code;
                                    $$.offset = uint16_t(bounded($3.number, 0xFFFF, "byte offset"));
                                    $$.mask = 0xFF;
                                  }
        | pname '[' pnum ']' '&' pnum {
                                    $$ = SemanticValue{};
                                    $$.code = $1.code;
                                    $$.offset = uint16_t(bounded($3.number, 0xFFFF, "byte offset"));
                                    $$.mask = uint8_t(bounded($6.number, 0xFF, "byte mask"));
                                  }
        ;
relop:    '>'                     { $$ = SemanticValue{}; $$.code = FEXA_RELOP_GT; }
        | GEQ                     { $$ = SemanticValue{}; $$.code = FEXA_RELOP_GE; }
        | EQ                      { $$ = SemanticValue{}; $$.code = FEXA_RELOP_EQ; }
        | LEQ                     { $$ = SemanticValue{}; $$.code = FEXA_RELOP_LE; }
        | '<'                     { $$ = SemanticValue{}; $$.code = FEXA_RELOP_LT; }
        | NEQ                     { $$ = SemanticValue{}; $$.code = FEXA_RELOP_NE; }
        ;
pnum:     NUM
        | paren pnum ')'          { $$ = $2; }
        ;

%%

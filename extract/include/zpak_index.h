/*
 * Index files ("<packet file>.idx") and index matching.
 *
 * An index describes one packet file: its time span, optional bitmaps of the MAC addresses,
 * ports, /24 networks, hosts and layer-7 protocols that occur in it, and one digest record per
 * packet, in file order. Integers are in host byte order, except the digest's time (in the byte
 * order of the packet file) and its addresses and ports (network order).
 *
 *   0     the 72-byte header below
 *   72    the bitmap block, when the flags announce bitmaps
 *   ...   the record block
 *
 * A block whose codec kind is ZPAK_CODEC_STORED is stored as it is, and its stored length is not
 * used. The plain bitmap block is the announced bitmaps back to back in the order MAC, port, /24,
 * host, layer-7. Bit n of a bitmap is bit n % 8 of byte n / 8:
 *   MAC      the last two bytes of the address (byte 4 high)
 *   port     the port number
 *   /24      the second and third octet of an IPv4 address (second octet high)
 *   host     the low 20 bits of an IPv4 address, or of the last 32 bits of an IPv6 address
 *   layer-7  the low 8 bits of the protocol id
 *
 * A digest record is ZPAK_INDEX_RECORD_V5 / _V7 bytes long, with the inner tuple of type-1
 * indexes (ZPAK_INDEX_RECORD_V5_INNER / _V7_INNER), and 8 bytes more when every record carries
 * its second (ZPAK_INDEX_FLAG_TIMES): a u32 right after the record's own fields.
 *
 * Filter trees meet indexes three ways: bpf_parser_check_index_filter_constraints tells whether
 * (and how exactly) index records can decide a tree, bpf_parser_bitmap_match_filter tells from a
 * file's bitmaps whether any of its packets may match, and bpf_parser_indexed_packet_match_filter
 * decides one digest record with fexa_match.
 */
#ifndef ZPAK_INDEX_H
#define ZPAK_INDEX_H

#include <stddef.h>
#include <stdint.h>

#include "fexa.h"
#include "zpak.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZPAK_INDEX_MAGIC 0x4372D15Cu
#define ZPAK_INDEX_HEADER_SIZE 72

/* header flags */
#define ZPAK_INDEX_FLAG_MAC_BITMAP 0x01u
#define ZPAK_INDEX_FLAG_PORT_BITMAP 0x02u
#define ZPAK_INDEX_FLAG_NET24_BITMAP 0x04u
#define ZPAK_INDEX_FLAG_HOST_BITMAP 0x08u
#define ZPAK_INDEX_FLAG_TIMES 0x10u
#define ZPAK_INDEX_FLAG_L7_BITMAP 0x40u
#define ZPAK_INDEX_FLAG_BITMAPS                                                                     \
  (ZPAK_INDEX_FLAG_MAC_BITMAP | ZPAK_INDEX_FLAG_PORT_BITMAP | ZPAK_INDEX_FLAG_NET24_BITMAP |        \
   ZPAK_INDEX_FLAG_HOST_BITMAP | ZPAK_INDEX_FLAG_L7_BITMAP)
#define ZPAK_INDEX_FLAG_UNSUPPORTED 0xFFFFFF80u /* bitmap sets this reader does not know */

/* bitmap sizes in bytes */
#define ZPAK_INDEX_MAC_BITMAP_SIZE 8192
#define ZPAK_INDEX_PORT_BITMAP_SIZE 8192
#define ZPAK_INDEX_NET24_BITMAP_SIZE 8192
#define ZPAK_INDEX_HOST_BITMAP_SIZE 131072
#define ZPAK_INDEX_L7_BITMAP_SIZE 32

/* digest record lengths, without the 8 bytes of a record time */
#define ZPAK_INDEX_RECORD_V5 20
#define ZPAK_INDEX_RECORD_V5_INNER 38
#define ZPAK_INDEX_RECORD_V7 24
#define ZPAK_INDEX_RECORD_V7_INNER 46
#define ZPAK_INDEX_RECORD_TIME 8

/* digest types (outer and inner tuple) */
#define ZPAK_DIGEST_NO_IP 0
#define ZPAK_DIGEST_IPV4 1
#define ZPAK_DIGEST_IPV4_PORTS 2
#define ZPAK_DIGEST_IPV6 3
#define ZPAK_DIGEST_IPV6_PORTS 4

typedef struct {
  uint32_t magic;
  uint32_t version;           /* 5 or 7 */
  uint32_t type;              /* 0 plain, 1 inner tuple in every record */
  uint32_t record_codec;      /* ZPAK_CODEC_* of the record block */
  uint64_t packet_file_size;  /* logical size of the packet file */
  uint8_t unused0[8];
  uint32_t record_stored_len;
  uint32_t record_plain_len;
  uint32_t first_sec;
  uint8_t unused1[4];
  uint32_t last_sec;
  uint8_t unused2[4];
  uint32_t flags;
  uint32_t bitmap_codec;
  uint32_t bitmap_stored_len;
  uint32_t bitmap_plain_len;
} __attribute__((packed)) zpak_index_header;

ZPAK_STATIC_ASSERT(sizeof(zpak_index_header) == ZPAK_INDEX_HEADER_SIZE, "index header is 72 bytes");
ZPAK_STATIC_ASSERT(offsetof(zpak_index_header, packet_file_size) == 16, "packet file size at 16");
ZPAK_STATIC_ASSERT(offsetof(zpak_index_header, record_stored_len) == 32, "record stored length at 32");
ZPAK_STATIC_ASSERT(offsetof(zpak_index_header, first_sec) == 40, "first second at 40");
ZPAK_STATIC_ASSERT(offsetof(zpak_index_header, last_sec) == 48, "last second at 48");
ZPAK_STATIC_ASSERT(offsetof(zpak_index_header, flags) == 56, "flags at 56");
ZPAK_STATIC_ASSERT(offsetof(zpak_index_header, bitmap_plain_len) == 68, "bitmap plain length at 68");

/* The bitmaps of one index, NULL where the index has none. */
typedef struct {
  const uint8_t *mac;
  const uint8_t *port;
  const uint8_t *net24;
  const uint8_t *host;
  const uint8_t *l7;
} index_bitmaps;

/* Constraint levels of a filter (bits, or-ed over its primitives). */
#define INDEX_LEVEL_EXACT 0
#define INDEX_LEVEL_MAC 1         /* a MAC address, which digests do not record */
#define INDEX_LEVEL_APPROXIMATE 2 /* digests pre-select, a BPF program must confirm */
#define INDEX_LEVEL_UNSUPPORTED 3

/* The level of a subtree. */
int check_index_filter_constraints(const fexa_node_t *node);

/* 2 when index records decide the tree exactly (level 0), 1 when they can pre-select it (levels
 * 1 and 2), 0 when they cannot serve it (level 3); *level gets the level. A NULL tree or a tree
 * that matches everything is level 0. */
int bpf_parser_check_index_filter_constraints(const fexa_tree_t *tree, int *level);

/* 0 when the bitmaps show that no packet of the file can satisfy the tree, else non-zero. Only
 * what the bitmaps can rule out is ruled out: negated nodes, inner-header primitives, networks
 * that are neither /24 nor /32, and every primitive whose bitmap is absent can match. */
int bpf_parser_bitmap_match_filter(const fexa_tree_t *tree, const index_bitmaps *bitmaps);

/* One digest record against the tree through fexa_match: 1 match, 0 no match, 2 undetermined (no
 * IP information, or an unknown digest type), -1 for an index type above 1. Without a tree 1. */
int bpf_parser_indexed_packet_match_filter(const fexa_tree_t *tree, const uint8_t *record,
                                           uint32_t index_type, uint32_t index_version);

/* Record length of an index: its digest, plus the time when every record carries one; 0 for a
 * version or type this reader does not know. */
uint32_t index_record_stride(uint32_t version, uint32_t type, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif

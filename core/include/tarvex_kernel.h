/*
 * Layouts shared with the framework's kernel module: the socket family and its options, the ring
 * header, the packet header that starts every ring slot, and the rule records passed as option
 * payloads. Every record here is a wire or shared-memory format: its size and offsets are fixed
 * and checked below.
 */
#ifndef TARVEX_KERNEL_H
#define TARVEX_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <netinet/in.h>

#ifdef __cplusplus
/* Picks the compile-time assertion spelling for the language in use: C++ has the static_assert
   keyword and C11 has _Static_assert, so the same layout checks below build from either. A failed
   check stops compilation, so a field that drifts from the shared format is caught at build time
   rather than showing up as misread bytes at run time. Under C++ the declarations are also wrapped
   in extern "C" so their names are not mangled. */
#define TARVEX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define TARVEX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- socket family and options (all at level 0) ---------------------------------------- */

#define AF_TARVEX 27
/* The protocol-family name is an alias of the address-family value, following the usual AF_/PF_
   pairing, so either name yields the same number when passed to socket(). */
#define PF_TARVEX AF_TARVEX
#define TARVEX_RING_VERSION 21
#define TARVEX_PROC_DIR "/proc/net/tarvex"

/* set options */
#define TARVEX_OPT_ATTACH_FILTER 26          /* sock_fprog */
/* Every option number in this group and the next is used at level 0, so the number alone
   identifies the option; two options can never share a value. */
#define TARVEX_OPT_DETACH_FILTER 27          /* int 0 */
/* The payload is the 12-byte struct tarvex_cluster_request defined further down, whose field order
   differs from the order of the operation's arguments. */
#define TARVEX_OPT_ADD_TO_CLUSTER 99         /* tarvex_cluster_request */
#define TARVEX_OPT_REMOVE_FROM_CLUSTER 100   /* no payload */
/* Neither rule record carries a type tag, so the 232-byte filtering_rule and the 72-byte
   hash_filtering_rule differ here only in their size as passed with the option. */
#define TARVEX_OPT_ADD_RULE 102              /* filtering_rule or hash_filtering_rule */
/* A wildcard rule is removed by its 16-bit rule_id alone, while an exact rule is removed by
   passing the whole 72-byte hash_filtering_rule record. */
#define TARVEX_OPT_REMOVE_RULE 103           /* u16 id or hash_filtering_rule */
#define TARVEX_OPT_TOGGLE_POLICY 104         /* u8 accept */
#define TARVEX_OPT_SAMPLING_RATE 105         /* u32 */
#define TARVEX_OPT_ACTIVATE_RING 106         /* u8 0 */
#define TARVEX_OPT_CAPLEN 107                /* u32 */
/* Passed as a 64-bit value, so the option length is 8 bytes, unlike the 32-bit options around it. */
#define TARVEX_OPT_CHANNEL_MASK 108          /* u64 */
#define TARVEX_OPT_PURGE_IDLE_HASH_RULES 109 /* u16 seconds */
/* The option length carries the string's length; no terminating NUL is sent, so the length must
   count only the visible characters. The same holds for options 133 and 139. */
#define TARVEX_OPT_APPL_NAME 110             /* text without NUL */
#define TARVEX_OPT_DIRECTION 111             /* u32 packet_direction */
#define TARVEX_OPT_MASTER_RING 112           /* u32 ring id */
#define TARVEX_OPT_ADD_HW_RULE 113           /* hw_filtering_rule */
#define TARVEX_OPT_DEL_HW_RULE 114           /* u16 id */
#define TARVEX_OPT_KIRO_RING 115             /* u8 0 */
#define TARVEX_OPT_DEACTIVATE_RING 116       /* u8 0 */
#define TARVEX_OPT_POLL_WATERMARK 117        /* u16 */
#define TARVEX_OPT_RSS_REHASH 119            /* u8 0 */
#define TARVEX_OPT_FILTERING_SAMPLING 120    /* u32 */
#define TARVEX_OPT_POLL_WATERMARK_TIMEOUT 121 /* u16 */
/* Defined out of numeric order (118 sits between 121 and 124), as 140 sits after 141 below. Only
   the value matters, so when adding an option, check every existing number for a collision rather
   than trusting the sequence of lines. */
#define TARVEX_OPT_VIRTUAL_DEVICE 118        /* virtual_filtering_device_info */
#define TARVEX_OPT_KIRO_122 122
#define TARVEX_OPT_KIRO_123 123
#define TARVEX_OPT_WAKE_POLLERS 124          /* u32 0 */
#define TARVEX_OPT_PURGE_IDLE_RULES 125      /* u16 seconds */
#define TARVEX_OPT_SOCKET_MODE 126           /* u32 socket_mode */
#define TARVEX_OPT_SHORT_HEADER 127          /* u8 0: no long header */
#define TARVEX_OPT_RX_PACKET_BOUNCE 131      /* u32 0 */
#define TARVEX_OPT_APPL_STATS 133            /* text without NUL */
#define TARVEX_OPT_STACK_INJECTION 134
#define TARVEX_OPT_KIRO_CLUSTER_135 135
#define TARVEX_OPT_KIRO_CLUSTER_136 136
#define TARVEX_OPT_KIRO_ATTACH_137 137
#define TARVEX_OPT_KIRO_DETACH_138 138
#define TARVEX_OPT_BOUND_DEV_NAME 139        /* text without NUL */
#define TARVEX_OPT_VLAN_FILTER 141           /* u16 */
#define TARVEX_OPT_PROMISC 140
#define TARVEX_OPT_KIRO_DEVICE_190 190

/* get options */
#define TARVEX_OPT_GET_VERSION 170           /* u32 */
#define TARVEX_OPT_GET_RULE_STATS 171
#define TARVEX_OPT_GET_HASH_RULE_STATS 172
#define TARVEX_OPT_GET_KIRO_173 173
/* Read the answer into a four-byte buffer and use only its first byte. */
#define TARVEX_OPT_GET_NUM_RX_CHANNELS 174   /* first byte of 4 */
#define TARVEX_OPT_GET_RING_ID 175           /* u32 */
#define TARVEX_OPT_GET_BPF_EXTENSIONS 176    /* int */
/* The caller's buffer must hold at least the six bytes written back. */
#define TARVEX_OPT_GET_BOUND_DEVICE_ADDRESS 177 /* 6 bytes */
#define TARVEX_OPT_GET_NUM_QUEUED_PKTS 178   /* u32 */
#define TARVEX_OPT_GET_SLOT_HEADER_LEN 179   /* u16 */
#define TARVEX_OPT_LOOPBACK_TEST 180
#define TARVEX_OPT_GET_DEVICE_TYPE 182       /* u32 tarvex_device_type */
#define TARVEX_OPT_GET_KIRO_183 183
#define TARVEX_OPT_GET_BOUND_DEVICE_IFINDEX 184 /* int */
/* The same option buffer carries a 32-byte device name in and receives an int result, so it must
   be sized for the larger of the two, which is the 32-byte name. */
#define TARVEX_OPT_GET_DEVICE_IFINDEX 185    /* 32-byte name in, int out */
#define TARVEX_OPT_GET_APPL_STATS_FILE_NAME 186
#define TARVEX_OPT_GET_LINK_STATUS 187       /* int */
#define TARVEX_OPT_GET_KIRO_188 188
#define TARVEX_OPT_GET_KIRO_189 189

/* mmap offsets, in pages */
#define TARVEX_MMAP_RING 0
#define TARVEX_MMAP_RX_DESCRIPTORS 1
#define TARVEX_MMAP_REGISTERS 2
#define TARVEX_MMAP_TX_DESCRIPTORS 3
/* Kept well above the four fixed regions, so the values 0 to 3 and anything from 100 up never
   overlap. */
#define TARVEX_MMAP_DMA_CHUNK_BASE 100

/* ---- addresses ------------------------------------------------------------------------- */

/* IPv6 as on the wire; IPv4 as a host-order u32 in the first four bytes. */
typedef union {
  /* IPv4 uses only the first four bytes; the other 12 bytes keep whatever they held before, so
     zero the whole union before storing an IPv4 address in a record that may be compared or hashed
     byte by byte. */
  struct in6_addr v6;
  /* Host byte order, unlike v6: an address taken from a packet must go through ntohl before it is
     stored here. */
  uint32_t v4;
} ip_addr;
TARVEX_STATIC_ASSERT(sizeof(ip_addr) == 16, "ip_addr is 16 bytes");

/* The 20-byte bind address of a socket of the framework's family. */
struct tarvex_bind_addr {
  /* The struct is packed, so its 20 bytes have no compiler padding and can be passed as the socket
     address length directly. */
  uint16_t family;   /* AF_TARVEX */
  uint16_t protocol; /* 3 */
  int32_t if_index;
  /* Clear these bytes before binding; they are part of the 20 bytes sent. */
  uint8_t zero[12];
} __attribute__((packed));
TARVEX_STATIC_ASSERT(sizeof(struct tarvex_bind_addr) == 20, "bind address is 20 bytes");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_bind_addr, if_index) == 4, "if_index at 4");

/* ---- packet header (also the slot header of the ring) ---------------------------------- */

typedef struct {
  uint32_t tunnel_id; /* 0xFFFFFFFF: no tunnel */
  uint8_t tunneled_dmac[6];
  uint8_t tunneled_smac[6];
  uint16_t tunneled_eth_type;
  uint8_t tunneled_ip_version;
  uint8_t tunneled_proto;
  ip_addr tunneled_ip_src;
  ip_addr tunneled_ip_dst;
  uint16_t tunneled_l4_src_port;
  uint16_t tunneled_l4_dst_port;
} __attribute__((packed)) tunnel_info;

struct pkt_offset {
  /* Signed 16-bit values, so each offset lies in the range -32768 to 32767. */
  int16_t eth_offset;
  int16_t vlan_offset;
  int16_t l3_offset;
  int16_t l4_offset;
  int16_t payload_offset;
} __attribute__((packed));

/* Fields sit at unaligned offsets (ip_src at 21, tcp.seq_num at 63), so read multi-byte members
   through the struct or with memcpy, not through pointers taken to them, which can fault on
   targets that require alignment. */
struct pkt_parsing_info {
  uint8_t dmac[6];
  uint8_t smac[6];
  uint16_t eth_type;
  uint16_t vlan_id;
  uint16_t qinq_vlan_id;
  uint8_t ip_version;
  uint8_t l3_proto;
  uint8_t ip_tos;
  ip_addr ip_src;
  ip_addr ip_dst;
  uint16_t l4_src_port;
  uint16_t l4_dst_port;
  uint8_t icmp_type;
  uint8_t icmp_code;
  struct {
    uint8_t flags;
    /* Three spare bytes put seq_num at tcp + 4 and ack_num at tcp + 8, as the offset checks below
       confirm. */
    uint8_t unused[3];
    uint32_t seq_num;
    uint32_t ack_num;
  } __attribute__((packed)) tcp;
  tunnel_info tunnel;
  int32_t last_matched_rule_id;
  /* Ten bytes, five int16_t values, which end the 141-byte record: 131 + 10 = 141. */
  struct pkt_offset offset;
} __attribute__((packed));

/* 185 bytes: 24 bytes of scalars (8 + 4 + 1 + 1 + 2 + 4 + 4), then the 16-byte tx block to 40, the
   4-byte process block to 44, and the 141-byte parsed_pkt record, 44 + 141 = 185. */
struct tarvex_extended_pkthdr {
  uint64_t timestamp_ns;
  uint32_t flags;
  /* Holds TARVEX_DIRECTION_TX or TARVEX_DIRECTION_RX; TX is 0, so a zero-filled header reads as
     transmitted. */
  uint8_t rx_direction;
  uint8_t port_id;
  uint16_t device_id;
  int32_t if_index;
  uint32_t pkt_hash;
  struct {
    int32_t bounce_interface;
    uint8_t unused[4];
    uint8_t reserved[8];
  } __attribute__((packed)) tx;
  struct {
    uint32_t pid;
  } __attribute__((packed)) process;
  /* The last member of the record, so its 141 bytes end the extended header; pkt_offset ends here
     too. */
  struct pkt_parsing_info parsed_pkt;
} __attribute__((packed));

/* ts is a struct timeval: two 64-bit words (seconds, microseconds) on the supported targets */
TARVEX_STATIC_ASSERT(sizeof(struct timeval) == 16, "timeval is two 64-bit words");

/* Starts every ring slot: 16 bytes of timeval, two 32-bit lengths, then the 185-byte extended
   header, 16 + 4 + 4 + 185 = 209. The timeval size check above is what keeps ts at 16 bytes; a
   target with a smaller timeval would shift every later offset. */
struct tarvex_pkthdr {
  struct timeval ts;
  /* The timestamp handlers change a header only when this equals len, that is, when the whole
     frame was captured, and they then subtract the trailer from both lengths. */
  uint32_t caplen;
  uint32_t len;
  struct tarvex_extended_pkthdr extended_hdr;
} __attribute__((packed));

/* tunnel_info adds up as 4 + 6 + 6 + 2 + 1 + 1 + 16 + 16 + 2 + 2 = 56; each offset check below
   pins one field, so a reorder or a type change fails the build. */
TARVEX_STATIC_ASSERT(sizeof(tunnel_info) == 56, "tunnel_info is 56 bytes");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_dmac) == 4, "tunneled_dmac at 4");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_smac) == 10, "tunneled_smac at 10");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_eth_type) == 16, "tunneled_eth_type at 16");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_ip_version) == 18, "tunneled_ip_version at 18");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_proto) == 19, "tunneled_proto at 19");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_ip_src) == 20, "tunneled_ip_src at 20");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_ip_dst) == 36, "tunneled_ip_dst at 36");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_l4_src_port) == 52, "tunneled_l4_src_port at 52");
TARVEX_STATIC_ASSERT(offsetof(tunnel_info, tunneled_l4_dst_port) == 54, "tunneled_l4_dst_port at 54");

/* The running sum through pkt_parsing_info is 12 bytes of MACs, 6 of ethertype and VLANs, 3 single
   bytes to 21, two 16-byte addresses to 53, ports to 57, ICMP to 59, the 12-byte tcp block to 71,
   tunnel_info to 127, the rule id to 131, and the offsets to 141. */
TARVEX_STATIC_ASSERT(sizeof(struct pkt_parsing_info) == 141, "pkt_parsing_info is 141 bytes");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, smac) == 6, "smac at 6");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, eth_type) == 12, "eth_type at 12");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, vlan_id) == 14, "vlan_id at 14");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, qinq_vlan_id) == 16, "qinq_vlan_id at 16");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, ip_version) == 18, "ip_version at 18");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, l3_proto) == 19, "l3_proto at 19");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, ip_tos) == 20, "ip_tos at 20");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, ip_src) == 21, "ip_src at 21");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, ip_dst) == 37, "ip_dst at 37");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, l4_src_port) == 53, "l4_src_port at 53");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, l4_dst_port) == 55, "l4_dst_port at 55");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, icmp_type) == 57, "icmp_type at 57");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, icmp_code) == 58, "icmp_code at 58");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, tcp) == 59, "tcp at 59");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, tcp.seq_num) == 63, "seq_num at 59 + 4");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, tcp.ack_num) == 67, "ack_num at 59 + 8");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, tunnel) == 71, "tunnel at 71");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, last_matched_rule_id) == 127, "rule id at 127");
TARVEX_STATIC_ASSERT(offsetof(struct pkt_parsing_info, offset) == 131, "offset at 131");

TARVEX_STATIC_ASSERT(sizeof(struct tarvex_extended_pkthdr) == 185, "extended header is 185 bytes");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, flags) == 8, "flags at 8");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, rx_direction) == 12, "rx_direction at 12");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, port_id) == 13, "port_id at 13");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, device_id) == 14, "device_id at 14");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, if_index) == 16, "if_index at 16");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, pkt_hash) == 20, "pkt_hash at 20");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, tx) == 24, "tx at 24");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, tx.reserved) == 32, "tx.reserved at 24 + 8");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, process) == 40, "process at 40");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_extended_pkthdr, parsed_pkt) == 44, "parsed_pkt at 44");

/* Packed, so the 209 bytes leave every slot header after the first unaligned unless the slot
   length rounds up; access its fields through the struct rather than through pointers to them. */
TARVEX_STATIC_ASSERT(sizeof(struct tarvex_pkthdr) == 209, "tarvex_pkthdr is 209 bytes");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_pkthdr, caplen) == 16, "caplen at 16");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_pkthdr, len) == 20, "len at 20");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_pkthdr, extended_hdr) == 24, "extended_hdr at 24");

/* rx_direction values written by the kernel module */
#define TARVEX_DIRECTION_TX 0
/* Values of rx_direction in the extended header; they are separate from the packet_direction enum
   below, whose 1 means receive-only as a socket setting. */
#define TARVEX_DIRECTION_RX 1

/* ---- ring header ----------------------------------------------------------------------- */

/*
 * The first 8192 bytes of the ring mapping. The kernel module writes the first 4096 bytes, the
 * reader the rest. Indexes are free-running counters (tot_insert, tot_read) and byte offsets from
 * the first slot (insert_off, remove_off); see tarvex_ring.h for the slot walk both sides share.
 */
typedef struct {
  /* The kernel half ends with padding (24 bytes) and k_padding (3968 bytes) at exactly 4096, so
     the reader's fields start on their own 4096-byte block and neither side's writes share a cache
     line with the other's. */
  uint16_t version;
  uint16_t sample_rate;
  uint32_t min_num_slots;
  uint32_t slot_len;
  uint32_t data_len;
  uint64_t tot_mem;
  uint64_t insert_off;
  uint64_t kernel_remove_off;
  uint64_t tot_pkts;
  uint64_t tot_lost;
  /* tot_insert and tot_read are free-running, so the number of queued packets is tot_insert -
     tot_read; unsigned subtraction stays correct after either counter wraps. With tot_insert 10
     and tot_read 7, three packets are waiting. */
  uint64_t tot_insert;
  uint64_t kernel_tot_read;
  uint64_t tot_fwd_ok;
  uint64_t tot_fwd_notok;
  uint64_t good_pkt_sent;
  uint64_t pkt_send_error;
  uint8_t padding[24];
  uint8_t k_padding[3968];
  /* reader side */
  uint64_t tot_read;
  uint64_t remove_off;
  uint8_t u_padding[4080];
} FlowSlotInfo;

TARVEX_STATIC_ASSERT(sizeof(FlowSlotInfo) == 8192, "FlowSlotInfo is 8192 bytes");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, sample_rate) == 2, "sample_rate at 2");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, min_num_slots) == 4, "min_num_slots at 4");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, slot_len) == 8, "slot_len at 8");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, data_len) == 12, "data_len at 12");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_mem) == 16, "tot_mem at 16");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, insert_off) == 24, "insert_off at 24");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, kernel_remove_off) == 32, "kernel_remove_off at 32");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_pkts) == 40, "tot_pkts at 40");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_lost) == 48, "tot_lost at 48");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_insert) == 56, "tot_insert at 56");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, kernel_tot_read) == 64, "kernel_tot_read at 64");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_fwd_ok) == 72, "tot_fwd_ok at 72");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_fwd_notok) == 80, "tot_fwd_notok at 80");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, good_pkt_sent) == 88, "good_pkt_sent at 88");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, pkt_send_error) == 96, "pkt_send_error at 96");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, padding) == 104, "padding at 104");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, k_padding) == 128, "k_padding at 128");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, tot_read) == 4096, "tot_read at 4096");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, remove_off) == 4104, "remove_off at 4104");
TARVEX_STATIC_ASSERT(offsetof(FlowSlotInfo, u_padding) == 4112, "u_padding at 4112");

/* Repeats the size checked for FlowSlotInfo above, so code sizing the header with this macro stays
   in step with the struct. */
#define TARVEX_RING_HEADER_LEN 8192

/* ---- enumerations ---------------------------------------------------------------------- */

typedef enum {
  /* Sent as a u32 with option 111, not as an enum object, since the size of a C enum is left to
     the compiler. */
  rx_and_tx_direction = 0,
  rx_only_direction = 1,
  tx_only_direction = 2
} packet_direction;

typedef enum {
  /* Sent as a u32 with option 126. */
  send_and_recv_mode = 0,
  send_only_mode = 1,
  recv_only_mode = 2,
  management_only_mode = 3
} socket_mode;

/* Stored in the u32 type field of tarvex_cluster_request. */
typedef enum {
  cluster_per_flow = 0,
  cluster_round_robin = 1,
  cluster_per_flow_2_tuple = 2,
  cluster_per_flow_4_tuple = 3,
  cluster_per_flow_5_tuple = 4,
  cluster_per_flow_tcp_5_tuple = 5,
  cluster_per_inner_flow = 6,
  cluster_per_inner_flow_2_tuple = 7,
  cluster_per_inner_flow_4_tuple = 8,
  cluster_per_inner_flow_5_tuple = 9,
  cluster_per_inner_flow_tcp_5_tuple = 10,
  cluster_per_flow_ip_5_tuple = 11,
  cluster_per_inner_flow_ip_5_tuple = 12,
  cluster_per_flow_ip_with_dup_tuple = 13
} cluster_type;

typedef enum {
  hardware_and_software = 0,
  hardware_only = 1,
  software_only = 2
} filtering_mode;

typedef enum {
  /* No level has the value 1; the levels that are defined are 0, 2, 3 and 4. */
  FULL_PACKET_SLICING = 0,
  L2_SLICING = 2,
  L3_SLICING = 3,
  L4_SLICING = 4
} packet_slicing_level;

typedef enum {
  /* Returned as a u32 by option 182 and carried in the device_type field of
     virtual_filtering_device_info. */
  standard_nic_family = 0,
  intel_82599_family = 1
} tarvex_device_type;

typedef enum {
  /* Carried as a uint32_t in both rule records rather than as an enum member, so the record sizes
     do not depend on the compiler's enum size. */
  forward_packet_and_stop_rule_evaluation = 0,
  dont_forward_packet_and_stop_rule_evaluation = 1,
  execute_action_and_continue_rule_evaluation = 2,
  execute_action_and_stop_rule_evaluation = 3,
  forward_packet_add_rule_and_stop_rule_evaluation = 4,
  reflect_packet_and_stop_rule_evaluation = 5,
  reflect_packet_and_continue_rule_evaluation = 6,
  bounce_packet_and_stop_rule_evaluation = 7,
  bounce_packet_and_continue_rule_evaluation = 8
} rule_action_behaviour;

/* ---- option payloads ------------------------------------------------------------------- */

/* Option 99. The operation takes (cluster id, consumer id, type, extra); the record puts the
 * extra argument before the type. */
struct tarvex_cluster_request {
  /* Fill this record by field name: a positional initializer written in the operation's argument
     order would put the type value in extra and the extra value in type. */
  uint16_t cluster_id;
  uint16_t consumer_id;
  uint32_t extra;
  uint32_t type; /* cluster_type */
} __attribute__((packed));
TARVEX_STATIC_ASSERT(sizeof(struct tarvex_cluster_request) == 12, "cluster request is 12 bytes");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_cluster_request, consumer_id) == 2, "consumer_id at 2");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_cluster_request, extra) == 4, "extra at 4");
TARVEX_STATIC_ASSERT(offsetof(struct tarvex_cluster_request, type) == 8, "type at 8");

/* Option 118. */
typedef struct {
  /* Sixteen bytes fixed; a longer name does not fit, and the field is not followed by any length. */
  char device_name[16];
  uint32_t device_type; /* tarvex_device_type */
  uint8_t kernel_reserved[8];
} __attribute__((packed)) virtual_filtering_device_info;
TARVEX_STATIC_ASSERT(sizeof(virtual_filtering_device_info) == 28, "virtual device info is 28 bytes");
TARVEX_STATIC_ASSERT(offsetof(virtual_filtering_device_info, device_type) == 16, "device_type at 16");

/* Option 102: wildcard rule (232 bytes as sent). */
typedef struct {
  /* 94 bytes in all (4 + 6 + 6 + 2 + 2 + 1 + 64 + 8 + 1), placed at offset 10 of filtering_rule so
     the extended fields begin at 104. */
  int32_t if_index;
  uint8_t smac[6];
  uint8_t dmac[6];
  uint16_t vlan_id;
  uint16_t eth_type;
  uint8_t proto;
  ip_addr shost;
  ip_addr dhost;
  ip_addr shost_mask;
  ip_addr dhost_mask;
  /* Source and destination ports come as low/high pairs, four u16 values in 8 bytes from offset 95
     to 102 of filtering_rule. */
  uint16_t sport_low;
  uint16_t sport_high;
  uint16_t dport_low;
  uint16_t dport_high;
  struct {
    uint8_t flags;
  } __attribute__((packed)) tcp;
} __attribute__((packed)) filtering_rule_core_fields;

typedef struct {
  /* Extended fields take 102 bytes: 2 here, the 68-byte tunnel block (4 + 4 × 16) and the 32-byte
     pattern, so they run from 104 to 206. */
  uint16_t optional_fields;
  struct {
    uint32_t tunnel_id;
    ip_addr shost;
    ip_addr dhost;
    ip_addr shost_mask;
    ip_addr dhost_mask;
  } __attribute__((packed)) tunnel;
  /* A fixed 32-byte field; nothing in the layout gives the pattern's length. */
  char payload_pattern[32];
} __attribute__((packed)) filtering_rule_extended_fields;

typedef struct {
  /* rule_action follows a 2-byte id, so it sits unaligned at offset 2, and the four single-byte
     fields then run from 6 to 9. */
  uint16_t rule_id;
  uint32_t rule_action; /* rule_action_behaviour */
  uint8_t balance_id;
  uint8_t balance_pool;
  uint8_t locked;
  uint8_t bidirectional;
  filtering_rule_core_fields core_fields;
  filtering_rule_extended_fields extended_fields;
  char reflector_device_name[8];
  /* The last 26 bytes, an 8-byte reflector name and 18 bytes of internals, end both rule records,
     at 206 to 232 here and 46 to 72 in hash_filtering_rule. */
  uint8_t internals[18];
} __attribute__((packed)) filtering_rule;

TARVEX_STATIC_ASSERT(sizeof(filtering_rule) == 232, "filtering_rule is 232 bytes");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, rule_action) == 2, "rule_action at 2");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, balance_id) == 6, "balance_id at 6");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, balance_pool) == 7, "balance_pool at 7");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, locked) == 8, "locked at 8");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, bidirectional) == 9, "bidirectional at 9");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.if_index) == 10, "if_index at 10");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.smac) == 14, "smac at 14");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.dmac) == 20, "dmac at 20");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.vlan_id) == 26, "vlan_id at 26");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.eth_type) == 28, "eth_type at 28");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.proto) == 30, "proto at 30");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.shost) == 31, "shost at 31");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.dhost) == 47, "dhost at 47");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.shost_mask) == 63, "shost_mask at 63");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.dhost_mask) == 79, "dhost_mask at 79");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.sport_low) == 95, "sport_low at 95");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.dport_high) == 101, "dport_high at 101");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, core_fields.tcp.flags) == 103, "tcp flags at 103");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, extended_fields.optional_fields) == 104, "optional_fields at 104");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, extended_fields.tunnel.tunnel_id) == 106, "tunnel_id at 106");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, extended_fields.tunnel.shost) == 110, "tunnel shost at 110");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, extended_fields.tunnel.dhost_mask) == 158, "tunnel dhost_mask at 158");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, extended_fields.payload_pattern) == 174, "payload_pattern at 174");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, reflector_device_name) == 206, "reflector name at 206");
TARVEX_STATIC_ASSERT(offsetof(filtering_rule, internals) == 214, "internals at 214");

/* Options 102 and 103: exact rule (72 bytes as sent). */
typedef struct {
  /* 72 bytes: 2 + 2 + 1 + 1, two 16-byte hosts to 38, two ports to 42, the 4-byte action to 46,
     then the shared 26-byte tail. */
  uint16_t rule_id;
  uint16_t vlan_id;
  uint8_t ip_version;
  uint8_t proto;
  /* Each host is a full ip_addr, so an IPv4 rule leaves 12 bytes of each unused and those bytes
     should be zeroed before sending. */
  ip_addr host_peer_a;
  ip_addr host_peer_b;
  uint16_t port_peer_a;
  uint16_t port_peer_b;
  uint32_t rule_action; /* rule_action_behaviour */
  char reflector_device_name[8];
  uint8_t internals[18];
} __attribute__((packed)) hash_filtering_rule;

TARVEX_STATIC_ASSERT(sizeof(hash_filtering_rule) == 72, "hash_filtering_rule is 72 bytes");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, vlan_id) == 2, "vlan_id at 2");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, ip_version) == 4, "ip_version at 4");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, proto) == 5, "proto at 5");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, host_peer_a) == 6, "host_peer_a at 6");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, host_peer_b) == 22, "host_peer_b at 22");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, port_peer_a) == 38, "port_peer_a at 38");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, port_peer_b) == 40, "port_peer_b at 40");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, rule_action) == 42, "rule_action at 42");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, reflector_device_name) == 46, "reflector name at 46");
TARVEX_STATIC_ASSERT(offsetof(hash_filtering_rule, internals) == 54, "internals at 54");

/* ---- hardware rules (options 113 and 114) ---------------------------------------------- */

typedef enum {
  intel_82599_five_tuple_rule = 0,
  intel_82599_perfect_filter_rule = 1,
  silicom_redirector_rule = 2,
  generic_flow_id_rule = 3,
  generic_flow_tuple_rule = 4
} hw_filtering_rule_type;

/* Stored as the u32 rule_type of silicom_redirector_hw_rule. */
typedef enum { drop_rule = 0, redirect_rule = 1, mirror_rule = 2 } silicom_redirector_rule_type;

typedef enum {
  flow_drop_rule = 0,
  flow_mark_rule = 1,
  flow_pass_rule = 2,
  flow_steer_rule = 3
} generic_flow_rule_action_type;

typedef enum { default_pass = 0, default_drop = 1 } generic_default_action_type;

typedef struct {
  uint8_t proto;
  /* Four-byte addresses, so this rule holds IPv4 only; its 15 bytes are 1 + 4 + 4 + 2 + 2 + 2. */
  uint32_t s_addr;
  uint32_t d_addr;
  uint16_t s_port;
  uint16_t d_port;
  uint16_t queue_id; /* 0xFFFF: drop */
} __attribute__((packed)) intel_82599_five_tuple_filter_hw_rule;

typedef struct {
  /* The same fields as the five-tuple rule with a VLAN id first, so every later offset is 2
     greater: 15 + 2 = 17 bytes. */
  uint16_t vlan_id;
  uint8_t proto;
  uint32_t s_addr;
  uint32_t d_addr;
  uint16_t s_port;
  uint16_t d_port;
  uint16_t queue_id; /* 0xFFFF: drop */
} __attribute__((packed)) intel_82599_perfect_filter_hw_rule;

typedef struct {
  /* 59 bytes: 4 + 1 + 1 + 2 + 2 + 1, two 16-byte addresses to 43, two u32 masks to 51, and four
     u16 port bounds to 59. */
  uint32_t rule_type; /* silicom_redirector_rule_type */
  uint8_t rule_port;
  uint8_t rule_target_port;
  uint16_t vlan_id_low;
  uint16_t vlan_id_high;
  uint8_t l3_proto;
  ip_addr src_addr;
  ip_addr dst_addr;
  uint32_t src_mask;
  uint32_t dst_mask;
  uint16_t src_port_low;
  uint16_t src_port_high;
  uint16_t dst_port_low;
  uint16_t dst_port_high;
} __attribute__((packed)) silicom_redirector_hw_rule;

typedef struct {
  /* Holds a generic_flow_rule_action_type value as a u32; the three words make 12 bytes. */
  uint32_t action; /* generic_flow_rule_action_type */
  uint32_t flow_id;
  uint32_t thread;
} __attribute__((packed)) generic_flow_id_hw_rule;

typedef struct {
  /* 78 bytes: the 4-byte action, four 16-byte ip_addr fields to 68, three u16 fields to 74, and
     four single bytes to 78; this is the largest member of the union below. */
  uint32_t action; /* generic_flow_rule_action_type */
  ip_addr src_ip;
  ip_addr dst_ip;
  ip_addr src_ip_mask;
  ip_addr dst_ip_mask;
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t vlan_id;
  uint8_t ip_version;
  uint8_t protocol;
  uint8_t interface;
  uint8_t queue_id;
} __attribute__((packed)) generic_flow_tuple_hw_rule;

typedef struct {
  /* Holds a hw_filtering_rule_type value; its order matches the union members below, so 0 selects
     five_tuple_rule and 4 selects flow_tuple_rule. */
  uint32_t rule_family_type; /* hw_filtering_rule_type */
  uint16_t rule_id;
  uint16_t priority;
  /* A union is as large as its largest member, the 78-byte flow tuple rule, so every hardware rule
     is 8 + 78 = 86 bytes whichever family it uses, and bytes past a smaller member stay unused. */
  union {
    intel_82599_five_tuple_filter_hw_rule five_tuple_rule;
    intel_82599_perfect_filter_hw_rule perfect_rule;
    silicom_redirector_hw_rule redirector_rule;
    generic_flow_id_hw_rule flow_id_rule;
    generic_flow_tuple_hw_rule flow_tuple_rule;
  } __attribute__((packed)) rule_family;
} __attribute__((packed)) hw_filtering_rule;

/* Each size check pins a whole hardware rule and the offset checks pin its fields, so a change to
   any member fails the build before a rule is sent with a different layout. */
TARVEX_STATIC_ASSERT(sizeof(intel_82599_five_tuple_filter_hw_rule) == 15, "five-tuple rule is 15 bytes");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_five_tuple_filter_hw_rule, s_addr) == 1, "s_addr at 1");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_five_tuple_filter_hw_rule, d_addr) == 5, "d_addr at 5");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_five_tuple_filter_hw_rule, s_port) == 9, "s_port at 9");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_five_tuple_filter_hw_rule, d_port) == 11, "d_port at 11");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_five_tuple_filter_hw_rule, queue_id) == 13, "queue_id at 13");
TARVEX_STATIC_ASSERT(sizeof(intel_82599_perfect_filter_hw_rule) == 17, "perfect rule is 17 bytes");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_perfect_filter_hw_rule, proto) == 2, "proto at 2");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_perfect_filter_hw_rule, s_addr) == 3, "s_addr at 3");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_perfect_filter_hw_rule, d_addr) == 7, "d_addr at 7");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_perfect_filter_hw_rule, s_port) == 11, "s_port at 11");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_perfect_filter_hw_rule, d_port) == 13, "d_port at 13");
TARVEX_STATIC_ASSERT(offsetof(intel_82599_perfect_filter_hw_rule, queue_id) == 15, "queue_id at 15");
TARVEX_STATIC_ASSERT(sizeof(silicom_redirector_hw_rule) == 59, "redirector rule is 59 bytes");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, rule_port) == 4, "rule_port at 4");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, vlan_id_low) == 6, "vlan_id_low at 6");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, l3_proto) == 10, "l3_proto at 10");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, src_addr) == 11, "src_addr at 11");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, dst_addr) == 27, "dst_addr at 27");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, src_mask) == 43, "src_mask at 43");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, dst_mask) == 47, "dst_mask at 47");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, src_port_low) == 51, "src_port_low at 51");
TARVEX_STATIC_ASSERT(offsetof(silicom_redirector_hw_rule, dst_port_high) == 57, "dst_port_high at 57");
TARVEX_STATIC_ASSERT(sizeof(generic_flow_id_hw_rule) == 12, "flow id rule is 12 bytes");
TARVEX_STATIC_ASSERT(sizeof(generic_flow_tuple_hw_rule) == 78, "flow tuple rule is 78 bytes");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, src_ip) == 4, "src_ip at 4");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, dst_ip) == 20, "dst_ip at 20");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, src_ip_mask) == 36, "src_ip_mask at 36");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, dst_ip_mask) == 52, "dst_ip_mask at 52");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, src_port) == 68, "src_port at 68");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, vlan_id) == 72, "vlan_id at 72");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, ip_version) == 74, "ip_version at 74");
TARVEX_STATIC_ASSERT(offsetof(generic_flow_tuple_hw_rule, queue_id) == 77, "queue_id at 77");
/* 86 = 8 bytes of family type, id and priority plus the 78-byte union, matching the rule_family
   offset of 8 checked below. */
TARVEX_STATIC_ASSERT(sizeof(hw_filtering_rule) == 86, "hw_filtering_rule is 86 bytes");
TARVEX_STATIC_ASSERT(offsetof(hw_filtering_rule, rule_id) == 4, "rule_id at 4");
TARVEX_STATIC_ASSERT(offsetof(hw_filtering_rule, priority) == 6, "priority at 6");
TARVEX_STATIC_ASSERT(offsetof(hw_filtering_rule, rule_family) == 8, "rule_family at 8");

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_KERNEL_H */

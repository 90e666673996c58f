/*
 * The NTAPI library as the Napatech back end speaks to it: the 21 calls it resolves by name, their
 * statuses, and the records it passes and reads. The back end and the library stand-in under
 * sim/ntapi both build against this header, so the two agree on every layout.
 *
 * Only what the back end relies on is fixed here: the query records carry a command code and the
 * fields the back end reads for it; a buffer handed out by the library gives the data, the
 * descriptor in front of a packet, the timestamp type and, for a segment, its length.
 */
#ifndef TARVEX_NTAPI_RECORDS_H
#define TARVEX_NTAPI_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses -------------------------------------------------------------------------- */

#define NT_SUCCESS 0
#define NT_STATUS_TIMEOUT 0x20000000u       /* nothing arrived within the timeout */
#define NT_STATUS_TRYAGAIN 0x20000001u      /* nothing to hand out now */
#define NT_STATUS_NTPL_EXISTS 0x20002040u   /* NTPL: the object is already defined */
#define NT_ERROR_INVALID_ARGUMENT 0x20000010u
#define NT_ERROR_NOT_OPEN 0x20000011u
#define NT_ERROR_NO_RESOURCE 0x20000012u
#define NT_ERROR_NTPL_SYNTAX 0x20002000u
#define NT_ERROR_INTERFACE 0x20000013u      /* the stream interface is not offered */

/* ---- handles --------------------------------------------------------------------------- */

typedef struct NtConfigStream_s *NtConfigStream_t;
typedef struct NtInfoStream_s *NtInfoStream_t;
typedef struct NtStatStream_s *NtStatStream_t;
typedef struct NtNetStreamRx_s *NtNetStreamRx_t;
typedef struct NtNetStreamTx_s *NtNetStreamTx_t;

/* A packet or segment handed out by a receive call, or a transmit buffer. */
typedef struct NtNetBuf_s {
  uint8_t *data;        /* the frame (packet) or the first record (segment) */
  uint8_t *descriptor;  /* the descriptor in front of the frame; of a transmit buffer too */
  uint64_t length;      /* bytes of a segment; bytes of a transmit buffer */
  int32_t ts_type;      /* NT_TIMESTAMP_TYPE_* */
  uint32_t reserved;
} *NtNetBuf_t;

/* Receive stream interfaces. */
#define NT_NET_INTERFACE_PACKET 1
#define NT_NET_INTERFACE_SEGMENT 2

/* Timestamp types, in 10-ns ticks. */
#define NT_TIMESTAMP_TYPE_NATIVE 0       /* no absolute base */
#define NT_TIMESTAMP_TYPE_NATIVE_NDIS 1  /* since 1601-01-01 */
#define NT_TIMESTAMP_TYPE_NATIVE_UNIX 2  /* since 1970-01-01 */
#define NT_TIMESTAMP_TYPE_PCAP 4         /* segments of pcap records, microseconds */
#define NT_TIMESTAMP_TYPE_PCAP_NANOTIME 5 /* segments of pcap records, nanoseconds */

/* Packet descriptors in front of each frame (little-endian fields):
 *   dynamic (bit 7 of byte 7 set): stored length = byte 0 | (byte 1 & 0x3f) << 8, wire length =
 *     stored length - (byte 7 & 0x3f, 0 meaning 64), format byte 6, timestamp bytes 8-15;
 *   standard (bit 7 of byte 7 clear): timestamp bytes 0-7, stored length bytes 8-9, wire length
 *     bytes 12-13, extension upper four bits of byte 15.
 * Formats and extensions 7, 8 and 9 carry a 24-bit hash in bytes 16-18, so their descriptors are at
 * least 20 bytes long. The stored length counts the frame's bytes after the descriptor, frame
 * check sequence included. */
#define NT_DESCRIPTOR_MAX 32

/* Transmit descriptor bits set by the sender: the frame leaves at once, and its check sequence
 * is computed by the adapter. */
#define NT_TX_DESCR_BYTE10_TXNOW 0x10
#define NT_TX_DESCR_BYTE11_RECALC_FCS 0x40

/* ---- NTPL ------------------------------------------------------------------------------ */

typedef struct {
  uint32_t ntpl_id;       /* id of what the command created; 0 for none */
  char error_text[3][80]; /* why a command failed */
} NtNtplInfo_t;

/* ---- information queries --------------------------------------------------------------- */

#define NT_INFO_CMD_READ_SYSTEM 1
#define NT_INFO_CMD_READ_PORT 3
#define NT_INFO_CMD_READ_STREAMS 6
#define NT_INFO_CMD_READ_ADAPTER 16
#define NT_INFO_CMD_READ_PORT_OF_ADAPTER 17
#define NT_INFO_CMD_READ_ADAPTER_EXTRAS 18
#define NT_INFO_CMD_READ_PORT_SPEED 33

#define NT_MAX_STREAMS 256
#define NT_MAX_PORTS 64

typedef struct {
  int32_t cmd;
  union {
    struct {
      uint32_t num_adapters;
      uint32_t num_ports;
    } system;
    struct {
      uint32_t port_no; /* in */
      uint32_t adapter_no;
    } port;
    struct {
      uint32_t count;
      uint32_t stream_ids[NT_MAX_STREAMS];
    } streams;
    struct {
      uint32_t adapter_no; /* in */
      uint32_t num_ports;
    } adapter;
    struct {
      uint32_t adapter_no; /* in */
      uint32_t port_index; /* in: port of the adapter, from 0 */
      uint32_t link_state; /* 1 down, 2 up */
      uint32_t pci_id;     /* slot, bus, device, function, most significant first */
    } port_of_adapter;
    struct {
      uint32_t adapter_no; /* in */
      uint32_t have_ids;   /* 1 when the two texts below are filled */
      char serial[32];
      char product[32];
    } adapter_extras;
    struct {
      uint32_t port_no; /* in */
      uint32_t speed_code;
    } port_speed;
  } u;
} NtInfo_t;

#define NT_LINK_STATE_DOWN 1
#define NT_LINK_STATE_UP 2

/* Speed codes of the port speed query. */
#define NT_LINK_SPEED_10M 1
#define NT_LINK_SPEED_100M 2
#define NT_LINK_SPEED_1G 4
#define NT_LINK_SPEED_10G 8
#define NT_LINK_SPEED_40G 16
#define NT_LINK_SPEED_100G 32

/* ---- statistics ------------------------------------------------------------------------ */

#define NT_STATISTICS_READ_CMD_USAGE 3

typedef struct {
  int32_t cmd;
  uint32_t poll;  /* 1: read the counters as they stand */
  uint32_t clear; /* 1: clear them after reading */
  uint64_t stream_rx_packets[NT_MAX_STREAMS];
  uint64_t stream_drop_packets[NT_MAX_STREAMS];
  uint64_t port_drop_packets[NT_MAX_PORTS];
} NtStatistics_t;

/* Commands of NT_NetRxRead. */
#define NT_NETRX_READ_CMD_DROP_COUNT 2

typedef struct {
  int32_t cmd;
  uint64_t drop_count;
} NtNetRx_t;

/* ---- the calls ------------------------------------------------------------------------- */

typedef int (*NT_ConfigClose_t)(NtConfigStream_t stream);
typedef int (*NT_ConfigOpen_t)(NtConfigStream_t *stream, const char *name);
typedef char *(*NT_ExplainError_t)(int status, char *text, uint32_t length);
typedef int (*NT_InfoClose_t)(NtInfoStream_t stream);
typedef int (*NT_InfoOpen_t)(NtInfoStream_t *stream, const char *name);
typedef int (*NT_InfoRead_t)(NtInfoStream_t stream, NtInfo_t *info);
typedef int (*NT_Init_t)(uint32_t version);
typedef int (*NT_NTPL_t)(NtConfigStream_t stream, const char *command, NtNtplInfo_t *info, uint32_t validate);
typedef int (*NT_NetRxClose_t)(NtNetStreamRx_t stream);
typedef int (*NT_NetRxGet_t)(NtNetStreamRx_t stream, NtNetBuf_t *buf, int timeout_ms);
typedef int (*NT_NetRxGetNextPacket_t)(NtNetStreamRx_t stream, NtNetBuf_t *buf, int timeout_ms);
typedef int (*NT_NetRxOpen_t)(NtNetStreamRx_t *stream, const char *name, int interface, uint32_t stream_id,
                              int host_buffer_allowance);
typedef int (*NT_NetRxRelease_t)(NtNetStreamRx_t stream, NtNetBuf_t buf);
typedef int (*NT_NetTxClose_t)(NtNetStreamTx_t stream);
typedef int (*NT_NetTxGet_t)(NtNetStreamTx_t stream, NtNetBuf_t *buf, uint32_t port, size_t size, int option,
                             int timeout_ms);
typedef int (*NT_NetTxOpen_t)(NtNetStreamTx_t *stream, const char *name, uint64_t port_mask, uint32_t numa,
                              uint32_t min_host_buffer);
typedef int (*NT_NetTxRelease_t)(NtNetStreamTx_t stream, NtNetBuf_t buf);
typedef int (*NT_StatClose_t)(NtStatStream_t stream);
typedef int (*NT_StatOpen_t)(NtStatStream_t *stream, const char *name);
typedef int (*NT_StatRead_t)(NtStatStream_t stream, NtStatistics_t *stat);
typedef int (*NT_NetRxRead_t)(NtNetStreamRx_t stream, NtNetRx_t *cmd);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_NTAPI_RECORDS_H */

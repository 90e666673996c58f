/*
 * The Fiberblaze capture library as the back end sees it: the functions it resolves by name from
 * "/opt/fiberblaze/lib/libfbcapture_lib.so", and the records that pass between them. The library
 * behind the path (the card vendor's, or the stand-in in sim/fiberblaze) implements exactly this.
 *
 * Records handed out by FBGetNextPacketFromPRB come from the card: the back end reads them as
 * outside input, never past the size the call reports. Their fields are in host byte order and
 * lie unaligned inside bulks, so they are read with tvx::load_host.
 *
 *   packet record (packet format 0)       bulk record (packet format 5)
 *   0  u16 length of the packet           0  u8, u8 format byte (upper three bits)
 *   2  u16 flags                          2  u16 flags
 *   4  u32 timestamp seconds              4  u32 length of the bulk's data
 *   8  u32 timestamp nanoseconds          8  u32 number of packets in it
 *   12 u32 drops (control records only)   header size: fb_bulk_header_size
 *   14 packet bytes                       then packet records of 16-byte headers:
 *                                         u32 seconds, u32 nanoseconds, u32 captured length,
 *                                         u32 unused, followed by the captured bytes
 */
#ifndef TARVEX_FB_CAPTURE_LIB_H
#define TARVEX_FB_CAPTURE_LIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fb_card *FBCardHandle;
typedef struct fb_prb *FBPRBHandle;
typedef struct fb_filter *FBFilterHandle;
typedef struct fb_tx_context *FBTxContextHandle;
typedef struct fb_tx_channel *FBTxChannelHandle;
typedef struct fb_tx_area *FBTxAreaHandle;

/* ---- records ---------------------------------------------------------------------------- */

#define FB_PACKET_RECORD_HEADER 14u /* packet bytes start here */
#define FB_CONTROL_RECORD_SIZE 16u  /* a control record carries its drop count up to here */
#define FB_FLAG_DROP_REPORT 0x8000u
#define FB_FLAG_CONTROL 0x2000u
#define FB_CONTROL_FLAGS (FB_FLAG_DROP_REPORT | FB_FLAG_CONTROL)

typedef struct __attribute__((packed)) {
  uint16_t length;
  uint16_t flags;
  uint32_t ts_sec;
  uint32_t ts_nsec;
  uint32_t dropped; /* control records; in a packet record bytes 12-13 are padding */
} fb_record_header;

#define FB_BULK_RECORD_MIN 12u /* the fields below must be present whatever the header size */
#define FB_BULK_FLAG_EXTENDED_HEADER 0x4u

typedef struct __attribute__((packed)) {
  uint8_t reserved;
  uint8_t format;
  uint16_t flags;
  uint32_t data_length;
  uint32_t packet_count;
} fb_bulk_header;

#define FB_BULK_PACKET_HEADER 16u

typedef struct __attribute__((packed)) {
  uint32_t ts_sec;
  uint32_t ts_nsec;
  uint32_t caplen;
  uint32_t unused;
} fb_bulk_packet_header;

/* Card information (FBGetCardInfo) and the card list's records (FBGetCardList): 104 bytes. */
typedef struct {
  const char *name;        /* 0 */
  uint32_t card_index;     /* 8 */
  uint32_t port_count;     /* 12 */
  uint8_t reserved[40];    /* 16 */
  const char *serial;      /* 56 */
  uint8_t reserved2[32];   /* 64 */
  const char *pci_address; /* 96: "%04X:%02X-%02X.%X" */
} FBCardInfo;

/* Packet ring buffer information (FBGetPRBInfoById, FBGetPRBInfoByHandle). */
typedef struct {
  uint8_t id;              /* 0 */
  char name[31];           /* 1, NUL-terminated */
  uint64_t size;           /* 32: bytes of ring memory */
  uint32_t packet_format;  /* 40 */
  uint32_t reserved;       /* 44 */
} FBPRBInfo;

/* Ring buffer state (FBGetPRBState): 48 bytes. */
typedef struct {
  uint64_t packets;        /* 0 */
  uint64_t bytes;          /* 8 */
  uint64_t dropped;        /* 16 */
  uint64_t reserved[3];    /* 24 */
} FBPRBState;

/* Card clock (FBGetCardClockStatus): 48 bytes. */
typedef struct {
  uint32_t source;         /* 0 */
  uint32_t locked;         /* 4 */
  uint64_t offset_ns;      /* 8 */
  uint32_t seconds;        /* 16 */
  uint32_t nanoseconds;    /* 20 */
  uint8_t reserved[24];    /* 24 */
} FBClockStatus;

/* Link speeds (FBGetCardLinkSpeed): one code per port, 64 bytes. */
typedef struct {
  uint32_t port_speed[16];
} FBLinkSpeeds;

#define FB_LINK_1G 1
#define FB_LINK_10G 2
#define FB_LINK_25G 3
#define FB_LINK_40G 4
#define FB_LINK_100G 5
#define FB_LINK_10M 6
#define FB_LINK_100M 7

/* Error severities passed to the error handler. */
#define FB_SEVERITY_NONE 0
#define FB_SEVERITY_INFO 1
#define FB_SEVERITY_WARNING 2
#define FB_SEVERITY_ERROR 3
#define FB_SEVERITY_FATAL 4

typedef int (*FBErrorHandler)(int severity, int code, const char *text);

/* ---- functions, in the order of the back end's table ------------------------------------ */

FBCardHandle FBOpenCard(const char *card_name);
FBPRBHandle FBAcquirePRBByName(FBCardHandle card, const char *prb_name, int flags, void *reserved);
int FBCloseCard(FBCardHandle card);
int FBGetPRBInfoByHandle(FBPRBHandle prb, FBPRBInfo *info);
int FBSetPRBPacketFormat(FBPRBHandle prb, int format);
int FBSetPRBTimestampFormat(FBPRBHandle prb, int format);
int FBStartPRBCapture(FBPRBHandle prb);
int FBGetPacketFromPRB(FBPRBHandle prb, const void **record, int timeout_ms);
int FBReleasePacketMemory(FBPRBHandle prb, const void *record);
int FBStopPRBCapture(FBPRBHandle prb);
int FBReleasePRB(FBPRBHandle prb);
int FBConfigureCard(FBCardHandle card, const char *profile);
int FBSetPRBSlicing(FBPRBHandle prb, int bytes);
/* 2 MiB areas: the area's memory goes to *data. */
FBTxAreaHandle FBTxAreaAllocate(FBCardHandle card, size_t size, void **data);
/* Queues `length` bytes at `offset` of the area; the send's sequence number goes to *seq. */
int FBTxChannelSendFromTxArea(FBTxContextHandle ctx, FBTxChannelHandle chan, FBTxAreaHandle area, uint32_t offset,
                              uint16_t length, uint64_t *seq);
int FBTxChannelFlush(FBTxContextHandle ctx);
int FBTxAreaDeallocate(FBTxAreaHandle area);
int FBTxChannelDeallocate(FBTxChannelHandle chan);
int FBTxContextDeallocate(FBTxContextHandle ctx);
FBTxContextHandle FBTxContextAllocate(FBCardHandle card);
int FBTxContextReserveFifoEntries(FBTxContextHandle ctx, int entries);
FBTxChannelHandle FBTxChannelAllocate(FBCardHandle card);
int FBTxChannelSetPhysicalPort(FBTxChannelHandle chan, int port);
int FBGetCardInfo(const char *card_name, FBCardInfo *info);
/* Nonzero once the send of that sequence number has left the card. */
int FBTxHasReachedSeqNum(FBTxContextHandle ctx, uint64_t seq);
int FBSetBulkPackingExt(FBPRBHandle prb, int enable, int timeout, int a, int b, int mode);
FBFilterHandle FBCreateFilter(const char *expression);
int FBConnectFilterPRB(FBFilterHandle filter, FBPRBHandle prb);
int FBDeleteFilter(FBFilterHandle filter);
/* The number of cards; *cards points to that many records, owned by the library. */
int FBGetCardList(FBCardInfo **cards);
/* The number of ring buffers; *ids points to their one-byte ids, owned by the library. */
int FBGetCardPRBList(FBCardHandle card, uint8_t **ids);
int FBGetPRBInfoById(FBCardHandle card, int id, FBPRBInfo *info);
int FBGetCardClockStatus(FBCardHandle card, FBClockStatus *status);
int FBGetPRBState(FBPRBHandle prb, FBPRBState *state);
int FBPushErrorHandler(FBErrorHandler handler, void *context);
int FBCheckFPGAPanicRegister(FBCardHandle card);
/* The next record: its size in bytes with *record pointing at it (held until released), 0 when
 * none is waiting (*record NULL), below 0 on failure. */
int FBGetNextPacketFromPRB(FBPRBHandle prb, const void **record);
int FBGetCardLinkSpeed(FBCardHandle card, FBLinkSpeeds *speeds, int *count);

#ifdef __cplusplus
}

/* Every function of the library, in table order. */
#define FB_LIBRARY_FUNCTIONS(X)                                                                             \
  X(FBOpenCard) X(FBAcquirePRBByName) X(FBCloseCard) X(FBGetPRBInfoByHandle) X(FBSetPRBPacketFormat)        \
  X(FBSetPRBTimestampFormat) X(FBStartPRBCapture) X(FBGetPacketFromPRB) X(FBReleasePacketMemory)            \
  X(FBStopPRBCapture) X(FBReleasePRB) X(FBConfigureCard) X(FBSetPRBSlicing) X(FBTxAreaAllocate)             \
  X(FBTxChannelSendFromTxArea) X(FBTxChannelFlush) X(FBTxAreaDeallocate) X(FBTxChannelDeallocate)           \
  X(FBTxContextDeallocate) X(FBTxContextAllocate) X(FBTxContextReserveFifoEntries) X(FBTxChannelAllocate)   \
  X(FBTxChannelSetPhysicalPort) X(FBGetCardInfo) X(FBTxHasReachedSeqNum) X(FBSetBulkPackingExt)             \
  X(FBCreateFilter) X(FBConnectFilterPRB) X(FBDeleteFilter) X(FBGetCardList) X(FBGetCardPRBList)            \
  X(FBGetPRBInfoById) X(FBGetCardClockStatus) X(FBGetPRBState) X(FBPushErrorHandler)                        \
  X(FBCheckFPGAPanicRegister) X(FBGetNextPacketFromPRB) X(FBGetCardLinkSpeed)

#define FB_COUNT_ONE(name) +1
static_assert(0 FB_LIBRARY_FUNCTIONS(FB_COUNT_ONE) == 38, "the library has 38 functions");
#undef FB_COUNT_ONE

static_assert(sizeof(fb_record_header) == FB_CONTROL_RECORD_SIZE, "control record is 16 bytes");
static_assert(offsetof(fb_record_header, length) == 0, "record length at 0");
static_assert(offsetof(fb_record_header, flags) == 2, "record flags at 2");
static_assert(offsetof(fb_record_header, ts_sec) == 4, "record seconds at 4");
static_assert(offsetof(fb_record_header, ts_nsec) == 8, "record nanoseconds at 8");
static_assert(offsetof(fb_record_header, dropped) == 12, "drop count at 12");
static_assert(sizeof(fb_bulk_header) == FB_BULK_RECORD_MIN, "bulk fields end at 12");
static_assert(offsetof(fb_bulk_header, format) == 1, "bulk format byte at 1");
static_assert(offsetof(fb_bulk_header, flags) == 2, "bulk flags at 2");
static_assert(offsetof(fb_bulk_header, data_length) == 4, "bulk data length at 4");
static_assert(offsetof(fb_bulk_header, packet_count) == 8, "bulk packet count at 8");
static_assert(sizeof(fb_bulk_packet_header) == FB_BULK_PACKET_HEADER, "bulk packet header is 16 bytes");
static_assert(offsetof(fb_bulk_packet_header, ts_nsec) == 4, "bulk packet nanoseconds at 4");
static_assert(offsetof(fb_bulk_packet_header, caplen) == 8, "bulk packet captured length at 8");
static_assert(sizeof(FBCardInfo) == 104, "card record is 104 bytes");
static_assert(offsetof(FBCardInfo, name) == 0, "card name at 0");
static_assert(offsetof(FBCardInfo, serial) == 56, "serial number at 56");
static_assert(offsetof(FBCardInfo, pci_address) == 96, "PCI address at 96");
static_assert(offsetof(FBPRBInfo, name) == 1, "ring buffer name at 1");
static_assert(sizeof(FBPRBState) == 48, "ring buffer state is 48 bytes");
static_assert(offsetof(FBPRBState, dropped) == 16, "ring buffer drops at 16");
static_assert(sizeof(FBClockStatus) == 48, "clock status is 48 bytes");
static_assert(offsetof(FBClockStatus, seconds) == 16, "clock seconds at 16");
static_assert(offsetof(FBClockStatus, nanoseconds) == 20, "clock nanoseconds at 20");
static_assert(sizeof(FBLinkSpeeds) == 64, "link speed record is 64 bytes");
#endif /* __cplusplus */

#endif /* TARVEX_FB_CAPTURE_LIB_H */

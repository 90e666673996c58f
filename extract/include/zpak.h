/*
 * Compressed dump files ("*.zpak") and their reader.
 *
 * A compressed dump holds the records of a plain pcap file, cut into chunks that are compressed
 * one by one. All integers of the file are in host byte order:
 *
 *   0         u32 magic ZPAK_MAGIC
 *   4         u32 version, ZPAK_VERSION
 *   8         the 24-byte pcap global header of the equivalent plain file
 *   32        u64 logical size: the size of the equivalent plain file
 *   40        20 bytes, not read
 *   60        u32 chunk count N
 *   64        N chunk descriptors of 8 bytes
 *   64 + 8N   the stored chunks, back to back in descriptor order
 *
 * A descriptor is two little-endian words: the first holds the codec kind in its low 4 bits and
 * the stored length in its high 28, the second the plain length in its high 28. The plain chunks,
 * joined, are the plain file without its global header, so logical offset 24 is the first byte of
 * chunk 0. A record may be cut by a chunk boundary and then continues at the start of the next
 * chunk; its captured length is at most ZPAK_MAX_CAPLEN.
 *
 * The reader never maps the file: it reads the header, the chunk table and each stored chunk with
 * pread, so a file that shrinks while it is open makes reads fail instead of raising SIGBUS.
 */
#ifndef ZPAK_H
#define ZPAK_H

#include <stddef.h>
#include <stdint.h>

#include "zpak_compression.h"

#ifdef __cplusplus
#define ZPAK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define ZPAK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define ZPAK_MAGIC 0xA1B2D15Cu
#define ZPAK_VERSION 1u
#define ZPAK_HEADER_SIZE 64
#define ZPAK_DESCRIPTOR_SIZE 8
#define ZPAK_PCAP_HEADER_SIZE 24       /* logical offset of the first record */
#define ZPAK_RECORD_HEADER_SIZE 16
#define ZPAK_MAX_CAPLEN 16384
#define ZPAK_BUFFER_SIZE 1064960       /* one decompressed chunk: 1 MiB + 16 KiB */
#define ZPAK_WORK_BUFFER_SIZE 1048576  /* largest chunk that zpak_decompress converts */

#define PCAP_MAGIC_MICRO 0xA1B2C3D4u
#define PCAP_MAGIC_NANO 0xA1B23C4Du

/* What the magic of a pcap global header, read in host byte order, tells of the file: whether it
 * is a pcap file at all, whether its fields are in the other byte order (written on a host of the
 * other order), and whether its sub-second fields count nanoseconds. */
static inline int zpak_pcap_magic_swapped(uint32_t magic) {
  return magic == __builtin_bswap32(PCAP_MAGIC_MICRO) || magic == __builtin_bswap32(PCAP_MAGIC_NANO);
}
static inline int zpak_pcap_magic_known(uint32_t magic) {
  return magic == PCAP_MAGIC_MICRO || magic == PCAP_MAGIC_NANO || zpak_pcap_magic_swapped(magic);
}
static inline int zpak_pcap_magic_nanosecond(uint32_t magic) {
  return magic == PCAP_MAGIC_NANO || magic == __builtin_bswap32(PCAP_MAGIC_NANO);
}

/* zpak_open modes */
#define ZPAK_MODE_INTERNAL 0 /* records by offset (zpak_read_at) or in order (zpak_read_next) */
#define ZPAK_MODE_CHUNKS 1   /* whole chunks into the caller's buffer (zpak_read_next_chunk) */

/* failure codes: zpak_open leaves them in errno, the other calls return them */
#define ZPAK_ERR_OPEN (-1)        /* zpak_open: stat or open failed, or not a regular file */
#define ZPAK_ERR_END (-1)         /* reads: no record left, or a cut record runs past the content */
#define ZPAK_ERR_FORMAT (-2)      /* wrong magic or version, chunk table not matching the file */
#define ZPAK_ERR_READ (-3)        /* zpak_open: the header or chunk table could not be read */
#define ZPAK_ERR_NOMEM (-7)
#define ZPAK_ERR_CHUNK (-8)       /* wrong mode, or a chunk that does not give its plain length */
#define ZPAK_ERR_NO_CHUNK (-9)    /* no chunk holds the offset */
#define ZPAK_ERR_LAST_CHUNK (-10) /* zpak_read_next_chunk after the last chunk */
#define ZPAK_ERR_OFFSET (-11)     /* offset inside the pcap global header */
#define ZPAK_ERR_CAPLEN (-99)     /* captured length above ZPAK_MAX_CAPLEN */

/* The 64-byte file header. */
typedef struct {
  uint32_t magic;
  uint32_t version;
  uint8_t pcap_header[24];
  uint64_t logical_size;
  uint8_t unused[20];
  uint32_t chunk_count;
} __attribute__((packed)) zpak_file_header;

ZPAK_STATIC_ASSERT(sizeof(zpak_file_header) == ZPAK_HEADER_SIZE, "zpak header is 64 bytes");
ZPAK_STATIC_ASSERT(offsetof(zpak_file_header, pcap_header) == 8, "pcap header at 8");
ZPAK_STATIC_ASSERT(offsetof(zpak_file_header, logical_size) == 32, "logical size at 32");
ZPAK_STATIC_ASSERT(offsetof(zpak_file_header, chunk_count) == 60, "chunk count at 60");

/* The 16-byte header of a pcap record, in the byte order of the file that holds it. */
typedef struct {
  uint32_t ts_sec;
  uint32_t ts_frac; /* microseconds, or nanoseconds in a file with PCAP_MAGIC_NANO */
  uint32_t caplen;
  uint32_t len;
} __attribute__((packed)) zpak_record_header;

ZPAK_STATIC_ASSERT(sizeof(zpak_record_header) == ZPAK_RECORD_HEADER_SIZE, "pcap record header is 16 bytes");
ZPAK_STATIC_ASSERT(offsetof(zpak_record_header, caplen) == 8, "captured length at 8");

typedef struct zpak_reader zpak_reader;

/* 1 for a plain pcap file (either byte order), 0 for a compressed one, -2 (errno EOPNOTSUPP) for
 * another magic, -4 when the file cannot be opened or holds less than 4 bytes. */
int is_plain_pcap(const char *path);

/* The size of the equivalent plain pcap file: the file size of a plain one, the recorded logical
 * size of a compressed one; -1 when stat fails, -2 for a file below 4 bytes, an unknown magic or
 * a compressed header that is short or of another version, -4 when the file cannot be read. */
int64_t pcap_file_size(const char *path);

/* A reader on the file, or NULL with errno set to one of the negative ZPAK_ERR_ codes. The chunk
 * table is checked against the file: the stored chunks must lie inside it and the plain lengths
 * must add up to the logical size. */
zpak_reader *zpak_open(const char *path, int mode);
void zpak_close(zpak_reader *reader);

/* Copies the embedded 24-byte pcap global header; 0. */
int zpak_read_header(zpak_reader *reader, void *pcap_header);

/* ZPAK_MODE_CHUNKS: back to chunk 0, returns the mode; ZPAK_MODE_INTERNAL: no effect, 0. */
int zpak_rewind(zpak_reader *reader);

/* ZPAK_MODE_CHUNKS only: the next chunk's plain bytes into destination, its plain length as the
 * result. ZPAK_ERR_CHUNK in the other mode or when the chunk does not decompress to its plain
 * length (the reader then stays on that chunk), ZPAK_ERR_LAST_CHUNK after the last one. */
int zpak_read_next_chunk(zpak_reader *reader, void *destination, size_t capacity);

/* ZPAK_MODE_INTERNAL: the record at a logical offset (that of the equivalent plain file). The
 * record and data pointers stay valid until the next call on the reader. */
int zpak_read_at(zpak_reader *reader, uint64_t offset, const zpak_record_header **record,
                 const uint8_t **data);

/* ZPAK_MODE_INTERNAL: the next record in file order; ZPAK_ERR_END after the last one. After any
 * failure every further call returns the same code. Not to be mixed with zpak_read_at. */
int zpak_read_next(zpak_reader *reader, const zpak_record_header **record, const uint8_t **data);

/* Writes the equivalent plain pcap file to output_path, or to standard output for "-" (which is
 * flushed, not closed). 0, a zpak_open code, -3 when the work buffer cannot be allocated, -4
 * when the output cannot be created, -1 on a write or decompression failure. */
int zpak_decompress(const char *path, const char *output_path);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Extraction of stored packets: a time range of a dump directory (timeline extraction), or one
 * packet file (one-file extraction), each with an optional filter.
 *
 * A dump is a tree of ten-minute slot directories under its root, named by the local time of the
 * slot's first second: "<root>/YYYY/MM/DD/hh/mm". A slot directory holds packet files, plain
 * ("*.pcap") or compressed ("*.zpak", zpak.h), whose names begin with two dot-separated numbers,
 * the first an epoch second (epochsort orders them); beside each may lie its index
 * ("<file>.idx", zpak_index.h). Index files let whole files be skipped by their time span and
 * bitmaps, and single packets by their digest records, before any packet byte is read; a BPF
 * program confirms what the digests cannot decide.
 *
 * Packet files are read through a bounded window (plain files) or the compressed reader, never
 * mapped, so a file that shrinks while it is read ends early instead of raising SIGBUS. Records
 * and their data are returned by pointer and stay valid until the next call on the handle.
 *
 * Messages go to standard error while the debug level is above the level of each message
 * ("Error: " and "Warning: " above 0, "Info: " above 2, "Debug: " above 3).
 */
#ifndef ZPAK_EXTRACT_H
#define ZPAK_EXTRACT_H

#include <dirent.h>
#include <pcap/pcap.h>
#include <stdint.h>
#include <time.h>

#include "fexa.h"
#include "zpak.h"
#include "zpak_index.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One matching packet. */
typedef struct {
  uint64_t ts_ns;                   /* the record's time in nanoseconds */
  const zpak_record_header *record; /* in the byte order of its file; the data follows it */
  uint32_t caplen;                  /* host order */
} extracted_packet;

typedef struct timeline_extract timeline_extract;
typedef struct zpak_extract zpak_extract;

/*
 * A timeline extraction of the seconds begin to end (both included) under root. The tree and the
 * BPF program stay the caller's and must outlive the handle. With a tree the index files decide
 * which packets to read, and bpf_required makes the program confirm every packet they select; a
 * packet file whose index is missing or cannot be read has each packet decided by the program (it
 * is skipped only when there is no program); without a tree a program decides every packet. NULL
 * when root is not readable (errno from access), when its slot paths would not fit 255
 * characters (ENAMETOOLONG) or memory is short (ENOMEM).
 */
timeline_extract *timeline_extract_open(const char *root, time_t begin, time_t end, fexa_tree_t *tree,
                                        struct bpf_program *bpf, uint8_t bpf_required);

/* The captured length of the next matching packet, its record and data; 0 at the end of the
 * range, with *record and *data NULL (a matching packet of captured length 0 returns 0 with its
 * record set). ts_ns may be NULL. */
int timeline_extract_next(timeline_extract *handle, const zpak_record_header **record, const uint8_t **data,
                          uint64_t *ts_ns);

/* The 24-byte pcap global header of the packet file being read (the embedded one of a compressed
 * file), NULL when no file is open. Its magic tells the byte order and time precision of the
 * records returned from that file. */
const uint8_t *timeline_extract_header(timeline_extract *handle);

void timeline_extract_close(timeline_extract *handle);

/*
 * A one-file extraction, without time bounds. With a tree the index at index_path selects the
 * packets (a tree without index path: EINVAL). NULL with errno from the step that failed: the
 * file check, the index, the file's open, or ENOMEM.
 */
zpak_extract *zpak_extract_open(const char *path, const char *index_path, fexa_tree_t *tree,
                                struct bpf_program *bpf, uint8_t bpf_required);
const uint8_t *zpak_extract_header(zpak_extract *handle);
/* As timeline_extract_next, for the one file. */
int zpak_extract_next(zpak_extract *handle, const zpak_record_header **record, const uint8_t **data);
/* The record at the current position, not filtered and not passed: 1, or 0 when none is left. */
int pcap_read_packet_match(zpak_extract *handle, extracted_packet *packet);
/* Closes the file (with its statistics line at debug level above 3) and frees the handle. */
void zpak_extract_close(zpak_extract *handle);

/* The order of the entries of a slot directory: by the two leading numbers of the names where
 * both names have them, else by the names' bytes. */
int epochsort(const struct dirent **a, const struct dirent **b);

/* Process-wide settings; the low byte of the argument is taken. */
void extract_set_debug_level(int level);
/* At the close of each packet file, its index statistics line on standard output (debug level
 * above 1) in place of the debug statistics line. */
void extract_toggle_index_scan_only(int enable);
/* Print the link target of every packet file with a matching packet, once, instead of returning
 * its packets. */
void extract_toggle_files_list_only(int enable);

#ifdef __cplusplus
}
#endif

#endif

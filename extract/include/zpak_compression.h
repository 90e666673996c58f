/*
 * The block codec of compressed dump files and index files: one stored block, tagged with its
 * codec kind, back to its plain bytes. Only decompression: the framework never writes these files.
 */
#ifndef ZPAK_COMPRESSION_H
#define ZPAK_COMPRESSION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* codec kinds, as stored beside every block */
#define ZPAK_CODEC_STORED 0
#define ZPAK_CODEC_LZF 1
#define ZPAK_CODEC_SNAPPY 2

/* results below 0 */
#define ZPAK_CODEC_ERR_DATA (-3)      /* bad data, or plain bytes that would not fit the destination */
#define ZPAK_CODEC_ERR_KIND (-5)      /* unknown codec kind */
#define ZPAK_CODEC_ERR_CAPACITY (-6)  /* stored block longer than the destination */

/*
 * Writes the plain bytes of the block (kind, source[0 .. source_length)) into destination, never
 * past destination_capacity, and returns their count, or one of the codes above. The count is an
 * int, so a capacity above INT_MAX counts as INT_MAX. Callers compare the count with the plain
 * length they expect.
 */
int decompressBlock(int kind, const void *source, size_t source_length, void *destination,
                    size_t destination_capacity);

#ifdef __cplusplus
}
#endif

#endif

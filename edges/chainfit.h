/* chainfit: line segments fitted to the thin curves of an edge image, and the grey level beside them */
#ifndef GREYLIB_EDGES_CHAINFIT_H
#define GREYLIB_EDGES_CHAINFIT_H

#include <stdint.h>

#include "args/keyword.h"
#include "core/image.h"
#include "core/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A segment from (x0, y0) to (x1, y1), absolute image coordinates. */
typedef struct Segment {
    int16_t x0, y0, x1, y1;
} Segment;

/*
 * A segment vector: a vector (core/vector.h) of kind VECTOR_RECORD whose
 * elements are Segments, first index 0, with two fields of its own after the
 * core ones: the number of segments it holds and a link to a next vector.
 * splitAndMerge_ returns one such vector, its count equal to its length and
 * its link null.  Release it with vec_Free_(v, VECTOR_RECORD) or vecFree.
 */
typedef struct SegmentVectorRec {
    Segment *data;
    VectorHeader *header;
    int32_t count;
    struct SegmentVectorRec *next;
} * SegmentVector;

/* Which markers splitAndMerge_ adds to its result (bits of `comment`). */
enum {
    SPLIT_CHAIN_MARKERS = 1, /* (0, c, 0, c) before the first segment of chain c = 1, 2, ... */
    SPLIT_PASS_MARKERS = 2   /* (1, p, 1, p) at the start of scan pass p = 1, 2, ... */
};

typedef struct SplitAndMergeKeywords {
    const char *text;
    unsigned char comment;
} SplitAndMergeKeywords;

/*
 * splitAndMerge_(image, tolerance, minlength, keywords) traces the
 * 8-connected curves of set (non-zero) pixels of a BinaryImage and
 * approximates each by line segments; returns the segment vector (owned by
 * the caller), or null.  Call it through the macro:
 *
 *     SegmentVector s = splitAndMerge(edges, 2.0f, 3.0f);
 *     s = splitAndMerge(edges, 2.0f, 3.0f, .comment = SPLIT_CHAIN_MARKERS);
 *
 * The image is consumed: its frame (first and last row and column) is
 * cleared and ignored, and every traced pixel is cleared, so after a
 * successful call it is all zero.
 *
 * Scanning: passes p = 1, 2, ... visit the interior rows top to bottom, each
 * left to right.  Pass 1 starts a chain only at a chain end (a pixel with at
 * most one set neighbour, or two that meet it at a corner and lead on as one
 * curve); pass 2 starts at whatever is left (closed curves) and clears it
 * all; scanning stops after a pass that finds nothing.
 * Tracing: from the start pixel, each next pixel is the first set neighbour
 * in an order that depends on the step just taken (sharpest turn first,
 * straight on last); at a dead end the trace goes on from the previous pixel
 * if it can (the dead-end pixel leaves the chain and the previous one then
 * appears twice).  A chain is cut at 5 * (width + height) points with the
 * warning "SplitAndMerge: Pathlist overflow!!!" (kind "Warning", module
 * "chainfit"); the rest is traced later as further chains.
 * Splitting (chains of three or more points): a piece from position f to l
 * is split at its farthest point b from the chord (the first of equal
 * maxima) when that distance exceeds the tolerance, into the pieces f..b-1
 * and b..l; a piece within the tolerance becomes the segment (f, l) when its
 * chord is at least minlength long.  Distances are formed exactly in 64-bit
 * integers, converted to float and divided by the chord length (float).  The
 * larger piece waits on a stack, so segments of one chain come out in the
 * order the pieces are settled, not along the chain.
 * tolerance and minlength (pixels) below or equal to 1, or NaN, become 1.
 *
 * Keyword: comment (unsigned char): bits SPLIT_CHAIN_MARKERS and
 * SPLIT_PASS_MARKERS add marker segments (both ends equal, so zero length).
 *
 * Limits and failures: every coordinate of the image (xbase .. xbase+width-1,
 * ybase .. ybase+height-1) must fit in int16_t, or the call returns null
 * without touching the image.  A null image gives null.  When memory runs
 * out the call returns null after releasing what it made; the image is then
 * partly cleared.  An image without interior pixels gives an empty result
 * (just the pass-1 marker when pass markers are on) and allocates no work
 * buffers.
 * Keeps no state: calls on different images may run in parallel.
 */
SegmentVector splitAndMerge_(BinaryImage image, float tolerance, float minlength, SplitAndMergeKeywords keywords);

#define splitAndMerge(image, tolerance, minlength, ...) \
    splitAndMerge_((image), (tolerance), (minlength), GREYLIB_KEYWORDS(SplitAndMergeKeywords, __VA_ARGS__))

/* Mean grey levels beside one segment: left and right of its direction. */
typedef struct EdgeIntensity {
    uint8_t left, right;
} EdgeIntensity;

/* Vector of EdgeIntensity, kind VECTOR_RECORD, first index 0; count equals its length. */
typedef struct EdgeIntensityVectorRec {
    EdgeIntensity *data;
    VectorHeader *header;
    int32_t count;
} * EdgeIntensityVector;

/*
 * getEdgeIntensities(image, segments, depth) measures, for each segment of a
 * segment vector (marker segments included), the mean grey level of `image`
 * on the left and on the right of the segment's direction (from its first
 * end to its second, y growing downward), and returns one EdgeIntensity per
 * segment in order, or null when the result cannot be created or an argument
 * is null.  The caller owns the result (vecFree).
 *
 * For a segment of length L (double), unit direction (ux, uy) and
 * S = (int)(L + 0.5) samples per line: for k = 1 .. depth, the left line
 * starts at (x0 + uy k, y0 - ux k) and the right line at (x0 - uy k,
 * y0 + ux k); each takes S samples, stepping by (ux, uy) after each.  A
 * sample's pixel is ((int)(px + 0.5), (int)(py + 0.5)), truncating toward
 * zero (so positions from -1 to 0 read pixel 0); samples outside the image
 * are skipped.  A mean is the integer quotient of the side's sum by its
 * count, 0 for a side without samples (every zero-length segment, every
 * segment when depth < 1).  Pixels are read as unsigned bytes; the image's
 * type code is not examined.  Lines that lie wholly beyond the image are not
 * walked, so a huge depth costs no more than the image's extent.
 * Keeps no state.
 */
EdgeIntensityVector getEdgeIntensities(GrayImage image, SegmentVector segments, int depth);

#ifdef __cplusplus
}
#endif

#endif

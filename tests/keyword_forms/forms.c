/* forms.c: keyword items written as `.name = value` and as `name: value` give the same calls, in C11 */
#include <stdio.h>
#include <string.h>

#include "core/image.h"
#include "core/panic.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "io/imagefile.h"

/* Loads a grey image, copies it to float and runs the same edge and line-fitting calls with their
   options spelled in both keyword forms, then compares the resulting pixels and segments byte for
   byte. A hook adds each reported warning to one shared counter. Nothing resets that counter, so a
   check on it covers all calls made since the hook was installed, and the expected value depends
   on the order of the calls. */
static int warnings;

/* Returns 1, the value PanicRecorder::record also gives when printing is not wanted. */
static int count_warning(const char *kind, const char *message, const char *module, int line, const char *file,
                         int fatal) {
    (void)kind, (void)message, (void)module, (void)line, (void)file, (void)fatal;
    ++warnings;
    return 1;
}

/* Number of set pixels, or -1 for a null image. */
static long count_set(BinaryImage im) {
    long n = 0, i, size;
    const signed char *p;
    if (!im) return -1;
    /* The cast applies before the multiplication, so the product is not limited to the range of
       int where long is wider. */
    size = (long)im->header->width * im->header->height;
    p = (const signed char *)imPixels(im);
    /* Adds 1 for any nonzero pixel, whatever its sign or size: pixels 0, 1 and -1 count as 2. */
    for (i = 0; i < size; ++i) n += p[i] != 0;
    return n;
}

/* Neither image may be null, so callers check that first. The dimensions are compared before the
   bytes, since a 4 x 6 and a 6 x 4 image hold the same 24 pixels and memcmp alone could not tell
   them apart. */
static int same_pixels(BinaryImage a, BinaryImage b) {
    size_t size = (size_t)a->header->width * (size_t)a->header->height;
    return a->header->width == b->header->width && a->header->height == b->header->height &&
           memcmp(imPixels(a), imPixels(b), size) == 0;
}

/* Returns 1 from the function it stands in, so it fits only where an int result means failure. The
   do/while form makes it a single statement that takes its own semicolon. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

int main(int argc, char **argv) {
    GrayImage grey;
    FloatImage im;
    BinaryImage standard, old, mixed, absolute, into, filled, positional;
    SegmentVector segs_standard, segs_old;
    long i, size;
    /* Wrong usage ends with 2, which keeps it distinct from the 1 of a failed check. */
    if (argc != 2) {
        fprintf(stderr, "usage: %s image.pgm\n", argv[0]);
        return 2;
    }
    grey = (GrayImage)imLoadPath(IMAGE_GRAY, argv[1]);
    CHECK(grey != NULL);
    im = (FloatImage)im_NewOrWrap_(IMAGE_FLOAT, grey->header->width, grey->header->height, 0, 0, 0, 0, 0, 0);
    CHECK(im != NULL);
    size = (long)grey->header->width * grey->header->height;
    /* Copies grey levels without scaling: a byte of 200 becomes 200.0f. */
    for (i = 0; i < size; ++i) ((float *)imPixels(im))[i] = ((unsigned char *)imPixels(grey))[i];
    /* Installed after the image is loaded, so the counter starts with the keyword calls below. */
    panicSetHook(count_warning);

#ifdef KEYWORD_MISSPELT
    standard = cannyEdges(im, 2.0f, 4.0f, .relatve = 1);
#else
    standard = cannyEdges(im, 2.0f, 4.0f, .relative = 1);
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-designator"
#endif
    /* The `name: value` form is a GNU extension, so the pedantic warnings are silenced for this
       stretch and restored by the pop. */
    old = cannyEdges(im, 2.0f, 4.0f, relative : 1);
    /* Spells out .mutate = 0 beside the older form and must still match the call that leaves it
       out. */
    mixed = cannyEdges(im, 2.0f, 4.0f, .mutate = 0, relative : 1);
#pragma GCC diagnostic pop
    /* Leaves .relative out to give a contrast. Without it, the equality checks would pass even if
       the calls ignored that keyword. */
    absolute = cannyEdges(im, 2.0f, 4.0f, .recompute = 1);
    into = (BinaryImage)im_NewOrWrap_(IMAGE_BINARY, im->header->width, im->header->height, 0, 0, 0, 0, 0, 0);
    CHECK(into != NULL);
    filled = cannyEdges(im, 2.0f, 4.0f, .into = into, .relative = 1);
    CHECK(warnings == 0);

    /* Printed before the null checks: count_set gives -1 for a null image, so the line shows which
       call failed. */
    printf("relative: %ld edge pixels (.name = value), %ld (name: value), %ld (mixed); absolute: %ld\n",
           count_set(standard), count_set(old), count_set(mixed), count_set(absolute));
    CHECK(standard != NULL && old != NULL && mixed != NULL && absolute != NULL);
    CHECK(same_pixels(standard, old));
    CHECK(same_pixels(standard, mixed));
    /* The pointer comparison shows that the call handed back the image it was given, and the pixel
       comparison that it filled it. */
    CHECK(filled == into && same_pixels(standard, into));
    CHECK(count_set(standard) != count_set(absolute)); /* relative mode was taken */

    /* A bare value compiles in C (it sets the field after the text) but names
     * no keyword: the call warns and uses its defaults. */
    positional = cannyEdges(im, 2.0f, 4.0f, 1);
    /* Exactly one warning, from the bare value above; the earlier calls gave none. */
    CHECK(warnings == 1);
    CHECK(positional != NULL && same_pixels(positional, absolute));

    segs_standard = splitAndMerge(standard, 2.0f, 3.0f, .comment = SPLIT_CHAIN_MARKERS);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-designator"
#endif
    segs_old = splitAndMerge(old, 2.0f, 3.0f, comment : SPLIT_CHAIN_MARKERS);
#pragma GCC diagnostic pop
    CHECK(segs_standard != NULL && segs_old != NULL);
    /* Equal counts must be known before memcmp reads both arrays by one length. Requiring more
       than 0 stops two empty results from passing as equal. */
    CHECK(segs_standard->count == segs_old->count && segs_standard->count > 0);
    CHECK(memcmp(segs_standard->data, segs_old->data, (size_t)segs_old->count * sizeof(Segment)) == 0);
    /* Still 1, so neither line-fitting call added a warning. */
    CHECK(warnings == 1);

    vec_Free_(segs_standard, VECTOR_RECORD);
    vec_Free_(segs_old, VECTOR_RECORD);
    im_Free_(standard, IMAGE_BINARY);
    im_Free_(old, IMAGE_BINARY);
    im_Free_(mixed, IMAGE_BINARY);
    im_Free_(absolute, IMAGE_BINARY);
    im_Free_(positional, IMAGE_BINARY);
    /* filled is the same pointer as into, so it gets no release of its own. */
    im_Free_(into, IMAGE_BINARY);
    im_Free_(im, IMAGE_FLOAT);
    im_Free_(grey, IMAGE_GRAY);
    puts("keyword_forms_c: ok");
    return 0;
}

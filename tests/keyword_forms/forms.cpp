// forms.cpp: keyword items written as `.name = value` and as `name: value` give the same calls, in C++20
#include <cstdio>
#include <cstring>

#include "core/image.h"
#include "core/panic.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "io/imagefile.h"

namespace {

// Raised by the hook and not reset. Both checks on it below expect 0, because this program makes
// no call with a bare value.
int warnings;

// The parameters stay unnamed because only the number of reports matters here.
int count_warning(const char *, const char *, const char *, int, const char *, int) {
    ++warnings;
    return 1;
}

// Gives -1 for a null image, which cannot be confused with the 0 of an image without set pixels.
long count_set(BinaryImage im) {
    if (!im) return -1;
    long n = 0, size = (long)im->header->width * im->header->height;
    const auto *p = static_cast<const signed char *>(imPixels(im));
    for (long i = 0; i < size; ++i) n += p[i] != 0;
    return n;
}

// Both images must be non-null. The && chain reaches memcmp only when width and height agree, so
// the size taken from `a` then holds for `b` too.
bool same_pixels(BinaryImage a, BinaryImage b) {
    size_t size = (size_t)a->header->width * (size_t)a->header->height;
    return a->header->width == b->header->width && a->header->height == b->header->height &&
           std::memcmp(imPixels(a), imPixels(b), size) == 0;
}

}  // namespace

// The return inside leaves the enclosing function, here main, with 1 at the first failure, so
// later checks can rely on the earlier ones having held.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                     \
        }                                                                                 \
    } while (0)

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s image.pgm\n", argv[0]);
        return 2;
    }
    // The loader takes the image type as an argument, so the cast must name the handle that
    // matches IMAGE_GRAY.
    auto grey = static_cast<GrayImage>(imLoadPath(IMAGE_GRAY, argv[1]));
    CHECK(grey != nullptr);
    auto im = static_cast<FloatImage>(
        im_NewOrWrap_(IMAGE_FLOAT, grey->header->width, grey->header->height, 0, 0, 0, 0, 0, 0));
    CHECK(im != nullptr);
    long size = (long)grey->header->width * grey->header->height;
    // Widens each grey byte to the float of the same value, for example 17 to 17.0f, so both
    // images hold equal levels.
    for (long i = 0; i < size; ++i)
        static_cast<float *>(imPixels(im))[i] = static_cast<unsigned char *>(imPixels(grey))[i];
    // From here on reports go to the counter; anything reported while loading is not included.
    panicSetHook(count_warning);

#ifdef KEYWORD_MISSPELT
    // With KEYWORD_MISSPELT defined, the call carries a misspelt keyword in place of .relative;
    // the rest of the program is the same in both builds.
    BinaryImage standard = cannyEdges(im, 2.0f, 4.0f, .relatve = 1);
#else
    BinaryImage standard = cannyEdges(im, 2.0f, 4.0f, .relative = 1);
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-designator"
#endif
    // clang-format off
    BinaryImage old = cannyEdges(im, 2.0f, 4.0f, relative: 1);
    // clang-format on
    BinaryImage mixed = cannyEdges(im, 2.0f, 4.0f, .mutate = 0, relative : 1);
#pragma GCC diagnostic pop
    // The contrast case: its pixel count must differ from the relative one, which shows that the
    // keyword had an effect.
    BinaryImage absolute = cannyEdges(im, 2.0f, 4.0f, .recompute = 1);
    // Made with the input's width and height, so that the result can be compared with `standard`
    // pixel for pixel.
    auto into =
        static_cast<BinaryImage>(im_NewOrWrap_(IMAGE_BINARY, im->header->width, im->header->height, 0, 0, 0, 0, 0, 0));
    CHECK(into != nullptr);
    // C++20 wants designators in the order the fields are declared, so .relative stands before
    // .into. C takes them in any order, and forms.c has them the other way round.
    BinaryImage filled = cannyEdges(im, 2.0f, 4.0f, .relative = 1, .into = into);
    CHECK(warnings == 0);

    // Runs ahead of the null check on purpose of diagnosis: a failed call shows up as -1 in this
    // line.
    std::printf("relative: %ld edge pixels (.name = value), %ld (name: value), %ld (mixed); absolute: %ld\n",
                count_set(standard), count_set(old), count_set(mixed), count_set(absolute));
    CHECK(standard && old && mixed && absolute);
    CHECK(same_pixels(standard, old));
    CHECK(same_pixels(standard, mixed));
    // `filled` must be the very image passed as .into, not a new one with equal pixels.
    CHECK(filled == into && same_pixels(standard, into));
    CHECK(count_set(standard) != count_set(absolute));  // relative mode was taken

    SegmentVector segs_standard = splitAndMerge(standard, 2.0f, 3.0f, .comment = SPLIT_CHAIN_MARKERS);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wgnu-designator"
#endif
    SegmentVector segs_old = splitAndMerge(old, 2.0f, 3.0f, comment : SPLIT_CHAIN_MARKERS);
#pragma GCC diagnostic pop
    CHECK(segs_standard && segs_old);
    // Guards the memcmp below, which uses one count for both arrays, and rejects the case where
    // both are empty.
    CHECK(segs_standard->count == segs_old->count && segs_standard->count > 0);
    CHECK(std::memcmp(segs_standard->data, segs_old->data, (size_t)segs_old->count * sizeof(Segment)) == 0);
    // Covers the line-fitting calls as well, since the counter has run on from the edge calls.
    CHECK(warnings == 0);

    vec_Free_(segs_standard, VECTOR_RECORD);
    vec_Free_(segs_old, VECTOR_RECORD);
    im_Free_(standard, IMAGE_BINARY);
    im_Free_(old, IMAGE_BINARY);
    im_Free_(mixed, IMAGE_BINARY);
    im_Free_(absolute, IMAGE_BINARY);
    // Releases `filled` too, which points to the same image.
    im_Free_(into, IMAGE_BINARY);
    im_Free_(im, IMAGE_FLOAT);
    im_Free_(grey, IMAGE_GRAY);
    std::puts("keyword_forms_cpp: ok");
    return 0;
}

// dotload: point lists read from text or image files, rasterised and shuffled
#include "bilevel/dotload.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/assert_private.h"
#include "core/lasterror.h"
#include "core/textread_private.h"
#include "io/imagefile.h"

namespace {

constexpr const char *kModuleId = "greylib dotload";
constexpr const char *kSourceName = "dotload";

constexpr greylib::Assertion check{kModuleId, kSourceName};

// The largest byte size of a list the text reader may make.
constexpr uint64_t kMaxListBytes = UINT32_MAX;
// Records allocated before the first pair is read; the list then doubles.
constexpr unsigned kFirstCapacity = 1024;

// Reads one decimal integer as "%d" would in the C locale (white space, an
// optional sign, one or more digits; the first character after it is pushed
// back).  False for a malformed number, end of file, or a value outside
// lo .. hi (|lo| and hi at most 2^32 - 1).
bool read_int(FILE *file, int64_t lo, int64_t hi, int64_t &value) {
    auto next = [file] { return std::getc(file); };
    int c = greylib::skipSpace(next);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    if (!greylib::cIsDigit(c)) return false;
    // Past this magnitude the number is out of range whatever follows.
    const uint64_t limit = static_cast<uint64_t>(std::max(hi, -lo));
    uint64_t magnitude = 0;
    if (!greylib::readDigitsUpTo(c, next, limit, &magnitude)) return false;
    if (c != EOF) std::ungetc(c, file);
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return value >= lo && value <= hi;
}

const char *const kReader = "read_pts";

// Reads the image with the image-file reader, whose failure text follows the
// reader's name; a success leaves this thread's earlier text as it was.
BinaryImage load_image(FILE *file) {
    char before[GREY_ERROR_MAX];
    std::strcpy(before, greyLastError());
    greyClearError();
    auto image = static_cast<BinaryImage>(imLoadF(IMAGE_BINARY, file));
    if (image) {
        greySetError("%s", before);
        return image;
    }
    char reason[GREY_ERROR_MAX];
    std::strcpy(reason, greyLastError());
    if (reason[0])
        greySetError("%s: %s", kReader, reason);
    else
        greySetError("%s: the image file could not be read as a BinaryImage", kReader);
    return nullptr;
}

// Image file: the pixels equal to 1, row by row.
point *read_image_points(FILE *file, unsigned *xsize, unsigned *ysize, unsigned *npts, BinaryImage *bim) {
    auto image = load_image(file);
    if (!image) return nullptr;
    const ImageHeader *h = image->header;
    const size_t pixel_count = (size_t)h->width * (size_t)h->height;
    const signed char *pixels = static_cast<const signed char *>(h->pixels);
    size_t count = std::count(pixels, pixels + pixel_count, 1);
    if (count > UINT_MAX) {
        im_Free_(image, h->type);
        greySetError("%s: the image has %zu set pixels, more than a point count holds", kReader, count);
        return nullptr;
    }
    *npts = (unsigned)count;
    // At least one record, so that an empty list is not mistaken for a failure.
    auto list = static_cast<point *>(std::malloc(std::max<size_t>(count, 1) * sizeof(point)));
    if (!list) {
        im_Free_(image, h->type);
        greySetError("%s: out of memory for a list of %zu points", kReader, count);
        return nullptr;
    }
    size_t n = 0;
    for (int32_t y = 0; y < h->height; ++y)
        for (int32_t x = 0; x < h->width; ++x)
            if (pixels[(size_t)y * (size_t)h->width + (size_t)x] == 1) list[n++] = point{h->xbase + x, h->ybase + y};
    *xsize = (unsigned)h->width;
    *ysize = (unsigned)h->height;
    if (bim)
        *bim = image;
    else
        im_Free_(image, h->type);
    return list;
}

// Text file: width, height, count, then the pairs.
point *read_text_points(FILE *file, unsigned *xsize, unsigned *ysize, unsigned *npts, BinaryImage *bim) {
    int64_t width, height, count;
    if (!read_int(file, 0, INT_MAX, width) || !read_int(file, 0, INT_MAX, height)) {
        greySetError("%s: the frame width and height must be whole numbers from 0 to %d", kReader, INT_MAX);
        return nullptr;
    }
    *xsize = (unsigned)width;
    *ysize = (unsigned)height;
    // A frame that is to become an image keeps within the image-file limits,
    // so a few bytes of text cannot demand an image of any size.
    if (bim && (width > IMAGE_FILE_MAX_SIDE || height > IMAGE_FILE_MAX_SIDE ||
                (uint64_t)width * (uint64_t)height > IMAGE_FILE_MAX_PIXELS)) {
        greySetError("%s: a %lld x %lld frame is beyond the image limits (sides up to %lld, %lld pixels)", kReader,
                     (long long)width, (long long)height, (long long)IMAGE_FILE_MAX_SIDE,
                     (long long)IMAGE_FILE_MAX_PIXELS);
        return nullptr;
    }
    if (!read_int(file, 0, INT_MAX, count)) {
        greySetError("%s: the point count must be a whole number from 0 to %d", kReader, INT_MAX);
        return nullptr;
    }
    *npts = (unsigned)count;
    if ((uint64_t)count * sizeof(point) > kMaxListBytes) {
        greySetError("%s: a list of %lld points is beyond the limit of %llu bytes", kReader, (long long)count,
                     (unsigned long long)kMaxListBytes);
        return nullptr;
    }

    // The list grows with the pairs actually read, never beyond the count.
    size_t capacity = std::max<size_t>(std::min<int64_t>(count, kFirstCapacity), 1);
    auto list = static_cast<point *>(std::malloc(capacity * sizeof(point)));
    if (!list) {
        greySetError("%s: out of memory for a list of %zu points", kReader, capacity);
        return nullptr;
    }
    for (int64_t i = 0; i < count; ++i) {
        if ((size_t)i == capacity) {
            capacity = (size_t)std::min<int64_t>(count, (int64_t)capacity * 2);
            auto grown = static_cast<point *>(std::realloc(list, capacity * sizeof(point)));
            if (!grown) {
                std::free(list);
                greySetError("%s: out of memory for a list of %zu points", kReader, capacity);
                return nullptr;
            }
            list = grown;
        }
        int64_t x, y;
        if (!read_int(file, INT32_MIN, INT32_MAX, x) || !read_int(file, INT32_MIN, INT32_MAX, y) || x < 0 ||
            x >= width || y < 0 || y >= height) {
            std::free(list);
            greySetError("%s: point %lld of %lld is missing, malformed or outside the %lld x %lld frame", kReader,
                         (long long)i + 1, (long long)count, (long long)width, (long long)height);
            return nullptr;
        }
        list[i] = point{(int32_t)x, (int32_t)y};
    }
    if (bim) {
        BinaryImage image = pts_to_bim((unsigned)width, (unsigned)height, 0, 0, (unsigned)count, list);
        if (!image) {
            std::free(list);
            greySetError("%s: out of memory for the %lld x %lld image of the points", kReader, (long long)width,
                         (long long)height);
            return nullptr;
        }
        *bim = image;
    }
    return list;
}

}  // namespace

extern "C" {

point *read_pts(FILE *file, unsigned *xsize, unsigned *ysize, unsigned *npts, BinaryImage *bim) {
    check(file != nullptr, "!(file != (FILE *)NULL)", __LINE__);
    check(xsize != nullptr, "!(xsize != (unsigned *)NULL)", __LINE__);
    check(ysize != nullptr, "!(ysize != (unsigned *)NULL)", __LINE__);
    check(npts != nullptr, "!(npts != (unsigned *)NULL)", __LINE__);
    const int first = std::getc(file);
    if (first == EOF) {
        greySetError("%s: the file is empty or cannot be read", kReader);
        return nullptr;
    }
    std::ungetc(first, file);
    if (first == 'P') return read_image_points(file, xsize, ysize, npts, bim);
    return read_text_points(file, xsize, ysize, npts, bim);
}

BinaryImage pts_to_bim(unsigned width, unsigned height, int xbase, int ybase, unsigned npts, const point *pts) {
    check(pts != nullptr, "!(pts != (point *)NULL)", __LINE__);
    const char *const routine = "pts_to_bim";
    if (width > INT_MAX || height > INT_MAX) {
        greySetError("%s: width and height must not exceed %d, got %u x %u", routine, INT_MAX, width, height);
        return nullptr;
    }
    auto image =
        static_cast<BinaryImage>(im_NewOrWrap_(IMAGE_BINARY, (int)width, (int)height, xbase, ybase, 0, 0, 0, 0));
    if (!image) {
        if ((int64_t)xbase + width - 1 > INT32_MAX || (int64_t)ybase + height - 1 > INT32_MAX)
            greySetError("%s: the last column or row (base %d, %d plus size %u x %u) is beyond the 32-bit range",
                         routine, xbase, ybase, width, height);
        else
            greySetError("%s: out of memory for a %u x %u image", routine, width, height);
        return nullptr;
    }
    for (unsigned i = 0; i < npts; ++i) {
        const int64_t x = pts[i].x, y = pts[i].y;
        const bool inside = x >= xbase && x < (int64_t)xbase + width && y >= ybase && y < (int64_t)ybase + height;
        check(inside,
              "!(((pts[i].x >= xbase) && (pts[i].x < xbase + (int)width)) && ((pts[i].y >= ybase) && (pts[i].y < "
              "ybase + (int)height)))",
              __LINE__);
        image->data[pts[i].y][pts[i].x] = 1;
    }
    return image;
}

point *shuffle_pts(point *pts, unsigned n) {
    for (unsigned i = 0; i + 1 < n; ++i) {
        const unsigned r = (unsigned)random();
        const unsigned j = i + r % (n - i);
        const point t = pts[i];
        pts[i] = pts[j];
        pts[j] = t;
    }
    return pts;
}

}  // extern "C"

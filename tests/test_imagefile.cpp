// Tests of image files: Netpbm and PNG round trips, exact bytes, conversions, malformed input, paths.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image.h"
#include "core/lasterror.h"
#include "io/imagefile.h"
#include "support/child.h"
#include "support/files.h"
#include "text/magic.h"

using namespace greylib;
namespace fs = std::filesystem;

namespace {

using greytest::contents;
using greytest::file_with;
using greytest::OwnedFile;
using AnyOwned = OwnedImage<AnyImage>;

// Puts the bytes into a temporary file and reads them back as the wanted type. A refused read
// gives an empty owner, which tests false. The file is closed on return, so tests that read on
// after the first image open their own.
AnyOwned load(int type, const std::string &bytes) {
    OwnedFile f = file_with(bytes);
    return AnyOwned(static_cast<AnyImage>(imLoadF(type, f.get())));
}

// Returns the text collected by the latest read. It must be called before another image is loaded,
// as that replaces the text.
std::string comments() {
    OwnedStr s(magicComment());
    return strGet(s.get());
}

// Low byte first, whatever the byte order of the host: 1.0f has the bits 0x3F800000 and gives 00
// 00 80 3F.
std::string le_float(float v) {
    uint32_t b = std::bit_cast<uint32_t>(v);
    return {static_cast<char>(b), static_cast<char>(b >> 8), static_cast<char>(b >> 16), static_cast<char>(b >> 24)};
}
// The same four bytes in reverse, for files that announce big-endian data by a positive scale.
std::string be_float(float v) {
    std::string s = le_float(v);
    return {s[3], s[2], s[1], s[0]};
}

// Every sample of an image, channels flattened, as doubles.
std::vector<double> samples(const void *image) {
    // Double represents the sample types used here exactly, so images of different types can be
    // compared through it without loss. Colour pixels contribute r, g and b in turn, giving three
    // entries per pixel.
    std::vector<double> out;
    const size_t n = imPixelCount(image);
    const void *p = imPixels(image);
    auto scalar = [&](auto *px) {
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<double>(px[i]));
    };
    auto colour = [&](auto *px) {
        for (size_t i = 0; i < n; ++i) {
            out.push_back(static_cast<double>(px[i].r));
            out.push_back(static_cast<double>(px[i].g));
            out.push_back(static_cast<double>(px[i].b));
        }
    };
    // The pixel block is untyped, so the header's type decides how it is viewed. A type missing
    // here would yield an empty list.
    switch (imHeader(image)->type) {
        case IMAGE_GRAY: scalar(static_cast<const uint8_t *>(p)); break;
        case IMAGE_FLOAT: scalar(static_cast<const float *>(p)); break;
        case IMAGE_DOUBLE: scalar(static_cast<const double *>(p)); break;
        case IMAGE_BINARY: scalar(static_cast<const signed char *>(p)); break;
        case IMAGE_LONG: scalar(static_cast<const int32_t *>(p)); break;
        case IMAGE_SHORT: scalar(static_cast<const int16_t *>(p)); break;
        case IMAGE_COLOR: colour(static_cast<const ColorPixel *>(p)); break;
        case IMAGE_FLOAT_COLOR: colour(static_cast<const FloatColorPixel *>(p)); break;
    }
    return out;
}

void expect_samples(const void *image, const std::vector<double> &want) {
    std::vector<double> got = samples(image);
    // A fatal check, since the loop below indexes both lists by the same position. It leaves this
    // helper only; the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // NaN differs from itself, so an expected NaN needs its own test. Numbers are compared
        // exactly.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(got[i])) << "sample " << i;
        else
            EXPECT_EQ(got[i], want[i]) << "sample " << i;
    }
}

// A pattern using the range a type can be written in, with awkward floats.
void fill(void *image) {
    // The values must be ones that the writers accept for the type, as the round-trip tests store
    // the result in file formats narrower than the type in memory.
    const size_t n = imPixelCount(image);
    void *p = imPixels(image);
    // Positions 1, 2 and 3 of each group of seven hold NaN, minus infinity and a subnormal number;
    // the others are ordinary fractions of either sign, starting at (0 - 5) * 0.37 = -1.85.
    auto float_at = [](size_t i) {
        switch (i % 7) {
            case 1: return std::numeric_limits<float>::quiet_NaN();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3: return 1e-40f;  // subnormal
            default: return (static_cast<float>(i) - 5.0f) * 0.37f;
        }
    };
    for (size_t i = 0; i < n; ++i) {
        switch (imHeader(image)->type) {
            // Marks are 0 or 1, the two values a bit file can hold. The result is 1 at positions
            // 0, 3, 6 and so on.
            case IMAGE_BINARY: static_cast<signed char *>(p)[i] = (i * 7) % 3 == 0; break;
            case IMAGE_GRAY: static_cast<uint8_t *>(p)[i] = static_cast<uint8_t>(i * 37 + 200); break;
            // Runs over 0..65535, the range of a 16-bit sample: it starts at 65000, and the next
            // value is 67731 - 65536 = 2195. The short case below stays in 0..32767 in the same
            // way.
            case IMAGE_LONG: static_cast<int32_t *>(p)[i] = static_cast<int32_t>((i * 2731 + 65000) % 65536); break;
            case IMAGE_SHORT: static_cast<int16_t *>(p)[i] = static_cast<int16_t>((i * 1237 + 32000) % 32768); break;
            case IMAGE_COLOR:
                static_cast<ColorPixel *>(p)[i] = {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(i * 11 + 3),
                                                   static_cast<uint8_t>(255 - i)};
                break;
            case IMAGE_FLOAT: static_cast<float *>(p)[i] = float_at(i); break;
            // Calculated in float and only then widened, so that each double is exactly a float. A
            // PFM file stores floats, and the writer refuses doubles that would lose digits.
            case IMAGE_DOUBLE: static_cast<double *>(p)[i] = (static_cast<float>(i) - 5.0f) * 0.37f; break;
            case IMAGE_FLOAT_COLOR:
                // The first two channels are shifted by one position, so NaN, infinity and the
                // subnormal turn up in different channels of neighbouring pixels.
                static_cast<FloatColorPixel *>(p)[i] = {float_at(i), float_at(i + 1), -static_cast<float>(i)};
                break;
        }
    }
}

// Without values the image is returned as imNew made it, which serves for images with a side of 0.
// Otherwise there must be at least one value per pixel, or three for a colour image, as the list
// is read without a length check.
AnyOwned make(int type, int w, int h, std::vector<double> values = {}) {
    AnyOwned im(static_cast<AnyImage>(imNew(type, w, h, 0, 0)));
    if (values.empty()) return im;
    const size_t n = imPixelCount(im.get());
    void *p = imPixels(im.get());
    for (size_t i = 0; i < n; ++i) {
        // Values are cast to the sample type unchecked, so callers choose ones that fit. Float
        // colour images have no case here; tests that need one set its pixels directly.
        switch (type) {
            case IMAGE_BINARY: static_cast<signed char *>(p)[i] = static_cast<signed char>(values[i]); break;
            case IMAGE_GRAY: static_cast<uint8_t *>(p)[i] = static_cast<uint8_t>(values[i]); break;
            case IMAGE_LONG: static_cast<int32_t *>(p)[i] = static_cast<int32_t>(values[i]); break;
            case IMAGE_SHORT: static_cast<int16_t *>(p)[i] = static_cast<int16_t>(values[i]); break;
            case IMAGE_FLOAT: static_cast<float *>(p)[i] = static_cast<float>(values[i]); break;
            case IMAGE_DOUBLE: static_cast<double *>(p)[i] = values[i]; break;
            case IMAGE_COLOR:
                static_cast<ColorPixel *>(p)[i] = {static_cast<uint8_t>(values[3 * i]),
                                                   static_cast<uint8_t>(values[3 * i + 1]),
                                                   static_cast<uint8_t>(values[3 * i + 2])};
                break;
        }
    }
    return im;
}

// Expects the save to succeed and returns everything in the file. The comment is optional, and
// null means none.
std::string write_bytes(const void *image, int format, const char *comment = nullptr) {
    OwnedFile f(std::tmpfile());
    EXPECT_EQ(imSaveFormatF(image, f.get(), format, comment), 0);
    return contents(f.get());
}

}  // namespace

// Writes and rereads each listed pair of type and format at several sizes. The float types appear
// with Netpbm alone, as neither the plain format nor PNG stores them. Widths such as 9 and 17 are
// not multiples of 8, so bit rows end in a partly used byte.
TEST(ImageFile, RoundTripsEveryTypeInEveryFormat) {
    // clang-format off
    struct Case { int type, format; } cases[] = {
        {IMAGE_BINARY, IMAGE_FILE_NETPBM}, {IMAGE_BINARY, IMAGE_FILE_PLAIN}, {IMAGE_BINARY, IMAGE_FILE_PNG},
        {IMAGE_GRAY, IMAGE_FILE_NETPBM},   {IMAGE_GRAY, IMAGE_FILE_PLAIN},   {IMAGE_GRAY, IMAGE_FILE_PNG},
        {IMAGE_LONG, IMAGE_FILE_NETPBM},   {IMAGE_LONG, IMAGE_FILE_PLAIN},   {IMAGE_LONG, IMAGE_FILE_PNG},
        {IMAGE_SHORT, IMAGE_FILE_NETPBM},  {IMAGE_SHORT, IMAGE_FILE_PLAIN},  {IMAGE_SHORT, IMAGE_FILE_PNG},
        {IMAGE_COLOR, IMAGE_FILE_NETPBM},  {IMAGE_COLOR, IMAGE_FILE_PLAIN},  {IMAGE_COLOR, IMAGE_FILE_PNG},
        {IMAGE_FLOAT, IMAGE_FILE_NETPBM},  {IMAGE_DOUBLE, IMAGE_FILE_NETPBM}, {IMAGE_FLOAT_COLOR, IMAGE_FILE_NETPBM},
    };
    // clang-format on
    struct Size {
        int w, h;
    } sizes[] = {{1, 1}, {9, 3}, {17, 2}, {3, 17}, {0, 0}, {0, 2}, {5, 0}};
    const char *comment = "made by test\nline two";
    for (auto c : cases)
        for (auto s : sizes) {
            // PNG does not allow a side of 0, so the empty sizes are tried with the Netpbm formats
            // only.
            if (c.format == IMAGE_FILE_PNG && (s.w == 0 || s.h == 0)) continue;
            SCOPED_TRACE(testing::Message()
                         << imTypeName(c.type) << " format " << c.format << " " << s.w << "x" << s.h);
            // The bases -3 and 5 are deliberately not 0. The files do not keep them, and the
            // checks below expect an image read back to start at 0, 0.
            AnyOwned im(static_cast<AnyImage>(imNew(c.type, s.w, s.h, -3, 5)));
            ASSERT_TRUE(im);
            fill(im.get());
            OwnedFile f(std::tmpfile());
            ASSERT_EQ(imSaveFormatF(im.get(), f.get(), c.format, comment), 0);
            // The writer leaves the position behind the last byte, so the file has to be rewound
            // before it is read.
            std::rewind(f.get());
            AnyOwned back(static_cast<AnyImage>(imLoadF(c.type, f.get())));
            ASSERT_TRUE(back);
            const ImageHeader *h = back->header;
            EXPECT_EQ(h->type, c.type);
            EXPECT_EQ(h->width, s.w);
            EXPECT_EQ(h->height, s.h);
            EXPECT_EQ(h->xbase, 0);
            EXPECT_EQ(h->ybase, 0);
            expect_samples(back.get(), samples(im.get()));
            // expect_samples accepts one NaN for another, so the raw memory is compared as well to
            // show that even the bits of NaNs survive.
            if (c.type == IMAGE_FLOAT || c.type == IMAGE_FLOAT_COLOR) {  // bit for bit, NaNs included
                EXPECT_EQ(std::memcmp(imPixels(back.get()), imPixels(im.get()),
                                      imPixelCount(im.get()) * imPixelBytes(c.type)),
                          0);
            }
            // PNG files do not carry the comment. In the others it comes back with a newline
            // closing its last line.
            EXPECT_EQ(comments(), c.format == IMAGE_FILE_PNG ? "" : "made by test\nline two\n");
            // The reader must have consumed the whole image, and the writer must not have added
            // anything behind it.
            EXPECT_EQ(std::getc(f.get()), EOF);
        }
}

// Pins the output byte for byte. The bit row 1010010111 fills A5 and then C0, the last six bits
// being padding; the next row starts a new byte. 258 is stored as 01 02. Float rows run from the
// bottom up, so the value 2.0 of the lower row comes first, and the scale -1.0 announces
// little-endian data.
TEST(ImageFile, WritesExactBytes) {
    struct Case {
        const char *label;
        // Owned by the table itself, so the loop over it uses references; the owner cannot be
        // copied.
        AnyOwned image;
        int format;
        const char *comment;
        // Expected strings containing a zero byte need an explicit length, or they would end at
        // that byte.
        std::string bytes;
        // clang-format off
    } cases[] = {
        {"grey, comment lines of every ending", make(IMAGE_GRAY, 2, 1, {1, 2}), IMAGE_FILE_NETPBM, "a\r\nb\rc\n",
         "P5\n#a\n#b\n#c\n2 1\n255\n\x01\x02"},
        {"comment cannot inject tokens", make(IMAGE_GRAY, 1, 1, {7}), IMAGE_FILE_NETPBM, "x\nP5 9 9 255\n\n",
         "P5\n#x\n#P5 9 9 255\n#\n1 1\n255\n\x07"},
        {"empty comment adds nothing", make(IMAGE_GRAY, 1, 1, {7}), IMAGE_FILE_NETPBM, "", "P5\n1 1\n255\n\x07"},
        {"bits padded per row", make(IMAGE_BINARY, 10, 2, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         IMAGE_FILE_NETPBM, nullptr, std::string("P4\n10 2\n\xa5\xc0\x00\x40", 12)},
        {"16-bit big-endian", make(IMAGE_LONG, 2, 1, {258, 65534}), IMAGE_FILE_NETPBM, nullptr,
         "P5\n2 1\n65535\n\x01\x02\xff\xfe"},
        {"float rows bottom to top", make(IMAGE_FLOAT, 1, 2, {1.0, 2.0}), IMAGE_FILE_NETPBM, nullptr,
         "Pf\n1 2\n-1.0\n" + le_float(2.0f) + le_float(1.0f)},
        {"double as float", make(IMAGE_DOUBLE, 1, 1, {0.5}), IMAGE_FILE_NETPBM, nullptr,
         "Pf\n1 1\n-1.0\n" + le_float(0.5f)},
        {"plain colour", make(IMAGE_COLOR, 2, 1, {1, 2, 3, 40, 50, 255}), IMAGE_FILE_PLAIN, "c",
         "P3\n#c\n2 1\n255\n1 2 3 40 50 255\n"},
        {"plain bits", make(IMAGE_BINARY, 3, 2, {1, 0, 1, 0, 1, 1}), IMAGE_FILE_PLAIN, nullptr, "P1\n3 2\n101\n011\n"},
        {"plain 16-bit", make(IMAGE_SHORT, 2, 1, {0, 300}), IMAGE_FILE_PLAIN, nullptr, "P2\n2 1\n65535\n0 300\n"},
    };
    // clang-format on
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(write_bytes(c.image.get(), c.format, c.comment), c.bytes);
    }
}

// A row of 40 samples of "255" with separators needs 159 characters, so the writer has to break
// it. Netpbm asks for plain lines of no more than 70 characters.
TEST(ImageFile, PlainLinesStayShort) {
    AnyOwned im = make(IMAGE_GRAY, 40, 2, std::vector<double>(80, 255));
    std::string text = write_bytes(im.get(), IMAGE_FILE_PLAIN);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 70u) << line;
    // The line breaks fall inside rows, so reading back shows that they act as mere white space
    // and that no sample is lost.
    AnyOwned back = load(IMAGE_GRAY, text);
    ASSERT_TRUE(back);
    expect_samples(back.get(), std::vector<double>(80, 255));
}

// Feeds the reader layouts that its own writer does not produce: digits without spaces, comments
// between header fields, a missing final newline, and big-endian floats.
TEST(ImageFile, ReadsHandMadeFiles) {
    struct Case {
        const char *label;
        std::string bytes;
        int type, w, h;
        // Samples are expected as stored, without scaling to 255: with maxval 15 a 15 stays 15.
        // Above maxval 255 a sample takes two bytes, so 03 E8 reads as 3 * 256 + 232 = 1000. The
        // size of a PFM scale does not change the values either; only its sign matters, for the
        // byte order.
        std::vector<double> values;
        const char *comments;
        // clang-format off
    } cases[] = {
        {"plain bits without spaces", "P1\n# c\n4 1\n0110", IMAGE_BINARY, 4, 1, {0, 1, 1, 0}, " c\n"},
        {"plain bits spread out", "P1 2 2\n1\n 0 #x\n0\t1\n", IMAGE_BINARY, 2, 2, {1, 0, 0, 1}, "x\n"},
        {"bits padded per row", std::string("P4 10 2\n\xa5\xc0\x00\x40", 12), IMAGE_BINARY, 10, 2,
         {1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
        {"raw values of a small maxval", "P2\n2 2\n15\n0 15\n7 3\n", IMAGE_GRAY, 2, 2, {0, 15, 7, 3}, ""},
        {"last sample at end of file", "P2 1 1 255 7", IMAGE_GRAY, 1, 1, {7}, ""},
        {"8-bit grey", std::string("P5 3 1 255\n\x00\x80\xff", 14), IMAGE_GRAY, 3, 1, {0, 128, 255}, ""},
        {"16-bit grey, big-endian", "P5 2 1 65535\n\x01\x02\xff\xfe", IMAGE_LONG, 2, 1, {258, 65534}, ""},
        {"maxval 256 is 16-bit", std::string("P5 1 1 256\n\x01\x00", 13), IMAGE_LONG, 1, 1, {256}, ""},
        {"8-bit colour", "P6 1 1 255\n\x01\x02\x03", IMAGE_COLOR, 1, 1, {1, 2, 3}, ""},
        {"16-bit colour", std::string("P6 1 1 1000\n\x03\xe8\x00\x01\x00\x02", 18), IMAGE_FLOAT_COLOR, 1, 1,
         {1000, 1, 2}, ""},
        {"plain colour", "P3 1 1 255\n1 2 3\n", IMAGE_COLOR, 1, 1, {1, 2, 3}, ""},
        {"plain 16-bit grey", "P2 2 1 65535\n65535 0\n", IMAGE_LONG, 2, 1, {65535, 0}, ""},
        {"float little-endian bottom to top", "Pf\n1 2\n-1\n" + le_float(2.0f) + le_float(1.0f), IMAGE_FLOAT, 1, 2,
         {1.0, 2.0}, ""},
        {"float big-endian, scale kept out", "Pf\n2 1\n4.0\n" + be_float(0.5f) + be_float(-3.0f), IMAGE_FLOAT, 2, 1,
         {0.5, -3.0}, ""},
        {"float colour", "PF\n1 1\n-2.5\n" + le_float(1) + le_float(2) + le_float(3), IMAGE_FLOAT_COLOR, 1, 1,
         {1, 2, 3}, ""},
        {"comments wherever a header allows", "P5#a\n2#b\n1 #c\n255#d\n\x01\x02", IMAGE_GRAY, 2, 1, {1, 2},
         "a\nb\nc\nd\n"},
        {"zero size", "P5 0 0 255\n", IMAGE_GRAY, 0, 0, {}, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AnyOwned im = load(c.type, c.bytes);
        ASSERT_TRUE(im);
        EXPECT_EQ(im->header->type, c.type);
        EXPECT_EQ(im->header->width, c.w);
        EXPECT_EQ(im->header->height, c.h);
        expect_samples(im.get(), c.values);
        // Each comment loses its "#" and is closed by a newline, in the order found in the header.
        // An empty string shows that nothing is left over from the previous case.
        EXPECT_EQ(comments(), c.comments);
    }
}

// Checks reading into another type than the stored one. Widening keeps the numbers, narrowing to a
// type that cannot hold a value fails, and 16-bit samples are scaled when grey bytes are asked
// for.
TEST(ImageFile, ConvertsByTheStatedRules) {
    const std::string grey = std::string("P5 3 1 255\n\x00\x01\x7f", 14);
    // 128 is one more than a signed byte can hold, the sample type of binary images, which is why
    // 127 converts and this does not.
    const std::string grey128 = std::string("P5 2 1 255\n\x00\x80", 13);
    const std::string bits = "P1 3 1 101";
    // Scaled by 255 / 65535 the two samples 255 and 7 become 0.99 and 0.03, hence 1 and 0. The
    // 40000 of the next string becomes 155.6, hence 156.
    const std::string wide = std::string("P5 2 1 65535\n\x00\xff\x00\x07", 17);
    const std::string wider = std::string("P5 1 1 65535\n\x9c\x40", 15);  // 40000
    const std::string grey_rgb = "P6 2 1 255\n\x05\x05\x05\x09\x09\x09";
    // The luminance is 0.299 * 5 + 0.587 * 5 + 0.114 * 6 = 5.114, which rounds to 5.
    const std::string tinted = "P6 1 1 255\n\x05\x05\x06";
    // Builds a PFM file of one row, as wide as the list is long, with a negative scale for the
    // little-endian bytes.
    auto pf = [](std::vector<float> v) {
        std::string s = "Pf\n" + std::to_string(v.size()) + " 1\n-1\n";
        for (float x : v) s += le_float(x);
        return s;
    };
    // Whole numbers within a byte, so the colour reading succeeds. As a single float the luminance
    // is 0.299 * 3 + 0.587 * 200 = 118.297.
    const std::string pf_colour = "PF\n1 1\n-1\n" + le_float(3) + le_float(200) + le_float(0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *label;
        std::string bytes;
        int type;
        std::vector<double> values;  // empty: the read fails
        // clang-format off
    } cases[] = {
        {"grey to float", grey, IMAGE_FLOAT, {0, 1, 127}},
        {"grey to double", grey, IMAGE_DOUBLE, {0, 1, 127}},
        {"grey to long", grey, IMAGE_LONG, {0, 1, 127}},
        {"grey to short", grey, IMAGE_SHORT, {0, 1, 127}},
        {"grey at most 127 to binary", grey, IMAGE_BINARY, {0, 1, 127}},
        {"grey 128 to binary", grey128, IMAGE_BINARY, {}},
        {"grey to colour", grey, IMAGE_COLOR, {0, 0, 0, 1, 1, 1, 127, 127, 127}},
        {"binary to grey", bits, IMAGE_GRAY, {1, 0, 1}},
        {"binary to float", bits, IMAGE_FLOAT, {1, 0, 1}},
        {"16-bit to grey scaled by 255/maxval, halves up", wide, IMAGE_GRAY, {1, 0}},
        {"16-bit 40000 to grey", wider, IMAGE_GRAY, {156}},
        {"16-bit beyond 32767 to short", wider, IMAGE_SHORT, {}},
        {"16-bit to float", wider, IMAGE_FLOAT, {40000}},
        {"grey colour to grey", grey_rgb, IMAGE_GRAY, {5, 9}},
        {"tinted colour to grey by luminance", tinted, IMAGE_GRAY, {5}},
        {"colour to float colour", tinted, IMAGE_FLOAT_COLOR, {5, 5, 6}},
        {"whole floats to grey", pf({0, 3, 255}), IMAGE_GRAY, {0, 3, 255}},
        {"fraction to grey", pf({1.5f}), IMAGE_GRAY, {}},
        {"negative to grey", pf({-1}), IMAGE_GRAY, {}},
        {"256 to grey", pf({256}), IMAGE_GRAY, {}},
        {"NaN to long", pf({std::nanf("")}), IMAGE_LONG, {}},
        {"NaN to double", pf({std::nanf("")}), IMAGE_DOUBLE, {nan}},
        {"float colour of whole numbers to colour", pf_colour, IMAGE_COLOR, {3, 200, 0}},
        {"float colour to float by luminance", pf_colour, IMAGE_FLOAT, {118.297f}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AnyOwned im = load(c.type, c.bytes);
        // An empty list means that the reader must refuse the conversion, not that an empty image
        // is expected.
        if (c.values.empty()) {
            EXPECT_FALSE(im);
            continue;
        }
        ASSERT_TRUE(im);
        EXPECT_EQ(im->header->type, c.type);
        expect_samples(im.get(), c.values);
    }
}

TEST(ImageFile, RefusesMalformedFiles) {
    // Valid as it stands: an 11-byte header and four samples. Truncated cases are cut from it, so
    // the last check of this test confirms that the cut alone makes them fail.
    const std::string ok5 = std::string("P5 2 2 255\n\x01\x02\x03\x04", 15);
    struct Case {
        const char *label;
        std::string bytes;
        // Most cases are read as grey, so the table names a type only where another one is needed
        // to reach the check in question.
        int type = IMAGE_GRAY;
        // clang-format off
    } cases[] = {
        {"empty", ""},
        {"bad magic letter", "Q5 1 1 255\n\x01"},
        {"unknown kind", "P7 1 1 255\n\x01"},
        {"only P", "P"},
        {"magic then end", "P5"},
        {"magic glued to a token", "P5x 1 1 255\n\x01"},
        {"glued digits", "P55 1 255\n\x01"},
        {"no height", "P5 1\n"},
        {"size glued to a letter", "P5 2x 1 255\n\x01\x02"},
        {"negative size", "P5 -1 1 255\n\x01"},
        {"width beyond the side limit", "P5 1000001 1 255\n"},
        {"too many pixels", "P5 100000 100000 255\n"},
        {"width wrapping to 1 in 32 bits", "P5 4294967297 1 255\n\x01"},
        {"product overflowing 32 bits", "P5 65536 65536 255\n\x01"},
        {"very long number", "P5 99999999999999999999999 1 255\n\x01"},
        {"maxval 0", "P5 1 1 0\n\x00"},
        {"maxval 65536", "P5 1 1 65536\n\x00\x00"},
        {"maxval wrapping to 255", "P5 1 1 4294967551\n\x01"},
        {"maxval missing", "P5 1 1"},
        {"maxval at end of file", "P5 1 1 255"},
        {"truncated 8-bit raster", ok5.substr(0, ok5.size() - 1)},
        {"truncated 16-bit raster", "P5 2 1 65535\n\x01\x02\xff"},
        {"truncated bits", "P4 9 2\n\xff\x80\xff"},
        {"truncated colour", "P6 2 1 255\n\x01\x02\x03\x04\x05"},
        {"truncated float", "Pf\n2 1\n-1\n" + le_float(1) + "\x01\x02"},
        {"truncated plain grey", "P2 2 2 255\n1 2 3"},
        {"truncated plain bits", "P1 3 1\n01"},
        {"plain bit 2", "P1 2 1\n02"},
        {"plain sample above maxval", "P2 2 1 15\n1 16\n"},
        {"raw sample above maxval", "P5 1 1 15\n\xc8"},
        {"16-bit sample above maxval", "P5 1 1 1000\n\x03\xe9", IMAGE_LONG},
        {"plain sample with a sign", "P2 1 1 255\n-1\n"},
        {"plain sample glued to a letter", "P2 2 1 255\n1a 2\n"},
        {"float scale 0", "Pf\n1 1\n0\n" + le_float(1), IMAGE_FLOAT},
        {"float scale NaN", "Pf\n1 1\nnan\n" + le_float(1), IMAGE_FLOAT},
        {"float scale not a number", "Pf\n1 1\nabc\n" + le_float(1), IMAGE_FLOAT},
        {"header comment to end of file", "P5 1 1 #255"},
        {"PNG signature broken", "\x89PNX\r\n\x1a\n"},
        {"PNG signature cut", "\x89PN"},
        {"unknown type code", ok5, 3},
            };
    // clang-format on
    for (const auto &c : cases) {
        // Several sizes are picked so that narrower arithmetic would accept them: 4294967297 is
        // 2^32 + 1 and would wrap to a width of 1, 65536 * 65536 would wrap to 0 pixels, and the
        // maxval 4294967551 would wrap to 255.
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(load(c.type, c.bytes));
    }
    EXPECT_EQ(imLoadF(IMAGE_GRAY, nullptr), nullptr);
    EXPECT_TRUE(load(IMAGE_GRAY, ok5));  // the baseline of the truncations is fine
}

// Three images in different formats lie back to back in one stream. Each read must stop right
// behind its own image, since one byte too many or too few would spoil the next one.
TEST(ImageFile, ReadsImagesOneAfterAnother) {
    AnyOwned grey = make(IMAGE_GRAY, 2, 1, {4, 5});
    AnyOwned bits = make(IMAGE_BINARY, 3, 1, {1, 0, 1});
    std::string stream = write_bytes(grey.get(), IMAGE_FILE_NETPBM, "first") +
                         write_bytes(grey.get(), IMAGE_FILE_PNG, "second") +
                         write_bytes(bits.get(), IMAGE_FILE_PLAIN, "third");
    OwnedFile f = file_with(stream);
    AnyOwned a(static_cast<AnyImage>(imLoadF(IMAGE_GRAY, f.get())));
    ASSERT_TRUE(a);
    EXPECT_EQ(comments(), "first\n");
    AnyOwned b(static_cast<AnyImage>(imLoadF(IMAGE_GRAY, f.get())));
    ASSERT_TRUE(b);
    // The PNG brings no comment, and the "first" of the image before it must not linger.
    EXPECT_EQ(comments(), "");
    AnyOwned c(static_cast<AnyImage>(imLoadF(IMAGE_BINARY, f.get())));
    ASSERT_TRUE(c);
    EXPECT_EQ(comments(), "third\n");
    expect_samples(b.get(), {4, 5});
    expect_samples(c.get(), {1, 0, 1});
    // At the end of the stream there is no further image, so the read fails.
    EXPECT_EQ(imLoadF(IMAGE_GRAY, f.get()), nullptr);
}

// The writer refuses values and combinations that the format would alter, such as a mark of 2 in a
// bit file or 0.1, which no float equals.
TEST(ImageFile, WriterRefusesWhatItCannotStoreExactly) {
    struct Case {
        const char *label;
        AnyOwned image;
        int format;
        // clang-format off
    } cases[] = {
        {"binary mark 2", make(IMAGE_BINARY, 2, 1, {1, 2}), IMAGE_FILE_NETPBM},
        {"binary -1 as PNG", make(IMAGE_BINARY, 1, 1, {-1}), IMAGE_FILE_PNG},
        {"long below 0", make(IMAGE_LONG, 1, 1, {-1}), IMAGE_FILE_NETPBM},
        {"long above 65535", make(IMAGE_LONG, 1, 1, {65536}), IMAGE_FILE_PNG},
        {"short below 0", make(IMAGE_SHORT, 1, 1, {-5}), IMAGE_FILE_PLAIN},
        {"double not a float", make(IMAGE_DOUBLE, 1, 1, {0.1}), IMAGE_FILE_NETPBM},
        {"double beyond float range", make(IMAGE_DOUBLE, 1, 1, {1e300}), IMAGE_FILE_NETPBM},
        {"float as text", make(IMAGE_FLOAT, 1, 1, {1}), IMAGE_FILE_PLAIN},
        {"float as PNG", make(IMAGE_FLOAT, 1, 1, {1}), IMAGE_FILE_PNG},
        {"double as PNG", make(IMAGE_DOUBLE, 1, 1, {1}), IMAGE_FILE_PNG},
        {"zero width as PNG", make(IMAGE_GRAY, 0, 3), IMAGE_FILE_PNG},
        {"unknown format", make(IMAGE_GRAY, 1, 1, {1}), 7},
    };
    // clang-format on
    for (auto &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedFile f(std::tmpfile());
        EXPECT_EQ(imSaveFormatF(c.image.get(), f.get(), c.format, "x"), -1);
        // The file must still be empty, so the pixels have to be checked before the first header
        // byte is written.
        EXPECT_EQ(contents(f.get()), "");
    }
    OwnedFile f(std::tmpfile());
    // A missing image or a missing file is answered with -1 as well.
    EXPECT_EQ(imSaveF(nullptr, f.get(), nullptr), -1);
    AnyOwned grey = make(IMAGE_GRAY, 1, 1, {1});
    EXPECT_EQ(imSaveF(grey.get(), nullptr, nullptr), -1);
}

TEST(ImageFile, ReportsWriteFailure) {
    AnyOwned grey = make(IMAGE_GRAY, 64, 64, std::vector<double>(64 * 64, 3));
    // This device accepts being opened, but writes to it fail for lack of space. Since stdio
    // buffers output, the error may show up only when the buffer is flushed, so the writer has to
    // check that too.
    OwnedFile full(std::fopen("/dev/full", "wb"));
    if (!full) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(imSaveF(grey.get(), full.get(), nullptr), -1);
    EXPECT_EQ(imSaveFormatF(grey.get(), full.get(), IMAGE_FILE_PNG, nullptr), -1);
}

// ---- PNG files made with libpng directly -----------------------------------

namespace {

// Describes a PNG by its raw contents, so tests can make kinds that the library's own writer need
// not offer: palettes, alpha, 2-bit grey and interlacing. The last three members have defaults,
// and most recipes leave them out.
struct PngRecipe {
    int colour_type, depth, w, h;
    std::vector<int> samples;  // per channel, row by row, in the file's sample depth
    std::vector<png_color> palette = {};
    std::vector<png_byte> transparency = {};
    bool interlace = false;
};

std::string make_png(const PngRecipe &s) {
    OwnedFile f(std::tmpfile());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where setjmp then returns nonzero. It
    // must be set before the first call that can fail.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test file";
        return "";
    }
    png_init_io(png, f.get());
    png_set_IHDR(png, info, s.w, s.h, s.depth, s.colour_type, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
    if (!s.transparency.empty())
        png_set_tRNS(png, info, s.transparency.data(), static_cast<int>(s.transparency.size()), nullptr);
    png_write_info(png, info);
    // Asked from libpng once the header is set, so that grey with alpha counts 2 channels and a
    // palette image 1.
    const int per_pixel = png_get_channels(png, info);
    const size_t row_samples = static_cast<size_t>(s.w) * per_pixel;
    // Rows start out as zeros, which the packing below depends on, because it only sets bits.
    std::vector<std::vector<png_byte>> rows(s.h, std::vector<png_byte>(png_get_rowbytes(png, info)));
    for (int y = 0; y < s.h; ++y)
        for (size_t i = 0; i < row_samples; ++i) {
            int v = s.samples[y * row_samples + i];
            if (s.depth == 16) {
                // PNG stores 16-bit samples high byte first.
                rows[y][2 * i] = static_cast<png_byte>(v >> 8);
                rows[y][2 * i + 1] = static_cast<png_byte>(v);
            } else {
                // Smaller samples are packed from the high end of each byte. At depth 2 the values
                // 0, 1, 2, 3 are shifted by 6, 4, 2 and 0 and make 00011011. At depth 8 the shift
                // is 0 and each sample fills a byte.
                size_t bit = i * s.depth;
                rows[y][bit / 8] |= static_cast<png_byte>(v << (8 - s.depth - bit % 8));
            }
        }
    // The pointers lead into rows, which must therefore not be resized until the image is written.
    // png_write_image takes all rows at once and performs the interlace passes itself.
    std::vector<png_bytep> pointers;
    for (auto &r : rows) pointers.push_back(r.data());
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return contents(f.get());
}

}  // namespace

// Reads PNG files made by libpng itself, so the reader is tested against files its own writer had
// no part in. Alpha and transparency are dropped, and the grey depths below 8 bits keep their raw
// values.
TEST(ImageFile, ReadsPngKinds) {
    // 9 x 7 pixels of three channels: neither side is a multiple of the 8 x 8 interlace pattern,
    // so some passes are only partly filled.
    std::vector<int> interlaced;
    for (int i = 0; i < 9 * 7 * 3; ++i) interlaced.push_back((i * 29) % 256);
    std::vector<double> interlaced_values(interlaced.begin(), interlaced.end());
    struct Case {
        const char *label;
        PngRecipe recipe;
        int type;
        // From 16 bits to 8 a sample is divided by 257 and rounded: 1000 gives 3.9, so 4, while
        // 128 gives 0.498, so 0, and 129 gives 0.502, so 1. In the palette case the indices 2, 0,
        // 1 pick the third, first and second colour.
        std::vector<double> values;  // empty: the read fails
        // clang-format off
    } cases[] = {
        {"1-bit grey kept as 0 and 1", {PNG_COLOR_TYPE_GRAY, 1, 10, 1, {1, 0, 1, 1, 0, 0, 0, 0, 1, 1}}, IMAGE_BINARY,
         {1, 0, 1, 1, 0, 0, 0, 0, 1, 1}},
        {"2-bit grey unscaled", {PNG_COLOR_TYPE_GRAY, 2, 4, 1, {0, 1, 2, 3}}, IMAGE_GRAY, {0, 1, 2, 3}},
        {"8-bit grey", {PNG_COLOR_TYPE_GRAY, 8, 2, 2, {0, 9, 200, 255}}, IMAGE_GRAY, {0, 9, 200, 255}},
        {"8-bit grey to float", {PNG_COLOR_TYPE_GRAY, 8, 2, 1, {0, 255}}, IMAGE_FLOAT, {0, 255}},
        {"grey with alpha drops alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, 1, {10, 0, 20, 255}}, IMAGE_GRAY, {10, 20}},
        {"16-bit grey", {PNG_COLOR_TYPE_GRAY, 16, 2, 1, {258, 65535}}, IMAGE_LONG, {258, 65535}},
        {"16-bit grey to grey, scaled", {PNG_COLOR_TYPE_GRAY, 16, 1, 1, {256}}, IMAGE_GRAY, {1}},
        {"16-bit grey with alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 1, 1, {300, 7}}, IMAGE_LONG, {300}},
        {"palette with transparency",
         {PNG_COLOR_TYPE_PALETTE, 4, 3, 1, {2, 0, 1}, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {0, 128}},
         IMAGE_COLOR,
         {7, 8, 9, 1, 2, 3, 4, 5, 6}},
        {"grey palette to grey", {PNG_COLOR_TYPE_PALETTE, 8, 2, 1, {1, 0}, {{0, 0, 0}, {50, 50, 50}}}, IMAGE_GRAY,
         {50, 0}},
        {"8-bit RGB", {PNG_COLOR_TYPE_RGB, 8, 1, 2, {1, 2, 3, 4, 5, 6}}, IMAGE_COLOR, {1, 2, 3, 4, 5, 6}},
        {"RGBA drops alpha", {PNG_COLOR_TYPE_RGB_ALPHA, 8, 1, 1, {1, 2, 3, 0}}, IMAGE_COLOR, {1, 2, 3}},
        {"16-bit RGB", {PNG_COLOR_TYPE_RGB, 16, 1, 1, {1000, 2, 65535}}, IMAGE_FLOAT_COLOR, {1000, 2, 65535}},
        {"16-bit RGB to colour, scaled", {PNG_COLOR_TYPE_RGB, 16, 1, 1, {1000, 2, 65535}}, IMAGE_COLOR, {4, 0, 255}},
        {"16-bit RGB 128.5/257 rounds up", {PNG_COLOR_TYPE_RGB, 16, 1, 1, {32896, 128, 129}}, IMAGE_COLOR, {128, 0, 1}},
        {"interlaced", {PNG_COLOR_TYPE_RGB, 8, 9, 7, interlaced, {}, {}, true}, IMAGE_COLOR, interlaced_values},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AnyOwned im = load(c.type, make_png(c.recipe));
        if (c.values.empty()) {
            EXPECT_FALSE(im);
            continue;
        }
        ASSERT_TRUE(im);
        EXPECT_EQ(im->header->width, c.recipe.w);
        EXPECT_EQ(im->header->height, c.recipe.h);
        expect_samples(im.get(), c.values);
    }
}

TEST(ImageFile, RefusesBrokenPngFiles) {
    std::vector<int> values;
    for (int i = 0; i < 16 * 16 * 3; ++i) values.push_back(i % 251);
    const std::string good = make_png({PNG_COLOR_TYPE_RGB, 8, 16, 16, values});
    ASSERT_TRUE(load(IMAGE_COLOR, good));
    // The cuts leave the signature alone (8), end inside the header chunk (20) or right behind it
    // (33), fall within the data, and finally touch the end chunk. That chunk is 12 bytes long, so
    // 13 bytes less also damages the chunk before it.
    for (size_t cut : {size_t{8}, size_t{20}, size_t{33}, good.size() / 2, good.size() - 13, good.size() - 1}) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        EXPECT_FALSE(load(IMAGE_COLOR, good.substr(0, cut)));
    }
    std::string bad_crc = good;
    // A single changed bit no longer matches the chunk's checksum.
    bad_crc[good.size() / 2] ^= 0x10;  // inside the image data
    EXPECT_FALSE(load(IMAGE_COLOR, bad_crc));

    // The header's size fields patched (and their checksum mended): sides and
    // pixel counts beyond the limits are refused before any allocation.
    auto with_size = [&](uint32_t w, uint32_t h) {
        // Width and height stand at offsets 16 and 20. The checksum at 29 covers 17 bytes from
        // offset 12, the chunk's type and its 13 data bytes, and must be renewed, or the file
        // would be refused for that reason and not for its size.
        std::string s = good;
        auto put = [&](size_t at, uint32_t v) {
            for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (24 - 8 * k));
        };
        put(16, w);
        put(20, h);
        put(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(s.data() + 12), 17)));
        return s;
    };
    // One past the side limit, then sides that are allowed but give 400 million pixels, then a
    // width above the 2^31 - 1 that PNG permits.
    EXPECT_FALSE(load(IMAGE_COLOR, with_size(1000001, 1)));
    EXPECT_FALSE(load(IMAGE_COLOR, with_size(20000, 20000)));
    EXPECT_FALSE(load(IMAGE_COLOR, with_size(0x80000000u, 1)));
    // A valid side far beyond ours is refused before libpng sets up its
    // row buffers (6 GB for this row).
    greyClearError();
    EXPECT_FALSE(load(IMAGE_COLOR, with_size(0x7fffffffu, 1)));
    // The wording identifies the library's own size check. A refusal by libpng would also give a
    // null image, so the result alone would not tell the two apart.
    EXPECT_NE(std::string(greyLastError()).find("beyond the limits"), std::string::npos) << greyLastError();
    EXPECT_FALSE(load(IMAGE_COLOR, with_size(16, 17)));  // valid header, too little data
}

namespace {

// A PNG chunk of the given type and data, its checksum computed.
std::string png_chunk(const char *type, const std::string &data, uint32_t declared_length) {
    // The length field comes from the caller and need not match the data, so that a chunk can
    // claim more than it holds. All numbers are written high byte first.
    std::string c;
    for (int k = 0; k < 4; ++k) c += static_cast<char>(declared_length >> (24 - 8 * k));
    c += std::string(type, 4) + data;
    // The checksum covers type and data but not the length, hence the start at offset 4.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(c.data() + 4), c.size() - 4));
    for (int k = 0; k < 4; ++k) c += static_cast<char>(crc >> (24 - 8 * k));
    return c;
}

// The ordinary case: the declared length is the real one.
std::string png_chunk(const char *type, const std::string &data) {
    return png_chunk(type, data, static_cast<uint32_t>(data.size()));
}

}  // namespace

// Regression: an ancillary chunk declaring a length near 1 GiB made libpng
// allocate and clear a buffer of that size before the file turned out short
// (found by fuzz/fuzz_png).  Metadata chunks are now passed over unread; the
// peak memory of a child process that reads such a file shows it.
TEST(ImageFile, UnusedPngChunksCostNoMemory) {
    const std::string good = make_png({PNG_COLOR_TYPE_GRAY, 8, 2, 1, {7, 200}});
    const size_t after_header = 33;  // signature and IHDR chunk
    // Puts the chunk straight behind the header chunk, a place where optional chunks may stand.
    auto with_chunk = [&](const std::string &chunk) {
        return good.substr(0, after_header) + chunk + good.substr(after_header);
    };
    // A short zlib stream for the chunks that hold compressed data. compressBound gives the room
    // needed at worst, compress then sets n to the length really used, and the rest is cut off.
    const std::string compressed = [] {
        std::string text(100, 'z');
        uLongf n = compressBound(text.size());
        std::string out(n, '\0');
        compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(text.data()), text.size());
        return out.substr(0, n);
    }();
    // Metadata is still accepted and ignored.
    for (const std::string &chunk : {png_chunk("tEXt", std::string("Comment\0hello", 13)),
                                     png_chunk("zTXt", std::string("Title\0\0", 7) + compressed),
                                     png_chunk("iCCP", std::string("icc\0\0", 5) + compressed),
                                     png_chunk("eXIf", "MM\0*"), png_chunk("abCd", "unknown")}) {
        // The first four bytes are the length, so the chunk's type name starts at offset 4.
        SCOPED_TRACE(chunk.substr(4, 4));
        AnyOwned im = load(IMAGE_GRAY, with_chunk(chunk));
        ASSERT_TRUE(im);
        expect_samples(im.get(), {7, 200});
    }
    // Declares 0x40000000 bytes, 1 GiB, while just 7 follow, so the chunk reaches far past the end
    // of the file.
    const std::string lying = with_chunk(png_chunk("tEXt", "Comment", 0x40000000u));
    // The peak that getrusage reports belongs to the whole process and does not fall again, so the
    // measurement needs a process of its own. Its exit status tells the outcomes apart.
    greytest::Outcome r = greytest::run_child([&] {
        const bool loaded = static_cast<bool>(load(IMAGE_GRAY, lying));
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        return loaded ? 2 : usage.ru_maxrss > 256 * 1024 ? 1 : 0;  // ru_maxrss counts KiB
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << "1: more than 256 MiB were used; 2: the short file was read";
}

// Reads a real file from the source tree. The float version must equal the grey one sample by
// sample, so widening does not rescale.
TEST(ImageFile, LoadsTheSampleImage) {
    const std::string path = std::string(GREYLIB_SOURCE_DIR) + "/data/camera.pgm";
    AnyOwned grey(static_cast<AnyImage>(imLoadPath(IMAGE_GRAY, path.c_str())));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->header->width, 512);
    EXPECT_EQ(grey->header->height, 512);
    AnyOwned flt(static_cast<AnyImage>(imLoadPath(IMAGE_FLOAT, path.c_str())));
    ASSERT_TRUE(flt);
    EXPECT_EQ(samples(flt.get()), samples(grey.get()));
}

// A fresh directory for tests that work with paths. It starts out holding no output, so a test can
// also check that nothing extra was left behind.
class ImageFilePath : public testing::Test {
protected:
    fs::path dir;
    void SetUp() override { dir = greytest::fresh_test_dir("greylib-imagefile"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const char *name) const { return (dir / name).string(); }
    static std::string read(const std::string &path) { return greytest::slurp(path); }
};

// The extension selects the format regardless of case. Unknown or missing extensions fall back to
// the Netpbm kind that fits the image, and an extension that contradicts the image's type is
// refused.
TEST_F(ImageFilePath, ChoosesTheFormatByExtension) {
    AnyOwned grey = make(IMAGE_GRAY, 3, 2, {1, 2, 3, 4, 5, 6});
    AnyOwned colour = make(IMAGE_COLOR, 1, 1, {1, 2, 3});
    AnyOwned bits = make(IMAGE_BINARY, 2, 1, {1, 0});
    AnyOwned flt = make(IMAGE_FLOAT, 1, 1, {0.5});
    struct Case {
        const char *name;
        const void *image;
        int result;
        // The expected first bytes of the file; null where the save must fail and there is no file
        // to look at.
        const char *starts;
        // clang-format off
    } cases[] = {
        {"a.pgm", grey.get(), 0, "P5\n#c\n"},  {"b.PNG", grey.get(), 0, "\x89PNG"},
        {"c.ppm", colour.get(), 0, "P6\n"},    {"d.pbm", bits.get(), 0, "P4\n"},
        {"e.pfm", flt.get(), 0, "Pf\n"},       {"f.out", colour.get(), 0, "P6\n"},
        {"noext", grey.get(), 0, "P5\n"},      {"g.pbm", grey.get(), -1, nullptr},
        {"h.pgm", colour.get(), -1, nullptr},  {"i.png", flt.get(), -1, nullptr},
        {"j.ppm", flt.get(), -1, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(c.name);
        ASSERT_EQ(imSavePath(c.image, path.c_str(), "c"), c.result);
        if (c.result != 0) {
            // A refused save must not leave an empty or partial file under the requested name.
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        EXPECT_EQ(read(path).rfind(c.starts, 0), 0u);
        const int type = imHeader(c.image)->type;
        // Reads back with the type that was saved, so no conversion can hide a difference.
        AnyOwned back(static_cast<AnyImage>(imLoadPath(type, path.c_str())));
        ASSERT_TRUE(back);
        EXPECT_EQ(samples(back.get()), samples(c.image));
    }
    for (const auto &entry : fs::directory_iterator(dir))  // no temporary file left
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// A save that fails must leave the file of that name as it was, whether the cause is the type
// (colour into .pgm) or a value (-1 in a file of unsigned samples). A good save afterwards
// replaces it.
TEST_F(ImageFilePath, FailureLeavesTheOldFile) {
    const std::string path = at("keep.pgm");
    { std::ofstream(path) << "old"; }
    AnyOwned colour = make(IMAGE_COLOR, 1, 1, {1, 2, 3});
    AnyOwned bad = make(IMAGE_LONG, 1, 1, {-1});
    EXPECT_EQ(imSavePath(colour.get(), path.c_str(), nullptr), -1);
    EXPECT_EQ(imSavePath(bad.get(), path.c_str(), nullptr), -1);
    EXPECT_EQ(read(path), "old");
    AnyOwned grey = make(IMAGE_GRAY, 1, 1, {9});
    EXPECT_EQ(imSavePath(grey.get(), at("missing/x.pgm").c_str(), nullptr), -1);
    EXPECT_EQ(imSavePath(grey.get(), dir.c_str(), nullptr), -1);  // a directory
    EXPECT_EQ(imSavePath(grey.get(), path.c_str(), nullptr), 0);
    EXPECT_EQ(read(path), std::string("P5\n1 1\n255\n\x09"));
    // One entry remains in the directory, so neither the failed saves nor the good one left a
    // helper file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ImageFilePath, LoadRefusesWhatIsNotAnImageFile) {
    EXPECT_EQ(imLoadPath(IMAGE_GRAY, at("absent.pgm").c_str()), nullptr);
    EXPECT_EQ(imLoadPath(IMAGE_GRAY, dir.c_str()), nullptr);
    EXPECT_EQ(imLoadPath(IMAGE_GRAY, nullptr), nullptr);
    // A header promising more data than the file holds.
    const std::string path = at("short.pgm");
    { std::ofstream(path, std::ios::binary) << "P5 16384 16384 255\n\x01\x02"; }
    // The header promises 16384 * 16384 = 268435456 bytes of samples, and two are there.
    EXPECT_EQ(imLoadPath(IMAGE_GRAY, path.c_str()), nullptr);
}

// ---- JPEG and TIFF files made by the test with the codec libraries --------------

#include <jpeglib.h>
#include <tiffio.h>

#include <clocale>

#include "core/lasterror.h"

namespace {

// A baseline JPEG at quality 100 of w x h samples (1 or 3 channels, row by row).
std::string make_jpeg(int w, int h, int channels, const std::vector<int> &samples, bool progressive = false) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    // Installs the library's standard error handling, which ends the process on a fatal error.
    // That will do for input made by the test itself, and it keeps the helper short.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    // Starting with a null buffer and size 0 lets libjpeg allocate the memory and enlarge it as
    // needed. It belongs to the caller afterwards and is freed below, after the copy.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = channels;
    // Has to be set before jpeg_set_defaults, which derives the file's colour space from it. The
    // quality, the sampling factors and the progressive script come after it, as it would reset
    // them.
    cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    for (int k = 0; k < cinfo.num_components; ++k)  // no chroma subsampling
        cinfo.comp_info[k].h_samp_factor = cinfo.comp_info[k].v_samp_factor = 1;
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(w) * channels);
    // The library advances next_scanline with each row written, so it serves as the row index here
    // and also ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>(samples[cinfo.next_scanline * row.size() + i]);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    // Must come before buffer and size are used, as it writes out the remaining data and settles
    // the final size.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::string out(reinterpret_cast<char *>(buffer), size);
    std::free(buffer);
    return out;
}

// Describes a TIFF by its stored layout. The bit depths are whole bytes, and format, photometric
// and compression are the constants of libtiff.
struct TiffRecipe {
    int w, h, samples, bits, format, photometric;
    std::vector<double> values;  // samples row by row
    int tile = 0;                // tile side (a multiple of 16), or strips of 2 rows
    int compression = COMPRESSION_NONE;
    bool alpha = false;  // the last sample is associated alpha
};

std::string make_tiff(const TiffRecipe &r) {
    // libtiff opens the file by name here, so a real file is needed. mkstemp creates one with a
    // unique name, and its descriptor is closed because TIFFOpen opens the file anew.
    char name[] = "/tmp/greylib-tiff-XXXXXX";
    int fd = mkstemp(name);
    close(fd);
    TIFF *t = TIFFOpen(name, "w");
    // The tags describe the layout of the data and must be set before the first tile or row is
    // written.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, r.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, r.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, r.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, r.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, r.format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, r.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, r.compression);
    if (r.alpha) {
        // Marks the last sample as alpha. Without this tag the file would not say what the fourth
        // sample is for.
        uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const size_t bytes = r.bits / 8, pixel = r.samples * bytes;
    // Stores one sample in the host's byte order, which is what libtiff expects in memory. memcpy
    // is used because the position in the byte buffer need not be aligned for the type.
    auto put = [&](uint8_t *out, double v) {
        // Joins format and depth into one number. The depths stay below 100, so no two
        // combinations collide. A pair without a case writes nothing.
        switch (r.format * 100 + r.bits) {
            case SAMPLEFORMAT_UINT * 100 + 8: *out = static_cast<uint8_t>(v); break;
            case SAMPLEFORMAT_UINT * 100 + 16: {
                uint16_t x = static_cast<uint16_t>(v);
                std::memcpy(out, &x, 2);
                break;
            }
            case SAMPLEFORMAT_INT * 100 + 16: {
                int16_t x = static_cast<int16_t>(v);
                std::memcpy(out, &x, 2);
                break;
            }
            case SAMPLEFORMAT_INT * 100 + 32: {
                int32_t x = static_cast<int32_t>(v);
                std::memcpy(out, &x, 4);
                break;
            }
            case SAMPLEFORMAT_IEEEFP * 100 + 32: {
                float x = static_cast<float>(v);
                std::memcpy(out, &x, 4);
                break;
            }
            case SAMPLEFORMAT_IEEEFP * 100 + 64: std::memcpy(out, &v, 8); break;
        }
    };
    if (r.tile) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, r.tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, r.tile);
        std::vector<uint8_t> tile(r.tile * r.tile * pixel);
        for (int ty = 0; ty < r.h; ty += r.tile)
            for (int tx = 0; tx < r.w; tx += r.tile) {
                // Tiles have a fixed size and may reach beyond the image. At 20 x 18 with tiles of
                // 16 there are 2 x 2 of them, and the unused parts are cleared so that nothing of
                // the previous tile stays in them.
                std::fill(tile.begin(), tile.end(), 0);
                // Walks the part of the tile that lies within the image. The position in the tile
                // is relative to its corner, while the value is looked up by the position in the
                // image.
                for (int y = ty; y < std::min(r.h, ty + r.tile); ++y)
                    for (int x = tx; x < std::min(r.w, tx + r.tile); ++x)
                        for (int s = 0; s < r.samples; ++s)
                            put(&tile[((y - ty) * r.tile + (x - tx)) * pixel + s * bytes],
                                r.values[(y * r.w + x) * r.samples + s]);
                TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
            }
    } else {
        // Two rows per strip make several strips even for small images, so the reader has to join
        // them.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        std::vector<uint8_t> row(r.w * pixel);
        for (int y = 0; y < r.h; ++y) {
            for (int i = 0; i < r.w * r.samples; ++i) put(&row[i * bytes], r.values[y * r.w * r.samples + i]);
            TIFFWriteScanline(t, row.data(), y, 0);
        }
    }
    // Closing writes the directory that describes the image, so the file is complete only after
    // this and can then be read back.
    TIFFClose(t);
    std::ifstream in(name, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    unlink(name);
    return s;
}

// start, start + step and so on, each computed from its index, so rounding errors do not add up.
std::vector<double> ramp(size_t n, double step, double start = 0) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
    return v;
}

// Two flat 8 x 8 blocks side by side (a JPEG decodes them exactly at quality 100).
std::vector<int> two_blocks(int channels, std::vector<int> left, std::vector<int> right) {
    // 16 x 8 pixels, the left half in one colour and the right half in the other. The border falls
    // between two 8 x 8 JPEG blocks, so each block is constant.
    std::vector<int> v;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            for (int k = 0; k < channels; ++k) v.push_back(x < 8 ? left[k] : right[k]);
    return v;
}

std::vector<double> as_doubles(const std::vector<int> &v) { return {v.begin(), v.end()}; }

}  // namespace

// Reads files made by the codec libraries in many layouts and checks for exact values. The JPEG
// cases use flat grey blocks, which survive its compression unchanged.
TEST(ImageFile, ReadsJpegAndTiffKinds) {
    const std::vector<double> grey20 = ramp(20 * 18, 1);     // 0..359: 16-bit and wider
    const std::vector<double> bytes20 = ramp(20 * 18, 0.5);  // not whole: float kinds
    // The remainder by 251 keeps the values within a byte, and since 251 is no multiple of the
    // width of 20, the rows differ from each other.
    std::vector<double> small(20 * 18);
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<double>(i % 251);
    std::vector<double> rgb(6 * 5 * 3), rgba(6 * 5 * 4), rgb_kept;
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<double>((i * 37) % 256);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<double>((i * 11) % 256);
    // Builds the expectation for the RGBA case by leaving out each fourth sample, the alpha.
    for (size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgb_kept.push_back(rgba[i]);
    // In such files 0 means white, so the reader is expected to turn each byte v into 255 - v.
    std::vector<double> inverted;
    for (double v : small) inverted.push_back(255 - v);
    // Signed min-is-white samples over the whole 16-bit range: -1 - v keeps them in range.
    std::vector<double> signed16 = {-32768, -32767, -3, -1, 0, 1, 32766, 32767}, signed16_inverted;
    // For signed samples the lowest value maps to the highest: -1 - (-32768) = 32767, and 0
    // becomes -1.
    for (double v : signed16) signed16_inverted.push_back(-1 - v);
    struct Case {
        const char *label;
        std::string bytes;
        int type, w, h;
        std::vector<double> values;
        // clang-format off
    } cases[] = {
        {"JPEG grey", make_jpeg(16, 8, 1, two_blocks(1, {30}, {200})), IMAGE_AS_STORED, 16, 8,
         as_doubles(two_blocks(1, {30}, {200}))},
        {"JPEG grey, progressive", make_jpeg(16, 8, 1, two_blocks(1, {30}, {200}), true), IMAGE_GRAY, 16, 8,
         as_doubles(two_blocks(1, {30}, {200}))},
        {"JPEG grey as float", make_jpeg(16, 8, 1, two_blocks(1, {0}, {255})), IMAGE_FLOAT, 16, 8,
         as_doubles(two_blocks(1, {0}, {255}))},
        {"JPEG colour of grey pixels", make_jpeg(16, 8, 3, two_blocks(3, {40, 40, 40}, {250, 250, 250})), IMAGE_COLOR,
         16, 8, as_doubles(two_blocks(3, {40, 40, 40}, {250, 250, 250}))},
        {"TIFF 8-bit grey strips", make_tiff({20, 18, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, small}),
         IMAGE_AS_STORED, 20, 18, small},
        {"TIFF 8-bit grey tiles, LZW", make_tiff({20, 18, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, small, 16,
                                                 COMPRESSION_LZW}), IMAGE_GRAY, 20, 18, small},
        {"TIFF min-is-white inverted", make_tiff({20, 18, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, small}),
         IMAGE_GRAY, 20, 18, inverted},
        {"TIFF signed 16-bit min-is-white", make_tiff({8, 1, 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISWHITE,
                                                      signed16}), IMAGE_SHORT, 8, 1, signed16_inverted},
        {"TIFF 16-bit grey tiles", make_tiff({20, 18, 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, grey20, 16}),
         IMAGE_LONG, 20, 18, grey20},
        {"TIFF signed 16-bit", make_tiff({20, 18, 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, ramp(360, -3)}),
         IMAGE_SHORT, 20, 18, ramp(360, -3)},
        {"TIFF signed 32-bit", make_tiff({20, 18, 1, 32, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, ramp(360, 9999)}),
         IMAGE_LONG, 20, 18, ramp(360, 9999)},
        {"TIFF float 32, deflate", make_tiff({20, 18, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, bytes20, 0,
                                             COMPRESSION_ADOBE_DEFLATE}), IMAGE_FLOAT, 20, 18, bytes20},
        {"TIFF float 64", make_tiff({20, 18, 1, 64, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, ramp(360, 0.1)}),
         IMAGE_DOUBLE, 20, 18, ramp(360, 0.1)},
        {"TIFF RGB 8", make_tiff({6, 5, 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, rgb}), IMAGE_COLOR, 6, 5, rgb},
        {"TIFF RGBA 8 drops alpha", make_tiff({6, 5, 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, rgba, 0,
                                              COMPRESSION_NONE, true}), IMAGE_COLOR, 6, 5, rgb_kept},
        {"TIFF RGB 16", make_tiff({6, 5, 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, ramp(90, 700)}),
         IMAGE_FLOAT_COLOR, 6, 5, ramp(90, 700)},
        {"TIFF RGB float", make_tiff({6, 5, 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, ramp(90, 0.25)}),
         IMAGE_FLOAT_COLOR, 6, 5, ramp(90, 0.25)},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AnyOwned im = load(c.type, c.bytes);
        ASSERT_TRUE(im) << greyLastError();
        EXPECT_EQ(im->header->width, c.w);
        EXPECT_EQ(im->header->height, c.h);
        std::vector<double> want = c.values;
        // A float image holds its samples rounded to float, so the expected doubles are rounded
        // likewise before the exact comparison.
        if (im->header->type == IMAGE_FLOAT)
            for (double &v : want) v = static_cast<float>(v);
        expect_samples(im.get(), want);
    }
}

// A colour JPEG is lossy: its colours come back within a few levels.
TEST(ImageFile, ReadsColourJpegClosely) {
    const std::vector<int> blocks = two_blocks(3, {200, 30, 40}, {20, 90, 230});
    AnyOwned im = load(IMAGE_COLOR, make_jpeg(16, 8, 3, blocks));
    ASSERT_TRUE(im) << greyLastError();
    std::vector<double> got = samples(im.get());
    ASSERT_EQ(got.size(), blocks.size());
    // Strongly coloured blocks pass through a colour conversion with rounding, so a deviation of
    // up to 3 levels is accepted here.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], blocks[i], 3) << i;
    // As grey: the luminance of the decoded colours.
    AnyOwned grey = load(IMAGE_GRAY, make_jpeg(16, 8, 3, blocks));
    ASSERT_TRUE(grey);
    std::vector<double> g = samples(grey.get());
    // The grey must follow from the decoded colours, not from the original ones, so got from the
    // first read is the base. Adding 500 before the division rounds halves up: for 200, 30, 40 it
    // is (81970 + 500) / 1000, so 82.
    for (size_t i = 0; i < g.size(); ++i)
        EXPECT_EQ(g[i], std::floor((299 * got[3 * i] + 587 * got[3 * i + 1] + 114 * got[3 * i + 2] + 500) / 1000));
}

// Checks the facts reported along with the image. They describe the file, not the image returned:
// transparency counts as a channel, although it is dropped from the pixels.
TEST(ImageFile, DescribesTheFile) {
    const std::string pgm16("P5 2 1 1000\n\x03\xe8\x00\x01", 16);
    const std::string pfm = "PF\n1 1\n-0.5\n" + le_float(1) + le_float(2) + le_float(3);
    struct Case {
        const char *label;
        std::string bytes;
        int format;
        const char *kind;
        // depth is the number of bits that the file's samples need: 4 for a maxval of 15, 10 for
        // 1000. stored is the type that suits the file without conversion, which is also what
        // IMAGE_AS_STORED must deliver.
        int stored, channels, depth, alpha, is_float;
        // For float files there is no maxval and 0 is reported. scale is the size of the PFM scale
        // without its sign, so -0.5 gives 0.5; other files report 1.
        double maxval, scale;
        // clang-format off
    } cases[] = {
        {"plain PBM", "P1 2 1 0 1", IMAGE_FILE_PLAIN, "PBM", IMAGE_BINARY, 1, 1, 0, 0, 1, 1},
        {"PGM maxval 15", "P2 1 1 15 7", IMAGE_FILE_PLAIN, "PGM", IMAGE_GRAY, 1, 4, 0, 0, 15, 1},
        {"PGM maxval 1000", pgm16, IMAGE_FILE_NETPBM, "PGM", IMAGE_LONG, 1, 10, 0, 0, 1000, 1},
        {"PFM colour", pfm, IMAGE_FILE_NETPBM, "PFM", IMAGE_FLOAT_COLOR, 3, 32, 0, 1, 0, 0.5},
        {"PNG 16-bit grey+alpha", make_png({PNG_COLOR_TYPE_GRAY_ALPHA, 16, 1, 1, {300, 7}}), IMAGE_FILE_PNG, "PNG",
         IMAGE_LONG, 2, 16, 1, 0, 65535, 1},
        {"PNG palette with transparency",
         make_png({PNG_COLOR_TYPE_PALETTE, 4, 1, 1, {0}, {{1, 2, 3}}, {0}}), IMAGE_FILE_PNG, "PNG", IMAGE_COLOR, 4, 4,
         1, 0, 255, 1},
        {"PNG 2-bit grey", make_png({PNG_COLOR_TYPE_GRAY, 2, 1, 1, {3}}), IMAGE_FILE_PNG, "PNG", IMAGE_GRAY, 1, 2, 0,
         0, 3, 1},
        {"JPEG colour", make_jpeg(16, 8, 3, two_blocks(3, {1, 2, 3}, {4, 5, 6})), IMAGE_FILE_JPEG, "JPEG",
         IMAGE_COLOR, 3, 8, 0, 0, 255, 1},
        {"TIFF 16-bit RGBA", make_tiff({1, 1, 4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, {1, 2, 3, 4}, 0,
                                        COMPRESSION_NONE, true}), IMAGE_FILE_TIFF, "TIFF", IMAGE_FLOAT_COLOR, 4, 16,
         1, 0, 65535, 1},
        {"TIFF signed 16-bit", make_tiff({1, 1, 1, 16, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK, {-4}}),
         IMAGE_FILE_TIFF, "TIFF", IMAGE_SHORT, 1, 16, 0, 0, 32767, 1},
        {"TIFF float", make_tiff({1, 1, 1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, {0.5}}), IMAGE_FILE_TIFF,
         "TIFF", IMAGE_FLOAT, 1, 32, 0, 1, 0, 1},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedFile f = file_with(c.bytes);
        ImageFileInfo info;
        AnyOwned im(static_cast<AnyImage>(imLoadInfoF(IMAGE_AS_STORED, f.get(), &info)));
        ASSERT_TRUE(im) << greyLastError();
        EXPECT_EQ(im->header->type, c.stored);
        EXPECT_EQ(info.format, c.format);
        EXPECT_STREQ(info.kind, c.kind);
        EXPECT_EQ(info.width, im->header->width);
        EXPECT_EQ(info.height, im->header->height);
        EXPECT_EQ(info.stored_type, c.stored);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bit_depth, c.depth);
        EXPECT_EQ(info.has_alpha, c.alpha);
        EXPECT_EQ(info.is_float, c.is_float);
        EXPECT_EQ(info.maxval, c.maxval);
        EXPECT_EQ(info.scale, c.scale);
    }
    // A read that fails after the header still tells what the file is.
    OwnedFile f = file_with("P5 4 4 255\n\x01");
    ImageFileInfo info;
    // One of 16 samples is present, so the read fails, but the header was complete and its facts
    // remain available.
    EXPECT_EQ(imLoadInfoF(IMAGE_GRAY, f.get(), &info), nullptr);
    EXPECT_EQ(info.format, IMAGE_FILE_NETPBM);
    EXPECT_EQ(info.width, 4);
    OwnedFile none = file_with("hello");
    EXPECT_EQ(imLoadInfoF(IMAGE_GRAY, none.get(), &info), nullptr);
    // The same structure is used again, so this also shows that facts of the earlier file are
    // cleared when nothing is recognised.
    EXPECT_EQ(info.format, -1);
    EXPECT_STREQ(info.kind, "");
}

// Reading from a pipe: the single read gives the image and the file's range.
TEST(ImageFile, ReadsFromAPipeOnce) {
    // A pipe cannot be rewound, so the format has to be recognised and the image read in a single
    // pass, for Netpbm, TIFF and PNG alike.
    for (const std::string &bytes : {std::string("P5 2 1 1000\n\x03\xe8\x00\x01", 17),
                                     make_tiff({2, 1, 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, {1000, 1}}),
                                     make_png({PNG_COLOR_TYPE_GRAY, 16, 2, 1, {1000, 1}})}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The whole file is written before anyone reads. That works because these files are small
        // enough for the pipe's buffer.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Without closing the write end, a reader that asks for more data would wait forever
        // instead of seeing the end of the file.
        close(fds[1]);
        OwnedFile f(fdopen(fds[0], "rb"));
        ImageFileInfo info;
        AnyOwned im(static_cast<AnyImage>(imLoadInfoF(IMAGE_FLOAT, f.get(), &info)));
        ASSERT_TRUE(im) << greyLastError();
        expect_samples(im.get(), {1000, 1});
        // The image was asked for as float, yet the report still names the type that matches the
        // file.
        EXPECT_EQ(info.stored_type, IMAGE_LONG);
    }
}

// Ties each kind of failure to its text: empty, truncated, corrupt, unsupported, too large, or not
// convertible. The table needs one intact file per format, from which the damaged ones are
// derived.
TEST(ImageFile, FailureTextsSayWhy) {
    std::vector<int> values;
    for (int i = 0; i < 16 * 16 * 3; ++i) values.push_back(i % 251);
    const std::string png = make_png({PNG_COLOR_TYPE_RGB, 8, 16, 16, values});
    std::string png_crc = png;
    // Damage inside the compressed data leaves the length intact, so the reader must call the file
    // corrupt and not truncated.
    png_crc[png.size() / 2] ^= 0x10;
    const std::string jpeg = make_jpeg(16, 8, 1, two_blocks(1, {30}, {200}));
    std::string jpeg_bad = jpeg;
    jpeg_bad[3] = '\x01';  // a marker that does not exist
    const std::string tiff = make_tiff({20, 18, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, ramp(360, 0)});
    std::string tiff_bad = tiff;
    tiff_bad[3] = 99;  // the version number
    const std::string pgm = std::string("P5 2 1 255\n\x01\x02", 13);
    struct Case {
        const char *label;
        std::string bytes;
        int type;
        // A part that the message must contain. Cases that end in an open parenthesis leave the
        // detail behind it open, since that may come from the codec library.
        const char *words;
        // clang-format off
    } cases[] = {
        {"empty", "", IMAGE_GRAY, "imLoadF: empty file"},
        {"truncated PGM", pgm.substr(0, 12), IMAGE_GRAY, "imLoadF: truncated PGM file ("},
        {"truncated header", "P5 2", IMAGE_GRAY, "imLoadF: truncated PGM file (the header ends early)"},
        {"truncated PNG", png.substr(0, png.size() / 2), IMAGE_COLOR, "imLoadF: truncated PNG file"},
        {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), IMAGE_GRAY, "imLoadF: truncated JPEG file"},
        {"truncated TIFF", tiff.substr(0, tiff.size() - 100), IMAGE_GRAY, "imLoadF: truncated TIFF file"},
        {"corrupt PNG", png_crc, IMAGE_COLOR, "imLoadF: corrupt PNG file ("},
        {"corrupt JPEG", jpeg_bad, IMAGE_GRAY, "imLoadF: corrupt JPEG file ("},
        {"corrupt TIFF", tiff_bad, IMAGE_GRAY, "imLoadF: corrupt TIFF file ("},
        {"corrupt PGM sample", "P2 1 1 15 16", IMAGE_GRAY, "imLoadF: corrupt PGM file (a sample is not a number 0..15)"},
        {"unsupported format", "GIF89a", IMAGE_GRAY,
         "imLoadF: not an image file of a format read here (PBM, PGM, PPM, PFM, PNG, JPEG or TIFF)"},
        {"unsupported Netpbm kind", "P7\n", IMAGE_GRAY, "imLoadF: not an image file of a format read here"},
        {"unsupported TIFF", make_tiff({1, 1, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED, {0}}), IMAGE_GRAY,
         "imLoadF: unsupported TIFF file"},
        {"side beyond the limit", "P5 1000001 1 255\n", IMAGE_GRAY, "imLoadF: image size beyond the limits"},
        {"pixels beyond the limit", "P5 100000 100000 255\n", IMAGE_GRAY,
         "imLoadF: image size 100000 x 100000 beyond the limits"},
        {"conversion refused", "Pf\n1 1\n-1\n" + le_float(0.5f), IMAGE_GRAY,
         "imLoadF: cannot read the file's FloatImage as a GrayImage: pixel (0, 0) holds 0.5, not a whole number "
         "within 0..255"},
        {"conversion beyond a range", std::string("P5 1 1 65535\n\x9c\x40", 15), IMAGE_SHORT,
         "holds 40000, not a whole number within -32768..32767"},
        {"unknown type code", pgm, 3, "imLoadF: unknown type code 3"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the text first, so a match must come from this very read and not from the case
        // before.
        greyClearError();
        EXPECT_FALSE(load(c.type, c.bytes));
        EXPECT_NE(std::string(greyLastError()).find(c.words), std::string::npos) << greyLastError();
    }
    // Success leaves the text alone, reading and writing every format.
    greySetError("earlier failure");
    // From here on everything succeeds, and the text set just before has to survive both readers
    // and writers.
    AnyOwned grey = load(IMAGE_GRAY, pgm);
    ASSERT_TRUE(grey);
    for (int format : {IMAGE_FILE_NETPBM, IMAGE_FILE_PLAIN, IMAGE_FILE_PNG, IMAGE_FILE_TIFF}) {
        OwnedFile f(std::tmpfile());
        EXPECT_EQ(imSaveFormatF(grey.get(), f.get(), format, nullptr), 0);
        EXPECT_EQ(imSaveScaledF(grey.get(), f.get(), format, 16, IMAGE_SCALE_MEASURED, 0, 0, nullptr), 0);
    }
    // The codec libraries are included here, as their own message handlers could otherwise
    // overwrite the text.
    EXPECT_TRUE(load(IMAGE_FLOAT, jpeg));
    EXPECT_TRUE(load(IMAGE_AS_STORED, tiff));
    EXPECT_STREQ(greyLastError(), "earlier failure");
}

TEST_F(ImageFilePath, FailureTextsNameThePath) {
    const std::string empty = at("empty.png"), absent = at("absent.png");
    { std::ofstream(empty, std::ios::binary); }
    AnyOwned grey = make(IMAGE_GRAY, 1, 1, {1});
    AnyOwned flt = make(IMAGE_FLOAT, 1, 1, {0.5});
    struct Case {
        const char *label;
        // A callable lets loads and saves share one table. Each returns true if the call failed in
        // the way it should.
        std::function<bool()> call;
        std::string words;
        // clang-format off
    } cases[] = {
        {"missing file", [&] { return imLoadPath(IMAGE_GRAY, absent.c_str()) == nullptr; },
         absent + ": No such file or directory"},
        {"a directory", [&] { return imLoadPath(IMAGE_GRAY, dir.c_str()) == nullptr; },
         dir.string() + ": is a directory, not an image file"},
        {"empty file", [&] { return imLoadPath(IMAGE_GRAY, empty.c_str()) == nullptr; }, empty + ": empty file"},
        {"float as PNG", [&] { return imSavePath(flt.get(), at("f.png").c_str(), nullptr) == -1; },
         ": cannot store a FloatImage in a PNG file (save it with imSaveScaledF, or as PFM or TIFF)"},
        {"JPEG not written", [&] { return imSavePath(grey.get(), at("g.jpg").c_str(), nullptr) == -1; },
         ": JPEG files are read, not written"},
        {"missing folder", [&] { return imSavePath(grey.get(), at("no/g.pgm").c_str(), nullptr) == -1; },
         "g.pgm: cannot create: No such file or directory"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        greyClearError();
        EXPECT_TRUE(c.call());
        // For paths below the test directory the expected text is built at run time or reduced to
        // its fixed part, as the directory's name is not known beforehand.
        EXPECT_NE(std::string(greyLastError()).find(c.words), std::string::npos) << greyLastError();
    }
    OwnedFile full(std::fopen("/dev/full", "wb"));
    if (!full) GTEST_SKIP() << "no /dev/full";
    AnyOwned big = make(IMAGE_GRAY, 64, 64, std::vector<double>(64 * 64, 3));
    // The three writers go through different libraries, yet a full device must give the same text
    // from each.
    for (int format : {IMAGE_FILE_NETPBM, IMAGE_FILE_PNG, IMAGE_FILE_TIFF}) {
        SCOPED_TRACE(format);
        EXPECT_EQ(imSaveFormatF(big.get(), full.get(), format, nullptr), -1);
        EXPECT_STREQ(greyLastError(), "imSaveFormatF: cannot write: No space left on device");
    }
}

// Regression: a 1.5 MB PNG declaring 16384 x 16384 16-bit RGB took 4.7 GB to
// load.  Its header alone now shows that it needs more than the budget.
TEST(ImageFile, LoadBudgetRefusesBeforeAllocating) {
    EXPECT_EQ(imLoadBudget(), IMAGE_LOAD_BUDGET_DEFAULT);
    // Begins as a genuine 1 x 1 file whose header is then patched to 16384 x 16384, with its
    // checksum renewed. It stays tiny, so a large memory use could come only from trusting the
    // header.
    std::string bomb = make_png({PNG_COLOR_TYPE_RGB, 16, 1, 1, {1, 2, 3}});
    auto put = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) bomb[at + k] = static_cast<char>(v >> (24 - 8 * k));
    };
    put(16, 16384);
    put(20, 16384);
    put(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(bomb.data() + 12), 17)));
    greytest::Outcome r = greytest::run_child([&] {
        const bool loaded = static_cast<bool>(load(IMAGE_AS_STORED, bomb));
        // The number works out as 268435456 pixels at 18 bytes, 6 for three 16-bit samples and 12
        // for three floats, plus 8 bytes for each of the 16384 rows. The whole text is compared,
        // so the refusal must come from the budget and not from the missing data.
        const bool said = std::string(greyLastError()) ==
                          "imLoadF: a 16384 x 16384 image needs 4831969280 bytes to read, beyond the load budget of "
                          "1073741824 bytes";
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        // Each outcome gets its own exit status, with the wrong reason checked before the memory.
        // The bound is 64 * 1024 KiB, or 64 MiB.
        return loaded ? 2 : !said ? 3 : usage.ru_maxrss > 64 * 1024 ? 1 : 0;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << "1: more than 64 MiB used; 2: the file was read; 3: another reason";

    // The budget counts every buffer: a 100 x 100 colour image as float needs
    // 30000 + 100 * 100 * (4 + 8) bytes and a row.
    const std::string ppm = "P6 100 100 255\n" + std::string(30000, '\x07');
    // 30000 + 10000 * 12 is already 150000, so this budget falls short by just the row buffer.
    // Reading the same file as colour needs no float copies and fits.
    imSetLoadBudget(150000);
    EXPECT_FALSE(load(IMAGE_FLOAT, ppm));
    EXPECT_NE(std::string(greyLastError()).find("beyond the load budget of 150000 bytes"), std::string::npos);
    EXPECT_TRUE(load(IMAGE_COLOR, ppm));
    // 0 restores the default. The budget is a setting of the whole process, so leaving it low
    // would make later tests fail.
    imSetLoadBudget(0);
    EXPECT_EQ(imLoadBudget(), IMAGE_LOAD_BUDGET_DEFAULT);
    EXPECT_TRUE(load(IMAGE_FLOAT, ppm));
}

// Regression: the PFM scale was read in the program's locale, so under a
// German locale (decimal comma) a valid file was refused.
TEST(ImageFile, ReadsNumbersInTheCLocale) {
    const std::string pfm = "Pf\n1 1\n-0.003922\n" + le_float(0.25f);
    // setlocale returns null if the locale is not installed. In that case the test tries to build
    // it with localedef, and skips if that does not help.
    const char *german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!german && std::system("localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1") == 0)
        german = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (!german) GTEST_SKIP() << "no German locale here";
    AnyOwned im = load(IMAGE_FLOAT, pfm);
    // Reset before the assertions, since a failing one leaves the test at once and the later tests
    // would run with the decimal comma.
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(im) << greyLastError();
    expect_samples(im.get(), {0.25});
}

// TIFF is the format here that takes each type as it is, including negative integers and full
// doubles. Raw memory is compared, so NaNs must keep their bits too.
TEST(ImageFile, TiffKeepsEveryTypeExactly) {
    for (int type : {IMAGE_BINARY, IMAGE_GRAY, IMAGE_LONG, IMAGE_SHORT, IMAGE_COLOR, IMAGE_FLOAT, IMAGE_DOUBLE,
                     IMAGE_FLOAT_COLOR}) {
        SCOPED_TRACE(imTypeName(type));
        AnyOwned im(static_cast<AnyImage>(imNew(type, 9, 7, 3, -1)));
        fill(im.get());
        if (type == IMAGE_LONG) {  // the whole 32-bit range and the distance map's far value
            // These values lie outside 0..65535, the range that the Netpbm and PNG writers accept
            // for this type. The same goes for -32768 in the short image.
            static_cast<int32_t *>(imPixels(im.get()))[0] = IMAGE_FAR_VALUE;
            static_cast<int32_t *>(imPixels(im.get()))[1] = INT32_MIN;
        }
        if (type == IMAGE_SHORT) static_cast<int16_t *>(imPixels(im.get()))[0] = -32768;
        if (type == IMAGE_DOUBLE) static_cast<double *>(imPixels(im.get()))[0] = 0.1;  // not a float
        OwnedFile f(std::tmpfile());
        ASSERT_EQ(imSaveFormatF(im.get(), f.get(), IMAGE_FILE_TIFF, "a note"), 0) << greyLastError();
        std::rewind(f.get());
        AnyOwned back(static_cast<AnyImage>(imLoadF(type, f.get())));
        ASSERT_TRUE(back) << greyLastError();
        EXPECT_EQ(std::memcmp(imPixels(back.get()), imPixels(im.get()), imPixelCount(im.get()) * imPixelBytes(type)),
                  0);
    }
}

// Turns images of several types into 8 or 16-bit files for viewing. Values are mapped linearly
// from a range to 0..maximum, rounded, and clamped at the ends, with rules of their own for NaN,
// infinity and the far value of distance maps.
TEST(ImageFile, SavesAnythingViewable) {
    const double far = IMAGE_FAR_VALUE, nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *label;
        AnyOwned image;
        int depth, scaling;
        double lo, hi;
        int read_as;
        // Measured over -1..1, the 0 lands at 127.5 and rounds to 128, and NaN becomes 0. In the
        // distance map the far value is left out of the measuring: the range is 0..200, so 100
        // gives 128, while far itself is shown as 255. Without scaling, 7.5 rounds to 8 and 1e9 is
        // clamped to 255.
        std::vector<double> want;
        // clang-format off
    } cases[] = {
        {"float, measured, 8 bits", make(IMAGE_FLOAT, 4, 1, {-1, 0, 1, nan}), 8, IMAGE_SCALE_MEASURED, 0, 0,
         IMAGE_GRAY, {0, 128, 255, 0}},
        {"float, given range, 16 bits", make(IMAGE_FLOAT, 3, 1, {0, 0.5, inf}), 16, IMAGE_SCALE_RANGE, 0, 1,
         IMAGE_LONG, {0, 32768, 65535}},
        {"distance map with unreachable pixels", make(IMAGE_LONG, 4, 1, {0, 100, far, 200}), 8, IMAGE_SCALE_MEASURED,
         0, 0, IMAGE_GRAY, {0, 128, 255, 255}},
        {"distance map without features", make(IMAGE_LONG, 2, 1, {far, far}), 16, IMAGE_SCALE_MEASURED, 0, 0,
         IMAGE_LONG, {65535, 65535}},
        {"double as is", make(IMAGE_DOUBLE, 3, 1, {-5, 7.5, 1e9}), 8, IMAGE_SCALE_NONE, 0, 0, IMAGE_GRAY,
         {0, 8, 255}},
        {"binary, measured", make(IMAGE_BINARY, 2, 1, {0, 1}), 8, IMAGE_SCALE_MEASURED, 0, 0, IMAGE_GRAY, {0, 255}},
        {"colour, 16 bits", make(IMAGE_COLOR, 1, 1, {0, 51, 255}), 16, IMAGE_SCALE_RANGE, 0, 255, IMAGE_FLOAT_COLOR,
         {0, 13107, 65535}},
    };
    // clang-format on
    for (auto &c : cases)
        for (int format : {IMAGE_FILE_NETPBM, IMAGE_FILE_PLAIN, IMAGE_FILE_PNG, IMAGE_FILE_TIFF}) {
            SCOPED_TRACE(testing::Message() << c.label << ", format " << format);
            OwnedFile f(std::tmpfile());
            ASSERT_EQ(imSaveScaledF(c.image.get(), f.get(), format, c.depth, c.scaling, c.lo, c.hi, "v"), 0)
                << greyLastError();
            std::rewind(f.get());
            ImageFileInfo info;
            // Loaded as stored, so the type tells which depth was really written. The four formats
            // must give the same pixels.
            AnyOwned back(static_cast<AnyImage>(imLoadInfoF(IMAGE_AS_STORED, f.get(), &info)));
            ASSERT_TRUE(back) << greyLastError();
            EXPECT_EQ(back->header->type, c.read_as);
            EXPECT_EQ(info.maxval, c.depth == 8 ? 255 : 65535);
            expect_samples(back.get(), c.want);
        }
    // A colour float image as 8 bits, given range, through a path.
    greytest::TempDir folder("greylib-viewable");
    // The .png extension selects the format here. Of the pixel set below, 0.5 maps to 128 and 2.0
    // lies beyond the range and is clamped to 255.
    const std::string path = (folder / "c.png").string();
    AnyOwned fc(static_cast<AnyImage>(imNew(IMAGE_FLOAT_COLOR, 1, 1, 0, 0)));
    *static_cast<FloatColorPixel *>(imPixels(fc.get())) = {0.0f, 0.5f, 2.0f};
    ASSERT_EQ(imSaveScaledPath(fc.get(), path.c_str(), 8, IMAGE_SCALE_RANGE, 0, 1, nullptr), 0);
    AnyOwned back(static_cast<AnyImage>(imLoadPath(IMAGE_AS_STORED, path.c_str())));
    ASSERT_TRUE(back);
    expect_samples(back.get(), {0, 128, 255});
    // PFM holds floats, not 8-bit samples, so a scaled save to that extension is refused.
    EXPECT_EQ(imSaveScaledPath(fc.get(), (folder / "c.pfm").c_str(), 8, IMAGE_SCALE_RANGE, 0, 1, nullptr), -1);
    // Refusals.
    OwnedFile f(std::tmpfile());
    EXPECT_EQ(imSaveScaledF(fc.get(), f.get(), IMAGE_FILE_PNG, 12, IMAGE_SCALE_MEASURED, 0, 0, nullptr), -1);
    EXPECT_STREQ(greyLastError(), "imSaveScaledF: the depth must be 8 or 16, not 12");
    // A range whose ends coincide would lead to a division by zero, so it is refused.
    EXPECT_EQ(imSaveScaledF(fc.get(), f.get(), IMAGE_FILE_PNG, 8, IMAGE_SCALE_RANGE, 1, 1, nullptr), -1);
    EXPECT_NE(std::string(greyLastError()).find("must be finite and not empty"), std::string::npos);
    // Both refusals came before a byte was written.
    EXPECT_EQ(contents(f.get()), "");
}

// The committed samples of the fuzz corpora (fuzz/tools/make_seeds.py writes
// them; byte 0 is the fuzz input's type choice) read to known pixel values.
TEST(ImageFile, ReadsTheCommittedJpegAndTiffSamples) {
    // Drops the leading choice byte so that a plain image file remains. An absent file gives an
    // empty string, which is returned as it is because substr(1) would throw on it; the load then
    // fails and names the sample.
    auto seed = [](const char *name) {
        std::ifstream in(std::string(GREYLIB_SOURCE_DIR) + "/fuzz/corpus/" + name, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), {});
        return s.empty() ? s : s.substr(1);
    };
    // Expected pixels are rebuilt by formula: bytes counting up to 250 and starting again,
    // multiples of 17 up to 238, and multiples of 400 up to 60800, beyond the range of a byte.
    std::vector<double> tiles(360), ramp17, rgb16;
    for (size_t i = 0; i < tiles.size(); ++i) tiles[i] = static_cast<double>(i % 251);
    for (int i = 0; i < 15; ++i) ramp17.push_back(17 * i);
    for (int i = 0; i < 153; ++i) rgb16.push_back(400 * i);
    struct Case {
        const char *name;
        int type;
        std::vector<double> values;
        // clang-format off
    } cases[] = {
        {"jpeg/seed-grey", IMAGE_AS_STORED, as_doubles(two_blocks(1, {30}, {200}))},
        {"jpeg/seed-colour", IMAGE_COLOR, as_doubles(two_blocks(3, {200, 30, 40}, {20, 90, 230}))},
        {"jpeg/seed-grey-as-float", IMAGE_FLOAT, [] {
             std::vector<double> v(64, 0);
             v.resize(128, 255);
             return v;
         }()},
        {"tiff/seed-grey8", IMAGE_AS_STORED, ramp17},
        {"tiff/seed-grey8-tiles", IMAGE_GRAY, tiles},
        {"tiff/seed-grey16-big-endian", IMAGE_LONG, {0, 9000, 18000, 27000, 36000, 45000}},
        {"tiff/seed-min-is-white", IMAGE_GRAY, {255, 246, 0}},
        {"tiff/seed-signed16", IMAGE_SHORT, {-3, 0, 5, 32767}},
        {"tiff/seed-signed32", IMAGE_LONG, {1 << 30, -1}},
        {"tiff/seed-float", IMAGE_FLOAT, {-1, -0.75, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1}},
        {"tiff/seed-double", IMAGE_DOUBLE, {0.1, -2.5}},
        {"tiff/seed-rgb16-tiles", IMAGE_AS_STORED, rgb16},
        {"tiff/seed-rgb-float-as-grey", IMAGE_GRAY, {3, 200}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AnyOwned im = load(c.type, seed(c.name));
        ASSERT_TRUE(im) << greyLastError();
        expect_samples(im.get(), c.values);
    }
    // For these samples it is enough that they load; their pixels are not compared.
    for (const char *name :
         {"jpeg/seed-colour-as-grey", "jpeg/seed-as-stored", "tiff/seed-rgb8", "tiff/seed-as-stored"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(load(IMAGE_AS_STORED, seed(name))) << greyLastError();
    }
}

// The codec libraries' own messages go into the failure text, never to the
// standard error stream.
TEST(ImageFile, CodecMessagesStayQuiet) {
    // Standard error is redirected into a file while many damaged images are read, and that file
    // must stay empty afterwards.
    const std::string tiff = make_tiff({4, 4, 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, ramp(16, 1)});
    std::string jpeg = make_jpeg(16, 8, 1, two_blocks(1, {30}, {200}));
    std::string jpeg_bad = jpeg;
    jpeg_bad[3] = '\x01';
    // Every byte of the directory flipped in turn gives libtiff plenty to say.
    std::vector<std::string> inputs = {jpeg_bad, jpeg.substr(0, jpeg.size() - 20), tiff.substr(0, 40)};
    // Each copy has one changed byte, from offset 16 on in steps of 7, so every fault is met on
    // its own and does not hide behind an earlier one.
    for (size_t i = 16; i < tiff.size(); i += 7) {
        std::string s = tiff;
        s[i] ^= 0x5a;
        inputs.push_back(s);
    }
    // Text still waiting in the buffer belongs to the real stream and would otherwise end up in
    // the sink.
    std::fflush(stderr);
    // Keeps a second descriptor for the real stream, the only way back after dup2 has replaced
    // number 2. It is checked before the redirection, so a failure here is still reported visibly.
    const int saved = dup(2);
    OwnedFile sink(std::tmpfile());
    ASSERT_GE(saved, 0);
    // Redirecting the descriptor, and not just the C stream, also catches output that a library
    // writes directly.
    dup2(fileno(sink.get()), 2);
    // The results are ignored: some copies may still load, and only the silence counts.
    for (const std::string &bytes : inputs) load(IMAGE_AS_STORED, bytes);
    // Pushes out whatever the libraries left in the buffer while the sink is still in place.
    // Without it such text would go to the real stream and be missed by the check.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(contents(sink.get()), "");
}

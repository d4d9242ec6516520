// Tests of the image, vector, string and error-reporting core.
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dynstr.h"
#include "core/image.h"
#include "core/panic.h"
#include "core/vector.h"
#include "support/panics.h"

using namespace greylib;

// Pixels are reached by absolute coordinates, y from yb and x from xb. Each pixel gets its raster
// index through the row table, and the block is then read in storage order, so padding or a
// wrongly offset row would show. For the 3 x 1 image at (-5, 7), data[7][-3] receives (7 - 7) * 3
// + (-3 + 5) = 2 and must turn up as block[2]. The 0 x 4 and 4 x 0 cases need a real image with a
// valid header, not null.
TEST(Image, RowTableAddressesAbsoluteCoordinates) {
    struct Case {
        int w, h, xb, yb;
    } cases[] = {{1, 1, 0, 0}, {3, 1, -5, 7}, {1, 3, 100, -100}, {4, 5, -2, 3}, {0, 4, 1, 1}, {4, 0, 1, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.xb << "," << c.yb);
        auto im = newImage<LongImage>(c.w, c.h, c.xb, c.yb);
        ASSERT_TRUE(im);
        ImageHeader *h = im->header;
        EXPECT_EQ(h->type, IMAGE_LONG);
        // The header points back to its image, so code that holds only the header can still reach
        // the image.
        EXPECT_EQ(h->generic, im.get());
        EXPECT_EQ(h->display_cache, nullptr);
        for (int y = c.yb; y < c.yb + c.h; ++y)
            for (int x = c.xb; x < c.xb + c.w; ++x) {
                // Read before it is written, to show that a new image starts at zero.
                EXPECT_EQ(im->data[y][x], 0);
                im->data[y][x] = (y - c.yb) * c.w + (x - c.xb);
            }
        // Unlike data, this pointer ignores the bases: index 0 is the first stored pixel wherever
        // the image lies.
        const int32_t *block = pixels(im.get());
        for (int i = 0; i < c.w * c.h; ++i) EXPECT_EQ(block[i], i);
    }
}

TEST(Image, EveryTypeHasItsPixelSize) {
    struct {
        // The codes are written as plain numbers, so the test pins their values as well as the
        // pixel size that goes with each.
        int type;
        size_t bytes;
    } types[] = {{1, 1}, {2, 4}, {4, 3}, {8, 8}, {16, 1}, {32, 4}, {128, 2}, {512, 12}};
    for (auto t : types) {
        void *im = imNew(t.type, 3, 2, 1, 1);
        ASSERT_NE(im, nullptr) << t.type;
        EXPECT_EQ(imHeader(im)->pixel_bytes, t.bytes);
        const auto *p = static_cast<const unsigned char *>(imPixels(im));
        // 3 x 2 pixels give 6 * t.bytes bytes; for the 12-byte type that is 72.
        for (size_t i = 0; i < 6 * t.bytes; ++i) EXPECT_EQ(p[i], 0);
        im_Free_(im, t.type);
    }
}

TEST(Image, RefusesBadGeometry) {
    // 3 is not the code of an image type, so the otherwise valid 1 x 1 request fails.
    EXPECT_EQ(imNew(3, 1, 1, 0, 0), nullptr);
    EXPECT_EQ(imNew(IMAGE_GRAY, -1, 1, 0, 0), nullptr);
    EXPECT_EQ(imNew(IMAGE_GRAY, 1, -1, 0, 0), nullptr);
    // Two columns starting at INT32_MAX would put the last one at INT32_MAX + 1, which no 32-bit
    // coordinate can name.
    EXPECT_EQ(imNew(IMAGE_GRAY, 2, 1, INT32_MAX, 0), nullptr);
    EXPECT_EQ(imNew(IMAGE_GRAY, 1, 2, 0, INT32_MAX), nullptr);
    // About 2^62 pixels of 8 bytes make 2^65 bytes, more than a 64-bit size holds. The product
    // must be refused, not wrapped to a small allocation.
    EXPECT_EQ(imNew(IMAGE_DOUBLE, INT32_MAX, INT32_MAX, 0, 0), nullptr);  // not allocatable
    // The counterpart of the refusals above: with one column and one row the last coordinate is
    // INT32_MAX itself, which still fits.
    void *ok = imNew(IMAGE_GRAY, 1, 1, INT32_MAX, INT32_MAX);
    EXPECT_NE(ok, nullptr);
    imFree(ok);
    imFree(nullptr);
}

TEST(Image, LargeImagesAreZero) {
    auto im = newImage<FloatImage>(1500, 1000, 3, 4);
    ASSERT_TRUE(im);
    const float *p = pixels(im.get());
    // The stride 997 does not divide the row width 1500, so the samples move through different
    // columns instead of testing the same few.
    for (size_t i = 0; i < 1500u * 1000u; i += 997) EXPECT_EQ(p[i], 0.0f);
    // The last pixel: row 4 + 999 and column 3 + 1499. Its place in the block is 1499999.
    im->data[1003][1502] = 1.0f;
    EXPECT_EQ(p[1500u * 1000u - 1], 1.0f);
}

// Released large blocks are kept and handed to later images: every new image must still be
// all zero, whatever sizes and types came before it and whatever their pixels held.
TEST(Image, LargeImagesAreZeroAfterReleasedOnesAreReused) {
    // The order of the steps matters, because each one meets the blocks left by the steps before
    // it. In bytes they go 4 MiB, 4 MiB, 4 MiB, 3996000, 1 MiB, 8 MiB and 4 MiB.
    struct Step {
        const char *label;
        int type, width, height;
    };
    // clang-format off
    const Step steps[] = {
        {"first float image", IMAGE_FLOAT, 1024, 1024},
        {"same size again (reuses its block)", IMAGE_FLOAT, 1024, 1024},
        {"same bytes as a LongImage", IMAGE_LONG, 1024, 1024},
        {"a little smaller, odd shape", IMAGE_LONG, 1000, 999},
        {"much smaller (no fit: fresh block)", IMAGE_GRAY, 1024, 1024},
        {"larger than any kept block", IMAGE_DOUBLE, 1024, 1024},
        {"the float size once more", IMAGE_FLOAT, 1024, 1024},
    };
    // clang-format on
    for (const Step &s : steps) {
        SCOPED_TRACE(s.label);
        // A null storage argument asks for an image with its own pixels; the wrapping test passes
        // the caller's buffer in the same place.
        void *im = im_NewOrWrap_(s.type, s.width, s.height, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(im, nullptr);
        const size_t bytes = imPixelCount(im) * imPixelBytes(s.type);
        const unsigned char *p = static_cast<const unsigned char *>(imPixels(im));
        // Counting first gives one failure with a total, where a check per byte could print
        // millions.
        size_t nonzero = 0;
        for (size_t i = 0; i < bytes; ++i) nonzero += p[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        std::memset(imPixels(im), 0xA5, bytes);  // what a later image must not see
        im_Free_(im, s.type);
    }
}

// A large image's block is whole 2 MiB pages on a 2 MiB boundary whatever its size, so that it
// can take huge pages and a released block serves the next image of its size (outside the
// address sanitizer, which unmaps every released block).
TEST(Image, LargeBlocksAreWholeHugePagesAndServeTheNextImage) {
    // None of these sizes is a multiple of 2 MiB, so rounding has to happen: they are 1048576,
    // 1050624, 4190208 (4 MiB less 4096) and 3145728 bytes.
    struct Case {
        const char *label;
        int type, width, height;
    };
    // clang-format off
    const Case cases[] = {
        {"exactly 1 MiB", IMAGE_FLOAT, 512, 512},
        {"just over 1 MiB", IMAGE_FLOAT, 513, 512},
        {"just under 4 MiB", IMAGE_LONG, 1023, 1024},
        {"3 MiB", IMAGE_GRAY, 2048, 1536},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (int round = 0; round < 3; ++round) {  // fresh mappings land at different offsets
            void *first = im_NewOrWrap_(c.type, c.width, c.height, 0, 0, nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(first, nullptr);
            // Kept only as an address to compare with; it must not be read through once the image
            // is released.
            const void *at = imPixels(first);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % (uintptr_t{2} << 20), 0u);
            im_Free_(first, c.type);
            void *again = im_NewOrWrap_(c.type, c.width, c.height, 0, 0, nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(again, nullptr);
#if !defined(__SANITIZE_ADDRESS__)
            EXPECT_EQ(imPixels(again), at) << "the released block was not kept";
#endif
            // Made while `again` still holds its block, so it needs a second one. Releasing both
            // lets the next round start from a different set of kept blocks.
            void *other = im_NewOrWrap_(c.type, c.width, c.height, 0, 0, nullptr, nullptr, nullptr, nullptr);
            im_Free_(again, c.type);
            im_Free_(other, c.type);
        }
    }
}

TEST(Image, WrapsCallerStorageWithoutOwningIt) {
    std::vector<uint8_t> store(6, 9);
    // The wrapped buffer must hold width * height pixels, here 3 * 2 = 6 bytes.
    void *im = im_NewOrWrap_(IMAGE_GRAY, 3, 2, 10, 20, store.data(), nullptr, nullptr, nullptr);
    ASSERT_NE(im, nullptr);
    auto *g = static_cast<GrayImage>(im);
    // Row 21 - 20 = 1 and column 12 - 10 = 2 give byte 1 * 3 + 2 = 5, the last one of the caller's
    // buffer.
    EXPECT_EQ(g->data[21][12], 9);
    g->data[21][12] = 4;
    EXPECT_EQ(store[5], 4);
    // Must leave the pixels alone: the vector releases them itself, so freeing them here would
    // release them twice.
    imFree(im);
    EXPECT_EQ(store[5], 4);  // still the caller's
}

TEST(Image, CropCountsFromEachImagesFirstPixel) {
    // The bases are far from zero so that an offset mistaken for an absolute coordinate misses the
    // image. Values are 10 * row + column, which makes each pixel name its own place.
    auto src = newImage<ShortImage>(5, 4, -10, 50);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 5; ++i) src->data[50 + j][-10 + i] = (int16_t)(10 * j + i);
    // With no destination a new image is made with base 0, and the destination offset 7, 7 has no
    // effect. Source offset (1, 2) starts at value 21, and two columns and one row further lies
    // 33.
    auto *made = static_cast<ShortImage>(im_Crop_Into_(src.get(), src->header, nullptr, 1, 2, 7, 7, 3, 2));
    ASSERT_NE(made, nullptr);
    OwnedImage<ShortImage> owned(made);
    EXPECT_EQ(made->header->width, 3);
    EXPECT_EQ(made->header->xbase, 0);
    EXPECT_EQ(made->data[0][0], 21);
    EXPECT_EQ(made->data[1][2], 33);

    // Offset (1, 2) in an image based at (100, 100) lands on data[102][101]. The call returns the
    // destination it was given, and pixels outside the rectangle keep their zero.
    auto dst = newImage<ShortImage>(4, 4, 100, 100);
    EXPECT_EQ(im_Crop_Into_(made, made->header, dst.get(), 0, 0, 1, 2, 3, 2), dst.get());
    EXPECT_EQ(dst->data[102][101], 21);
    EXPECT_EQ(dst->data[103][103], 33);
    EXPECT_EQ(dst->data[100][100], 0);
}

TEST(Image, CropRefusesRectanglesOutsideAndMixedTypes) {
    // The rectangles are judged against a 4 x 4 source and a 2 x 2 destination. For "source right"
    // 3 + 2 = 5 exceeds 4, and for "destination right" 1 + 2 = 3 exceeds 2. In "huge" the sum 1 +
    // INT32_MAX overflows 32 bits, so a bound computed that way could turn negative and pass.
    auto src = newImage<GrayImage>(4, 4);
    auto dst = newImage<GrayImage>(2, 2);
    auto other = newImage<FloatImage>(4, 4);
    // clang-format off
    struct Case { const char *label; int sx, sy, dx, dy, w, h; } cases[] = {
        {"source right", 3, 0, 0, 0, 2, 1}, {"source below", 0, 3, 0, 0, 1, 2},
        {"negative source", -1, 0, 0, 0, 1, 1}, {"destination right", 0, 0, 1, 0, 2, 1},
        {"negative size", 0, 0, 0, 0, -1, 1}, {"huge", 1, 0, 0, 0, INT32_MAX, 1}};
    // clang-format on
    for (auto c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(im_Crop_Into_(src.get(), src->header, dst.get(), c.sx, c.sy, c.dx, c.dy, c.w, c.h), nullptr);
    }
    // The rectangle fits both images; only the pixel types differ, and a crop does not convert.
    EXPECT_EQ(im_Crop_Into_(src.get(), src->header, other.get(), 0, 0, 0, 0, 1, 1), nullptr);
}

TEST(Image, ConcurrentCreateCropFree) {
    // The threads write to one image without a lock, which works because each has its own 32 x 32
    // quarter: t = 3 writes at x 32, y 32.
    auto shared = newImage<FloatImage>(64, 64);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) {
                auto piece = newImage<FloatImage>(32, 32);
                // Only the diagonal is set, so the final check has to look at a diagonal pixel,
                // (5, 5) of each quarter.
                for (int i = 0; i < 32; ++i) piece->data[i][i] = (float)t + 1;
                im_Crop_Into_(piece.get(), piece->header, shared.get(), 0, 0, (t % 2) * 32, (t / 2) * 32, 32, 32);
            }
        });
    // The shared pixels may be read only after all threads have ended.
    for (auto &w : workers) w.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(shared->data[(t / 2) * 32 + 5][(t % 2) * 32 + 5], t + 1);
}

// Large images made, written and released from four threads at once share the kept blocks.
TEST(Image, ConcurrentLargeImagesAreZero) {
    std::vector<std::thread> workers;
    // One counter per thread, written by that thread alone and read after the joins, so no atomics
    // are needed.
    std::vector<int> dirty(4, 0);
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            for (int k = 0; k < 6; ++k) {
                // Widths 512, 576 and 640 give 1228800 to 1536000 bytes. All of them round up to
                // one 2 MiB page, so a block released by one thread can serve any width in
                // another.
                auto im = newImage<FloatImage>(512 + 64 * (k % 3), 600);
                const float *p = pixels(im.get());
                for (size_t i = 0; i < imPixelCount(im.get()); ++i) dirty[t] += p[i] != 0.0f;
                // Filled after the zero check with t + 1, which is nonzero for each thread, so
                // that a reused block left uncleared would be counted.
                std::fill(pixels(im.get()), pixels(im.get()) + imPixelCount(im.get()), (float)t + 1);
            }
        });
    for (auto &w : workers) w.join();
    EXPECT_EQ(dirty, std::vector<int>(4, 0));
}

TEST(Vector, FirstIndexAndCallerRecord) {
    // A caller's record begins with the data and header pointers; fields of its own follow and
    // start out zero.
    struct Record {
        void *data;
        VectorHeader *header;
        int32_t count;
        void *next;
    };
    auto *v = static_cast<Record *>(vec_New_(VECTOR_RECORD, 4, 0, 8, sizeof(Record), 0));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->count, 0);
    EXPECT_EQ(v->next, nullptr);
    // Eight different bytes, so a fill that copies too few of them or misplaces them cannot match.
    int64_t value = 0x0102030405060708;
    vec_Init_(v, v->header, &value);
    EXPECT_EQ(static_cast<int64_t *>(v->data)[3], value);
    EXPECT_EQ(vecGetLength(v), 4);
    vec_Free_(v, v->header->kind);

    // Five elements from index -3 run to 1, so data[1] is the fifth stored element, storage[4].
    auto *f = static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, 5, -3, 0, 0, 0));
    ASSERT_NE(f, nullptr);
    f->data[-3] = 1.0f;
    f->data[1] = 2.0f;
    EXPECT_EQ(static_cast<float *>(f->header->storage)[4], 2.0f);
    vecFree(f);

    // Length zero is valid and gives a real vector; null is kept for refused requests, as below.
    void *empty = vec_New_(VECTOR_FLOAT, 0, 0, 0, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(vecGetLength(empty), 0);
    vecFree(empty);
    EXPECT_EQ(vec_New_(VECTOR_FLOAT, -1, 0, 0, 0, 0), nullptr);
    // Refused for an element size of 0. The next request fails because 8 bytes cannot hold the two
    // leading pointers, and the one after it because 7 is no vector kind.
    EXPECT_EQ(vec_New_(VECTOR_RECORD, 1, 0, 0, 16, 0), nullptr);
    EXPECT_EQ(vec_New_(VECTOR_RECORD, 1, 0, 8, 8, 0), nullptr);
    EXPECT_EQ(vec_New_(7, 1, 0, 8, 16, 0), nullptr);
    vecFree(nullptr);
}

TEST(DynStr, GrowsAndKeepsVariableUpdated) {
    // A null string counts as empty: it can be read at once, and the first append allocates it.
    DynStr s = nullptr;
    EXPECT_STREQ(strGet(s), "");
    // Growing may move the text, so the append has to update the variable s itself.
    for (int i = 0; i < 1000; ++i) ASSERT_NE(strAddChar(s, 'a' + i % 26), nullptr);
    EXPECT_EQ(strLength(s), 1000u);
    EXPECT_EQ(strGet(s)[27], 'b');
    DynStr t = strNewCopy(s);
    strClear(s);
    EXPECT_STREQ(strGet(s), "");
    strInit(s, "xy");
    // Source and destination are the same string. The append must survive its own growth and must
    // not run on into the characters it has just added.
    strCat(s, s);
    EXPECT_STREQ(strGet(s), "xyxy");
    // The copy still has its 1000 characters although s was cleared meanwhile: 4 + 1000 = 1004.
    strCat(s, t);
    EXPECT_EQ(strLength(s), 1004u);
    strFree(s);
    strFree(t);
    // The argument is room to reserve, not a length, so the string starts empty.
    DynStr n = strNew(10);
    EXPECT_STREQ(strGet(n), "");
    strFree(n);
}

TEST(Panic, WarningsReturnAndReachTheHook) {
    // Declared outside the block because the recorder is gone by the time the reports are checked.
    std::vector<greytest::PanicReport> reports;
    {
        greytest::PanicRecorder panics;
        // The last argument, 0, lets the call return; the death test below passes 1.
        _panic("Warning", "Out of memory", "Keyword", 12, "keyword", 0);
        reports = panics.reports();
    }
    // An assertion, since reports[0] does not exist when nothing was recorded.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "Warning");
    EXPECT_EQ(reports[0].message, "Out of memory");
    EXPECT_EQ(reports[0].module, "Keyword");
    EXPECT_EQ(reports[0].line, 12);
    EXPECT_EQ(reports[0].file, "keyword");
    EXPECT_EQ(reports[0].fatal, 0);
}

TEST(PanicDeathTest, FatalReportEndsTheProcessAndPrintsFormatCharactersLiterally) {
    // The message goes out as plain text. Used as a format, its %s and %n would take arguments
    // that were never passed.
    EXPECT_EXIT(_panic("Assert failure", "!(x %s %n)", "Id", 7, "pick", 1), testing::ExitedWithCode(134),
                "Assert failure: !\\(x %s %n\\) \\(pick:7, Id\\)");
    // A fatal report from a second thread must end the whole process, not only that thread.
    EXPECT_EXIT(std::thread([] { _panic("Assert failure", "!(t)", "Id", 1, "tileblur", 1); }).join(),
                testing::ExitedWithCode(134), "tileblur");
}

// Tests of the byte lookup-table remapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "display/bytelut.h"

namespace {

enum class Dest { InPlace, NullBuffer, SameBuffer, Separate };

// Remaps `src` through `table` in the requested way and returns what lands in
// the destination; checks that nothing outside [0, len) is written and that a
// separate buffer leaves the source alone.
std::vector<uint8_t> remap(const std::vector<uint8_t> &src, const uint8_t *table, Dest dest) {
    constexpr size_t kGuard = 16;
    const uint8_t kFill = 0xA5;
    std::vector<uint8_t> data(kGuard, kFill), buf(kGuard, kFill);
    data.insert(data.begin() + 8, src.begin(), src.end());
    buf.insert(buf.begin() + 8, src.size(), 0);
    uint8_t *d = data.data() + 8, *b = buf.data() + 8;
    uint8_t *buffer = dest == Dest::NullBuffer ? nullptr : dest == Dest::Separate ? b : d;
    unsigned char *end = ucharRemap(d, src.size(), table, buffer);
    EXPECT_EQ(end, d + src.size());
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(data[i], kFill);
        EXPECT_EQ(data[8 + src.size() + i], kFill);
        EXPECT_EQ(buf[i], kFill);
        EXPECT_EQ(buf[8 + src.size() + i], kFill);
    }
    if (dest == Dest::Separate) {
        EXPECT_TRUE(std::equal(src.begin(), src.end(), d));
        return {b, b + src.size()};
    }
    return {d, d + src.size()};
}

}  // namespace

TEST(UcharRemap, EveryLengthAndDestinationAgreesWithPlainLookup) {
    std::mt19937 rng(7);
    uint8_t table[256];
    for (auto &t : table) t = (uint8_t)rng();
    // Lengths around the 16-byte blocks: tail only, exact blocks, block plus tail.
    for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 47, 100, 1000}) {
        std::vector<uint8_t> src(len);
        for (auto &v : src) v = (uint8_t)rng();
        std::vector<uint8_t> want(len);
        for (size_t i = 0; i < len; ++i) want[i] = table[src[i]];
        for (Dest dest : {Dest::InPlace, Dest::NullBuffer, Dest::SameBuffer, Dest::Separate}) {
            SCOPED_TRACE(testing::Message() << "len " << len << " dest " << (int)dest);
            EXPECT_EQ(remap(src, table, dest), want);
        }
    }
}

TEST(UcharRemap, IdentityAndInversionOverAllByteValues) {
    uint8_t identity[256], invert[256];
    for (int v = 0; v < 256; ++v) identity[v] = (uint8_t)v, invert[v] = (uint8_t)(255 - v);
    // Every byte value, at every position of a block and of the tail.
    std::vector<uint8_t> all(256 * 17 + 13);
    for (size_t i = 0; i < all.size(); ++i) all[i] = (uint8_t)(i * 7 + i / 256);
    std::vector<uint8_t> inverted(all.size());
    for (size_t i = 0; i < all.size(); ++i) inverted[i] = (uint8_t)(255 - all[i]);
    for (Dest dest : {Dest::NullBuffer, Dest::Separate}) {
        SCOPED_TRACE((int)dest);
        EXPECT_EQ(remap(all, identity, dest), all);
        EXPECT_EQ(remap(all, invert, dest), inverted);
        EXPECT_EQ(remap(remap(all, invert, dest), invert, dest), all);
    }
}

TEST(UcharRemap, ZeroLengthTouchesNothingAndAcceptsNull) {
    uint8_t table[256] = {};
    EXPECT_EQ(ucharRemap(nullptr, 0, table, nullptr), nullptr);
    uint8_t byte = 9;
    EXPECT_EQ(ucharRemap(&byte, 0, nullptr, nullptr), &byte);
    EXPECT_EQ(byte, 9);
}

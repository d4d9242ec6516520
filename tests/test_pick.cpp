// Tests of rank selection and of the fraction of values at or below a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

#include "bilevel/pick.h"

namespace {

using Values = std::vector<int32_t>;

}  // namespace

// Final orders worked out by hand from the pivot and partition steps.
TEST(PickNth, ValueAndFinalOrder) {
    // Ranks count from 0: {3, 1, 3, 3, 2} sorts to 1, 2, 3, 3, 3, so k = 1 gives 2. The `after`
    // column pins the exact rearrangement, so another choice of pivot fails here even if it finds
    // the right value.
    const struct {
        Values in;
        int k;
        int32_t value;
        Values after;
        // clang-format off
    } cases[] = {
        {{3, 1, 3, 3, 2}, 3, 3, {2, 1, 3, 3, 3}},
        {{3, 1, 3, 3, 2}, 1, 2, {2, 1, 3, 3, 3}},
        {{5, 9, 1, 7, 3, 8, 2}, 3, 5, {3, 2, 1, 7, 5, 8, 9}},
        {{INT32_MAX, INT32_MIN, 0, -1}, 1, -1, {INT32_MIN, -1, 0, INT32_MAX}},
        {{INT32_MAX, INT32_MIN, 0, -1}, 2, 0, {-1, INT32_MIN, 0, INT32_MAX}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " k=" + std::to_string(c.k));
        Values v = c.in;
        EXPECT_EQ(pickNth(v.data(), (int)v.size(), c.k), c.value);
        EXPECT_EQ(v, c.after);
    }
}

// The rank-0 and last-rank shortcuts, an all-equal range and refused arguments
// leave the array as it was.
TEST(PickNth, ShortcutsAndRefusalsMoveNothing) {
    const Values in = {4, -7, 9, 9, 0, INT32_MIN, INT32_MAX, 3};
    // A rank past the end is taken as the last one, while a negative rank or an n of 0 or less
    // gives 0. With n = 2 just 4 and -7 count, although the array is longer.
    const struct {
        int n, k;
        int32_t value;
        // clang-format off
    } cases[] = {
        {8, 0, INT32_MIN}, {8, 7, INT32_MAX}, {8, 100, INT32_MAX}, {8, INT_MAX, INT32_MAX},
        {8, -1, 0},        {8, INT_MIN, 0},   {0, 0, 0},           {-3, 2, 0},
        {1, 0, 4},         {1, 5, 4},         {2, 0, -7},          {2, 1, 4},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " " + std::to_string(c.k));
        Values v = in;
        EXPECT_EQ(pickNth(v.data(), c.n, c.k), c.value);
        EXPECT_EQ(v, in);
    }
    // Both calls are refused on n or k, so the null array must not be read.
    EXPECT_EQ(pickNth(nullptr, 0, 0), 0);
    EXPECT_EQ(pickNth(nullptr, 5, -1), 0);

    Values same(1000, -42);
    for (int k : {0, 1, 500, 998, 999}) EXPECT_EQ(pickNth(same.data(), 1000, k), -42);
}

// Against sorting, on random arrays with many duplicates and with extremes.
TEST(PickNth, AgreesWithSortingAndKeepsTheValues) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + (int)(rng() % 200);
        // A spread of 3 yields just -1, 0 and 1, hence long runs of equal values; the other rounds
        // range from -500 to 499.
        const int spread = round % 4 == 0 ? 3 : 1000;
        Values v(n);
        for (int32_t &x : v) x = (int32_t)(rng() % spread) - spread / 2;
        if (round % 5 == 0) v[rng() % n] = INT32_MIN, v[rng() % n] = INT32_MAX;
        Values sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const int k = (int)(rng() % n);
        ASSERT_EQ(pickNth(v.data(), n, k), sorted[k]) << "round " << round;
        // Sorting the rearranged array must give the same result as sorting the input, which shows
        // that no value was lost or doubled.
        std::sort(v.begin(), v.end());
        ASSERT_EQ(v, sorted);
    }
}

TEST(FracLower, CountsValuesAtOrBelow) {
    const Values v = {1, 2, 2, 5};
    // Three of the four values, 1, 2 and 2, are at most 2: 3 / 4 = 0.75.
    EXPECT_EQ(frac_lower(v.data(), 4, 2), 0.75);
    EXPECT_EQ(frac_lower(v.data(), 4, 0), 0.0);
    EXPECT_EQ(frac_lower(v.data(), 4, 5), 1.0);
    EXPECT_EQ(frac_lower(v.data(), 3, 1), 1.0 / 3.0);
    // Without values there is nothing to count, yet the results are fixed: 1.0 for a count of 0,
    // even for -100, and 0.0 for a negative count, even for 100.
    EXPECT_EQ(frac_lower(v.data(), 0, -100), 1.0);
    EXPECT_EQ(frac_lower(v.data(), -4, 100), 0.0);
    const Values extremes = {INT32_MIN, INT32_MAX, -1};
    EXPECT_EQ(frac_lower(extremes.data(), 3, INT32_MIN), 1.0 / 3.0);
    EXPECT_EQ(frac_lower(extremes.data(), 3, -1), 2.0 / 3.0);
    EXPECT_EQ(frac_lower(extremes.data(), 3, INT32_MAX), 1.0);
}

TEST(FracLowerDeathTest, NullArrayIsFatal) {
    // The count is 0, so the null check has to come before a shortcut for empty input.
    EXPECT_EXIT(frac_lower(nullptr, 0, 0), testing::ExitedWithCode(134),
                "Assert failure: !\\(vals != \\(long \\*\\)NULL\\) \\(pick:[0-9]+, greylib pick\\)");
}

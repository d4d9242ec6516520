// pick: the value of a given rank, and the fraction of values at or below a value
#include "bilevel/pick.h"

#include <algorithm>
#include <utility>

#include "core/assert_private.h"

namespace {

constexpr const char *kModuleId = "greylib pick";
constexpr const char *kSourceName = "pick";

constexpr greylib::Assertion check{kModuleId, kSourceName};

}  // namespace

extern "C" {

int32_t pickNth(int32_t *vals, int n, int k) {
    int low = 0, high = n - 1;
    if (high < 0) return 0;
    k = std::min(k, high);
    if (k < 0) return 0;
    for (;;) {
        check(low <= high, "!(low <= high)", __LINE__);
        if (k == low) return *std::min_element(vals + low, vals + high + 1);
        if (k == high) return *std::max_element(vals + low, vals + high + 1);

        int first_other = low + 1;
        while (first_other <= high && vals[first_other] == vals[low]) ++first_other;
        if (first_other > high) return vals[low];
        // Some value of the range is below the pivot and some is not, so both
        // scans below stop inside the range.
        const int32_t pivot = std::max(vals[low], vals[first_other]);

        int bottom = low, top = high;
        do {
            while (vals[top] >= pivot) --top;
            while (vals[bottom] < pivot) ++bottom;
            if (top >= bottom) std::swap(vals[bottom], vals[top]);
        } while (bottom < top);
        check(top == bottom - 1, "!(top == bottom - 1)", __LINE__);

        if (top < k)
            low = bottom;
        else
            high = top;
    }
}

double frac_lower(const int32_t *vals, int n, int32_t v) {
    check(vals != nullptr, "!(vals != (long *)NULL)", __LINE__);
    if (n == 0) return 1.0;
    int count = 0;
    for (int i = 0; i < n; ++i) count += vals[i] <= v;
    return (double)count / (double)n;
}

}  // extern "C"

// Tests of the C-locale character classes, digit readers and text conversions the parsers share.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/textread_private.h"

namespace {

// The German locale (decimal comma) for one test, the C locale again afterwards.
struct GermanLocale {
    const bool on = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
};

// A character source over a text: next() gives its bytes as unsigned char
// values, then -1; `taken` counts the calls that gave a byte.
struct Source {
    std::string text;
    size_t taken = 0;
    int next() { return taken < text.size() ? static_cast<unsigned char>(text[taken++]) : -1; }
};

}  // namespace

// Every value a parser can pass (a byte or -1) against the C library's own
// classes in the C locale.
TEST(TextRead, ClassesMatchTheCLocaleForEveryByte) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    for (int c = -1; c <= 255; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(greylib::cIsSpace(c), c >= 0 && std::isspace(c) != 0);
        EXPECT_EQ(greylib::cIsDigit(c), c >= 0 && std::isdigit(c) != 0);
        EXPECT_EQ(greylib::cIsUpper(c), c >= 0 && std::isupper(c) != 0);
        EXPECT_EQ(greylib::cIsLower(c), c >= 0 && std::islower(c) != 0);
        EXPECT_EQ(greylib::cIsAlpha(c), c >= 0 && std::isalpha(c) != 0);
        EXPECT_EQ(greylib::cIsAlnum(c), c >= 0 && std::isalnum(c) != 0);
        EXPECT_EQ(greylib::cIsPrint(c), c >= 0 && std::isprint(c) != 0);
        EXPECT_EQ(greylib::cToLower(c), c >= 0 ? std::tolower(c) : c);
    }
}

TEST(TextRead, SkipSpaceStopsAtTheFirstOtherCharacter) {
    const struct {
        const char *label;
        const char *text;
        int result;
        size_t taken;
        // clang-format off
    } cases[] = {
        {"every C space", " \t\n\v\f\rx", 'x', 7},
        {"none", "x ", 'x', 1},
        {"only space", " \n", -1, 2},
        {"empty", "", -1, 0},
        {"byte 0xa0 is no space", "\xa0", 0xa0, 1},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Source in{c.text};
        EXPECT_EQ(greylib::skipSpace([&] { return in.next(); }), c.result);
        EXPECT_EQ(in.taken, c.taken);
    }
}

TEST(TextRead, WrappingDigitRunsKeepTheLow32Bits) {
    const struct {
        const char *label;
        const char *text;
        uint32_t value;
        int after;     // the character left in c
        size_t taken;  // bytes taken after the first
        // clang-format off
    } cases[] = {
        {"plain", "123 ", 123, ' ', 3},
        {"ends at end of text", "12", 12, -1, 1},
        {"largest", "4294967295;", 4294967295u, ';', 10},
        {"one past wraps to 0", "4294967296;", 0, ';', 10},
        {"wraps again", "4294967306", 10, -1, 9},
        {"leading zeros", "0007x", 7, 'x', 4},
        {"no digit takes nothing", "a1", 0, 'a', 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Source in{c.text};
        int ch = in.next();
        const size_t first = in.taken;
        EXPECT_EQ(greylib::readDigitsWrapping(ch, [&] { return in.next(); }), c.value);
        EXPECT_EQ(ch, c.after);
        EXPECT_EQ(in.taken - first, c.taken);
    }
}

TEST(TextRead, BoundedDigitRunsStopAtTheDigitThatPassesTheBound) {
    const struct {
        const char *label;
        const char *text;
        uint64_t max;
        bool ok;
        uint64_t value;  // when ok
        int after;       // the character left in c
        size_t taken;    // bytes taken in all
        // clang-format off
    } cases[] = {
        {"at the bound", "65535 ", 65535, true, 65535, ' ', 6},
        {"one past", "65536 ", 65535, false, 0, '6', 5},
        {"far past stops early", "99999999999", 65535, false, 0, '9', 5},
        {"leading zeros do not count", "00000065535\n", 65535, true, 65535, '\n', 12},
        {"32-bit bound", "4294967295", 4294967295u, true, 4294967295u, -1, 10},
        {"32-bit bound passed", "4294967296", 4294967295u, false, 0, '6', 10},
        {"bound 0", "0 ", 0, true, 0, ' ', 2},
        {"bound 0 passed", "1", 0, false, 0, '1', 1},
        {"no digit", "x", 10, true, 0, 'x', 1},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Source in{c.text};
        int ch = in.next();
        uint64_t value = 12345;
        EXPECT_EQ(greylib::readDigitsUpTo(
                      ch, [&] { return in.next(); }, c.max, &value),
                  c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << "a refused run stores nothing";
        EXPECT_EQ(ch, c.after);
        EXPECT_EQ(in.taken, c.taken);
    }
}

namespace {

// clang-format off
const char *const kNumberTexts[] = {
    "1.5", " 2.5e3x", "1,5", "+.5", "-0", "0x1p3", "0x10", "inf", "-Infinity", "nan", "1e999", "1e-999",
    "1e-40", "", ".", "1e", "12345678901234567890", "-9223372036854775808", "_1", "\t7 ",
};
// clang-format on

// What a conversion gave: the result's bits, where it stopped, errno.
struct Converted {
    std::string bits;
    long used;
    int error;
    bool operator==(const Converted &o) const { return bits == o.bits && used == o.used && error == o.error; }
};

template <class T>
std::string bitsOf(T value) {
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

template <class Convert>
Converted convert(const char *text, Convert f) {
    char *end = nullptr;
    errno = 0;
    const auto value = f(text, &end);
    return {bitsOf(value), static_cast<long>(end - text), errno};
}

// Each conversion as the C library gives it in the C locale, then the
// library's helper both in the C locale and under the German one.
template <class Helper, class Library>
void expectSameAsCLocale(const char *label, Helper helper, Library library) {
    for (const char *text : kNumberTexts) {
        SCOPED_TRACE(std::string(label) + " of \"" + text + "\"");
        ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
        const Converted want = convert(text, library);
        EXPECT_EQ(convert(text, helper), want) << "in the C locale";
        GermanLocale german;
        if (!german.on) continue;
        EXPECT_EQ(convert(text, helper), want) << "under the German locale";
    }
}

}  // namespace

TEST(TextRead, ConversionsAreTheCLibrarysInTheCLocaleWhateverTheLocale) {
    {
        GermanLocale german;
        if (!german.on) GTEST_SKIP() << "no German locale installed: only the C locale is compared";
        // The locale really differs, so the comparison below means something.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);
    }
    expectSameAsCLocale(
        "strtol", [](const char *t, char **e) { return greylib::cStrtol(t, e, 10); },
        [](const char *t, char **e) { return std::strtol(t, e, 10); });
    expectSameAsCLocale("strtod", greylib::cStrtod, [](const char *t, char **e) { return std::strtod(t, e); });
    expectSameAsCLocale("strtof", greylib::cStrtof, [](const char *t, char **e) { return std::strtof(t, e); });
}

TEST(TextRead, ScanFloatIsPercentFInTheCLocaleAndRestoresTheThreadsLocale) {
    for (const char *text : kNumberTexts) {
        SCOPED_TRACE(text);
        ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
        float want = -7.0f, got = -7.0f;
        const int want_n = std::sscanf(text, "%f", &want);
        EXPECT_EQ(greylib::cScanFloat(text, &got), want_n);
        EXPECT_EQ(bitsOf(got), bitsOf(want));
        GermanLocale german;
        if (!german.on) continue;
        got = -7.0f;
        EXPECT_EQ(greylib::cScanFloat(text, &got), want_n);
        EXPECT_EQ(bitsOf(got), bitsOf(want));
        // The thread is back in the German locale afterwards.
        EXPECT_EQ(std::strtod("1,5", nullptr), 1.5);
    }
}

// Tests of the header token reader: tokens, comment collection, end-of-file rules.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "support/files.h"
#include "text/magic.h"

using greylib::OwnedStr;

namespace {

// A read stream over a copy of `text` (which may hold any bytes).
using Stream = greytest::MemoryFile;

// magicComment hands over a string that must be released. The return value is copied from it
// before `s` goes out of scope.
std::string comments() {
    OwnedStr s(magicComment());
    return strGet(s.get());
}

}  // namespace

TEST(Magic, ReadsHeaderAndCollectsComment) {
    Stream in("T1\n# made by x\n640 480\n255\n");
    ASSERT_EQ(magicStart(), 0);
    // A null variable makes magicGetString create the string; `owned` then takes over its release.
    DynStr token = nullptr;
    ASSERT_EQ(magicGetString(in.get(), &token), 0);
    OwnedStr owned(token);
    EXPECT_STREQ(strGet(token), "T1");
    int w = 0, h = 0, maxval = 0;
    EXPECT_EQ(magicGetInt(in.get(), &w), 0);
    EXPECT_EQ(magicGetInt(in.get(), &h), 0);
    EXPECT_EQ(magicGetInt(in.get(), &maxval), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(maxval, 255);
    // The comment line was met while looking for the width. It is skipped as far as the numbers
    // go, and collected without its "#" but with its newline.
    EXPECT_EQ(comments(), " made by x\n");
}

// The collected text belongs to the reader and not to a stream, so comments from two files run
// together until magicStart empties it. The bare "#" adds just its newline, which explains the two
// at the end.
TEST(Magic, CommentsAccumulateUntilStart) {
    ASSERT_EQ(magicStart(), 0);
    Stream a("#one\n1 ");
    EXPECT_EQ(magicGetInt(a.get(), nullptr), 0);
    Stream b("#two\n#\n2 ");
    EXPECT_EQ(magicGetInt(b.get(), nullptr), 0);
    EXPECT_EQ(comments(), "one\ntwo\n\n");
    ASSERT_EQ(magicStart(), 0);
    EXPECT_EQ(comments(), "");
}

TEST(Magic, GetCharReplacesCommentByItsNewline) {
    ASSERT_EQ(magicStart(), 0);
    Stream in("a#b#c\n\xff");
    EXPECT_EQ(magicGetChar(in.get()), 'a');
    // The whole of "#b#c" and its newline counts as one newline character. The second "#" is
    // already inside the comment and is kept as text.
    EXPECT_EQ(magicGetChar(in.get()), '\n');
    EXPECT_EQ(magicGetChar(in.get()), 0xff);  // a character, not end of file
    EXPECT_EQ(magicGetChar(in.get()), -1);
    EXPECT_EQ(comments(), "b#c\n");
    EXPECT_EQ(magicGetChar(nullptr), -1);

    ASSERT_EQ(magicStart(), 0);
    // Without a closing newline there is no character to return, so the result is end of file, but
    // the comment collected so far is kept.
    Stream open_comment("#unfinished");
    EXPECT_EQ(magicGetChar(open_comment.get()), -1);
    EXPECT_EQ(comments(), "unfinished");
}

// A number needs a character behind it: "12 " gives 12, while "12" at the end of the file fails
// and stores nothing. Whatever ends the number is consumed, so "34x" leaves nothing to read. Large
// values wrap: 4294967297 is 2^32 + 1 and gives 1.
TEST(Magic, GetIntCases) {
    struct Case {
        const char *label;
        std::string input;
        int result;
        int value;  // expected value (the sentinel when nothing is stored)
        int next;   // the character read after the call
        // clang-format off
    } cases[] = {
        {"comment right after digits", "12#c\nZ", 0, 12, 'Z'},
        {"number then space", "12 Z", 0, 12, 'Z'},
        {"trailing space at end", "12 ", 0, 12, -1},
        {"end of file after digits", "12", -1, -7, -1},
        {"leading white space", " \t\r\n\v\f7\n", 0, 7, -1},
        {"minus consumed", "-5 ", -1, -7, '5'},
        {"plus consumed", "+5 ", -1, -7, '5'},
        {"letter consumed", "x1 ", -1, -7, '1'},
        {"empty", "", -1, -7, -1},
        {"only space", "  \n", -1, -7, -1},
        {"any non-digit ends it", "34x", 0, 34, -1},
        {"0xFF ends it", "9\xff" "A", 0, 9, 'A'},
        {"wraps modulo 2^32", "4294967297 ", 0, 1, -1},
        {"wraps into the sign bit", "4294967295 ", 0, -1, -1},
        {"2^31", "2147483648 ", 0, INT32_MIN, -1},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(magicStart(), 0);
        Stream in(c.input);
        // A value that no row yields as a result, so a store on failure would be seen.
        int value = -7;
        EXPECT_EQ(magicGetInt(in.get(), &value), c.result);
        EXPECT_EQ(value, c.value);
        // Reading one more character shows how far the call went; after "-5 " it is '5', so the
        // refused sign is gone from the stream.
        EXPECT_EQ(magicGetChar(in.get()), c.next);
    }
    Stream discard("42 ");
    // A null address means that the number is read and thrown away.
    EXPECT_EQ(magicGetInt(discard.get(), nullptr), 0);
    EXPECT_EQ(magicGetInt(nullptr, nullptr), -1);
}

// Failure does not mean an empty token: "P5" at the end of the file returns -1 and still delivers
// "P5". A caller has to look at the result as well as at the string.
TEST(Magic, GetStringCases) {
    struct Case {
        const char *label;
        std::string input;
        int result;
        const char *token;
        // clang-format off
    } cases[] = {
        {"plain", "  P5\n", 0, "P5"},
        {"comment ends token", "ab#x\n", 0, "ab"},
        {"token at end of file", "P5", -1, "P5"},
        {"nothing", " \n", -1, ""},
        {"high bytes", "\xff\x80 ", 0, "\xff\x80"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Stream in(c.input);
        DynStr s = nullptr;
        EXPECT_EQ(magicGetString(in.get(), &s), c.result);
        // Takes over the string in failing rows too, since one is made for them as well.
        OwnedStr owned(s);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(strGet(s), c.token);
    }
    // A string already held is reused and emptied first.
    DynStr s = strNew(1);
    strAppend(s, "old");
    Stream two("first second ");
    EXPECT_EQ(magicGetString(two.get(), &s), 0);
    EXPECT_EQ(magicGetString(two.get(), &s), 0);
    EXPECT_STREQ(strGet(s), "second");
    // Nothing is left in the stream, so the call fails, and the earlier "second" must not survive
    // in the string.
    EXPECT_EQ(magicGetString(two.get(), &s), -1);
    EXPECT_STREQ(strGet(s), "");
    EXPECT_EQ(magicGetString(nullptr, &s), -1);
    EXPECT_EQ(magicGetString(two.get(), nullptr), -1);
    strFree(s);
}

// Unlike magicGetString, a failed call leaves the variable alone, as the 9.0 shows. "1.5" fails
// because its token runs into the end of the file, while "2.5x" passes because the number at its
// start is enough.
TEST(Magic, GetFloatCases) {
    struct Case {
        const char *label;
        std::string input;
        int result;
        float value;
        // clang-format off
    } cases[] = {
        {"exponent", "3.5e2 ", 0, 350.0f},
        {"negative", "-1.0\n", 0, -1.0f},
        {"not a number", "abc ", -1, 9.0f},
        {"end of file in token", "1.5", -1, 9.0f},
        {"trailing junk ignored", "2.5x ", 0, 2.5f},
        {"comment before", "#c\n0.25 ", 0, 0.25f},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Stream in(c.input);
        float value = 9.0f;
        EXPECT_EQ(magicGetFloat(in.get(), &value), c.result);
        EXPECT_EQ(value, c.value);
    }
}

// Regression: a real number was read in the program's locale, so under a
// German locale (decimal comma) the header token "3.5" read as 3.
TEST(Magic, GetFloatReadsAsInTheCLocaleWhateverTheProgramsLocale) {
    // setlocale returns null when the locale is not installed; the test then proves nothing and is
    // skipped.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
    const struct {
        const char *label;
        const char *input;
        float value;
        // clang-format off
    } cases[] = {
        {"decimal point", "3.5 ", 3.5f},
        {"exponent", "-2.5e-1\n", -0.25f},
        {"a comma ends the number", "3,5 ", 3.0f},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Stream in(c.input);
        float value = 9.0f;
        // "3,5" separates the two behaviours: a German reading would give 3.5, the C reading stops
        // at the comma and gives 3. EXPECT is used so that a mismatch still lets the test reach
        // the line that puts the locale back.
        EXPECT_EQ(magicGetFloat(in.get(), &value), 0);
        EXPECT_EQ(value, c.value);
    }
    // The locale is shared by the whole process, so it is set back to "C", the one a program
    // starts with, before other tests run.
    std::setlocale(LC_ALL, "C");
}

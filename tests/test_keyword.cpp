// Tests of keyword-text parsing, the keyword cache and the caller-side block macro.
// labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "args/keyword.h"
#include "args/keyword_testing.h"
#include "core/panic.h"
#include "support/panics.h"

namespace {

// Fails the allocation numbered `fail_at` (1 = the next one); counts all of them.
int allocations, fail_at;
// The count goes up before the comparison, so the number tested is that of the request being
// served. With `fail_at` 2, request 1 goes to malloc, request 2 gets null and request 3 goes to
// malloc again. A `fail_at` of 0 refuses nothing, because the count is at least 1 by then.
void *counting_malloc(size_t bytes) {
    ++allocations;
    return allocations == fail_at ? nullptr : std::malloc(bytes);
}

class Keyword : public testing::Test {
protected:
    // Answers are remembered by text address. A stack buffer of one test can get the address a
    // buffer of an earlier test had, so both the start and the end of a test reset the module.
    void SetUp() override {
        kwTestingReset();
        allocations = fail_at = 0;
    }
    void TearDown() override {
        // Tests that install counting_malloc leave it in place and rely on this line to take it
        // out. gtest runs TearDown even after a failed ASSERT, so the hook cannot leak into a
        // later test.
        kwTestingSetAllocator(nullptr);
        kwTestingReset();
    }
    greytest::PanicRecorder panics;  // takes every report while the test runs
    // Looks at all reports since the test began or since the last `panics.clear()`, so it also
    // fails when a second warning was raised. The ASSERT on the size guards `reports[0]`; when it
    // fails it leaves this helper alone, and the calling test goes on.
    void expect_one_warning(const char *message) {
        const std::vector<greytest::PanicReport> reports = panics.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, "Warning");
        EXPECT_EQ(reports[0].message, message);
        EXPECT_EQ(reports[0].module, "Keyword");
        EXPECT_EQ(reports[0].file, "keyword");
        EXPECT_EQ(reports[0].fatal, 0);
    }
};

// Each row pairs a raw argument text with the name list it must yield. The list opens with a
// blank, and each name is followed by a colon and a blank: "mutate: 1, into: &e" becomes " mutate:
// into: ". Names thus have the shape of the patterns given to _kwSpec_, such as " into:". A null
// list marks a text that must be refused with a warning.
TEST_F(Keyword, NormalisesTexts) {
    // clang-format off
    struct Case { const char *label, *text, *list; } cases[] = {
        {"empty", "", " "},
        {"white space only", " \t\n\v\f\r ", " "},
        {"two items", "mutate: 1, into: &e", " mutate: into: "},
        {"comma inside a call", "into: f(a, b), mag: m", " into: mag: "},
        {"quoted comma and escaped quote", "s: \"a, \\\"b,\", t: 2", " s: t: "},
        {"three bracket kinds", "x: {1,2}, y: [3], z: (4)", " x: y: z: "},
        {"nested brackets", "a: ((1, 2), 3), b: 4", " a: b: "},
        {"other brackets inside a group", "a: (x[1, 2)], b: 1", " a: b: "},
        {"quote inside a group hides its closer", "a: f(\")\", 2), b: 1", " a: b: "},
        {"unclosed bracket swallows the rest", "a: (1, b: 2", " a: "},
        {"unclosed quote swallows the rest", "a: \"x, b: 1", " a: "},
        {"backslash-quote does not close", "a: \"x\\\", b: 1", " a: "},
        {"closing bracket at depth 0 is ordinary", "a): 1", " a): "},
        {"blanks around names and colons", "  a  :  1  ,b:2", " a: b: "},
        {"tab and newline", "a:\n1,\tb :2", " a: b: "},
        {"trailing comma", "mutate: 1,", " mutate: "},
        {"double comma", "a:1,,b:2", " a: ,b: "},
        {"empty name", ":1", " : "},
        {"byte 0xA0 is not white space", "a\xa0" "b: 1", " a\xa0" "b: "},
        {"no colon", "mutate", nullptr},
        {"blank inside a name", "a b: 1", nullptr},
        {"comma then blank at the end", "mutate: 1, ", nullptr},
        {"quoted name only", "\"a\"", " "},
        {"designator", ".relative = 1", " relative: "},
        {"designators without blanks", ".a=1,.b=f(1, 2)", " a: b: "},
        {"designator with blanks around", "  .a  =  1  , .b =2", " a: b: "},
        {"designator, value holding a colon", ".a = c ? x : y, .b = 2", " a: b: "},
        {"designator, value holding ==", ".a = x == 1, .b = 2", " a: b: "},
        {"designator, quoted value", ".s = \"a, b\", .t = 2", " s: t: "},
        {"designator then colon item", ".mutate = 1, into: &e", " mutate: into: "},
        {"colon item then designator", "mutate: 1, .into = &e", " mutate: into: "},
        {"designator, trailing comma", ".a = 1,", " a: "},
        {"dotted name with colon keeps the dot", ".a: 1", " .a: "},
        {"nested designator keeps its path", ".a.b = 1", " a.b: "},
        {"index dropped with the bracket group", ".a[2] = 1", " a: "},
        {"designator without a name", ". = 1", nullptr},
        {"dot name without = or :", ".a", nullptr},
        {"positional value", "1", nullptr},
        {"array designator", "[0] = 1", nullptr},
        {"positional value after a designator", ".a = 1, 2", nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The recorder lives for the whole test, while expect_one_warning wants exactly one
        // report. Without this, the second refused row would see two.
        panics.clear();
        char *list = kwTestingNormalise(c.text);
        // A text without items still has a list, a single blank. Null is kept for texts that
        // cannot be parsed, so the two outcomes must be told apart by the pointer and not by an
        // empty result.
        if (c.list) {
            ASSERT_NE(list, nullptr);
            EXPECT_STREQ(list, c.list);
            EXPECT_TRUE(panics.reports().empty());
        } else {
            EXPECT_EQ(list, nullptr);
            expect_one_warning("Error parsing keyword arguments");
        }
        // The list is the caller's to free. In refused rows it is null, which free ignores.
        std::free(list);
    }
}

// In the list " mutate: into: " the pattern " mut:" finds no match because "a" follows "mut" where
// the colon should be, and " nto:" finds none because "i" stands where the blank should be. "
// mutate: into:" is found because the two names are neighbours in that order.
TEST_F(Keyword, AnswersWholeNamesOnly) {
    const char *text = "mutate: 1, into: &e";
    struct {
        const char *pattern;
        int given;
    } cases[] = {{" mutate:", 1}, {" into:", 1}, {" relative:", 0}, {" mut:", 0}, {" nto:", 0}, {" mutate: into:", 1}};
    for (auto c : cases) EXPECT_EQ(_kwSpec_(c.pattern, text), c.given) << c.pattern;
    // A text without names is valid: it answers 0 and raises no warning, unlike a malformed text,
    // which also answers 0.
    EXPECT_EQ(_kwSpec_(" mutate:", ""), 0);
    EXPECT_EQ(_kwSpec_(" mutate:", "   "), 0);
    EXPECT_TRUE(panics.reports().empty());
}

// The answers for the colon form serve as the reference for the other two, so a change that treats
// one form differently shows up here. The pattern " m:" is the start of "mutate" but not a whole
// name, and " recompute:" and " mag:" occur in none of the texts.
TEST_F(Keyword, BothItemFormsGiveTheSameAnswers) {
    const char *colon = "mutate: 1, relative: f(1, 2), into: &e";
    const char *designator = ".mutate = 1, .relative = f(1, 2), .into = &e";
    const char *mixed = ".mutate = 1, relative: f(1, 2), .into = &e";
    for (const char *pattern : {" mutate:", " relative:", " recompute:", " into:", " mag:", " m:"}) {
        SCOPED_TRACE(pattern);
        int expected = _kwSpec_(pattern, colon);
        EXPECT_EQ(_kwSpec_(pattern, designator), expected);
        EXPECT_EQ(_kwSpec_(pattern, mixed), expected);
    }
    EXPECT_TRUE(panics.reports().empty());
}

// The text has neither a colon nor an equals sign after its name, so parsing refuses it. It is
// looked up six times over three rounds but may warn once, which means that the refusal itself has
// to be remembered.
TEST_F(Keyword, MalformedTextWarnsOnceAndAnswersZeroForever) {
    const char *bad = "mutate";
    const char *good = "into: x";
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(_kwSpec_(" mutate:", bad), 0);
        EXPECT_EQ(_kwSpec_(" into:", bad), 0);
        EXPECT_EQ(_kwSpec_(" into:", good), 1);  // moves the memo away, so the cache answers
    }
    expect_one_warning("Error parsing keyword arguments");
}

TEST_F(Keyword, CachesByAddressNotContent) {
    // Arrays are used because a compiler may store two equal string literals at one address. The
    // text is malformed on purpose: each parse leaves a warning, so the number of warnings tells
    // how often parsing took place.
    char first[] = "a b: 1";
    char second[] = "a b: 1";
    EXPECT_EQ(_kwSpec_(" b:", first), 0);
    EXPECT_EQ(_kwSpec_(" b:", second), 0);
    EXPECT_EQ(panics.count(), 2u);  // equal texts at two addresses are parsed twice

    char text[] = "a: 1";
    EXPECT_EQ(_kwSpec_(" a:", text), 1);
    // The new text is as long as the old one, so it fits the buffer. The answers below still
    // describe "a: 1", which shows the rule for callers: a text must keep its content for as long
    // as its address may be looked up.
    std::strcpy(text, "b: 1");
    EXPECT_EQ(_kwSpec_(" a:", text), 1);  // memo
    // Asking about another text replaces the memo of the last one, so the next lookup of `text`
    // has to go through the cache.
    EXPECT_EQ(_kwSpec_(" a:", first), 0);
    EXPECT_EQ(_kwSpec_(" a:", text), 1);  // cache
    // The buffer now reads "b: 1", yet the answer is 0 because the stored list was made from the
    // earlier content.
    EXPECT_EQ(_kwSpec_(" b:", text), 0);
}

TEST_F(Keyword, ManyTextsShareBuckets) {
    // More texts than buckets, so chains hold several entries.
    auto name = [](int i) { return std::string("k").append(std::to_string(i)); };
    std::vector<std::string> texts;
    // All texts are in place before the first lookup. Short strings may keep their characters
    // inside the string object, so a vector that grew between lookups would move them and change
    // the addresses the cache goes by.
    for (int i = 0; i < 1000; ++i) texts.push_back(name(i).append(": 1"));
    // The first round fills the cache and the second finds the entries already there, at varying
    // depths of their chains.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 1000; ++i) {
            std::string pattern = std::string(" ").append(name(i)).append(":");
            ASSERT_EQ(_kwSpec_(pattern.c_str(), texts[i].c_str()), 1) << i;
            // Asks for the same name in the next text, where it is absent; the last text wraps
            // round to the first. A chain walk that stopped at a wrong entry could pass the check
            // above by luck but not both.
            ASSERT_EQ(_kwSpec_(pattern.c_str(), texts[(i + 1) % 1000].c_str()), 0) << i;
        }
    EXPECT_TRUE(panics.reports().empty());
}

TEST_F(Keyword, LongTextsParseOnTheHeap) {
    std::string text;
    // Builds about 3500 characters. Every value holds a comma inside brackets, so an item split at
    // the wrong comma would spoil the names after it.
    for (int i = 0; i < 200; ++i) text.append("name").append(std::to_string(i)).append(": f(1, 2), ");
    text += "last: \"x\"";
    EXPECT_EQ(_kwSpec_(" last:", text.c_str()), 1);
    // The loop ends at name199, so name199 and name200 check both sides of the end of the
    // generated names.
    EXPECT_EQ(_kwSpec_(" name199:", text.c_str()), 1);
    EXPECT_EQ(_kwSpec_(" name200:", text.c_str()), 0);
    EXPECT_TRUE(panics.reports().empty());
}

// Refusing the very first request leaves no entry behind, so the same text is parsed afresh on the
// next call.
TEST_F(Keyword, OutOfMemoryWhenEntryCannotBeMadeCachesNothing) {
    const char *text = "mutate: 1";
    kwTestingSetAllocator(counting_malloc);
    fail_at = 1;  // the entry
    EXPECT_EQ(_kwSpec_(" mutate:", text), 0);
    expect_one_warning("Out of memory");
    // `fail_at` is still 1 but the count has moved past it, so these requests succeed without
    // resetting anything.
    EXPECT_EQ(_kwSpec_(" mutate:", text), 1);  // tried again, now with success
    EXPECT_EQ(panics.count(), 1u);
}

// Here the entry exists when the list cannot be made. It stays in the cache as a failed one, and
// the text answers 0 from then on even though memory is available again.
TEST_F(Keyword, OutOfMemoryForTheListIsFinal) {
    const char *text = "mutate: 1";
    kwTestingSetAllocator(counting_malloc);
    fail_at = 2;  // entry, then the list (short texts parse on the stack)
    EXPECT_EQ(_kwSpec_(" mutate:", text), 0);
    expect_one_warning("Out of memory");
    // Moves the memo to another text, so that the next line is answered by the cached entry.
    // Requests made here are numbered above 2 and therefore pass.
    EXPECT_EQ(_kwSpec_(" mutate:", "other: 1"), 0);
    EXPECT_EQ(_kwSpec_(" mutate:", text), 0);
    EXPECT_EQ(panics.count(), 1u);
}

TEST_F(Keyword, OutOfMemoryForLongParseBuffers) {
    // The 400 blanks add length without adding names, which pushes the text past what is parsed on
    // the stack. Request 2 is then a parse buffer and not the list as in the test before.
    std::string text(400, ' ');
    text += "a: 1";
    kwTestingSetAllocator(counting_malloc);
    fail_at = 2;  // entry, then the first parse buffer
    EXPECT_EQ(_kwSpec_(" a:", text.c_str()), 0);
    expect_one_warning("Out of memory");
}

// Several threads test shared and private texts at once, all new to the
// cache, so lookups race with inserts into the same chains.
std::atomic<int> thread_warnings;
// Whichever worker parses the malformed text first ends up here, hence the atomic counter.
int count_warning(const char *, const char *, const char *, int, const char *, int) {
    ++thread_warnings;
    return 1;
}

// Rows 0 to 3 of `texts` belong to one thread each and row 4 is read by all of them. The workers
// compare every answer with the one known from the text and count mismatches, which are checked
// once all have finished.
TEST_F(Keyword, ThreadsGetRightAnswersOnSharedAndPrivateTexts) {
    constexpr int kThreads = 4, kTexts = 300, kRounds = 20;
    auto text_of = [](int owner, int i) {
        std::string n = std::to_string(owner) + "_" + std::to_string(i);
        // Odd and even texts swap the item forms. Owner 0 gets ".k0_0 = 1, m0_0: "a, b"" for 0 and
        // "k0_1: 1, .m0_1 = f(1, 2)" for 1, so both forms and commas inside values are parsed
        // under contention.
        return (i % 2 ? "k" + n + ": 1, .m" + n + " = f(1, 2)" : ".k" + n + " = 1, m" + n + ": \"a, b\"");
    };
    // Every text lives until all threads are done: a freed text's address could
    // come back with other content, which the cache by address cannot know.
    std::vector<std::vector<std::string>> texts(kThreads + 1);
    for (int owner = 0; owner <= kThreads; ++owner)
        for (int i = 0; i < kTexts; ++i) texts[owner].push_back(text_of(owner, i));
    const std::vector<std::string> &shared = texts[kThreads];
    // The second item has no colon or equals sign. That spoils the whole text, so even the
    // well-formed " k:" must answer 0.
    const std::string bad = "k: 1, oops";  // malformed, shared by all threads
    thread_warnings = 0;
    panicSetHook(count_warning);

    std::atomic<long> wrong{0};
    auto work = [&](int self) {
        const std::vector<std::string> &own = texts[self];
        // The round number shifts the walk. Thread 1 steps through the shared texts by 2 and meets
        // just the even ones in round 0, then the odd ones in round 1. For thread 2, round 3 and i
        // = 10 the index is (10 * 3 + 3) % 300 = 33.
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < kTexts; ++i) {
                // Threads walk the shared texts in different orders.
                int j = (i * (self + 1) + round) % kTexts;
                for (auto [owner, text] : {std::pair{self, &own[i]}, std::pair{kThreads, &shared[j]}}) {
                    // Private texts are numbered by i and shared ones by j. Comparing the owner is
                    // enough, since `self` stays below kThreads, the owner number of the shared
                    // row.
                    int index = owner == self ? i : j;
                    std::string n = std::to_string(owner) + "_" + std::to_string(index);
                    // The name of the following text, which this text does not contain, so a
                    // lookup that landed on a neighbour's entry is noticed.
                    std::string other = std::to_string(owner) + "_" + std::to_string(index + 1);
                    const char *t = text->c_str();
                    if (_kwSpec_((" k" + n + ":").c_str(), t) != 1) ++wrong;
                    if (_kwSpec_((" m" + n + ":").c_str(), t) != 1) ++wrong;
                    if (_kwSpec_((" k" + other + ":").c_str(), t) != 0) ++wrong;
                }
                if (_kwSpec_(" k:", bad.c_str()) != 0) ++wrong;
            }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    // The workers hold references to `texts`, `bad` and `wrong`, so they must end before the
    // results are read and before these locals go away.
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(thread_warnings.load(), 1);  // the malformed text is parsed once
}

// A routine with keyword arguments, as a module header would declare it.
struct DemoKeywords {
    const char *text;
    char mutate;
    int width;
    const char *label;
    void *into;
};
// Carries the answers to "was it given?" next to a copy of the block, so that a test can compare
// both for one call.
struct DemoSeen {
    bool mutate, width, label, into;
    DemoKeywords block;
};
DemoSeen demo_(DemoKeywords k) {
    return {_kwSpec_(" mutate:", k.text) != 0, _kwSpec_(" width:", k.text) != 0, _kwSpec_(" label:", k.text) != 0,
            _kwSpec_(" into:", k.text) != 0, k};
}
// The text is made where demo is called, so each call spells its own arguments and demo_ needs no
// knowledge of the macro.
#define demo(...) demo_(GREYLIB_KEYWORDS(DemoKeywords, __VA_ARGS__))

TEST_F(Keyword, BlockMacroNamesExactlyTheGivenFields) {
    int target = 0;
    // A call without arguments must still compile and yields an empty text, which names no field.
    DemoSeen none = demo();
    EXPECT_STREQ(none.block.text, "");
    EXPECT_FALSE(none.mutate || none.width || none.label || none.into);

    // clang-format off
    DemoSeen some = demo(mutate: 1, label: "a, (b", into: &target);
    // clang-format on
    EXPECT_STREQ(some.block.text, "mutate: 1, label: \"a, (b\", into: &target");
    EXPECT_TRUE(some.mutate && some.label && some.into);
    EXPECT_FALSE(some.width);
    EXPECT_EQ(some.block.mutate, 1);
    // The comma and the open bracket sit inside a string literal. Neither the preprocessor nor the
    // keyword parser may take them as structure, or `into` would be lost.
    EXPECT_STREQ(some.block.label, "a, (b");
    EXPECT_EQ(some.block.into, &target);
    EXPECT_EQ(some.block.width, 0);

    DemoSeen standard = demo(.mutate = 1, .label = "a, (b", .into = &target);
    EXPECT_STREQ(standard.block.text, ".mutate = 1, .label = \"a, (b\", .into = &target");
    EXPECT_TRUE(standard.mutate && standard.label && standard.into);
    EXPECT_FALSE(standard.width);
    EXPECT_EQ(standard.block.mutate, 1);
    EXPECT_STREQ(standard.block.label, "a, (b");
    EXPECT_EQ(standard.block.into, &target);

    const int computed = 3 * 7;
    // The brackets of std::max protect its comma. The text keeps the spelling "computed", while
    // the field gets the value, max(21, 2) = 21. The blank before the colon is part of the text
    // too and must not become part of the name.
    DemoSeen call = demo(width : std::max(computed, 2));
    EXPECT_TRUE(call.width);
    EXPECT_FALSE(call.mutate);
    EXPECT_EQ(call.block.width, 21);

    DemoSeen standard_call = demo(.width = std::max(computed, 2), .into = &target);
    EXPECT_TRUE(standard_call.width && standard_call.into);
    EXPECT_FALSE(standard_call.mutate || standard_call.label);
    EXPECT_EQ(standard_call.block.width, 21);
    EXPECT_TRUE(panics.reports().empty());
}

}  // namespace

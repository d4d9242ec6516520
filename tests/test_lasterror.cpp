// labels: threads
// Tests of the per-thread failure text.
#include "core/lasterror.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

TEST(LastError, SetClearAndFormat) {
    greyClearError();
    EXPECT_STREQ(greyLastError(), "");
    // The setter itself returns -1, the failure value of routines that report through an int.
    EXPECT_EQ(greySetError("%s: bad width %d", "imNew", -3), -1);
    EXPECT_STREQ(greyLastError(), "imNew: bad width -3");
    greyClearError();
    EXPECT_STREQ(greyLastError(), "");
}

TEST(LastError, LongTextsAreCutAtACharacterBoundary) {
    // 510 ASCII bytes, then a 3-byte character that no longer fits whole.
    std::string text(GREY_ERROR_MAX - 2, 'a');
    // Of 512 bytes one is the terminator, so a single byte is left after the 510 letters. Storing
    // just the first byte of the character would leave broken UTF-8, so the whole character is
    // dropped.
    text += "\xE2\x82\xAC";
    greySetError("%s", text.c_str());
    EXPECT_EQ(std::string(greyLastError()), std::string(GREY_ERROR_MAX - 2, 'a'));
}

TEST(LastError, EachThreadKeepsItsOwnText) {
    greySetError("main thread");
    std::string seen_before, seen_after;
    std::thread worker([&] {
        // Copied inside the worker, because its text belongs to that thread; the checks wait until
        // after the join.
        seen_before = greyLastError();
        greySetError("worker thread");
        seen_after = greyLastError();
    });
    worker.join();
    EXPECT_EQ(seen_before, "");
    EXPECT_EQ(seen_after, "worker thread");
    EXPECT_STREQ(greyLastError(), "main thread");
}

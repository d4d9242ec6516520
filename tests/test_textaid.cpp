// Tests of the provenance strings: environment, time text, command-line rendering, comments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/dynstr.h"
#include "core/image.h"
#include "io/imagefile.h"
#include "support/child.h"
#include "support/files.h"
#include "text/magic.h"
#include "text/textaid.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp below so that
// localedef inherits the environment of the tests.
extern char **environ;

namespace {

using greylib::OwnedStr;

// Mutable copies of the words, as main() receives them.
struct Argv {
    std::vector<std::string> words;
    // Points into the strings of `words`, so `words` must not change after construction. A copied
    // Argv would still point into the strings of its source.
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) ptrs.push_back(s.data());
        // The vector ends with a null pointer as main()'s does; argc() leaves it out because it
        // counts `words`.
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

std::string rep(size_t n, char c) { return std::string(n, c); }
std::string rep(size_t n, const std::string &text) {
    std::string s;
    while (n--) s += text;
    return s;
}
// A wrapped line starts with ten blanks, so the column after a wrap is 10, not 0.
const std::string kNewLine = "\n" + rep(10, ' ');
// Used where a break falls inside a word: the backslash marks that the word goes on after the
// indent. It is built from kNewLine, which must therefore be defined first.
const std::string kContinue = "\\" + kNewLine;

// "Tue Dec 14 02:24:05.042 1993": English names, digits where '9' stands.
bool isTimeText(const std::string &t) {
    // A '9' demands a digit, an 'a' accepts any character for now, and everything else must match
    // literally. The names behind the 'a's are checked at the end.
    const std::string shape = "aaa aaa 99 99:99:99.999 9999";
    if (t.size() != shape.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(t[i])) : shape[i] != 'a' && shape[i] != t[i])
            return false;
    const std::string days = "Sun Mon Tue Wed Thu Fri Sat", months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
    // Names start at multiples of 4 in these lists: "Tue" is at 8, "Dec" at 44. A misaligned piece
    // such as "un " is found at 1 and fails, and so does a missing name, because npos leaves
    // remainder 3.
    return days.find(t.substr(0, 3)) % 4 == 0 && months.find(t.substr(4, 3)) % 4 == 0;
}

// `text` is `head`, a time text, then `tail`.
bool isEntry(const std::string &text, const std::string &head, const std::string &tail) {
    // The length is compared first: it keeps the subtraction and substr in range and rules out an
    // overlap of head and tail. 28 is the length of a time text.
    return text.size() == head.size() + 28 + tail.size() && text.rfind(head, 0) == 0 &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0 && isTimeText(text.substr(head.size(), 28));
}

// The user and machine names are read once per process, so tests that depend
// on the first read run their body in a child process.  The body returns an
// empty text on success, else what went wrong.
template <class Body>
void inFreshProcess(Body body) {
    // A gtest failure recorded in the child would be lost with it, so the body returns its faults
    // as text. They travel over stderr and appear in the message of the check below.
    greytest::Outcome r = greytest::run_child([&] {
        std::string fault = body();
        std::fputs(fault.c_str(), stderr);
        return fault.empty() ? 0 : 1;
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
}

// Gives an empty text when both agree, so callers can append the result to their fault text
// without a test of their own.
std::string mismatch(const char *what, const std::string &got, const std::string &want) {
    return got == want ? "" : std::string(what) + ": got \"" + got + "\", want \"" + want + "\"\n";
}

}  // namespace

TEST(Username, ReadOnceAfterFirstSuccess) {
    inFreshProcess([] {
        std::string fault;
        unsetenv("USER");
        // A failed read must not be remembered: USER is set right after this, and the next call
        // has to find "alice".
        if (strGetUsername()) fault += "unset USER gave a string\n";
        setenv("USER", "alice", 1);
        DynStr first = strGetUsername();
        fault += mismatch("later set", strGet(first), "alice");
        setenv("USER", "bob", 1);
        // Compares the handles, not the characters: later calls must return the very string of the
        // first success, even though USER is now "bob".
        if (strGetUsername() != first) fault += "another string on the second read\n";
        fault += mismatch("changed", strGet(strGetUsername()), "alice");
        return fault;
    });
}

TEST(MachineName, ReadOnceAndUnsetHostInComment) {
    inFreshProcess([] {
        std::string fault;
        setenv("USER", "alice", 1);
        unsetenv("HOST");
        if (strGetMachineName()) fault += "unset HOST gave a string\n";
        Argv a({"prog"});
        OwnedStr c(strNewComment(a.argc(), a.argv(), nullptr, nullptr, nullptr));
        // Without HOST a comment is still made, with nothing between the "@" and the comma.
        if (std::string(strGet(c.get())).rfind("\n>> By alice@, on ", 0) != 0)
            fault += "unset HOST: " + std::string(strGet(c.get())) + "\n";
        setenv("HOST", "lab1", 1);
        // Neither the direct call nor the comment made while HOST was unset may have fixed the
        // name as missing. From here on "lab1" stays, whatever HOST becomes.
        fault += mismatch("later set", strGet(strGetMachineName()), "lab1");
        setenv("HOST", "lab2", 1);
        fault += mismatch("changed", strGet(strGetMachineName()), "lab1");
        return fault;
    });
}

TEST(EnvVar, EveryCallRereadsIntoOneString) {
    setenv("GREYLIB_TEXTAID_VAR", "one", 1);
    DynStr first = strGetEnvVar("GREYLIB_TEXTAID_VAR");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(strGet(first), "one");
    unsetenv("GREYLIB_TEXTAID_VAR");
    // An unset variable gives null but leaves the shared string alone, so `first` still reads
    // "one" afterwards.
    EXPECT_EQ(strGetEnvVar("GREYLIB_TEXTAID_VAR"), nullptr);
    EXPECT_STREQ(strGet(first), "one");
    setenv("GREYLIB_TEXTAID_VAR", "two", 1);
    // Unlike the user and machine names, the variable is read again, and into the same string.
    // What an earlier call returned thereby changes to "two"; a caller that wants to keep a value
    // must copy it.
    EXPECT_EQ(strGetEnvVar("GREYLIB_TEXTAID_VAR"), first);
    EXPECT_STREQ(strGet(first), "two");
    EXPECT_EQ(strGetEnvVar(nullptr), nullptr);
    unsetenv("GREYLIB_TEXTAID_VAR");
}

TEST(PrintF, FormatsIntoNewOrGivenString) {
    // A null target asks for a new string, which the caller owns and OwnedStr releases.
    OwnedStr s(strPrintF(nullptr, "x=%d y=%s", 3, "ab"));
    ASSERT_TRUE(s);
    EXPECT_STREQ(strGet(s.get()), "x=3 y=ab");
    // A given target is overwritten, not appended to, and returned. 2.25 is exact in binary, so
    // the tie rounds to the even digit, 2.2, and zeros pad it to width 5.
    EXPECT_EQ(strPrintF(s.get(), "%05.1f|%c", 2.25, 'z'), s.get());
    EXPECT_STREQ(strGet(s.get()), "002.2|z");

    // No length limit: 20000 characters and more come through whole.
    std::string big = rep(20000, 'k');
    EXPECT_EQ(strPrintF(s.get(), "<%s>%d", big.c_str(), 42), s.get());
    EXPECT_EQ(std::string(strGet(s.get())), "<" + big + ">42");
}

TEST(PrintF, FailureKeepsTheTarget) {
    // A wide character that the "C" locale cannot encode makes printf fail.
    OwnedStr s(strPrintF(nullptr, "kept"));
    // Failure shows as a null result, not as an empty string. The target must come through with
    // its old text, so the caller still owns something valid.
    EXPECT_EQ(strPrintF(s.get(), "%ls", L"\x100"), nullptr);
    EXPECT_STREQ(strGet(s.get()), "kept");
    EXPECT_EQ(strPrintF(nullptr, "%ls", L"\x100"), nullptr);
}

TEST(CmdLine, RendersQuotesEscapesWrapsAndContinuations) {
    // 21 columns with its blank. Three of them reach column 63 and a fourth word would end at 83,
    // past 70, so the line wraps. After the indent of 10, two more reach 52 and a third would end
    // at 72, so it wraps again.
    const std::string w20 = rep(20, 'w') + " ";
    struct Case {
        const char *label;
        std::vector<std::string> words;
        // Expected text down to the last blank. Breaks inside a word come once the column has
        // reached 81: 3 columns of "ab " leave room for 78 of the x's. Escapes are not split: from
        // column 50, eight octal escapes of 4 columns end at 82, and the break follows.
        std::string want;
        // clang-format off
    } cases[] = {
        {"plain words end with a blank", {"prog", "-s", "2"}, "prog -s 2 "},
        {"no words", {}, ""},
        {"empty word", {""}, " "},
        {"blank quotes the word", {"a b"}, "\"a b\" "},
        {"double quote escaped", {"a\"b"}, "a\\\"b "},
        {"quotes inside a quoted word", {"say \"hi\""}, "\"say \\\"hi\\\"\" "},
        {"tab kept after a backslash", {"x\ty"}, "x\\\ty "},
        {"control characters kept after a backslash", {"\a\b\n\v\f\r"}, "\\\a\\\b\\\n\\\v\\\f\\\r "},
        {"byte 200 in octal", {"\xc8"}, "\\310 "},
        {"other bytes in octal", {"\x01\x7f\x1f~"}, "\\001\\177\\037~ "},
        {"85-character word: no wrap, continuation before the 82nd character",
         {rep(85, 'x')}, rep(81, 'x') + kContinue + rep(4, 'x') + " "},
        {"long word after a short one: no wrap at column 3", {"ab", rep(85, 'x')},
         "ab " + rep(78, 'x') + kContinue + rep(7, 'x') + " "},
        {"20-character words: 3 on the first line, 2 on each indented one", std::vector<std::string>(7, rep(20, 'w')),
         rep(3, w20) + kNewLine + rep(2, w20) + kNewLine + rep(2, w20)},
        {"reaching column 70 exactly does not wrap", {rep(49, 'a'), rep(20, 'b'), "c"},
         rep(49, 'a') + " " + rep(20, 'b') + " " + kNewLine + "c "},
        {"long word wraps once the column is past 60",
         {rep(20, 'w'), rep(20, 'w'), rep(20, 'w'), rep(65, 'L')},
         w20 + w20 + w20 + kNewLine + rep(65, 'L') + " "},
        {"an escape advances the column by 4", {rep(79, 'a') + "\xc8" + "b"},
         rep(79, 'a') + "\\310" + kContinue + "b "},
        {"wrapping uses the length before escaping", {rep(49, 'a'), rep(10, '\xc8')},
         rep(49, 'a') + " " + rep(8, "\\310") + kContinue + "\\310\\310 "},
        {"the opening quote counts in the column", {rep(80, 'q') + " "},
         rep(1, '"') + rep(80, 'q') + kContinue + " \" "},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Argv a(c.words);
        // The result belongs to the module and is rewritten by the next call, so it is compared at
        // once and not released here.
        DynStr s = strCmdLine(a.argc(), a.argv());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(strGet(s)), c.want);
    }
}

TEST(CmdLine, OneModuleStringAndDegenerateVectors) {
    Argv a({"a", "b"});
    DynStr first = strCmdLine(a.argc(), a.argv());
    EXPECT_STREQ(strGet(first), "a b ");
    // Same handle, new text: the second call replaces "a b " by "a ". Two command lines cannot be
    // held at once without copying the first.
    EXPECT_EQ(strCmdLine(1, a.argv()), first);
    EXPECT_STREQ(strGet(first), "a ");
    // A negative count and a null vector both render as an empty string rather than as a null
    // result.
    EXPECT_STREQ(strGet(strCmdLine(-3, a.argv())), "");
    EXPECT_STREQ(strGet(strCmdLine(2, nullptr)), "");
    // A null pointer inside the vector ends the rendering even though the count says 3, so "b"
    // does not appear.
    char *with_null[] = {a.argv()[0], nullptr, a.argv()[1]};
    EXPECT_STREQ(strGet(strCmdLine(3, with_null)), "a ");
}

TEST(CurrentTime, LocalTimeWithMilliseconds) {
    struct timespec before, after;
    // The call is bracketed by two clock readings, since its exact moment is unknown.
    clock_gettime(CLOCK_REALTIME, &before);
    DynStr t = strGetCurrentTime();
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_NE(t, nullptr);
    std::string text = strGet(t);
    // Fatal on purpose: the pieces cut out below rely on the fixed positions of a 28-character
    // text.
    ASSERT_EQ(text.size(), 28u) << text;
    EXPECT_TRUE(isTimeText(text)) << text;

    // The text is the local time of a moment between the two clock readings.
    auto stamp = [](const struct timespec &ts) {
        struct tm local;
        char buf[64];
        localtime_r(&ts.tv_sec, &local);
        // The milliseconds stand between the seconds and the year, so strftime cannot produce the
        // text in one go. The part before them and the year are made and compared separately.
        std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S", &local);
        std::string s = buf;
        std::strftime(buf, sizeof buf, "%Y", &local);
        return std::make_pair(s, std::string(buf));
    };
    auto [b_stamp, b_year] = stamp(before);
    auto [a_stamp, a_year] = stamp(after);
    // The first 19 characters run to the seconds, ".042" fills positions 19 to 22, and the year
    // starts at 24.
    std::string got_stamp = text.substr(0, 19), got_year = text.substr(24);
    // A second, or even a year, may turn over between the readings, so either one may match. Stamp
    // and year must come from the same reading, though.
    EXPECT_TRUE((got_stamp == b_stamp && got_year == b_year) || (got_stamp == a_stamp && got_year == a_year)) << text;
    // Milliseconds can be compared only within one second: from 05.999 to 06.001 they run
    // backwards.
    if (before.tv_sec == after.tv_sec) {
        int ms = std::stoi(text.substr(20, 3));
        // The division drops the fraction of a millisecond, so 42,900,000 ns counts as 42. A text
        // of "042" then passes, because stoi reads it as decimal 42.
        EXPECT_GE(ms, before.tv_nsec / 1000000);
        EXPECT_LE(ms, after.tv_nsec / 1000000);
    }
    EXPECT_EQ(strGetCurrentTime(), t);
}

namespace {

// Makes a German time locale available, generating it into `dir` when the
// system has none.  Returns false when that is not possible here.
bool useGermanTimeLocale(const std::filesystem::path &dir) {
    // On success the process is left in the German time locale; the caller has to switch back.
    if (std::setlocale(LC_TIME, "de_DE.UTF-8")) return true;
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return false;
    std::string out = (dir / "de_DE.UTF-8").string();
    const char *args[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Descriptors 1 and 2 of localedef go to /dev/null, which keeps its messages out of the test
    // output.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "localedef", &quiet, nullptr, const_cast<char **>(args), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // posix_spawnp returns the error itself. On failure `pid` is not set, so there is no child to
    // wait for.
    if (rc != 0) return false;
    int status = 0;
    // localedef exits with 1 when it gave warnings but still wrote the locale, so only a status
    // above 1 counts as failure.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return false;
    // glibc looks for locales in the LOCPATH folder. The generated one carries the name asked for,
    // so the second setlocale can find it.
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_TIME, "de_DE.UTF-8") != nullptr;
}

}  // namespace

// German day names are two letters ("Mo", "Di"), so the time text cannot
// have its fixed length and the fallback text is given instead.
TEST(CurrentTime, LocaleWithOtherNameLengthsFallsBack) {
    greytest::TempDir folder("greylib-locale");
    std::filesystem::path dir = folder.path();
    bool have = useGermanTimeLocale(dir);
    // Copied into a std::string at once, because the later strGetCurrentTime() call writes into
    // the same module string.
    std::string text = have ? strGet(strGetCurrentTime()) : "";
    // The locale and LOCPATH are put back before the skip and the checks, so that later tests see
    // the C locale however this one ends.
    std::setlocale(LC_TIME, "C");
    unsetenv("LOCPATH");
    if (!have) GTEST_SKIP() << "no German locale and no way to generate one";
    EXPECT_EQ(text, "Time & Date not available");
    // Back in the C locale the time text has its normal form again.
    EXPECT_TRUE(isTimeText(strGet(strGetCurrentTime())));
}

TEST(Comment, AppendsOneEntryToACopyOfTheBase) {
    inFreshProcess([] {
        std::string fault;
        setenv("USER", "alice", 1);
        setenv("HOST", "lab", 1);
        Argv a({"prog", "-s", "2"});
        OwnedStr base(strPrintF(nullptr, "# made by x\n"));
        OwnedStr extra(strPrintF(nullptr, "note"));
        struct {
            const char *label;
            // Borrowed from the OwnedStr objects above; the table releases nothing.
            DynStr base, extra;
            // What must stand before and after the time text, which differs on each run. The extra
            // text goes between the time and the command line, set off by "  ---  ".
            std::string head, tail;
            // clang-format off
        } cases[] = {
            {"with extra", base.get(), extra.get(), "# made by x\n\n>> By alice@lab, on ",
             "  ---  note\n>> prog -s 2 "},
            {"without extra", base.get(), nullptr, "# made by x\n\n>> By alice@lab, on ", "\n>> prog -s 2 "},
            {"null base", nullptr, nullptr, "\n>> By alice@lab, on ", "\n>> prog -s 2 "},
        };
        // clang-format on
        for (const auto &c : cases) {
            OwnedStr got(strNewComment(a.argc(), a.argv(), nullptr, c.base, c.extra));
            // The result must be a new string and not the base extended in place, since both have
            // an owner that releases them.
            if (!got || got.get() == c.base || !isEntry(strGet(got.get()), c.head, c.tail))
                fault += std::string(c.label) + ": \"" + strGet(got.get()) + "\"\n";
        }
        // Checked after the three calls: the base was copied from and must read as before.
        fault += mismatch("base", strGet(base.get()), "# made by x\n");
        return fault;
    });
}

// A program carries the comments of its input over into its output and adds
// its own entry: after each generation the file's comments are the previous
// ones followed by exactly one new entry, wrapped command line included.
TEST(Comment, SurvivesAnImageFileRoundTripAndGainsOneEntry) {
    auto im = greylib::newImage<GrayImage>(3, 2);
    ASSERT_TRUE(im);
    // Gives 0, 40, 80 and so on up to 200: six different values, so swapped or shifted pixels
    // would be noticed.
    for (int i = 0; i < 6; ++i) greylib::pixels(im.get())[i] = static_cast<uint8_t>(40 * i);

    greytest::OwnedFile file(std::tmpfile());
    ASSERT_TRUE(file);
    ASSERT_EQ(imSaveF(im.get(), file.get(), "made by x"), 0);

    // Chosen to force both kinds of break. "a b" needs quotes, the q's would end at column 77 and
    // wrap, and the 85 r's fit on no line and need a continuation.
    Argv a({"prog", "-s", "2", "a b", rep(30, 'p'), rep(30, 'q'), rep(85, 'r')});
    // The comment was saved without a line end but is read back with one.
    std::string expected = "made by x\n";
    for (int generation = 1; generation <= 2; ++generation) {
        SCOPED_TRACE(generation);
        // Saving leaves the position at the end of the file; loading has to start at the
        // beginning.
        std::rewind(file.get());
        greylib::OwnedImage<GrayImage> in(static_cast<GrayImage>(imLoadF(IMAGE_GRAY, file.get())));
        ASSERT_TRUE(in);
        EXPECT_EQ(std::memcmp(greylib::pixels(in.get()), greylib::pixels(im.get()), 6), 0);
        // Fetches the comments that came with the image just loaded, so it must follow imLoadF.
        // The caller owns the string.
        OwnedStr comments(magicComment());
        ASSERT_EQ(std::string(strGet(comments.get())), expected);

        OwnedStr out(strNewComment(a.argc(), a.argv(), nullptr, comments.get(), nullptr));
        ASSERT_TRUE(out);
        // Cuts off the comments carried over, leaving the new entry. The offset holds because the
        // base was just found equal to `expected`.
        std::string entry = std::string(strGet(out.get())).substr(expected.size());
        EXPECT_TRUE(entry.rfind("\n>> By ", 0) == 0) << entry;
        EXPECT_NE(entry.find(kContinue), std::string::npos) << entry;

        // Each generation writes a fresh file, so nothing of the previous one can remain behind
        // the new data. The old file is closed here, after its image and comments have been read.
        file.reset(std::tmpfile());
        ASSERT_TRUE(file);
        ASSERT_EQ(imSaveF(in.get(), file.get(), strGet(out.get())), 0);
        // Each stored line gets its own line end back, the last one included.
        expected = std::string(strGet(out.get())) + "\n";
    }
    std::rewind(file.get());
    greylib::OwnedImage<GrayImage> last(static_cast<GrayImage>(imLoadF(IMAGE_GRAY, file.get())));
    ASSERT_TRUE(last);
    OwnedStr comments(magicComment());
    std::string text = strGet(comments.get());
    EXPECT_EQ(text, expected);
    size_t entries = 0;
    // The pattern includes the line start and "By", so the ">> prog" lines are not counted. The
    // search resumes one character after each hit.
    for (size_t at = text.find("\n>> By "); at != std::string::npos; at = text.find("\n>> By ", at + 1)) ++entries;
    // One entry for each of the two generations; the initial "made by x" has no such line.
    EXPECT_EQ(entries, 2u);
}

// Tests of the command-line option module: scanning, restrictions, access and value checks.
// cl_init runs once per process, so cases run in forked children whose standard
// output and error are captured and compared with the expectation.  A table of
// cases shares one child, which resets the module before each case.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "args/optlang.h"
#include "args/optlang_testing.h"
#include "core/lasterror.h"

namespace {

// What one case left behind: its own captured output, but the exit status of the whole child,
// which it may share with other cases.
struct Outcome {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};

// Reads a captured file from its start and closes it, so it can be called once per file. The
// rewind is needed because parent and child share the file position, which stands where the child
// stopped writing. Closing a tmpfile() also removes it.
std::string readAll(FILE *f) {
    std::string text;
    std::rewind(f);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Set in the child right after the fork and read by the leak checker's hook below. The parent's
// copy stays false, as memory is not shared between the two.
bool g_in_child = false;

}  // namespace

// Leak checking of the sanitizer build reads this hook at exit.  Children that
// end through exit() (the out-of-memory path) skip the check: it is slow and
// their state is torn down anyway; the parent process is still checked.
extern "C" int __lsan_is_turned_off() { return g_in_child; }

namespace {

// Runs body(0) to body(n - 1) in one child process, each with its own captured
// output; with `reset`, the module starts afresh before each case.  Every
// outcome carries the child's exit status.
template <class Body>
std::vector<Outcome> inOneChild(size_t n, bool reset, Body body) {
    // Text still in the stdio buffers would be copied into the child by fork() and written out
    // there a second time, into the first case's file.
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<FILE *> outs, errs;
    for (size_t i = 0; i < n; ++i) {
        // The files must exist before the fork so that both processes hold them: the child writes,
        // and the parent reads after the child has ended.
        outs.push_back(std::tmpfile());
        errs.push_back(std::tmpfile());
        if (!outs.back() || !errs.back()) std::abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        g_in_child = true;
        for (size_t i = 0; i < n; ++i) {
            // The reset comes before the redirection, so a case starts with an unused module and
            // cl_init is accepted again.
            if (reset) optlangTestingReset();
            // Redirecting the descriptors rather than the streams also catches output written past
            // stdio. Each round replaces the redirection of the round before.
            dup2(fileno(outs[i]), 1);
            dup2(fileno(errs[i]), 2);
            body(i);
            // Without this flush, buffered text would land in the next case's file, once
            // descriptor 1 points there, or be lost in the _exit() below.
            std::fflush(stdout);
            std::fflush(stderr);
        }
        // _exit() runs no exit handlers and flushes nothing, so the child cannot run cleanup that
        // belongs to the parent's test program.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal is reported as 128 plus the signal number, as shells do, so
    // abort() gives 128 + SIGABRT and cannot be mistaken for a normal exit with a small code.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::vector<Outcome> outcomes;
    // If a case ends the process early, the cases after it have empty output, and all of them
    // carry that exit status.
    for (size_t i = 0; i < n; ++i) outcomes.push_back(Outcome{code, readAll(outs[i]), readAll(errs[i])});
    return outcomes;
}

// One case in a process of its own.
template <class Body>
Outcome inChild(Body body) {
    // No reset is needed: the parent does not call cl_init itself, so each new child starts with
    // an unused module.
    return inOneChild(1, false, [&](size_t) { body(); })[0];
}

// A command line: word 0 is "prog".
struct Words {
    // Owns the characters that argv points into, so a Words object must outlive the use of its
    // argv. A copied object's argv would still point into the original.
    std::vector<std::string> text;
    std::vector<char *> argv;
    explicit Words(std::vector<std::string> words) : text(std::move(words)) {
        text.insert(text.begin(), "prog");
        // The pointers are taken only after "prog" is in place. The insertion moves the strings,
        // and short strings keep their characters inside the object, so earlier pointers would
        // dangle.
        for (auto &w : text) argv.push_back(w.data());
        // The closing null follows the convention for main()'s argv; argc() counts text and so
        // leaves it out.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
};

// " name" for each given option in `names` order, with "[v1,v2]" when it holds
// values, then " *[...]" for bare arguments and " #n" for a leading number.
std::string dumpOptions(const std::vector<cl_optdef> &table) {
    std::string s;
    // The name is what the module is asked for and the label is what is printed. They differ for
    // bare arguments, whose name is null and whose label is "*".
    auto add = [&](const char *name, const char *label) {
        // Options that were not given print nothing, so a dump lists exactly what the scan
        // accepted or the edits left.
        if (!cl_opt(name)) return;
        s += ' ';
        s += label;
        int n = cl_numarg(name);
        // cl_arg counts values from 1, unlike the index in a restriction such as n[0], which
        // starts at 0.
        for (int i = 1; i <= n; ++i) {
            s += i == 1 ? '[' : ',';
            s += cl_arg(name, i);
        }
        // An option given without values prints no brackets. A single empty value prints "[]", so
        // the two can be told apart.
        if (n > 0) s += ']';
    };
    for (const auto &def : table)
        if (def.name) add(def.name, def.name);
    add(nullptr, "*");
    // cl_leadnum() returns -1 when the line has no leading number. A lone "#" counts as 0 and does
    // print.
    if (cl_leadnum() != -1) s += " #" + std::to_string(cl_leadnum());
    return s;
}

// Runs cl_init and prints its result, and after success the dump of what was
// parsed.
void initAndDump(std::vector<cl_optdef> table, std::vector<std::string> words, int grouping = 0,
                 std::vector<const char *> restrictions = {}, const char *usage = "usage %s\n") {
    // cl_init receives the table as writable data, so the dump takes names and order from a copy
    // made beforehand.
    const std::vector<cl_optdef> declared = table;
    Words w(words);
    // The list ends at a null pointer, so even a call without restrictions passes a valid, empty
    // list.
    restrictions.push_back(nullptr);
    int rc = cl_init(w.argc(), w.argv.data(), nullptr, table.data(), restrictions.data(), usage, grouping);
    std::printf("%d", rc);
    // After a failure the output is just "1". Asking for options then would print messages about
    // unknown names and spoil the captured error text.
    if (rc == 0) std::printf("%s", dumpOptions(declared).c_str());
}

// For single cases. It costs one process per call, so the longer tables go through batch()
// instead.
Outcome scan(std::vector<cl_optdef> table, std::vector<std::string> words, int grouping = 0,
             std::vector<const char *> restrictions = {}, const char *usage = "usage %s\n") {
    return inChild([&] { initAndDump(table, words, grouping, restrictions, usage); });
}

// Runs a table of cases in one child; `run` calls initAndDump for case i.
template <class Case, size_t N, class Run>
std::vector<Outcome> batch(const Case (&cases)[N], Run run) {
    // Results come back in the order of the cases, so callers compare outcomes[i] with cases[i].
    return inOneChild(N, true, [&](size_t i) { run(cases[i]); });
}

constexpr uint32_t SEP = CL_SEPARATE, JOIN = CL_JOINED;

// ---------------------------------------------------------------------------
// Scanning

// clang-format off
const std::vector<cl_optdef> kScanTable = {
    {"a", 0, 0, nullptr, SEP},       {"b", 0, 0, nullptr, SEP},
    {"n.umber", 1, 2, cl_int, SEP},  {"s", 1, 2, nullptr, JOIN},
    {"r.eal", 1, 1, cl_real, SEP},   {"o", 0, 2, nullptr, SEP},
    {nullptr, 0, 3, nullptr, SEP},
};
// clang-format on

struct ScanCase {
    // Printed with a failure to identify the row, since all rows run in the same child.
    const char *label;
    std::vector<std::string> words;
    int grouping;
    const char *out;  // "0 <dump>" or "1"
    bool usage;       // the usage text was printed
};

// Table entries read name, minimum, maximum, check, type. Grouping 0 lets any options share a
// word, 1 only flags, and 2 none. With "-an 5 6 -b" and grouping 0, -a is set, n.umber takes 5 and
// 6, and -b follows. A value that a check refuses is no error by itself: it becomes a bare word,
// and the line fails only if the option then has too few values or there are too many bare words.
TEST(OptionScan, CommandLinesAgainstOneTable) {
    // clang-format off
    const ScanCase cases[] = {
        {"empty", {}, 0, "0", false},
        {"flags", {"-a", "-b"}, 0, "0 a b", false},
        {"grouped flags, any", {"-ba"}, 0, "0 a b", false},
        {"grouped flags, flags only", {"-ab"}, 1, "0 a b", false},
        {"grouped flags, one per word", {"-ab"}, 2, "1", true},
        {"dash inside word, one per word", {"-a-b"}, 2, "1", true},
        {"dash inside word, any", {"-a-b"}, 0, "0 a b", false},
        {"valued then flag, any", {"-na", "5"}, 0, "0 a n.umber[5]", false},
        {"valued then flag, flags only", {"-na", "5"}, 1, "1", true},
        {"flag then valued, flags only", {"-an", "5"}, 1, "1", true},
        {"flag then valued, any", {"-an", "5", "6", "-b"}, 0, "0 a b n.umber[5,6]", false},
        {"abbreviation", {"-num", "7"}, 0, "0 n.umber[7]", false},
        {"joined", {"-s5"}, 0, "0 s[5]", false},
        {"joined empty", {"-s"}, 0, "1", true},
        {"joined twice", {"-s5", "-s6"}, 0, "0 s[5,6]", false},
        {"joined beyond max", {"-s5", "-s6", "-s7"}, 0, "1", true},
        {"joined after flag, any", {"-as5"}, 0, "0 a s[5]", false},
        {"joined after flag, flags only", {"-as5"}, 1, "1", true},
        {"joined keeps dashes", {"-s-x"}, 0, "0 s[-x]", false},
        {"dash words skipped", {"-", "x", "--", "-a", "---"}, 0, "0 a *[x]", false},
        {"negative number is an option word", {"-5"}, 0, "1", true},
        {"underscore number", {"-n", "_5"}, 0, "0 n.umber[-5]", false},
        {"rejected value becomes bare", {"-n", "5", "x"}, 0, "0 n.umber[5] *[x]", false},
        {"rejected first value", {"-n", "x"}, 0, "1", true},
        {"missing value", {"-n"}, 0, "1", true},
        {"value before next option", {"-n", "-a"}, 0, "1", true},
        {"values beyond max are bare", {"-n", "1", "2", "3"}, 0, "0 n.umber[1,2] *[3]", false},
        {"optional values", {"-o", "-o"}, 0, "1", true},
        {"optional values absent", {"-o", "-a"}, 0, "0 a o", false},
        {"flag twice", {"-a", "-a"}, 0, "1", true},
        {"flag twice in one word", {"-aa"}, 0, "1", true},
        {"separate option twice", {"-n", "1", "-n", "2"}, 0, "1", true},
        {"unknown option", {"-z"}, 0, "1", true},
        {"bare words up to max", {"x", "y", "z"}, 0, "0 *[x,y,z]", false},
        {"bare words beyond max", {"x", "y", "z", "w"}, 0, "1", true},
        {"bare words around options", {"x", "-a", "y"}, 0, "0 a *[x,y]", false},
        {"empty bare word", {""}, 0, "0 *[]", false},
        {"real with exponent", {"-r", "_2e3"}, 0, "0 r.eal[-2e3]", false},
        {"bad real", {"-r", "1.5.2"}, 0, "1", true},
        {"leading number", {"#12", "-a"}, 0, "0 a #12", false},
        {"leading number, trailing blank", {"#12 "}, 0, "0 #12", false},
        {"leading number with letters", {"#12x"}, 0, "0", false},
        {"leading number with inner blank", {"# 5"}, 0, "0", false},
        {"leading number alone", {"#"}, 0, "0 #0", false},
        {"leading number wraps", {"#4294967298"}, 0, "0 #2", false},
        {"second hash word is bare", {"#3", "#4"}, 0, "0 *[#4] #3", false},
        {"hash word after an option", {"-a", "#4"}, 0, "0 a *[#4]", false},
    };
    // clang-format on
    auto outcomes = batch(cases, [](const ScanCase &c) { initAndDump(kScanTable, c.words, c.grouping); });
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ScanCase &c = cases[i];
        const Outcome &r = outcomes[i];
        SCOPED_TRACE(c.label);
        // A refused command line is reported by the return value, so the child still ends
        // normally.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        // Only a refusal prints anything, and it prints the usage text once with the program name
        // filled in.
        EXPECT_EQ(r.err, c.usage ? "usage prog\n" : "");
    }
}

// Letters before the dot are mandatory and those after it may be left off. "-ab" could abbreviate
// a.bc, but the option ab has two mandatory letters against one and wins, so "-abc" reads as ab
// followed by c. The rest of a word is scanned again as further options: "-verbx" is v.erbose and
// x, while "-vy" fails because y is unknown.
TEST(OptionScan, AbbreviationsPreferLongerMandatoryParts) {
    // clang-format off
    const std::vector<cl_optdef> table = {
        {"a.bc", 0, 0, nullptr, SEP}, {"ab", 0, 0, nullptr, SEP}, {"c", 0, 0, nullptr, SEP},
        {"v.erbose", 0, 0, nullptr, SEP}, {"x", 0, 0, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP},
    };
    // clang-format on
    const struct {
        const char *word;
        const char *out;
        // clang-format off
    } cases[] = {
        {"-abc", "0 ab c"},         {"-ab", "0 ab"},          {"-a", "0 a.bc"},
        {"-v", "0 v.erbose"},       {"-verb", "0 v.erbose"},  {"-verbose", "0 v.erbose"},
        {"-vx", "0 v.erbose x"},    {"-verbx", "0 v.erbose x"}, {"-verbosex", "0 v.erbose x"},
        {"-y", "1"},                {"-vy", "1"},
    };
    // clang-format on
    auto outcomes = batch(cases, [&](const auto &c) { initAndDump(table, {c.word}); });
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].word);
        EXPECT_EQ(outcomes[i].out, cases[i].out);
    }
    // Without a dot the whole name is needed.
    const std::vector<cl_optdef> plain = {{"vx", 0, 0, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}};
    // The same letters that were v.erbose and x in the table above are one option here, because
    // the name vx has no dot and must be matched whole.
    EXPECT_EQ(scan(plain, {"-vx"}).out, "0 vx");
    EXPECT_EQ(scan(plain, {"-v"}).out, "1");
}

TEST(OptionScan, BareArgumentLimits) {
    // A table holding just the closing entry describes a program without options. The maximum of 0
    // in that entry refuses even one bare word.
    const std::vector<cl_optdef> none = {{nullptr, 0, 0, nullptr, SEP}};
    EXPECT_EQ(scan(none, {}).out, "0");
    Outcome refused = scan(none, {"x"});
    EXPECT_EQ(refused.out, "1");
    EXPECT_EQ(refused.err, "usage prog\n");

    const std::vector<cl_optdef> two = {{nullptr, 2, 3, nullptr, SEP}};
    EXPECT_EQ(scan(two, {}).out, "0");  // no bare words at all is always accepted
    EXPECT_EQ(scan(two, {"x"}).out, "1");
    EXPECT_EQ(scan(two, {"x", "y"}).out, "0 *[x,y]");

    // For a named option the minimum applies as soon as the option is given, so a single value is
    // refused here.
    const std::vector<cl_optdef> named = {{"m", 2, 3, nullptr, SEP}, {nullptr, 0, 1, nullptr, SEP}};
    EXPECT_EQ(scan(named, {"-m", "x"}).out, "1");
    EXPECT_EQ(scan(named, {"-m", "x", "y"}).out, "0 m[x,y]");

    // The option takes values until its maximum of 9 is reached. The tenth word is then a bare
    // argument, for which the closing entry leaves room for one.
    const std::vector<cl_optdef> many = {{"m", 0, 9, nullptr, SEP}, {nullptr, 0, 1, nullptr, SEP}};
    EXPECT_EQ(scan(many, {"-m", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}).out,
              "0 m[1,2,3,4,5,6,7,8,9] *[10]");
}

// A table or grouping that cl_init must reject, with the message that names the mistake. The
// result is 1 in each case, so it is not stored here.
struct TableCase {
    const char *label;
    std::vector<cl_optdef> table;
    int grouping;
    const char *err;
};

// All cases use an empty command line, so the table is checked whatever the user typed. Where two
// entries are wrong, the earlier one is reported: with "" before ".b" the message shows the empty
// name. Duplicates are compared without the dot, so a.b and ab. collide. The closing entry's
// limits are checked as well.
TEST(OptionScan, TableMistakesAreReported) {
    // clang-format off
    const TableCase cases[] = {
        {"grouping 3", {{nullptr, 0, 0, nullptr, SEP}}, 3, "OPTLANG: illegal restriction\n"},
        {"grouping -1", {{nullptr, 0, 0, nullptr, SEP}}, -1, "OPTLANG: illegal restriction\n"},
        {"empty name",
         {{"a", 0, 0, nullptr, SEP}, {"", 0, 0, nullptr, SEP}, {".b", 0, 0, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}},
         0, "OPTLANG: bad option name found: \n"},
        {"leading dot", {{".b", 0, 0, nullptr, SEP}, {"", 0, 0, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: bad option name found: .b\n"},
        {"two dots", {{"a.b.c", 0, 0, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: bad option name found: a.b.c\n"},
        {"min above max", {{"a", 2, 1, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: a min > a max or < 0 !\n"},
        {"negative min", {{"a", -1, 1, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: a min > a max or < 0 !\n"},
        {"bare min above max", {{"a", 0, 0, nullptr, SEP}, {nullptr, 1, 0, nullptr, SEP}}, 0,
         "OPTLANG: a min > a max or < 0 !\n"},
        {"type 2", {{"a", 1, 1, nullptr, 2}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: bad option type for a\n"},
        {"joined min 0", {{"s", 0, 1, nullptr, JOIN}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: min args must be > 0 for type 2 option s\n"},
        {"name twice", {{"name", 0, 0, nullptr, SEP}, {"x", 0, 0, nullptr, SEP}, {"name", 0, 1, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}},
         0, "OPTLANG: option -name duplicated in initializer\n"},
        {"names equal apart from the dot",
         {{"a.b", 0, 0, nullptr, SEP}, {"ab.", 0, 0, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}}, 0,
         "OPTLANG: option -ab. duplicated in initializer\n"},
    };
    // clang-format on
    auto outcomes = batch(cases, [](const TableCase &c) { initAndDump(c.table, {}, c.grouping); });
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TableCase &c = cases[i];
        const Outcome &r = outcomes[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(r.out, "1");
        // A usage text was passed, yet only the module's message is expected: the fault lies in
        // the program, not in what the user typed.
        EXPECT_EQ(r.err, c.err);
    }
    // A flag's type and the terminating entry's type are not checked: both become 0.
    EXPECT_EQ(scan({{"f", 0, 0, nullptr, 7}, {nullptr, 0, 1, nullptr, 9}}, {"-f", "x"}).out, "0 f *[x]");
}

TEST(OptionScan, UsageText) {
    const std::vector<cl_optdef> none = {{nullptr, 0, 0, nullptr, SEP}};
    // Without a usage text a fixed message is printed, and it has no newline at its end.
    EXPECT_EQ(scan(none, {"x"}, 0, {}, nullptr).err, "prog: no usage specified");
    // The program name is the format's argument, never a format itself.
    Outcome r = inChild([&] {
        std::vector<cl_optdef> table = none;
        // If this name were used as a format, %n would write to memory and %s would read arguments
        // that do not exist. The expected output shows it unchanged.
        char name[] = "%n%s%s", word[] = "x";
        char *argv[] = {name, word, nullptr};
        cl_init(2, argv, nullptr, table.data(), nullptr, "use: %s!", 0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "use: %n%s%s!");
    // An empty vector, as execve may give, has no program name.
    r = inChild([&] {
        // Option a needs a value when it is given, but it is not given here, so the empty line
        // passes.
        std::vector<cl_optdef> table = {{"a", 1, 1, nullptr, SEP}, {nullptr, 0, 0, nullptr, SEP}};
        // The argument count is 0, so argv[0] is already the closing null and must not be used as
        // a name.
        char *argv[] = {nullptr};
        std::printf("%d", cl_init(0, argv, nullptr, table.data(), nullptr, nullptr, 0));
    });
    EXPECT_EQ(r.out, "0");
}

TEST(OptionScan, SecondCallIsRefusedEvenAfterAFailure) {
    // Grouping 5 is outside the accepted 0 to 2, so it makes the first call fail before any
    // scanning.
    for (int first_grouping : {0, 5}) {
        SCOPED_TRACE(first_grouping);
        Outcome r = inChild([&] {
            // Each call gets its own copy of the table, so nothing the first call did to its table
            // can explain how the second one ends.
            std::vector<cl_optdef> t1 = {{nullptr, 0, 0, nullptr, SEP}}, t2 = t1;
            Words w({});
            int first = cl_init(w.argc(), w.argv.data(), nullptr, t1.data(), nullptr, nullptr, first_grouping);
            int second = cl_init(w.argc(), w.argv.data(), nullptr, t2.data(), nullptr, nullptr, 0);
            std::printf("%d %d", first, second);
        });
        // The second call gives 1 either way: the first attempt is what counts, not whether it
        // succeeded.
        EXPECT_EQ(r.out, first_grouping == 0 ? "0 1" : "1 1");
        EXPECT_EQ(r.err, std::string(first_grouping == 0 ? "" : "OPTLANG: illegal restriction\n") +
                             "OPTLANG: cl_init() called more than once\n");
    }
}

// Checks that record what they were given.
std::string g_seen;
// Notes each call as "position:length " and refuses the one word "stop", so the test can see which
// texts were offered, in what order and at what position.
char *recordingCheck(char *text, int position) {
    g_seen += std::to_string(position) + ":" + std::to_string(std::strlen(text)) + " ";
    return std::strcmp(text, "stop") == 0 ? nullptr : text;
}
// Records like recordingCheck but refuses nothing, so that "stop" can be accepted as a bare word
// after option n has turned it down.
char *recordingAcceptAll(char *text, int position) {
    g_seen += std::to_string(position) + ":" + std::to_string(std::strlen(text)) + " ";
    return text;
}
// Rewrites its text in place, which shows that the stored value is what the check left behind. The
// cast to unsigned char is required, because toupper() is undefined for negative values other than
// EOF.
char *upperCheck(char *text, int) {
    for (char *p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

TEST(OptionScan, ChecksSeeBoundedCopiesAndPositions) {
    Outcome r = inChild([] {
        std::vector<cl_optdef> table = {{"n", 1, 3, recordingCheck, SEP},
                                        {"s", 1, 2, recordingCheck, JOIN},
                                        {"u", 1, 1, upperCheck, SEP},
                                        {nullptr, 0, 4, recordingAcceptAll, SEP}};
        // Both long texts exceed the 255 characters a value keeps: this one as a bare word, the
        // 400 letters below as a joined value.
        std::string longWord(300, 'w');
        Words w({"-n", "a", "stop", "b", "-sxy", "-s" + std::string(400, 'z'), longWord, "-u", "low"});
        int rc = cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0);
        // Counting "prog" as word 0, w.text[7] is the long word and w.text[9] is "low". Their
        // printed forms show that neither the cut nor the change to capitals reached the caller's
        // argv.
        std::printf("%d|%s|%zu %zu %zu|%s %s|%s", rc, g_seen.c_str(), std::strlen(cl_arg("s", 2)),
                    std::strlen(cl_arg(nullptr, 3)), std::strlen(w.text[7].c_str()), cl_arg("u", 1), w.text[9].c_str(),
                    cl_arg(nullptr, 1));
    });
    // n takes "a", refuses "stop" (left as a bare word), bare words follow.
    EXPECT_EQ(r.out, "0|1:1 2:4 1:4 2:1 1:2 2:255 3:255 |255 255 300|LOW low|stop");
}

// ---------------------------------------------------------------------------
// Restrictions evaluated directly, after a scan of a fixed command line

// clang-format off
const std::vector<cl_optdef> kRestrictTable = {
    {"a", 0, 0, nullptr, SEP},    {"b", 0, 0, nullptr, SEP},     {"c", 0, 0, nullptr, SEP},
    {"f", 0, 0, nullptr, SEP},    {"n", 0, 2, nullptr, SEP},     {"m", 1, 3, nullptr, SEP},
    {"t", 1, 3, nullptr, JOIN},   {"x.y", 0, 0, nullptr, SEP},   {"iffy", 0, 0, nullptr, SEP},
    {"form", 0, 0, nullptr, SEP}, {"rofl", 0, 0, nullptr, SEP},  {nullptr, 0, 4, nullptr, SEP},
};
// clang-format on
const std::vector<std::string> kRestrictWords = {"-a", "-n", "v1", "-m", "p", "q", "r", "-x", "-iffy", "w1", "w2"};
// The dump of kRestrictWords. It follows table order, not the order on the command line, and shows
// names as declared, so "-x" appears as x.y.
const char *const kParsed = " a n[v1] m[p,q,r] x.y iffy *[w1,w2]";

// Prints "<value>" or "fail", then the dump.
void evaluateAndDump(const std::string &text, int times = 1) {
    std::vector<cl_optdef> table = kRestrictTable;
    Words w(kRestrictWords);
    // Printing nothing here makes the comparison with the expected text fail, which reports the
    // broken setup.
    if (cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0)) return;
    // An exactly sized copy lets the address sanitizer catch reads past the end.
    char *copy = strdup(text.c_str());
    int value = 0;
    // The second argument is what "?" yields, so "? == 7" is true. Repeated evaluations share one
    // process and use up its loop variables together.
    for (int i = 0; i < times; ++i) value = cl_depend_eval(copy, 7);
    free(copy);
    // The returned value cannot show an error, since a failed evaluation gives 0 just as a false
    // one does. The separate flag tells them apart and refers to the latest evaluation.
    if (optlangTestingEvalError())
        std::printf("fail");
    else
        std::printf("%d", value);
    // The options are dumped after failures too, because edits made before an error stay in force.
    std::printf("%s", dumpOptions(kRestrictTable).c_str());
}

// Uses a process of its own, so a test that counts loop variables starts with none taken.
Outcome evaluate(const std::string &text, int times = 1) {
    return inChild([&] { evaluateAndDump(text, times); });
}

struct EvalCase {
    // The text is not owned. Some rows pass c_str() of a temporary string, which lives until the
    // end of the full expression; that covers the call of runEvalCases, but such a list must not
    // be stored for later use.
    const char *text;
    const char *result;           // "<value>" or "fail"
    // Defaults to the untouched command line, so only rows that edit options need to name a state,
    // and every other row also checks that evaluating changed nothing.
    const char *after = kParsed;  // the options afterwards
};

// Runs all rows in one child with a reset before each, so the edits of one row cannot reach the
// next.
void runEvalCases(const std::vector<EvalCase> &cases) {
    auto outcomes = inOneChild(cases.size(), true, [&](size_t i) { evaluateAndDump(cases[i].text); });
    for (size_t i = 0; i < cases.size(); ++i) {
        const EvalCase &c = cases[i];
        const Outcome &r = outcomes[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(c.result) + c.after);
        // Evaluation errors are silent; they show only in the error flag.
        EXPECT_EQ(r.err, "");
    }
}

// A plain name is 1 or 0 for given or not. "#" gives the number of values, 0 for a flag and -1 for
// an option not given. UNNAMED stands for the bare arguments. Names must be written as declared,
// dot included, so x fails and x.y works. Values are indexed from 0 and are texts, and a text
// cannot be the final result: n[0] alone fails, while comparing it with "v1" gives 1.
TEST(Restriction, OptionPrimaries) {
    // clang-format off
    runEvalCases({
        {"a", "1"}, {"b", "0"}, {"#a", "0"}, {"#b", "-1"}, {"#n", "1"}, {"#m", "3"},
        {"x.y", "1"}, {"#UNNAMED", "2"}, {"UNNAMED", "1"}, {"'UNNAMED'", "1"},
        {"' n '", "1"}, {"#'m'", "3"}, {"'n", "fail"}, {"''", "fail"}, {"zz", "fail"},
        {"x", "fail"}, {"# a", "fail"}, {"?", "7"}, {"? == 7", "1"},
        {"n[0] == \"v1\"", "1"}, {"n [ 0 ] == \"v1\"", "1"}, {"'n'[0] == \"v1\"", "1"},
        {"UNNAMED[1] == \"w2\"", "1"}, {"m[1+1] == \"r\"", "1"},
        {"n[0]", "fail"}, {"(n[0])", "fail"}, {"n[1]", "fail"}, {"n[-1]", "fail"},
        {"n[\"0\"]", "fail"}, {"n[0", "fail"}, {"b[0]", "fail"}, {"a[0]", "fail"},
        {"UNNAMED[2]", "fail"}, {"zz[0]", "fail"},
    });
    // clang-format on
}

// The rows fix grouping and overflow. "2 == 2 < 3" is 2 == 1, so 0: "<" binds tighter than "==".
// "0 => 0 => 0" groups from the left, (0 => 0) => 0, and gives 0. Logical operators work on truth
// values, so 5 ^ 3 is 0 and ~5 is 0. Division rounds toward zero. Numbers wrap at 32 bits, which
// also covers the lowest value divided by -1, but a zero divisor fails.
TEST(Restriction, ArithmeticAndPrecedence) {
    // clang-format off
    runEvalCases({
        {"3 - 1 - 1", "1"}, {"2 + 3 * 4", "14"}, {"(2+3)*4", "20"}, {"2 < 1 + 5", "1"},
        {"2 == 2 < 3", "0"}, {"0 & 0 == 0", "0"}, {"1 | 0 & 0", "1"}, {"1 ^ 1 | 1", "1"},
        {"1 | 1 => 0", "0"}, {"0 => 0 => 0", "0"}, {"!0 + 1", "2"}, {"12 / 2 / 3", "2"},
        {"!0", "1"}, {"~0", "1"}, {"~5", "0"}, {"!!7", "1"}, {"-3 * -3", "9"}, {"- - 4", "4"},
        {"7 / 2", "3"}, {"-7 / 2", "-3"}, {"-7 % 3", "-1"}, {"7 % -3", "1"},
        {"1 / 0", "fail"}, {"1 % 0", "fail"},
        {"2147483647 + 1", "-2147483648"}, {"2147483648", "-2147483648"}, {"4294967297", "1"},
        {"65536 * 65536", "0"}, {"2147483648 / -1", "-2147483648"}, {"2147483648 % -1", "0"},
        {"-2147483648", "-2147483648"},
        {"3 >= 3", "1"}, {"3 <= 2", "0"}, {"3 > 2", "1"}, {"-1 < 0", "1"}, {"1 != 2", "1"},
        {"a | b", "1"}, {"a || b", "1"}, {"a & b", "0"}, {"a && b", "0"}, {"a ^ b", "1"},
        {"a ^ a", "0"}, {"b => c", "1"}, {"a => b", "0"}, {"5 ^ 3", "0"}, {"2 & 3", "1"},
    });
    // clang-format on
}

// Texts can be compared with texts and joined by ".", and nothing else: mixing a text with a
// number or doing arithmetic on it fails instead of converting. A literal may hold 200 characters;
// the last two rows test both sides of that limit.
TEST(Restriction, TextValues) {
    // clang-format off
    runEvalCases({
        {"\"ab\" < \"b\"", "1"}, {"\"b\" >= \"ab\"", "1"}, {"\"a\" == \"a\"", "1"},
        {"\"\" != \"a\"", "1"}, {"m[0] . m[1] == \"pq\"", "1"}, {"m[0].m[1].m[2] == \"pqr\"", "1"},
        {"1 == \"a\"", "fail"}, {"\"a\" < 1", "fail"}, {"\"a\" + \"b\"", "fail"},
        {"\"a\" * 2", "fail"}, {"-\"a\"", "fail"}, {"!\"a\"", "fail"}, {"\"a\" | 1", "fail"},
        {"1 ^ \"a\"", "fail"}, {"\"a\" & 1", "fail"}, {"\"a\" => 1", "fail"}, {"1 . 2", "fail"},
        {"a . b", "fail"}, {"\"a\"", "fail"}, {"\"abc", "fail"},
        {("\"" + std::string(200, 'x') + "\" != \"\"").c_str(), "1"},
        {("\"" + std::string(201, 'x') + "\" != \"\"").c_str(), "fail"},
    });
    // clang-format on
}

// Regression: "." copied as many characters from its left text as both texts
// hold together, reading past the left text's storage when the right one had
// two or more characters (found by fuzz/fuzz_optlang).
TEST(Restriction, ConcatenationReadsOnlyItsOperands) {
    // clang-format off
    runEvalCases({
        {"\"abc\" . \"defgh\" == \"abcdefgh\"", "1"},
        {"\"\" . \"xyz\" == \"xyz\"", "1"},
        {"\"xyz\" . \"\" == \"xyz\"", "1"},
        {("\"" + std::string(200, 'a') + "\" . \"" + std::string(200, 'b') + "\" == \"" +
          std::string(200, 'a') + "\" . \"" + std::string(200, 'b') + "\"").c_str(), "1"},
    });
    // clang-format on
}

// Regression: every "." copied both texts into a new one and kept the old ones
// until the evaluation ended, so a chain of joins cost memory and time
// quadratic in its length: a 480 KB restriction of 80000 joins took 3 GB.
TEST(Restriction, ChainsOfJoinsTakeLinearMemory) {
    // A chain and the length its joined text must reach, from which the allowed memory is worked
    // out.
    struct Case {
        const char *label;
        std::string text;
        const char *result;
        size_t result_length;  // characters of the joined text
    };
    // The pieces, joined by " . ", between `before` and `after`.
    auto chain = [](const char *before, size_t joins, const std::string &piece, const char *after) {
        std::string t = before;
        // Each round adds a piece and a join, and the last piece follows the loop, so n joins have
        // n + 1 pieces. That is why 80000 joins give 80001 letters.
        for (size_t i = 0; i < joins; ++i) t.append(piece).append(" . ");
        return t.append(piece).append(after);
    };
    // At 150 characters each literal stays within the limit of 200, so the length comes from the
    // joins alone.
    const std::string long_literal = "\"" + std::string(150, 'b') + "\"";
    // clang-format off
    const Case cases[] = {
        {"80000 one-letter joins (480 KB)", chain("", 80000, "\"a\"", " > \"a\""), "1", 80001},
        {"long literals", chain("", 3000, long_literal, " == \"b\""), "0", 3001 * 150},
        {"option values", chain("", 20000, "m[1]", " != \"\""), "1", 20001},
        {"joins inside parentheses",
         chain("(", 20000, "\"c\"", ") . (") + chain("", 20000, "\"d\"", ") < \"d\""), "1", 40002},
    };
    // clang-format on
    auto outcomes = inOneChild(std::size(cases), true, [&](size_t i) {
        evaluateAndDump(cases[i].text);
        // The peak is counted in the child's memory, so it must be printed there. It also has to
        // restart with each case: the option value case allows about 84100 bytes, less than the
        // 450150 characters the case before it builds.
        std::printf(" peak %zu", optlangTestingPeakTextBytes());
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string want = std::string(c.result) + kParsed + " peak ";
        // Checked with ASSERT because the number after this prefix is parsed next, and std::stoul
        // throws when it finds no digits.
        ASSERT_EQ(outcomes[i].out.substr(0, want.size()), want);
        const size_t peak = std::stoul(outcomes[i].out.substr(want.size()));
        // Growth by doubling holds at most about twice the result, plus the
        // bookkeeping of the few texts alive at once; quadratic copying would
        // hold thousands of times the result.
        EXPECT_GE(peak, c.result_length);
        EXPECT_LE(peak, 4 * c.result_length + 4096);
    }
}

// Statements are separated by ";" and the sequence needs each of them to hold, so "a ; b" is 0. A
// lone number is returned as it is, and a trailing ";" or leftover text fails. The keywords if,
// for and rof are recognised by their letters at the very start of a statement, so "iffy" fails
// there; quotes or a leading blank make it an option name again.
TEST(Restriction, SequencesAndLeftovers) {
    // clang-format off
    runEvalCases({
        {"a ; b", "0"}, {"a ; a", "1"}, {"a;a;x.y", "1"}, {"a;", "fail"}, {"5", "5"},
        {"n[0] ; 1", "fail"}, {"1 ; n[0]", "fail"}, {"!= 1", "fail"}, {"", "fail"},
        {"   ", "fail"}, {"a b", "fail"}, {"a = b", "fail"}, {"(a", "fail"}, {"a)", "fail"},
        {" a ", "1"}, {"a =", "fail"}, {"a !", "fail"}, {"a |", "fail"}, {"a >", "fail"},
        {"i", "fail"}, {"fo", "fail"}, {"ro", "fail"}, {"if", "fail"}, {"for", "fail"},
        {"rof (", "fail"}, {"$", "fail"}, {"@", "fail"}, {"_", "fail"}, {"#", "fail"},
        {"iffy", "fail"}, {"'iffy'", "1"}, {" iffy", "1"}, {"form", "fail"}, {" form", "0"},
        {"rofl", "fail"}, {" rofl", "0"},
    });
    // clang-format on
}

// A chosen block yields its last value, so {b; 3} gives 3. A false condition without else counts
// as satisfied and gives 1. Any nonzero number is true, including the -1 of #b. A block that is
// not chosen is passed over by matching braces: {} is accepted there but fails when it is chosen,
// and a brace inside a quoted text still counts as a brace.
TEST(Restriction, Conditionals) {
    // clang-format off
    runEvalCases({
        {"if (a) {b}", "0"}, {"if (b) {0}", "1"}, {"if (a) {b} else {c}", "0"},
        {"if (b) {0} else {5}", "5"}, {"if (a) {7} else {5}", "7"}, {"if(a){3}", "3"},
        {"if (a) {b; 3}", "3"}, {"if (a) {b 3}", "3"}, {"if (a) {b;; ;3;}", "3"},
        {"if (#b) {4}", "4"}, {"if (a) {if (b) {0} else {9}}", "9"},
        {"if (a) { if (b) {c} }", "fail"}, {"if (a) {b; if (b) {0} else {2}}", "2"},
        {"if (a) {;3}", "fail"}, {"if (a) {}", "fail"}, {"if (b) {} else {4}", "4"},
        {"if (a) {3} else", "fail"}, {"if (b) {0} else 3", "fail"}, {"if (a) {3} else {", "fail"},
        {"if (b) {0 {}", "fail"}, {"if (b) {\"}\"} else {6}", "fail"}, {"if (n[0]) {1}", "fail"},
        {"if a {1}", "fail"}, {"if (a {1}", "fail"}, {"if (a) 1", "fail"}, {"if (a) {1", "fail"},
        {"if (a) {3} elsewhere", "fail"}, {"(if (b) {0} else {6}) * 2", "12"},
        {"a;if (b) {0} else {4}", "1"}, {"a; if (b) {0}", "fail"},
        {"if (b) {0} else {if (a) {8}}", "8"},
    });
    // clang-format on
}

// "for" counts the index up, "rof" down, and the last pass decides: testing for "p" is 0 with for,
// which ends at "r", and 1 with rof. No passes give 1. Afterwards the variable holds the index
// that ended the loop, 3 or -1 for three values. The count is read anew on each pass: deleting
// m[0] removes p and q, then the index 2 exceeds the single value left, so r remains.
TEST(Restriction, LoopsAndEdits) {
    // Deleting values one by one leaves the option given but empty, so its name still prints; "$m"
    // as a whole would remove it. "@" sets an option, or inserts a value before the stated index,
    // up to the option's maximum. Both forms with an index yield the text they moved, so they need
    // a comparison or a further number to give a valid result.
    const char *mEmpty = " a n[v1] m x.y iffy *[w1,w2]";
    // clang-format off
    runEvalCases({
        {"for (n:_i) {n[_i]}", "fail"}, {"for (m:_i) {m[_i] == \"r\"}", "1"},
        {"for (m:_i) {m[_i] == \"p\"}", "0"}, {"rof (m:_i) {m[_i] == \"p\"}", "1"},
        {"for (m : _i) {1}", "fail"}, {"for (m :_i) {1}", "1"}, {"for( m:_i){1}", "fail"},
        {"for (b:_i) {1}", "fail"}, {"for (zz:_i) {1}", "fail"}, {"for (a:_i) {0}", "1"},
        {"for (a:_i) {0 {}", "fail"}, {"for (m:i) {1}", "fail"}, {"for (m_i) {1}", "fail"},
        {"for (m:_i {1}", "fail"}, {"for (m:_i) 1", "fail"}, {"for (m:_i) {1", "fail"},
        {"for (m:_i) {_i}; _i == 3", "1"}, {"rof (m:_i) {1}; _i == -1", "1"},
        {"for (UNNAMED:_w) {UNNAMED[_w] . \"\" != \"\"}", "1"},
        {"for (m:_i) {_j}", "fail"}, {"_nope", "fail"},
        {"for (m:_i) {for (n:_i) {_i == 0}}; _i == 3", "1"},
        {"rof (m:_i) {$m[_i]; 1}", "1", mEmpty},
        {"(rof (m:_i) {$m[_i]}) == \"p\"", "1", mEmpty},
        {"rof (m:_i) {$m[_i]}", "fail", mEmpty},
        {"for (m:_i) {$m[0]; 1}", "1", " a n[v1] m[r] x.y iffy *[w1,w2]"},
        {"for (n:_i) {if (#n < 2) {@n[\"z\":0]; 1}}", "1", " a n[z,v1] m[p,q,r] x.y iffy *[w1,w2]"},
        {"$n", "1", " a m[p,q,r] x.y iffy *[w1,w2]"},
        {"$n; !n; #n == -1", "1", " a m[p,q,r] x.y iffy *[w1,w2]"},
        {"$n[0] == \"v1\"", "1", " a n m[p,q,r] x.y iffy *[w1,w2]"},
        {"$m[1] == \"q\"; #m == 2", "1", " a n[v1] m[p,r] x.y iffy *[w1,w2]"},
        {"$a; !a", "1", " n[v1] m[p,q,r] x.y iffy *[w1,w2]"},
        {"$b", "1"}, {"$n[1]", "fail"}, {"$n[-1]", "fail"}, {"$b[0]", "fail"}, {"$a[0]", "fail"},
        {"$zz", "fail"}, {"$ n", "fail"}, {"$n[\"0\"]", "fail"}, {"$n[0", "fail"},
        {"$UNNAMED; #UNNAMED == 0", "1", " a n[v1] m[p,q,r] x.y iffy"},
        {"$UNNAMED[0] == \"w1\"; UNNAMED[0] == \"w2\"", "1", " a n[v1] m[p,q,r] x.y iffy *[w2]"},
        {"@f; f", "1", " a f n[v1] m[p,q,r] x.y iffy *[w1,w2]"},
        {"@a", "1"}, {"@f[\"x\":0]", "fail"}, {"@a[\"x\":0]", "fail"},
        {"@n[\"z\":0] == \"z\"", "1", " a n[z,v1] m[p,q,r] x.y iffy *[w1,w2]"},
        {"@n[\"z\":1] == \"z\"", "1", " a n[v1,z] m[p,q,r] x.y iffy *[w1,w2]"},
        {"@n[\"z\" . \"y\":1] == \"zy\"", "1", " a n[v1,zy] m[p,q,r] x.y iffy *[w1,w2]"},
        {"@n[\"z\":2]", "fail"}, {"@m[\"z\":0]", "fail"},
        {"if (1) {@n[\"z\":0]; @n[\"y\":0]}", "fail", " a n[z,v1] m[p,q,r] x.y iffy *[w1,w2]"},
        {"@n[\"z\":0]; 1", "fail", " a n[z,v1] m[p,q,r] x.y iffy *[w1,w2]"},
        {"@n[1:0]", "fail"}, {"@n[\"z\" 0]", "fail"}, {"@n[\"z\":\"0\"]", "fail"},
        {"@n[\"z\":-1]", "fail"}, {"@zz", "fail"}, {"@n[\"z\":0", "fail"}, {"@ n", "fail"},
        {"@t; #t == 0", "1", " a n[v1] m[p,q,r] t x.y iffy *[w1,w2]"},
        {"@t[\"q\":0] == \"q\"", "1", " a n[v1] m[p,q,r] t[q] x.y iffy *[w1,w2]"},
        {"@UNNAMED[\"w0\":0] == \"w0\"; UNNAMED[0] == \"w0\"", "1", " a n[v1] m[p,q,r] x.y iffy *[w0,w1,w2]"},
        {"$UNNAMED; @UNNAMED; #UNNAMED", "0", " a n[v1] m[p,q,r] x.y iffy *"},
        {"$n[0] != \"\"; n[0] != \"\"", "fail", " a n m[p,q,r] x.y iffy *[w1,w2]"},
    });
    // clang-format on
}

TEST(Restriction, EveryProcessHasTwoHundredLoopVariables) {
    // Every evaluation of a loop takes a new variable and does not hand it back, so 200
    // evaluations use up the supply and the next one fails, although its text is the same.
    EXPECT_EQ(evaluate("for (a:_i) {1}", 200).out, std::string("1") + kParsed);
    EXPECT_EQ(evaluate("for (a:_i) {1}", 201).out, std::string("fail") + kParsed);
    // A loop that fails at its option name has already taken its variable.
    Outcome r = inChild([] {
        std::vector<cl_optdef> table = kRestrictTable;
        Words w(kRestrictWords);
        cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0);
        // These 199 loops all fail, as zz is no option, and leave exactly one variable for the two
        // loops that follow.
        for (int i = 0; i < 199; ++i) cl_depend_eval("for (zz:_i) {1}", 0);
        // The elements of a braced list are evaluated in order, so the error flag is read after
        // the second loop and describes that one.
        const int last[] = {cl_depend_eval("for (a:_i) {1}", 0), cl_depend_eval("for (a:_i) {1}", 0),
                            optlangTestingEvalError() != 0};
        std::printf("%d %d %d", last[0], last[1], last[2]);
    });
    EXPECT_EQ(r.out, "1 0 1");
}

TEST(Restriction, DeepNestingFailsInsteadOfOverflowing) {
    // Repeats the opening part, puts the inner text in the middle and closes it as often, so
    // nested(2, "(", "1", ")") is "((1))". An empty closing part gives chains such as "!!0".
    auto nested = [](int depth, const char *open, const char *inner, const char *close) {
        // The rows find the limit from both sides: 99 parentheses work and 100 fail. For "!" the
        // value also checks the count, since 98 negations of 0 give 0 and 99 give 1. At 100000
        // levels unlimited recursion would exhaust the stack; runEvalCases also checks the exit
        // status, so a crash cannot pass as a failure.
        std::string s;
        for (int i = 0; i < depth; ++i) s += open;
        s += inner;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    // clang-format off
    runEvalCases({
        {nested(60, "(", "1", ")").c_str(), "1"},
        {nested(99, "(", "1", ")").c_str(), "1"},
        {nested(100, "(", "1", ")").c_str(), "fail"},
        {nested(100000, "(", "1", ")").c_str(), "fail"},
        {nested(98, "!", "0", "").c_str(), "0"},
        {nested(99, "!", "0", "").c_str(), "1"},
        {nested(100000, "-", "1", "").c_str(), "fail"},
        {nested(40, "if (a) {", "3", "}").c_str(), "3"},
        {nested(100000, "if (a) {", "3", "}").c_str(), "fail"},
        {nested(100000, "n[", "0", "]").c_str(), "fail"},
        {nested(100000, "$m[", "0", "]").c_str(), "fail"},
        {nested(100000, "@m[\"v\":", "0", "]").c_str(), "fail"},
        {nested(100000, "for (m:_i) {", "1", "}").c_str(), "fail"},
        {nested(100000, "{", "1", "}").c_str(), "fail"},
    });
    // clang-format on
}

// ---------------------------------------------------------------------------
// Restrictions given to cl_init

TEST(RestrictionList, DecidesTheResultOfInit) {
    // Option n needs a value on the command line, but a restriction can also supply one, as the
    // row with "@n" does.
    const std::vector<cl_optdef> table = {
        {"a", 0, 0, nullptr, SEP}, {"b", 0, 0, nullptr, SEP}, {"n", 1, 2, nullptr, SEP}, {nullptr, 0, 2, nullptr, SEP}};
    // Restrictions run in order until one is zero or fails. Any nonzero value satisfies, so "#a"
    // passes with -1 when a is absent. A zero prints the usage text, while an evaluation error
    // prints nothing. That difference shows in the row "a", "zz": the usage text appears, so the
    // zero was met first. An option set by one restriction is seen by the next and stays set after
    // the call.
    const struct {
        const char *label;
        std::vector<std::string> words;
        std::vector<const char *> restrictions;
        const char *out;
        const char *err;
        // clang-format off
    } cases[] = {
        {"none", {"-a"}, {}, "0 a", ""},
        {"exclusive, one given", {"-a"}, {"a ^ b"}, "0 a", ""},
        {"exclusive, both given", {"-a", "-b"}, {"a ^ b"}, "1", "usage prog\n"},
        {"count -1 is satisfied", {}, {"#a"}, "0", ""},
        {"implication", {"-a", "-n", "x"}, {"a => #n == 2"}, "1", "usage prog\n"},
        {"error is silent", {"-a"}, {"zz"}, "1", ""},
        {"stops at the first error", {"-a"}, {"zz", "@b"}, "1", ""},
        {"stops at the first zero", {}, {"a", "zz"}, "1", "usage prog\n"},
        {"edits are seen by later ones", {}, {"@b", "b", "@n[\"v\":0] == \"v\""}, "0 b n[v]", ""},
        {"leading number", {"#3"}, {"? == 3"}, "0 #3", ""},
        {"no leading number", {}, {"? == -1"}, "0", ""},
        {"bare count", {"x"}, {"#UNNAMED >= 2"}, "1", "usage prog\n"},
    };
    // clang-format on
    auto outcomes = batch(cases, [&](const auto &c) { initAndDump(table, c.words, 0, c.restrictions); });
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        const Outcome &r = outcomes[i];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// ---------------------------------------------------------------------------
// Why cl_init failed

// An image program's table: the reasons name the word and the rule at fault,
// while what cl_init prints and returns stays as it was.
// clang-format off
const std::vector<cl_optdef> kReasonTable = {
    {"o.utput", 1, 1, nullptr, SEP},  {"s.igma", 1, 1, cl_real, SEP},  {"m.ethod", 1, 1, nullptr, SEP},
    {"t.hresholds", 1, 2, cl_real, SEP}, {"a.bsolute", 0, 0, nullptr, SEP}, {"b.and", 1, 1, cl_int, SEP},
    {"show", 0, 0, nullptr, SEP},     {"q.uiet", 0, 0, nullptr, SEP},    {"D", 1, 2, nullptr, JOIN},
    {"k", 2, 3, nullptr, SEP},        {nullptr, 0, 1, nullptr, SEP},
};
// clang-format on
const std::vector<const char *> kReasonRules = {
    "a.bsolute => t.hresholds",
    "if (m.ethod) {m.ethod[0] == \"gauss\" | m.ethod[0] == \"box\"}",
    "!(show & q.uiet)",
    "show ^ D",
    "q.uiet => !D",
};

// One command line against kReasonTable and kReasonRules. An empty reason means that the line is
// accepted.
struct ReasonCase {
    const char *label;
    std::vector<std::string> words;
    int grouping;
    std::string reason;
};

// Prints cl_init's result, then "|" and the reason, then "|" and the thread's
// last failure text.
void initAndExplain(const ReasonCase &c, bool explain) {
    std::vector<cl_optdef> table = kReasonTable;
    // Copied because the closing null has to be appended, and the shared list is constant.
    std::vector<const char *> rules = kReasonRules;
    rules.push_back(nullptr);
    // Texts are matched to restrictions by position. The null leaves the first rule to the
    // automatic wording, and the second text belongs to the m.ethod rule.
    const char *const why[] = {nullptr, "-method must be gauss or box"};
    // The texts have to be in place before cl_init, which works out the reason. Only two are given
    // for five rules, so the other three also keep the automatic wording.
    if (explain) cl_explain(2, why);
    Words w(c.words);
    // Many cases run in one thread of the same child, so a failure text from the case before must
    // not be taken for this one's.
    greyClearError();
    int rc = cl_init(w.argc(), w.argv.data(), nullptr, table.data(), rules.data(), "usage %s\n", c.grouping);
    std::printf("%d|%s|%s", rc, cl_reason(), greyLastError());
}

// Reasons show option names in full and without the dot, whatever abbreviation was typed. A
// similar name is suggested only when one is near enough, so "-x" gets none. A misspelt word that
// could be read as a group, such as "-bnad", is still reported as one unknown option.
TEST(Reason, NamesTheWordAndTheRuleAtFault) {
    // Longer than the 64 characters a reason quotes, so the expected text is 64 letters and "...".
    // The escape character behind them is cut away; the shorter row after it shows one replaced by
    // "?".
    const std::string long_word(100, 'x');
    // clang-format off
    const ReasonCase cases[] = {
        {"accepted", {"-show", "-s", "2", "in.pgm"}, 2, ""},
        {"unknown option, swapped letters", {"-sgima", "3"}, 2, "unknown option -sgima (did you mean -sigma?)"},
        {"unknown option, two dashes", {"--shwo"}, 2, "unknown option --shwo (did you mean -show?)"},
        {"unknown option, nothing near", {"-x"}, 2, "unknown option -x"},
        {"unknown option inside a word", {"-aqz"}, 1, "unknown option -z in -aqz"},
        {"typing slip read as a group", {"-bnad", "3"}, 0, "unknown option -bnad (did you mean -band?)"},
        {"abbreviation beyond the name", {"-absolutely"}, 2, "unknown option -absolutely (did you mean -absolute?)"},
        {"value the real check refuses", {"-s", "abc"}, 2, "invalid value abc for -sigma: not a number"},
        {"value the integer check refuses", {"-b", "1.5"}, 2, "invalid value 1.5 for -band: not an integer"},
        {"value out of range", {"-b", "99999999999999999999"}, 2,
         "invalid value 99999999999999999999 for -band: out of range"},
        {"missing value at the end", {"-s"}, 2, "missing value for -sigma"},
        {"missing value before an option", {"-o", "-q"}, 2, "missing value for -output"},
        {"fewer values than the minimum", {"-k", "1"}, 2, "-k needs at least 2 values, 1 given"},
        {"missing joined value", {"-D"}, 2, "missing value for -D (written in the same word, as in -DVALUE)"},
        {"joined value beyond max", {"-Dx", "-Dy", "-Dz"}, 2, "-D given more than 2 times"},
        {"separate option twice", {"-s", "3", "-s", "4"}, 2, "-sigma given twice"},
        {"flag twice", {"-q", "-quiet"}, 2, "-quiet given twice"},
        {"one option per word", {"-aq"}, 2, "-aq: one option per word (-q must be a word of its own)"},
        {"one option per word, dashes between", {"-a-q"}, 2, "-a-q: one option per word (-q must be a word of its own)"},
        {"unknown option inside a grouped word", {"-sx", "1"}, 0, "unknown option -x in -sx"},
        {"valued option in a group", {"-qs", "3"}, 1, "-qs: -sigma takes values and must be a word of its own"},
        {"group after a valued option", {"-sq", "3"}, 1, "-sq: -sigma takes values and must be a word of its own"},
        {"too many arguments", {"a.pgm", "b.pgm"}, 2, "too many arguments at b.pgm: at most 1"},
        {"refused value read as an argument", {"-t", "1", "x", "y"}, 2, "too many arguments at y: at most 1"},
        {"implication", {"-a", "in.pgm"}, 2, "-absolute needs -thresholds"},
        {"restriction without words", {"-m", "blur"}, 2,
         "the options break the rule if (m.ethod) {m.ethod[0] == \"gauss\" | m.ethod[0] == \"box\"}"},
        {"exclusion", {"-show", "-q"}, 2, "-show and -quiet cannot be given together"},
        {"exactly one", {"-show", "-Dx"}, 2, "give exactly one of -show and -D"},
        {"implied exclusion", {"-q", "-Dx"}, 2, "-quiet and -D cannot be given together"},
        {"long and hostile words are cut and cleaned", {"-s", long_word + "\x1b[2J"}, 2,
         "invalid value " + std::string(64, 'x') + "... for -sigma: not a number"},
        {"control characters", {"-s", "1\x1b[2J"}, 2, "invalid value 1?[2J for -sigma: not a number"},
        {"program mistake", {}, 7, "illegal restriction"},
    };
    // clang-format on
    for (bool explain : {false, true}) {
        SCOPED_TRACE(explain ? "with cl_explain" : "automatic words");
        auto outcomes = batch(cases, [&](const ReasonCase &c) { initAndExplain(c, explain); });
        for (size_t i = 0; i < std::size(cases); ++i) {
            const ReasonCase &c = cases[i];
            SCOPED_TRACE(c.label);
            std::string reason = c.reason;
            // Only this row breaks a rule that has a text of its own, so all the other reasons
            // must be the same in both rounds.
            if (explain && std::string(c.label) == "restriction without words") reason = "-method must be gauss or box";
            const bool refused = !reason.empty();
            // The reason is expected twice because cl_init leaves the same text for cl_reason()
            // and as the thread's last failure.
            EXPECT_EQ(outcomes[i].out, std::string(refused ? "1" : "0") + "|" + reason + "|" + reason);
            // What cl_init prints is unchanged: the usage text, or the module's message.
            if (std::string(c.label) == "program mistake")
                EXPECT_EQ(outcomes[i].err, "OPTLANG: illegal restriction\n");
            else
                EXPECT_EQ(outcomes[i].err, refused ? "usage prog\n" : "");
        }
    }
}

// A rule gets words only if it joins two plain option names in a known shape. Quotes, blanks and
// the dot are dropped, and the names keep the order in the rule: "~ ( b & a.lpha )" names -b
// first. "a => !b" reads as an exclusion. A rule with UNNAMED, "#" or a longer expression is
// quoted as written instead.
TEST(Reason, RestrictionShapesInWords) {
    const std::vector<cl_optdef> table = {{"a.lpha", 0, 0, nullptr, SEP},
                                          {"b", 0, 0, nullptr, SEP},
                                          {"ifx", 0, 0, nullptr, SEP},
                                          {nullptr, 0, 2, nullptr, SEP}};
    // The reason of a long restriction: its text cut after 64 characters.
    std::string long_rule = "a.lpha =>";
    // The blanks bring the text far beyond the 64 characters that are quoted, so the final b is
    // not shown.
    long_rule.append(2000, ' ').append("b");
    std::string long_reason = "the options break the rule a.lpha =>";
    // The visible part of the rule, "a.lpha =>", has 9 characters; 55 blanks bring it to 64, and
    // then the cut is marked.
    long_reason.append(55, ' ').append("...");
    const struct {
        std::string restriction;
        std::vector<std::string> words;
        std::string reason;
        // clang-format off
    } cases[] = {
        {"a.lpha => b", {"-a"}, "-alpha needs -b"},
        {"  'a.lpha'=>' b '  ", {"-a"}, "-alpha needs -b"},
        {"!(a.lpha && b)", {"-a", "-b"}, "-alpha and -b cannot be given together"},
        {"~ ( b & a.lpha )", {"-a", "-b"}, "-b and -alpha cannot be given together"},
        {"a.lpha => !b", {"-a", "-b"}, "-alpha and -b cannot be given together"},
        {"a.lpha ^ b", {}, "give exactly one of -alpha and -b"},
        {"a.lpha || b", {}, "give -alpha or -b"},
        {"'ifx' | b", {}, "give -ifx or -b"},
        {"UNNAMED => b", {"x"}, "the options break the rule UNNAMED => b"},
        {"a.lpha => b & b", {"-a"}, "the options break the rule a.lpha => b & b"},
        {"#UNNAMED != 1", {"x"}, "the options break the rule #UNNAMED != 1"},
        {long_rule, {"-a"}, long_reason},
    };
    // clang-format on
    auto outcomes = batch(cases, [&](const auto &c) {
        // Each case works on its own copy of the table, because cl_init is given write access to
        // it and all cases share one child.
        std::vector<cl_optdef> t = table;
        Words w(c.words);
        const char *const rules[] = {c.restriction.c_str(), nullptr};
        int rc = cl_init(w.argc(), w.argv.data(), nullptr, t.data(), rules, "", 0);
        std::printf("%d|%s", rc, cl_reason());
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].restriction);
        // Every row breaks its restriction, so the result is always 1 and only the reason differs.
        // The captured error text is shown on a mismatch to help find the cause.
        EXPECT_EQ(outcomes[i].out, "1|" + cases[i].reason) << outcomes[i].err;
    }
}

TEST(Reason, FaultsOfTheProgramAndRepeatedCalls) {
    // Four different situations run by index, each after a reset, so the last one really sees a
    // module in which cl_init has not been called.
    auto outcomes = inOneChild(4, true, [](size_t i) {
        std::vector<cl_optdef> table = {{"a", 0, 0, nullptr, SEP}, {nullptr, 0, 1, nullptr, SEP}};
        std::vector<cl_optdef> duplicated = {
            {"a.b", 0, 0, nullptr, SEP}, {"ab", 0, 0, nullptr, SEP}, {nullptr, 0, 1, nullptr, SEP}};
        // The first restriction holds because -a is given, so the evaluation gets as far as the
        // unknown name. The reason counts from 1 and calls it restriction 2.
        const char *const broken[] = {"a", "zz", nullptr};
        Words w({"-a"});
        int rc = 0;
        if (i == 0) rc = cl_init(w.argc(), w.argv.data(), nullptr, table.data(), broken, nullptr, 0);
        if (i == 1) rc = cl_init(w.argc(), w.argv.data(), nullptr, duplicated.data(), nullptr, nullptr, 0);
        if (i == 2) {
            cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0);
            // Printed between the two calls to show that a successful cl_init leaves no reason;
            // the expected text therefore starts with "|".
            std::printf("%s|", cl_reason());
            rc = cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0);
        }
        // No call is made here, so rc keeps its 0 and the reason must be empty rather than
        // undefined.
        if (i == 3) std::printf("before any call:");
        std::printf("%d|%s", rc, cl_reason());
    });
    EXPECT_EQ(outcomes[0].out, "1|restriction 2 of the program cannot be evaluated: zz");
    EXPECT_EQ(outcomes[0].err, "");
    EXPECT_EQ(outcomes[1].out, "1|option -ab duplicated in initializer");
    EXPECT_EQ(outcomes[2].out, "|1|cl_init() called more than once");
    EXPECT_EQ(outcomes[3].out, "before any call:0|");
}

// ---------------------------------------------------------------------------
// Access routines

TEST(Access, NamesAndMessages) {
    Outcome r = inChild([] {
        std::vector<cl_optdef> table = {{"v.erbose", 0, 0, nullptr, SEP},
                                        {"q", 0, 0, nullptr, SEP},
                                        {"n", 1, 3, nullptr, SEP},
                                        {nullptr, 0, 2, nullptr, SEP}};
        // The abbreviation shows that the lookups below go by the declared name, not by what was
        // typed.
        Words w({"-verb", "-n", "x", "y"});
        if (cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0)) return;
        // Braced lists evaluate left to right, so the messages come in this order.
        const int given[] = {cl_opt("v.erbose"), cl_opt("verbose"), cl_opt("UNNAMED"), cl_opt("q"), cl_opt(nullptr)};
        // A flag that was given counts 0, an option not given counts -1, and an unknown name also
        // gives -1 but with a message. Bare arguments that are absent count 0 rather than -1.
        const int counts[] = {cl_numarg("v.erbose"), cl_numarg("q"), cl_numarg("n"), cl_numarg(nullptr),
                              cl_numarg("zz")};
        // Asking for a value beyond those held, as with n and 3, returns null without a message.
        // For zz with number 0 the number is reported and not the name, so the number is checked
        // first.
        const char *values[] = {cl_arg("n", 1),        cl_arg("n", 2),  cl_arg("n", 3),
                                cl_arg("v.erbose", 1), cl_arg("q", 1),  cl_arg(nullptr, 1),
                                cl_arg("zz", 1),       cl_arg("zz", 0), cl_arg(nullptr, -3)};
        for (int g : given) std::printf("%d ", g);
        for (int c : counts) std::printf("%d ", c);
        // Null values are printed as "-", because passing a null pointer to %s is undefined.
        for (const char *v : values) std::printf("%s ", v ? v : "-");
    });
    // Access by name needs the declared spelling with its dot, so "verbose" is refused. UNNAMED
    // works only inside restrictions; here bare arguments are asked for with null.
    EXPECT_EQ(r.out, "1 0 0 0 0 0 -1 2 0 -1 x y - - - - - - - ");
    EXPECT_EQ(r.err,
              "OPTLANG: bad option name passed to CL_OPT()\n"
              "OPTLANG: bad option name passed to CL_OPT()\n"
              "OPTLANG: CL_NUMARG() passed illegal option name [zz]\n"
              "OPTLANG: CL_ARG() passed illegal option name [zz]\n"
              "OPTLANG: CL_ARG() passed bad number argument [0]\n"
              "OPTLANG: CL_ARG() passed bad number argument [-3]\n");
}

TEST(Access, WithoutASuccessfulInitNoOptionExists) {
    for (bool failedInit : {false, true}) {
        SCOPED_TRACE(failedInit);
        Outcome r = inChild([&] {
            std::vector<cl_optdef> table = {{"a", 0, 0, nullptr, SEP}, {nullptr, 0, 1, nullptr, SEP}};
            Words w({"x", "-a", "-z"});
            // The scan meets "x" and "-a" before it fails at the unknown "-z". The answers below
            // must not show anything of that partial result.
            if (failedInit) cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, "", 0);
            // The error flag has to come last in the list, so that it is read after the evaluation
            // it describes.
            const int answers[] = {cl_opt("a"),
                                   cl_opt(nullptr),
                                   cl_numarg("a"),
                                   cl_numarg(nullptr),
                                   cl_arg("a", 1) != nullptr,
                                   cl_arg(nullptr, 1) != nullptr,
                                   cl_leadnum(),
                                   cl_depend_eval("UNNAMED", 0),
                                   optlangTestingEvalError() != 0};
            for (int a : answers) std::printf("%d ", a);
        });
        // The same answers are expected with no call and with a failed one. The evaluation yields
        // 0 with the flag set, and the leading number is -1.
        EXPECT_EQ(r.out, "0 0 -1 0 0 0 -1 0 1 ");
        EXPECT_EQ(r.err,
                  "OPTLANG: bad option name passed to CL_OPT()\n"
                  "OPTLANG: CL_NUMARG() passed illegal option name [a]\n"
                  "OPTLANG: CL_ARG() passed illegal option name [a]\n");
    }
}

// ---------------------------------------------------------------------------
// Value checks and argstring (no module state)

TEST(ValueChecks, IntegersAndReals) {
    // A leading "_" stands for a minus sign and is replaced in the text; after a blank it is
    // refused. cl_int takes decimal numbers in the signed 64-bit range, so 9223372036854775808 is
    // refused but accepted with a minus. cl_real refuses overflow such as 1e999, yet accepts
    // 1e-999, which is too small to represent. cl_notype accepts everything and leaves "_5" alone.
    const struct {
        char *(*check)(char *, int);
        const char *text;
        const char *stored;  // null: rejected
        // clang-format off
    } cases[] = {
        {cl_int, "12", "12"},       {cl_int, " 12", " 12"},     {cl_int, "12 ", "12 "},
        {cl_int, "_12", "-12"},     {cl_int, "+5", "+5"},       {cl_int, "12x", nullptr},
        {cl_int, "1.5", nullptr},   {cl_int, "", nullptr},      {cl_int, "_", nullptr},
        {cl_int, "0x10", nullptr},  {cl_int, " _1", nullptr},   {cl_int, "- 1", nullptr},
        {cl_int, "9223372036854775807", "9223372036854775807"},
        {cl_int, "_9223372036854775808", "-9223372036854775808"},
        {cl_int, "9223372036854775808", nullptr},
        {cl_int, "99999999999999999999999", nullptr},
        {cl_real, "1.5", "1.5"},    {cl_real, "_2e3", "-2e3"},  {cl_real, "7 ", "7 "},
        {cl_real, "1.5.2", nullptr}, {cl_real, "", nullptr},    {cl_real, "abc", nullptr},
        {cl_real, "1e", nullptr},   {cl_real, "1e999", nullptr}, {cl_real, "_1e999", nullptr},
        {cl_real, "1e-999", "1e-999"},
        {cl_notype, "_5", "_5"},    {cl_notype, "", ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The checks may write to their text, so they are given a private copy instead of the
        // literal.
        std::string buffer = c.text;
        char *result = c.check(buffer.data(), 1);
        if (!c.stored) {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        // An accepted text is returned as the same pointer, which means that the check edits in
        // place and allocates nothing for the caller to free.
        EXPECT_EQ(result, buffer.data());
        EXPECT_STREQ(buffer.c_str(), c.stored);
    }
}

// Regression: the value checks and the character classes followed the
// program's locale, so under a German locale (decimal comma) "-s 1.5" was
// refused.  Options now read the same whatever locale the program sets.
TEST(ValueChecks, ReadAsInTheCLocaleWhateverTheProgramsLocale) {
    // The setting can fail where the locale is not installed; running on would then test the C
    // locale and prove nothing.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
    const struct {
        char *(*check)(char *, int);
        const char *text;
        bool accepted;
        // clang-format off
    } cases[] = {
        {cl_real, "1.5", true},  {cl_real, "_2.5e3 ", true}, {cl_real, "\t0.25\n", true},
        {cl_real, "1,5", false}, {cl_int, "\v12\f", true},   {cl_int, "1,5", false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string word = c.text;
        // Only acceptance is checked: "1.5" must pass and "1,5" must not, although the locale set
        // above writes a decimal comma. The tabs, line feeds and form feeds around the numbers
        // must still count as blanks.
        EXPECT_EQ(c.check(word.data(), 1) != nullptr, c.accepted);
    }
    // The locale belongs to the whole process, and this test runs in the parent, so it has to be
    // restored for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

TEST(ArgString, JoinsWithTrailingBlanks) {
    char a[] = "a", bc[] = "bc", empty[] = "";
    // The count, not the null, says where the list ends. With a count of 4 the null entry is read
    // as an empty text.
    char *texts[] = {a, bc, empty, nullptr};
    const struct {
        int count;
        // Every entry is followed by one blank, the last and the empty ones too, so count 3 gives
        // "a ", "bc " and " ". A count of 0 or less gives an empty string.
        const char *joined;
    } cases[] = {{2, "a bc "}, {3, "a bc  "}, {4, "a bc   "}, {1, "a "}, {0, ""}, {-1, ""}};
    for (const auto &c : cases) {
        char *s = argstring(c.count, texts);
        EXPECT_STREQ(s, c.joined);
        // The result is allocated for the caller on each call, even when it is empty.
        free(s);
    }
    // A null array gives an empty string as well, whatever the count says.
    char *s = argstring(3, nullptr);
    EXPECT_STREQ(s, "");
    free(s);
}

// ---------------------------------------------------------------------------
// Allocation failure and the testing reset

TEST(OutOfMemory, EveryAllocationOfInitEndsTheProcessWithAMessage) {
    // Touches every kind of allocation: name copies, the table, value arrays
    // and their growth, value copies, texts of an evaluation, loop variables.
    auto runWithBudget = [](long budget) {
        return inChild([budget] {
            std::vector<cl_optdef> table = {
                {"n", 0, 8, nullptr, SEP}, {"f", 0, 0, nullptr, SEP}, {nullptr, 0, 8, nullptr, SEP}};
            Words w({"-n", "a", "b", "c", "d", "e", "-f", "w"});
            // The first rule joins a text and inserts it among the bare arguments, the second
            // takes a loop variable, so allocations made while evaluating are covered along with
            // those of the scan.
            const char *const rules[] = {"@UNNAMED[n[0] . \"!\":0] != \"\"", "for (n:_i) {1}", nullptr};
            // Set only after the table and words are built, just before the call under test. The
            // budget is the number of allocations that still succeed, so 0 makes the first one
            // fail.
            optlangTestingFailAllocations(budget);
            std::printf("%d", cl_init(w.argc(), w.argv.data(), nullptr, table.data(), rules, nullptr, 0));
        });
    };
    int failures = 0;
    // Each round lets one more allocation succeed, so the failure moves through cl_init step by
    // step until the call completes with status 0.
    for (long budget = 0;; ++budget) {
        SCOPED_TRACE(budget);
        Outcome r = runWithBudget(budget);
        if (r.status == 0) {
            EXPECT_EQ(r.out, "0");
            break;
        }
        ++failures;
        EXPECT_EQ(r.status, EXIT_FAILURE);
        EXPECT_EQ(r.err, "OPTLANG: malloc returned NULL\n\n");
        // Ends the loop if cl_init never succeeds, since the loop has no other upper limit.
        ASSERT_LT(budget, 100);
    }
    // Fewer failures would mean that some kinds of allocation no longer pass through the counting
    // hook, and then the loop would end early without testing them.
    EXPECT_GE(failures, 19);
}

TEST(OutOfMemory, ArgStringAbortsWithAnAssertionReport) {
    Outcome r = inChild([] {
        char word[] = "x";
        char *texts[] = {word};
        // With nothing left in the budget, the single allocation of argstring() fails. Unlike
        // cl_init, it aborts instead of exiting with a code.
        optlangTestingFailAllocations(0);
        argstring(1, texts);
    });
    EXPECT_EQ(r.status, 128 + SIGABRT);
    // "<source file>:<line>: failed assertion `<condition>'"
    const std::string file = "args/optlang.cpp:";
    const std::string tail = ": failed assertion `(str = (char *) malloc((len+1)*sizeof(char))) != NULL'\n";
    // The file is searched for rather than expected at the start, because the path before it
    // depends on how the module was built.
    size_t at = r.err.find(file);
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t digits = at + file.size();
    // Skips the line number, which may change with any edit of the module; the check below only
    // asks for at least one digit.
    size_t end = r.err.find_first_not_of("0123456789", digits);
    EXPECT_GT(end, digits);
    EXPECT_EQ(r.err.substr(end), tail);
    // The first newline must also be the last character, so nothing but the one line was printed.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

TEST(TestingReset, InitAndVariablesStartAfresh) {
    Outcome r = inChild([] {
        // Three rounds show that a reset can be repeated and that nothing builds up from one round
        // to the next.
        for (int round = 0; round < 3; ++round) {
            std::vector<cl_optdef> table = kRestrictTable;
            Words w(kRestrictWords);
            int rc = cl_init(w.argc(), w.argv.data(), nullptr, table.data(), nullptr, nullptr, 0);
            // Counts the loops that succeed until the variables run out. It must reach 200 in each
            // round; a reset that kept used variables would give 0 in the second.
            int loops = 0;
            while (cl_depend_eval("for (m:_i) {1}", 0) == 1) ++loops;
            std::printf("%d %d %s|", rc, loops, dumpOptions(kRestrictTable).c_str());
            optlangTestingReset();
        }
        // The last round ended with a reset, so the bare arguments are gone and this gives 0.
        std::printf("%d", cl_opt(nullptr));
    });
    // The two blanks after 200 are right: one comes from the format and one starts the dump.
    EXPECT_EQ(r.out,
              "0 200  a n[v1] m[p,q,r] x.y iffy *[w1,w2]|0 200  a n[v1] m[p,q,r] x.y iffy *[w1,w2]|"
              "0 200  a n[v1] m[p,q,r] x.y iffy *[w1,w2]|0");
    EXPECT_EQ(r.err, "");
}

}  // namespace

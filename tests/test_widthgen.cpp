// Tests of the box-width table generator, run as the built program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/files.h"

namespace {

using greytest::Outcome;
using greytest::slurp;

// Runs widthgen with `args`; standard output goes to `out_path` when given.  `address_limit`
// bounds the child's address space (0: no bound).
Outcome widthgen(std::vector<std::string> args, const char *out_path = nullptr, rlim_t address_limit = 0) {
    // The program's path goes in front as the first element; callers list only the real arguments.
    args.insert(args.begin(), WIDTHGEN_PATH);
    greytest::ChildOptions options;
    options.address_limit = address_limit;
    if (out_path)
        options.before_exec = [out_path] {
            // Replaces descriptor 1, so the program writes to the file without knowing about it.
            // On failure _exit leaves at once, without running exit handlers or flushing stdio
            // buffers inherited from the test process.
            int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || dup2(out, 1) < 0) _exit(127);
        };
    return greytest::run_program(args, options);
}

// A final newline does not add an empty last line, but blank lines within the text are kept:
// "a\n\n" gives "a" and "". The line totals checked below rely on this.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// One parsed table line: the achieved sigma, the four box widths and, from the trailing comment,
// the sigma the row was made for.
struct Row {
    double sigma;
    int w[4];
    double grid;
};

std::vector<Row> rows_of(const std::string &text) {
    std::vector<Row> rows;
    for (const auto &line : lines_of(text)) {
        Row r;
        // Only lines that convert all six numbers count, which drops the header and footer. A
        // malformed row vanishes silently too, so callers must check the number of rows.
        if (std::sscanf(line.c_str(), "  {%lf, {%d, %d, %d, %d}},\t/* sigma = %lf */", &r.sigma, &r.w[0], &r.w[1],
                        &r.w[2], &r.w[3], &r.grid) == 6)
            rows.push_back(r);
    }
    return rows;
}

// Compared with the whole of standard error, so both newlines matter.
const std::string kUsage = "Usage: widthgen scale-factor max-sigma\n\n";

}  // namespace

// Runs the generator once for the suite and shares the outcome. The tests only read it, so their
// order does not matter.
class WidthgenTable : public testing::Test {
protected:
    // Scale 25 and maximum sigma 50 give 25 * 50 + 1 = 1251 rows, at sigma 0, 0.04 and so on up to
    // 50. The expected texts and row numbers below depend on these two arguments.
    static void SetUpTestSuite() { run_ = new Outcome(widthgen({"25", "50"})); }
    static void TearDownTestSuite() { delete run_; }
    static Outcome *run_;
};
Outcome *WidthgenTable::run_ = nullptr;

TEST_F(WidthgenTable, PrintsTheHeaderTheRowsAndTheFooter) {
    const Outcome &r = *run_;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head =
        "#define MXPASS  4\n#define SCALE   25.000000\n#define MXSIGMA 50.000000\n#define MXWIDTH 100\n\n"
        "\ntypedef struct {float sigma; unsigned char wlst[MXPASS];} PARAMS;\n\n"
        "static PARAMS params[1251] = {\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    const std::string tail = "};\n\n/* mxerr =  12.893% */\n\nstatic int nparams = 1251;\n\n\n";
    // Without this check a short output would make the subtraction below wrap around, and substr
    // would throw instead of reporting a failure.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // Nine header lines, the rows, and seven footer lines, of which four are blank.
    EXPECT_EQ(lines_of(r.out).size(), 9u + 1251u + 7u);
    EXPECT_EQ(rows_of(r.out).size(), 1251u);
}

TEST_F(WidthgenTable, TellingRowsReadExactly) {
    const auto lines = lines_of(run_->out);
    ASSERT_GT(lines.size(), 9u + 1250u);
    struct Case {
        // Row number from 0; dividing it by 25 gives the sigma in the comment, so row 250 stands
        // for 10.000.
        int row;
        const char *text;
        // clang-format off
    } cases[] = {
        {0, "  {   0.7071067812, {  2,   2,   1,   1}},\t/* sigma =   0.000 */"},
        {1, "  {   0.7071067812, {  2,   2,   1,   1}},\t/* sigma =   0.040 */"},
        {19, "  {   0.7071067812, {  2,   2,   1,   1}},\t/* sigma =   0.760 */"},
        {20, "  {   0.8164965809, {  3,   1,   1,   1}},\t/* sigma =   0.800 */"},
        {24, "  {   1.0801234497, {  3,   2,   2,   1}},\t/* sigma =   0.960 */"},
        {32, "  {   1.4142135624, {  3,   3,   3,   1}},\t/* sigma =   1.280 */"},
        {50, "  {   1.9578900207, {  6,   3,   2,   1}},\t/* sigma =   2.000 */"},
        {100, "  {   4.0000000000, { 11,   7,   5,   1}},\t/* sigma =   4.000 */"},
        // Two lists reach this row with the same spread in exact arithmetic (sum 53, sum of
        // squares 997); the one found first, 24 15 14, must keep it.
        {228, "  {   9.1012819610, { 24,  15,  14,   1}},\t/* sigma =   9.120 */"},
        {250, "  {   9.9916631915, { 24,  20,  15,   1}},\t/* sigma =  10.000 */"},
        {500, "  {  19.9833263831, { 39,  35,  33,  31}},\t/* sigma =  20.000 */"},
        {1000, "  {  39.9812456034, { 79,  68,  65,  64}},\t/* sigma =  40.000 */"},
        {1250, "  {  49.9816633043, { 92,  87,  85,  82}},\t/* sigma =  50.000 */"},
    };
    // clang-format on
    for (const Case &c : cases) EXPECT_EQ(lines[9 + c.row], c.text) << "row " << c.row;
}

// Properties every row must have for the box filter: the achieved sigma is the boxes' own, the
// widths are non-increasing, at least one makes a pass, the even ones pair up, short lists only
// for small sigmas, and the comment is the grid sigma.
TEST_F(WidthgenTable, EveryRowIsAUsableBoxList) {
    const auto rows = rows_of(run_->out);
    // Rows are matched to sigmas by position, so one lost in parsing would shift all that follow;
    // hence the count is asserted first.
    ASSERT_EQ(rows.size(), 1251u);
    for (size_t j = 0; j < rows.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "row " << j);
        const Row &r = rows[j];
        double variance = 0.0;
        int passes = 0, evens = 0;
        for (int k = 0; k < 4; ++k) {
            if (k > 0) {
                EXPECT_LE(r.w[k], r.w[k - 1]);
            }
            EXPECT_GE(r.w[k], 1);
            // A box of width w has variance (w * w - 1) / 12, and the variances of successive
            // boxes add. Widths 3, 1, 1, 1 give 8 / 12, whose root is 0.8165, the sigma of row 20.
            // A width of 1 adds nothing.
            variance += (double)(r.w[k] * r.w[k] - 1) / 12.0;
            // Width 1 leaves the signal as it is, so it counts neither as a pass nor as an even
            // box.
            if (r.w[k] >= 2) ++passes, evens += r.w[k] % 2 == 0;
        }
        EXPECT_GE(passes, 1);
        // An even box has no centre pixel and shifts the result by half a pixel; an even number of
        // them can cancel out.
        EXPECT_EQ(evens % 2, 0);
        if (passes <= 2) {
            EXPECT_TRUE(r.sigma > 0.2 && r.sigma < 0.9);
        }
        // The table holds ten decimals, so both sides are rounded to that many and compared as
        // text; the full double from sqrt would not equal the parsed value.
        char sigma_text[32], want[32];
        std::snprintf(sigma_text, sizeof sigma_text, "%.10f", r.sigma);
        std::snprintf(want, sizeof want, "%.10f", std::sqrt(variance));
        EXPECT_STREQ(sigma_text, want);
        std::snprintf(sigma_text, sizeof sigma_text, "%.3f", r.grid);
        // The division is done in float before widening, and the result is compared at the three
        // decimals of the row's comment.
        std::snprintf(want, sizeof want, "%.3f", (double)((float)j / 25.0f));
        EXPECT_STREQ(sigma_text, want);
    }
}

TEST_F(WidthgenTable, IsTheTableCompiledIntoTheLibrary) {
    // The build's header must come from the same two arguments as the run above. Changing them in
    // one place only makes this comparison fail.
    EXPECT_EQ(run_->out, slurp(GREYLIB_BINARY_DIR "/generated/flatblur_widths.h"));
}

TEST(Widthgen, WrongArgumentCountPrintsTheUsage) {
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"25"}, {"25", "50", "1"}}) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments");
        Outcome r = widthgen(args);
        ASSERT_TRUE(r.exited);
        // An exit status keeps only its low eight bits, so 255 is also how -1 arrives.
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
    }
}

TEST(Widthgen, RefusesArgumentsThatWouldGiveAWrongTable) {
    struct Case {
        // Only a fragment of the message is compared, enough to tell which check refused the
        // arguments while leaving the rest of the wording free.
        const char *scale, *max_sigma, *message_part;
        // clang-format off
    } cases[] = {
        {"25", "127.75", "below 127.75"},  // MXWIDTH 256 no longer fits a byte
        {"1", "200", "below 127.75"},
        {"1", "1e30", "below 127.75"},
        {"25", "-1", "no rows"},
        {"-25", "50", "no rows"},
        {"0", "-1e30", "too large"},       // MXWIDTH beyond an int
        {"1e9", "100", "too large"},       // more rows than an int counts
        {"3e38", "100", "too large"},      // the float product overflows
        {"nan", "50", "finite"},
        {"25", "inf", "finite"},
        {"1e40", "50", "finite"},          // beyond float range
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << " " << c.max_sigma);
        Outcome r = widthgen({c.scale, c.max_sigma});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 255);
        // A refusal must come before any printing, so that no partial table is left on standard
        // output.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
    }
}

TEST(Widthgen, LargestMaximumSigmaStillWorks) {
    // Twice 127.7 is 255.4, which gives a width limit of 255, the largest value an unsigned char
    // holds. Scale 2 times 127.7 also comes to 255, plus the row for sigma 0 makes 256 rows.
    Outcome r = widthgen({"2", "127.7"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("#define MXWIDTH 255\n"), std::string::npos);
    EXPECT_EQ(rows_of(r.out).size(), 256u);
}

TEST(Widthgen, SmallTablesAndNonNumbers) {
    Outcome r = widthgen({"4", "2"});  // N = 9, MXWIDTH 4
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    auto rows = rows_of(r.out);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_NE(r.out.find("static int nparams = 9;"), std::string::npos);
    // Row 8 at scale 4 is 8 / 4 = 2, the maximum sigma itself. The value is exact in binary, so
    // plain equality is enough.
    EXPECT_EQ(rows[8].grid, 2.0);

    // Text that is no number reads as 0: scale 0 gives a single row.
    Outcome zero = widthgen({"scale", "2"});
    ASSERT_TRUE(zero.exited);
    EXPECT_EQ(zero.status, 0);
    EXPECT_NE(zero.out.find("#define SCALE   0.000000\n"), std::string::npos);
    // The row count is scale times maximum sigma plus one, here 0 * 2 + 1.
    EXPECT_NE(zero.out.find("static PARAMS params[1] = {"), std::string::npos);
}

TEST(Widthgen, EmptySearchIsTheFillAssertion) {
    // max-sigma 0.5 allows only width 1: no list makes a pass, so no row is ever filled.
    Outcome r = widthgen({"25", "0.5"});
    // When exited is false, status holds the number of the signal that ended the program and not
    // an exit code.
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGABRT);
    // The text includes the assertion's position in the generator's source, so adding or removing
    // lines above it there means updating this string.
    EXPECT_EQ(r.err, "widthgen:159: failed assertion `0'\n");
}

TEST(Widthgen, UnallocatableTableIsTheAllocationAssertion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes need more address space than the bound allows";
#else
    // 20000000 * 100 + 1 rows still fit an int, so the argument checks pass and the allocation is
    // what fails. The bound of 256 MiB makes that happen whatever memory the machine has.
    Outcome r = widthgen({"20000000", "100"}, nullptr, rlim_t{256} << 20);  // 2e9 rows, 32 GB
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGABRT);
    EXPECT_EQ(r.err, "widthgen:188: failed assertion `params != (PARAMS *) NULL'\n");
#endif
}

TEST(Widthgen, WriteFailureIsNotSuccess) {
    // /dev/full opens normally but fails each write as if the disk were full. Buffered output may
    // report this only when flushed, so the program has to look at the outcome of its writes
    // before it exits.
    Outcome r = widthgen({"25", "50"}, "/dev/full");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos);
}

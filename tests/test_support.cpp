// Tests of the shared test fixtures: child processes, files and folders, in-memory streams, random images, reports.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/panic.h"
#include "support/child.h"
#include "support/files.h"
#include "support/images.h"
#include "support/panics.h"

namespace fs = std::filesystem;
using namespace greytest;

namespace {

// Runs function bodies in child processes and compares the collected outcome with a table. The
// cases cover a normal exit, silence, death by a signal, and one mebibyte of output.
TEST(Child, FunctionsReportExitSignalAndOutput) {
    struct Case {
        const char *label;
        std::function<int()> body;
        // Read together with `exited`: the exit code when that is true (3 in the first row), the
        // signal number when it is false (SIGTERM in the third).
        bool exited;
        int status;
        std::string out, err;
    };
    // clang-format off
    const Case cases[] = {
        {"exit status and both streams", [] { std::printf("to out"); std::fprintf(stderr, "to err"); return 3; },
         true, 3, "to out", "to err"},
        {"silent success", [] { return 0; }, true, 0, "", ""},
        {"ended by a signal", [] { std::printf("before"); std::fflush(stdout); raise(SIGTERM); return 0; }, false,
         SIGTERM, "before", ""},
        // Far more than a pipe holds: the runner must read while the child writes.
        {"output beyond a pipe's capacity", [] { std::fwrite(std::string(1 << 20, 'x').data(), 1, 1 << 20, stdout); return 0; },
         true, 0, std::string(1 << 20, 'x'), ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome r = run_child(c.body);
        EXPECT_EQ(r.exited, c.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The three options act on the child alone: where its standard input comes from, how large a file
// it may write, and a hook that changes its environment.
TEST(Child, SurroundingsApplyInTheChild) {
    TempDir dir("support");
    put(dir / "input", "from a file");
    ChildOptions options;
    options.stdin_path = (dir / "input").string();
    // Four bytes are fewer than the nine the body writes, so that write has to fail. The body must
    // still reach its return, so the limit has to show up as a write error and not as a fatal
    // signal.
    options.file_size_limit = 4;
    options.before_exec = [] { setenv("GREYTEST_MARK", "set", 1); };
    Outcome r = run_child(
        [&] {
            char line[64] = {0};
            if (!std::fgets(line, sizeof line, stdin)) return 1;
            FILE *f = std::fopen((dir / "limited").c_str(), "wb");
            // stdio buffers the nine bytes, so fwrite may report success and the limit appear only
            // at the flush. Both results are therefore checked, and a failed open counts as too
            // big as well.
            const bool too_big = !f || std::fwrite("123456789", 1, 9, f) != 9 || std::fflush(f) != 0;
            if (f) std::fclose(f);
            std::printf("%s|%s|%d", line, std::getenv("GREYTEST_MARK"), too_big);
            return 0;
        },
        options);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    // The final 1 is `too_big` printed as a number. These 17 characters arrive in spite of the
    // 4-byte limit, so captured output is not subject to it.
    EXPECT_EQ(r.out, "from a file|set|1");
    // The hook ran in the child, so the variable must not leak into the test process. This relies
    // on the tests being started without GREYTEST_MARK set.
    EXPECT_EQ(std::getenv("GREYTEST_MARK"), nullptr);
}

TEST(Child, ProgramsTimeoutsAndUnstartablePrograms) {
    // With `sh -c`, the words after the script become $0 and $1, which is why the output is "a b".
    Outcome echo = run_program({"/bin/sh", "-c", "echo \"$0 $1\"; echo oops >&2; exit 4", "a", "b"});
    EXPECT_TRUE(echo.exited);
    EXPECT_EQ(echo.status, 4);
    EXPECT_EQ(echo.out, "a b\n");
    EXPECT_EQ(echo.err, "oops\n");

    Outcome missing = run_program({"/nonexistent/program"});
    EXPECT_TRUE(missing.exited);
    // A program that cannot be started looks like a normal exit with 127, the status shells use
    // for a command not found. Callers see no separate kind of error.
    EXPECT_EQ(missing.status, 127);

    ChildOptions quick;
    // One second against a 30-second sleep: the timeout must end the child with SIGKILL, so
    // `exited` is false and `status` holds the signal.
    quick.timeout_seconds = 1;
    Outcome hung = run_program({"/bin/sleep", "30"}, quick);
    EXPECT_TRUE(hung.timed_out);
    EXPECT_FALSE(hung.exited);
    EXPECT_EQ(hung.status, SIGKILL);

    // A child dropped unfinished is killed and reaped, not left running.
    pid_t pid;
    {
        Child child = start_program({"/bin/sleep", "30"});
        pid = child.pid();
        // A pid of 0 or below would make the later kill() address a process group instead of this
        // one child.
        ASSERT_GT(pid, 0);
    }
    // Signal 0 sends nothing and just asks whether the pid exists. A killed but unreaped child
    // would still be found, so -1 proves the reaping too.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(kill(dead_pid(), 0), -1);
}

TEST(Files, WholeFilesFoldersAndStreams) {
    fs::path kept;
    {
        TempDir dir("support");
        kept = dir.path();
        EXPECT_TRUE(entries(dir.path()).empty());
        // The explicit length keeps the NUL inside the data; built from the bare literal, the
        // string would stop after "a".
        const std::string bytes("a\0b\n", 4);
        put(dir / "one", bytes);
        put(dir / "two", "");
        EXPECT_EQ(slurp(dir / "one"), bytes);
        // A missing file reads as empty, just like the empty file "two". Tests that must tell them
        // apart need the folder listing.
        EXPECT_EQ(slurp(dir / "absent"), "");
        EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"one", "two"}));
        EXPECT_EQ(contents(dir.path()), (std::map<std::string, std::string>{{"one", bytes}, {"two", ""}}));
        // The folder is named after the test and emptied when made again.
        EXPECT_NE(kept.filename().string().find("WholeFilesFoldersAndStreams"), std::string::npos);
        EXPECT_TRUE(entries(fresh_test_dir("support")).empty());
    }
    // The TempDir has gone out of scope and must have taken its folder along; `kept` is a copy of
    // the path made for this check.
    EXPECT_FALSE(fs::exists(kept));

    struct Case {
        const char *label;
        std::string bytes;
    } cases[] = {{"empty", ""}, {"one byte", "x"}, {"with NULs", std::string("\0\1\0", 3)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        OwnedFile real = file_with(c.bytes);
        ASSERT_TRUE(real);
        EXPECT_EQ(contents(real.get()), c.bytes);
        MemoryFile memory(c.bytes);
        ASSERT_NE(memory.get(), nullptr);
        EXPECT_EQ(contents(memory.get()), c.bytes);
        // Reading the contents leaves the stream at its end, with no stray byte such as a
        // terminating NUL after the data.
        EXPECT_EQ(std::fgetc(memory.get()), EOF);
    }
}

TEST(Images, RandomImagesAreSeededAndFillEveryElement) {
    struct Case {
        const char *label;
        int type, width, height;
    } cases[] = {{"grey", IMAGE_GRAY, 7, 5},
                 {"colour", IMAGE_COLOR, 3, 4},
                 {"float", IMAGE_FLOAT, 6, 1},
                 {"float colour", IMAGE_FLOAT_COLOR, 2, 3},
                 {"long", IMAGE_LONG, 1, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Seed 5 twice must give identical pixels, and seed 6 different ones. The last two
        // arguments are the x and y base checked below.
        AnyOwned a = random_image(c.type, c.width, c.height, 5, -2, 3),
                 b = random_image(c.type, c.width, c.height, 5, -2, 3),
                 other = random_image(c.type, c.width, c.height, 6, -2, 3);
        ASSERT_TRUE(a && b && other);
        EXPECT_EQ(imHeader(a.get())->xbase, -2);
        EXPECT_EQ(imHeader(a.get())->ybase, 3);
        const size_t bytes = imPixelCount(a.get()) * imPixelBytes(c.type);
        EXPECT_EQ(std::memcmp(imPixels(a.get()), imPixels(b.get()), bytes), 0);
        EXPECT_NE(std::memcmp(imPixels(a.get()), imPixels(other.get()), bytes), 0);
        if (c.type == IMAGE_FLOAT || c.type == IMAGE_FLOAT_COLOR) {
            const float *p = static_cast<const float *>(imPixels(a.get()));
            // Steps over floats rather than pixels, so the channels of a float colour image are
            // checked one by one. The range is half open: -100 is allowed, 300 is not.
            for (size_t k = 0; k < bytes / sizeof(float); ++k) {
                EXPECT_GE(p[k], -100.0f);
                EXPECT_LT(p[k], 300.0f);
            }
        } else {
            // The last element is drawn too, not left at zero.
            const unsigned char *p = static_cast<const unsigned char *>(imPixels(a.get()));
            size_t nonzero = 0;
            // Looks at the bytes of the last pixel alone. A grey pixel is a single byte, so this
            // rests on seed 5 not drawing 0 there; another seed or size could change that.
            for (size_t k = bytes - imPixelBytes(c.type); k < bytes; ++k) nonzero += p[k] != 0;
            EXPECT_GT(nonzero, 0u);
        }
    }
    auto f = greylib::newImage<FloatImage>(4, 3);
    fill_uniform(f.get(), 9, 2.0f, 2.5f);
    for (int k = 0; k < 12; ++k) {
        EXPECT_GE(greylib::pixels(f.get())[k], 2.0f);
        EXPECT_LT(greylib::pixels(f.get())[k], 2.5f);
    }
}

TEST(Panics, RecorderTakesReportsUntilItGoes) {
    {
        PanicRecorder outer;
        // The arguments are kind, message, module, line, file and the fatal flag, as the checks on
        // `got[0]` show. With the flag at 0 the call returns.
        _panic("Warning", "first", "Id", 3, "one", 0);
        {
            PanicRecorder inner;
            _panic("Warning", "second", "Id", 4, "two", 0);
            // While both recorders exist the inner one takes the report. The outer one later holds
            // "first" and "third" but not "second".
            ASSERT_EQ(inner.count(), 1u);
            EXPECT_EQ(inner.reports()[0].message, "second");
        }
        _panic("Warning", "third", "Id", 5, "three", 0);
        std::vector<PanicReport> got = outer.reports();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].kind, "Warning");
        EXPECT_EQ(got[0].message, "first");
        EXPECT_EQ(got[0].module, "Id");
        EXPECT_EQ(got[0].file, "one");
        EXPECT_EQ(got[0].line, 3);
        EXPECT_EQ(got[0].fatal, 0);
        EXPECT_EQ(got[1].message, "third");
        outer.clear();
        EXPECT_EQ(outer.count(), 0u);
    }
    // Gone: the default reporter prints again.
    Outcome r = run_child([] {
        // Runs in a child so that the text the default reporter writes to stderr can be captured
        // and searched.
        _panic("Warning", "printed", "Id", 1, "file", 0);
        return 0;
    });
    EXPECT_NE(r.err.find("Warning: printed"), std::string::npos) << r.err;
}

}  // namespace

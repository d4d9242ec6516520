// End-to-end tests of greyedges under hostile conditions: planted links, full disks, kills, pipes, odd texts and sizes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dynstr.h"
#include "core/image.h"
#include "io/imagefile.h"
#include "support/child.h"
#include "support/files.h"
#include "text/magic.h"

namespace fs = std::filesystem;

namespace {

using greytest::contents;
using greytest::entries;
using greytest::put;
using greytest::slurp;

// The header comments of an image file as the reader collects them.
std::string file_comments(const fs::path &path) {
    // Tries the type for bit marks first and the wide integer type when that read fails, so one
    // helper serves both edges.pbm and distance.pgm. The pixels are freed at once, since only the
    // comments matter. magicComment hands out the text gathered by the latest read, so no other
    // image may be loaded between the two calls.
    void *image = imLoadPath(IMAGE_BINARY, path.c_str());
    if (!image) image = imLoadPath(IMAGE_LONG, path.c_str());
    EXPECT_NE(image, nullptr) << path;
    imFree(image);
    DynStr text = magicComment();
    std::string comments = strGet(text);
    strFree(text);
    return comments;
}

// A binary 8-bit grey PGM with `comment` lines (each given without "#").
std::string pgm(int width, int height, const std::string &comment_lines, const std::function<int(int, int)> &grey) {
    // The comment lines go in verbatim between the magic and the size, so callers pass them with
    // their own "#" and closing newline. With a width or height of 0 the loops below add nothing
    // and the result is a header alone, such as "P5\n0 5\n255\n".
    std::string bytes = "P5\n" + comment_lines + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) bytes += static_cast<char>(grey(x, y));
    return bytes;
}

// Half-open bounds: x and y from 10 to 21 are inside, a square of 12 x 12 pixels well away from
// the border of the 32 x 32 test image.
bool in_square(int x, int y) { return x >= 10 && x < 22 && y >= 10 && y < 22; }

// The standard input of these tests: grey 200 inside the square on a ground of 40. The pixels do
// not depend on the comment lines, so runs with the same options can be compared whatever the
// header carries.
std::string square_pgm(const std::string &comment_lines = "") {
    return pgm(32, 32, comment_lines, [](int x, int y) { return in_square(x, y) ? 200 : 40; });
}

using Options = greytest::ChildOptions;
using Outcome = greytest::Outcome;

// Gives each test its own directory and runs the greyedges program in it as a child process.
// Inputs are written beside the output directory, not into it, so a listing of the output
// directory shows just what the program or the test put there. A test either calls run, or start
// and later finish when it has to act on the live process in between.
class GreyEdgesSafety : public ::testing::Test {
protected:
    // dir holds the inputs and helper files; out lies below it and is handed to the program as its
    // output directory. SetUp only names out, so a test that plants something there has to create
    // it first.
    fs::path dir, out;

    void SetUp() override {
        // Removing dir in TearDown takes out along with it, so one recursive removal covers a
        // test's files.
        dir = greytest::fresh_test_dir("greyedges-safety");
        out = dir / "out";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Its output goes to pipes, not files: a file size limit must not silence it.
    pid_t start(const std::vector<std::string> &arguments, const Options &options = {}) {
        // The program's own path has to come first, as the word list becomes the child's argument
        // vector. The child is kept in the member for finish, and the bare pid goes back to tests
        // that send signals themselves.
        std::vector<std::string> words = {GREYEDGES_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        running = greytest::start_program(words, options);
        return running.pid();
    }

    // Holds one child at a time: start overwrites it and finish reads it. Each start must
    // therefore be followed by finish before the next start.
    greytest::Child running;

    // Waits at most a minute: a program that hangs (on a FIFO, say) fails the test.
    Outcome finish(pid_t) {
        // Works on the child kept by start; the pid parameter is not used and just makes call
        // sites read naturally. A timeout is recorded as a test failure, but the outcome is still
        // returned, so the caller's own checks run as well.
        Outcome r = greytest::finish(running, 60);
        if (r.timed_out) ADD_FAILURE() << "greyedges did not finish within a minute";
        return r;
    }

    // The common case, when nothing needs to happen while the program runs.
    Outcome run(const std::vector<std::string> &arguments, const Options &options = {}) {
        return finish(start(arguments, options));
    }

    // Writes below dir and returns the full path. Using a name again replaces the earlier input,
    // which the table-driven tests rely on when they write "in.pgm" once per case.
    fs::path file(const char *name, const std::string &bytes) {
        put(dir / name, bytes);
        return dir / name;
    }

    // A complete set from the square image, kept to compare with later.
    std::map<std::string, std::string> old_set() {
        // The options match kSquareOptions plus -d, so a later run on the same square must give
        // the same segments. The four entries checked below are edges.pbm, segments.txt,
        // overlay.svg and distance.pgm. The returned map goes from name to bytes, so comparing two
        // maps detects extra, missing and changed files at once.
        Outcome r = run({file("old.pgm", square_pgm()).string(), "-o", out.string(), "-s", "1", "-a", "-t", "10", "20",
                         "-q", "-d"});
        EXPECT_TRUE(r.exited && r.status == 0) << r.err;
        auto set = contents(out);
        EXPECT_EQ(set.size(), 4u);
        return set;
    }
};

// Shared by nearly all runs here so that their tables are comparable with the ones from old_set.
// The -d flag is left out and added by the tests that want distance.pgm written too.
const std::vector<std::string> kSquareOptions = {"-s", "1", "-a", "-t", "10", "20", "-q"};

// Takes the first list by value, so the caller's list is unchanged and a braced list can be passed
// directly.
std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string> &rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// Covers two sorts of link. One points to an existing file, where writing through it would alter
// "precious"; the other points to a name that does not exist, where writing through it would
// create that file. Both must end up replaced by real files, with the targets as they were.
TEST_F(GreyEdgesSafety, LinksPlantedAtItsNamesAreNeverFollowed) {
    fs::create_directories(out);
    fs::path victim = dir / "victim", absent = dir / "absent";
    put(victim, "precious");
    fs::create_symlink(victim, out / "edges.pbm");
    fs::create_symlink(victim, out / "segments.txt");
    fs::create_symlink(absent, out / "overlay.svg");
    fs::create_symlink(absent, out / "distance.pgm");
    // The temporary names earlier versions used, for the pid the run will have.
    Options options;
    // Runs in the child between fork and exec. Since exec keeps the process id, getpid here gives
    // the id the program itself will have, which the parent could not know in advance. If a link
    // cannot be made, _exit(122) turns that into a nonzero status that the assertion on the run
    // reports.
    options.before_exec = [&] {
        const std::string pid = std::to_string(getpid());
        for (const std::string &name : {"edges.pbm." + pid + ".0.tmp", "distance.pgm." + pid + ".0.tmp",
                                        "segments.txt.tmp-" + pid, "overlay.svg.tmp-" + pid})
            if (symlink(victim.c_str(), (out / name).c_str()) != 0) _exit(122);
    };
    Outcome r = run(with({file("in.pgm", square_pgm()).string(), "-o", out.string(), "-d"}, kSquareOptions), options);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(slurp(victim), "precious");
    // symlink_status looks at the name itself and does not follow links. The check thus shows that
    // nothing was created at the target of the dangling links.
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
    for (const char *name : {"edges.pbm", "segments.txt", "overlay.svg", "distance.pgm"}) {
        SCOPED_TRACE(name);
        // A link left in place would report its own type here, even if it led to a regular file,
        // so this passes only when the name was replaced by a real file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name)));
    }
    EXPECT_EQ(entries(out).size(), 8u) << "the four planted links stay, untouched";
}

// Each limit makes the program fail at a different point of writing its set. The test demands an
// orderly exit with status 1, the system's reason on standard error, and an output directory equal
// byte for byte to the one before.
TEST_F(GreyEdgesSafety, FailedWriteKeepsTheOldSetWhole) {
    const auto before = old_set();
    // A file size limit stands for a full disk.  A larger image makes larger
    // files; each limit lets some of them through and stops another.
    const std::string big = pgm(200, 200, "", [](int x, int y) { return (x / 20 + y / 20) % 2 ? 200 : 40; });
    struct Case {
        const char *label;
        long limit;
    };
    // With 0 the first byte already fails. At one bit a pixel the 200 x 200 edge image takes 25
    // bytes a row, 5000 in all, which fits below 6000. A distance image needs at least one byte
    // for each of its 40000 pixels and so exceeds even the 30000 limit.
    const Case cases[] = {{"0 bytes", 0}, {"6000 bytes", 6000}, {"30000 bytes", 30000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Options options;
        // The limit is set on the child's options only. The test itself still writes big.pgm in
        // full.
        options.file_size_limit = c.limit;
        Outcome r = run(with({file("big.pgm", big).string(), "-o", out.string(), "-d"}, kSquareOptions), options);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        // The text is the system's message for a write beyond the file size limit. Finding it
        // shows that the write error reached the program and its report, which would not happen if
        // the limit's signal had ended the process.
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(contents(out), before) << "the old set, whole, and nothing else";
    }
}

TEST_F(GreyEdgesSafety, KilledMidWriteLeavesTheOldSetAndTheNextRunCleansUp) {
    const auto before = old_set();
    const std::string big = pgm(200, 200, "", [](int x, int y) { return (x / 20 + y / 20) % 2 ? 200 : 40; });
    Options options;
    options.file_size_limit = 30000;
    options.die_at_file_size_limit = true;  // SIGXFSZ ends it in the middle of a write
    Outcome r = run(with({file("big.pgm", big).string(), "-o", out.string(), "-d"}, kSquareOptions), options);
    ASSERT_FALSE(r.exited);
    // When a process did not exit by itself, status carries the number of the signal that ended
    // it.
    EXPECT_EQ(r.status, SIGXFSZ);
    auto after = contents(out);
    EXPECT_EQ(after.size(), 5u) << "the old set and the killed run's private folder";
    // rfind with start position 0 can match only at the front, so this is a prefix test. Once the
    // private folder is taken out, the remaining entries must equal the old set.
    std::erase_if(after, [](const auto &entry) { return entry.first.rfind(".greyedges.", 0) == 0; });
    EXPECT_EQ(after, before);

    // The same large input without a limit. This run has no -d, yet distance.pgm is still expected
    // in the listing. Exactly four names means that the folder of the killed run is gone as well.
    r = run(with({(dir / "big.pgm").string(), "-o", out.string()}, kSquareOptions));
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_EQ(entries(out), (std::set<std::string>{"edges.pbm", "segments.txt", "overlay.svg", "distance.pgm"}));
    // The large image has other segments than the square, so a difference proves that the second
    // run really published its result and did not just leave the old table standing.
    EXPECT_NE(slurp(out / "segments.txt"), before.at("segments.txt"));
}

// Stops the program between creating its private folder and publishing its files, then delivers a
// signal at that point. The order matters: watch the directory, start, wait for the folder, stop,
// look, signal, continue.
TEST_F(GreyEdgesSafety, SignalledMidRunLeavesTheOldSet) {
    const auto before = old_set();
    // Large enough that the run is still working when its private folder appears.
    const std::string big =
        pgm(1500, 1500, "", [](int x, int y) { return ((x * 7 + y * 13) % 251 + (x / 30) * 40) & 255; });
    const fs::path input = file("big.pgm", big);
    struct Case {
        const char *label;
        int signal;
        bool cleaned_by_itself;
    };
    // SIGTERM and SIGINT can be handled, so the program is expected to remove its folder before it
    // dies. SIGKILL cannot be caught, so in that case the folder stays for the next run to remove.
    const Case cases[] = {{"SIGTERM", SIGTERM, true}, {"SIGINT", SIGINT, true}, {"SIGKILL", SIGKILL, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        bool caught = false;
        // Catching the run is a race: it may publish its files before the stop takes effect. Such
        // an attempt is dropped and repeated, five times at most.
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            // The watch is set up before the program starts, so the folder's creation cannot slip
            // by unseen. A new descriptor per attempt also keeps events of an earlier attempt out.
            int watch = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CREATE), 0);
            pid_t pid = start(with({input.string(), "-o", out.string(), "-d"}, kSquareOptions));
            // Stop it as soon as its private folder appears; if that folder is
            // still there, the run is before its commit point.
            std::string private_name;
            struct pollfd ready = {watch, POLLIN, 0};
            // Each wait lasts up to 60000 ms; a timeout or an error leaves the loop with an empty
            // name, which counts as not caught.
            while (private_name.empty() && poll(&ready, 1, 60000) > 0) {
                alignas(inotify_event) char buffer[4096];
                ssize_t got = read(watch, buffer, sizeof buffer);
                // One read can return several events of differing length. Each one is a fixed
                // header followed by event->len bytes of name, so the position advances by both. A
                // failed read gives -1 and the loop body is skipped.
                for (ssize_t at = 0; at < got;) {
                    auto *event = reinterpret_cast<inotify_event *>(buffer + at);
                    if (event->len && std::string(event->name).rfind(".greyedges.", 0) == 0) private_name = event->name;
                    at += sizeof(inotify_event) + event->len;
                }
            }
            close(watch);
            // SIGSTOP cannot be caught or ignored, so the program cannot move on to its commit
            // while the folder is checked.
            kill(pid, SIGSTOP);
            int raw = 0;
            // WUNTRACED makes waitpid return for a stopped child too, not just for an ended one.
            // Waiting here ensures that the process has really halted before the folder is looked
            // for.
            waitpid(pid, &raw, WUNTRACED);
            caught = !private_name.empty() && WIFSTOPPED(raw) && fs::exists(out / private_name);
            // A handled signal sent to a stopped process stays pending until SIGCONT, so SIGTERM
            // and SIGINT act as soon as the run resumes. SIGCONT is sent in the uncaught case as
            // well, or finish would wait for a halted process.
            if (caught) kill(pid, c.signal);
            kill(pid, SIGCONT);
            Outcome r = finish(pid);
            if (!caught) continue;
            EXPECT_FALSE(r.exited);
            EXPECT_EQ(r.status, c.signal);
            EXPECT_EQ(entries(out).size(), c.cleaned_by_itself ? 4u : 5u);
            // The next run removes what a killed one left.
            r = run(with({file("old.pgm", square_pgm()).string(), "-o", out.string(), "-d"}, kSquareOptions));
            ASSERT_TRUE(r.exited && r.status == 0) << r.err;
            auto after = contents(out);
            EXPECT_EQ(entries(out),
                      (std::set<std::string>{"edges.pbm", "segments.txt", "overlay.svg", "distance.pgm"}));
            // The square with the old options must reproduce the old table exactly, whatever the
            // interrupted runs did before.
            EXPECT_EQ(after.at("segments.txt"), before.at("segments.txt"));
        }
        EXPECT_TRUE(caught) << "no run was caught before its commit point";
    }
}

// The segments of a segments.txt without their grey levels, which follow the
// file's own range (maxval or, for float files, the data range).
std::string geometry(const std::string &table) {
    // Keeps the first four words of each line and drops the rest: "1 2 3 4 200" becomes "1 2 3 4
    // ". Shorter lines keep what they have, and every line still yields one line, so a differing
    // number of segments shows up in the comparison too.
    std::istringstream in(table);
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        for (int i = 0; i < 4 && words >> word; ++i) out += word + " ";
        out += "\n";
    }
    return out;
}

// Luminance of a colour pixel as the program computes it.
float luminance(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// Feeds the same picture in several formats and by several routes, and compares the segments with
// those of a reference run. A program that opened its input twice would lose data on a FIFO or a
// pipe, where bytes that were read once are gone.
TEST_F(GreyEdgesSafety, ColourInputThroughFifosAndPipesIsReadOnce) {
    // Colour squares; the expected result is that of the luminance image as floats.
    auto colour = [](int x, int y, int k) {
        static const int inside[3] = {200, 120, 60}, outside[3] = {30, 70, 20};
        return in_square(x, y) ? inside[k] : outside[k];
    };
    greylib::OwnedImage<ColorImage> rgb = greylib::newImage<ColorImage>(32, 32);
    greylib::OwnedImage<FloatImage> grey = greylib::newImage<FloatImage>(32, 32);
    std::string ppm16 = "P6\n# deep colour\n32 32\n65535\n";
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            rgb->data[y][x] = {static_cast<unsigned char>(colour(x, y, 0)), static_cast<unsigned char>(colour(x, y, 1)),
                               static_cast<unsigned char>(colour(x, y, 2))};
            // Inside the square this gives 0.299 * 200 + 0.587 * 120 + 0.114 * 60 = 137.08, and
            // outside 0.299 * 30 + 0.587 * 70 + 0.114 * 20 = 52.34. Storing them as floats keeps
            // the fractions that an 8-bit grey reference would round away.
            grey->data[y][x] = luminance(colour(x, y, 0), colour(x, y, 1), colour(x, y, 2));
            // 16-bit Netpbm samples are stored high byte first. With a zero high byte the number
            // equals the 8-bit one, 200 becoming 00 C8, but it is now measured against a maxval of
            // 65535.
            for (int k = 0; k < 3; ++k) ppm16 += std::string{'\0', static_cast<char>(colour(x, y, k))};
        }
    ASSERT_EQ(imSavePath(rgb.get(), (dir / "in.ppm").c_str(), "drawn by the test"), 0);
    ASSERT_EQ(imSavePath(rgb.get(), (dir / "in.png").c_str(), nullptr), 0);
    ASSERT_EQ(imSavePath(grey.get(), (dir / "luminance.pfm").c_str(), nullptr), 0);
    file("in16.ppm", ppm16);
    Outcome r = run(with({(dir / "luminance.pfm").string(), "-o", (dir / "expected").string()}, kSquareOptions));
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    const std::string expected = slurp(dir / "expected/segments.txt");
    // Guards the comparisons below: with an empty reference table, a program that found nothing
    // would pass each of them.
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 4);

    enum Way { kFile, kFifo, kPipe, kPipeHeldOpen };
    struct Case {
        const char *label, *input;
        Way way;
    };
    // clang-format off
    const Case cases[] = {
        {"PPM file", "in.ppm", kFile},      {"PPM through a FIFO", "in.ppm", kFifo},
        {"PPM on a pipe", "in.ppm", kPipe}, {"PNG through a FIFO", "in.png", kFifo},
        {"PNG on a pipe", "in.png", kPipe}, {"16-bit PPM through a FIFO", "in16.ppm", kFifo},
        // The writer closes its end only after the run: the image's own bytes must do.
        {"PPM on a pipe held open", "in.ppm", kPipeHeldOpen}, {"PNG on a pipe held open", "in.png", kPipeHeldOpen},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out);
        const std::string bytes = slurp(dir / c.input);
        Options options;
        std::string input = (dir / c.input).string();
        int pipe_fds[2] = {-1, -1};
        if (c.way == kFifo) {
            input = (dir / "fifo").string();
            fs::remove(input);
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        } else if (c.way == kPipe || c.way == kPipeHeldOpen) {
            // O_CLOEXEC keeps both original ends out of the program after exec. Otherwise it would
            // inherit the write end of its own input and could never see the end of the data.
            ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
            options.stdin_fd = pipe_fds[0];
            input = "/dev/stdin";
        }
        pid_t pid = start(with({input, "-o", out.string()}, kSquareOptions), options);
        std::thread writer;
        if (c.way != kFile) {
            // Writing needs its own thread. Opening a FIFO for writing blocks until the program
            // opens it for reading, and a write blocks when the pipe is full, while the main
            // thread has to go on to finish and its timeout.
            writer = std::thread([&] {
                int fd = c.way == kFifo ? open(input.c_str(), O_WRONLY) : pipe_fds[1];
                if (fd < 0) return;
                // If the program closes its input early, write must return an error, which ends
                // the loop, instead of a signal that would kill the whole test process.
                signal(SIGPIPE, SIG_IGN);
                for (size_t at = 0; at < bytes.size();) {
                    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                }
                if (c.way != kPipeHeldOpen) close(fd);
            });
            // The parent gives up its copy of the read end. As long as it stayed open, writes
            // could not fail after the program had gone, and a full pipe would block the writer
            // for good.
            if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        }
        r = finish(pid);
        if (writer.joinable()) writer.join();
        // Closed only after finish has returned, so in the held-open cases the program had to end
        // without ever seeing the end of its input.
        if (c.way == kPipeHeldOpen) close(pipe_fds[1]);
        ASSERT_TRUE(r.exited && r.status == 0) << r.err;
        // The grey levels are cut off before comparing, since the same picture comes with ranges
        // of 255, 65535 or that of its float data.
        EXPECT_EQ(geometry(slurp(out / "segments.txt")), geometry(expected));
    }
}

// The comments mix bytes that XML forbids, malformed UTF-8, and valid characters that must
// survive. The SVG has to be well formed with the bad bytes spelled out, while the image files
// carry the original bytes.
TEST_F(GreyEdgesSafety, ControlBytesInCommentsGiveWellFormedSvg) {
    const std::string lines =
        "# bell \x07 escape \x1b delete \x7f\n"
        "# not UTF-8 \xff\xfe, a C1 control \xc2\x85, U+FFFE \xef\xbf\xbe, a surrogate \xed\xa0\x80\n"
        "# kept: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 tab\there\n"
        "# dashes -- and --- and a final -\n";
    Outcome r = run(with({file("in.pgm", square_pgm(lines)).string(), "-o", out.string()}, kSquareOptions));
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    const std::string svg = slurp(out / "overlay.svg");
    // xmllint with --noout only checks the document and exits with 0 if it is well formed. Its
    // messages go to a file so that a failure can show them.
    const std::string check = "xmllint --noout " + (out / "overlay.svg").string() + " 2> " + (dir / "xmllint").string();
    EXPECT_EQ(std::system(check.c_str()), 0) << slurp(dir / "xmllint");
    // Unacceptable bytes appear as a backslash and three octal digits: 0x07 as \007, 0x1b as \033,
    // and C2 85 as \302\205. Valid multi-byte characters and the tab stay as they are. Runs of
    // dashes are spaced out because "--" may not occur inside an XML comment.
    for (const char *piece :
         {"bell \\007 escape \\033 delete \\177", "not UTF-8 \\377\\376,", "C1 control \\302\\205,",
          "U+FFFE \\357\\277\\276,", "surrogate \\355\\240\\200",
          "kept: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 tab\there", "dashes - - and - - - and"}) {
        SCOPED_TRACE(piece);
        EXPECT_NE(svg.find(piece), std::string::npos);
    }
    // Reading through unsigned char matters: the bytes of multi-byte characters lie above 0x7F and
    // must count as large values, not as negative ones below 0x20.
    for (unsigned char c : svg) EXPECT_TRUE((c >= 0x20 && c != 0x7F) || c == '\n' || c == '\t') << "byte " << int(c);
    // The image files carry the comments as they were.
    EXPECT_EQ(file_comments(out / "edges.pbm")
                  .rfind(" bell \x07 escape \x1b delete \x7f\n not UTF-8 \xff\xfe, a C1 control \xc2\x85", 0),
              0u);
}

TEST_F(GreyEdgesSafety, HugeCommentsAreCappedAtALineBoundary) {
    const std::string note = "(further comments of the input left out)\n";
    // The note is 41 bytes long, so 65536 - 41 = 65495 bytes remain for the input's own text when
    // something is cut.
    const size_t room = 65536 - note.size();
    std::string many, many_kept;
    // Each line counts 101 bytes in the file with its "#" and 100 once read. Kept are those that
    // fit whole into the room: 654 lines make 65400 bytes, and one more would reach 65500, beyond
    // 65495.
    for (int i = 0; many.size() < 1000000; ++i) {
        char line[128];  // 100 bytes
        std::snprintf(line, sizeof line, " line %06d %086d\n", i % 1000000, 0);
        many += std::string("#") + line;
        if (many_kept.size() + 100 <= room) many_kept += line;
    }
    std::string eacute;
    // 100000 bytes in a single line, so no line boundary helps. The cut must fall between
    // characters: 65495 is odd, so 65494 bytes are kept and the newline fills the room exactly.
    for (int i = 0; i < 50000; ++i) eacute += "\xc3\xa9";
    struct Case {
        const char *label;
        std::string lines, kept;
    };
    // clang-format off
    const Case cases[] = {
        {"many lines", many, many_kept},
        {"one line of two-byte characters", "#" + eacute + "\n", eacute.substr(0, room - room % 2) + "\n"},
        {"just under the cap", "#" + std::string(65534, 'x') + "\n", std::string(65534, 'x') + "\n"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out);
        Outcome r = run(with({file("in.pgm", square_pgm(c.lines)).string(), "-o", out.string(), "-d"}, kSquareOptions));
        ASSERT_TRUE(r.exited && r.status == 0) << r.err;
        // The extra 1 stands for the "#" that the reader drops. In the case just under the cap,
        // 65535 + 1 equals the 65536 bytes given, so nothing was cut and no note is expected.
        const bool cut = c.kept.size() + 1 < c.lines.size();
        const std::string carried = c.kept + (cut ? note : "") + "\n>> By ";
        // The size bound below adds up the 65536 bytes of text, 700 for the "#" signs of some 654
        // lines, 1024 for the program's own entry, and the raster: 32 * 32 * 2 = 2048 bytes for
        // distance.pgm or 32 / 8 * 32 = 128 for edges.pbm.
        for (const char *name : {"edges.pbm", "distance.pgm"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(file_comments(out / name).substr(0, carried.size()), carried);
            // The carried text, a "#" per line, the provenance entry and the pixels.
            EXPECT_LT(fs::file_size(out / name), 65536u + 700u + 1024u + (name[0] == 'd' ? 2048u : 128u));
        }
        EXPECT_LT(fs::file_size(out / "overlay.svg"), 70000u);
        const std::string check = "xmllint --noout " + (out / "overlay.svg").string();
        EXPECT_EQ(std::system(check.c_str()), 0);
    }
}

// Checks that unsuitable sizes are turned down before the output directory is touched. The cases
// vary the method too, so the refusal may not depend on which one is chosen.
TEST_F(GreyEdgesSafety, EmptyAndOverRangeImagesAreRefusedBeforeAnyOutput) {
    const auto before = old_set();
    struct Case {
        const char *label, *method;
        int width, height;
        const char *message;
    };
    // clang-format off
    const Case cases[] = {
        {"0 x 0, gauss", "gauss", 0, 0, "is 0 x 0: an image without pixels has no edges"},
        {"0 x 5, box", "box", 0, 5, "is 0 x 5: an image without pixels has no edges"},
        {"5 x 0, threads", "threads", 5, 0, "is 5 x 0: an image without pixels has no edges"},
        {"32769 x 1", "gauss", 32769, 1, "is 32769 x 1: segments are fitted in images of up to 32768 x 32768 pixels"},
        {"1 x 40000, box", "box", 1, 40000,
         "is 1 x 40000: segments are fitted in images of up to 32768 x 32768 pixels"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path input = file("in.pgm", pgm(c.width, c.height, "", [](int, int) { return 0; }));
        // One target already holds a complete set, the other does not exist. The first must stay
        // unchanged and the second must not come into being.
        for (const fs::path &target : {out, dir / "fresh"}) {
            Outcome r = run({input.string(), "-o", target.string(), "-m", c.method, "-q"});
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.status, 1);
            // Compared as a whole, so the program may print this one line and nothing else on
            // standard error.
            EXPECT_EQ(r.err, "greyedges: '" + input.string() + "' " + c.message + "\n");
        }
        EXPECT_EQ(contents(out), before);
        EXPECT_FALSE(fs::exists(dir / "fresh")) << "not even the output directory is made";
    }
    // The largest side that fits is accepted.
    const fs::path widest = file("widest.pgm", pgm(32768, 20, "", [](int x, int) { return (x / 100) % 2 ? 200 : 40; }));
    // 32768 is accepted while 32769 was refused above, which pins the limit as inclusive.
    Outcome r = run(with({widest.string(), "-o", out.string()}, kSquareOptions));
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
}

TEST_F(GreyEdgesSafety, TemporariesLeftByEarlierVersionsAreRemoved) {
    fs::create_directories(out);
    // Obtains the id of a process that surely has ended: the child leaves at once and is reaped by
    // waitpid. The child uses _exit so that it does not run the test process's exit handlers or
    // flush its copied buffers.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    // The test's own id serves as the live one, since this process outlasts the program it starts.
    const std::string dead = std::to_string(gone), live = std::to_string(getpid());
    // link says whether the leftover is planted as a symbolic link instead of a file, and removed
    // whether the run is expected to delete it. Removal requires an exact name pattern, a known
    // output name, an ended process and a regular file; the last four cases each break one of
    // these.
    struct Case {
        const char *label;
        std::string name;
        bool link, removed;
    };
    // clang-format off
    const Case cases[] = {
        {"image, process gone", "edges.pbm." + dead + ".0.tmp", false, true},
        {"text, process gone", "overlay.svg.tmp-" + dead, false, true},
        {"distance, process gone", "distance.pgm." + dead + ".12.tmp", false, true},
        {"process alive", "segments.txt.tmp-" + live, false, false},
        {"a link", "edges.pbm." + dead + ".1.tmp", true, false},
        {"another program's name", "photo.pgm." + dead + ".0.tmp", false, false},
        {"more after the name", "overlay.svg.tmp-" + dead + ".keep", false, false},
    };
    // clang-format on
    put(dir / "victim", "precious");
    for (const Case &c : cases) {
        if (c.link)
            fs::create_symlink(dir / "victim", out / c.name);
        else
            put(out / c.name, "left behind");
    }
    Outcome r = run(with({file("in.pgm", square_pgm()).string(), "-o", out.string()}, kSquareOptions));
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Asks about the name itself, so the planted link counts as present regardless of its
        // target.
        EXPECT_EQ(fs::exists(fs::symlink_status(out / c.name)), !c.removed);
    }
    EXPECT_EQ(slurp(dir / "victim"), "precious");
}

}  // namespace

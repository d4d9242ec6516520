// Tests of the output-set publisher: whole sets or nothing, planted links, stale temporaries, signals.
// labels: threads
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/lasterror.h"
#include "io/outputset.h"
#include "support/child.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using greytest::dead_pid;
using greytest::entries;
using greytest::put;
using greytest::slurp;

// A null stream and a short write both give false, so a test can pass outsetAdd's result straight
// in. True means stdio took the bytes, which may still sit in its buffer; an error on the way to
// the disk can surface as late as the commit.
bool write_all(FILE *stream, const std::string &text) {
    return stream && std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// Each test starts from a new root with two sibling folders. `out` is where sets are published and
// begins with an old set of two files, so two entries there mean that nothing was added or left
// over. `outside` holds what planted links point at, so damage beyond `out` can be seen.
class OutputSetTest : public ::testing::Test {
protected:
    fs::path root, out, outside;

    void SetUp() override {
        root = greytest::fresh_test_dir("outputset");
        out = root / "out";
        outside = root / "outside";
        fs::create_directories(out);
        fs::create_directories(outside);
        put(out / "a", "old a");
        put(out / "b", "old b");
    }
    void TearDown() override { fs::remove_all(root); }

    // Compares contents alone. An extra file or a left-over private folder goes unnoticed here, so
    // tests that care about those compare entries(out) as well.
    void expect_old_set() {
        EXPECT_EQ(slurp(out / "a"), "old a");
        EXPECT_EQ(slurp(out / "b"), "old b");
    }

    // A private folder as a run of `pid` would leave it, holding `files`.
    fs::path plant_private(const std::string &suffix, long pid, const std::vector<std::string> &files,
                           const std::string &letters = "abcdef") {
        // With suffix ".new" and pid 123 this gives ".t.123.abcdef.new". The tag is fixed to "t",
        // so the folder concerns calls made with that tag. Two folders for the same pid and suffix
        // need different letters, or they would be one folder.
        fs::path dir = out / (".t." + std::to_string(pid) + "." + letters + suffix);
        fs::create_directory(dir);
        // File "b" gets the text "new b", which differs from the fixture's "old b", so reading the
        // published name tells whether the planted file was moved there.
        for (const std::string &f : files) put(dir / f, "new " + f);
        return dir;
    }
};

TEST_F(OutputSetTest, CommitPublishesTheWholeSetAndLeavesNoTemporaries) {
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr) << greyLastError();
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "new a"));
    ASSERT_TRUE(write_all(outsetAdd(set, "b"), "new b"));
    ASSERT_TRUE(write_all(outsetAdd(set, "c"), "new c"));
    // Until the commit the old set is what the folder shows, beside one private folder.
    expect_old_set();
    EXPECT_FALSE(fs::exists(out / "c"));
    // The three are "a", "b" and the private folder. "c" waits inside that folder and adds no
    // entry of its own.
    EXPECT_EQ(entries(out).size(), 3u);
    ASSERT_EQ(outsetCommit(set), 0) << greyLastError();
    EXPECT_EQ(slurp(out / "a"), "new a");
    EXPECT_EQ(slurp(out / "b"), "new b");
    EXPECT_EQ(slurp(out / "c"), "new c");
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b", "c"}));
}

TEST_F(OutputSetTest, NewFilesHaveThePermissionsOfNewFiles) {
    // The umask belongs to the whole process, so it is pinned for the test and put back after the
    // commit. With 022 a new file gets 0666 & ~022 = 0644; a stricter mode kept from the private
    // folder would show up in the check below.
    mode_t old_mask = umask(022);
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "x"));
    ASSERT_EQ(outsetCommit(set), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat((out / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(OutputSetTest, AbortKeepsTheOldSetAndRemovesTemporaries) {
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "new a"));
    ASSERT_TRUE(write_all(outsetAdd(set, "c"), "new c"));
    outsetAbort(set);
    expect_old_set();
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
    // Aborting null has to do nothing; the check is that the call returns.
    outsetAbort(nullptr);
}

TEST_F(OutputSetTest, FileThatCannotBeWrittenPublishesNothing) {
    // A file size limit stands for a full disk: writes beyond it fail with EFBIG.
    greytest::ChildOptions options;
    // 1000 bytes let the five of "new a" through and stop the 5000 meant for "b", so one file of
    // the set is good and the other is not.
    options.file_size_limit = 1000;
    greytest::Outcome r = greytest::run_child(
        [&] {
            OutputSet *set = outsetBegin(out.c_str(), "t");
            bool wrote = set && write_all(outsetAdd(set, "a"), "new a");
            FILE *big = outsetAdd(set, "b");
            // The result is not looked at here: it is the commit that has to notice the failed
            // stream and refuse the whole set, including the good "a".
            std::fwrite(std::string(5000, 'x').data(), 1, 5000, big);
            // If "a" could not be written the result is 2 and no commit is tried. The child
            // therefore returns 0 in one case alone, a commit that was reached and gave -1.
            int result = wrote ? outsetCommit(set) : 2;
            // The error text is set in the child, so it travels to the parent through stdout and
            // is compared there as r.out.
            std::fputs(greyLastError(), stdout);
            return result == -1 ? 0 : 1;
        },
        options);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << "the commit did not fail";
    EXPECT_EQ(r.out, "outsetCommit: cannot write '" + out.string() + "/b': File too large");
    expect_old_set();
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
}

TEST_F(OutputSetTest, RefusedArgumentsSayWhy) {
    struct Case {
        const char *label, *folder, *tag;
        std::string message;
    };
    // The case table keeps a bare pointer from c_str(), so this string has to live as long as the
    // table does.
    const std::string missing = (root / "missing").string();
    // clang-format off
    const Case cases[] = {
        {"null folder", nullptr, "t", "outsetBegin: no folder given"},
        {"empty folder", "", "t", "outsetBegin: no folder given"},
        {"null tag", out.c_str(), nullptr, "outsetBegin: the tag must be 1 to 32 letters, digits, '-' or '_'"},
        {"empty tag", out.c_str(), "", "outsetBegin: the tag must be 1 to 32 letters, digits, '-' or '_'"},
        {"dot in tag", out.c_str(), "a.b", "outsetBegin: the tag must be 1 to 32 letters, digits, '-' or '_'"},
        {"slash in tag", out.c_str(), "a/b", "outsetBegin: the tag must be 1 to 32 letters, digits, '-' or '_'"},
        {"33-letter tag", out.c_str(), "abcdefghijabcdefghijabcdefghijabc",
         "outsetBegin: the tag must be 1 to 32 letters, digits, '-' or '_'"},
        {"missing folder", missing.c_str(), "t",
         "outsetBegin: cannot open the folder '" + missing + "': No such file or directory"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Neighbouring cases expect the same text. Without clearing, a call that failed but set no
        // message would pass on the message of the case before.
        greyClearError();
        EXPECT_EQ(outsetBegin(c.folder, c.tag), nullptr);
        EXPECT_EQ(greyLastError(), c.message);
    }
    // Three times ten letters plus "-_" make exactly 32 characters, the upper bound, and use both
    // permitted punctuation marks. The refused tag in the table is one longer.
    OutputSet *set = outsetBegin(out.c_str(), "abcdefghijabcdefghijabcdefghij-_");
    ASSERT_NE(set, nullptr) << "a 32-letter tag is allowed";
    outsetAbort(set);
    EXPECT_EQ(outsetCommit(nullptr), -1);
    EXPECT_STREQ(greyLastError(), "outsetCommit: no set given");
    EXPECT_EQ(outsetAdd(nullptr, "a"), nullptr);
    EXPECT_STREQ(greyLastError(), "outsetAdd: no set given");
    EXPECT_EQ(outsetRecover(nullptr, "t"), -1);
    EXPECT_EQ(outsetRecover(out.c_str(), "a.b"), -1);
}

TEST_F(OutputSetTest, RefusedNamesLeaveTheSetUsable) {
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    // "a" goes in first so that the "repeated" case has something to collide with. It is also the
    // file whose content shows, after the commit, that the refusals did not harm the set.
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "new a"));
    struct Case {
        const char *label;
        std::string name, message;
    };
    // clang-format off
    const Case cases[] = {
        {"empty", "", "outsetAdd: '' is not a file name this set can use"},
        {"slash", "x/y", "outsetAdd: 'x/y' is not a file name this set can use"},
        {"dot", ".", "outsetAdd: '.' is not a file name this set can use"},
        {"dot dot", "..", "outsetAdd: '..' is not a file name this set can use"},
        {"private name", ".t.1.abcdef.new", "outsetAdd: '.t.1.abcdef.new' is not a file name this set can use"},
        {"256 bytes", std::string(256, 'n'), "outsetAdd: '" + std::string(256, 'n') +
                                                 "' is not a file name this set can use"},
        {"repeated", "a", "outsetAdd: the set holds 'a' already"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(outsetAdd(set, c.name.c_str()), nullptr);
        // The expected text is cut to GREY_ERROR_MAX - 1 characters, which leaves room for the
        // terminating null in a buffer of that size. This matters for the 256-byte name; substr
        // leaves a shorter message whole.
        EXPECT_EQ(greyLastError(), c.message.substr(0, GREY_ERROR_MAX - 1));
    }
    EXPECT_NE(outsetAdd(set, std::string(255, 'n').c_str()), nullptr) << "255 bytes are allowed";
    // The reserved prefix ends in a dot, ".t.", and here a dash follows the tag, so the name is an
    // ordinary one.
    EXPECT_NE(outsetAdd(set, ".t-other"), nullptr) << "only the private prefix is reserved";
    ASSERT_EQ(outsetCommit(set), 0) << greyLastError();
    EXPECT_EQ(slurp(out / "a"), "new a");
    // "b" was not part of this set and is still there: a commit replaces the names it holds and
    // does not clear the folder of others.
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b", std::string(255, 'n'), ".t-other"}));
}

TEST_F(OutputSetTest, SetHoldsAtMostTheLimitOfFiles) {
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    // Fills the set to the brim with "f0" to "f63". The next name must be refused without spoiling
    // the commit, after which the two old files and the 64 new ones make 66 entries.
    for (int i = 0; i < OUTPUT_SET_MAX_FILES; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%d", i);
        ASSERT_NE(outsetAdd(set, name), nullptr);
    }
    EXPECT_EQ(outsetAdd(set, "one-more"), nullptr);
    EXPECT_STREQ(greyLastError(), "outsetAdd: the set holds 64 files already");
    ASSERT_EQ(outsetCommit(set), 0);
    EXPECT_EQ(entries(out).size(), 2u + OUTPUT_SET_MAX_FILES);
}

TEST_F(OutputSetTest, FinalNameThatIsAFolderPublishesNothing) {
    fs::remove(out / "b");
    fs::create_directory(out / "b");
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "new a"));
    ASSERT_TRUE(write_all(outsetAdd(set, "b"), "new b"));
    EXPECT_EQ(outsetCommit(set), -1);
    EXPECT_EQ(greyLastError(), "outsetCommit: cannot replace '" + out.string() + "/b': it is a folder");
    // "a" was added before "b" and could have been replaced. That it is still old shows the folder
    // at "b" was found before the first file was moved.
    EXPECT_EQ(slurp(out / "a"), "old a");
    EXPECT_TRUE(fs::is_directory(out / "b"));
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
}

TEST_F(OutputSetTest, LinkAtAFinalNameIsReplacedNotFollowed) {
    put(outside / "target", "precious");
    // The old file has to go first, since a link cannot be created at a name that exists.
    fs::remove(out / "a");
    fs::create_symlink(outside / "target", out / "a");
    fs::create_symlink(outside / "absent", out / "c");  // a dangling link
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "new a"));
    ASSERT_TRUE(write_all(outsetAdd(set, "c"), "new c"));
    ASSERT_EQ(outsetCommit(set), 0) << greyLastError();
    EXPECT_EQ(slurp(outside / "target"), "precious");
    // Opening a dangling link for writing would create its target, so the absence of this file
    // shows that "c" was not written through the link.
    EXPECT_FALSE(fs::exists(outside / "absent"));
    // symlink_status looks at the entry itself. Plain status would follow a surviving link to
    // "target" and report a regular file, hiding the failure.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "a")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "c")));
    EXPECT_EQ(slurp(out / "a"), "new a");
}

TEST_F(OutputSetTest, LinksAtPrivateNamesAreNeitherFollowedNorRemoved) {
    // Folders named after a process that has ended count as abandoned, so the next run handles
    // them at once, whatever their age.
    const long gone = dead_pid();
    fs::create_directory(outside / "victim");
    put(outside / "victim" / "a", "victim a");
    put(outside / "victim" / "file", "victim file");
    const fs::path new_link = out / (".t." + std::to_string(gone) + ".aaaaaa.new");
    const fs::path set_link = out / (".t." + std::to_string(gone) + ".bbbbbb.set");
    // Both links lead to the same victim, one for each suffix. Following ".new" as an abandoned
    // folder would delete the victim's files, and following ".set" as a cut-short commit would
    // move them into `out`.
    fs::create_directory_symlink(outside / "victim", new_link);
    fs::create_directory_symlink(outside / "victim", set_link);
    // A cut-short commit holding a link: only regular files are moved into place.
    fs::path cut = plant_private(".set", gone, {"b"}, "cccccc");
    fs::create_symlink(outside / "victim" / "file", cut / "a");

    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr) << greyLastError();
    ASSERT_TRUE(write_all(outsetAdd(set, "c"), "new c"));
    ASSERT_EQ(outsetCommit(set), 0) << greyLastError();

    EXPECT_EQ(entries(outside / "victim"), (std::set<std::string>{"a", "file"}));
    EXPECT_EQ(slurp(outside / "victim" / "a"), "victim a");
    EXPECT_EQ(slurp(outside / "victim" / "file"), "victim file");
    EXPECT_TRUE(fs::is_symlink(new_link));
    EXPECT_TRUE(fs::is_symlink(set_link));
    // The cut-short commit held a regular "b" and a link "a". "b" is published, while "a" keeps
    // its old content and the link stays where it was, so the folder around it stays too. Neither
    // stops the new set from being committed.
    EXPECT_EQ(slurp(out / "a"), "old a");
    EXPECT_EQ(slurp(out / "b"), "new b");
    EXPECT_TRUE(fs::is_symlink(cut / "a"));
}

TEST_F(OutputSetTest, StaleTemporariesAreRemovedOnlyWhenTheirOwnerIsGoneOrTheyAreOld) {
    // The parent process stands for another run that is still going: its pid is in use, yet it is
    // not the pid of this process.
    const long gone = dead_pid(), alive = getppid();
    struct Case {
        const char *label;
        fs::path dir;
        bool removed;
    };
    // These two are made directly because plant_private always uses tag "t". One differs from a
    // removable folder in its tag, the other in its suffix, and recovery must leave both alone.
    const fs::path other_tag = out / (".u." + std::to_string(gone) + ".aaaaaa.new");
    fs::create_directory(other_tag);
    const fs::path odd_name = out / (".t." + std::to_string(gone) + ".aaaaaa.old");
    fs::create_directory(odd_name);
    const fs::path old_live = plant_private(".new", alive, {"a"}, "oooooo");
    // The pair is the access and the modification time, both set back by twice the stale limit. It
    // has to follow plant_private, because creating a file in the folder renews the folder's
    // modification time.
    struct timespec times[2] = {{std::time(nullptr) - 2 * OUTPUT_SET_STALE_SECONDS, 0},
                                {std::time(nullptr) - 2 * OUTPUT_SET_STALE_SECONDS, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old_live.c_str(), times, 0), 0);
    // clang-format off
    const Case cases[] = {
        {"owner gone", plant_private(".new", gone, {"a", "b"}), true},
        {"owner alive", plant_private(".new", alive, {"a"}, "llllll"), false},
        {"owner alive but old", old_live, true},
        {"other tag", other_tag, false},
        {"other suffix", odd_name, false},
    };
    // clang-format on
    ASSERT_EQ(outsetRecover(out.c_str(), "t"), 0) << greyLastError();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fs::exists(c.dir), !c.removed);
    }
    expect_old_set();
}

TEST_F(OutputSetTest, CommitCutShortIsCompletedByTheNextRun) {
    const long gone = dead_pid();
    struct Case {
        const char *label;
        bool through_begin;
    };
    const Case cases[] = {{"outsetRecover", false}, {"outsetBegin", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Both rounds work in the same folder, and the first leaves new files behind, so the old
        // ones are written again before the next folder is planted.
        put(out / "a", "old a");
        put(out / "b", "old b");
        // The moves stopped after "c": "a" and "b" still wait in the committed folder.
        put(out / "c", "new c");
        fs::path cut = plant_private(".set", gone, {"a", "b"});
        if (c.through_begin) {
            OutputSet *set = outsetBegin(out.c_str(), "t");
            ASSERT_NE(set, nullptr) << greyLastError();
            // The set is aborted, not committed, so the new "a" and "b" found below were put in
            // place by outsetBegin alone.
            outsetAbort(set);
        } else {
            ASSERT_EQ(outsetRecover(out.c_str(), "t"), 0) << greyLastError();
        }
        EXPECT_EQ(slurp(out / "a"), "new a");
        EXPECT_EQ(slurp(out / "b"), "new b");
        EXPECT_FALSE(fs::exists(cut));
        EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b", "c"}));
    }
}

TEST_F(OutputSetTest, CommitCutShortThatCannotBeCompletedBlocksNewCommits) {
    // Publishing over it would let a later completion bring back older files.
    fs::path cut = plant_private(".set", dead_pid(), {"a", "b"});
    fs::remove(out / "b");
    fs::create_directory(out / "b");
    EXPECT_EQ(outsetBegin(out.c_str(), "t"), nullptr);
    EXPECT_EQ(greyLastError(), "outsetBegin: cannot complete an earlier commit: '" + out.string() + "/b' is a folder");
    EXPECT_TRUE(fs::exists(cut / "b"));
    // The committed folder is kept for a later attempt, and the failed begin leaves no private
    // folder of its own.
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b", cut.filename().string()}));
}

TEST_F(OutputSetTest, RemovedTemporariesCannotBeCommitted) {
    OutputSet *set = outsetBegin(out.c_str(), "t");
    ASSERT_NE(set, nullptr);
    ASSERT_TRUE(write_all(outsetAdd(set, "a"), "new a"));
    // The call takes no set: it clears away the folder of a set that is still open. The commit
    // then has nothing to move and must report failure, not success with an empty result.
    outsetRemoveTemporaries();
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(outsetCommit(set), -1);
    expect_old_set();
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
}

TEST_F(OutputSetTest, SignalsRemoveTemporariesKillLeavesThemToTheNextRun) {
    struct Case {
        const char *label;
        int signal;
        bool left_behind;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false}, {"SIGHUP", SIGHUP, false}, {"SIGKILL", SIGKILL, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The signal ends the process, so each case runs in a child. Status 2 means the
        // preparation failed and 3 that raise() returned.
        greytest::Outcome r = greytest::run_child([&] {
            if (outsetCatchSignals() != 0) return 2;
            OutputSet *set = outsetBegin(out.c_str(), "t");
            if (!set || !write_all(outsetAdd(set, "a"), "new a") || !outsetAdd(set, "b")) return 2;
            // Pushes "new a" out of the stdio buffer, so the private folder holds a file with real
            // content when the signal arrives.
            std::fflush(nullptr);
            raise(c.signal);
            return 3;
        });
        // The child must die of the signal itself and not leave through exit after cleaning up;
        // r.status then holds the signal number.
        ASSERT_FALSE(r.exited) << "exit status " << r.status;
        EXPECT_EQ(r.status, c.signal);
        // SIGKILL cannot be caught, so the private folder stays beside "a" and "b" and makes
        // three. The recovery below finds its owner gone and removes it, which also resets the
        // folder for the next case.
        EXPECT_EQ(entries(out).size(), c.left_behind ? 3u : 2u);
        expect_old_set();
        ASSERT_EQ(outsetRecover(out.c_str(), "t"), 0);
        EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
    }
}

TEST_F(OutputSetTest, ProgramsOwnSignalHandlersAreKept) {
    greytest::Outcome r = greytest::run_child([] {
        // The choice to ignore SIGTERM is made before outsetCatchSignals, which must not override
        // it. The later sigaction call passes no new action and so merely reads the setting.
        signal(SIGTERM, SIG_IGN);
        if (outsetCatchSignals() != 0) return 2;
        struct sigaction action;
        sigaction(SIGTERM, nullptr, &action);
        return action.sa_handler == SIG_IGN ? 0 : 1;
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
}

TEST_F(OutputSetTest, SetsForDifferentFoldersAreIndependent) {
    fs::path second = root / "second";
    fs::create_directories(second);
    OutputSet *one = outsetBegin(out.c_str(), "t");
    OutputSet *two = outsetBegin(second.c_str(), "t");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_TRUE(write_all(outsetAdd(one, "a"), "new a"));
    ASSERT_TRUE(write_all(outsetAdd(two, "a"), "second a"));
    // One set ends while the other is still open. Both use tag "t", so if abort cleaned up by tag
    // instead of by set, the commit of `two` would fail.
    outsetAbort(one);
    ASSERT_EQ(outsetCommit(two), 0);
    expect_old_set();
    EXPECT_EQ(slurp(second / "a"), "second a");
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
}

TEST_F(OutputSetTest, ConcurrentCommitsToOneFolderPublishWholeSets) {
    // Four threads publish sets of two files into one folder; commits take
    // turns, so the folder ends with both files of one and the same set.
    std::vector<std::thread> threads;
    // The worker threads count failures here and the main thread checks the total after joining
    // them, since an ASSERT inside a worker would leave nothing but its own lambda.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Thread 2 in round 7 writes "a 2/7" and "b 2/7". Equal text after the
                // two-character prefix therefore proves that both files come from one set.
                const std::string mark = std::to_string(t) + "/" + std::to_string(i);
                OutputSet *set = outsetBegin(out.c_str(), "t");
                if (!set || !write_all(outsetAdd(set, "a"), "a " + mark) ||
                    !write_all(outsetAdd(set, "b"), "b " + mark) || outsetCommit(set) != 0)
                    ++failures;
            }
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string a = slurp(out / "a"), b = slurp(out / "b");
    ASSERT_EQ(a.substr(0, 2), "a ");
    EXPECT_EQ(b, "b " + a.substr(2));
    EXPECT_EQ(entries(out), (std::set<std::string>{"a", "b"}));
}

}  // namespace

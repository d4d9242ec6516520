// child: runs a function or a program in a child process and collects its exit, output and errors
#ifndef GREYLIB_TESTS_SUPPORT_CHILD_H
#define GREYLIB_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace greytest {

// How a child ended and what it wrote.
struct Outcome {
    bool exited = false;     // ended through exit; otherwise a signal ended it
    int status = -1;         // its exit status, or the signal that ended it
    bool timed_out = false;  // it outlived the timeout and was killed with SIGKILL
    std::string out, err;    // all it wrote on standard output and standard error
};

// The child's surroundings, set up after the fork.
struct ChildOptions {
    std::string stdin_path = "/dev/null";  // opened for reading as standard input
    int stdin_fd = -1;                     // used instead of stdin_path when set
    long file_size_limit = -1;             // RLIMIT_FSIZE in bytes; negative: none
    bool die_at_file_size_limit = false;   // SIGXFSZ ends it; otherwise the write fails with EFBIG
    unsigned long address_limit = 0;       // RLIMIT_AS in bytes; 0: none
    std::function<void()> before_exec;     // runs in the child last, just before the body or program
    int timeout_seconds = 60;              // finish() kills it after this long
};

// A started child: its process and the read ends of the pipes that take its
// standard output and standard error.  finish() reaps it; a Child dropped
// unfinished is killed and reaped, so none is left behind.  Move-only.
class Child {
public:
    Child() = default;
    Child(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
    Child(Child &&other) noexcept { *this = std::move(other); }
    Child &operator=(Child &&other) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();
    pid_t pid() const { return pid_; }

private:
    friend Outcome finish(Child &child, int timeout_seconds);
    void release();
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
};

// Forks; the child runs `body` in `options`' surroundings (core dumps off) and
// ends with _exit(body's return value), flushing stdio first.  A child whose
// set-up fails ends with status 127.  Standard output and error are flushed in
// the parent before the fork, so nothing buffered is written twice.  A Child
// with pid() -1 when the pipes or the fork failed.
Child start_child(const std::function<int()> &body, const ChildOptions &options = {});

// As start_child, executing `argv` (argv[0] is the program's path); 127 when
// the program cannot be executed.
Child start_program(const std::vector<std::string> &argv, const ChildOptions &options = {});

// Waits for the child while collecting its output, at most `timeout_seconds`
// (then kills it: timed_out).  A child that never started gives exited false,
// status -1.  Output still held by the child's own children is not waited for.
Outcome finish(Child &child, int timeout_seconds = 60);

// start_child / start_program followed by finish with options.timeout_seconds.
Outcome run_child(const std::function<int()> &body, const ChildOptions &options = {});
Outcome run_program(const std::vector<std::string> &argv, const ChildOptions &options = {});

// The id of a process that has ended and been reaped (no process has it now,
// unless the system reuses it).
pid_t dead_pid();

}  // namespace greytest

#endif

// child: runs a function or a program in a child process and collects its exit, output and errors
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace greytest {

namespace {

// Appends what `fd` has now; closes it and sets it to -1 at its end.
void take(int &fd, std::string &text) {
    char buffer[4096];
    for (;;) {
        // Relies on the O_NONBLOCK that start() sets: on a blocking pipe this read would wait
        // whenever the child is alive but silent.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty but still open, so the descriptor is kept for a later call.
        if (n < 0 && errno == EAGAIN) return;
        // Reached at end of file, when no process holds the write end any more, and on any other
        // read error.
        close(fd);
        fd = -1;
        return;
    }
}

// The child's side of the set-up; ends the child with 127 on failure.
void enter_surroundings(const ChildOptions &options, int out, int err) {
    int in = options.stdin_fd >= 0 ? options.stdin_fd : open(options.stdin_path.c_str(), O_RDONLY);
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive an execv while the pipe
    // descriptors they came from are closed by it.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (options.file_size_limit >= 0) {
        // Soft and hard limit get the same value, so an unprivileged child cannot raise it again.
        struct rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // An ignored signal stays ignored across execv, so the choice also holds for a program started
    // that way.
    signal(SIGXFSZ, options.die_at_file_size_limit ? SIG_DFL : SIG_IGN);
    if (options.address_limit) {
        struct rlimit limit = {static_cast<rlim_t>(options.address_limit), static_cast<rlim_t>(options.address_limit)};
        setrlimit(RLIMIT_AS, &limit);
    }
    // Runs with the limits and redirected streams already in force.
    if (options.before_exec) options.before_exec();
}

// Shared by both kinds of child. `run` is expected to end the process itself; if it returns, as
// after a failed execv, the child ends with 127.
Child start(const std::function<void()> &run, const ChildOptions &options) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0) return Child();
    if (pipe2(e, O_CLOEXEC) != 0) {
        close(o[0]);
        close(o[1]);
        return Child();
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        enter_surroundings(options, o[1], e[1]);
        run();
        _exit(127);
    }
    // The parent must drop its write ends, or its reads would never reach end of file after the
    // child is gone.
    close(o[1]);
    close(e[1]);
    if (pid < 0) {
        close(o[0]);
        close(e[0]);
        return Child();
    }
    // Affects only the read ends; the child's writes still block when a pipe is full.
    fcntl(o[0], F_SETFL, O_NONBLOCK);
    fcntl(e[0], F_SETFL, O_NONBLOCK);
    return Child(pid, o[0], e[0]);
}

}  // namespace

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        // Ends the process this object held before taking over the other one. The self-assignment
        // test above keeps it from killing the child it is meant to keep.
        release();
        pid_ = other.pid_;
        out_ = other.out_;
        err_ = other.err_;
        out_text_ = std::move(other.out_text_);
        err_text_ = std::move(other.err_text_);
        // Leaves `other` empty, so its destructor neither kills the process nor closes the pipes
        // that now belong here.
        other.pid_ = other.out_ = other.err_ = -1;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    // The guard matters because kill() with 0 or -1 addresses a whole group of processes rather
    // than one child.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    pid_ = out_ = err_ = -1;
}

Child start_child(const std::function<int()> &body, const ChildOptions &options) {
    return start(
        [&] {
            int status = body();
            std::fflush(nullptr);
            // _exit skips the exit handlers and static destructors inherited from the parent,
            // which is why stdio is flushed by hand. Only the low 8 bits reach the parent: a body
            // returning 256 is seen as status 0.
            _exit(status);
        },
        options);
}

Child start_program(const std::vector<std::string> &argv, const ChildOptions &options) {
    if (argv.empty()) return Child();
    // Built before the fork: the child only calls what is safe after one.
    std::vector<std::string> words = argv;
    std::vector<char *> pointers;
    // The pointers refer to the strings inside `words`, which must not change from here until
    // execv. The closing null marks the end of the list.
    for (std::string &w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    // execv does not search PATH and returns only on failure, which start() turns into 127.
    return start([&] { execv(pointers[0], pointers.data()); }, options);
}

Outcome finish(Child &child, int timeout_seconds) {
    Outcome outcome;
    // Also covers a child that was already finished, since its pid_ is then -1.
    if (child.pid_ <= 0) return outcome;
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the timeout unaffected by changes to the system time.
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    int raw = 0;
    for (;;) {
        // Gives 0 while the child still runs, so the loop goes on to collect output.
        pid_t done = waitpid(child.pid_, &raw, WNOHANG);
        if (done == child.pid_) break;
        if (done < 0 && errno != EINTR) break;
        if (Clock::now() > deadline) {
            kill(child.pid_, SIGKILL);
            waitpid(child.pid_, &raw, 0);
            outcome.timed_out = true;
            break;
        }
        // Reading while it runs keeps a talkative child from blocking on a full pipe.
        struct pollfd fds[2];
        nfds_t count = 0;
        for (int fd : {child.out_, child.err_})
            if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
        // Waits at most 5 ms for output before looking at the child again. With both pipes closed,
        // the sleep of the same length keeps the loop from spinning.
        if (count)
            poll(fds, count, 5);
        else
            usleep(5000);
        if (child.out_ >= 0) take(child.out_, child.out_text_);
        if (child.err_ >= 0) take(child.err_, child.err_text_);
    }
    // The process is reaped, so its id may be reused; clearing it keeps release() from signalling
    // a stranger.
    child.pid_ = -1;
    // What it wrote before it ended is in the pipes now.
    for (int *fd : {&child.out_, &child.err_}) {
        std::string &text = fd == &child.out_ ? child.out_text_ : child.err_text_;
        if (*fd >= 0) take(*fd, text);
        // Still open after the last read when the child's own children hold the write end.
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    outcome.exited = WIFEXITED(raw);
    // A child that calls _exit(3) gives exited true and status 3; one killed with SIGKILL gives
    // exited false and status 9.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : -1;
    outcome.out = std::move(child.out_text_);
    outcome.err = std::move(child.err_text_);
    return outcome;
}

Outcome run_child(const std::function<int()> &body, const ChildOptions &options) {
    // By the time this goes out of scope finish() has cleared its process id, so the destructor
    // does not kill anything.
    Child child = start_child(body, options);
    return finish(child, options.timeout_seconds);
}

Outcome run_program(const std::vector<std::string> &argv, const ChildOptions &options) {
    Child child = start_program(argv, options);
    return finish(child, options.timeout_seconds);
}

pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Reaping is what makes the id dead: until then the ended child would remain as a zombie that
    // still holds it.
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace greytest

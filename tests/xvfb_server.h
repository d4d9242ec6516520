// A private Xvfb server for tests: started with a depth of choice, on a display
// number that Xvfb picks itself and reports through -displayfd once it accepts
// connections.  The server gets SIGKILL when the test program dies.  It does not
// reset when its last client leaves (a reset refuses connections for a moment).
#ifndef GREYLIB_TESTS_XVFB_SERVER_H
#define GREYLIB_TESTS_XVFB_SERVER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

struct Server {
    pid_t pid = -1;
    std::string display;  // ":N"
};

// Starts a server of 1024 x 768 pixels at `depth`; returns "" or what went wrong.
inline std::string start_xvfb(int depth, Server *out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        dup2(fds[1], 3);  // the copy is not close-on-exec
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1), dup2(null, 2);
        const std::string screen = "1024x768x" + std::to_string(depth);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
               (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    for (;;) {
        int ready = poll(&p, 1, 30000);
        if (ready < 0 && errno == EINTR) continue;
        char c;
        if (ready <= 0 || read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            return "Xvfb is not installed (scripts/deps.sh installs the xvfb package)";
        return "Xvfb did not report a display within 30 s";
    }
    out->pid = pid;
    out->display = ":" + number;
    return "";
}

#endif

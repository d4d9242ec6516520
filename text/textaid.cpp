// textaid: provenance strings (user, host, local time, quoted command line)
#include "text/textaid.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/lasterror.h"
#include "core/textread_private.h"
#include "core/threadlocal.h"

namespace {

// The user and machine names are read once for the whole process and never
// change afterwards, so every thread may share them; the lock only orders the
// first successful read.
std::atomic<DynStr> username{nullptr};
std::atomic<DynStr> machinename{nullptr};
std::mutex read_once_lock;

// The strings that every call overwrites are per thread, so that threads do
// not overwrite each other's results; `release` frees them when the thread
// ends.
GREYLIB_THREAD_LOCAL DynStr envvalue = nullptr;
GREYLIB_THREAD_LOCAL DynStr timetext = nullptr;
GREYLIB_THREAD_LOCAL DynStr cmdline = nullptr;

struct Release {
    bool armed = false;
    ~Release() {
        strFree(envvalue);
        strFree(timetext);
        strFree(cmdline);
        envvalue = timetext = cmdline = nullptr;
    }
};
thread_local Release release;

// Makes sure this thread's strings are freed when it ends; called before one
// may be created.
void arm_release() { release.armed = true; }

const char *const kNoTime = "Time & Date not available";

// Command-line layout: words wrap past column 70 (long words only past 60),
// and a word is continued on a new line once the column passes 80.
constexpr size_t kWrapColumn = 70;
constexpr size_t kLongWord = 60;
constexpr size_t kContinueColumn = 80;
constexpr size_t kIndent = 10;

int HasSpace(const char *text) { return std::strchr(text, ' ') != nullptr; }

// Reads an environment variable into *store unless *store is already set.
// Once set, the string is never written again.
DynStr read_once(std::atomic<DynStr> *store, const char *name) {
    if (DynStr s = store->load(std::memory_order_acquire)) return s;
    std::lock_guard<std::mutex> hold(read_once_lock);
    if (DynStr s = store->load(std::memory_order_relaxed)) return s;
    const char *value = std::getenv(name);
    if (!value) return nullptr;
    DynStr s = nullptr;
    if (!strInit_(&s, value)) {
        strFree(s);
        return nullptr;
    }
    store->store(s, std::memory_order_release);
    return s;
}

// Measures the text first, so text of any length is formatted.  On failure,
// *why (when given) says what went wrong.
DynStr print_into(DynStr *var, const char *format, va_list args, const char **why = nullptr) {
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (why) *why = "the text could not be formatted (an invalid character or a text over 2 GiB)";
    if (n < 0) return nullptr;
    if (why) *why = "out of memory";
    size_t size = static_cast<size_t>(n) + 1;
    char *buf = static_cast<char *>(std::malloc(size));
    if (!buf) return nullptr;
    DynStr s = std::vsnprintf(buf, size, format, args) == n ? strInit_(var, buf) : nullptr;
    std::free(buf);
    return s;
}

DynStr print_to(DynStr *var, const char *format, ...) TEXTAID_PRINTF(2, 3);
DynStr print_to(DynStr *var, const char *format, ...) {
    va_list args;
    va_start(args, format);
    DynStr s = print_into(var, format, args);
    va_end(args);
    return s;
}

// The time text from a broken-down time and milliseconds.  The names come
// from strftime and are copied as plain text, never used as a format.  Exactly
// The whole text must be 28 characters long, as with three-letter names and a
// four-digit year; other lengths make the caller fall back.
bool format_time(const struct tm *tm, long ms) {
    char stamp[50];
    char year[50];
    if (ms < 0 || ms > 999) return false;
    size_t ns = std::strftime(stamp, sizeof stamp - 1, "%a %b %d %H:%M:%S", tm);
    size_t ny = std::strftime(year, sizeof year - 1, "%Y", tm);
    if (ns == 0 || ny == 0 || ns + ny != 28 - 5) return false;  // 5: ".999 "
    return print_to(&timetext, "%s.%03ld %s", stamp, ms, year) != nullptr;
}

bool add_char(int c, size_t &column, size_t advance) {
    column += advance;
    return strAddChar_(&cmdline, c) != nullptr;
}

bool add_text(const char *text, size_t &column, size_t advance) {
    column += advance;
    return strAppend_(&cmdline, text) != nullptr;
}

bool new_line(size_t &column, bool continuation) {
    column = 0;
    return add_text(continuation ? "\\\n          " : "\n          ", column, kIndent);
}

bool render_char(unsigned char c, size_t &column) {
    switch (c) {
        case '"': return add_text("\\\"", column, 2);
        case '\a':
        case '\b':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r': return add_char('\\', column, 1) && add_char(c, column, 1);
        default: break;
    }
    if (greylib::cIsPrint(c)) return add_char(c, column, 1);
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(c));
    return add_text(octal, column, 4);
}

bool render_word(const char *word, size_t &column) {
    size_t length = std::strlen(word);
    if (column + length > kWrapColumn && (length < kLongWord || column > kLongWord))
        if (!new_line(column, false)) return false;
    bool quoted = HasSpace(word);
    if (quoted && !add_char('"', column, 1)) return false;
    for (const char *p = word; *p; ++p) {
        if (column > kContinueColumn && !new_line(column, true)) return false;
        if (!render_char(static_cast<unsigned char>(*p), column)) return false;
    }
    if (quoted && !add_char('"', column, 1)) return false;
    return add_char(' ', column, 1);
}

// The time text; null only when the module's string cannot be made.
DynStr current_time() {
    if (!timetext) {
        arm_release();
        if (!(timetext = strNew(50))) return nullptr;
    }
    struct timespec now;
    struct tm local;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || !localtime_r(&now.tv_sec, &local) ||
        !format_time(&local, now.tv_nsec / 1000000))
        strInit_(&timetext, kNoTime);
    return timetext;
}

}  // namespace

extern "C" {

// An unset variable is an answer, not a failure: only lack of memory sets the
// failure text.
DynStr strGetUsername(void) {
    DynStr s = read_once(&username, "USER");
    if (!s && std::getenv("USER")) greySetError("strGetUsername: out of memory for the user name");
    return s;
}

DynStr strGetMachineName(void) {
    DynStr s = read_once(&machinename, "HOST");
    if (!s && std::getenv("HOST")) greySetError("strGetMachineName: out of memory for the host name");
    return s;
}

DynStr strGetEnvVar(const char *name) {
    if (!name) {
        greySetError("strGetEnvVar: the variable name is null");
        return nullptr;
    }
    const char *value = std::getenv(name);
    if (!value) return nullptr;
    if (!envvalue) arm_release();
    DynStr s = strInit_(&envvalue, value);
    if (!s) greySetError("strGetEnvVar: out of memory for the value of %s", name);
    return s;
}

DynStr strPrintF(DynStr target, const char *format, ...) {
    if (!format) {
        greySetError("strPrintF: the format is null");
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    const char *why = nullptr;
    DynStr s = print_into(&target, format, args, &why);
    va_end(args);
    if (!s) greySetError("strPrintF: %s", why);
    return s;
}

DynStr strGetCurrentTime(void) {
    DynStr s = current_time();
    if (!s) greySetError("strGetCurrentTime: out of memory for the time text");
    return s;
}

DynStr strCmdLine(int argc, char *const argv[]) {
    if (!cmdline) arm_release();
    if (!cmdline && !(cmdline = strNew(100))) {
        greySetError("strCmdLine: out of memory for the command-line text");
        return nullptr;
    }
    strClear(cmdline);
    size_t column = 0;
    for (int i = 0; argv && i < argc && argv[i]; ++i)
        if (!render_word(argv[i], column)) {
            greySetError("strCmdLine: out of memory for the command-line text (at word %d)", i);
            return nullptr;
        }
    return cmdline;
}

DynStr strNewComment(int argc, char *const argv[], const void *spare, DynStr base, DynStr extra) {
    (void)spare;
    greylib::OwnedStr comment(strNewCopy(base));
    if (!comment) {
        greySetError("strNewComment: out of memory for the comment");
        return nullptr;
    }
    // The module's own readers: a part that cannot be had reads as empty text
    // and is no failure of this call.
    const char *user = strGet(read_once(&username, "USER"));
    const char *host = strGet(read_once(&machinename, "HOST"));
    const char *when = strGet(current_time());
    greylib::OwnedStr entry(
        strPrintF(nullptr, "\n>> By %s@%s, on %s%s%s\n>> ", user, host, when, extra ? "  ---  " : "", strGet(extra)));
    DynStr line = strCmdLine(argc, argv);
    if (!entry || !line) {
        greySetError("strNewComment: out of memory for the provenance entry");
        return nullptr;
    }
    DynStr s = comment.release();
    if (!strCat_(&s, entry.get()) || !strCat_(&s, line)) {
        strFree(s);
        greySetError("strNewComment: out of memory for the comment");
        return nullptr;
    }
    return s;
}

}  // extern "C"

// textaid: provenance strings (user, host, local time, quoted command line)
#include "text/textaid.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

DynStr username = nullptr;
DynStr machinename = nullptr;
DynStr envvalue = nullptr;
DynStr timetext = nullptr;
DynStr cmdline = nullptr;

const char *const kNoTime = "Time & Date not available";

// Command-line layout: words wrap past column 70 (long words only past 60),
// and a word is continued on a new line once the column passes 80.
constexpr size_t kWrapColumn = 70;
constexpr size_t kLongWord = 60;
constexpr size_t kContinueColumn = 80;
constexpr size_t kIndent = 10;

int HasSpace(const char *text) { return std::strchr(text, ' ') != nullptr; }

// Reads an environment variable into *store unless *store is already set.
DynStr read_once(DynStr *store, const char *name) {
    if (*store) return *store;
    const char *value = std::getenv(name);
    if (!value) return nullptr;
    return strInit_(store, value);
}

// Measures the text first, so text of any length is formatted.
DynStr print_into(DynStr *var, const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return nullptr;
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
    case '"':
        return add_text("\\\"", column, 2);
    case '\a': case '\b': case '\t': case '\n': case '\v': case '\f': case '\r':
        return add_char('\\', column, 1) && add_char(c, column, 1);
    default:
        break;
    }
    if (c >= 32 && c <= 126) return add_char(c, column, 1);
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

}  // namespace

extern "C" {

DynStr strGetUsername(void) { return read_once(&username, "USER"); }

DynStr strGetMachineName(void) { return read_once(&machinename, "HOST"); }

DynStr strGetEnvVar(const char *name) {
    if (!name) return nullptr;
    const char *value = std::getenv(name);
    if (!value) return nullptr;
    return strInit_(&envvalue, value);
}

DynStr strPrintF(DynStr target, const char *format, ...) {
    if (!format) return nullptr;
    va_list args;
    va_start(args, format);
    DynStr s = print_into(&target, format, args);
    va_end(args);
    return s;
}

DynStr strGetCurrentTime(void) {
    if (!timetext && !(timetext = strNew(50))) return nullptr;
    struct timespec now;
    struct tm local;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || !localtime_r(&now.tv_sec, &local) ||
        !format_time(&local, now.tv_nsec / 1000000))
        strInit_(&timetext, kNoTime);
    return timetext;
}

DynStr strCmdLine(int argc, char *const argv[]) {
    if (!cmdline && !(cmdline = strNew(100))) return nullptr;
    strClear(cmdline);
    size_t column = 0;
    for (int i = 0; argv && i < argc && argv[i]; ++i)
        if (!render_word(argv[i], column)) return nullptr;
    return cmdline;
}

DynStr strNewComment(int argc, char *const argv[], const void *spare, DynStr base, DynStr extra) {
    (void)spare;
    greylib::OwnedStr comment(strNewCopy(base));
    if (!comment) return nullptr;
    const char *user = strGet(strGetUsername());
    const char *host = strGet(strGetMachineName());
    const char *when = strGet(strGetCurrentTime());
    greylib::OwnedStr entry(strPrintF(nullptr, "\n>> By %s@%s, on %s%s%s\n>> ", user, host, when,
                                      extra ? "  ---  " : "", strGet(extra)));
    DynStr line = strCmdLine(argc, argv);
    if (!entry || !line) return nullptr;
    DynStr s = comment.release();
    if (!strCat_(&s, entry.get()) || !strCat_(&s, line)) {
        strFree(s);
        return nullptr;
    }
    return s;
}

}  // extern "C"

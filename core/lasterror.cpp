// lasterror: the per-thread text saying why the last refused call failed
#include "core/lasterror.h"

#include <cstdarg>
#include <cstdio>

namespace {
thread_local char last_error[GREY_ERROR_MAX];

// Cuts a text that vsnprintf truncated back to the start of a UTF-8 sequence,
// so a cut never leaves half a character.
void trim_partial_character(char *text, int written) {
    if (written < GREY_ERROR_MAX) return;
    size_t end = GREY_ERROR_MAX - 1;
    size_t start = end;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0xC0) {
        unsigned char lead = static_cast<unsigned char>(text[start - 1]);
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (end - (start - 1) < need) text[start - 1] = '\0';
    }
}
}  // namespace

extern "C" {

const char *greyLastError(void) { return last_error; }

void greyClearError(void) { last_error[0] = '\0'; }

int greySetError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(last_error, sizeof last_error, format, args);
    va_end(args);
    if (written < 0)
        last_error[0] = '\0';
    else
        trim_partial_character(last_error, written);
    return -1;
}

}  // extern "C"

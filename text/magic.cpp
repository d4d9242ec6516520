// magic: reads whitespace-separated image-file header tokens and collects their "#" comments
#include "text/magic.h"

#include <cstdint>

#include "core/threadlocal.h"

namespace {

// Every thread has its own store and scratch, so files can be read on several
// threads at once.  Plain thread-local pointers keep the per-character path
// free of initialisation checks; `release` frees them when the thread ends.
GREYLIB_THREAD_LOCAL DynStr magic_comment = nullptr;  // text of every comment since magicStart
GREYLIB_THREAD_LOCAL DynStr magic_token = nullptr;    // scratch for magicGetFloat

struct Release {
    bool armed = false;
    ~Release() {
        strFree(magic_comment);
        strFree(magic_token);
        magic_comment = magic_token = nullptr;
    }
};
thread_local Release release;

// Makes sure this thread's strings are freed when it ends; called whenever one
// is created.
void arm_release() { release.armed = true; }

// The C locale's white space, whatever locale the program has set.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool ensure_comment_store() {
    if (magic_comment) return true;
    magic_comment = strNew(100);
    if (magic_comment) arm_release();
    return magic_comment != nullptr;
}

// The first character that is not white space, or -1.
int skip_space(FILE *stream) {
    int c;
    do c = magicGetChar(stream);
    while (c != -1 && is_space(c));
    return c;
}

}  // namespace

extern "C" {

int magicStart(void) {
    if (!ensure_comment_store()) return -1;
    strClear(magic_comment);
    return 0;
}

DynStr magicComment(void) { return strNewCopy(magic_comment); }

int magicGetChar(FILE *stream) {
    if (!stream || !ensure_comment_store()) return -1;
    int c = getc(stream);
    if (c == EOF) return -1;
    if (c != '#') return c;
    for (;;) {
        c = getc(stream);
        if (c == EOF) return -1;
        if (!strAddChar(magic_comment, c)) return -1;
        if (c == '\n') return c;
    }
}

int magicGetInt(FILE *stream, int *value) {
    int c = skip_space(stream);
    if (!is_digit(c)) return -1;
    uint32_t number = 0;
    do {
        number = number * 10u + static_cast<uint32_t>(c - '0');
        c = magicGetChar(stream);
    } while (is_digit(c));
    if (c == -1) return -1;
    if (value) *value = static_cast<int>(number);
    return 0;
}

int magicGetString(FILE *stream, DynStr *string) {
    if (!string || !stream) return -1;
    if (!*string && !(*string = strNew(10))) return -1;
    int c = skip_space(stream);
    strClear(*string);
    if (c == -1) return -1;
    do {
        if (!strAddChar_(string, c)) return -1;
        c = magicGetChar(stream);
    } while (c != -1 && !is_space(c));
    return c == -1 ? -1 : 0;
}

int magicGetFloat(FILE *stream, float *value) {
    if (!magic_token) arm_release();  // magicGetString creates it
    if (magicGetString(stream, &magic_token) != 0) return -1;
    float number;
    if (std::sscanf(strGet(magic_token), "%f", &number) != 1) return -1;
    if (value) *value = number;
    return 0;
}

}  // extern "C"

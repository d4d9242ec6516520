// magic: reads whitespace-separated image-file header tokens and collects their "#" comments
#include "text/magic.h"

#include <cstdint>

#include "core/textread_private.h"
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

using greylib::cIsDigit;
using greylib::cIsSpace;

bool ensure_comment_store() {
    if (magic_comment) return true;
    magic_comment = strNew(100);
    if (magic_comment) arm_release();
    return magic_comment != nullptr;
}

// The first character that is not white space, or -1.
int skip_space(FILE *stream) {
    return greylib::skipSpace([stream] { return magicGetChar(stream); });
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
    if (!cIsDigit(c)) return -1;
    const uint32_t number = greylib::readDigitsWrapping(c, [stream] { return magicGetChar(stream); });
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
    } while (c != -1 && !cIsSpace(c));
    return c == -1 ? -1 : 0;
}

int magicGetFloat(FILE *stream, float *value) {
    if (!magic_token) arm_release();  // magicGetString creates it
    if (magicGetString(stream, &magic_token) != 0) return -1;
    float number;
    if (greylib::cScanFloat(strGet(magic_token), &number) != 1) return -1;
    if (value) *value = number;
    return 0;
}

}  // extern "C"

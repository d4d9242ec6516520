// magic: reads whitespace-separated image-file header tokens and collects their "#" comments
#include "text/magic.h"

#include <cstdint>

namespace {

DynStr magic_comment = nullptr;  // text of every comment since magicStart
DynStr magic_token = nullptr;    // scratch for magicGetFloat

// The C locale's white space, whatever locale the program has set.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool ensure_comment_store() {
    if (!magic_comment) magic_comment = strNew(100);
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
    if (magicGetString(stream, &magic_token) != 0) return -1;
    float number;
    if (std::sscanf(strGet(magic_token), "%f", &number) != 1) return -1;
    if (value) *value = number;
    return 0;
}

}  // extern "C"

// dynstr: growable NUL-terminated texts
#include "core/dynstr.h"

#include <cstdlib>
#include <cstring>

// The record and its text are separate allocations, so growth can move the text while the caller's
// handle stays the same. Between calls length is at most capacity, and text[length] is the
// terminator.
struct DynStrRec {
    size_t length;
    size_t capacity;  // characters, not counting the terminator
    char *text;
};

namespace {

// Grows to double the capacity or to need, whichever is larger: from 10, a need of 11 gives 20 and
// a need of 50 gives 50.
bool reserve(DynStr s, size_t need) {
    if (need <= s->capacity) return true;
    size_t cap = s->capacity * 2 > need ? s->capacity * 2 : need;
    if (cap < need || cap + 1 < cap) return false;
    char *t = static_cast<char *>(std::realloc(s->text, cap + 1));
    // A failed realloc leaves the old block alone, so the string keeps its text and capacity.
    if (!t) return false;
    s->text = t;
    s->capacity = cap;
    return true;
}

DynStr append(DynStr *var, const char *text, size_t n) {
    if (!var) return nullptr;
    bool created = false;
    if (!*var) {
        *var = strNew(n);
        if (!*var) return nullptr;
        created = true;
    }
    DynStr s = *var;
    // The sum is below length only when size_t has wrapped around.
    if (s->length + n < s->length || !reserve(s, s->length + n)) {
        if (created) {
            strFree(s);
            *var = nullptr;
        }
        return nullptr;
    }
    std::memmove(s->text + s->length, text, n);
    s->length += n;
    s->text[s->length] = '\0';
    return s;
}

}  // namespace

extern "C" {

DynStr strNew(size_t capacity) {
    if (capacity + 1 == 0) return nullptr;
    auto *s = static_cast<DynStr>(std::malloc(sizeof(DynStrRec)));
    if (!s) return nullptr;
    s->text = static_cast<char *>(std::malloc(capacity + 1));
    if (!s->text) {
        std::free(s);
        return nullptr;
    }
    s->text[0] = '\0';
    s->length = 0;
    s->capacity = capacity;
    return s;
}

DynStr strNewCopy(DynStr other) {
    size_t n = strLength(other);
    DynStr s = strNew(n);
    // A null other has length 0, so it is not dereferenced here.
    if (s && n) {
        std::memcpy(s->text, other->text, n + 1);
        s->length = n;
    }
    return s;
}

DynStr strInit_(DynStr *var, const char *text) {
    if (!var) return nullptr;
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (!*var) {
        DynStr s = strNew(n);
        if (!s) return nullptr;
        std::memcpy(s->text, text, n + 1);
        s->length = n;
        *var = s;
        return s;
    }
    DynStr s = *var;
    if (!reserve(s, n)) return nullptr;
    // text may point into this string's own buffer: it is then no longer than length, so reserve
    // has not moved the buffer, and memmove handles the overlap.
    std::memmove(s->text, text, n + 1);
    s->length = n;
    return s;
}

const char *strGet(DynStr s) { return s ? s->text : ""; }

size_t strLength(DynStr s) { return s ? s->length : 0; }

// Keeps the buffer and its capacity for later appends.
void strClear(DynStr s) {
    if (!s) return;
    s->length = 0;
    s->text[0] = '\0';
}

// A zero c is stored and counted in length, although strlen would stop there.
DynStr strAddChar_(DynStr *var, int c) {
    char ch = (char)c;
    return append(var, &ch, 1);
}

DynStr strCat_(DynStr *var, DynStr other) {
    if (var && *var == other && other) {
        // Appending a string to itself: copy first, the buffer may move.
        size_t n = other->length;
        if (!reserve(other, n * 2)) return nullptr;
        // Reads other->text after the growth, so both halves lie in the current buffer: "ab" with
        // n = 2 becomes "abab".
        std::memcpy(other->text + n, other->text, n);
        other->length = n * 2;
        other->text[other->length] = '\0';
        return other;
    }
    return append(var, strGet(other), strLength(other));
}

DynStr strAppend_(DynStr *var, const char *text) { return append(var, text ? text : "", text ? std::strlen(text) : 0); }

void strFree(DynStr s) {
    if (!s) return;
    std::free(s->text);
    std::free(s);
}

}  // extern "C"

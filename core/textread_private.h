// textread_private: C-locale character classes and decimal number readers for the library's parsers
//
// Private to the library (never installed, C++ only, header only).  Every parser in the library
// (option lines and restrictions, keyword texts, image-file headers, point files, program
// arguments) classifies characters and reads numbers through this header, so a program that
// calls setlocale never changes what the library accepts: the answers are those of the "C"
// locale, whatever locale the process or the calling thread has set.
//
// Character classes take any int: a character as an unsigned char value (0..255) or -1 / EOF,
// for which every class answers false, as does 0.  Bytes 128..255 belong to no class.
//
// Decimal digit runs come in two named variants, one per overflow rule a format asks for:
//  - readDigitsWrapping: the value is accumulated modulo 2^32 (value times 10 plus the digit in
//    unsigned 32-bit arithmetic), for formats that fix wrapping;
//  - readDigitsUpTo: the read is refused as soon as the value passes a bound.
// Both take the first character of the run in `c` and the next character from a callable
// `next()` that returns an int as above; they leave in `c` the last character taken.
//
// Text conversions (cStrtol, cStrtod, cStrtof, cScanFloat) are the C library's own conversions
// run in the C locale: the same inputs, end positions, results and errno (ERANGE) as in a
// program that never called setlocale.  They use a C locale object made once per process;
// should it ever be unavailable they run in the current locale.
//
// Everything here is thread-safe and keeps no state but the shared, read-only C locale object.
#ifndef GREYLIB_CORE_TEXTREAD_PRIVATE_H
#define GREYLIB_CORE_TEXTREAD_PRIVATE_H

#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace greylib {

// ---- character classes of the C locale --------------------------------------

// Blank, tab, newline, vertical tab, form feed, carriage return.
constexpr bool cIsSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool cIsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool cIsUpper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool cIsLower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool cIsAlpha(int c) { return cIsUpper(c) || cIsLower(c); }
constexpr bool cIsAlnum(int c) { return cIsAlpha(c) || cIsDigit(c); }
// Printable: blank through tilde (32..126).
constexpr bool cIsPrint(int c) { return c >= ' ' && c <= '~'; }
// The lower-case letter for A..Z; any other value unchanged.
constexpr int cToLower(int c) { return cIsUpper(c) ? c - 'A' + 'a' : c; }

// ---- readers over a character source ----------------------------------------

// Takes characters from next() while they are white space; returns the first one that is not
// (which is then consumed from the source), or -1 at the end.
template <class Next>
int skipSpace(Next &&next) {
    int c;
    do c = next();
    while (cIsSpace(c));
    return c;
}

// The run of decimal digits that starts at `c`, accumulated modulo 2^32.  On return `c` is the
// first character after the run (already taken from the source).  A `c` that is not a digit
// gives 0 and takes nothing.
template <class Next>
uint32_t readDigitsWrapping(int &c, Next &&next) {
    uint32_t value = 0;
    while (cIsDigit(c)) {
        value = value * 10u + static_cast<uint32_t>(c - '0');
        c = next();
    }
    return value;
}

// The run of decimal digits that starts at `c`, refused as soon as its value passes `max`
// (at most UINT32_MAX): false then, with `c` the digit that passed it and the rest of the run
// not taken.  Otherwise true with the value in *value and `c` the first character after the
// run.  A `c` that is not a digit gives true and 0 and takes nothing (callers check for a
// first digit themselves, since what a missing number means is theirs to say).
template <class Next>
bool readDigitsUpTo(int &c, Next &&next, uint64_t max, uint64_t *value) {
    uint64_t v = 0;
    while (cIsDigit(c)) {
        v = v * 10u + static_cast<uint64_t>(c - '0');
        if (v > max) return false;
        c = next();
    }
    *value = v;
    return true;
}

// ---- text conversions in the C locale ---------------------------------------

// The process's C locale object, made on first use; null only if it cannot be made.
inline locale_t cLocale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// strtol, strtod and strtof as in the C locale (leading white space, sign, errno = ERANGE on
// overflow and, for the real conversions, on underflow).
inline long cStrtol(const char *text, char **end, int base) {
    const locale_t c = cLocale();
    return c ? strtol_l(text, end, base, c) : strtol(text, end, base);
}
inline double cStrtod(const char *text, char **end) {
    const locale_t c = cLocale();
    return c ? strtod_l(text, end, c) : strtod(text, end);
}
inline float cStrtof(const char *text, char **end) {
    const locale_t c = cLocale();
    return c ? strtof_l(text, end, c) : strtof(text, end);
}

// sscanf(text, "%f", value) in the C locale: the calling thread's locale is switched for the
// call only (uselocale is per thread).  Returns what sscanf returns.
inline int cScanFloat(const char *text, float *value) {
    const locale_t c = cLocale();
    const locale_t old = c ? uselocale(c) : static_cast<locale_t>(0);
    const int n = sscanf(text, "%f", value);
    if (c) uselocale(old);
    return n;
}

}  // namespace greylib

#endif

/* keyword: tells a routine which of its optional keyword arguments the caller gave */
#ifndef GREYLIB_ARGS_KEYWORD_H
#define GREYLIB_ARGS_KEYWORD_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Keyword blocks
 * --------------
 * A routine with optional keyword arguments takes a keyword block by value: a
 * record whose first field is `const char *text` and whose further fields are
 * the keywords, one per keyword, in the order the routine declares them.  The
 * text lists the items the caller wrote, separated by commas.  An item is
 * either
 *     .name = value     (a standard designated initialiser), or
 *     name: value       (the older form, still accepted),
 * with optional blanks around the name; the two forms may be mixed in one
 * text.  A value runs to the next comma that is outside double-quoted strings
 * ("a, \"b\"" is one value) and outside (), [] and {} groups.  Only the fields
 * named in the text hold meaningful values; the routine asks _kwSpec_ which
 * ones were given and uses its defaults for the rest.
 *
 * Callers never write a block by hand: a routine's header wraps its entry point
 * in a macro built on GREYLIB_KEYWORDS, for instance
 *
 *     #define cannyEdges(im, t1, t2, ...) \
 *         cannyEdges_(im, t1, t2, GREYLIB_KEYWORDS(CannyKeywords, __VA_ARGS__))
 *
 * and the caller writes the keywords once, as items:
 *
 *     cannyEdges(im, 10, 20, .relative = 1, .into = edges);
 *     cannyEdges(im, 10, 20, relative: 1, into: edges);   (the same call)
 *     cannyEdges(im, 10, 20);                             (no keywords at all)
 *
 * GREYLIB_KEYWORDS(Type, items...) makes a block of Type whose `text` is the
 * source text of the items (a string constant, so its address and content never
 * change, as _kwSpec_ requires) and whose named fields are initialised by the
 * same items; fields not named are zero.
 *
 * Rules for callers:
 *  - Each item names a field of the block.  A misspelt or unknown name does
 *    not compile, in C and in C++.
 *  - In C++ the items must follow the block's field order (designated
 *    initialisers in C++20 must); C accepts any order.
 *  - `.name = value` is standard C11 and C++20 and compiles without warnings
 *    under -Wpedantic.  `name: value` is a GNU extension accepted by gcc, g++
 *    and clang, about which -Wpedantic warns at each use.  In C11 -Wpedantic
 *    also warns about a call with no keyword items at all (C11 wants at least
 *    one argument for a macro's "..."); C++20 does not.
 *  - An item the parser cannot read (no name, or neither '=' after a `.name`
 *    nor ':' after a `name`, e.g. a bare value, which C would take as the next
 *    field in order) is never dropped in silence: the routine gets the warning
 *    "Error parsing keyword arguments" below and uses its defaults.
 *  - The C++ form wraps the initialiser in a lambda so that fields left out
 *    raise no -Wmissing-field-initializers warning; use it inside functions.
 */
#ifdef __cplusplus
#define GREYLIB_KEYWORDS(Type, ...)                                                                                    \
    ([&]() -> Type {                                                                                                   \
        _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"") return Type{ \
            .text = "" #__VA_ARGS__, __VA_ARGS__};                                                                     \
        _Pragma("GCC diagnostic pop")                                                                                  \
    }())
#else
#define GREYLIB_KEYWORDS(Type, ...) ((Type){.text = "" #__VA_ARGS__, __VA_ARGS__})
#endif

/*
 * Returns 1 when the keyword text `text` names the keyword of `pattern`, else 0.
 * `pattern` is a blank, the keyword name and a colon, e.g. " mutate:", whichever
 * item form the text uses; `text` is the block's text field and must not be null.
 *
 * Each distinct text address is parsed once per process into a normalised list
 * (" name: name: ... ") kept in a cache that is never freed; later tests of the
 * same address answer from the cache, so a text must keep its address and
 * content for the life of the process (the GREYLIB_KEYWORDS text is a string
 * constant).  Equal texts at different addresses are parsed separately; a
 * changed text at a known address keeps its old answers.
 *
 * Warnings (through _panic, kind "Warning", module id "Keyword", file
 * "keyword"), after which the answer is 0:
 *   "Error parsing keyword arguments"  an item is neither `name: value` nor
 *                                      `.name = value` (e.g. "mutate",
 *                                      "a b: 1", "1", or a comma followed only
 *                                      by blanks); given once, and every later
 *                                      test of that text is 0;
 *   "Out of memory"                    a cache entry or list could not be made
 *                                      (an entry is tried again next time; a
 *                                      list is not).
 * A trailing comma right at the end of the text is accepted.
 *
 * Thread safety: _kwSpec_ may be called from any number of threads at once, on
 * the same or different texts.  Lookups take no lock (each thread remembers its
 * own most recent text, and published cache entries never change); adding a
 * new text to the cache takes a process-wide lock, so each text is still parsed
 * and warned about once per process.  The warnings are given with no lock held.
 */
int _kwSpec_(const char *pattern, const char *text);

#ifdef __cplusplus
}
#endif

#endif

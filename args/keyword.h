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
 * text lists the items the caller wrote, separated by commas; an item is a name,
 * optional blanks, a colon and a value.  A value runs to the next comma that is
 * outside double-quoted strings ("a, \"b\"" is one value) and outside (), []
 * and {} groups.  Only the fields named in the text hold meaningful values; the
 * routine asks _kwSpec_ which ones were given and uses its defaults for the rest.
 *
 * Callers never write a block by hand: a routine's header wraps its entry point
 * in a macro built on GREYLIB_KEYWORDS, for instance
 *
 *     #define cannyEdges(im, t1, t2, ...) \
 *         cannyEdges_(im, t1, t2, GREYLIB_KEYWORDS(CannyKeywords, __VA_ARGS__))
 *
 * and the caller writes the keywords once, as `name: value` items:
 *
 *     cannyEdges(im, 10, 20, mutate: 1, into: edges);
 *     cannyEdges(im, 10, 20);                       (no keywords at all)
 *
 * GREYLIB_KEYWORDS(Type, items...) makes a block of Type whose `text` is the
 * source text of the items (a string constant, so its address and content never
 * change, as _kwSpec_ requires) and whose named fields are initialised by the
 * same items; fields not named are zero.
 *
 * Rules for callers:
 *  - Each item names a field of the block: `name: value`.  A misspelt name does
 *    not compile.
 *  - In C++ the items must follow the block's field order (designated
 *    initialisers in C++20 must); C accepts any order.
 *  - The `name: value` designator is a GNU extension accepted by gcc, g++ and
 *    clang; -Wpedantic warns about it at each use, and C11 -Wpedantic also warns
 *    about a call with no keyword items.  The definitions themselves compile
 *    cleanly under -Wpedantic.
 *  - The C++ form wraps the initialiser in a lambda so that fields left out
 *    raise no -Wmissing-field-initializers warning; use it inside functions.
 */
#ifdef __cplusplus
#define GREYLIB_KEYWORDS(Type, ...)                                              \
    ([&]() -> Type {                                                            \
        _Pragma("GCC diagnostic push")                                          \
        _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")      \
        return Type{ .text = "" #__VA_ARGS__, __VA_ARGS__ };                    \
        _Pragma("GCC diagnostic pop")                                           \
    }())
#else
#define GREYLIB_KEYWORDS(Type, ...) ((Type){ .text = "" #__VA_ARGS__, __VA_ARGS__ })
#endif

/*
 * Returns 1 when the keyword text `text` names the keyword of `pattern`, else 0.
 * `pattern` is a blank, the keyword name and a colon, e.g. " mutate:"; `text`
 * is the block's text field and must not be null.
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
 *   "Error parsing keyword arguments"  an item has no colon after its name
 *                                      (e.g. "mutate", "a b: 1", or a comma
 *                                      followed only by blanks); given once,
 *                                      and every later test of that text is 0;
 *   "Out of memory"                    a cache entry or list could not be made.
 * A trailing comma right at the end of the text is accepted.
 *
 * Not thread-safe: the cache is process-wide and unlocked.
 */
int _kwSpec_(const char *pattern, const char *text);

#ifdef __cplusplus
}
#endif

#endif

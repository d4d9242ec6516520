// fuzz_keyword: _kwSpec_ on arbitrary keyword texts and patterns.  The first
// byte gives the pattern's length, the pattern follows and the rest is the
// text.  Each input starts from an empty cache, and its texts are fresh heap
// copies, so no address is reused with other content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "args/keyword.h"
#include "args/keyword_testing.h"
#include "core/panic.h"

namespace {

int warnings = 0;

int count_quietly(const char *, const char *, const char *, int, const char *, int) {
    ++warnings;
    return 1;
}

void require(bool condition) {
    if (!condition) std::abort();
}

char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// A normalised list is a blank followed by "name: " items, each name free of
// blanks and colons.
void check_list(const char *list) {
    require(list[0] == ' ');
    for (const char *p = list + 1; *p;) {
        while (*p && *p != ' ' && *p != ':') ++p;
        require(p[0] == ':' && p[1] == ' ');
        p += 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    panicSetHook(count_quietly);
    kwTestingReset();
    size_t pattern_length = data[0] % 16;
    if (pattern_length > size - 1) pattern_length = size - 1;
    // Embedded NULs end the strings, as they would in C.
    std::string pattern(reinterpret_cast<const char *>(data + 1), pattern_length);
    std::string text(reinterpret_cast<const char *>(data + 1 + pattern_length), size - 1 - pattern_length);
    pattern = pattern.c_str();
    text = text.c_str();
    const char *patterns[] = {pattern.c_str(), " mutate:", " into:", " :", " ", ""};

    warnings = 0;
    char *expected_list = kwTestingNormalise(text.c_str());
    const int parse_warnings = warnings;
    require(expected_list ? parse_warnings == 0 : parse_warnings == 1);
    if (expected_list) check_list(expected_list);

    char *first = heap_copy(text), *second = heap_copy(text);
    warnings = 0;
    for (int round = 0; round < 2; ++round)
        for (const char *p : patterns) {
            int expected = expected_list && std::strstr(expected_list, p) ? 1 : 0;
            require(_kwSpec_(p, first) == expected);   // parsed once, then from the cache
            require(_kwSpec_(p, first) == expected);   // from the memo
            require(_kwSpec_(p, second) == expected);  // the same content elsewhere
        }
    // Each address was parsed exactly once.
    require(warnings == 2 * parse_warnings);
    std::free(expected_list);
    kwTestingReset();
    std::free(first);
    std::free(second);
    panicSetHook(nullptr);
    return 0;
}

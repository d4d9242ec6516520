// fuzz_keyword: _kwSpec_ on arbitrary keyword texts and patterns.  The first
// byte gives the pattern's length, the pattern follows and the rest is the
// text.  Each input starts from an empty cache, and its texts are fresh heap
// copies, so no address is reused with other content.  Every answer is
// checked against a slow reference parser of the keyword syntax kept here,
// written apart from the library's parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The keyword text with its quoted strings and bracketed groups taken out,
// as a list of kept characters (white space as blanks, runs not yet joined).
std::string without_strings_and_groups(const std::string &text) {
    std::string kept;
    size_t i = 0;
    const size_t n = text.size();
    // Index just past the quoted string that starts at `open`, or n.
    auto past_string = [&](size_t open) {
        for (size_t j = open + 1; j < n; ++j) {
            if (text[j] == '\\' && j + 1 < n && text[j + 1] == '"') {
                ++j;  // an escaped quote stays inside
                continue;
            }
            if (text[j] == '"') return j + 1;
        }
        return n;
    };
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            i = past_string(i);
            continue;
        }
        const char *opens = "([{", *closes = ")]}";
        const char *which = std::strchr(opens, c);
        if (c != 0 && which) {
            // A group: only its own kind of bracket nests; strings inside
            // are skipped whole.
            const char open = c, close = closes[which - opens];
            int depth = 1;
            ++i;
            while (i < n && depth > 0) {
                if (text[i] == '"') {
                    i = past_string(i);
                    continue;
                }
                if (text[i] == close)
                    --depth;
                else if (text[i] == open)
                    ++depth;
                ++i;
            }
            continue;
        }
        kept += is_white(c) ? ' ' : c;
        ++i;
    }
    return kept;
}

// The normalised list of a keyword text (" a: b: "), or nothing when an item
// is neither "name: value" nor ".name = value".
std::optional<std::string> reference_list(const std::string &text) {
    // Runs of blanks become one; leading blanks go.
    std::string squeezed;
    for (char c : without_strings_and_groups(text))
        if (c != ' ' || (!squeezed.empty() && squeezed.back() != ' ')) squeezed += c;
    std::string list = " ";
    size_t i = 0;
    const size_t n = squeezed.size();
    while (i < n) {
        while (i < n && squeezed[i] == ' ') ++i;
        const size_t name_start = i;
        // A designator: ".name =" with a name of at least one character.
        if (squeezed[i] == '.') {
            size_t j = i + 1;
            while (j < n && squeezed[j] != ' ' && squeezed[j] != '=' && squeezed[j] != ':') ++j;
            size_t k = j;
            while (k < n && squeezed[k] == ' ') ++k;
            if (j > i + 1 && k < n && squeezed[k] == '=') {
                list.append(squeezed, i + 1, j - i - 1).append(": ");
                const size_t comma = squeezed.find(',', k);
                if (comma == std::string::npos) break;
                i = comma + 1;
                continue;
            }
        }
        while (i < n && squeezed[i] != ' ' && squeezed[i] != ':') ++i;
        const std::string name = squeezed.substr(name_start, i - name_start);
        while (i < n && squeezed[i] == ' ') ++i;
        if (i == n || squeezed[i] != ':') return std::nullopt;
        list.append(name).append(": ");
        const size_t comma = squeezed.find(',', i);
        if (comma == std::string::npos) break;
        i = comma + 1;
    }
    return list;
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

    // The library's own parse (outside the cache) must give the reference's
    // list, or fail with one warning exactly where the reference fails.
    const std::optional<std::string> reference = reference_list(text);
    warnings = 0;
    char *parsed = kwTestingNormalise(text.c_str());
    const int parse_warnings = warnings;
    if (reference) {
        require(parsed != nullptr && *reference == parsed && parse_warnings == 0);
    } else {
        require(parsed == nullptr && parse_warnings == 1);
    }
    std::free(parsed);
    // The names the reference found, as patterns, besides the fixed ones.
    std::vector<std::string> names;
    if (reference)
        for (size_t i = 1; i < reference->size();) {
            const size_t colon = reference->find(": ", i);
            std::string pattern(1, ' ');
            pattern.append(*reference, i, colon - i).push_back(':');
            names.push_back(pattern);
            i = colon + 2;
        }

    char *first = heap_copy(text), *second = heap_copy(text);
    warnings = 0;
    std::vector<const char *> all(std::begin(patterns), std::end(patterns));
    for (const std::string &name : names) all.push_back(name.c_str());
    for (int round = 0; round < 2; ++round)
        for (const char *p : all) {
            const int expected = reference && reference->find(p) != std::string::npos ? 1 : 0;
            require(_kwSpec_(p, first) == expected);   // parsed once, then from the cache
            require(_kwSpec_(p, first) == expected);   // from the memo
            require(_kwSpec_(p, second) == expected);  // the same content elsewhere
        }
    // Every name the reference found is reported as given.
    for (const std::string &name : names) require(_kwSpec_(name.c_str(), first) == 1);
    // Each address was parsed exactly once.
    require(warnings == 2 * parse_warnings);
    kwTestingReset();
    std::free(first);
    std::free(second);
    panicSetHook(nullptr);
    return 0;
}

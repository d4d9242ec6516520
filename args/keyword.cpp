// keyword: parses keyword texts once and answers which keywords a caller gave
#include "args/keyword.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "args/keyword_testing.h"
#include "core/panic.h"

namespace {

const char *const kModuleId = "Keyword";
const char *const kFile = "keyword";

void warn(const char *message, int line) { _panic(PANIC_WARNING, message, kModuleId, line, kFile, 0); }

void *system_malloc(size_t bytes) { return std::malloc(bytes); }
KwAllocator allocate = system_malloc;

struct CacheEntry {
    CacheEntry *next;
    const char *text;  // null while the entry is new
    char *list;        // normalised list, null when parsing failed
};

constexpr unsigned kBuckets = 213;
CacheEntry *hashtab[kBuckets];

const char *last_kws;
const char *last_hkws;

char closer(char open) {
    switch (open) {
    case '(': return ')';
    case '[': return ']';
    default: return '}';
    }
}

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

CacheEntry *lookup(const char *text) {
    unsigned bucket = (unsigned)(((uintptr_t)text >> 2) % kBuckets);
    for (CacheEntry *e = hashtab[bucket]; e; e = e->next)
        if (e->text == text) return e;
    auto *entry = static_cast<CacheEntry *>(allocate(sizeof(CacheEntry)));
    if (!entry) {
        warn("Out of memory", __LINE__);
        return nullptr;
    }
    *entry = CacheEntry{hashtab[bucket], nullptr, nullptr};
    hashtab[bucket] = entry;
    return entry;
}

// Pass 1: copies the text after a leading blank, dropping quoted strings and
// bracketed groups and squeezing white space to single blanks.
void strip_and_squeeze(const char *text, char *out) {
    char *end = out;
    *end++ = ' ';
    int depth = 0;
    char open = 0, close = 0;
    for (const char *p = text; *p; ++p) {
        char c = *p;
        if (c == '"') {
            ++p;
            while (*p && *p != '"') p += (p[0] == '\\' && p[1] == '"') ? 2 : 1;
            if (!*p) break;  // the text ended inside the string
        } else if (depth > 0) {
            if (c == close) --depth;
            else if (c == open) ++depth;
        } else if (c == '(' || c == '[' || c == '{') {
            open = c;
            close = closer(c);
            depth = 1;
        } else if (is_space((unsigned char)c)) {
            if (end[-1] != ' ') *end++ = ' ';
        } else {
            *end++ = c;
        }
    }
    *end = '\0';
}

// Pass 2: writes " name: name: ... " for the items of a stripped text; false
// when an item has no colon after its name.
bool collect_names(const char *in, char *out) {
    char *end = out;
    *end++ = ' ';
    const char *p = in + 1;
    if (*p) {
        for (;;) {
            while (*p == ' ') ++p;
            while (*p && *p != ' ' && *p != ':') *end++ = *p++;
            while (*p == ' ') ++p;
            if (*p != ':') return false;
            *end++ = ':';
            *end++ = ' ';
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
            if (!*p) break;
        }
    }
    *end = '\0';
    return true;
}

// Scratch buffer on the stack for ordinary texts, on the heap for long ones.
class PassBuffer {
public:
    explicit PassBuffer(size_t bytes)
        : data_(bytes <= sizeof(local_) ? local_ : static_cast<char *>(allocate(bytes))) {}
    ~PassBuffer() {
        if (data_ != local_) std::free(data_);
    }
    PassBuffer(const PassBuffer &) = delete;
    PassBuffer &operator=(const PassBuffer &) = delete;
    char *get() const { return data_; }

private:
    char local_[256];
    char *data_;
};

char *hack_kws(const char *text) {
    size_t bytes = std::strlen(text) + 9;  // a leading blank and ": " after a last bare name fit
    PassBuffer stripped(bytes), names(bytes);
    if (!stripped.get() || !names.get()) {
        warn("Out of memory", __LINE__);
        return nullptr;
    }
    strip_and_squeeze(text, stripped.get());
    if (!collect_names(stripped.get(), names.get())) {
        warn("Error parsing keyword arguments", __LINE__);
        return nullptr;
    }
    size_t length = std::strlen(names.get());
    auto *list = static_cast<char *>(allocate(length + 1));
    if (!list) {
        warn("Out of memory", __LINE__);
        return nullptr;
    }
    std::memcpy(list, names.get(), length + 1);
    return list;
}

}  // namespace

extern "C" int _kwSpec_(const char *pattern, const char *text) {
    const char *list;
    if (text == last_kws) {
        list = last_hkws;
    } else {
        CacheEntry *entry = lookup(text);
        if (!entry) return 0;
        if (!entry->text) {
            entry->text = text;
            entry->list = hack_kws(text);
        }
        list = entry->list;
    }
    last_kws = text;
    last_hkws = list;
    return list && std::strstr(list, pattern) ? 1 : 0;
}

extern "C" void kwTestingReset(void) {
    for (CacheEntry *&head : hashtab) {
        while (head) {
            CacheEntry *next = head->next;
            std::free(head->list);
            std::free(head);
            head = next;
        }
    }
    last_kws = nullptr;
    last_hkws = nullptr;
}

extern "C" char *kwTestingNormalise(const char *text) { return hack_kws(text); }

extern "C" void kwTestingSetAllocator(KwAllocator allocator) {
    allocate = allocator ? allocator : system_malloc;
}

// keyword: parses keyword texts once and answers which keywords a caller gave
#include "args/keyword.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "args/keyword_testing.h"
#include "core/panic.h"
#include "core/textread_private.h"

namespace {

const char *const kModuleId = "Keyword";
const char *const kFile = "keyword";

// A warning decided while the insert lock is held and given after it is
// released, so that a report hook may call back into this module.
struct Warning {
    const char *message = nullptr;
    int line = 0;
};

[[gnu::noinline]] void warn(Warning w) {
    if (w.message) _panic(PANIC_WARNING, w.message, kModuleId, w.line, kFile, 0);
}

void *system_malloc(size_t bytes) { return std::malloc(bytes); }
KwAllocator allocate = system_malloc;

// A cache entry is complete before it is published at the head of its chain
// and never changes afterwards, so readers walk the chains without a lock.
struct CacheEntry {
    CacheEntry *next;
    const char *text;
    char *list;  // normalised list, null when parsing failed
};

constexpr unsigned kBuckets = 213;
std::atomic<CacheEntry *> hashtab[kBuckets];
std::mutex insert_lock;  // serialises inserts (and so parses); readers never take it

// Each thread remembers its most recent test.
struct Memo {
    const char *text;
    const char *list;
};
thread_local Memo memo;

char closer(char open) {
    switch (open) {
        case '(': return ')';
        case '[': return ']';
        default: return '}';
    }
}

unsigned bucket_of(const char *text) { return (unsigned)(((uintptr_t)text >> 2) % kBuckets); }

CacheEntry *find(CacheEntry *head, const char *text) {
    for (CacheEntry *e = head; e; e = e->next)
        if (e->text == text) return e;
    return nullptr;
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
            if (c == close)
                --depth;
            else if (c == open)
                ++depth;
        } else if (c == '(' || c == '[' || c == '{') {
            open = c;
            close = closer(c);
            depth = 1;
        } else if (greylib::cIsSpace((unsigned char)c)) {
            if (end[-1] != ' ') *end++ = ' ';
        } else {
            *end++ = c;
        }
    }
    *end = '\0';
}

// Reads the name of a `.name = value` item at p (just after the dot): returns
// the end of the name when a non-empty name is followed, after optional
// blanks, by '='; null otherwise, and the item is read as `name: value`.
const char *designator_end(const char *p) {
    const char *end = p;
    while (*end && *end != ' ' && *end != '=' && *end != ':') ++end;
    if (end == p) return nullptr;
    const char *q = end;
    while (*q == ' ') ++q;
    return *q == '=' ? end : nullptr;
}

// Pass 2: writes " name: name: ... " for the items of a stripped text; false
// when an item is neither `name: value` nor `.name = value`.
bool collect_names(const char *in, char *out) {
    char *end = out;
    *end++ = ' ';
    const char *p = in + 1;
    if (*p) {
        for (;;) {
            while (*p == ' ') ++p;
            const char *name_end = *p == '.' ? designator_end(p + 1) : nullptr;
            if (name_end) {
                for (++p; p < name_end;) *end++ = *p++;
                while (*p == ' ') ++p;  // now at the '='
            } else {
                while (*p && *p != ' ' && *p != ':') *end++ = *p++;
                while (*p == ' ') ++p;
                if (*p != ':') return false;
            }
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

// Returns a new normalised list of the text, or null with the warning to give.
char *hack_kws(const char *text, Warning *warning) {
    size_t bytes = std::strlen(text) + 9;  // a leading blank and ": " after a last bare name fit
    PassBuffer stripped(bytes), names(bytes);
    if (!stripped.get() || !names.get()) {
        *warning = {"Out of memory", __LINE__};
        return nullptr;
    }
    strip_and_squeeze(text, stripped.get());
    if (!collect_names(stripped.get(), names.get())) {
        *warning = {"Error parsing keyword arguments", __LINE__};
        return nullptr;
    }
    size_t length = std::strlen(names.get());
    auto *list = static_cast<char *>(allocate(length + 1));
    if (!list) {
        *warning = {"Out of memory", __LINE__};
        return nullptr;
    }
    std::memcpy(list, names.get(), length + 1);
    return list;
}

// Finds or makes the entry of a text that the lock-free walk did not find.
// Another thread may have inserted it meanwhile, so the chain is searched
// again under the lock; a text is therefore parsed (and warned about) once.
// Null when no entry could be allocated: nothing is cached then.  Kept out of
// line so that the lookup path stays short.
[[gnu::noinline]] CacheEntry *insert(const char *text, Warning *warning) {
    std::lock_guard<std::mutex> lock(insert_lock);
    std::atomic<CacheEntry *> &head = hashtab[bucket_of(text)];
    CacheEntry *first = head.load(std::memory_order_relaxed);
    if (CacheEntry *e = find(first, text)) return e;
    auto *entry = static_cast<CacheEntry *>(allocate(sizeof(CacheEntry)));
    if (!entry) {
        *warning = {"Out of memory", __LINE__};
        return nullptr;
    }
    *entry = CacheEntry{first, text, hack_kws(text, warning)};
    head.store(entry, std::memory_order_release);
    return entry;
}

}  // namespace

extern "C" int _kwSpec_(const char *pattern, const char *text) {
    const char *list;
    if (text == memo.text) {
        list = memo.list;
    } else {
        CacheEntry *entry = find(hashtab[bucket_of(text)].load(std::memory_order_acquire), text);
        if (!entry) {
            Warning warning;
            entry = insert(text, &warning);
            if (warning.message) warn(warning);
            if (!entry) return 0;
        }
        list = entry->list;
        memo = Memo{text, list};
    }
    return list && std::strstr(list, pattern) ? 1 : 0;
}

extern "C" void kwTestingReset(void) {
    std::lock_guard<std::mutex> lock(insert_lock);
    for (std::atomic<CacheEntry *> &head : hashtab) {
        CacheEntry *e = head.exchange(nullptr);
        while (e) {
            CacheEntry *next = e->next;
            std::free(e->list);
            std::free(e);
            e = next;
        }
    }
    memo = Memo{nullptr, nullptr};
}

extern "C" char *kwTestingNormalise(const char *text) {
    Warning warning;
    char *list = hack_kws(text, &warning);
    warn(warning);
    return list;
}

extern "C" void kwTestingSetAllocator(KwAllocator allocator) {
    std::lock_guard<std::mutex> lock(insert_lock);
    allocate = allocator ? allocator : system_malloc;
}

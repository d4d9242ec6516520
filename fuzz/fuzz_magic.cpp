// fuzz_magic: arbitrary sequences of the header token routines over arbitrary
// streams.  The first byte gives the number of calls, the next bytes choose
// them, and the rest is the stream.  A slow model of the token syntax reads
// the same bytes alongside, and every result (return value, number, token,
// comment store) must agree with it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dynstr.h"
#include "text/magic.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

void require(bool condition) {
    if (!condition) std::abort();
}

// The reader's model: a position in the bytes and the comments collected.
struct Model {
    Model(const uint8_t *bytes, size_t count) : data(bytes), size(count) {}
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    std::string comments;

    int get_char() {
        if (pos >= size) return -1;
        const int c = data[pos++];
        if (c != '#') return c;
        while (pos < size) {
            const int d = data[pos++];
            comments += static_cast<char>(d);
            if (d == '\n') return d;
        }
        return -1;
    }
    int skip_space() {
        int c = get_char();
        while (c != -1 && is_space(c)) c = get_char();
        return c;
    }
    // 0 with the number, or -1.
    int get_int(uint32_t &value) {
        int c = skip_space();
        if (!is_digit(c)) return -1;
        uint32_t v = 0;
        while (is_digit(c)) {
            v = v * 10u + static_cast<uint32_t>(c - '0');
            c = get_char();
        }
        if (c == -1) return -1;
        value = v;
        return 0;
    }
    // 0 with the token, or -1 with what was read of it.
    int get_string(std::string &token) {
        token.clear();
        int c = skip_space();
        while (c != -1 && !is_space(c)) {
            token += static_cast<char>(c);
            c = get_char();
        }
        return c == -1 ? -1 : 0;
    }
};

std::string contents(DynStr s) { return std::string(strGet(s), strLength(s)); }

// A plain decimal number ([+-]digits[.digits][e[+-]digits], at least one
// digit before or after the point), which every conversion reads whole.
bool plain_decimal(const std::string &t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t exponent = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == t.size();
}

bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t calls = data[0] % 32 + 1;
    if (calls > size - 1) calls = size - 1;
    const uint8_t *ops = data + 1;
    static char empty = 0;
    size_t stream_size = size - 1 - calls;
    char *bytes = stream_size ? const_cast<char *>(reinterpret_cast<const char *>(ops + calls)) : &empty;
    FILE *f = fmemopen(bytes, stream_size, "rb");
    if (!f) return 0;
    Model model(reinterpret_cast<const uint8_t *>(bytes), stream_size);
    require(magicStart() == 0);
    DynStr token = nullptr;
    std::string want;
    for (size_t i = 0; i < calls; ++i) {
        switch (ops[i] % 8) {
            case 0: require(magicGetChar(f) == model.get_char()); break;
            case 1: {
                int v = -7;
                uint32_t expected = 0;
                const int r = magicGetInt(f, &v);
                require(r == model.get_int(expected));
                require(r == 0 ? v == static_cast<int>(expected) : v == -7);
                break;
            }
            case 2: {
                uint32_t ignored;
                require(magicGetInt(f, nullptr) == model.get_int(ignored));
                break;
            }
            case 3: {
                // One variable for many calls: the string is reused.
                const int r = magicGetString(f, &token);
                require(r == model.get_string(want));
                require(token != nullptr && contents(token) == want);
                break;
            }
            case 4: {
                // A fresh variable each time: the routine creates the string.
                DynStr fresh = nullptr;
                const int r = magicGetString(f, &fresh);
                require(r == model.get_string(want));
                require(fresh != nullptr && contents(fresh) == want);
                strFree(fresh);
                break;
            }
            case 5: {
                float v = -7.0f;
                const int r = magicGetFloat(f, &v);
                if (model.get_string(want) != 0) {
                    require(r == -1 && v == -7.0f);
                    break;
                }
                // The conversion sees the token up to a NUL byte.
                const std::string text = want.c_str();
                char *end = nullptr;
                const float number = std::strtof(text.c_str(), &end);
                if (plain_decimal(text)) require(r == 0 && same_float(v, number));
                if (end == text.c_str()) require(r == -1);
                if (r == -1) require(v == -7.0f);
                break;
            }
            case 6: {
                DynStr comment = magicComment();
                require(comment != nullptr && contents(comment) == model.comments);
                strFree(comment);
                break;
            }
            default:
                require(magicStart() == 0);
                model.comments.clear();
                break;
        }
    }
    require(magicGetChar(nullptr) == -1);
    require(magicGetString(f, nullptr) == -1);
    DynStr comment = magicComment();
    require(comment != nullptr && contents(comment) == model.comments);
    strFree(comment);
    strFree(token);
    std::fclose(f);
    return 0;
}

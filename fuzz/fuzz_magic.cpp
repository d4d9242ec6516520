// fuzz_magic: arbitrary sequences of the header token routines over arbitrary
// streams.  The first byte gives the number of calls, the next bytes choose
// them, and the rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dynstr.h"
#include "text/magic.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void require(bool condition) {
    if (!condition) std::abort();
}

// A token never holds white space.
void check_token(DynStr s) {
    const char *t = strGet(s);
    for (size_t i = 0, n = strLength(s); i < n; ++i) require(!is_space(static_cast<unsigned char>(t[i])));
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
    require(magicStart() == 0);
    DynStr token = nullptr;
    for (size_t i = 0; i < calls; ++i) {
        switch (ops[i] % 8) {
        case 0: {
            int c = magicGetChar(f);
            require(c >= -1 && c <= 255);
            break;
        }
        case 1: {
            int v = -7;
            int r = magicGetInt(f, &v);
            require(r == 0 || (r == -1 && v == -7));
            break;
        }
        case 2:
            require(magicGetInt(f, nullptr) >= -1);
            break;
        case 3: {
            int r = magicGetString(f, &token);
            require(r == 0 || r == -1);
            require(token != nullptr);
            if (r == 0) require(strLength(token) > 0);
            check_token(token);
            break;
        }
        case 4: {
            // A fresh variable each time: the routine creates the string.
            DynStr fresh = nullptr;
            int r = magicGetString(f, &fresh);
            require(r == 0 || r == -1);
            if (fresh) check_token(fresh);
            strFree(fresh);
            break;
        }
        case 5: {
            float v = -7.0f;
            int r = magicGetFloat(f, &v);
            require(r == 0 || (r == -1 && v == -7.0f));
            break;
        }
        case 6: {
            DynStr comment = magicComment();
            require(comment != nullptr);
            require(std::strlen(strGet(comment)) <= strLength(comment));
            strFree(comment);
            break;
        }
        default:
            require(magicStart() == 0);
            break;
        }
    }
    require(magicGetChar(nullptr) == -1);
    require(magicGetString(f, nullptr) == -1);
    strFree(token);
    std::fclose(f);
    return 0;
}

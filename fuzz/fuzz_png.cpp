// fuzz_png: imLoadF on PNG files.  Inputs have the layout of fuzz_imagefile;
// in the libFuzzer build a custom mutator mends the chunk checksums after
// each mutation, so that changed headers and chunks reach the reader instead
// of failing at the first checksum.
#include <cstring>

#include "fuzz/image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzinput::load_images(data, size);
    return 0;
}

#ifdef GREYLIB_LIBFUZZER

namespace {

uint32_t crc32(const uint8_t *p, size_t n) {
    static uint32_t table[256];
    if (!table[1])
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t big_endian(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Rewrites the checksum of every complete chunk after the signature.
void mend_checksums(uint8_t *png, size_t size) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 || std::memcmp(png, signature, 8) != 0) return;
    size_t at = 8;
    while (size - at >= 12) {
        uint32_t length = big_endian(png + at);
        if (length > size - at - 12) break;
        uint32_t crc = crc32(png + at + 4, length + 4);
        uint8_t *out = png + at + 8 + length;
        out[0] = static_cast<uint8_t>(crc >> 24);
        out[1] = static_cast<uint8_t>(crc >> 16);
        out[2] = static_cast<uint8_t>(crc >> 8);
        out[3] = static_cast<uint8_t>(crc);
        at += 12 + length;
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (size > 1) mend_checksums(data + 1, size - 1);
    return size;
}

#endif

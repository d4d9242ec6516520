// bytelut: passes a run of bytes through a 256-entry lookup table
#include "display/bytelut.h"

extern "C" unsigned char *ucharRemap(unsigned char *data, size_t len, const unsigned char *table,
                                     unsigned char *buffer) {
    unsigned char *out = buffer ? buffer : data;
    const unsigned char *in = data;
    const unsigned char *blocks_end = data + (len & ~size_t{15});
    const unsigned char *end = data + len;

    // Sixteen lookups per loop test; within a block every byte is read just
    // before its own position is written, which keeps the in-place case exact.
    while (in < blocks_end) {
        out[0] = table[in[0]];
        out[1] = table[in[1]];
        out[2] = table[in[2]];
        out[3] = table[in[3]];
        out[4] = table[in[4]];
        out[5] = table[in[5]];
        out[6] = table[in[6]];
        out[7] = table[in[7]];
        out[8] = table[in[8]];
        out[9] = table[in[9]];
        out[10] = table[in[10]];
        out[11] = table[in[11]];
        out[12] = table[in[12]];
        out[13] = table[in[13]];
        out[14] = table[in[14]];
        out[15] = table[in[15]];
        in += 16;
        out += 16;
    }
    while (in < end) *out++ = table[*in++];
    return data + len;
}

// fuzz_imagefile: imLoadF on arbitrary bytes, for every type code.
#include "fuzz/image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzinput::load_images(data, size);
    return 0;
}

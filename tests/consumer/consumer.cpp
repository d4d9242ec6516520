/* A C++ program built against an installed greylib: smooths a square and finds
 * the gradient along its border. */
#include <cstdio>

#include "core/image.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"

int main(void) {
    FloatImage square = (FloatImage)imNew(IMAGE_FLOAT, 64, 64, 0, 0);
    if (!square) return 1;
    for (int y = 16; y < 48; ++y)
        for (int x = 16; x < 48; ++x) square->data[y][x] = 200.0f;
    FloatImage smooth = flatblurFloatSigma(square, 1.5f);
    FloatImage magsqrd = nullptr;
    int status = smooth && gradientMagSqrd(smooth, &magsqrd) == 0 ? 0 : 1;
    int strong = 0;
    for (int y = 0; status == 0 && y < 64; ++y)
        for (int x = 0; x < 64; ++x) strong += magsqrd->data[y][x] > 100.0f;
    printf("C++ consumer: %d strong gradient pixels\n", strong);
    imFree(magsqrd);
    imFree(smooth);
    imFree(square);
    return status || strong == 0;
}

// images: owned images of any type and seeded random images for the tests
#ifndef GREYLIB_TESTS_SUPPORT_IMAGES_H
#define GREYLIB_TESTS_SUPPORT_IMAGES_H

#include <memory>

#include "core/image.h"

namespace greytest {

// An image of any type, as imNew gives it, freed with imFree when the handle goes.
using AnyOwned = std::unique_ptr<void, greylib::ImageDeleter>;

// A new image of `type`, `width` x `height` with the given bases, filled from
// std::mt19937 seeded with `seed` in pixel order: every float element (float
// and float-colour images) is uniform in [-100, 300); every byte of the other
// types' pixels is one draw's low byte.  The same arguments always give the
// same pixels.  Null when imNew refuses the arguments.
AnyOwned random_image(int type, int width, int height, unsigned seed, int xbase = 0, int ybase = 0);

// Overwrites a float image's pixels, in pixel order, with values uniform in
// [lo, hi) drawn from std::mt19937 seeded with `seed`.
void fill_uniform(FloatImage image, unsigned seed, float lo, float hi);

}  // namespace greytest

#endif

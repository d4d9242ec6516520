// The edge pipeline from C++: owning handles release every image on every path.
#include <cstdio>

#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/smooth.h"
#include "io/imagefile.h"

// Loads, smooths, finds edges and fits segments, holding the result of each stage in an owning
// handle. A null image, mask or edge result ends the run with 1, and the handles built so far
// release what they own as they go out of scope. The last stage has no test of its own: its count
// decides the exit status.
int main(int argc, char **argv) {
    using namespace greylib;
    OwnedImage<FloatImage> image(static_cast<FloatImage>(imLoadPath(IMAGE_FLOAT, argc > 1 ? argv[1] : "camera.pgm")));
    OwnedVector<FloatVector> mask(smoothMakeGaussianMask(2.0f, 4.0f));
    if (!image || !mask) return 1;
    OwnedImage<FloatImage> smooth(static_cast<FloatImage>(smooth_Image_(image.get(), mask.get())));
    if (!smooth) return 1;
    OwnedImage<BinaryImage> edges(cannyEdges(smooth.get(), 10.0f, 20.0f, .relative = 1));
    if (!edges) return 1;
    OwnedVector<SegmentVector> segments(splitAndMerge(edges.get(), 2.0f, 5.0f));
    int found = vecGetLength(segments.get());
    std::printf("C++ consumer: %d segments\n", found);
    return found > 0 ? 0 : 1;
}

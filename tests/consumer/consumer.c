/* Finds the edges of an image and prints the line segments fitted to them. */
#include <stdio.h>

#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/smooth.h"
#include "io/imagefile.h"

/* Runs a chain in which a stage is called only when the ones before it gave non-null results, so a
   failure leaves the later handles NULL and control still reaches the one shared release sequence.
   The exit status is 0 when at least one segment was found. */
int main(int argc, char **argv) {
    FloatImage image = imLoadPath(IMAGE_FLOAT, argc > 1 ? argv[1] : "camera.pgm");
    FloatVector mask = smoothMakeGaussianMask(2.0f, 4.0f);
    FloatImage smooth = image && mask ? smooth_Image_(image, mask) : NULL;
    BinaryImage edges = smooth ? cannyEdges(smooth, 10.0f, 20.0f, .relative = 1) : NULL;
    SegmentVector segments = edges ? splitAndMerge(edges, 2.0f, 5.0f) : NULL;
    for (int i = 0; i < vecGetLength(segments); ++i) {
        Segment s = segments->data[i];
        printf("(%d, %d) - (%d, %d)\n", s.x0, s.y0, s.x1, s.y1);
    }
    /* Read before the vector is freed, because the return value still needs it. */
    int found = vecGetLength(segments);
    vecFree(segments);
    imFree(edges);
    imFree(smooth);
    vecFree(mask);
    imFree(image);
    return found > 0 ? 0 : 1;
}

/* c_api: the public headers used from C */
#include <stdio.h>
#include <string.h>

#include "core/convert.h"
#include "core/dynstr.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/threads.h"
#include "core/vector.h"
#include "edges/canny.h"
#include "edges/chainfit.h"

/* The do/while wrapper makes a check one statement, so it can stand before an else and takes its
   own semicolon. A failed check returns 1 from the enclosing function, so it fits only functions
   returning int, and the frees after it are skipped. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

int main(void) {
    FloatImage im = (FloatImage)im_NewOrWrap_(IMAGE_FLOAT, 5, 4, -2, 3, 0, 0, 0, 0);
    CHECK(im != NULL);
    CHECK(im->header->generic == (void *)im);
    /* With bases -2 and 3, columns run from -2 to 2 and rows from 3 to 6. This is the first pixel,
       and data[6][2] is the last: (6 - 3) * 5 + (2 + 2) = 19 in the flat block. */
    im->data[3][-2] = 1.5f;
    im->data[6][2] = 2.5f;
    CHECK(((float *)imPixels(im))[0] == 1.5f);
    CHECK(((float *)imPixels(im))[19] == 2.5f);
    im_Free_(im, im->header->type);

    FloatVector v = (FloatVector)vec_New_(VECTOR_FLOAT, 3, 2, 0, 0, 0);
    CHECK(v != NULL && vecGetLength(v) == 3);
    float zero = 0.0f;
    vec_Init_(v, v->header, &zero);
    /* Length 3 from base 2 gives indices 2 to 4, so this writes the last element. */
    v->data[4] = 7.0f;
    vec_Free_(v, v->header->kind);

    DynStr s = NULL;
    strInit(s, "ab");
    strAddChar(s, 'c');
    CHECK(strcmp(strGet(s), "abc") == 0);
    strFree(s);
    CHECK(strcmp(strGet(NULL), "") == 0);
    {
        /* Keywords as designated-initialiser items, which C11 accepts under
         * -Wpedantic (the name: value form is a GNU extension). */
        FloatImage step = (FloatImage)im_NewOrWrap_(IMAGE_FLOAT, 10, 10, 0, 0, 0, 0, 0, 0);
        BinaryImage edges;
        SegmentVector segs;
        EdgeIntensityVector sides;
        int x, y;
        CHECK(step != NULL);
        for (y = 0; y < 10; ++y)
            for (x = 5; x < 10; ++x) step->data[y][x] = (float)(x * x);
        edges = cannyEdges(step, 1.0f, 2.0f, .relative = 1);
        CHECK(edges != NULL && edges->header->type == IMAGE_BINARY);
        segs = splitAndMerge(edges, 1.0f, 1.0f, .comment = 1);
        CHECK(segs != NULL && segs->count == vecGetLength(segs));
        /* The edge image stands in for a grey one through the cast. Only the number of records is
           checked, one per segment, not the intensities. */
        sides = getEdgeIntensities((GrayImage)edges, segs, 1);
        CHECK(sides != NULL && vecGetLength(sides) == vecGetLength(segs));
        vec_Free_(sides, VECTOR_RECORD);
        vec_Free_(segs, VECTOR_RECORD);
        im_Free_(edges, IMAGE_BINARY);
        im_Free_(step, IMAGE_FLOAT);
    }
    {
        /* Conversion with a range, and the failure text of a refusal. */
        FloatImage ramp = (FloatImage)imNew(IMAGE_FLOAT, 3, 1, 0, 0);
        GrayImage grey;
        CHECK(ramp != NULL);
        ramp->data[0][0] = 10.0f;
        ramp->data[0][1] = 15.0f;
        ramp->data[0][2] = 20.0f;
        grey = (GrayImage)imConvert(ramp, IMAGE_GRAY, IMAGE_SCALE_RANGE, 10.0, 20.0);
        /* The middle value maps to (15 - 10) / (20 - 10) * 255 = 127.5, so 128 pins rounding
           upward; the range ends must land exactly on 0 and 255. */
        CHECK(grey != NULL && grey->data[0][0] == 0 && grey->data[0][1] == 128 && grey->data[0][2] == 255);
        imFree(grey);
        imFree(ramp);
        /* Clearing first ensures that the text found below comes from the refused NULL conversion. */
        greyClearError();
        CHECK(imConvert(NULL, IMAGE_GRAY, IMAGE_SCALE_NONE, 0.0, 0.0) == NULL);
        CHECK(strlen(greyLastError()) > 0);
    }
    greySetThreads(1);
    CHECK(greyThreads() == 1);
    greySetThreads(0);
    /* After a setting of 0 the exact count is left open, so only the lower bound is checked. */
    CHECK(greyThreads() >= 1);
    puts("c_api: ok");
    return 0;
}

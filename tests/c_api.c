/* c_api: the public headers used from C */
#include <stdio.h>
#include <string.h>

#include "core/dynstr.h"
#include "core/image.h"
#include "core/vector.h"

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                 \
        }                                                             \
    } while (0)

int main(void) {
    FloatImage im = (FloatImage)im_NewOrWrap_(IMAGE_FLOAT, 5, 4, -2, 3, 0, 0, 0, 0);
    CHECK(im != NULL);
    CHECK(im->header->generic == (void *)im);
    im->data[3][-2] = 1.5f;
    im->data[6][2] = 2.5f;
    CHECK(((float *)imPixels(im))[0] == 1.5f);
    CHECK(((float *)imPixels(im))[19] == 2.5f);
    im_Free_(im, im->header->type);

    FloatVector v = (FloatVector)vec_New_(VECTOR_FLOAT, 3, 2, 0, 0, 0);
    CHECK(v != NULL && vecGetLength(v) == 3);
    float zero = 0.0f;
    vec_Init_(v, v->header, &zero);
    v->data[4] = 7.0f;
    vec_Free_(v, v->header->kind);

    DynStr s = NULL;
    strInit(s, "ab");
    strAddChar(s, 'c');
    CHECK(strcmp(strGet(s), "abc") == 0);
    strFree(s);
    CHECK(strcmp(strGet(NULL), "") == 0);
    puts("c_api: ok");
    return 0;
}

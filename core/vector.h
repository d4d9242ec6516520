/* vector: one-dimensional arrays with a first index and caller-extended records */
#ifndef GREYLIB_CORE_VECTOR_H
#define GREYLIB_CORE_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum VectorKind {
    VECTOR_FLOAT = 5,  /* single-precision floats */
    VECTOR_RECORD = 11 /* elements of a byte size given at creation */
};

typedef struct VectorHeader {
    int32_t length;
    int32_t first;
    uint8_t kind;
    size_t element_bytes; /* core-private */
    size_t record_bytes;  /* core-private */
    void *storage;        /* core-private: element block */
} VectorHeader;

/*
 * A vector handle starts with the data address and the header.  Element i, for
 * first <= i < first + length, is data[i].  A caller may ask for a longer record
 * (record_bytes) and keep its own fields after these two; the core zeroes them
 * and never writes past the record size it was given.
 */
typedef struct VectorRec {
    void *data;
    VectorHeader *header;
} * Vector;
typedef struct FloatVectorRec {
    float *data;
    VectorHeader *header;
} * FloatVector;

/*
 * Creates a vector, or returns null (negative length, unknown kind, record
 * smaller than the two core fields, size overflow, no memory).  Kind 5 takes
 * element and record sizes 0 (4-byte floats, plain record); kind 11 takes the
 * element size in bytes and the record size in bytes counting the two core
 * fields: pass sizeof of the real record.  Elements start zeroed.  An empty
 * vector (length 0) is valid.  The last argument is reserved and must be 0.
 */
void *vec_New_(int kind, int length, int first, int element_bytes, int record_bytes, int reserved);

/* Sets every element to the element value at `value` (element_bytes bytes). */
void vec_Init_(void *vector, VectorHeader *header, const void *value);

/* Releases data, header and record; `kind` is the header's kind.  Null is ignored. */
void vec_Free_(void *vector, int kind);

int vecGetLength(const void *vector); /* 0 for null */
VectorHeader *vecHeader(const void *vector);
void vecFree(void *vector); /* null is ignored */

#ifdef __cplusplus
} /* extern "C" */

#include <memory>
namespace greylib {
struct VectorDeleter {
    void operator()(void *v) const noexcept { vecFree(v); }
};
template <class V>
using OwnedVector = std::unique_ptr<std::remove_pointer_t<V>, VectorDeleter>;
} /* namespace greylib */
#endif

#endif

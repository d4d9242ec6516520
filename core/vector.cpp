// vector: one-dimensional arrays with a first index and caller-extended records
#include "core/vector.h"

#include <cstdlib>
#include <cstring>

#include "core/lasterror.h"

extern "C" {

// Validates every argument before allocating anything, so each rejected call sets the error text
// and returns null with nothing to release. Record, header and element block are three separate
// zeroed allocations, which vec_Free_ releases together.
void *vec_New_(int kind, int length, int first, int element_bytes, int record_bytes, int reserved) {
    const char *const routine = "vec_New_";
    size_t element, record;
    if (length < 0) {
        greySetError("%s: the length must not be negative, got %d", routine, length);
        return nullptr;
    }
    if (reserved != 0) {
        greySetError("%s: the reserved argument must be 0, got %d", routine, reserved);
        return nullptr;
    }
    if (kind == VECTOR_FLOAT) {
        if (element_bytes != 0 && element_bytes != (int)sizeof(float)) {
            greySetError("%s: a float vector has %d-byte elements, got %d", routine, (int)sizeof(float), element_bytes);
            return nullptr;
        }
        element = sizeof(float);
        // A zero or negative record size selects the plain two-field record; only positive sizes
        // reach the minimum check below as given.
        record = record_bytes > 0 ? (size_t)record_bytes : sizeof(VectorRec);
    } else if (kind == VECTOR_RECORD) {
        if (element_bytes <= 0) {
            greySetError("%s: the element size must be positive, got %d", routine, element_bytes);
            return nullptr;
        }
        element = (size_t)element_bytes;
        record = record_bytes > 0 ? (size_t)record_bytes : sizeof(VectorRec);
    } else {
        greySetError("%s: unknown element kind %d", routine, kind);
        return nullptr;
    }
    if (record < sizeof(VectorRec)) {
        greySetError("%s: the record size must be at least %d bytes, got %d", routine, (int)sizeof(VectorRec),
                     record_bytes);
        return nullptr;
    }
    // The sum is taken in 64 bits because it could overflow an int: first 2147483647 passes with
    // length 1 but is refused with length 2.
    if ((int64_t)first + length - 1 > INT32_MAX) {
        greySetError("%s: the last index (first %d plus length %d) is beyond the 32-bit range", routine, first, length);
        return nullptr;
    }
    size_t bytes;
    if (__builtin_mul_overflow((size_t)length, element, &bytes)) {
        greySetError("%s: %d elements of %zu bytes are too many for the address space", routine, length, element);
        return nullptr;
    }

    auto *rec = static_cast<VectorRec *>(std::calloc(1, record));
    auto *h = static_cast<VectorHeader *>(std::calloc(1, sizeof(VectorHeader)));
    // An empty vector still gets one byte, since calloc of zero bytes may return null and would
    // then look like a failed allocation.
    void *storage = std::calloc(bytes ? bytes : 1, 1);
    if (!rec || !h || !storage) {
        std::free(rec);
        std::free(h);
        std::free(storage);
        greySetError("%s: out of memory for %d elements of %zu bytes", routine, length, element);
        return nullptr;
    }
    h->length = length;
    h->first = first;
    h->kind = (uint8_t)kind;
    h->element_bytes = element;
    h->record_bytes = record;
    h->storage = storage;
    rec->header = h;
    // Shifts the base so that data[first] is the start of storage: with first 10 and 4-byte
    // elements, data is storage minus 40 bytes. Integer arithmetic is used because the result may
    // lie outside the block.
    rec->data = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(storage) -
                                         (uintptr_t)((intptr_t)first * (intptr_t)element));
    return rec;
}

// Fills from storage rather than data, so the first index plays no part; length and stride come
// from the header passed in.
void vec_Init_(void *vector, VectorHeader *h, const void *value) {
    if (!vector || !h || !value) return;
    auto *p = static_cast<unsigned char *>(h->storage);
    for (int32_t i = 0; i < h->length; ++i, p += h->element_bytes) std::memcpy(p, value, h->element_bytes);
}

void vec_Free_(void *vector, int /*kind*/) {
    if (!vector) return;
    auto *rec = static_cast<VectorRec *>(vector);
    // The block is freed through storage because data is displaced whenever first is not 0. The
    // header goes after it, as it holds that address.
    std::free(rec->header->storage);
    std::free(rec->header);
    std::free(rec);
}

VectorHeader *vecHeader(const void *vector) {
    return vector ? static_cast<const VectorRec *>(vector)->header : nullptr;
}

int vecGetLength(const void *vector) { return vector ? vecHeader(vector)->length : 0; }

void vecFree(void *vector) {
    if (vector) vec_Free_(vector, vecHeader(vector)->kind);
}

}  // extern "C"

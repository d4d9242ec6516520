// image: images of eight pixel types addressed by absolute coordinates
#include "core/image.h"

#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/lasterror.h"

namespace {

constexpr uint32_t kMapped = 1;   // pixels live in an mmap'ed region
constexpr uint32_t kWrapped = 2;  // pixels belong to the caller
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMapThreshold = size_t{1} << 20;

std::atomic<ImageReleaseHook> release_hook{nullptr};

// Handle, header and row table share one allocation.
struct ImageBlock {
    AnyImageRec handle;
    ImageHeader header;
    // row table follows
};

bool multiply(size_t a, size_t b, size_t *out) { return !__builtin_mul_overflow(a, b, out); }

// Mapped blocks released by im_Free_ and kept for the next large image.  Pages that were never
// touched cost a fault each on their first touch, and on a virtual machine often a second, far
// dearer one in the host (measured: 130-520 ms of kernel time for a fresh 64-256 MiB block,
// against 10-30 ms to clear one already mapped); a kept block is only cleared.  At most kSpares
// blocks are kept, and a large request that none of them fits returns them all to the kernel
// before it maps a new block, so kept blocks stand in for ones the process would map anew.
constexpr int kSpares = 2;
// Under the address sanitizer a released block is always unmapped, so that a
// use after free still faults instead of reading a kept block.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSpares = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepSpares = false;
#else
constexpr bool kKeepSpares = true;
#endif
#else
constexpr bool kKeepSpares = true;
#endif
struct Spare {
    void *start;
    size_t bytes;
};
std::mutex spare_lock;
Spare spares[kSpares];

// A kept block of `used` to 1.5 x `used` bytes, or {null, 0}; when there is none, the kept
// blocks are released.
Spare take_spare(size_t used) {
    Spare found{nullptr, 0}, drop[kSpares] = {};
    {
        std::lock_guard<std::mutex> hold(spare_lock);
        for (Spare &s : spares)
            if (s.start && s.bytes >= used && s.bytes - used <= used / 2 && (!found.start || s.bytes < found.bytes))
                found = s;
        for (int i = 0; i < kSpares; ++i) {
            if (found.start && spares[i].start == found.start)
                spares[i] = Spare{nullptr, 0};
            else if (!found.start)
                drop[i] = spares[i], spares[i] = Spare{nullptr, 0};
        }
    }
    for (const Spare &d : drop)
        if (d.start) munmap(d.start, d.bytes);
    return found;
}

// Keeps a released block when there is room, else unmaps it.
void put_spare(void *start, size_t bytes) {
    if (kKeepSpares) {
        std::lock_guard<std::mutex> hold(spare_lock);
        for (Spare &s : spares)
            if (!s.start) {
                s = Spare{start, bytes};
                return;
            }
    }
    munmap(start, bytes);
}

// A zeroed block for the pixels.  Large blocks are a kept block cleared again, or are mapped on a
// 2 MiB boundary and marked for huge pages, which makes the first touch about fifty times
// cheaper than with 4 KiB pages; fresh mapped pages are zero already.
void *allocate_pixels(size_t bytes, uint32_t *flags, void **storage, size_t *storage_bytes) {
    if (bytes >= kMapThreshold) {
        // Whole huge pages, plus one for the alignment: the aligned block always fits.
        if (bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
        const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        const size_t len = rounded + kHugePage;
        if (const Spare kept = take_spare(rounded); kept.start) {
            std::memset(kept.start, 0, bytes);
            *flags |= kMapped;
            *storage = kept.start;
            *storage_bytes = kept.bytes;
            return kept.start;
        }
        void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return nullptr;
        uintptr_t start = reinterpret_cast<uintptr_t>(map);
        uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
        size_t head = aligned - start;
        if (head) munmap(map, head);
        const size_t used = rounded;
        const size_t tail = len - head - used;
        if (tail) munmap(reinterpret_cast<void *>(aligned + used), tail);
        madvise(reinterpret_cast<void *>(aligned), used, MADV_HUGEPAGE);
        *flags |= kMapped;
        *storage = reinterpret_cast<void *>(aligned);
        *storage_bytes = used;
        return *storage;
    }
    void *p = std::calloc(bytes ? bytes : 1, 1);
    *storage = p;
    *storage_bytes = bytes;
    return p;
}

void release_pixels(ImageHeader *h) {
    if (h->flags & kWrapped) return;
    if (h->flags & kMapped)
        put_spare(h->storage, h->storage_bytes);
    else
        std::free(h->storage);
}

}  // namespace

extern "C" {

size_t imPixelBytes(int type) {
    switch (type) {
        case IMAGE_GRAY: return 1;
        case IMAGE_FLOAT: return sizeof(float);
        case IMAGE_COLOR: return sizeof(ColorPixel);
        case IMAGE_DOUBLE: return sizeof(double);
        case IMAGE_BINARY: return 1;
        case IMAGE_LONG: return sizeof(int32_t);
        case IMAGE_SHORT: return sizeof(int16_t);
        case IMAGE_FLOAT_COLOR: return sizeof(FloatColorPixel);
        default: return 0;
    }
}

const char *imTypeName(int type) {
    switch (type) {
        case IMAGE_GRAY: return "GrayImage";
        case IMAGE_FLOAT: return "FloatImage";
        case IMAGE_COLOR: return "ColorImage";
        case IMAGE_DOUBLE: return "DoubleImage";
        case IMAGE_BINARY: return "BinaryImage";
        case IMAGE_LONG: return "LongImage";
        case IMAGE_SHORT: return "ShortImage";
        case IMAGE_FLOAT_COLOR: return "FloatColorImage";
        default: return "unknown";
    }
}

void *im_NewOrWrap_(int type, int width, int height, int xbase, int ybase, void *wrap, void *reserved1, void *reserved2,
                    void *reserved3) {
    const char *const routine = "im_NewOrWrap_";
    size_t pixel = imPixelBytes(type);
    if (pixel == 0) {
        greySetError("%s: unknown image type code %d", routine, type);
        return nullptr;
    }
    if (width < 0 || height < 0) {
        greySetError("%s: width and height must not be negative, got %d x %d", routine, width, height);
        return nullptr;
    }
    if (reserved1 || reserved2 || reserved3) {
        greySetError("%s: the three reserved arguments must be null", routine);
        return nullptr;
    }
    if ((int64_t)xbase + width - 1 > INT32_MAX || (int64_t)ybase + height - 1 > INT32_MAX) {
        greySetError("%s: the last column or row (base %d, %d plus size %d x %d) is beyond the 32-bit range", routine,
                     xbase, ybase, width, height);
        return nullptr;
    }
    size_t count, bytes, table;
    if (!multiply((size_t)width, (size_t)height, &count) || !multiply(count, pixel, &bytes) ||
        !multiply((size_t)height, sizeof(void *), &table) || table > SIZE_MAX - sizeof(ImageBlock)) {
        greySetError("%s: a %d x %d %s is too large for the address space", routine, width, height, imTypeName(type));
        return nullptr;
    }

    auto *block = static_cast<ImageBlock *>(std::calloc(1, sizeof(ImageBlock) + table));
    if (!block) {
        greySetError("%s: out of memory for the row table of a %d x %d %s", routine, width, height, imTypeName(type));
        return nullptr;
    }
    ImageHeader *h = &block->header;
    unsigned char *first;
    if (wrap) {
        h->flags = kWrapped;
        first = static_cast<unsigned char *>(wrap);
    } else {
        first = static_cast<unsigned char *>(allocate_pixels(bytes, &h->flags, &h->storage, &h->storage_bytes));
        if (!first) {
            std::free(block);
            greySetError("%s: out of memory for the pixels of a %d x %d %s (%zu bytes)", routine, width, height,
                         imTypeName(type), bytes);
            return nullptr;
        }
    }
    h->width = width;
    h->height = height;
    h->xbase = xbase;
    h->ybase = ybase;
    h->type = (uint16_t)type;
    h->pixel_bytes = (uint16_t)pixel;
    h->generic = &block->handle;
    h->pixels = first;
    h->display_cache = nullptr;

    // Row y lives at rows[y - ybase]; each row pointer is offset by -xbase so
    // that absolute columns index it.  The offsets are applied with integer
    // arithmetic on addresses, as the layout is defined by absolute indices.
    auto *rows = reinterpret_cast<uintptr_t *>(block + 1);
    size_t row_bytes = (size_t)width * pixel;
    uintptr_t xshift = (uintptr_t)((intptr_t)xbase * (intptr_t)pixel);
    for (int j = 0; j < height; ++j) rows[j] = reinterpret_cast<uintptr_t>(first) + (uintptr_t)j * row_bytes - xshift;
    block->handle.data = reinterpret_cast<void **>(reinterpret_cast<uintptr_t>(rows) -
                                                   (uintptr_t)((intptr_t)ybase * (intptr_t)sizeof(void *)));
    block->handle.header = h;
    return &block->handle;
}

void im_Free_(void *image, int /*type*/) {
    if (!image) return;
    auto *block = static_cast<ImageBlock *>(image);
    ImageHeader *h = &block->header;
    if (h->display_cache) {
        ImageReleaseHook hook = release_hook.load(std::memory_order_acquire);
        if (hook) hook(h);
        h->display_cache = nullptr;
    }
    release_pixels(h);
    std::free(block);
}

void *im_Crop_Into_(void *source, ImageHeader *sh, void *destination, int sx, int sy, int dx, int dy, int width,
                    int height) {
    const char *const routine = "im_Crop_Into_";
    if (!source || !sh) {
        greySetError("%s: the source image or its header is null", routine);
        return nullptr;
    }
    if (width < 0 || height < 0) {
        greySetError("%s: width and height must not be negative, got %d x %d", routine, width, height);
        return nullptr;
    }
    auto inside = [](const ImageHeader *h, int x, int y, int w, int hh) {
        return x >= 0 && y >= 0 && (int64_t)x + w <= h->width && (int64_t)y + hh <= h->height;
    };
    if (!inside(sh, sx, sy, width, height)) {
        greySetError("%s: the %d x %d block at %d, %d is not inside the %d x %d source", routine, width, height, sx, sy,
                     sh->width, sh->height);
        return nullptr;
    }
    bool created = false;
    if (!destination) {
        dx = dy = 0;
        destination = im_NewOrWrap_(sh->type, width, height, 0, 0, nullptr, nullptr, nullptr, nullptr);
        if (!destination) return nullptr;
        created = true;
    }
    ImageHeader *dh = imHeader(destination);
    if (!created && dh->type != sh->type) {
        greySetError("%s: the destination must be a %s like the source, not a %s", routine, imTypeName(sh->type),
                     imTypeName(dh->type));
        return nullptr;
    }
    if (!created && !inside(dh, dx, dy, width, height)) {
        greySetError("%s: the %d x %d block at %d, %d is not inside the %d x %d destination", routine, width, height,
                     dx, dy, dh->width, dh->height);
        return nullptr;
    }
    size_t pixel = sh->pixel_bytes;
    size_t run = (size_t)width * pixel;
    if (run == 0) return destination;
    auto *src = static_cast<const unsigned char *>(sh->pixels);
    auto *dst = static_cast<unsigned char *>(dh->pixels);
    size_t sstride = (size_t)sh->width * pixel, dstride = (size_t)dh->width * pixel;
    for (int j = 0; j < height; ++j)
        std::memcpy(dst + ((size_t)dy + j) * dstride + (size_t)dx * pixel,
                    src + ((size_t)sy + j) * sstride + (size_t)sx * pixel, run);
    return destination;
}

void *imNew(int type, int width, int height, int xbase, int ybase) {
    return im_NewOrWrap_(type, width, height, xbase, ybase, nullptr, nullptr, nullptr, nullptr);
}

ImageHeader *imHeader(const void *image) { return image ? static_cast<const AnyImageRec *>(image)->header : nullptr; }

void imFree(void *image) {
    if (image) im_Free_(image, imHeader(image)->type);
}

void *imPixels(const void *image) { return image ? imHeader(image)->pixels : nullptr; }

size_t imPixelCount(const void *image) {
    const ImageHeader *h = imHeader(image);
    return h ? (size_t)h->width * (size_t)h->height : 0;
}

void imSetReleaseHook(ImageReleaseHook hook) { release_hook.store(hook, std::memory_order_release); }

}  // extern "C"

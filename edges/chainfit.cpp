// chainfit: line segments fitted to the thin curves of an edge image, and the grey level beside them
#include "edges/chainfit.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/assert_private.h"
#include "core/lasterror.h"
#include "core/panic.h"

namespace {

constexpr const char *kModuleId = "greylib chainfit";
constexpr const char *kSourceName = "chainfit";
constexpr greylib::Assertion check{kModuleId, kSourceName};
constexpr int kSegmentsPerBlock = 100;

struct Point {
    int16_t x, y;
};

bool same(Point a, Point b) { return a.x == b.x && a.y == b.y; }
// Equal or 4-adjacent.
bool touching(Point a, Point b) { return std::abs(a.x - b.x) + std::abs(a.y - b.y) <= 1; }

struct Piece {
    int first, last;  // chain positions
};

// Where to look for the next chain pixel, indexed by 4 + bx + 3 * by for the
// step (bx, by) from the current point back to the previous one.  Each row
// runs from the sharpest turn to straight on and leaves out the way back;
// the row for (0, 0), with no previous point, tries all eight.
constexpr int16_t ordering[9][8][2] = {
    {{0, -1}, {-1, 0}, {1, -1}, {-1, 1}, {1, 0}, {0, 1}, {1, 1}, {0, 0}},    // back (-1,-1)
    {{1, -1}, {-1, -1}, {1, 0}, {-1, 0}, {1, 1}, {-1, 1}, {0, 1}, {0, 0}},   // back ( 0,-1)
    {{1, 0}, {0, -1}, {1, 1}, {-1, -1}, {0, 1}, {-1, 0}, {-1, 1}, {0, 0}},   // back ( 1,-1)
    {{-1, -1}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 1}, {1, 0}, {0, 0}},   // back (-1, 0)
    {{0, -1}, {-1, 0}, {1, -1}, {-1, 1}, {1, 0}, {0, 1}, {1, 1}, {-1, -1}},  // none
    {{1, 1}, {1, -1}, {0, 1}, {0, -1}, {-1, 1}, {-1, -1}, {-1, 0}, {0, 0}},  // back ( 1, 0)
    {{-1, 0}, {0, 1}, {-1, -1}, {1, 1}, {0, -1}, {1, 0}, {1, -1}, {0, 0}},   // back (-1, 1)
    {{-1, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {0, -1}, {0, 0}},  // back ( 0, 1)
    {{0, 1}, {1, 0}, {-1, 1}, {1, -1}, {-1, 0}, {0, -1}, {-1, -1}, {0, 0}},  // back ( 1, 1)
};
constexpr int kDefaultRow = 4;

// Pixel access by absolute coordinates.
struct Bits {
    signed char **rows;
    signed char &at(int x, int y) const { return rows[y][x]; }
    signed char &at(Point p) const { return rows[p.y][p.x]; }
};

// The first set pixel around p in the given row of the ordering table.
bool find_next(const Bits &im, Point p, int row, int tries, Point *next) {
    for (int i = 0; i < tries; ++i) {
        const Point q{static_cast<int16_t>(p.x + ordering[row][i][0]), static_cast<int16_t>(p.y + ordering[row][i][1])};
        if (im.at(q)) {
            *next = q;
            return true;
        }
    }
    return false;
}

struct Neighbours {
    int count;
    Point first[2];  // the first two found
};

Neighbours set_neighbours(const Bits &im, Point p) {
    static constexpr int order[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    Neighbours n{0, {}};
    for (const auto &o : order) {
        const Point q{static_cast<int16_t>(p.x + o[0]), static_cast<int16_t>(p.y + o[1])};
        if (im.at(q)) {
            if (n.count < 2) n.first[n.count] = q;
            ++n.count;
        }
    }
    return n;
}

// Whether a set pixel (already cleared) ends a curve.  With two neighbours
// that meet at a corner, the curve may simply turn at p, or p may be the tip
// of a short spur: the neighbours' own neighbours decide.
bool is_chain_end(const Bits &im, Point p) {
    const Neighbours n = set_neighbours(im, p);
    if (n.count <= 1) return true;
    if (n.count >= 3) return false;
    const Point a = n.first[0], b = n.first[1];
    if (!touching(a, b)) return false;

    const signed char keep_a = im.at(a), keep_b = im.at(b);
    im.at(a) = 0;
    im.at(b) = 0;
    const Neighbours na = set_neighbours(im, a);
    const Neighbours nb = set_neighbours(im, b);
    im.at(a) = keep_a;
    im.at(b) = keep_b;

    auto shared = [&](int i) {  // A's i-th neighbour found and also one of B's first two
        if (na.count <= i) return false;
        for (int j = 0; j < 2 && j < nb.count; ++j)
            if (same(na.first[i], nb.first[j])) return true;
        return false;
    };
    int s = na.count - (shared(0) ? 1 : 0);
    int t = nb.count + s;
    if (shared(1)) --s, --t;

    if (t <= 1) return true;
    if (t >= 3) return false;
    if (s == 2 && touching(na.first[0], na.first[1])) return true;
    if (nb.count == 2 && touching(nb.first[0], nb.first[1])) return true;
    return s == 1 && touching(na.first[0], nb.first[0]);
}

void warn_overflow(int line) {
    _panic(PANIC_WARNING, "SplitAndMerge: Pathlist overflow!!!", kModuleId, line, kSourceName, 0);
}

// Traces the chain that starts at s (already cleared) into path, clearing
// every pixel taken; returns its number of points (at most capacity).
int trace(const Bits &im, Point s, Point *path, int capacity) {
    path[0] = s;
    int length = 1;
    Point next;
    if (!find_next(im, s, kDefaultRow, 8, &next)) return length;
    for (;;) {
        path[length++] = next;
        im.at(next) = 0;
        if (length == capacity) {
            warn_overflow(__LINE__);
            return length;
        }
        const Point cur = path[length - 1], prev = path[length - 2];
        const int row = 4 + (prev.x - cur.x) + 3 * (prev.y - cur.y);
        if (find_next(im, cur, row, row == kDefaultRow ? 8 : 7, &next)) continue;
        if (!find_next(im, prev, kDefaultRow, 8, &next)) return length;
        path[length - 1] = prev;  // the dead end leaves the chain
    }
}

SegmentVector new_block(int length) {
    auto v =
        static_cast<SegmentVector>(vec_New_(VECTOR_RECORD, length, 0, sizeof(Segment), sizeof(SegmentVectorRec), 0));
    if (v) {
        v->count = 0;
        v->next = nullptr;
    }
    return v;
}

// Appends to the tail block, starting a new one when it is full.
bool append(SegmentVector *tail, Segment s) {
    SegmentVector t = *tail;
    if (t->count == kSegmentsPerBlock) {
        SegmentVector fresh = new_block(kSegmentsPerBlock);
        if (!fresh) return false;
        t->next = fresh;
        *tail = t = fresh;
    }
    t->data[t->count++] = s;
    return true;
}

Segment marker(int kind, int number) {
    const auto n = static_cast<int16_t>(number);  // low 16 bits
    const auto k = static_cast<int16_t>(kind);
    return {k, n, k, n};
}

// Splits the chain path[stack[0].first .. stack[0].last] at its farthest
// points until every piece lies within the tolerance of its chord, and
// appends the pieces long enough as segments (after the chain marker when
// counter is not null).  Returns -1 when a segment block cannot be made.
//
// The piece kept in hand is never larger than the one pushed, so the stack
// holds at most about log2 of the chain length entries.
int BreakPath(const Point *path, SegmentVector *tail, float tolerance, float minlength, Piece *stack, int *counter) {
    int top = 1;
    bool produced = false;
    while (top > 0) {
        Piece piece = stack[--top];
        for (;;) {
            const Point f = path[piece.first], l = path[piece.last];
            const float cx = static_cast<float>(l.x - f.x), cy = static_cast<float>(l.y - f.y);
            const float chord = static_cast<float>(std::sqrt(static_cast<double>(cx * cx + cy * cy)));
            // Twice the triangle area of (f, l, i), exact in 64 bits.
            const int64_t a = static_cast<int64_t>(l.x) - f.x;
            const int64_t ky = static_cast<int64_t>(f.y) - l.y;
            const int64_t c0 = static_cast<int64_t>(f.x) * l.y - static_cast<int64_t>(l.x) * f.y;
            int split = -1;
            float farthest = tolerance;
            for (int i = piece.first + 1; i < piece.last; ++i) {
                const int64_t area = path[i].x * ky + a * path[i].y + c0;
                const float d = static_cast<float>(area < 0 ? -area : area) / chord;
                if (d > farthest) {
                    farthest = d;
                    split = i;
                }
            }
            if (split >= 0) {
                const int c1 = split - piece.first, c2 = piece.last - split;
                const Piece head{piece.first, split - 1}, rest{split, piece.last};
                if (c1 > c2) {
                    stack[top++] = head;
                    piece = rest;
                } else {
                    stack[top++] = rest;
                    piece = head;
                }
                continue;
            }
            if (chord >= minlength) {
                if (counter && !produced) {
                    if (!append(tail, marker(0, *counter))) return -1;
                    ++*counter;
                    produced = true;
                }
                if (!append(tail, Segment{f.x, f.y, l.x, l.y})) return -1;
            }
            break;
        }
    }
    return 0;
}

bool fits_int16(int64_t v) { return v >= INT16_MIN && v <= INT16_MAX; }

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// The chain of segment blocks; releases them all unless handed over.
struct BlockList {
    SegmentVector head = nullptr;
    ~BlockList() {
        while (head) {
            SegmentVector next = head->next;
            vecFree(head);
            head = next;
        }
    }
};

}  // namespace

extern "C" {

SegmentVector splitAndMerge_(BinaryImage image, float tolerance, float minlength, SplitAndMergeKeywords kw) {
    const char *text = kw.text ? kw.text : "";
    const unsigned markers = _kwSpec_(" comment:", text) ? kw.comment : 0u;
    const bool chain_markers = markers & SPLIT_CHAIN_MARKERS;
    const bool pass_markers = markers & SPLIT_PASS_MARKERS;
    if (!(tolerance > 1.0f)) tolerance = 1.0f;
    if (!(minlength > 1.0f)) minlength = 1.0f;
    const char *const routine = "splitAndMerge";
    auto out_of_memory = [routine](const char *what) -> SegmentVector {
        greySetError("%s: out of memory for %s", routine, what);
        return nullptr;
    };
    if (!image) {
        greySetError("%s: the image is null", routine);
        return nullptr;
    }

    const ImageHeader *h = image->header;
    const int x0 = h->xbase, y0 = h->ybase, w = h->width, ht = h->height;
    if (w > 0 && ht > 0 &&
        !(fits_int16(x0) && fits_int16(static_cast<int64_t>(x0) + w - 1) && fits_int16(y0) &&
          fits_int16(static_cast<int64_t>(y0) + ht - 1))) {
        greySetError(
            "%s: the image covers columns %d to %lld and rows %d to %lld; segment coordinates must lie "
            "within %d to %d",
            routine, x0, static_cast<long long>(x0) + w - 1, y0, static_cast<long long>(y0) + ht - 1, INT16_MIN,
            INT16_MAX);
        return nullptr;
    }

    const Bits im{image->data};
    for (int x = x0; w > 0 && x < x0 + w; ++x) {
        if (ht > 0) im.at(x, y0) = 0;
        if (ht > 0) im.at(x, y0 + ht - 1) = 0;
    }
    for (int y = y0; w > 0 && y < y0 + ht; ++y) {
        im.at(x0, y) = 0;
        im.at(x0 + w - 1, y) = 0;
    }

    BlockList blocks;
    blocks.head = new_block(kSegmentsPerBlock);
    if (!blocks.head) return out_of_memory("the segment list");
    SegmentVector tail = blocks.head;

    if (w >= 3 && ht >= 3) {
        const int capacity = 5 * (w + ht);
        const int depth = static_cast<int>(std::log2(static_cast<double>(capacity)) + 10.0);
        std::unique_ptr<Point, FreeDeleter> path(static_cast<Point *>(std::malloc(sizeof(Point) * capacity)));
        std::unique_ptr<Piece, FreeDeleter> stack(static_cast<Piece *>(std::malloc(sizeof(Piece) * depth)));
        if (!path || !stack) return out_of_memory("the chain buffers");

        int counter = 1;
        for (int pass = 1;; ++pass) {
            if (pass_markers && !append(&tail, marker(1, pass))) return out_of_memory("the segment list");
            bool found = false;
            for (int y = y0 + 1; y < y0 + ht - 1; ++y) {
                for (int x = x0 + 1; x < x0 + w - 1; ++x) {
                    signed char &pixel = im.at(x, y);
                    if (!pixel) continue;
                    found = true;
                    pixel = 0;
                    const Point start{static_cast<int16_t>(x), static_cast<int16_t>(y)};
                    if (pass == 1 && !is_chain_end(im, start)) {
                        pixel = 1;
                        continue;
                    }
                    const int length = trace(im, start, path.get(), capacity);
                    if (length > 2) {
                        stack.get()[0] = Piece{0, length - 1};
                        if (BreakPath(path.get(), &tail, tolerance, minlength, stack.get(),
                                      chain_markers ? &counter : nullptr) != 0)
                            return out_of_memory("the segment list");
                    }
                }
            }
            if (!found) break;
        }
    } else if (pass_markers && !append(&tail, marker(1, 1))) {
        return out_of_memory("the segment list");
    }

    int nsegs = 0;
    for (SegmentVector v = blocks.head; v; v = v->next) nsegs += v->count;
    SegmentVector segs = new_block(nsegs);
    if (!segs) return out_of_memory("the result");
    int copied = 0;
    for (SegmentVector v = blocks.head; v; v = v->next) {
        std::memcpy(segs->data + copied, v->data, sizeof(Segment) * static_cast<size_t>(v->count));
        copied += v->count;
    }
    segs->count = copied;
    check(vecGetLength(segs) == nsegs, "!(vecGetLength(segs) == nsegs)", __LINE__);
    return segs;
}

EdgeIntensityVector getEdgeIntensities(GrayImage image, SegmentVector segments, int depth) {
    if (!image || !segments) {
        greySetError("getEdgeIntensities: the %s is null", image ? "segment vector" : "image");
        return nullptr;
    }
    const int n = vecGetLength(segments);
    auto result = static_cast<EdgeIntensityVector>(
        vec_New_(VECTOR_RECORD, n, 0, sizeof(EdgeIntensity), sizeof(EdgeIntensityVectorRec), 0));
    if (!result) {
        greySetError("getEdgeIntensities: out of memory for %d results", n);
        return nullptr;
    }
    result->count = n;

    const ImageHeader *h = image->header;
    const int64_t xlo = h->xbase, xhi = static_cast<int64_t>(h->xbase) + h->width - 1;
    const int64_t ylo = h->ybase, yhi = static_cast<int64_t>(h->ybase) + h->height - 1;
    const uint8_t *const *rows = image->data;
    const Segment *seg = segments->data + segments->header->first;

    for (int i = 0; i < n; ++i) {
        const Segment s = seg[i];
        const double dx = static_cast<double>(s.x1) - s.x0, dy = static_cast<double>(s.y1) - s.y0;
        const double length = std::sqrt(dx * dx + dy * dy);
        const int samples = static_cast<int>(length + 0.5);
        EdgeIntensity out{0, 0};
        if (samples > 0 && depth >= 1 && h->width > 0 && h->height > 0) {
            const double ux = dx / length, uy = dy / length;
            // A sample reads a pixel only within 1.5 of the image's pixel
            // centres; lines farther from the segment's line than every such
            // point cannot reach the image.
            double reach = 0.0;
            for (double cx : {static_cast<double>(xlo) - 1.5, static_cast<double>(xhi) + 1.5})
                for (double cy : {static_cast<double>(ylo) - 1.5, static_cast<double>(yhi) + 1.5})
                    reach = std::fmax(reach, std::fabs((cx - s.x0) * uy - (cy - s.y0) * ux));
            const int lines = static_cast<int>(std::fmin(static_cast<double>(depth), std::floor(reach) + 2.0));

            int64_t sum[2] = {0, 0}, count[2] = {0, 0};
            auto walk = [&](int side, double px, double py) {
                for (int k = 0; k < samples; ++k) {
                    const double cx = px + 0.5, cy = py + 0.5;
                    // Positions outside the int range are outside the image.
                    if (cx > -2147483649.0 && cx < 2147483648.0 && cy > -2147483649.0 && cy < 2147483648.0) {
                        const int64_t c = static_cast<int>(cx), r = static_cast<int>(cy);
                        if (c >= xlo && c <= xhi && r >= ylo && r <= yhi) {
                            sum[side] += rows[r][c];
                            ++count[side];
                        }
                    }
                    px += ux;
                    py += uy;
                }
            };
            for (int k = 1; k <= lines; ++k) {
                const double kd = k;
                walk(0, s.x0 + uy * kd, s.y0 - ux * kd);
                walk(1, s.x0 - uy * kd, s.y0 + ux * kd);
            }
            out.left = static_cast<uint8_t>(count[0] ? sum[0] / count[0] : 0);
            out.right = static_cast<uint8_t>(count[1] ? sum[1] / count[1] : 0);
        }
        result->data[i] = out;
    }
    return result;
}

}  // extern "C"

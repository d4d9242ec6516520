// greylib_py: the library's routines as Python functions on numpy arrays (module greylib._greylib)
//
// Arrays and images.  A C-contiguous, aligned, native-endian array whose dtype
// and shape match a pixel type is wrapped in place as a caller-owned image (no
// copy); any other layout of an accepted dtype is copied once into that form;
// any other dtype is refused with a TypeError naming the accepted ones.  New
// images made by the library are handed to numpy without copying: the array's
// base is a capsule that releases the image when numpy lets go of it.
//
//   dtype     shape       image type
//   uint8     (H, W)      GrayImage
//   int8      (H, W)      BinaryImage (bool is accepted as input too)
//   int16     (H, W)      ShortImage
//   int32     (H, W)      LongImage
//   float32   (H, W)      FloatImage
//   float64   (H, W)      DoubleImage
//   uint8     (H, W, 3)   ColorImage
//   float32   (H, W, 3)   FloatColorImage
//
// Threads.  Every routine runs with the GIL released.  Routines that use the
// library's process-wide state (the box Gaussian's achieved sigma, the file-header comment store, the provenance
// strings, random()) take one lock, so they are safe from several Python
// threads but do not run in parallel with each other.
//
// Failures.  Arguments are checked here first, so that nothing reaches a fatal
// assertion of the library; the library's own refusals raise with its reason
// text (greyLastError) or, where it gives none, a reason of this module.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bilevel/dotload.h"
#include "bilevel/nearmap.h"
#include "bilevel/pick.h"
#include "bilevel/threshold.h"
#include "colour/huemodel.h"
#include "core/convert.h"
#include "core/dynstr.h"
#include "core/image.h"
#include "core/lasterror.h"
#include "core/threads.h"
#include "core/vector.h"
#include "edges/canny.h"
#include "edges/chainfit.h"
#include "filters/bandsmooth.h"
#include "filters/convolve.h"
#include "filters/flatblur.h"
#include "filters/gradient.h"
#include "filters/smooth.h"
#include "filters/tileblur.h"
#include "io/imagefile.h"
#include "text/magic.h"
#include "text/textaid.h"

namespace py = pybind11;

namespace {

// Guards the library's process-wide state (see the file comment).  Taken only
// while the GIL is released, so a thread waiting for it never blocks Python.
std::mutex shared_state;

// ---------------------------------------------------------------- failures

[[noreturn]] void raise(PyObject *kind, const std::string &message) {
    // The message is copied into Python's error indicator, and error_already_set then takes it
    // from there, so both lines need the GIL. That is why the lambdas passed to run below hand
    // back a null, a status or a saved errno, and the raising is done after run has returned.
    PyErr_SetString(kind, message.c_str());
    throw py::error_already_set();
}

[[noreturn]] void type_error(const std::string &m) { raise(PyExc_TypeError, m); }
[[noreturn]] void value_error(const std::string &m) { raise(PyExc_ValueError, m); }

// A library call failed.  With a reason of its own, that text is raised as
// MemoryError when it is about memory, as OSError for file routines (`kind`
// OSError) and as ValueError otherwise; without one, `fallback` is raised as
// `kind` (the failure this module's checks leave possible).
[[noreturn]] void library_failed(const std::string &reason, PyObject *kind, const std::string &fallback) {
    // An empty reason is the one case in which the caller's fallback text and kind are used. A
    // reason such as "out of memory" becomes MemoryError even for a file routine, because the
    // memory test stands before the OSError test.
    if (reason.empty()) raise(kind, fallback);
    if (reason.find("memory") != std::string::npos) raise(PyExc_MemoryError, reason);
    raise(kind == PyExc_OSError ? PyExc_OSError : PyExc_ValueError, reason);
}

// Runs `f` with the GIL released and this thread's failure text cleared;
// `locked` also holds the shared-state lock.  Returns f's result and the
// failure text as it stood right after the call.
template <class F>
auto run(bool locked, std::string &reason, F &&f) {
    // Locals are destroyed in reverse order, so the guard, declared second, lets go of the mutex
    // before the GIL is taken back. Swapping the two declarations would make a thread wait for the
    // GIL while still holding the mutex.
    py::gil_scoped_release release;
    // Deferred, so an unlocked call constructs the guard without touching the mutex, and its
    // destructor then has nothing to release.
    std::unique_lock<std::mutex> guard(shared_state, std::defer_lock);
    if (locked) guard.lock();
    // Cleared first so that text left by an earlier failure cannot be mistaken for the reason of
    // this call.
    greyClearError();
    auto result = f();
    // Copied into the caller's string before the lock is dropped and the GIL is retaken, so later
    // library calls cannot change what gets reported.
    reason = greyLastError();
    return result;
}

// ---------------------------------------------------------------- dtypes

struct PixelType {
    // This code is what the Python side passes as type_code and what the image header stores as
    // its type.
    int code;
    const char *dtype;  // numpy name
    int channels;       // 1, or 3 for the colour types
};

// The table links library codes to numpy layouts in both directions. The dtype alone does not
// identify a row: uint8 and float32 stand twice and differ in their channels. A new pixel type
// needs a row here, a case in type_of and an entry in every_type, or arrays of that type will not
// be recognised.
const PixelType pixel_types[] = {
    {IMAGE_GRAY, "uint8", 1},  {IMAGE_BINARY, "int8", 1},         {IMAGE_SHORT, "int16", 1},
    {IMAGE_LONG, "int32", 1},  {IMAGE_FLOAT, "float32", 1},       {IMAGE_DOUBLE, "float64", 1},
    {IMAGE_COLOR, "uint8", 3}, {IMAGE_FLOAT_COLOR, "float32", 3},
};

// For codes that this module has already established, from type_of or from an image header. An
// unknown code here is an internal error, and pybind11 turns the logic_error into a RuntimeError.
// Codes that come from a Python caller go through pixel_type_named instead, which answers null so
// that a ValueError can be raised.
const PixelType &pixel_type(int code) {
    for (const PixelType &t : pixel_types)
        if (t.code == code) return t;
    throw std::logic_error("unknown pixel type");
}

// Gives the wording used in refusals: IMAGE_COLOR becomes "uint8 (H, W, 3)" and IMAGE_FLOAT
// becomes "float32 (H, W)".
std::string describe(int code) {
    const PixelType &t = pixel_type(code);
    return std::string(t.dtype) + (t.channels == 3 ? " (H, W, 3)" : " (H, W)");
}

// Joins the descriptions in the order of the list, so {IMAGE_GRAY, IMAGE_FLOAT} reads "uint8 (H,
// W), float32 (H, W)".
std::string accepted_list(std::initializer_list<int> accepted) {
    std::string text;
    for (int code : accepted) {
        if (!text.empty()) text += ", ";
        text += describe(code);
    }
    return text;
}

py::dtype numpy_dtype(const char *name) { return py::dtype(std::string(name)); }

// The pixel type an array stands for, or 0.  Bool arrays count as binary.
int type_of(const py::array &a) {
    // The kind letter leaves out byte order, so a big-endian float32 array still counts as a float
    // image here; take then converts it with its one copy.
    std::string kind(1, a.dtype().kind());
    const auto size = a.dtype().itemsize();
    // Three dimensions count only when the last one is exactly 3: (480, 640, 3) is a colour image,
    // while (480, 640, 4) and (480, 640, 1) fall to the refusal below. A two-dimensional array of
    // width 3, shape (480, 3), remains a plain image.
    const bool colour = a.ndim() == 3 && a.shape(2) == 3;
    if (a.ndim() != 2 && !colour) return 0;
    if (kind == "b" && size == 1) return colour ? 0 : IMAGE_BINARY;
    if (kind == "u" && size == 1) return colour ? IMAGE_COLOR : IMAGE_GRAY;
    if (kind == "i" && size == 1) return colour ? 0 : IMAGE_BINARY;
    if (kind == "i" && size == 2) return colour ? 0 : IMAGE_SHORT;
    if (kind == "i" && size == 4) return colour ? 0 : IMAGE_LONG;
    if (kind == "f" && size == 4) return colour ? IMAGE_FLOAT_COLOR : IMAGE_FLOAT;
    if (kind == "f" && size == 8) return colour ? 0 : IMAGE_DOUBLE;
    // Reached by numeric dtypes without a pixel type, such as int64, uint16 or float16, as well as
    // by complex and object arrays.
    return 0;
}

// Tells whether the library may address the array's own memory. All three conditions are needed,
// since the library reads packed rows of native values: a transposed view fails the C order, a
// '>f4' array the byte order, and a field of a packed record may fail the alignment.
bool in_place_ready(const py::array &a) {
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    const bool aligned = flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    // On a little-endian machine '>' is the mark of swapped data; '=' and '<' are native there,
    // and '|' stands for single-byte types, which have no order.
    const bool native = a.dtype().byteorder() != '>';
    return aligned && native && (a.flags() & py::array::c_style);
}

// ---------------------------------------------------------------- images

// An array seen as a library image.  `image` addresses the array's pixels
// (wrapped, not copied); `array` keeps them alive.  Destroy with the GIL held.
struct Wrapped {
    py::array array;
    void *image = nullptr;
    int type = 0;
    Wrapped() = default;
    Wrapped(const Wrapped &) = delete;
    Wrapped &operator=(const Wrapped &) = delete;
    // Moving the array moves a reference and leaves the pixels where they are, so the image
    // pointer stays valid. The source's pointer is set to null so that the image is freed by one
    // owner.
    Wrapped(Wrapped &&other) noexcept : array(std::move(other.array)), image(other.image), type(other.type) {
        other.image = nullptr;
    }
    // Swapping passes the old contents to the source object, whose destructor releases them. This
    // is how an empty `lent` receives the result of take.
    Wrapped &operator=(Wrapped &&other) noexcept {
        std::swap(array, other.array);
        std::swap(image, other.image);
        std::swap(type, other.type);
        return *this;
    }
    // The body runs before the members are destroyed, so the image is released while the array
    // still holds the pixels it refers to.
    ~Wrapped() { imFree(image); }
    int width() const { return imHeader(image)->width; }
    int height() const { return imHeader(image)->height; }
    const char *data() const { return static_cast<const char *>(array.data()); }
    size_t bytes() const { return static_cast<size_t>(array.nbytes()); }
};

// Checks in 64 bits that the size and the last coordinate fit the library's int, before take
// narrows the values. With a width of 10, an xbase of 2147483638 passes, its last column being
// 2147483647, and 2147483639 is refused. Negative sizes are not looked at here, which is why
// check_frame tests them first.
void check_geometry(const char *fn, const char *arg, py::ssize_t width, py::ssize_t height, long long xbase,
                    long long ybase) {
    if (width > INT_MAX || height > INT_MAX)
        value_error(std::string(fn) + ": " + arg + " is too large (at most 2147483647 pixels a side)");
    if (xbase < INT_MIN || ybase < INT_MIN || xbase + width - 1 > INT_MAX || ybase + height - 1 > INT_MAX)
        value_error(std::string(fn) + ": the bases " + std::to_string(xbase) + ", " + std::to_string(ybase) +
                    " put the last pixel of " + arg + " beyond the 32-bit coordinate range");
}

// `obj` as an image of one of the `accepted` types, wrapped in place when it
// can be, else copied once.  With `writable`, the caller's own array must be
// wrapped (it is written) and is never copied.
Wrapped take(const char *fn, const char *arg, py::handle obj, std::initializer_list<int> accepted, long long xbase = 0,
             long long ybase = 0, bool writable = false) {
    // ensure also turns nested lists into arrays, so a list can get past this test. It is then
    // judged by the dtype numpy gave it: a list of lists of Python floats becomes float64 and
    // passes just where DoubleImage is accepted.
    py::array a = py::array::ensure(obj);
    if (!a) {
        PyErr_Clear();
        type_error(std::string(fn) + ": " + arg + " must be a numpy array; accepted: " + accepted_list(accepted));
    }
    int type = type_of(a);
    bool ok = false;
    for (int code : accepted) ok = ok || code == type;
    if (!ok) {
        std::string shape;
        for (py::ssize_t i = 0; i < a.ndim(); ++i) {
            if (i) shape += ", ";
            shape += std::to_string(a.shape(i));
        }
        // Follows Python's way of writing a tuple with one element, so a vector of five is
        // reported as (5,).
        if (a.ndim() == 1) shape += ",";
        type_error(std::string(fn) + ": " + arg + " has dtype " + std::string(py::str(a.dtype())) + " and shape (" +
                   shape + "); accepted: " + accepted_list(accepted));
    }
    const PixelType &t = pixel_type(type);
    if (writable) {
        // Any copy would receive the result and leave the caller's array unchanged, so an
        // unsuitable array is refused rather than converted. Bool is refused too, although type_of
        // counts it as binary, because it would have to be converted to int8.
        if (!in_place_ready(a) || !a.writeable() || a.dtype().kind() == 'b')
            type_error(std::string(fn) + ": " + arg +
                       " is written in place, so it must be a writeable, C-contiguous, native-endian " + t.dtype +
                       " array");
    } else if (!in_place_ready(a) || a.dtype().kind() == 'b') {
        // One copy into the pixel type's own layout (bool becomes int8 0/1).
        a = py::array(py::module_::import("numpy").attr("ascontiguousarray")(a, numpy_dtype(t.dtype)));
    }
    // Array shapes run (height, width), so shape(1) is passed as the width. The check has to come
    // before the casts to int below.
    check_geometry(fn, arg, a.shape(1), a.shape(0), xbase, ybase);
    Wrapped w;
    // The type is set beside the image so that callers can branch on w.type without asking the
    // header, as smooth and box_filter do to choose between their variants.
    w.type = type;
    w.image = im_NewOrWrap_(type, static_cast<int>(a.shape(1)), static_cast<int>(a.shape(0)), static_cast<int>(xbase),
                            static_cast<int>(ybase), const_cast<void *>(a.data()), nullptr, nullptr, nullptr);
    if (!w.image) raise(PyExc_MemoryError, std::string(fn) + ": no memory to describe " + arg);
    // The array is stored after the pointer to its pixels was taken. That is sound because the
    // move transfers the reference to the same numpy object, and with it the duty to keep the
    // pixels alive.
    w.array = std::move(a);
    return w;
}

// Hands a library image to numpy: the array addresses the image's pixels and
// owns the image through its base capsule.  Null raises the failure.
py::array hand_over(void *image, const char *fn) {
    // Callers without a failure check of their own, such as convolve and distance_map, rely on
    // this test, so a null from the library reaches Python as a MemoryError.
    if (!image) raise(PyExc_MemoryError, std::string(fn) + ": no memory for the result");
    ImageHeader *h = imHeader(image);
    const PixelType &t = pixel_type(h->type);
    std::vector<py::ssize_t> shape{h->height, h->width};
    // pixel_bytes covers a whole pixel, so for the colour types it is divided by the channels to
    // get the size of one numpy item: 12 bytes of a float colour pixel give items of 4.
    const py::ssize_t item = t.channels == 3 ? h->pixel_bytes / 3 : h->pixel_bytes;
    // Rows are taken as packed, without padding. A uint8 colour image 640 wide gets strides (1920,
    // 3, 1), and a float image of the same width gets (2560, 4).
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(h->width) * h->pixel_bytes, h->pixel_bytes};
    if (t.channels == 3) {
        shape.push_back(3);
        strides.push_back(item);
    }
    void *pixels = imPixels(image);
    // The capsule frees the image through the library's own imFree. Passed as the base below, it
    // makes numpy refer to the pixels instead of copying them, and it lives as long as any view of
    // the array.
    py::capsule owner(image, [](void *p) { imFree(p); });
    return py::array(numpy_dtype(t.dtype), shape, strides, pixels, owner);
}

// Compares the two arrays as half-open byte ranges, which is exact because a wrapped array is
// contiguous. Ranges 1000 to 1400 and 1400 to 1800 merely touch and do not overlap. An array
// without bytes overlaps nothing. An input that take had to copy is compared by its copy, so `out`
// may then share memory with the original.
bool overlaps(const Wrapped &a, const Wrapped &b) {
    if (a.bytes() == 0 || b.bytes() == 0) return false;
    return a.data() < b.data() + b.bytes() && b.data() < a.data() + a.bytes();
}

std::string number_text(double v) {
    // Room enough for any double in %g form, which prints six significant digits: 0.615 stays
    // "0.615" and 1234567 becomes "1.23457e+06".
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A text handed to the library as a C string must not hold NUL, which would
// cut it short (a path would name another file).
void check_text(const char *fn, const char *what, const std::string &text) {
    if (text.find('\0') != std::string::npos) value_error(std::string(fn) + ": the " + what + " holds a NUL character");
}

std::string size_text(int width, int height) { return std::to_string(width) + " x " + std::to_string(height); }

// ---------------------------------------------------------------- masks

using OwnedMask = greylib::OwnedVector<FloatVector>;

// Makes a library vector from any one-dimensional numeric array, converting to float32 on the way.
// The weights are copied, so the library may change the vector, as normalize_mask lets it do,
// without touching the caller's array. An empty array is let through; smooth and smooth_quarters
// refuse it themselves.
OwnedMask mask_from(const char *fn, py::handle obj) {
    py::array_t<float, py::array::c_style | py::array::forcecast> m;
    try {
        m = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(obj);
    } catch (py::error_already_set &) {
        m = {};
    }
    if (!m || m.ndim() != 1) {
        PyErr_Clear();
        type_error(std::string(fn) + ": the mask must be a one-dimensional array of numbers");
    }
    if (m.shape(0) > INT_MAX) value_error(std::string(fn) + ": the mask is too long");
    OwnedMask mask(static_cast<FloatVector>(vec_New_(VECTOR_FLOAT, static_cast<int>(m.shape(0)), 0, 0, 0, 0)));
    if (!mask) raise(PyExc_MemoryError, std::string(fn) + ": no memory for the mask");
    // Skipped for length 0, so memcpy is not called with a pointer that may be null.
    if (m.shape(0)) std::memcpy(mask->data, m.data(), sizeof(float) * m.shape(0));
    return mask;
}

// Copies the weights out, so the result does not depend on the vector and the caller may free it
// straight afterwards.
py::array_t<float> mask_to_array(FloatVector mask) {
    const int n = vecGetLength(mask);
    py::array_t<float> out(n);
    if (n) std::memcpy(out.mutable_data(), mask->data, sizeof(float) * n);
    return out;
}

// ---------------------------------------------------------------- files

const PixelType *pixel_type_named(int code) {
    for (const PixelType &t : pixel_types)
        if (t.code == code) return &t;
    return nullptr;
}

py::dict file_info(const ImageFileInfo &info) {
    // Indexed by info.format, so the order has to match the library's format codes 0 to 4. A code
    // outside that range is reported as None.
    static const char *formats[] = {"netpbm", "plain", "png", "tiff", "jpeg"};
    py::dict d;
    d["format"] = info.format >= 0 && info.format <= 4 ? py::object(py::str(formats[info.format])) : py::none();
    // strnlen stops at the end of the field, so a name that fills the whole field without a
    // terminating NUL is read no further than that.
    d["kind"] = std::string(info.kind, strnlen(info.kind, sizeof info.kind));
    d["width"] = info.width;
    d["height"] = info.height;
    d["stored_type"] = info.stored_type > 0 ? py::object(py::str(imTypeName(info.stored_type))) : py::none();
    d["channels"] = info.channels;
    d["bit_depth"] = info.bit_depth;
    d["has_alpha"] = info.has_alpha != 0;
    d["is_float"] = info.is_float != 0;
    d["maxval"] = info.maxval;
    d["scale"] = info.scale;
    return d;
}

py::tuple load(const std::string &path, int type) {
    // IMAGE_AS_STORED has no row in the table and is let through by name: it leaves the choice of
    // pixel type to the file.
    if (type != IMAGE_AS_STORED && !pixel_type_named(type))
        value_error("load: unknown pixel type code " + std::to_string(type));
    check_text("load", "path", path);
    std::string reason, comment;
    int open_errno = 0;
    ImageFileInfo info{};
    // Locked because the file's comment is fetched from the process-wide store by a second call,
    // magicComment. Under one hold of the lock, no other load from this module can replace the
    // comment between the reading and the fetch.
    void *image = run(true, reason, [&]() -> void * {
        // Opened here first only to raise the system's error as its OSError
        // subclass (FileNotFoundError, PermissionError, ...).
        FILE *probe = std::fopen(path.c_str(), "rb");
        if (!probe) {
            // Saved at once, since fetching the failure text and taking back the GIL may both
            // change errno before the error is raised.
            open_errno = errno;
            return nullptr;
        }
        std::fclose(probe);
        void *im = imLoadInfoPath(type, path.c_str(), &info);
        if (im) {
            DynStr text = magicComment();
            comment = strGet(text);
            strFree(text);
        }
        return im;
    });
    if (open_errno) {
        // PyErr_SetFromErrnoWithFilename reads the global errno, so the saved value is put back
        // first. ENOENT then comes out as FileNotFoundError and EACCES as PermissionError.
        errno = open_errno;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    if (!image)
        library_failed(reason, PyExc_OSError,
                       path + ": not a readable image file, or its pixels cannot be read as " +
                           (type == IMAGE_AS_STORED ? std::string("stored") : std::string(imTypeName(type))));
    return py::make_tuple(hand_over(image, "load"), comment, file_info(info));
}

// The array behind a list initialised like this lives as long as the list object itself, here
// until the program ends, so the list can be kept and passed on to take.
const std::initializer_list<int> every_type = {IMAGE_GRAY,  IMAGE_BINARY, IMAGE_SHORT, IMAGE_LONG,
                                               IMAGE_FLOAT, IMAGE_DOUBLE, IMAGE_COLOR, IMAGE_FLOAT_COLOR};

py::array convert(py::handle image, int type, int scaling, double lo, double hi) {
    Wrapped in = take("convert", "image", image, every_type);
    if (!pixel_type_named(type)) value_error("convert: unknown pixel type code " + std::to_string(type));
    // The limits matter for IMAGE_SCALE_RANGE alone; in the other scalings lo and hi are passed on
    // unchecked. A reversed range such as 255 .. 0 is let through, and 5 .. 5 is refused as empty.
    if (scaling == IMAGE_SCALE_RANGE && (!std::isfinite(lo) || !std::isfinite(hi) || lo == hi))
        value_error("convert: the range " + number_text(lo) + " .. " + number_text(hi) +
                    " must be finite and not empty");
    std::string reason;
    void *r = run(false, reason, [&] { return imConvert(in.image, type, scaling, lo, hi); });
    if (!r) library_failed(reason, PyExc_MemoryError, "convert: no memory for the result");
    return hand_over(r, "convert");
}

py::tuple measure_range(py::handle image) {
    Wrapped in = take("measure_range", "image", image, every_type);
    double lo = 0, hi = 0;
    std::string reason;
    int status = run(false, reason, [&] { return imMeasureRange(in.image, &lo, &hi); });
    // The status says whether lo and hi were filled in; without it an image of nothing but NaN
    // would be reported as the range 0 to 0 set above.
    if (status != 0) library_failed(reason, PyExc_ValueError, "measure_range: the image has no finite value");
    return py::make_tuple(lo, hi);
}

void save(const std::string &path, py::handle array, std::optional<std::string> comment) {
    Wrapped w = take("save", "image", array, every_type);
    check_text("save", "path", path);
    if (comment) check_text("save", "comment", *comment);
    std::string reason;
    int saved_errno = 0;
    int status = run(false, reason, [&] {
        // Zeroed first so that a value left by some earlier call is not blamed on this save; it is
        // read again before run fetches the failure text and retakes the GIL.
        errno = 0;
        int s = imSavePath(w.image, path.c_str(), comment ? comment->c_str() : nullptr);
        saved_errno = errno;
        return s;
    });
    if (status != 0) {
        std::string fallback = path + ": cannot be written as " + imTypeName(w.type) +
                               " (the format chosen by the name cannot hold these pixels exactly";
        // The system's reason is added when errno was set. With ENOSPC the text ends in "or No
        // space left on device)"; with errno still 0 the bracket is simply closed.
        fallback += saved_errno ? std::string(", or ") + std::strerror(saved_errno) + ")" : ")";
        library_failed(reason, PyExc_OSError, fallback);
    }
}

// ---------------------------------------------------------------- smoothing

py::array gaussian_mask(float sigma, float extent) {
    if (std::isnan(sigma) || std::isnan(extent)) value_error("gaussian_mask: sigma and extent must not be NaN");
    std::string reason;
    FloatVector mask = run(false, reason, [&] { return smoothMakeGaussianMask(sigma, extent); });
    if (!mask) library_failed(reason, PyExc_ValueError, "gaussian_mask: sigma " + number_text(sigma) + " is too large");
    // Takes ownership after the null check, so the vector is freed on return, once its weights
    // have been copied into the array.
    OwnedMask owned(mask);
    return mask_to_array(mask);
}

py::array normalize_mask(py::handle weights) {
    OwnedMask mask = mask_from("normalize_mask", weights);
    FloatVector m = mask.get();
    std::string reason;
    // The library changes the vector in place, and that vector is this call's private copy. The
    // returned value is not used; the weights are read from m.
    run(false, reason, [&] { return smoothNormalizeMask(m); });
    return mask_to_array(m);
}

// The mask holds one half of a symmetric kernel with the centre at index 0, so n weights reach n -
// 1 pixels to each side. For n = 9 the span is 16: an image 17 x 17 passes and one 16 pixels wide
// is refused. The empty mask is tested first, because n = 0 would give a negative span that fits
// any image.
void check_mask_fits(const char *fn, FloatVector mask, int width, int height) {
    const int n = vecGetLength(mask);
    if (n < 1) value_error(std::string(fn) + ": the mask is empty");
    const long long span = 2LL * (n - 1);
    if (span >= width || span >= height)
        value_error(std::string(fn) + ": a mask of half-width " + std::to_string(n - 1) +
                    " needs an image wider and taller than " + std::to_string(span) + " pixels; this one is " +
                    size_text(width, height));
}

py::object smooth(py::handle image, py::handle mask_obj, py::object out, int workers) {
    Wrapped in = take("smooth", "image", image, {IMAGE_GRAY, IMAGE_FLOAT, IMAGE_COLOR});
    OwnedMask mask = mask_from("smooth", mask_obj);
    check_mask_fits("smooth", mask.get(), in.width(), in.height());
    // The result is floating point whatever the input, and a lent `out` must have exactly this
    // type. A uint8 image can therefore not be smoothed into itself.
    const int result_type = in.type == IMAGE_COLOR ? IMAGE_FLOAT_COLOR : IMAGE_FLOAT;
    Wrapped lent;
    if (!out.is_none()) {
        lent = take("smooth", "out", out, {result_type}, 0, 0, true);
        if (lent.width() != in.width() || lent.height() != in.height())
            value_error("smooth: out is " + size_text(lent.width(), lent.height()) + ", the image " +
                        size_text(in.width(), in.height()));
        // The output may be the float input itself, but no other overlap.
        if (overlaps(lent, in) && !(lent.data() == in.data() && lent.type == in.type))
            value_error("smooth: out overlaps the image without being the image itself");
    }
    // Smoothing in place is asked for with the input's own handle.
    void *target = lent.image && lent.data() == in.data() ? in.image : lent.image;
    // The raw pointer is taken while the GIL is held, and the OwnedMask above keeps the vector
    // alive until the call is over.
    FloatVector m = mask.get();
    std::string reason;
    void *result = run(false, reason, [&] {
        // One worker takes the plain routine. Any other number, zero and negative ones included,
        // is passed to the banded routine as it stands.
        return workers == 1 ? smooth_ImageUsingStorage_(in.image, m, nullptr, target)
                            : bandsmooth_ImageUsingStorage_(in.image, m, nullptr, target, workers);
    });
    if (!result) library_failed(reason, PyExc_MemoryError, "smooth: no memory for the result");
    // With `out` given, the caller gets back the very object it passed. The lent image must not go
    // through hand_over, since its Wrapped already releases it and a capsule would release it a
    // second time.
    if (lent.image) return out;
    return hand_over(result, "smooth");
}

py::array smooth_quarters(py::handle image, py::handle mask_obj) {
    Wrapped in = take("smooth_quarters", "image", image, {IMAGE_GRAY, IMAGE_FLOAT});
    OwnedMask mask = mask_from("smooth_quarters", mask_obj);
    const int n = vecGetLength(mask.get());
    if (n < 1) value_error("smooth_quarters: the mask is empty");
    // Each quarter is smoothed as an image of its own (a failure there ends
    // the process, so it is ruled out here).
    const long long span = 2LL * (n - 1);
    // The test is made on half the side, rounded down, since that is the size of the smaller
    // quarter. With 9 weights the span is 16, so each half must be at least 17: an image 34 pixels
    // wide passes and one of 33 is refused.
    if (in.width() / 2 <= span || in.height() / 2 <= span)
        value_error("smooth_quarters: a mask of half-width " + std::to_string(n - 1) +
                    " needs quarters wider and taller than " + std::to_string(span) + " pixels; the image is " +
                    size_text(in.width(), in.height()));
    FloatVector m = mask.get();
    std::string reason;
    FloatImage result = run(false, reason, [&] { return smoothImage_mp(in.image, m); });
    return hand_over(result, "smooth_quarters");
}

// ---------------------------------------------------------------- convolution, box passes

py::array convolve(py::handle image, py::handle kernel_obj, std::optional<long long> kxbase,
                   std::optional<long long> kybase) {
    Wrapped in = take("convolve", "image", image, {IMAGE_FLOAT});
    py::array k = py::array::ensure(kernel_obj);
    if (!k || k.ndim() != 2) {
        PyErr_Clear();
        type_error("convolve: the kernel must be a two-dimensional array of numbers");
    }
    py::module_ np = py::module_::import("numpy");
    // The kernel may have any numeric dtype and is brought to contiguous float32 here, so the take
    // below accepts it without another conversion.
    py::array kf = np.attr("ascontiguousarray")(k, numpy_dtype("float32"));
    // Without a base given, the kernel is centred on its origin. Five columns get a base of -2 and
    // cover -2 to 2; an even width of 4 gets -1 and covers -1 to 2, one more on the positive side.
    const long long kx = kxbase ? *kxbase : -((kf.shape(1) - 1) / 2);
    const long long ky = kybase ? *kybase : -((kf.shape(0) - 1) / 2);
    Wrapped kernel = take("convolve", "kernel", kf, {IMAGE_FLOAT}, kx, ky);
    std::string reason;
    FloatImage result = run(false, reason, [&] {
        return convolveFloatWithFloat(static_cast<FloatImage>(in.image), static_cast<FloatImage>(kernel.image));
    });
    return hand_over(result, "convolve");
}

Wrapped lent_float_out(const char *fn, py::object out, const Wrapped &in) {
    Wrapped lent;
    // Without `out` the result stays empty, and its null image is what asks the library to
    // allocate the output itself.
    if (out.is_none()) return lent;
    // Given the same bases as the input, so both images cover the same coordinates.
    lent = take(fn, "out", out, {IMAGE_FLOAT}, imHeader(in.image)->xbase, imHeader(in.image)->ybase, true);
    if (lent.width() != in.width() || lent.height() != in.height())
        value_error(std::string(fn) + ": out is " + size_text(lent.width(), lent.height()) + ", the image " +
                    size_text(in.width(), in.height()));
    // Stricter than smooth: here not even the image itself may serve as the output. The lambdas in
    // box_filter and box_gaussian may thus count on separate memory.
    if (overlaps(lent, in)) value_error(std::string(fn) + ": out shares memory with the image");
    return lent;
}

py::object box_filter(py::handle image, int left, int right, int up, int down, py::object out) {
    Wrapped in = take("box_filter", "image", image, {IMAGE_GRAY, IMAGE_FLOAT});
    if (left < 0 || right < 0 || up < 0 || down < 0) value_error("box_filter: the extents must not be negative");
    Wrapped lent = lent_float_out("box_filter", out, in);
    auto lent_image = static_cast<FloatImage>(lent.image);
    std::string reason;
    FloatImage result = run(false, reason, [&] {
        return in.type == IMAGE_GRAY
                   ? flatblurGrayUsingStorage(static_cast<GrayImage>(in.image), left, right, up, down, lent_image)
                   : flatblurFloatUsingStorage(static_cast<FloatImage>(in.image), left, right, up, down, lent_image);
    });
    if (!result) library_failed(reason, PyExc_MemoryError, "box_filter: no memory for the running sums");
    if (lent.image) return out;
    return hand_over(result, "box_filter");
}

py::tuple box_gaussian(py::handle image, float sigma, py::object out) {
    Wrapped in = take("box_gaussian", "image", image, {IMAGE_GRAY, IMAGE_FLOAT});
    // Written as !(sigma > 0) so that NaN is refused along with zero and negative values; infinity
    // needs the second test.
    if (!(sigma > 0.0f) || !std::isfinite(sigma))
        value_error("box_gaussian: sigma must be a positive number, not " + number_text(sigma));
    Wrapped lent = lent_float_out("box_gaussian", out, in);
    auto lent_image = static_cast<FloatImage>(lent.image);
    std::string reason;
    float achieved = 0.0f;
    float before = 0.0f;
    FloatImage result = run(true, reason, [&] {
        before = FlatblurApproxSigma;
        // NaN serves as a marker that no real sigma can equal. If it is still there after the
        // call, the library refused the sigma before choosing its boxes. If it has been replaced,
        // a failure came later, from lack of memory. The two cases raise different errors below.
        FlatblurApproxSigma = std::nanf("");
        FloatImage r = in.type == IMAGE_GRAY
                           ? flatblurGraySigmaUsingStorage(static_cast<GrayImage>(in.image), sigma, lent_image)
                           : flatblurFloatSigmaUsingStorage(static_cast<FloatImage>(in.image), sigma, lent_image);
        achieved = FlatblurApproxSigma;
        // After a refusal the marker must not stay in the library's global, so the earlier value
        // is put back while the lock is still held.
        if (std::isnan(achieved)) FlatblurApproxSigma = before;
        return r;
    });
    if (!result) {
        // The lookup leaves the achieved sigma alone when it refuses.
        if (std::isnan(achieved))
            library_failed(reason, PyExc_ValueError,
                           "box_gaussian: sigma " + number_text(sigma) +
                               " has no box approximation within 15 % (sigmas from about 0.615 to 50 have one)");
        library_failed(reason, PyExc_MemoryError, "box_gaussian: no memory for the box passes");
    }
    // Returned in a pair with the sigma the boxes really achieve, which in general differs from
    // the one asked for.
    py::object array = lent.image ? out : py::object(hand_over(result, "box_gaussian"));
    return py::make_tuple(array, achieved);
}

// ---------------------------------------------------------------- gradients

py::object gradient(py::handle image, int which) {
    // `which` runs from 0 to 5 and selects the name used in messages, the library routine and the
    // shape of the result. The order here must match the switch below and the numbers used by the
    // Python side.
    static const char *names[] = {"gradient_x",         "gradient_y",   "gradient_xy", "gradient_magnitude_squared",
                                  "gradient_magnitude", "gradient_full"};
    Wrapped in = take(names[which], "image", image, {IMAGE_FLOAT});
    auto im = static_cast<FloatImage>(in.image);
    FloatImage a = nullptr, b = nullptr, c = nullptr;
    std::string reason;
    int status = run(false, reason, [&] {
        switch (which) {
            case 0: return gradientX(im, &a);
            case 1: return gradientY(im, &a);
            case 2: return gradientXandY(im, &a, &b);
            case 3: return gradientMagSqrd(im, &a);
            case 4: return gradientMag(im, &a);
            default: return gradientFull(im, &a, &b, &c);
        }
    });
    if (status != 0)
        library_failed(reason, PyExc_MemoryError, std::string(names[which]) + ": no memory for the result");
    // Entries 2 and 5 fill two and three images, each handed over with a capsule of its own, so
    // Python may keep one and drop the others.
    if (which == 2) return py::make_tuple(hand_over(a, names[which]), hand_over(b, names[which]));
    if (which == 5)
        return py::make_tuple(hand_over(a, names[which]), hand_over(b, names[which]), hand_over(c, names[which]));
    return hand_over(a, names[which]);
}

// ---------------------------------------------------------------- Canny

py::tuple canny(py::handle image, float t1, float t2, bool relative, bool mutate, bool gradients) {
    Wrapped in = take("canny", "image", image, {IMAGE_FLOAT});
    auto im = static_cast<FloatImage>(in.image);
    FloatImage dx = nullptr, dy = nullptr, mag = nullptr;
    // The magnitude is requested under `mutate` as well, so it can be returned in that mode while
    // dx and dy are None.
    const bool want_mag = gradients || mutate;
    float th1 = 0, th2 = 0, noise = 0;
    std::string reason;
    BinaryImage edges = run(false, reason, [&] {
        // C++ has no named arguments, so cannyEdges has to be a macro that puts these into a
        // designated initialiser. C++ wants such designators in the order of the fields'
        // declaration, so they should not be rearranged.
        BinaryImage e = cannyEdges(im, t1, t2, .mutate = static_cast<unsigned char>(mutate),
                                   .relative = static_cast<unsigned char>(relative), .dx = gradients ? &dx : nullptr,
                                   .dy = gradients ? &dy : nullptr, .mag = want_mag ? &mag : nullptr);
        th1 = CannyThreshold1;
        th2 = CannyThreshold2;
        noise = CannyNoiseEstimate;
        return e;
    });
    if (!edges)
        library_failed(reason, PyExc_MemoryError, "canny: no memory for the gradient, edge image or work stack");
    py::object edges_array = hand_over(edges, "canny");
    py::object pdx = dx ? py::object(hand_over(dx, "canny")) : py::none();
    py::object pdy = dy ? py::object(hand_over(dy, "canny")) : py::none();
    py::object pmag = mag ? py::object(hand_over(mag, "canny")) : py::none();
    // The estimate is reported for relative thresholds; with absolute ones the caller gets None in
    // its place, so the tuple keeps its seven entries.
    py::object pnoise = relative ? py::object(py::float_(noise)) : py::none();
    return py::make_tuple(edges_array, th1, th2, pnoise, pdx, pdy, pmag);
}

float noise_estimate(py::handle magsqrd) {
    Wrapped in = take("noise_estimate", "magsqrd", magsqrd, {IMAGE_FLOAT});
    std::string reason;
    float n = run(false, reason, [&] { return cannyNoiseEstimate(static_cast<FloatImage>(in.image)); });
    // A negative estimate is the library's sign of failure, so a result of 0 is a valid answer.
    if (n < 0.0f) library_failed(reason, PyExc_MemoryError, "noise_estimate: no memory for the histograms");
    return n;
}

// ---------------------------------------------------------------- segments

py::dtype segment_dtype() {
    py::list fields;
    // Four packed 16-bit fields of 8 bytes in all, meant to lie exactly over the library's
    // Segment. split_and_merge views the library's memory through this dtype and edge_intensities
    // copies raw bytes by it, so any change to the struct must be made here too.
    for (const char *name : {"x0", "y0", "x1", "y1"}) fields.append(py::make_tuple(name, "<i2"));
    return py::dtype::from_args(fields);
}

py::dtype intensity_dtype() {
    py::list fields;
    // One unsigned byte for each side, laid over EdgeIntensity in the same way as the segment
    // fields.
    for (const char *name : {"left", "right"}) fields.append(py::make_tuple(name, "u1"));
    return py::dtype::from_args(fields);
}

py::array split_and_merge(py::handle edges, float tolerance, float min_length, long long xbase, long long ybase,
                          bool chain_markers, bool pass_markers) {
    Wrapped in = take("split_and_merge", "edges", edges, {IMAGE_BINARY}, xbase, ybase);
    // Segments store 16-bit coordinates, a narrower limit than the 32 bits take has just checked.
    // With an xbase of 32000, a width of 768 ends at column 32767 and passes, and 769 is refused.
    // The sums are done in long long and cannot wrap, as the bases have already been found to fit
    // an int.
    if (xbase < INT16_MIN || ybase < INT16_MIN || xbase + in.width() - 1 > INT16_MAX ||
        ybase + in.height() - 1 > INT16_MAX)
        value_error(
            "split_and_merge: every coordinate of the edge image must fit in 16 bits (-32768 .. 32767); "
            "this one covers columns " +
            std::to_string(xbase) + " .. " + std::to_string(xbase + in.width() - 1) + " and rows " +
            std::to_string(ybase) + " .. " + std::to_string(ybase + in.height() - 1));
    const unsigned char comment = (chain_markers ? SPLIT_CHAIN_MARKERS : 0) | (pass_markers ? SPLIT_PASS_MARKERS : 0);
    std::string reason;
    SegmentVector segments = run(false, reason, [&]() -> SegmentVector {
        // The tracer clears what it traces: it works on a copy.
        greylib::OwnedImage<BinaryImage> copy(static_cast<BinaryImage>(
            imNew(IMAGE_BINARY, in.width(), in.height(), static_cast<int>(xbase), static_cast<int>(ybase))));
        if (!copy) return nullptr;
        // The copy has the same type and size as the wrapped edges, so it takes exactly
        // in.bytes(). An image without pixels skips the memcpy.
        if (in.bytes()) std::memcpy(imPixels(copy.get()), in.data(), in.bytes());
        return splitAndMerge(copy.get(), tolerance, min_length, .comment = comment);
    });
    if (!segments) library_failed(reason, PyExc_MemoryError, "split_and_merge: no memory for the chains");
    const int n = vecGetLength(segments);
    Segment *data = segments->data;
    // The capsule frees the whole vector, not the data pointer, because the array below addresses
    // records that belong to it.
    py::capsule owner(segments, [](void *v) { vecFree(v); });
    return py::array(segment_dtype(), {static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(Segment))}, data,
                     owner);
}

py::array edge_intensities(py::handle image, py::array segments, int depth, long long xbase, long long ybase) {
    Wrapped in = take("edge_intensities", "image", image, {IMAGE_GRAY}, xbase, ybase);
    // The bytes are copied straight into Segment records, so the dtype has to be equal field for
    // field; an array of shape (N, 4) of int16 is refused although its bytes would look the same.
    if (!segments.dtype().equal(segment_dtype()) || segments.ndim() != 1 || !(segments.flags() & py::array::c_style))
        type_error("edge_intensities: segments must be a one-dimensional C-contiguous array of the segment dtype");
    const py::ssize_t n = segments.shape(0);
    if (n > INT_MAX) value_error("edge_intensities: too many segments");
    greylib::OwnedVector<SegmentVector> vec(static_cast<SegmentVector>(
        vec_New_(VECTOR_RECORD, static_cast<int>(n), 0, sizeof(Segment), sizeof(SegmentVectorRec), 0)));
    if (!vec) raise(PyExc_MemoryError, "edge_intensities: no memory for the segments");
    if (n) std::memcpy(vec->data, segments.data(), n * sizeof(Segment));
    // The records arrived by memcpy, which the vector knows nothing of, so its count is set by
    // hand before the library reads it.
    vec->count = static_cast<int32_t>(n);
    SegmentVector v = vec.get();
    std::string reason;
    EdgeIntensityVector sides =
        run(false, reason, [&] { return getEdgeIntensities(static_cast<GrayImage>(in.image), v, depth); });
    if (!sides) library_failed(reason, PyExc_MemoryError, "edge_intensities: no memory for the result");
    EdgeIntensity *data = sides->data;
    py::capsule owner(sides, [](void *p) { vecFree(p); });
    return py::array(intensity_dtype(), {n}, {static_cast<py::ssize_t>(sizeof(EdgeIntensity))}, data, owner);
}

// ---------------------------------------------------------------- thresholds

const std::initializer_list<int> scalar_types = {IMAGE_GRAY, IMAGE_FLOAT, IMAGE_DOUBLE, IMAGE_LONG, IMAGE_SHORT};

py::array threshold(py::handle image, float first, std::optional<float> second) {
    Wrapped in = take("threshold", "image", image, scalar_types);
    // A missing second threshold travels to the library as NaN, a value no comparison with a pixel
    // can satisfy. A caller who passes NaN explicitly gets the same treatment as one who leaves it
    // out.
    const float s = second ? *second : std::nanf("");
    std::string reason;
    BinaryImage r = run(false, reason, [&] { return thresh_Image_(in.image, first, s); });
    if (!r) library_failed(reason, PyExc_MemoryError, "threshold: no memory for the result");
    return hand_over(r, "threshold");
}

void threshold_inplace(py::handle image, float first, std::optional<float> second) {
    // Taken as writable, so the caller's own pixels are changed and a strided, read-only or
    // byte-swapped array is refused instead of copied. The dtype stays as it was, whereas
    // threshold returns a new binary array.
    Wrapped in = take("threshold_inplace", "image", image, scalar_types, 0, 0, true);
    const float s = second ? *second : std::nanf("");
    std::string reason;
    int status = run(false, reason, [&] { return thresh_ImageMutate_(in.image, first, s); });
    if (status != 0) library_failed(reason, PyExc_MemoryError, "threshold_inplace: no memory for the work list");
}

// ---------------------------------------------------------------- rank selection

py::array_t<int32_t> int32_values(const char *fn, py::handle values) {
    py::array a = py::array::ensure(values);
    // Other integer widths are refused rather than narrowed. Strided or byte-swapped int32 data is
    // accepted and made contiguous and native by the conversion at the end.
    if (!a || a.ndim() != 1 || !(a.dtype().kind() == 'i' && a.dtype().itemsize() == 4)) {
        PyErr_Clear();
        type_error(std::string(fn) + ": values must be a one-dimensional int32 array");
    }
    if (a.shape(0) > INT_MAX) value_error(std::string(fn) + ": at most 2147483647 values");
    return py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(a);
}

int32_t pick_nth(py::handle values, long long k) {
    // The selection reorders its array: it works on a copy.
    py::array_t<int32_t> src = int32_values("pick_nth", values);
    const int n = static_cast<int>(src.shape(0));
    if (n < 1) value_error("pick_nth: values is empty");
    if (k < 0) value_error("pick_nth: rank " + std::to_string(k) + " is negative");
    // With 5 values the ranks are 0 to 4, and a rank of 9 becomes 4. This also brings k into the
    // range of int before the cast below.
    if (k >= n) k = n - 1;  // as the library takes a rank beyond the end
    std::vector<int32_t> copy(src.data(), src.data() + n);
    std::string reason;
    return run(false, reason, [&] { return pickNth(copy.data(), n, static_cast<int>(k)); });
}

double fraction_lower(py::handle values, int32_t v) {
    py::array_t<int32_t> src = int32_values("frac_lower", values);
    const int n = static_cast<int>(src.shape(0));
    const int32_t *data = src.data();
    // Stands in for the data of an empty array, so the library gets a valid address along with a
    // count of 0. distance_map_points and points_to_image do the same with a point.
    static const int32_t none = 0;
    std::string reason;
    return run(false, reason, [&] { return ::frac_lower(n ? data : &none, n, v); });
}

// ---------------------------------------------------------------- distance and run maps

py::array distance_map(py::handle edges, long long xbase, long long ybase) {
    Wrapped in = take("distance_map", "image", edges, {IMAGE_BINARY}, xbase, ybase);
    std::string reason;
    LongImage r = run(false, reason, [&] { return nearmap_image(static_cast<BinaryImage>(in.image)); });
    return hand_over(r, "distance_map");
}

py::array_t<int32_t> points_array(const char *fn, py::handle points) {
    py::array a = py::array::ensure(points);
    // Signed integers of any width are accepted here, but unsigned ones are not, since their kind
    // is 'u'.
    if (!a || a.ndim() != 2 || a.shape(1) != 2 || a.dtype().kind() != 'i') {
        PyErr_Clear();
        type_error(std::string(fn) + ": points must be an integer array of shape (N, 2) holding x, y pairs");
    }
    py::module_ np = py::module_::import("numpy");
    if (a.shape(0) > 0) {
        // Looked at before the conversion to int32, which would silently wrap an int64 coordinate
        // such as 4294967296 to 0. Skipped for an empty array, because numpy's min and max raise
        // on one.
        long long lo = py::int_(a.attr("min")()), hi = py::int_(a.attr("max")());
        if (lo < INT32_MIN || hi > INT32_MAX) value_error(std::string(fn) + ": a coordinate does not fit in 32 bits");
    }
    if (a.shape(0) > UINT_MAX / 2) value_error(std::string(fn) + ": too many points");
    return py::array_t<int32_t, py::array::c_style | py::array::forcecast>::ensure(a);
}

void check_frame(const char *fn, long long width, long long height, long long xbase, long long ybase) {
    // Tested before check_geometry, which looks only for sizes that are too large.
    if (width < 0 || height < 0) value_error(std::string(fn) + ": width and height must not be negative");
    check_geometry(fn, "the image", width, height, xbase, ybase);
}

py::array distance_map_points(py::handle points, long long width, long long height, long long xbase, long long ybase) {
    py::array_t<int32_t> p = points_array("distance_map_points", points);
    check_frame("distance_map_points", width, height, xbase, ybase);
    // Rows of two int32 values are read as points without copying. This rests on `point` being
    // exactly x followed by y, 32 bits each; points_array guarantees contiguous rows.
    const auto *pts = reinterpret_cast<const point *>(p.data());
    static const point none{0, 0};
    const unsigned n = static_cast<unsigned>(p.shape(0));
    std::string reason;
    LongImage r = run(false, reason, [&] {
        return nearmap_pts(static_cast<int>(width), static_cast<int>(height), static_cast<int>(xbase),
                           static_cast<int>(ybase), n, n ? pts : &none);
    });
    return hand_over(r, "distance_map_points");
}

py::array run_map(py::handle distances, int32_t threshold, bool along_y) {
    const char *fn = along_y ? "run_map_y" : "run_map_x";
    Wrapped in = take(fn, "distances", distances, {IMAGE_LONG});
    std::string reason;
    ShortImage r = run(false, reason, [&] {
        auto dt = static_cast<LongImage>(in.image);
        return along_y ? nearmap_plusy(dt, threshold) : nearmap_plusx(dt, threshold);
    });
    return hand_over(r, fn);
}

// ---------------------------------------------------------------- point files

py::tuple read_points(const std::string &path) {
    check_text("read_points", "path", path);
    std::string reason;
    unsigned w = 0, h = 0, n = 0;
    int open_errno = 0;
    point *pts = run(true, reason, [&]() -> point * {
        FILE *file = std::fopen(path.c_str(), "rb");
        if (!file) {
            open_errno = errno;
            return nullptr;
        }
        // Locked as a whole, because a point file may also be an image file and its reading can
        // then touch the process-wide comment store.
        point *p = read_pts(file, &w, &h, &n, nullptr);
        std::fclose(file);
        return p;
    });
    if (open_errno) {
        errno = open_errno;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
    }
    // The reader works on a stream: its texts name the routine, not the file.
    if (!pts && !reason.empty()) reason = path + ": " + reason;
    if (!pts)
        library_failed(reason, PyExc_OSError,
                       path +
                           ": not a point file (a point list or a binary image file), or a point lies outside "
                           "its frame");
    // Freed with std::free and not with imFree or vecFree: the points are a plain block from the
    // reader, with no image or vector header.
    py::capsule owner(pts, [](void *p) { std::free(p); });
    // Each point becomes a row of two int32 items, y lying 4 bytes after x, so the array refers to
    // the reader's memory directly.
    py::array_t<int32_t> array({static_cast<py::ssize_t>(n), py::ssize_t(2)},
                               {static_cast<py::ssize_t>(sizeof(point)), py::ssize_t(4)},
                               reinterpret_cast<int32_t *>(pts), owner);
    return py::make_tuple(array, w, h);
}

py::array points_to_image(py::handle points, long long width, long long height, long long xbase, long long ybase) {
    py::array_t<int32_t> p = points_array("points_to_image", points);
    check_frame("points_to_image", width, height, xbase, ybase);
    const auto *pts = reinterpret_cast<const point *>(p.data());
    const unsigned n = static_cast<unsigned>(p.shape(0));
    for (unsigned i = 0; i < n; ++i) {
        // The upper bounds are exclusive and computed in long long. With an xbase of -5 and a
        // width of 10, x may run from -5 to 4. The first point outside is named by its index,
        // before the library sees any of them.
        if (pts[i].x < xbase || pts[i].x >= xbase + width || pts[i].y < ybase || pts[i].y >= ybase + height)
            value_error("points_to_image: point " + std::to_string(i) + " (" + std::to_string(pts[i].x) + ", " +
                        std::to_string(pts[i].y) + ") lies outside the image");
    }
    static const point none{0, 0};
    std::string reason;
    BinaryImage r = run(false, reason, [&] {
        return pts_to_bim(static_cast<unsigned>(width), static_cast<unsigned>(height), static_cast<int>(xbase),
                          static_cast<int>(ybase), n, n ? pts : &none);
    });
    return hand_over(r, "points_to_image");
}

void shuffle_points(py::array points, std::optional<unsigned> seed) {
    // The points are shuffled where they lie, so nothing is converted: a copy would be shuffled
    // and then lost.
    if (points.ndim() != 2 || points.shape(1) != 2 || points.dtype().kind() != 'i' || points.dtype().itemsize() != 4 ||
        !in_place_ready(points) || !points.writeable())
        type_error("shuffle_points: points must be a writeable C-contiguous int32 array of shape (N, 2)");
    if (points.shape(0) > UINT_MAX) value_error("shuffle_points: too many points");
    auto *pts = static_cast<point *>(points.mutable_data());
    const unsigned n = static_cast<unsigned>(points.shape(0));
    std::string reason;
    run(true, reason, [&] {
        // Seeding and shuffling happen under one hold of the lock, so no other locked routine can
        // draw from random() in between and the same seed gives the same order. Without a seed the
        // sequence goes on from its present state.
        if (seed) srandom(*seed);
        return shuffle_pts(pts, n);
    });
}

// ---------------------------------------------------------------- colour

py::array rgb_to_hsv(py::handle colours) {
    py::array a = py::array::ensure(colours);
    if (!a || a.ndim() < 1 || a.shape(a.ndim() - 1) != 3 ||
        !((a.dtype().kind() == 'u' && a.dtype().itemsize() == 1) ||
          (a.dtype().kind() == 'f' && a.dtype().itemsize() == 4))) {
        PyErr_Clear();
        type_error("rgb_to_hsv: colours must be a uint8 or float32 array whose last axis has length 3");
    }
    const bool bytes = a.dtype().kind() == 'u';
    py::module_ np = py::module_::import("numpy");
    a = np.attr("ascontiguousarray")(a);
    // Any leading axes are allowed and kept in the result. An image of shape (4, 5, 3) has 60
    // values and is handled below as 20 colours in a row.
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    py::array_t<float> out(shape);
    const size_t n = static_cast<size_t>(a.size() / 3);
    const void *in = a.data();
    float *o = out.mutable_data();
    std::string reason;
    run(false, reason, [&] {
        for (size_t i = 0; i < n; ++i) {
            HSV c;
            if (bytes) {
                const auto *p = static_cast<const unsigned char *>(in) + 3 * i;
                c = RGBtoHSV(RGB{p[0], p[1], p[2]});
            } else {
                const float *p = static_cast<const float *>(in) + 3 * i;
                c = RGBFtoHSV(RGBF{p[0], p[1], p[2]});
            }
            o[3 * i] = c.h;
            o[3 * i + 1] = c.s;
            o[3 * i + 2] = c.v;
        }
        // run stores what its function returns, so a lambda without a result of its own still has
        // to return some value.
        return 0;
    });
    return out;
}

py::array hsv_to_rgb(py::handle colours, bool bytes) {
    py::array_t<float, py::array::c_style | py::array::forcecast> a;
    py::array raw = py::array::ensure(colours);
    // Integer arrays are refused, as hue, saturation and value are taken as real numbers; float64
    // is accepted and narrowed to float32 in the next conversion.
    if (!raw || raw.ndim() < 1 || raw.shape(raw.ndim() - 1) != 3 || raw.dtype().kind() != 'f') {
        PyErr_Clear();
        type_error("hsv_to_rgb: colours must be a floating-point array whose last axis has length 3");
    }
    a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(raw);
    std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
    const size_t n = static_cast<size_t>(a.size() / 3);
    const float *in = a.data();
    // The flag chooses the result's dtype, uint8 or float32, and the loop below writes through a
    // pointer of the matching type, so the two choices must stay in step.
    py::array out = bytes ? py::array(py::array_t<uint8_t>(shape)) : py::array(py::array_t<float>(shape));
    void *o = out.mutable_data();
    std::string reason;
    run(false, reason, [&] {
        for (size_t i = 0; i < n; ++i) {
            HSV c{in[3 * i], in[3 * i + 1], in[3 * i + 2]};
            if (bytes) {
                RGB r = HSVtoRGB(c);
                auto *p = static_cast<unsigned char *>(o) + 3 * i;
                p[0] = r.r, p[1] = r.g, p[2] = r.b;
            } else {
                RGBF r = HSVtoRGBF(c);
                float *p = static_cast<float *>(o) + 3 * i;
                p[0] = r.r, p[1] = r.g, p[2] = r.b;
            }
        }
        return 0;
    });
    return out;
}

// ---------------------------------------------------------------- provenance

std::string provenance_comment(std::vector<std::string> argv, std::optional<std::string> base,
                               std::optional<std::string> extra) {
    // These strings all go to the library as C strings, so each is checked for NUL before any
    // pointer is taken.
    for (const std::string &word : argv) check_text("provenance_comment", "command line", word);
    if (base) check_text("provenance_comment", "base", *base);
    if (extra) check_text("provenance_comment", "extra text", *extra);
    std::vector<char *> words;
    // The pointers refer to the strings in argv, which this function received by value, so they
    // stay valid and writable for the whole call. The vector must not be changed after this loop.
    for (std::string &word : argv) words.push_back(word.data());
    // Ends the list with a null as in main's argv; the count passed below is that of argv and
    // leaves the null out.
    words.push_back(nullptr);
    std::string reason, text;
    bool ok = run(true, reason, [&] {
        // Both start as null, which stands for an absent text when they are passed to
        // strNewComment.
        DynStr b = nullptr, e = nullptr;
        if (base && !strInit_(&b, base->c_str())) return false;
        if (extra && !strInit_(&e, extra->c_str())) {
            // The base text may exist already when the extra one fails, and leaving here would
            // skip the strFree calls further down.
            strFree(b);
            return false;
        }
        DynStr c = strNewComment(static_cast<int>(argv.size()), words.data(), nullptr, b, e);
        strFree(b);
        strFree(e);
        if (!c) return false;
        // Copied into a std::string before the library's text is freed, so the value returned to
        // Python has no tie to it.
        text = strGet(c);
        strFree(c);
        return true;
    });
    if (!ok) library_failed(reason, PyExc_MemoryError, "provenance_comment: no memory for the text");
    return text;
}

// ---------------------------------------------------------------- benchmark aid

// Smooths `image` n times in C, for measuring the cost of a Python call
// against the routine alone in the same process.  Returns the seconds taken.
double smooth_repeat(py::handle image, py::handle mask_obj, int n) {
    Wrapped in = take("_smooth_repeat", "image", image, {IMAGE_GRAY, IMAGE_FLOAT});
    OwnedMask mask = mask_from("_smooth_repeat", mask_obj);
    check_mask_fits("_smooth_repeat", mask.get(), in.width(), in.height());
    FloatVector m = mask.get();
    std::string reason;
    return run(false, reason, [&] {
        timespec a{}, b{};
        clock_gettime(CLOCK_MONOTONIC, &a);
        // Each result is freed inside the loop, so the time covers allocation and release as well
        // as the smoothing. The checks and the wrapping of the arrays are done before the clock
        // starts.
        for (int i = 0; i < n; ++i) imFree(smooth_Image_(in.image, m));
        clock_gettime(CLOCK_MONOTONIC, &b);
        return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
    });
}

}  // namespace

// Builds the Python module: constants first, then the functions. The type codes, `which` and the
// flags are plain numbers without defaults in many entries, so the calling Python code has to
// supply them; arguments after kw_only must be given by name.
PYBIND11_MODULE(_greylib, m) {
    m.doc() = "greylib's routines on numpy arrays (the compiled part of the greylib package)";
    using namespace pybind11::literals;

    // Maps each library type name to its code, dtype and channel count, so that the Python side
    // can look up the type_code for load and convert without repeating the numbers.
    py::dict types;
    for (const PixelType &t : pixel_types)
        types[py::str(imTypeName(t.code))] = py::make_tuple(t.code, t.dtype, t.channels);
    m.attr("PIXEL_TYPES") = types;
    m.attr("NEARMAP_FAR") = NEARMAP_FAR;
    m.attr("IMAGE_FILE_MAX_SIDE") = IMAGE_FILE_MAX_SIDE;
    m.attr("IMAGE_FILE_MAX_PIXELS") = IMAGE_FILE_MAX_PIXELS;
    // Exported because edge_intensities accepts this very dtype and no other; callers that build
    // their own segment arrays should use it.
    m.attr("SEGMENT_DTYPE") = segment_dtype();
    m.attr("INTENSITY_DTYPE") = intensity_dtype();

    m.def("load", &load, "path"_a, "type_code"_a);
    m.def(
        "set_threads", [](int n) { greySetThreads(n); }, "n"_a);
    m.def("threads", [] { return greyThreads(); });
    m.def("convert", &convert, "image"_a, "type_code"_a, "scaling"_a, "lo"_a, "hi"_a);
    m.def("measure_range", &measure_range, "image"_a);
    m.def("save", &save, "path"_a, "image"_a, "comment"_a = py::none());
    m.def("gaussian_mask", &gaussian_mask, "sigma"_a, "extent"_a = 4.0f);
    m.def("normalize_mask", &normalize_mask, "mask"_a);
    m.def("smooth", &smooth, "image"_a, "mask"_a, py::kw_only(), "out"_a = py::none(), "workers"_a = 1);
    m.def("smooth_quarters", &smooth_quarters, "image"_a, "mask"_a);
    m.def("convolve", &convolve, "image"_a, "kernel"_a, py::kw_only(), "kernel_xbase"_a = py::none(),
          "kernel_ybase"_a = py::none());
    m.def("box_filter", &box_filter, "image"_a, "left"_a, "right"_a, "up"_a, "down"_a, py::kw_only(),
          "out"_a = py::none());
    m.def("box_gaussian", &box_gaussian, "image"_a, "sigma"_a, py::kw_only(), "out"_a = py::none());
    m.def("gradient", &gradient, "image"_a, "which"_a);
    m.def("canny", &canny, "image"_a, "t1"_a, "t2"_a, "relative"_a, "mutate"_a, "gradients"_a);
    m.def("noise_estimate", &noise_estimate, "magsqrd"_a);
    m.def("split_and_merge", &split_and_merge, "edges"_a, "tolerance"_a, "min_length"_a, "xbase"_a, "ybase"_a,
          "chain_markers"_a, "pass_markers"_a);
    m.def("edge_intensities", &edge_intensities, "image"_a, "segments"_a, "depth"_a, "xbase"_a, "ybase"_a);
    m.def("threshold", &threshold, "image"_a, "first"_a, "second"_a = py::none());
    m.def("threshold_inplace", &threshold_inplace, "image"_a, "first"_a, "second"_a = py::none());
    m.def("pick_nth", &pick_nth, "values"_a, "k"_a);
    // The C++ wrapper has a different name from the Python one because the library's own
    // frac_lower is a global function, which the wrapper calls through `::`.
    m.def("frac_lower", &fraction_lower, "values"_a, "v"_a);
    m.def("distance_map", &distance_map, "edges"_a, py::kw_only(), "xbase"_a = 0, "ybase"_a = 0);
    m.def("distance_map_points", &distance_map_points, "points"_a, "width"_a, "height"_a, py::kw_only(), "xbase"_a = 0,
          "ybase"_a = 0);
    m.def("run_map", &run_map, "distances"_a, "threshold"_a, "along_y"_a);
    m.def("read_points", &read_points, "path"_a);
    m.def("points_to_image", &points_to_image, "points"_a, "width"_a, "height"_a, py::kw_only(), "xbase"_a = 0,
          "ybase"_a = 0);
    m.def("shuffle_points", &shuffle_points, "points"_a, py::kw_only(), "seed"_a = py::none());
    m.def("rgb_to_hsv", &rgb_to_hsv, "colours"_a);
    m.def("hsv_to_rgb", &hsv_to_rgb, "colours"_a, "bytes"_a);
    m.def("provenance_comment", &provenance_comment, "argv"_a, "base"_a, "extra"_a);
    m.def("_smooth_repeat", &smooth_repeat, "image"_a, "mask"_a, "n"_a);
}

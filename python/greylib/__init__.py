"""greylib: bit-exact image analysis routines on numpy arrays.

Images are numpy arrays.  Pixel types and dtypes correspond one to one:

    =========  ==========  ===============
    dtype      shape       image type
    =========  ==========  ===============
    uint8      (H, W)      GrayImage
    int8       (H, W)      BinaryImage     (bool is accepted as input too)
    int16      (H, W)      ShortImage
    int32      (H, W)      LongImage
    float32    (H, W)      FloatImage
    float64    (H, W)      DoubleImage
    uint8      (H, W, 3)   ColorImage
    float32    (H, W, 3)   FloatColorImage
    =========  ==========  ===============

Row y, column x of an image is ``array[y, x]``.

Copies.  A C-contiguous, aligned, native-endian array of an accepted dtype is
read in place, never copied.  Any other layout of an accepted dtype (a slice
with steps, a Fortran-ordered array, a byte-swapped dtype) is copied once.  A
dtype the routine does not accept raises TypeError naming the accepted ones;
nothing converts between dtypes silently (use ``array.astype`` first).
Results are the library's own images handed to numpy without copying: the
array's ``base`` owns the image and releases it when the array goes away.

Coordinates.  Where positions matter (segments, point lists, distance maps,
convolution kernels) the image bases are keyword arguments ``xbase`` and
``ybase``: the array's pixel ``[0, 0]`` stands at (xbase, ybase) and the
coordinates in results are absolute.

Errors.  Refused arguments raise TypeError (wrong dtype or shape) or
ValueError (wrong value or size), unreadable or unwritable files OSError,
lack of memory MemoryError; the message names the routine and the reason.

Threads.  Every routine releases the GIL while it computes, so Python threads
run them in parallel.  Routines that use the library's process-wide state
(box_gaussian, load, load_with_comment, load_with_info, read_points,
shuffle_points, provenance_comment) take one shared lock: they are safe to
call from several threads but run one at a time.  canny and the gradient
routines share a large image among ``threads()`` threads of their own (one per processor unless
``set_threads(n)`` said otherwise for the calling thread); results never
depend on the number.  In a thread pool that already keeps every processor
busy (Dask, concurrent.futures), ``set_threads(1)`` in each worker avoids
starting more threads than processors.
"""

from collections import namedtuple as _namedtuple
import sys as _sys

import numpy as _np

from . import _greylib as _g

__all__ = [
    "DTYPES", "SEGMENT_DTYPE", "INTENSITY_DTYPE", "NEARMAP_FAR", "CannyResult",
    "load", "load_with_comment", "load_with_info", "save", "convert", "measure_range",
    "gaussian_mask", "normalize_mask", "smooth", "gaussian", "smooth_quarters",
    "convolve", "box_filter", "box_gaussian",
    "gradient_x", "gradient_y", "gradient_xy", "gradient_magnitude_squared",
    "gradient_magnitude", "gradient_full",
    "canny", "noise_estimate", "split_and_merge", "edge_intensities",
    "threshold", "hysteresis_threshold", "threshold_inplace",
    "pick_nth", "frac_lower",
    "distance_map", "distance_map_points", "run_map_x", "run_map_y",
    "read_points", "points_to_image", "shuffle_points",
    "rgb_to_hsv", "hsv_to_rgb", "provenance_comment", "set_threads", "threads",
]

#: Image type name -> (type code, numpy dtype name, channels).
DTYPES = dict(_g.PIXEL_TYPES)
#: Structured dtype of split_and_merge's segments: x0, y0, x1, y1 (int16).
SEGMENT_DTYPE = _g.SEGMENT_DTYPE
#: Structured dtype of edge_intensities' result: left, right (uint8).
INTENSITY_DTYPE = _g.INTENSITY_DTYPE
#: Value of every pixel of a distance map of an image without feature pixels.
NEARMAP_FAR = _g.NEARMAP_FAR

_TYPE_BY_DTYPE = {
    (_np.dtype(name), channels): code for code, name, channels in _g.PIXEL_TYPES.values()
}


# ------------------------------------------------------------------ files

def _type_code(dtype, channels, fn="load"):
    if dtype is None:
        return None
    key = (_np.dtype(dtype), channels)
    if key not in _TYPE_BY_DTYPE:
        raise TypeError(
            fn + ": dtype %s with %d channel(s) is not a pixel type; accepted: %s"
            % (_np.dtype(dtype), channels, ", ".join(
                "%s %s" % (n, "(H, W, 3)" if c == 3 else "(H, W)")
                for _, n, c in _g.PIXEL_TYPES.values())))
    return _TYPE_BY_DTYPE[key]


def load_with_info(path, dtype=None, *, colour=False):
    """Reads an image file; returns (image, comment, info).

    Formats: Netpbm (PBM, PGM, PPM, PFM; plain or binary), PNG, JPEG and
    TIFF.  With ``dtype`` None the file's own type is kept: PBM int8; 8-bit
    grey uint8; 16-bit grey int32; 8-bit colour uint8 (H, W, 3); 16-bit and
    float colour float32 (H, W, 3); float grey float32 (float64 for 64-bit
    TIFF); signed 16-bit TIFF int16.  Samples are kept as stored, never
    rescaled; alpha is dropped.

    With a dtype (and ``colour=True`` for the (H, W, 3) types) the library
    converts: to float32/float64 every value exactly (colour to a scalar:
    the luminance (299 r + 587 g + 114 b) / 1000); 16-bit samples to uint8
    round(v * 255 / maxval); integer samples to another integer type the
    value, refused beyond the type's range; float or signed samples to an
    integer type only when every value is a whole number in range; grey to
    colour r = g = b.  A refused conversion raises OSError saying which
    pixel holds what.

    ``comment`` is the text of the Netpbm header's "#" lines, each ended by a
    newline ("" for other formats).  ``info`` is a dict describing the file:
    format ("netpbm", "plain", "png", "tiff", "jpeg"), kind ("PGM", ...),
    width, height, stored_type (the image type name as stored), channels,
    bit_depth, has_alpha, is_float, maxval (top of the integer sample
    range; 0 for float samples) and scale (PFM).

    Raises OSError (FileNotFoundError and the like) when the file cannot be
    opened or read, MemoryError when memory runs out.  Files are limited to
    1,000,000 pixels a side, 16384 x 16384 pixels in all and the library's
    load budget (1 GiB of buffers by default).  Reading holds the shared
    lock (the header comment store is process-wide).
    """
    code = _type_code(dtype, 3 if colour else 1)
    return _g.load(_path(path), 0 if code is None else code)


def load_with_comment(path, dtype=None, *, colour=False):
    """Reads an image file; returns (image, comment) (see load_with_info)."""
    return load_with_info(path, dtype, colour=colour)[:2]


def load(path, dtype=None, *, colour=False):
    """Reads an image file as a numpy array (see load_with_info)."""
    return load_with_info(path, dtype, colour=colour)[0]


_SCALINGS = {"none": 0, "range": 1, "measured": 2}


def convert(image, dtype, *, colour=False, scaling="none", lo=None, hi=None):
    """A new image of another pixel type (``dtype``, with ``colour=True`` for
    uint8 / float32 (H, W, 3)).

    Channels: colour to a scalar type gives the luminance (299 r + 587 g +
    114 b) / 1000 in double; a scalar to colour r = g = b.  Values, by
    ``scaling``: "none" keeps them (integer targets round halves away from
    zero and clamp to the type's range: uint8 0..255, int8 0..1, int16 and
    int32 their own; float32 rounds to the nearest float); "range" maps
    ``lo``..``hi`` linearly onto the target's scale (uint8 0..255, int32
    0..65535, int16 0..32767, int8 0..1, floats 0..1), clamped, integer
    targets rounded half up; "measured" does the same with the image's own
    finite range (measure_range).  NaN becomes 0 in integer targets.  In an
    int32 source the distance maps' NEARMAP_FAR maps to the top of the scale
    when mapping.
    """
    code = _type_code(dtype, 3 if colour else 1, "convert")
    if scaling not in _SCALINGS:
        raise ValueError("convert: scaling must be 'none', 'range' or 'measured', not %r" % (scaling,))
    if scaling == "range" and (lo is None or hi is None):
        raise ValueError("convert: scaling 'range' needs lo and hi")
    return _g.convert(image, code, _SCALINGS[scaling], float(0 if lo is None else lo),
                      float(0 if hi is None else hi))


def measure_range(image):
    """(lo, hi): the smallest and largest finite value over every channel
    (NEARMAP_FAR left out of int32 images).  ValueError when there is none."""
    return _g.measure_range(image)


def save(path, image, comment=None):
    """Writes ``image`` to ``path``; the format follows the name's extension.

    ".tif"/".tiff" TIFF, which keeps every dtype and value exactly (NaN,
    infinities, negative integers included); ".png" PNG (uint8, int8 0/1,
    int16/int32 0..65535, uint8 colour); ".pbm", ".pgm", ".ppm", ".pfm"
    binary Netpbm of that kind only; ".jpg"/".jpeg" refused (read only); any
    other name binary Netpbm of the image's kind: int8 -> P4, uint8 -> P5
    maxval 255, int16/int32 -> P5 maxval 65535, uint8 colour -> P6,
    float32/float64 -> PFM grey, float32 colour -> PFM colour.  Values a
    format cannot hold exactly (binary pixels other than 0 and 1, integers
    outside 0..65535 in Netpbm and PNG, doubles that a float cannot hold in
    PFM) are refused.

    ``comment`` goes into the file (a "#" line per line of text in Netpbm
    headers, a "Comment" text chunk in PNG, the image description in TIFF).
    The file is written under a temporary name and renamed when complete, so
    a failure leaves an existing file as it was.  Raises OSError with the
    reason on failure.
    """
    _g.save(_path(path), image, comment)


def _path(path):
    import os
    return os.fsdecode(os.fspath(path))


# ------------------------------------------------------------------ smoothing

def gaussian_mask(sigma, extent=4.0):
    """A normalised Gaussian mask: one side of a symmetric kernel (float32).

    Element 0 is the centre weight, element k the weight of both samples at
    distance k.  Its length is ceil(sigma * extent) + 1 (product rounded to
    float32 first): sigma 1, extent 4 gives 5 elements, half-width 4.  An
    extent outside (0, 20) becomes 4, a negative sigma 1; sigma 0 gives [1].
    Weights are exp(-x^2 / 2 sigma^2) / (sigma sqrt(2 pi)) in double, stored
    as float32, then divided by their sum (see normalize_mask).  ValueError
    for NaN arguments or a sigma too large for any mask.
    """
    return _g.gaussian_mask(float(sigma), float(extent))


def normalize_mask(mask):
    """A copy of ``mask`` (converted to float32) with its weights divided by
    S = |w0| + 2 (|w1| + ... + |wn-1|), S summed in float32.  Signs are
    kept; an all-zero mask gives non-finite weights."""
    return _g.normalize_mask(mask)


def smooth(image, mask, *, out=None, workers=1):
    """Separable smoothing with the symmetric kernel of ``mask``.

    Accepts uint8 or float32 (H, W) images, giving float32 (H, W), and uint8
    (H, W, 3), giving float32 (H, W, 3) (channels smoothed independently).
    Each line (rows first, then the columns of the row-smoothed result) is,
    in float32 and in this order, r = w0*a[x]; r = r + wk*(a[x+k] + a[x-k])
    for k = 1..h, positions outside the line reading the edge pixel.  For
    uint8 input the pair sum is formed exactly in integers.  Results are the
    same to the last bit on every machine.

    The mask's half-width h (length - 1) must satisfy 2h < W and 2h < H
    (sigma 1 at extent 4 needs at least 9 x 9 pixels), else ValueError.

    ``out``: a writeable C-contiguous float32 array of the result's shape to
    write into (returned); for float32 input it may be the image itself,
    which is then smoothed in place.  Any other overlap with the image is
    refused.

    ``workers``: threads sharing the work, by bands of rows (0: one per
    processor).  The result is the same to the last bit for any number;
    small images get fewer threads (bands hold at least 16 and at least
    2h + 1 rows), and smoothing in place uses one.
    """
    return _g.smooth(image, mask, out=out, workers=int(workers))


def gaussian(image, sigma, extent=4.0, *, out=None, workers=1):
    """smooth(image, gaussian_mask(sigma, extent), out=out, workers=workers):
    Gaussian smoothing."""
    return _g.smooth(image, _g.gaussian_mask(float(sigma), float(extent)), out=out, workers=int(workers))


def smooth_quarters(image, mask):
    """Smooths the four quarters of a uint8 or float32 (H, W) image in four
    threads, each as an image of its own; returns float32 (H, W).

    Quarters are columns [0, W//2) and [W//2, W) by rows [0, H//2) and
    [H//2, H).  Pixels within the mask's half-width h of the middle row or
    column repeat their quarter's edge instead of reading across the seam;
    all other pixels equal smooth(image, mask) exactly.  W//2 and H//2 must
    both exceed 2h (ValueError otherwise).  The library ends the process when
    memory runs out here (a fatal assertion, not an exception): prefer
    smooth(image, mask, workers=4), which has no seams and raises
    MemoryError instead.
    """
    return _g.smooth_quarters(image, mask)


def convolve(image, kernel, *, kernel_xbase=None, kernel_ybase=None):
    """Direct correlation of a float32 (H, W) image with a small kernel.

    ``kernel`` (converted to float32) holds weights at offsets: its element
    [j, k] weighs the input pixel at (x + kernel_xbase + k, y + kernel_ybase
    + j).  The bases default to centring the kernel: -((kw - 1) // 2) and
    -((kh - 1) // 2), so a 3 x 3 kernel covers offsets -1..1.  The kernel is
    not mirrored.  Positions outside the image read the nearest edge pixel.
    Each output pixel is sum = 0; for rows j, for columns k: sum = sum +
    in * kernel, in float32 and in that order.  Returns float32 (H, W).
    """
    return _g.convolve(image, kernel, kernel_xbase=kernel_xbase, kernel_ybase=kernel_ybase)


def box_filter(image, left, right, up, down, *, out=None):
    """Window sums: pixel (x, y) of the float32 result is the sum of the input
    over columns x-left..x+right and rows y-up..y+down that lie inside the
    image (outside counts as 0; not divided by the area).

    uint8 or float32 (H, W) input.  Running sums in float32 with a fixed
    order, so results are reproducible to the last bit (and exact for uint8
    input while sums stay below 2**24).  Extents must be >= 0 (ValueError).
    ``out``: a float32 array of the image's shape, not sharing memory with
    it, written and returned.
    """
    return _g.box_filter(image, int(left), int(right), int(up), int(down), out=out)


def box_gaussian(image, sigma, *, out=None):
    """Gaussian blur approximated by up to four box passes; returns
    (blurred float32 image, achieved sigma).

    The passes come from a table built for sigmas i/25 (0 to 50); the
    achieved sigma of the row used must be within 15 % of ``sigma``, which
    holds from about 0.615 up to 50 (ValueError otherwise).  The result has
    unit gain away from the borders and darkens near them (outside pixels
    count as 0).  uint8 or float32 (H, W) input; ``out`` as in box_filter.
    Holds the shared lock (the achieved sigma is process-wide).
    """
    return _g.box_gaussian(image, float(sigma), out=out)


# ------------------------------------------------------------------ gradients

_GRADIENT_DOC = """ of a float32 (H, W) image by 2x2 differences.

For the cell with top-left pixel (x, y): a = [y, x], b = [y, x+1],
c = [y+1, x], d = [y+1, x+1]; dx = (b - a) + (d - c), dy = (c - a) + (d - b),
in float32 and not halved (twice the gradient across the cell).  The value
is stored at [y, x]; the last row and column are 0.  Results are new float32
(H, W) arrays.  Evaluation order, for the last bit, with p = d - a and
q = b - c: dx = p + q, dy = p - q (gradient_x: ((d - a) + b) - c; gradient_y:
(c - a) + (d - b)); squared magnitude dx*dx + dy*dy; magnitude its square
root in double rounded to float32.
"""


def gradient_x(image):
    return _g.gradient(image, 0)


def gradient_y(image):
    return _g.gradient(image, 1)


def gradient_xy(image):
    return _g.gradient(image, 2)


def gradient_magnitude_squared(image):
    return _g.gradient(image, 3)


def gradient_magnitude(image):
    return _g.gradient(image, 4)


def gradient_full(image):
    return _g.gradient(image, 5)


gradient_x.__doc__ = "dx" + _GRADIENT_DOC
gradient_y.__doc__ = "dy" + _GRADIENT_DOC
gradient_xy.__doc__ = "(dx, dy)" + _GRADIENT_DOC
gradient_magnitude_squared.__doc__ = "The squared magnitude dx*dx + dy*dy" + _GRADIENT_DOC
gradient_magnitude.__doc__ = "The magnitude sqrt(dx*dx + dy*dy)" + _GRADIENT_DOC
gradient_full.__doc__ = "(dx, dy, squared magnitude)" + _GRADIENT_DOC


# ------------------------------------------------------------------ Canny

CannyResult = _namedtuple("CannyResult", "edges threshold1 threshold2 noise dx dy magnitude")
CannyResult.__doc__ = """canny's result.

edges        int8 (H, W): 1 at edge pixels, else 0 (the frame is 0)
threshold1,  the thresholds used as gradient magnitudes: t1, t2 in absolute
threshold2   mode, t1 * noise and t2 * noise in relative mode
noise        the noise estimate N (a squared gradient magnitude) in relative
             mode, None in absolute mode
dx, dy       the gradient images (float32) with gradients=True, else None
magnitude    with mutate=True the gradient magnitude sqrt(m) / 2 at edge
             pixels and 0 elsewhere; else, with gradients=True, the squared
             magnitude; else None
"""


def canny(image, t1, t2=-1.0, *, relative=False, mutate=False, gradients=False):
    """Canny edges of a float32 (H, W) image (smooth it first); returns a
    CannyResult (edges, threshold1, threshold2, noise, dx, dy, magnitude).

    Steps: the 2x2 gradient (see gradient_full; its derivatives are twice
    the gradient, so a gradient magnitude g is a squared magnitude 4 g^2);
    working thresholds T = 4 t^2 (absolute) or T = t^2 N with N the noise
    estimate of the squared magnitude (``relative=True``); non-maximum
    suppression across the gradient direction with interpolated neighbours
    (a pixel whose two sides are equal is not a maximum); then, with t2 < 0,
    a single threshold (maxima >= T1), otherwise hysteresis (T1 and T2
    swapped if T1 > T2; maxima >= T2 are strong, weak maxima >= T1 are kept
    when 8-connected through weak maxima to a strong one).  T1 <= 0 and
    T2 == 0 become 1e-5.  The one-pixel frame is never marked.

    Keywords: ``relative`` (thresholds are multiples of the noise estimate),
    ``mutate`` (also return the gradient magnitude at edge pixels),
    ``gradients`` (also return dx, dy and the squared magnitude).

    Calls from several threads run in parallel: the thresholds and noise
    estimate a call returns are its own.
    """
    return CannyResult(*_g.canny(image, float(t1), float(t2), bool(relative), bool(mutate), bool(gradients)))


def noise_estimate(magsqrd):
    """The noise level of an image from its squared gradient magnitudes
    (float32, gradient_full's third output), in the same units (>= 0): the
    position of the largest peak of a smoothed histogram of magnitudes up to
    15 % of the largest.  0.0 for an image without measurable gradient."""
    return _g.noise_estimate(magsqrd)


def split_and_merge(edges, tolerance=2.0, min_length=5.0, *, xbase=0, ybase=0,
                    chain_markers=False, pass_markers=False):
    """Line segments fitted to the 8-connected curves of an edge image.

    ``edges``: int8 or bool (H, W), non-zero pixels set; it is not changed
    (the tracer works on a copy).  The frame is ignored.  Curves are traced
    from their ends (then closed curves), each split at its farthest point
    from the chord while that distance exceeds ``tolerance``; pieces with a
    chord of at least ``min_length`` become segments.  Values <= 1 or NaN
    become 1.  Returns a structured array of SEGMENT_DTYPE (x0, y0, x1, y1:
    int16, absolute coordinates with pixel [0, 0] at (xbase, ybase)).
    ``chain_markers`` adds (0, c, 0, c) before chain c, ``pass_markers``
    (1, p, 1, p) at each scan pass.  Every coordinate must fit in int16
    (ValueError).
    """
    return _g.split_and_merge(edges, float(tolerance), float(min_length), int(xbase), int(ybase),
                              bool(chain_markers), bool(pass_markers))


def edge_intensities(image, segments, depth=2, *, xbase=0, ybase=0):
    """Mean grey levels left and right of each segment (y grows downward).

    ``image``: uint8 (H, W) with pixel [0, 0] at (xbase, ybase).
    ``segments``: a SEGMENT_DTYPE array (or an integer array of shape
    (N, 4) holding x0, y0, x1, y1).  For k = 1..depth a line of
    round(length) samples parallel to the segment at distance k on each side
    is read; samples outside the image are skipped; each mean is the integer
    quotient of the sum by the count (0 without samples).  Returns an
    INTENSITY_DTYPE array (left, right: uint8), one per segment.
    """
    seg = _np.asarray(segments)
    if seg.dtype.names is None:
        if seg.ndim != 2 or seg.shape[1] != 4 or seg.dtype.kind not in "iu":
            raise TypeError("edge_intensities: segments must be a SEGMENT_DTYPE array "
                            "or an integer array of shape (N, 4)")
        if seg.size and (seg.min() < -32768 or seg.max() > 32767):
            raise ValueError("edge_intensities: a segment coordinate does not fit in int16")
        seg = _np.ascontiguousarray(seg, dtype=_np.int16).view(SEGMENT_DTYPE).reshape(-1)
    elif seg.dtype != SEGMENT_DTYPE:
        try:
            seg = seg.astype(SEGMENT_DTYPE, casting="same_kind")
        except (TypeError, ValueError):
            raise TypeError("edge_intensities: segments must have the fields x0, y0, x1, y1") from None
    seg = _np.ascontiguousarray(seg.reshape(-1))
    return _g.edge_intensities(image, seg, int(depth), int(xbase), int(ybase))


# ------------------------------------------------------------------ thresholds

def _second(second):
    return None if second is None else float(second)


def threshold(image, first, second=None):
    """A binary (int8) image of a uint8, int16, int32, float32 or float64
    (H, W) image.

    With ``second`` None: every pixel, the frame included, is 1 when its
    value >= first.  Otherwise hysteresis: low/high are the smaller/larger
    threshold; an interior pixel is 1 when >= high, or >= low and joined to
    such a pixel through an 8-connected chain of interior pixels >= low; the
    frame is 0.  Comparisons are in float32 (float64 for float64 images);
    NaN pixels are never set.
    """
    return _g.threshold(image, float(first), _second(second))


def hysteresis_threshold(image, low, high):
    """threshold(image, low, high): hysteresis thresholding."""
    return _g.threshold(image, float(low), float(high))


def threshold_inplace(image, first, second=None):
    """Sets every pixel whose threshold() result is 0 to zero, in place; the
    image must be a writeable C-contiguous array of a thresholdable dtype."""
    _g.threshold_inplace(image, float(first), _second(second))


# ------------------------------------------------------------------ rank selection

def _int32_values(fn, values):
    a = _np.asarray(values)
    if a.ndim == 1 and a.size == 0:
        return _np.zeros(0, _np.int32)
    if a.ndim != 1 or a.dtype.kind not in "iu":
        raise TypeError("%s: values must be a one-dimensional integer array" % fn)
    if a.dtype != _np.int32:
        if a.size and (a.min() < -2**31 or a.max() > 2**31 - 1):
            raise ValueError("%s: a value does not fit in int32" % fn)
        a = a.astype(_np.int32)
    return a


def pick_nth(values, k):
    """The value at index k of the values sorted ascending (rank 0 is the
    smallest); a k beyond the end gives the largest value.  ``values``
    (integers fitting int32) is not reordered: the selection works on a
    copy.  ValueError for empty values or a negative k."""
    return _g.pick_nth(_int32_values("pick_nth", values), int(k))


def frac_lower(values, v):
    """The fraction of ``values`` (integers fitting int32) that are <= v;
    1.0 for no values."""
    return _g.frac_lower(_int32_values("frac_lower", values), int(v))


# ------------------------------------------------------------------ distance and run maps

def distance_map(edges, *, xbase=0, ybase=0):
    """Chamfer distance (int32, hundredths of a pixel step: 100 straight, 141
    diagonal, 224 knight's move) from every pixel to the nearest non-zero
    pixel of an int8 or bool (H, W) image; NEARMAP_FAR everywhere when there
    is none.  The bases do not change the values; they are accepted for
    symmetry with distance_map_points."""
    return _g.distance_map(edges, xbase=int(xbase), ybase=int(ybase))


def distance_map_points(points, width, height, *, xbase=0, ybase=0):
    """The distance map (int32 (height, width)) of an image whose pixel
    [0, 0] is at (xbase, ybase) and whose feature pixels are ``points``
    (integer (N, 2) x, y pairs, absolute); points outside are ignored."""
    return _g.distance_map_points(points, int(width), int(height), xbase=int(xbase), ybase=int(ybase))


def run_map_x(distances, threshold):
    """Run map along rows (int16): from the last column to the first, a
    counter starting at 16384 grows by 1 at pixels whose distance is >
    threshold and resets to 0 at the others; each pixel stores it, so it
    holds the number of columns to the nearest pixel within the threshold to
    its right, or 16384 + the pixels to the row's end when there is none
    (saturating at 32767).  ``distances``: int32 (H, W), a distance map."""
    return _g.run_map(distances, int(threshold), False)


def run_map_y(distances, threshold):
    """run_map_x along columns, from the last row to the first."""
    return _g.run_map(distances, int(threshold), True)


# ------------------------------------------------------------------ point files

def read_points(path):
    """Reads a point file; returns (points, width, height).

    A text file holds decimal integers: frame width, frame height, count,
    then count pairs x y inside the frame.  A file starting with "P" is an
    image file whose pixels equal to 1 are the points (row by row).
    ``points`` is an int32 (N, 2) array of x, y pairs.  OSError when the
    file cannot be opened or is not a valid point file.  Holds the shared
    lock."""
    return _g.read_points(_path(path))


def points_to_image(points, width, height, *, xbase=0, ybase=0):
    """An int8 (height, width) image, pixel [0, 0] at (xbase, ybase), holding
    1 at each of ``points`` (integer (N, 2) x, y pairs) and 0 elsewhere.
    ValueError for a point outside the image."""
    return _g.points_to_image(points, int(width), int(height), xbase=int(xbase), ybase=int(ybase))


def shuffle_points(points, *, seed=None):
    """Puts the rows of ``points`` (a writeable C-contiguous int32 (N, 2)
    array) into random order in place, using the process's random() stream
    (seeded with ``seed`` first when given, for a repeatable order).  Holds
    the shared lock."""
    _g.shuffle_points(points, seed=seed)


# ------------------------------------------------------------------ colour

def rgb_to_hsv(colours):
    """HSV (hexcone model) of colours whose last axis is r, g, b: uint8
    (0..255) or float32 (nominally 0..1).  Returns float32 of the same shape
    holding h (degrees 0 <= h < 360, or -1 when saturation is 0), s, v."""
    return _g.rgb_to_hsv(colours)


def hsv_to_rgb(colours, dtype=_np.uint8):
    """RGB of colours whose last axis is h, s, v (floating point).  ``dtype``
    float32 gives components nominally in 0..1, with (-1, -1, -1) for an
    invalid colour (saturation 0 with a defined hue, or a non-finite hue);
    uint8 gives int(c * 255 + 0.5) kept to its low eight bits (no clamping:
    the invalid colour becomes 2)."""
    dt = _np.dtype(dtype)
    if dt not in (_np.dtype(_np.uint8), _np.dtype(_np.float32)):
        raise TypeError("hsv_to_rgb: dtype must be uint8 or float32, not %s" % dt)
    return _g.hsv_to_rgb(colours, dt == _np.uint8)


# ------------------------------------------------------------------ provenance

def provenance_comment(argv=None, base=None, extra=None):
    """``base`` followed by a provenance entry
    "\\n>> By USER@HOST, on TIME  ---  EXTRA\\n>> " + the quoted command line
    ``argv`` (default sys.argv), as saved in image comments.  "  ---  EXTRA"
    appears only when ``extra`` is given; USER and HOST come from those
    environment variables (read once per process).  Holds the shared lock."""
    if argv is None:
        argv = list(_sys.argv)
    return _g.provenance_comment([str(a) for a in argv], base, extra)


# ------------------------------------------------------------------ threads
def set_threads(n):
    """Threads that canny and the gradient routines may use when called from
    this Python thread: n >= 1 that many, n <= 0 the default (one per
    processor).  Per thread: other threads keep their own setting.  Results
    are the same whatever the number."""
    _g.set_threads(int(n))


def threads():
    """The number of threads in force for calls from this Python thread."""
    return _g.threads()

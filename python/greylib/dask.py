"""greylib.dask: greylib on dask arrays too large for one call, and over many files.

Tiled operations.  Each function here takes a 2-D ``dask.array`` (colour
smoothing also takes (H, W, 3) arrays chunked whole along the last axis) and
returns a dask array whose every pixel is bit-identical to the whole-image
routine of the same name in ``greylib``.  Each chunk is computed with
``map_overlap``: it is widened by the overlap the operation needs, the image
edge being repeated ('nearest') or zero as the whole-image routine reads
outside pixels, computed by the whole-image routine, and trimmed again.

    operation       overlap per side              outside the image
    smooth          half-width h of the mask      the edge pixel repeated
    box_filter      the extents                   0 (uint8 input only)
    gradient_*      1                             none (the last row and
                                                  column are 0 as a whole)
    convolve        the kernel's reach            the edge pixel repeated
    threshold       0 (single threshold)          -

Chunks smaller than the overlap are merged by dask before the overlap is
taken, so any chunking works; the result keeps the resulting chunks.

Not offered tiled, by design:
  * hysteresis thresholding and Canny's hysteresis: whether a weak pixel is
    kept depends on a chain of weak pixels that may run through the whole
    image, so no finite overlap gives the whole-image answer (a chain
    leaving a tile and coming back is invisible to the tile).  Canny's
    relative thresholds also depend on a noise estimate of the whole image.
  * distance maps: a pixel's distance is to the nearest feature anywhere;
    in a tile without features the true value can come from any distance.
  * box passes on float input and the box Gaussian: their running sums
    accumulate rounding along whole rows and columns, so a tile that starts
    its sums elsewhere rounds differently (uint8 input sums are exact, which
    is why box_filter is offered for it).

Batches.  ``edge_batch`` runs the edge pipeline (load, smooth, Canny,
segments, intensities) on many files as one Dask task per file, on any
scheduler: the threaded or process scheduler, or a ``dask.distributed``
cluster (pass ``scheduler=client`` or just create the Client first).  It
returns one row (a dict) per image.  Every step runs with the GIL released;
only the file reading holds greylib's shared lock (the header comment store
is process-wide).
"""

import os
import time

import dask
import dask.array as da
import numpy as np

import greylib as _gl

__all__ = [
    "smooth", "gaussian", "box_filter", "gradient_x", "gradient_y",
    "gradient_magnitude_squared", "gradient_magnitude", "convolve", "threshold",
    "edge_batch", "format_table", "process_image",
]


def _as_dask(image, fn):
    if not isinstance(image, da.Array):
        raise TypeError("%s: expected a dask array, not %s" % (fn, type(image).__name__))
    return image


def _depth(image, rows, columns):
    # Overlap reaching past the whole image adds nothing; keep it within it.
    rows = min(int(rows), max(image.shape[0] - 1, 0))
    columns = min(int(columns), max(image.shape[1] - 1, 0))
    depth = {0: rows, 1: columns}
    if image.ndim == 3:
        depth[2] = 0
    return depth


def smooth(image, mask):
    """Tiled greylib.smooth: float32 result, bit-identical to the whole image.

    ``image``: a uint8 or float32 (H, W) or uint8 (H, W, 3) dask array (the
    last axis in one chunk).  The whole image must satisfy greylib.smooth's
    size rule (2h < W and 2h < H); each widened chunk then does too.
    """
    image = _as_dask(image, "smooth")
    mask = np.ascontiguousarray(mask, dtype=np.float32)
    if mask.ndim != 1 or mask.size < 1:
        raise ValueError("smooth: the mask must be a non-empty one-dimensional array")
    h = mask.size - 1
    if 2 * h >= image.shape[0] or 2 * h >= image.shape[1]:
        raise ValueError("smooth: a mask of half-width %d needs an image wider and taller than %d pixels; "
                         "this one is %d x %d" % (h, 2 * h, image.shape[1], image.shape[0]))
    if image.ndim == 3 and len(image.chunks[2]) != 1:
        image = image.rechunk({2: -1})
    return da.map_overlap(lambda block: _gl.smooth(block, mask), image, depth=_depth(image, h, h),
                          boundary="nearest", dtype=np.float32, trim=True)


def gaussian(image, sigma, extent=4.0):
    """smooth(image, greylib.gaussian_mask(sigma, extent))."""
    return smooth(image, _gl.gaussian_mask(sigma, extent))


def box_filter(image, left, right, up, down):
    """Tiled greylib.box_filter of a uint8 (H, W) dask array (float32 result).

    Only uint8 input is tiled: its window sums are whole numbers, exact in
    float32 while a window holds fewer than 65793 pixels (255 times the area
    below 2**24), so every tile gives the whole image's sums.  Float input
    (whose running sums round differently in each tile) and larger windows
    are refused with ValueError / TypeError.
    """
    image = _as_dask(image, "box_filter")
    if image.dtype != np.uint8 or image.ndim != 2:
        raise TypeError("box_filter: only uint8 (H, W) images are tiled exactly; float running sums "
                        "round differently in each tile (use greylib.box_filter on the whole image)")
    left, right, up, down = (int(v) for v in (left, right, up, down))
    if min(left, right, up, down) < 0:
        raise ValueError("box_filter: the extents must not be negative")
    area = (left + right + 1) * (up + down + 1)
    if area * 255 >= 2 ** 24:
        raise ValueError("box_filter: a window of %d pixels can sum beyond 2**24, where float32 sums "
                         "round and tiles would differ" % area)
    return da.map_overlap(lambda block: _gl.box_filter(block, left, right, up, down), image,
                          depth=_depth(image, max(up, down), max(left, right)), boundary=0,
                          dtype=np.float32, trim=True)


def _gradient(image, routine, fn):
    image = _as_dask(image, fn)
    if image.dtype != np.float32 or image.ndim != 2:
        raise TypeError("%s: the image must be a float32 (H, W) dask array" % fn)
    # Each value reads its right and lower neighbours; at the image's last row
    # and column the whole-image routine writes 0, as the unwidened edge
    # chunks do by themselves.
    return da.map_overlap(routine, image, depth=_depth(image, 1, 1), boundary="none",
                          dtype=np.float32, trim=True)


def gradient_x(image):
    """Tiled greylib.gradient_x (float32 (H, W) dask array)."""
    return _gradient(image, _gl.gradient_x, "gradient_x")


def gradient_y(image):
    """Tiled greylib.gradient_y (float32 (H, W) dask array)."""
    return _gradient(image, _gl.gradient_y, "gradient_y")


def gradient_magnitude_squared(image):
    """Tiled greylib.gradient_magnitude_squared (float32 (H, W) dask array)."""
    return _gradient(image, _gl.gradient_magnitude_squared, "gradient_magnitude_squared")


def gradient_magnitude(image):
    """Tiled greylib.gradient_magnitude (float32 (H, W) dask array)."""
    return _gradient(image, _gl.gradient_magnitude, "gradient_magnitude")


def convolve(image, kernel, *, kernel_xbase=None, kernel_ybase=None):
    """Tiled greylib.convolve of a float32 (H, W) dask array; the kernel and
    its bases as there (centred by default)."""
    image = _as_dask(image, "convolve")
    if image.dtype != np.float32 or image.ndim != 2:
        raise TypeError("convolve: the image must be a float32 (H, W) dask array")
    kernel = np.ascontiguousarray(kernel, dtype=np.float32)
    if kernel.ndim != 2:
        raise TypeError("convolve: the kernel must be a two-dimensional array")
    kh, kw = kernel.shape
    kx = -((kw - 1) // 2) if kernel_xbase is None else int(kernel_xbase)
    ky = -((kh - 1) // 2) if kernel_ybase is None else int(kernel_ybase)
    reach_x = max(-kx, kx + kw - 1, 0) if kw else 0
    reach_y = max(-ky, ky + kh - 1, 0) if kh else 0

    def block(b):
        return _gl.convolve(b, kernel, kernel_xbase=kx, kernel_ybase=ky)

    return da.map_overlap(block, image, depth=_depth(image, reach_y, reach_x), boundary="nearest",
                          dtype=np.float32, trim=True)


def threshold(image, first):
    """Tiled single threshold (greylib.threshold(image, first)): int8 result.
    Hysteresis is not tiled (see the module's notes)."""
    image = _as_dask(image, "threshold")
    first = float(first)
    return image.map_blocks(lambda b: _gl.threshold(b, first), dtype=np.int8)


# ------------------------------------------------------------------ batches

def _load_float(path):
    """The image as float32 (colour as its luminance, 16-bit and float samples
    exactly) and as the grey levels its intensities are read from: the
    file's sample range (0..maxval, or the measured range of a float file)
    mapped onto 0..255."""
    image, _, info = _gl.load_with_info(path, np.float32)
    if info["maxval"] > 0:
        lo, hi = 0.0, float(info["maxval"])
    else:
        try:
            lo, hi = _gl.measure_range(image)
        except ValueError:
            lo, hi = 0.0, 1.0
        if lo == hi:
            lo, hi = lo - 0.5, hi + 0.5
    return image, _gl.convert(image, np.uint8, scaling="range", lo=lo, hi=hi)


def process_image(path, sigma=2.0, t1=10.0, t2=20.0, relative=True, tolerance=2.0, min_length=5.0,
                  depth=2):
    """The edge pipeline on one file; returns its table row (a dict):
    path, width, height, noise (None for absolute thresholds), threshold1,
    threshold2, edge_pixels, segments, mean_contrast (the mean absolute
    difference of the grey levels beside the segments) and seconds."""
    start = time.perf_counter()
    image, grey = _load_float(path)
    smoothed = _gl.gaussian(image, sigma)
    result = _gl.canny(smoothed, t1, t2, relative=relative)
    segments = _gl.split_and_merge(result.edges, tolerance, min_length)
    sides = _gl.edge_intensities(grey, segments, depth)
    contrast = (float(np.abs(sides["left"].astype(np.int32) - sides["right"].astype(np.int32)).mean())
                if len(sides) else 0.0)
    return {
        "path": os.fspath(path),
        "width": int(image.shape[1]),
        "height": int(image.shape[0]),
        "noise": result.noise,
        "threshold1": result.threshold1,
        "threshold2": result.threshold2,
        "edge_pixels": int(np.count_nonzero(result.edges)),
        "segments": int(len(segments)),
        "mean_contrast": contrast,
        "seconds": time.perf_counter() - start,
    }


def _process_on_one_thread(*args):
    before = _gl.threads()
    _gl.set_threads(1)
    try:
        return process_image(*args)
    finally:
        _gl.set_threads(before)


def edge_batch(paths, *, sigma=2.0, t1=10.0, t2=20.0, relative=True, tolerance=2.0, min_length=5.0,
               depth=2, scheduler=None):
    """Runs process_image on every path as a Dask task; returns the rows in
    the order of ``paths``.

    ``scheduler`` is passed to dask.compute: None uses the current default
    (a dask.distributed Client, once created, is the default), "threads",
    "processes", "sync", or a Client.  The parameters are those of the
    greyedges program: sigma, Canny thresholds t1 and t2 (multiples of the
    noise estimate when ``relative``: the defaults give the numbers of
    ``greyedges -t 10 20``; greyedges' own default rule, which carries the
    input's noise through the smoothing, is not applied here), segment
    tolerance and minimum length, and the depth of the intensity bands.  A
    file that cannot be read fails the batch with its OSError.  Each task
    runs Canny on its own thread alone (``greylib.set_threads(1)`` while it
    runs): the images already keep the processors busy.
    """
    task = dask.delayed(_process_on_one_thread, pure=True)
    tasks = [task(os.fspath(p), sigma, t1, t2, relative, tolerance, min_length, depth) for p in paths]
    kwargs = {}
    if scheduler is not None:
        kwargs["scheduler"] = scheduler
    return list(dask.compute(*tasks, **kwargs))


def format_table(rows):
    """The rows of edge_batch as a text table, one line per image."""
    header = "%-28s %11s %10s %10s %10s %8s %9s %6s" % (
        "image", "size", "noise", "thresh1", "thresh2", "edges", "segments", "ms")
    lines = [header]
    for r in rows:
        noise = "-" if r["noise"] is None else "%.4g" % r["noise"]
        lines.append("%-28s %11s %10s %10.4g %10.4g %8d %9d %6.0f" % (
            os.path.basename(r["path"])[-28:], "%dx%d" % (r["width"], r["height"]), noise,
            r["threshold1"], r["threshold2"], r["edge_pixels"], r["segments"], 1000 * r["seconds"]))
    return "\n".join(lines)

# The Python functions give the C library's results to the last bit, compared with a C reference program.
import numpy as np
import pytest

import greylib
from conftest import random_float, random_grey, step_image


def same(a, b):
    """Bit-for-bit equality (NaNs of equal pattern included)."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes()


SMOOTH_CASES = [
    # label, image, sigma, extent
    ("float 9x9 sigma 1", random_float(9, 9), 1.0, 4.0),
    ("float odd 13x21", random_float(13, 21, seed=2), 1.5, 3.0),
    ("grey 17x11", random_grey(17, 11), 1.0, 4.0),
    ("float sigma 0", random_float(3, 1), 0.0, 4.0),
    ("colour 12x10", np.random.default_rng(3).integers(0, 256, (12, 10, 3), dtype=np.uint8), 1.0, 4.0),
    ("float 100x37, several bands", random_float(100, 37, seed=4), 1.0, 4.0),
    ("colour 70x20, several bands", np.random.default_rng(5).integers(0, 256, (70, 20, 3), dtype=np.uint8),
     0.8, 4.0),
]


@pytest.mark.parametrize("label,image,sigma,extent", SMOOTH_CASES, ids=[c[0] for c in SMOOTH_CASES])
def test_smooth_matches_c(ref, label, image, sigma, extent):
    shape = image.shape
    (want,), _ = ref.images("smooth", image, np.float32, shape, sigma, extent)
    same(greylib.smooth(image, greylib.gaussian_mask(sigma, extent)), want)
    same(greylib.gaussian(image, sigma, extent), want)
    # Threads by bands of rows give the same bits.
    for workers in (2, 3, 0):
        same(greylib.gaussian(image, sigma, extent, workers=workers), want)


@pytest.mark.parametrize("image", [random_float(40, 37), random_grey(41, 36)], ids=["float", "grey"])
def test_smooth_quarters_matches_c(ref, image):
    (want,), _ = ref.images("quarters", image, np.float32, image.shape, 1.0, 4.0)
    same(greylib.smooth_quarters(image, greylib.gaussian_mask(1.0)), want)


CONVOLVE_CASES = [
    ("centred 3x3", np.arange(9, dtype=np.float32).reshape(3, 3) - 4, None, None),
    ("off-centre 2x4", np.array([[0.5, -1, 2, 0.25], [1, 1, -3, 0.125]], np.float32), -3, 1),
    ("larger than the image", np.ones((9, 9), np.float32) / 81, -4, -4),
]


@pytest.mark.parametrize("label,kernel,kx,ky", CONVOLVE_CASES, ids=[c[0] for c in CONVOLVE_CASES])
def test_convolve_matches_c(ref, label, kernel, kx, ky):
    image = random_float(7, 6)
    bx = -((kernel.shape[1] - 1) // 2) if kx is None else kx
    by = -((kernel.shape[0] - 1) // 2) if ky is None else ky
    (want,), _ = ref.images("convolve", image, np.float32, image.shape, kernel.shape[1], kernel.shape[0], bx, by,
                            files=[kernel])
    got = greylib.convolve(image, kernel, kernel_xbase=kx, kernel_ybase=ky)
    same(got, want)


@pytest.mark.parametrize("image,extents", [
    (random_grey(9, 14), (2, 1, 0, 3)),
    (random_float(11, 8), (1, 1, 1, 1)),
    (random_float(5, 5), (9, 0, 0, 9)),
], ids=["grey off-centre", "float 3x3", "float extents past the image"])
def test_box_filter_matches_c(ref, image, extents):
    (want,), _ = ref.images("box", image, np.float32, image.shape, *extents)
    same(greylib.box_filter(image, *extents), want)


@pytest.mark.parametrize("image,sigma", [
    (random_grey(30, 25), 2.0), (random_float(21, 33), 1.3), (random_float(10, 10), 0.7)],
    ids=["grey 2.0", "float 1.3", "float 0.7"])
def test_box_gaussian_matches_c(ref, image, sigma):
    (want,), numbers = ref.images("boxgauss", image, np.float32, image.shape, sigma)
    got, achieved = greylib.box_gaussian(image, sigma)
    same(got, want)
    assert np.float32(achieved) == np.float32(numbers[0])


GRADIENTS = [
    ("x", greylib.gradient_x, 1), ("y", greylib.gradient_y, 1), ("xy", greylib.gradient_xy, 2),
    ("magsqrd", greylib.gradient_magnitude_squared, 1), ("mag", greylib.gradient_magnitude, 1),
    ("full", greylib.gradient_full, 3),
]


@pytest.mark.parametrize("which,routine,count", GRADIENTS, ids=[g[0] for g in GRADIENTS])
def test_gradients_match_c(ref, which, routine, count):
    image = random_float(6, 9, scale=1000.0)
    image[2, 3] = np.inf
    want, _ = ref.images("gradient", image, np.float32, image.shape, which, count=count)
    got = routine(image)
    got = list(got) if isinstance(got, tuple) else [got]
    assert len(got) == count
    for g, w in zip(got, want):
        same(g, w)


@pytest.mark.parametrize("t1,t2,relative", [(2.0, 4.0, True), (10.0, 30.0, False), (25.0, -1.0, False)],
                         ids=["relative hysteresis", "absolute hysteresis", "absolute single"])
def test_canny_matches_c(ref, t1, t2, relative):
    image = greylib.gaussian(step_image(32, 30) + random_float(32, 30, scale=20.0), 1.0)
    (want,), numbers = ref.images("canny", image, np.int8, image.shape, t1, t2, int(relative))
    got = greylib.canny(image, t1, t2, relative=relative)
    same(got.edges, want)
    assert np.float32(got.threshold1) == np.float32(numbers[0])
    assert np.float32(got.threshold2) == np.float32(numbers[1])
    if relative:
        assert np.float32(got.noise) == np.float32(numbers[2])
    else:
        assert got.noise is None


def test_segments_and_intensities_match_c(ref, camera):
    crop = np.ascontiguousarray(camera[100:180, 200:290])
    edges = greylib.canny(greylib.gaussian(crop.astype(np.float32), 1.5), 5.0, 10.0, relative=True).edges
    xbase, ybase = 200, 100
    data, _ = ref.run("segments", edges, 2.0, 3.0, xbase, ybase, 2, files=[crop])
    segments = greylib.split_and_merge(edges, 2.0, 3.0, xbase=xbase, ybase=ybase)
    sides = greylib.edge_intensities(crop, segments, 2, xbase=xbase, ybase=ybase)
    assert len(segments) > 5
    assert data == segments.tobytes() + sides.tobytes()
    # Coordinates are absolute.
    assert segments["x0"].min() >= xbase and segments["y0"].min() >= ybase


@pytest.mark.parametrize("image,first,second", [
    (random_grey(8, 9), 100.0, float("nan")),
    (random_float(10, 7), 80.0, 200.0),
    (random_float(10, 7).astype(np.float64), 200.0, 80.0),
    (np.arange(-20, 50, dtype=np.int32).reshape(7, 10) * 1000, 3000.0, 20000.0),
    (np.arange(-20, 50, dtype=np.int16).reshape(10, 7), 10.0, float("nan")),
], ids=["grey single", "float hysteresis", "double swapped", "long hysteresis", "short single"])
def test_threshold_matches_c(ref, image, first, second):
    (want,), _ = ref.images("threshold", image, np.int8, image.shape, first, second)
    got = greylib.threshold(image, first, None if np.isnan(second) else second)
    same(got, want)


def test_distance_and_run_maps_match_c(ref):
    edges = np.zeros((9, 12), np.int8)
    edges[2, 3] = edges[7, 10] = edges[4, 0] = 1
    data, _ = ref.run("nearmap", edges, 150)
    n = edges.size
    dist = np.frombuffer(data[:4 * n], np.int32).reshape(edges.shape)
    px = np.frombuffer(data[4 * n:6 * n], np.int16).reshape(edges.shape)
    py = np.frombuffer(data[6 * n:8 * n], np.int16).reshape(edges.shape)
    got = greylib.distance_map(edges)
    same(got, dist)
    same(greylib.run_map_x(got, 150), px)
    same(greylib.run_map_y(got, 150), py)
    points = np.argwhere(edges)[:, ::-1].astype(np.int32)
    same(greylib.distance_map_points(points, 12, 9), dist)


@pytest.mark.parametrize("shape", [(1, 1), (2, 2), (3, 1), (1, 3), (0, 4), (4, 0)],
                         ids=lambda s: "%dx%d" % (s[1], s[0]))
def test_degenerate_sizes_match_c(ref, shape):
    image = random_float(*shape, seed=9) if 0 not in shape else np.zeros(shape, np.float32)
    want, _ = ref.images("gradient", image, np.float32, shape, "full", count=3)
    for g, w in zip(greylib.gradient_full(image), want):
        same(g, w)
    (want,), _ = ref.images("box", image, np.float32, shape, 1, 2, 2, 1)
    same(greylib.box_filter(image, 1, 2, 2, 1), want)
    (want,), _ = ref.images("threshold", image, np.int8, shape, 100.0, 50.0)
    same(greylib.threshold(image, 100.0, 50.0), want)
    kernel = np.ones((3, 3), np.float32)
    (want,), _ = ref.images("convolve", image, np.float32, shape, 3, 3, -1, -1, files=[kernel])
    same(greylib.convolve(image, kernel), want)
    (want,), _ = ref.images("canny", image, np.int8, shape, 1.0, 2.0, 1)
    same(greylib.canny(image, 1.0, 2.0, relative=True).edges, want)

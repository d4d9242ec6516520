# Agreement with scikit-image where it computes the same thing, and the differences that are by design.
import numpy as np
import pytest

import greylib
from conftest import random_float

filters = pytest.importorskip("skimage.filters")
ndimage = pytest.importorskip("scipy.ndimage")


@pytest.mark.parametrize("sigma", [1.0, 2.0, 3.5])
def test_gaussian_agrees_with_the_same_mask_and_nearest_edges(sigma):
    image = random_float(48, 37, seed=11)
    mask = greylib.gaussian_mask(sigma)
    got = greylib.smooth(image, mask)
    # The same kernel applied in double precision, edges repeated ('nearest').
    kernel = np.concatenate([mask[:0:-1], mask]).astype(np.float64)
    want = ndimage.correlate1d(image.astype(np.float64), kernel, axis=1, mode="nearest")
    want = ndimage.correlate1d(want, kernel, axis=0, mode="nearest")
    # By design greylib sums in float32: agreement to float32 rounding only.
    np.testing.assert_allclose(got, want, rtol=2e-6, atol=2e-4)
    # scikit-image's own Gaussian: with extent 4 and truncate 4 both reach
    # ceil(4 sigma) pixels; its weights are unrounded doubles, ours float32
    # values normalised in float32, so the results differ by about 1e-6.
    sk = filters.gaussian(image.astype(np.float64), sigma=sigma, mode="nearest", truncate=4.0,
                          preserve_range=True)
    if len(mask) - 1 == int(4.0 * sigma + 0.5):
        np.testing.assert_allclose(got, sk, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("low,high", [(0.3, 0.8), (0.5, 0.6), (0.1, 0.95)])
def test_hysteresis_agrees_on_the_interior(low, high):
    image = random_float(40, 53, seed=12, scale=1.0)
    got = greylib.hysteresis_threshold(image, low, high)
    # Differences by design: greylib never sets the one-pixel frame and
    # chains only through interior pixels, so the frame is taken out of
    # scikit-image's input; greylib compares with >= where scikit-image uses
    # > (random floats never tell them apart); and greylib joins weak pixels
    # 8-connected, scikit-image 4-connected, so scikit-image keeps a subset.
    framed = image.copy()
    framed[0, :] = framed[-1, :] = framed[:, 0] = framed[:, -1] = -1.0
    four = filters.apply_hysteresis_threshold(framed, low, high)
    assert not (four & ~got.astype(bool)).any()
    # scikit-image's method with 8-connected labelling gives greylib's result.
    weak = framed > low
    labels, count = ndimage.label(weak, structure=np.ones((3, 3)))
    strong_labels = np.unique(labels[framed > high])
    eight = np.isin(labels, strong_labels[strong_labels > 0])
    assert np.array_equal(got.astype(bool), eight)
    assert not got[0].any() and not got[-1].any() and not got[:, 0].any() and not got[:, -1].any()


def test_single_threshold_is_greater_or_equal():
    image = np.array([[0.5, 0.49, 0.51]], np.float32)
    assert greylib.threshold(image, 0.5).tolist() == [[1, 0, 1]]

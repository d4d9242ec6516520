# Shared support of the Python tests: the reference program, sample images and small fixtures.
import os
import subprocess
import tempfile

import numpy as np
import pytest

import greylib

DATA = os.environ.get("GREYLIB_DATA", os.path.join(os.path.dirname(__file__), "..", "..", "data"))
TYPE_CODE = {(np.dtype(name), channels): code for code, name, channels in greylib.DTYPES.values()}


def type_code(array):
    return TYPE_CODE[(array.dtype, 3 if array.ndim == 3 else 1)]


class Reference:
    """Runs the C reference program on raw pixel files (see pyref.cpp)."""

    def __init__(self, program, folder):
        self.program = program
        self.folder = folder

    def run(self, op, image, *args, files=()):
        """Returns (output bytes, numbers printed)."""
        image = np.ascontiguousarray(image)
        src = os.path.join(self.folder, "in.raw")
        dst = os.path.join(self.folder, "out.raw")
        image.tofile(src)
        words = [self.program, op, src, str(image.shape[1]), str(image.shape[0]), str(type_code(image)), dst]
        words += [str(a) for a in args]
        for i, extra in enumerate(files):
            path = os.path.join(self.folder, "extra%d.raw" % i)
            np.ascontiguousarray(extra).tofile(path)
            words.append(path)
        done = subprocess.run(words, capture_output=True, text=True, check=True)
        with open(dst, "rb") as f:
            data = f.read()
        return data, [float(v) for v in done.stdout.split()]

    def images(self, op, image, dtype, shape, *args, count=1, files=()):
        data, numbers = self.run(op, image, *args, files=files)
        flat = np.frombuffer(data, dtype=dtype)
        size = int(np.prod(shape))
        assert flat.size == count * size
        out = [flat[i * size:(i + 1) * size].reshape(shape) for i in range(count)]
        return out, numbers


@pytest.fixture(scope="session")
def ref(tmp_path_factory):
    program = os.environ.get("GREYLIB_PYREF")
    if not program:
        pytest.skip("GREYLIB_PYREF is not set (run the tests through ctest)")
    return Reference(program, str(tmp_path_factory.mktemp("pyref")))


@pytest.fixture(scope="session")
def camera():
    return greylib.load(os.path.join(DATA, "camera.pgm"))


def random_float(height, width, seed=7, scale=255.0):
    rng = np.random.default_rng(seed)
    return (rng.random((height, width), dtype=np.float32) * np.float32(scale)).astype(np.float32)


def random_grey(height, width, seed=7):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, size=(height, width), dtype=np.uint8)


def step_image(height=24, width=24):
    """A float image with a bright square, whose edges are clear."""
    image = np.full((height, width), 10.0, dtype=np.float32)
    image[height // 4: 3 * height // 4, width // 4: 3 * width // 4] = 200.0
    return image


@pytest.fixture
def tmpdir_path():
    with tempfile.TemporaryDirectory() as d:
        yield d

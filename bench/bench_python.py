#!/usr/bin/env python3
"""bench_python: what Python and Dask add to greylib's routines.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/bench_python.py

Prints three ratios, each measured against its peer in the same process:
  * call overhead: greylib.smooth on a 64 x 64 float image from Python, per
    call, against the same smoothing repeated in a C loop (no Python between
    calls);
  * GIL release: two Python threads smoothing two 2048 x 2048 images against
    one thread smoothing both in turn;
  * Dask tiles: greylib.dask.gaussian (sigma 2 and 8) on a 4096 x 4096 image
    in 1024 x 1024 tiles with the threaded scheduler, against
    greylib.gaussian on the whole image in one call.
Each figure is the best of several repetitions.
"""

import os
import threading
import time

import numpy as np

import greylib
from greylib import _greylib


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def call_overhead():
    image = np.random.default_rng(1).random((64, 64), dtype=np.float32)
    mask = greylib.gaussian_mask(1.0)
    n = 20000

    def python_loop():
        for _ in range(n):
            greylib.smooth(image, mask)

    py = best(python_loop) / n
    c = min(_greylib._smooth_repeat(image, mask, n) for _ in range(5)) / n
    print("64 x 64 smoothing:   Python %.2f us per call, C %.2f us; overhead %.2f us (x%.2f)"
          % (py * 1e6, c * 1e6, (py - c) * 1e6, py / c))


def threads():
    rng = np.random.default_rng(2)
    images = [rng.random((2048, 2048), dtype=np.float32) for _ in range(2)]
    mask = greylib.gaussian_mask(2.0)

    def one_thread():
        for im in images:
            greylib.smooth(im, mask)

    def two_threads():
        ts = [threading.Thread(target=greylib.smooth, args=(im, mask)) for im in images]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    serial, parallel = best(one_thread), best(two_threads)
    print("2 x 2048^2 smoothing: one thread %.1f ms, two threads %.1f ms (speed-up x%.2f on %d cores)"
          % (serial * 1e3, parallel * 1e3, serial / parallel, os.cpu_count()))


def dask_tiles():
    import dask
    import dask.array as da
    import greylib.dask as gd

    image = np.random.default_rng(3).random((4096, 4096), dtype=np.float32)
    tiled = da.from_array(image, chunks=1024)
    for sigma in (2.0, 8.0):
        whole = best(lambda: greylib.gaussian(image, sigma), 3)
        with dask.config.set(scheduler="threads", num_workers=os.cpu_count()):
            tiles = best(lambda: gd.gaussian(tiled, sigma).compute(), 3)
        print("4096^2 sigma %g:      whole image %.1f ms, Dask 1024^2 tiles %.1f ms (speed-up x%.2f on %d cores)"
              % (sigma, whole * 1e3, tiles * 1e3, whole / tiles, os.cpu_count()))


if __name__ == "__main__":
    call_overhead()
    threads()
    dask_tiles()

# The GIL is released while the library computes: threads run side by side and give the single-thread results.
import threading

import numpy as np

import greylib
from conftest import random_float, step_image


def run_in_threads(jobs):
    results = [None] * len(jobs)
    errors = []

    def work(i):
        try:
            results[i] = jobs[i]()
        except Exception as e:  # reported below with its thread
            errors.append((i, e))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, errors
    return results


def test_two_threads_smoothing_give_the_single_thread_results():
    images = [random_float(600, 500, seed=s) for s in (1, 2)]
    mask = greylib.gaussian_mask(2.0)
    want = [greylib.smooth(im, mask) for im in images]
    got = run_in_threads([lambda im=im: greylib.smooth(im, mask) for im in images])
    for g, w in zip(got, want):
        assert np.array_equal(g, w)


def test_threads_sharing_locked_routines_agree():
    # Canny's thresholds are per thread, the box Gaussian's achieved sigma is
    # process-wide (under the module's lock): calls from several threads must
    # each see their own results.
    images = [greylib.gaussian(step_image(64, 64) + random_float(64, 64, seed=s, scale=30.0), 1.0)
              for s in range(4)]

    def pipeline(im):
        r = greylib.canny(im, 2.0, 4.0, relative=True)
        blurred, achieved = greylib.box_gaussian(im, 1.0 + float(im[0, 0]) / 1000)
        return r.edges, r.noise, r.threshold1, greylib.split_and_merge(r.edges), blurred, achieved

    want = [pipeline(im) for im in images]
    for _ in range(3):
        got = run_in_threads([lambda im=im: pipeline(im) for im in images])
        for g, w in zip(got, want):
            assert np.array_equal(g[0], w[0])
            assert g[1] == w[1] and g[2] == w[2]
            assert np.array_equal(g[3], w[3])
            assert np.array_equal(g[4], w[4]) and g[5] == w[5]


def test_thread_count_is_per_thread_and_leaves_results_alone():
    default = greylib.threads()
    assert default >= 1
    image = greylib.gaussian(random_float(1200, 700, seed=5), 1.5)  # large enough for several bands
    greylib.set_threads(1)
    try:
        assert greylib.threads() == 1
        assert run_in_threads([greylib.threads])[0] == default, "a new thread starts with the default"
        one = greylib.canny(image, 2.0, 4.0, relative=True)
        for n in (2, 3):
            greylib.set_threads(n)
            got = greylib.canny(image, 2.0, 4.0, relative=True)
            assert np.array_equal(got.edges, one.edges) and got.noise == one.noise
    finally:
        greylib.set_threads(0)
    assert greylib.threads() == default

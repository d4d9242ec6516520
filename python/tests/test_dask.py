# greylib.dask: tiled results bit-identical to whole-image results, and the edge batch on a LocalCluster.
import os
import re
import subprocess

import dask
import dask.array as da
import numpy as np
import pytest

import greylib
import greylib.dask as gd
from conftest import DATA, random_float, random_grey

CHUNKS = [(7, 11), (13, 5), (3, 3), (29, 17), (61, 47)]


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="sync"):
        yield


F = random_float(61, 47, seed=3)
U = random_grey(61, 47, seed=4)
C = np.random.default_rng(5).integers(0, 256, (61, 47, 3), dtype=np.uint8)
KERNEL = np.array([[0.5, -1, 2, 0.25, 1], [1, 1, -3, 0.125, 2], [0, 2, 1, 1, -1]], np.float32)

TILED = [
    # label, whole-image input, tiled routine, whole-image routine
    ("smooth float", F, lambda a: gd.gaussian(a, 1.5), lambda a: greylib.gaussian(a, 1.5)),
    ("smooth grey", U, lambda a: gd.gaussian(a, 2.0), lambda a: greylib.gaussian(a, 2.0)),
    ("smooth colour", C, lambda a: gd.gaussian(a, 1.0), lambda a: greylib.gaussian(a, 1.0)),
    ("box off-centre", U, lambda a: gd.box_filter(a, 3, 1, 0, 5), lambda a: greylib.box_filter(a, 3, 1, 0, 5)),
    ("box wider than chunks", U, lambda a: gd.box_filter(a, 40, 40, 2, 2),
     lambda a: greylib.box_filter(a, 40, 40, 2, 2)),
    ("gradient x", F, gd.gradient_x, greylib.gradient_x),
    ("gradient y", F, gd.gradient_y, greylib.gradient_y),
    ("gradient squared magnitude", F, gd.gradient_magnitude_squared, greylib.gradient_magnitude_squared),
    ("gradient magnitude", F, gd.gradient_magnitude, greylib.gradient_magnitude),
    ("convolve centred", F, lambda a: gd.convolve(a, KERNEL), lambda a: greylib.convolve(a, KERNEL)),
    ("convolve off-centre", F, lambda a: gd.convolve(a, KERNEL, kernel_xbase=-6, kernel_ybase=1),
     lambda a: greylib.convolve(a, KERNEL, kernel_xbase=-6, kernel_ybase=1)),
    ("threshold", F, lambda a: gd.threshold(a, 100.0), lambda a: greylib.threshold(a, 100.0)),
]


@pytest.mark.parametrize("label,image,tiled,whole", TILED, ids=[t[0] for t in TILED])
def test_tiled_equals_whole_image(label, image, tiled, whole):
    want = whole(image)
    for chunks in CHUNKS:
        array = da.from_array(image, chunks=chunks + image.shape[2:])
        got = tiled(array).compute()
        assert got.dtype == want.dtype, chunks
        assert got.tobytes() == want.tobytes(), "chunks %s" % (chunks,)


def test_tiling_refusals():
    with pytest.raises(TypeError, match="round differently"):
        gd.box_filter(da.from_array(F, chunks=10), 1, 1, 1, 1)
    with pytest.raises(ValueError, match="2\\*\\*24"):
        gd.box_filter(da.from_array(U, chunks=10), 200, 200, 200, 200)
    with pytest.raises(ValueError, match="half-width 16"):
        gd.gaussian(da.from_array(F[:30], chunks=10), 4.0)
    with pytest.raises(TypeError, match="dask array"):
        gd.gradient_x(F)


def greyedges_numbers(path, tmp_path):
    program = os.environ.get("GREYLIB_GREYEDGES")
    if not program:
        pytest.skip("GREYLIB_GREYEDGES is not set (run the tests through ctest)")
    # The batch's thresholds: 10 and 20 times the noise estimate.
    out = subprocess.run([program, path, "-o", str(tmp_path / "out"), "-t", "10", "20"], capture_output=True,
                         text=True, check=True).stdout
    noise = float(re.search(r"N = (\S+) ", out).group(1))
    edges = int(re.search(r"edges: +(\d+) pixels", out).group(1))
    segments = int(re.search(r"segments: +(\d+) ", out).group(1))
    return noise, edges, segments


def test_batch_on_a_local_cluster_matches_the_program(tmp_path):
    distributed = pytest.importorskip("distributed")
    paths = [os.path.join(DATA, name) for name in ("camera.pgm", "coins.pgm")]
    # Workers in this process (talking in-process, no sockets) keep the test
    # quick; the example (ctest -R python_example) runs the same batch on
    # worker processes over the loopback address.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None,
                                  processes=False) as cluster, \
            distributed.Client(cluster) as client:
        rows = gd.edge_batch(paths, scheduler=client)
    assert [r["path"] for r in rows] == paths
    for row, path in zip(rows, paths):
        noise, edges, segments = greyedges_numbers(path, tmp_path)
        assert "%.4g" % row["noise"] == "%.4g" % noise, path
        assert row["edge_pixels"] == edges, path
        assert row["segments"] == segments, path
    # The same rows from the threaded scheduler, all but the times.
    again = gd.edge_batch(paths, scheduler="threads")
    strip = lambda rs: [{k: v for k, v in r.items() if k != "seconds"} for r in rs]
    assert strip(again) == strip(rows)
    table = gd.format_table(rows)
    assert "camera.pgm" in table and "coins.pgm" in table


def test_batch_reports_an_unreadable_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        gd.edge_batch([str(tmp_path / "missing.pgm")])

#!/usr/bin/env python3
"""example_cluster: greylib on a two-worker Dask cluster.

Starts a dask.distributed LocalCluster on the loopback address with two
worker processes, runs the edge pipeline over the bundled sample images as
one task per image and prints the per-image table, then smooths a synthetic
8192 x 8192 image tiled 2048 x 2048, takes its gradient magnitude and counts
the pixels above a threshold per tile, and prints the times.

    PYTHONPATH=build/release/python /usr/bin/python3 python/examples/example_cluster.py [images...]

The same code runs on a real cluster: replace the LocalCluster with
Client("tcp://scheduler-host:8786"), with greylib installed on every worker.
"""

import glob
import os
import sys
import time

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster

import greylib
import greylib.dask as gd

SIDE, TILE = 8192, 2048


def synthetic_tile(block_info=None):
    """One 2048 x 2048 tile of a picture of rings and noise, the same
    whichever worker makes it."""
    (y0, y1), (x0, x1) = block_info[None]["array-location"]
    y, x = np.mgrid[y0:y1, x0:x1].astype(np.float32)
    r = np.hypot(x - SIDE / 2, y - SIDE / 2)
    rings = (np.sin(r / np.float32(40.0)) > 0).astype(np.float32) * np.float32(150.0) + np.float32(50.0)
    noise = np.random.default_rng(y0 * SIDE + x0).normal(0.0, 8.0, rings.shape).astype(np.float32)
    return np.clip(rings + noise, 0, 255).astype(np.uint8)


def main(paths):
    data = os.environ.get("GREYLIB_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data"))
    paths = paths or sorted(glob.glob(os.path.join(data, "*.pgm")))
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None,
                      processes=True) as cluster, Client(cluster) as client:
        print("cluster: %d workers at %s" % (len(client.scheduler_info()["workers"]), cluster.scheduler_address))

        start = time.perf_counter()
        rows = gd.edge_batch(paths, scheduler=client)
        print(gd.format_table(rows))
        print("batch of %d images: %.2f s" % (len(rows), time.perf_counter() - start))

        start = time.perf_counter()
        image = da.map_blocks(synthetic_tile, chunks=((TILE,) * (SIDE // TILE),) * 2, dtype=np.uint8)
        magnitude = gd.gradient_magnitude(gd.gaussian(image, 2.0))
        above = gd.threshold(magnitude, 20.0)
        counts = above.map_blocks(lambda b: np.array([[int(np.count_nonzero(b))]]), chunks=(1, 1),
                                  dtype=np.int64).compute(scheduler=client)
        seconds = time.perf_counter() - start
        print("synthetic %d x %d, tiles %d x %d: smoothed (sigma 2), gradient magnitude, threshold 20" %
              (SIDE, SIDE, TILE, TILE))
        for row in counts:
            print("  " + " ".join("%9d" % c for c in row))
        print("edge pixels: %d of %d; time: %.2f s" % (counts.sum(), SIDE * SIDE, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

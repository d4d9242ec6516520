# Arrays in and out: the dtype table, wrapping in place, results without copies, refusals and their messages.
import os

import numpy as np
import pytest

import greylib
from conftest import random_float, random_grey

MASK = greylib.gaussian_mask(1.0)  # half-width 4: images of at least 9 x 9

ALL_DTYPES = [
    ("uint8", (10, 10)), ("int8", (10, 10)), ("bool", (10, 10)), ("int16", (10, 10)), ("int32", (10, 10)),
    ("float32", (10, 10)), ("float64", (10, 10)), ("uint8", (10, 10, 3)), ("float32", (10, 10, 3)),
    ("int64", (10, 10)), ("uint16", (10, 10)), ("float16", (10, 10)), ("complex64", (10, 10)),
    ("float32", (10,)), ("uint8", (10, 10, 4)),
]

# Which (dtype, shape) each routine accepts; every other entry of ALL_DTYPES is a TypeError.
ROUTINES = [
    ("smooth", lambda a: greylib.smooth(a, MASK), {"uint8 2", "float32 2", "uint8 3"}, "float32"),
    ("smooth_quarters", lambda a: greylib.smooth_quarters(a, greylib.gaussian_mask(0.5, 2)),
     {"uint8 2", "float32 2"}, "float32"),
    ("convolve", lambda a: greylib.convolve(a, np.ones((3, 3))), {"float32 2"}, "float32"),
    ("box_filter", lambda a: greylib.box_filter(a, 1, 1, 1, 1), {"uint8 2", "float32 2"}, "float32"),
    ("box_gaussian", lambda a: greylib.box_gaussian(a, 1.0)[0], {"uint8 2", "float32 2"}, "float32"),
    ("gradient_x", greylib.gradient_x, {"float32 2"}, "float32"),
    ("canny", lambda a: greylib.canny(a, 1.0, 2.0).edges, {"float32 2"}, "int8"),
    ("threshold", lambda a: greylib.threshold(a, 1.0),
     {"uint8 2", "int16 2", "int32 2", "float32 2", "float64 2"}, "int8"),
    ("split_and_merge", lambda a: greylib.split_and_merge(a), {"int8 2", "bool 2"}, None),
    ("distance_map", greylib.distance_map, {"int8 2", "bool 2"}, "int32"),
    ("run_map_x", lambda a: greylib.run_map_x(a, 100), {"int32 2"}, "int16"),
    ("save", None, {"uint8 2", "int8 2", "bool 2", "int16 2", "int32 2", "float32 2", "float64 2",
                    "uint8 3", "float32 3"}, None),
]


def make(dtype, shape):
    return (np.arange(int(np.prod(shape))) % 2).astype(dtype).reshape(shape)


def key(dtype, shape):
    return "%s %d" % (dtype, len(shape))


@pytest.mark.parametrize("name,routine,accepted,result", ROUTINES, ids=[r[0] for r in ROUTINES])
def test_dtype_table(name, routine, accepted, result, tmp_path):
    for dtype, shape in ALL_DTYPES:
        label = "%s %s" % (dtype, shape)
        image = make(dtype, shape)
        ok = key(dtype, shape) in accepted and not (len(shape) == 3 and shape[2] != 3)
        if name == "save":
            call = lambda a: greylib.save(str(tmp_path / "x.img"), a)
        else:
            call = routine
        if ok:
            out = call(image)
            if result is not None:
                assert out.dtype == np.dtype(result), label
        else:
            with pytest.raises(TypeError, match="accepted: ") as caught:
                call(image)
            assert name in str(caught.value), label


def test_type_error_names_the_accepted_dtypes():
    with pytest.raises(TypeError) as caught:
        greylib.smooth(np.zeros((10, 10), np.int64), MASK)
    assert str(caught.value) == ("smooth: image has dtype int64 and shape (10, 10); "
                                 "accepted: uint8 (H, W), float32 (H, W), uint8 (H, W, 3)")


def test_inputs_are_wrapped_in_place_and_results_not_copied():
    image = random_float(12, 12)
    out = np.empty_like(image)
    # A lent output is written in place and returned as the same object.
    assert greylib.smooth(image, MASK, out=out) is out
    # In-place smoothing of a float image: out is the image itself.
    copy = image.copy()
    assert greylib.smooth(copy, MASK, out=copy) is copy
    assert np.array_equal(copy, out)
    # Results own the library's image through their base capsule.
    result = greylib.smooth(image, MASK)
    assert type(result.base).__name__ == "PyCapsule"
    assert result.flags.c_contiguous and result.flags.writeable
    # threshold_inplace writes the caller's array itself.
    grey = random_grey(9, 9)
    view = grey[:]
    greylib.threshold_inplace(grey, 128)
    assert np.shares_memory(view, grey) and grey.max() >= 128 and (grey[grey > 0] >= 128).all()


def test_other_layouts_are_copied_once_with_the_same_result():
    image = random_float(20, 30)
    want = greylib.smooth(image, MASK)
    cases = [
        ("Fortran order", np.asfortranarray(image)),
        ("byte-swapped", image.astype(image.dtype.newbyteorder(">"))),
        ("every other column of a wider array", np.repeat(image, 2, axis=1)[:, ::2]),
        ("read-only", np.frombuffer(image.tobytes(), np.float32).reshape(image.shape)),
    ]
    for label, variant in cases:
        assert np.array_equal(greylib.smooth(variant, MASK), want), label


def test_a_written_argument_must_be_usable_in_place():
    image = random_float(12, 12)
    with pytest.raises(TypeError, match="written in place"):
        greylib.smooth(image, MASK, out=np.empty((12, 24), np.float32)[:, ::2])
    with pytest.raises(TypeError, match="written in place"):
        greylib.threshold_inplace(np.asfortranarray(random_grey(9, 10)), 3)
    with pytest.raises(TypeError, match="accepted: float32 \\(H, W\\)"):
        greylib.smooth(image, MASK, out=np.empty((12, 12), np.float64))


VALUE_ERRORS = [
    ("mask too long", lambda: greylib.smooth(random_float(8, 20), MASK),
     "smooth: a mask of half-width 4 needs an image wider and taller than 8 pixels; this one is 20 x 8"),
    ("empty mask", lambda: greylib.smooth(random_float(8, 20), np.zeros(0, np.float32)), "smooth: the mask is empty"),
    ("quarters too small", lambda: greylib.smooth_quarters(random_float(17, 40), MASK),
     "smooth_quarters: a mask of half-width 4 needs quarters wider and taller than 8 pixels; the image is 40 x 17"),
    ("out of another size", lambda: greylib.smooth(random_float(10, 10), MASK, out=np.zeros((10, 11), np.float32)),
     "smooth: out is 11 x 10, the image 10 x 10"),
    ("out overlapping", lambda: (lambda a: greylib.smooth(a[:100].reshape(10, 10), MASK,
                                                          out=a[1:].reshape(10, 10)))(np.zeros(101, np.float32)),
     "smooth: out overlaps the image without being the image itself"),
    ("negative extent", lambda: greylib.box_filter(random_grey(5, 5), -1, 0, 0, 0),
     "box_filter: the extents must not be negative"),
    ("box out shares the image", lambda: (lambda a: greylib.box_filter(a, 1, 1, 1, 1, out=a))(random_float(5, 5)),
     "box_filter: out shares memory with the image"),
    # Refused by the library itself: its reason text may change, the type not.
    ("sigma without boxes", lambda: greylib.box_gaussian(random_grey(9, 9), 0.3), None),
    ("mask too long for an int", lambda: greylib.gaussian_mask(1e30), None),
    ("sigma not positive", lambda: greylib.box_gaussian(random_grey(9, 9), 0.0),
     "box_gaussian: sigma must be a positive number, not 0"),
    ("NaN sigma", lambda: greylib.gaussian_mask(float("nan")), "gaussian_mask: sigma and extent must not be NaN"),
    ("segments beyond int16", lambda: greylib.split_and_merge(np.zeros((5, 5), np.int8), xbase=32764),
     "split_and_merge: every coordinate of the edge image must fit in 16 bits (-32768 .. 32767); "
     "this one covers columns 32764 .. 32768 and rows 0 .. 4"),
    ("bases beyond 32 bits", lambda: greylib.distance_map(np.zeros((3, 3), np.int8), xbase=2**31 - 2),
     None),
    ("point outside", lambda: greylib.points_to_image(np.array([[1, 1], [5, 2]]), 5, 5),
     "points_to_image: point 1 (5, 2) lies outside the image"),
    ("negative rank", lambda: greylib.pick_nth([3, 1, 2], -1), "pick_nth: rank -1 is negative"),
    ("no values", lambda: greylib.pick_nth(np.zeros(0, np.int32), 0), "pick_nth: values is empty"),
]


@pytest.mark.parametrize("label,call,message", VALUE_ERRORS, ids=[v[0] for v in VALUE_ERRORS])
def test_value_errors(label, call, message):
    with pytest.raises(ValueError) as caught:
        call()
    if message is not None:
        assert str(caught.value) == message


def test_memory_errors_name_the_routine():
    # Images of 2**31 - 1 pixels a side are valid sizes that no memory holds.
    side = 2**31 - 1
    cases = [
        ("points_to_image", lambda: greylib.points_to_image(np.zeros((0, 2), np.int32), side, side)),
        ("distance_map_points", lambda: greylib.distance_map_points(np.zeros((0, 2), np.int32), side, side)),
    ]
    for name, call in cases:
        with pytest.raises(MemoryError, match="^%s: " % name):
            call()


def test_texts_with_nul_are_refused(tmp_path):
    # A C string would end at the NUL: the path would name another file.
    cases = [
        ("save: the path holds a NUL character", lambda: greylib.save(str(tmp_path / "a.pgm\0.txt"), random_grey(2, 2))),
        ("load: the path holds a NUL character", lambda: greylib.load(str(tmp_path / "a.pgm\0x"), np.uint8)),
        ("read_points: the path holds a NUL character", lambda: greylib.read_points(str(tmp_path / "p\0"))),
        ("save: the comment holds a NUL character",
         lambda: greylib.save(tmp_path / "b.pgm", random_grey(2, 2), comment="a\0b")),
        ("provenance_comment: the base holds a NUL character", lambda: greylib.provenance_comment(["p"], "a\0")),
    ]
    for message, call in cases:
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message
    assert not os.path.exists(tmp_path / "a.pgm") and not os.path.exists(tmp_path / "b.pgm")


def test_file_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        greylib.load(tmp_path / "missing.pgm")
    bad = tmp_path / "bad.pgm"
    bad.write_bytes(b"P5\n4 4\n255\n\x01\x02")  # truncated
    with pytest.raises(OSError, match="bad.pgm"):
        greylib.load(bad)
    with pytest.raises(OSError, match="BinaryImage"):
        greylib.save(tmp_path / "x.pbm", np.full((3, 3), 2, np.int8))
    with pytest.raises(OSError):
        greylib.save(tmp_path / "no" / "such" / "dir.pgm", random_grey(3, 3))
    with pytest.raises(FileNotFoundError):
        greylib.read_points(tmp_path / "none.txt")
    (tmp_path / "p.txt").write_text("4 4 2 1 1 9 9")
    with pytest.raises(OSError, match="p.txt"):
        greylib.read_points(tmp_path / "p.txt")


LOAD_CASES = [
    # label, image saved, file name, dtype asked (None: the file's own), colour, dtype expected
    ("grey pgm", random_grey(5, 7), "a.pgm", None, False, np.uint8),
    ("grey pgm as float32", random_grey(5, 7), "a.pgm", np.float32, False, np.float32),
    ("grey png as int16", random_grey(5, 7), "a.png", np.int16, False, np.int16),
    ("binary pbm", (random_grey(5, 7) > 128).astype(np.int8), "a.pbm", None, False, np.int8),
    ("16-bit pgm", np.arange(35, dtype=np.int32).reshape(5, 7) * 1000, "a.pgm", None, False, np.int32),
    ("colour ppm", np.random.default_rng(1).integers(0, 256, (5, 7, 3), dtype=np.uint8), "a.ppm", None, False,
     np.uint8),
    ("float pfm", random_float(5, 7), "a.pfm", None, False, np.float32),
    ("double stored as pfm", random_float(5, 7).astype(np.float64), "a.pfm", np.float64, False, np.float64),
    ("grey as colour", random_grey(5, 7), "a.pgm", np.uint8, True, np.uint8),
    ("16-bit png", np.arange(35, dtype=np.int32).reshape(5, 7) * 1800, "a.png", None, False, np.int32),
    ("colour png", np.random.default_rng(2).integers(0, 256, (5, 7, 3), dtype=np.uint8), "a.png", None, False,
     np.uint8),
    ("binary png", (random_grey(5, 7) > 100).astype(np.int8), "a.png", np.int8, False, np.int8),
]


@pytest.mark.parametrize("label,image,name,dtype,colour,expected", LOAD_CASES, ids=[c[0] for c in LOAD_CASES])
def test_save_and_load_round_trip(tmp_path, label, image, name, dtype, colour, expected):
    path = tmp_path / name
    greylib.save(path, image, comment="made by a test\nsecond line")
    loaded, comment = greylib.load_with_comment(path, dtype, colour=colour)
    assert loaded.dtype == expected
    if colour:
        assert loaded.shape == image.shape + (3,)
        assert (loaded == image[..., None]).all()
    else:
        assert np.array_equal(loaded, image.astype(expected))
    if not name.endswith(".png"):
        assert comment == "made by a test\nsecond line\n"


def test_load_refuses_a_lossy_conversion(tmp_path):
    greylib.save(tmp_path / "a.pgm", np.full((3, 3), 200, np.uint8))
    with pytest.raises(OSError, match="BinaryImage"):
        greylib.load(tmp_path / "a.pgm", np.int8)
    with pytest.raises(TypeError, match="not a pixel type"):
        greylib.load(tmp_path / "a.pgm", np.int64)


CONVERT_CASES = [
    # label, source, dtype, colour, scaling, lo, hi, expected
    ("float to grey, halves away from zero, clamped, NaN 0",
     np.array([[-0.5, 0.5, 1.5, 254.5, 300.0, np.nan]], np.float32), np.uint8, False, "none", None, None,
     [[0, 1, 2, 255, 255, 0]]),
    ("a range onto 0..255, half up", np.array([[0, 5, 10, 20, -3]], np.float32), np.uint8, False, "range", 0, 10,
     [[0, 128, 255, 255, 0]]),
    ("a range upside down", np.array([[0, 10]], np.float32), np.uint8, False, "range", 10, 0, [[255, 0]]),
    ("measured onto 0..1", np.array([[2, 4, 6]], np.float32), np.float32, False, "measured", None, None,
     [[0.0, 0.5, 1.0]]),
    ("colour to luminance", np.array([[[10, 20, 30]]], np.uint8), np.float64, False, "none", None, None,
     [[18.15]]),
    ("grey to colour", np.array([[7, 9]], np.uint8), np.uint8, True, "none", None, None, [[[7, 7, 7], [9, 9, 9]]]),
    ("far value to the top", np.array([[0, 100, greylib.NEARMAP_FAR]], np.int32), np.uint8, False, "measured", None,
     None, [[0, 255, 255]]),
    ("int32 onto its 16-bit scale", np.array([[0, 1, 2]], np.float32), np.int32, False, "range", 0, 2,
     [[0, 32768, 65535]]),
]


@pytest.mark.parametrize("label,source,dtype,colour,scaling,lo,hi,expected", CONVERT_CASES,
                         ids=[c[0] for c in CONVERT_CASES])
def test_convert(label, source, dtype, colour, scaling, lo, hi, expected):
    got = greylib.convert(source, dtype, colour=colour, scaling=scaling, lo=lo, hi=hi)
    assert got.dtype == np.dtype(dtype)
    assert got.tolist() == expected


def test_convert_refusals_and_measured_ranges():
    assert greylib.measure_range(np.array([[1, np.nan, 5]], np.float32)) == (1.0, 5.0)
    assert greylib.measure_range(np.array([[3, greylib.NEARMAP_FAR]], np.int32)) == (3.0, 3.0)
    with pytest.raises(ValueError):
        greylib.measure_range(np.full((2, 2), np.nan, np.float32))
    with pytest.raises(ValueError, match="convert: the range 1 .. 1 must be finite and not empty"):
        greylib.convert(np.zeros((2, 2), np.uint8), np.float32, scaling="range", lo=1, hi=1)
    with pytest.raises(ValueError, match="scaling must be"):
        greylib.convert(np.zeros((2, 2), np.uint8), np.float32, scaling="log")
    with pytest.raises(TypeError, match="convert: dtype int64"):
        greylib.convert(np.zeros((2, 2), np.uint8), np.int64)


def test_load_with_info_describes_the_file(tmp_path):
    path = tmp_path / "w.pgm"
    greylib.save(path, np.array([[0, 1000]], np.int32))
    image, comment, info = greylib.load_with_info(path)
    assert image.dtype == np.int32 and image.tolist() == [[0, 1000]]
    assert info["format"] == "netpbm" and info["kind"] == "PGM" and info["stored_type"] == "LongImage"
    assert (info["width"], info["height"], info["maxval"]) == (2, 1, 65535.0)
    # As uint8 the 16-bit samples are scaled by 255 / maxval.
    assert greylib.load(path, np.uint8).tolist() == [[0, 4]]
    tiff = tmp_path / "w.tif"
    exotic = np.array([[-1.5, np.inf, np.nan]], np.float32)
    greylib.save(tiff, exotic)
    assert np.array_equal(greylib.load(tiff), exotic, equal_nan=True)


def test_point_files_and_images(tmp_path):
    (tmp_path / "p.txt").write_text("6 4 3\n1 1  5 3\n0 2\n")
    points, width, height = greylib.read_points(tmp_path / "p.txt")
    assert (width, height) == (6, 4)
    assert points.dtype == np.int32 and points.tolist() == [[1, 1], [5, 3], [0, 2]]
    image = greylib.points_to_image(points, width, height)
    assert image.dtype == np.int8 and image.shape == (4, 6)
    assert sorted(map(tuple, np.argwhere(image)[:, ::-1].tolist())) == [(0, 2), (1, 1), (5, 3)]
    # An image file is a point file too, with absolute coordinates of its 1s.
    greylib.save(tmp_path / "p.pbm", image)
    again, w2, h2 = greylib.read_points(tmp_path / "p.pbm")
    assert (w2, h2) == (6, 4) and sorted(map(tuple, again.tolist())) == sorted(map(tuple, points.tolist()))
    # Shuffling is a permutation, repeatable with a seed.
    many = np.arange(40, dtype=np.int32).reshape(20, 2)
    a, b = many.copy(), many.copy()
    greylib.shuffle_points(a, seed=5)
    greylib.shuffle_points(b, seed=5)
    assert np.array_equal(a, b) and not np.array_equal(a, many)
    assert sorted(map(tuple, a.tolist())) == sorted(map(tuple, many.tolist()))
    # Bases shift the image, not the points.
    shifted = greylib.points_to_image(np.array([[10, 20]]), 3, 3, xbase=9, ybase=19)
    assert shifted[1, 1] == 1 and shifted.sum() == 1


def test_rank_selection_leaves_the_values_alone():
    values = np.array([5, -3, 9, 9, 0, 2], np.int32)
    before = values.copy()
    assert [greylib.pick_nth(values, k) for k in range(6)] == sorted(before.tolist())
    assert np.array_equal(values, before)
    assert greylib.pick_nth(values, 6) == 9 and greylib.pick_nth(values, 10**12) == 9
    assert greylib.frac_lower(values, 2) == 3 / 6
    assert greylib.frac_lower([], 2) == 1.0
    with pytest.raises(ValueError, match="int32"):
        greylib.pick_nth([2**31], 0)


def test_colour_conversions_exhaustive_on_a_grid():
    # Every 8-bit colour of a 17-step grid goes to HSV and back unchanged.
    steps = np.arange(0, 256, 15, dtype=np.uint8)
    rgb = np.stack(np.meshgrid(steps, steps, steps, indexing="ij"), axis=-1).reshape(-1, 3)
    hsv = greylib.rgb_to_hsv(rgb)
    assert hsv.dtype == np.float32 and hsv.shape == rgb.shape
    assert np.array_equal(greylib.hsv_to_rgb(hsv), rgb)
    grey = rgb[(rgb[:, 0] == rgb[:, 1]) & (rgb[:, 1] == rgb[:, 2])]
    assert (greylib.rgb_to_hsv(grey)[:, 0] == -1).all()
    assert greylib.rgb_to_hsv(np.array([255, 0, 0], np.uint8)).tolist() == [0.0, 1.0, 1.0]
    assert greylib.hsv_to_rgb(np.array([120.0, 1.0, 1.0]), np.float32).tolist() == [0.0, 1.0, 0.0]
    # The invalid colour: saturation 0 with a hue.
    assert greylib.hsv_to_rgb(np.array([30.0, 0.0, 0.5]), np.float32).tolist() == [-1.0, -1.0, -1.0]
    assert greylib.hsv_to_rgb(np.array([30.0, 0.0, 0.5])).tolist() == [2, 2, 2]


def test_provenance_comment(monkeypatch):
    text = greylib.provenance_comment(["prog", "a b", "-x"], base="earlier", extra="note")
    assert text.startswith("earlier\n>> By ")
    assert "  ---  note\n>> prog \"a b\" -x " in text
    assert greylib.provenance_comment(["p"]).endswith("\n>> p ")


def test_help_tells_the_contract():
    doc = greylib.canny.__doc__
    for word in ("relative", "mutate", "hysteresis", "noise", "threads"):
        assert word in doc
    for name in greylib.__all__:
        obj = getattr(greylib, name)
        if callable(obj):
            assert obj.__doc__ and len(obj.__doc__) > 40, name


def test_stubs_cover_every_function():
    stub = os.path.join(os.path.dirname(greylib.__file__), "__init__.pyi")
    text = open(stub).read()
    for name in greylib.__all__:
        if callable(getattr(greylib, name)) and name != "CannyResult":
            assert "def %s(" % name in text, name

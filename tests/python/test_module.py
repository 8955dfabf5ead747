"""The Python module lorq: reading and writing NumPy arrays, options, errors."""

import faulthandler
import io
import os
import re
import sys
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import lorq

from lorqtest import SAMPLE, SOURCE, data_file, ppm_samples, require_program, require_tool, run_peer

# A codec's warning fails a test unless the test expects it.
pytestmark = pytest.mark.filterwarnings("error::lorq.CodecWarning")


def pattern(shape, dtype, lo, hi, seed=1):
    """Pseudo-random samples over [lo, hi], both ends included."""
    a = np.random.default_rng(seed).integers(lo, hi, size=shape, endpoint=True).astype(dtype)
    a.flat[0], a.flat[-1] = lo, hi
    return a


# --- Reading


def test_read_ppm_gives_its_samples():
    a = lorq.read(SAMPLE)
    assert a.dtype == np.uint8 and a.shape == (120, 160, 3)
    np.testing.assert_array_equal(a, ppm_samples(SAMPLE))
    np.testing.assert_array_equal(lorq.read(SAMPLE.read_bytes()), a)
    np.testing.assert_array_equal(lorq.read(str(SAMPLE), format="pnm"), a)


# Lossless conformance streams against their reference components: one
# component, signed 4-bit samples (int8), three components on a grid of
# step 4, three components at full size.
@pytest.mark.parametrize("stream", ["p0_01", "p0_03", "p0_10", "p0_14"])
def test_read_conformance_stream_equals_reference(stream):
    planes, info = lorq.read(data_file(f"conformance/{stream}.j2k"), planes=True, info=True)
    assert len(planes) == len(info["components"])
    for k, plane in enumerate(planes):
        ref = lorq.read(data_file(f"conformance/c1{stream}_{k}.pgx"))
        assert plane.dtype == ref.dtype
        np.testing.assert_array_equal(plane, ref)


def test_subsampled_components_come_as_planes_with_their_geometry():
    path = data_file("conformance/p0_06.j2k")
    with pytest.raises(lorq.Error, match="planes=True"):
        lorq.read(path)
    planes, info = lorq.read(path, planes=True, info=True)
    assert [p.shape for p in planes] == [(129, 513), (129, 257), (65, 513), (65, 257)]
    assert [p.dtype for p in planes] == [np.uint16] * 4
    assert [(c["hstep"], c["vstep"]) for c in info["components"]] == [(1, 1), (2, 1), (1, 2), (2, 2)]
    assert info["format"] == "jpc" and (info["width"], info["height"]) == (513, 129)


def test_read_jp2_colour_space_and_types():
    a, info = lorq.read(data_file("jp2/file1.jp2"), info=True)
    assert a.ndim == 3 and a.shape[2] == 3
    assert info["format"] == "jp2"
    assert info["colorspace"] in ("srgb", "sycc")
    assert [c["type"] for c in info["components"]] == ["color"] * 3
    assert [c["channel"] for c in info["components"]] == [0, 1, 2]


@pytest.mark.parametrize("ncmpts,method,colorspace", [(8, None, "srgb"), (2, 4, "sgray")])
def test_read_jp2_keeps_components_beyond_the_colour_space(tmp_path, ncmpts, method, colorspace):
    require_tool("opj_compress")
    planes = pattern((ncmpts, 48, 64), np.uint8, 0, 255)
    raw = tmp_path / "planes.raw"
    raw.write_bytes(planes.tobytes())
    coded = tmp_path / "extra.jp2"
    steps = ":".join(["1x1"] * ncmpts)
    run_peer("opj_compress", "-i", raw, "-F", f"64,48,{ncmpts},8,u@{steps}", "-o", coded)
    data = bytearray(coded.read_bytes())
    if method:
        data[data.index(b"colr") + 4] = method
    a, info = lorq.read(bytes(data), info=True)
    assert a.shape == (48, 64, ncmpts)
    np.testing.assert_array_equal(np.moveaxis(a, 2, 0), planes)
    ncolour = 3 if colorspace == "srgb" else 1
    assert info["colorspace"] == colorspace
    assert [c["type"] for c in info["components"]] == ["color"] * ncolour + ["unknown"] * (ncmpts - ncolour)


# --- Round trips

ROUND_TRIPS = [
    # format, dtype, components, precision, signed
    ("jp2", np.uint8, 3, None, False),
    ("jpc", np.uint8, 1, None, False),
    ("pnm", np.uint8, 3, None, False),
    ("bmp", np.uint8, 3, None, False),
    ("ras", np.uint8, 3, None, False),
    ("mif", np.uint8, 4, None, False),
    ("jp2", np.uint16, 1, None, False),
    ("jp2", np.uint16, 3, 12, False),
    ("pnm", np.uint16, 1, None, False),
    ("pgx", np.uint16, 1, 10, False),
    ("jpc", np.int16, 1, None, True),
    ("pgx", np.int16, 1, 12, True),
    ("pgx", np.int8, 1, None, True),
    ("pgx", np.int32, 1, 20, True),
    ("jpc", np.int32, 1, 20, True),
    ("jpc", np.bool_, 1, None, False),
]


@pytest.mark.parametrize("fmt,dtype,ncmpts,prec,sgnd", ROUND_TRIPS)
def test_lossless_round_trip(tmp_path, fmt, dtype, ncmpts, prec, sgnd):
    bits = prec or (1 if dtype == np.bool_ else np.dtype(dtype).itemsize * 8)
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if sgnd else (0, (1 << bits) - 1)
    shape = (23, 37) if ncmpts == 1 else (23, 37, ncmpts)
    a = pattern(shape, dtype, lo, hi)
    path = tmp_path / f"image.{fmt}"
    lorq.write(path, a, format=fmt, prec=prec)
    # Files of the formats' own encoders read back without a warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error", lorq.CodecWarning)
        b, info = lorq.read(path, info=True)
    assert [c["prec"] for c in info["components"]] == [bits] * ncmpts
    assert [c["sgnd"] for c in info["components"]] == [sgnd] * ncmpts
    np.testing.assert_array_equal(b, a.astype(b.dtype))
    assert lorq.write(None, a, format=fmt, prec=prec) == path.read_bytes()


def test_write_takes_any_integer_array():
    a = ppm_samples(SAMPLE)
    # A strided view, a big-endian copy and a wider type all give the same file.
    expected = lorq.write(None, a, format="pnm")
    assert lorq.write(None, np.ascontiguousarray(a[:, :, ::-1])[:, :, ::-1], format="pnm") == expected
    assert lorq.write(None, a.astype(">u2"), format="pnm", prec=8) == expected
    assert lorq.write(None, a.astype(np.uint32), format="pnm", prec=8) == expected


def test_grey_and_alpha_components():
    grey_alpha = pattern((16, 16, 2), np.uint8, 0, 255)
    b, info = lorq.read(lorq.write(None, grey_alpha, format="jp2"), info=True)
    np.testing.assert_array_equal(b, grey_alpha)
    assert info["colorspace"] == "sgray"
    assert [c["type"] for c in info["components"]] == ["color", "opacity"]


# Every colour space that read() gives is accepted by write(). JP2 must say
# what the colours are: a generic space (whose ICC profile is not given) is
# written as the standard space of its family, with a warning; a code
# stream records no colour space, so it reads back as the default guess.
# The code-stream encoder warns of colours other than RGB, which its colour
# transform is not meant for.
@pytest.mark.parametrize(
    "colorspace,ncmpts,fmt,back,warning",
    [
        ("srgb", 3, "jp2", "srgb", None),
        ("sgray", 1, "jp2", "sgray", None),
        ("sycc", 3, "jp2", "sycc", "apparently not RGB"),
        ("rgb", 3, "jp2", "srgb", "colour space rgb without an ICC profile .icc=. written as srgb"),
        ("gray", 2, "jp2", "sgray", "colour space gray without an ICC profile .icc=. written as sgray"),
        ("ycbcr", 3, "jp2", "sycc", "colour space ycbcr without an ICC profile .icc=. written as sycc"),
        ("rgb", 3, "jpc", "srgb", None),
        ("ycbcr", 3, "jpc", "srgb", "apparently not RGB"),
        ("xyz", 3, "jpc", "srgb", "apparently not RGB"),
        ("lab", 3, "jpc", "srgb", "apparently not RGB"),
        ("unknown", 5, "jpc", "srgb", "apparently not RGB"),
    ],
)
def test_write_takes_every_colour_space_read_gives(colorspace, ncmpts, fmt, back, warning):
    a = pattern((9, 11, ncmpts) if ncmpts > 1 else (9, 11), np.uint8, 0, 255)
    if warning:
        with pytest.warns(lorq.CodecWarning, match=warning):
            data = lorq.write(None, a, format=fmt, colorspace=colorspace)
    else:
        data = lorq.write(None, a, format=fmt, colorspace=colorspace)
    b, info = lorq.read(data, info=True)
    assert info["colorspace"] == back
    np.testing.assert_array_equal(b, a)


# A colour space needs its colour channels: fewer components are refused
# before anything is written, never written as a file that cannot be read.
@pytest.mark.parametrize("colorspace,ncmpts", [("srgb", 2), ("sycc", 1), ("rgb", 2), ("lab", 2)])
def test_colour_space_without_its_channels_is_refused(tmp_path, colorspace, ncmpts):
    a = pattern((8, 8, ncmpts) if ncmpts > 1 else (8, 8), np.uint8, 0, 255)
    path = tmp_path / "few.jp2"
    with pytest.raises(ValueError, match=f"colour space {colorspace} needs 3 colour components; the image has {ncmpts}"):
        lorq.write(path, a, colorspace=colorspace)
    assert not path.exists()


# The embedded ICC profile of a file that another encoder wrote comes out of
# read() and goes back into write(), which keeps the colours it defines.
def test_icc_profile_is_kept(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", lorq.CodecWarning)
        a, info = lorq.read(data_file("corrupt/issue171.jp2"), info=True)
        assert info["colorspace"] == "rgb" and info["icc"][36:40] == b"acsp"
        data = lorq.write(None, a, format="jp2", colorspace="rgb", icc=info["icc"])
        b, back = lorq.read(data, info=True)
    np.testing.assert_array_equal(b, a)
    assert back["colorspace"] == "rgb" and back["icc"] == info["icc"]
    # Files with a standard colour space carry no profile to pass on.
    assert "icc" not in lorq.read(lorq.write(None, a, format="jp2"), info=True)[1]
    with pytest.raises(ValueError, match="icc= is not an ICC profile"):
        lorq.write(None, a, format="jp2", icc=b"not a profile")
    with pytest.raises(ValueError, match="icc= needs the colour space rgb or gray"):
        lorq.write(None, a, format="jp2", colorspace="srgb", icc=info["icc"])


# Planes of different sizes: the sampling steps follow from the sizes, so
# that what read(planes=True) gives writes back to the same components.
@pytest.mark.parametrize("fmt", ["jpc", "jp2"])
def test_subsampled_planes_write_back(fmt):
    planes, info = lorq.read(data_file("conformance/p0_06.j2k"), planes=True, info=True)
    precs = [c["prec"] for c in info["components"]]
    data = lorq.write(None, planes, format=fmt, prec=precs, colorspace=info["colorspace"])
    back, binfo = lorq.read(data, planes=True, info=True)
    for key in ("hstep", "vstep", "width", "height", "prec"):
        assert [c[key] for c in binfo["components"]] == [c[key] for c in info["components"]]
    for p, q in zip(planes, back):
        np.testing.assert_array_equal(p, q)


@pytest.mark.parametrize(
    "shapes,steps",
    [
        ([(6, 10), (3, 5), (3, 5)], [(1, 1), (2, 2), (2, 2)]),  # 4:2:0
        ([(7, 9), (7, 3)], [(1, 1), (3, 1)]),  # 9 columns at step 3
        ([(5, 5), (5, 5)], [(1, 1), (1, 1)]),
        ([(1, 510), (1, 2)], [(1, 1), (255, 1)]),  # the smallest step that fits
    ],
)
def test_planes_take_their_steps_from_their_sizes(shapes, steps):
    planes = [pattern(shape, np.uint8, 0, 255, seed=k) for k, shape in enumerate(shapes)]
    back, info = lorq.read(lorq.write(None, planes, format="jpc", colorspace="unknown"), planes=True, info=True)
    assert [(c["hstep"], c["vstep"]) for c in info["components"]] == steps
    for p, q in zip(planes, back):
        np.testing.assert_array_equal(p, q)


@pytest.mark.parametrize(
    "array,error,message",
    [
        ([np.zeros((8, 8), np.uint8), np.zeros((5, 5), np.uint8)], ValueError, "plane 1 of 5 x 5 does not subsample"),
        ([np.zeros((8, 8), np.uint8), np.zeros((8, 8, 2), np.uint8)], ValueError, "plane 1 has 3 dimensions"),
        ([np.zeros((8, 8), np.uint8), np.zeros((4, 4), np.float32)], TypeError, "planes of integers"),
        ([np.zeros((1, 600), np.uint8), np.zeros((1, 2), np.uint8)], ValueError, "does not subsample"),
        ([[1, 2], [3]], TypeError, "an array of integers"),
        ("text", TypeError, "an array of integers"),
    ],
)
def test_bad_planes_fail_with_a_message(array, error, message):
    with pytest.raises(error, match=message):
        lorq.write(None, array, format="jpc")


def test_plane_samples_are_checked_against_their_precision():
    planes = [np.zeros((4, 6), np.uint16), np.zeros((2, 3), np.uint16)]
    planes[1][1, 2] = 300
    with pytest.raises(ValueError, match="sample 300 at row 1, column 2 of component 1 does not fit in 8-bit unsigned"):
        lorq.write(None, planes, format="jpc", prec=8)


# File objects wherever a path or bytes are taken: io.BytesIO and open
# binary files, read to their end and written in one piece.
def test_file_objects_read_and_write(tmp_path):
    import io

    a = ppm_samples(SAMPLE)
    np.testing.assert_array_equal(lorq.read(io.BytesIO(SAMPLE.read_bytes())), a)
    with open(SAMPLE, "rb") as f:
        b, info = lorq.read(f, info=True)
    np.testing.assert_array_equal(b, a)
    assert info["format"] == "pnm"

    buf = io.BytesIO()
    buf.write(b"head")
    assert lorq.write(buf, a, format="jp2") is None
    assert buf.getvalue() == b"head" + lorq.write(None, a, format="jp2")
    # An open file's name gives the format; unbuffered files take part of
    # the bytes at a time.
    path = tmp_path / "photo.jpc"
    with open(path, "wb") as f:
        lorq.write(f, a)
    with open(path, "rb", buffering=0) as f:
        np.testing.assert_array_equal(lorq.read(f), a)
    with open(tmp_path / "raw.jp2", "wb", buffering=0) as f:
        lorq.write(f, a)
    assert (tmp_path / "raw.jp2").read_bytes() == lorq.write(None, a, format="jp2")

    class Sink:
        """A writer that takes at most 1000 bytes a call."""

        def __init__(self):
            self.data = b""

        def write(self, chunk):
            self.data += bytes(chunk[:1000])
            return min(len(chunk), 1000)

    sink = Sink()
    lorq.write(sink, a, format="pnm")
    assert sink.data == lorq.write(None, a, format="pnm")

    with pytest.raises(ValueError, match="needs format="):
        lorq.write(io.BytesIO(), a)
    with pytest.raises(lorq.Error, match="no image data"):
        lorq.read(io.BytesIO())
    with open(SAMPLE, "r", encoding="latin-1") as f:
        with pytest.raises(TypeError, match="binary mode"):
            lorq.read(f)
    with pytest.raises(TypeError, match="a path, None or a binary file object"):
        lorq.write(42, a, format="pnm")
    # A failed encode writes nothing.
    buf = io.BytesIO()
    with pytest.raises(lorq.Error):
        lorq.write(buf, a, format="jp2", mode="real")
    assert buf.getvalue() == b""


# --- Options


def test_window_and_thumbnail():
    a = ppm_samples(SAMPLE)
    data = lorq.write(None, a, format="jp2", plt=True)
    h, w = a.shape[0], a.shape[1]
    # A window (a sequence is a comma-separated list) is the crop of the
    # whole image; a thumbnail has half the size, rounded up.
    part = lorq.read(data, area=(5, 7, 105, 57))
    assert part.shape[:2] == (50, 100)
    assert (part == a[7:57, 5:105]).all()
    half = lorq.read(data, reduce=1)
    assert half.shape[:2] == ((h + 1) // 2, (w + 1) // 2)
    assert (lorq.read(data, reduce=1, area=(0, 0, 64, 64)) == half[:32, :32]).all()


def test_keyword_options_reach_the_codec():
    a = ppm_samples(SAMPLE)
    lossless = lorq.write(None, a, format="jpc")
    lossy = lorq.write(None, a, format="jpc", rate=0.05, mode="real")
    assert len(lossy) <= 0.05 * a.size < len(lossless)
    # A True flag is a bare tag: SOP marker segments (0xff91) before the packets.
    assert b"\xff\x91" not in lossless
    assert b"\xff\x91" in lorq.write(None, a, format="jpc", sop=True)
    assert lorq.write(None, a, format="jpc", sop=False) == lossless
    # A sequence is a comma-separated list: three quality layers, of which
    # the decoder may keep the first.
    layered = lorq.write(None, a, format="jpc", rate=0.2, ilyrrates=(0.01, 0.05))
    first = lorq.read(layered, maxlyrs=1)
    full = lorq.read(layered)
    assert np.abs(first.astype(int) - a).mean() > np.abs(full.astype(int) - a).mean()
    # A byte count as a string.
    assert len(lorq.write(None, a, format="jpc", rate="2000B", mode="real")) <= 2000
    # Options of other codecs: plain PNM.
    assert lorq.write(None, a, format="pnm", text=True).startswith(b"P3")


def require_codec(fmt):
    """Skips the test when this build neither reads nor writes the format
    (JPEG, PNG and TIFF need their libraries)."""
    if fmt not in lorq.formats("r") or fmt not in lorq.formats("w"):
        pytest.skip(f"the {fmt} codec is built without its library")


def test_jpeg_quality_reaches_libjpeg():
    require_codec("jpg")
    a = ppm_samples(SAMPLE)
    small = lorq.write(None, a, format="jpg", quality=10)
    assert len(small) < len(lorq.write(None, a, format="jpg", quality=95))


def test_ht_writes_jph_and_jhc():
    a = ppm_samples(SAMPLE)
    jph = lorq.write(None, a, format="jph")
    assert jph[16:24] == b"ftypjph " and jph[28:32] == b"jph "
    assert lorq.write(None, a, format="jp2", ht=True) == jph
    jhc = lorq.write(None, a, format="jhc")
    assert jhc[:2] == b"\xff\x4f"
    assert lorq.write(None, a, format="jpc", ht=True) == jhc
    assert lorq.write(None, a, format="jpc") != jhc


def test_formats_that_read_and_write():
    names = lorq.formats()
    assert names[:8] == ["mif", "pnm", "bmp", "ras", "jp2", "jpc", "jpg", "pgx"]
    # The codecs of the library itself read and write in every build.
    for mode in ("r", "w"):
        subset = lorq.formats(mode)
        assert set(subset) <= set(names) and {"pnm", "jp2", "jpc", "pgx", "mif"} <= set(subset)
    with pytest.raises(ValueError, match="mode"):
        lorq.formats("x")


# Keyword options are checked against the codec's options before anything
# is encoded: a value the codec would ignore with a warning (mode, prg), clamp
# (quality, a negative rate) or refuse, an unknown keyword or a value of the
# wrong type raises, and no file is created, replaced or written to.
@pytest.mark.parametrize(
    "fmt,options,error,message",
    [
        ("jpc", {"mode": "foo"}, lorq.OptionError, "option mode: 'foo' is not one of 'int', 'real'"),
        ("jp2", {"prg": "xyz"}, lorq.OptionError, "option prg: 'xyz' is not one of 'lrcp', 'rlcp', 'rpcl'"),
        ("jpc", {"rate": float("nan")}, lorq.OptionError, "option rate: nan is not a finite number"),
        ("jpc", {"rate": -0.5}, lorq.OptionError, "option rate: -0.5 is not a real >= 0"),
        ("jpc", {"rate": "12xB"}, lorq.OptionError, "not a byte count"),
        ("jpc", {"rate": ""}, lorq.OptionError, "not a finite number"),
        ("jpc", {"rate": "0.1 mode=real"}, lorq.OptionError, "not a finite number"),
        ("jpc", {"numrlvls": "3 mode=real"}, lorq.OptionError, "'3 mode=real' is not an integer"),
        ("jpc", {"numrlvls": 0}, lorq.OptionError, "option numrlvls: 0 is outside 1 to 33"),
        ("jpc", {"numgbits": 8}, lorq.OptionError, "outside 0 to 7"),
        ("jpc", {"cblkwidth": 2**64}, lorq.OptionError, "outside 4 to 8191"),
        ("jpc", {"ilyrrates": "0.1,"}, lorq.OptionError, "option ilyrrates: '' is not a finite number"),
        ("jpc", {"ilyrrates": (0.1, 0)}, lorq.OptionError, "option ilyrrates: 0 is not above 0"),
        ("jpc", {"bogus": 1}, lorq.OptionError, "unknown option 'bogus' for the jpc encoder .it takes rate, "),
        ("jp2", {"_jp2overhead": 5}, lorq.OptionError, "unknown option '_jp2overhead'"),
        ("bmp", {"text": True}, lorq.OptionError, "unknown option 'text' for the bmp encoder .it takes none."),
        ("jpg", {"quality": 101}, lorq.OptionError, "option quality: 101 is outside 0 to 100"),
        ("png", {"compression": 10}, lorq.OptionError, "outside 0 to 9"),
        ("tif", {"compression": "zip"}, lorq.OptionError, "not one of 'none', 'lzw', 'deflate'"),
        ("jpg", {"quality": float("nan")}, TypeError, "option quality takes an integer, not float"),
        ("jpc", {"numrlvls": 3.0}, TypeError, "takes an integer, not float"),
        ("jpc", {"tilewidth": True}, TypeError, "takes an integer, not bool"),
        ("jpc", {"sop": 1}, TypeError, "option sop is a flag: True or False, not int"),
        ("jpc", {"mode": 1}, TypeError, "option mode takes a name"),
        ("jpc", {"rate": {"a": 1}}, TypeError, "takes a number, not dict"),
        ("jpc", {"ilyrrates": (0.1, None)}, TypeError, "takes numbers, not None"),
    ],
)
def test_bad_options_raise_and_write_nothing(tmp_path, fmt, options, error, message):
    a = ppm_samples(SAMPLE)
    old, new = tmp_path / f"old.{fmt}", tmp_path / f"new.{fmt}"
    old.write_bytes(b"earlier file")
    buf = io.BytesIO()
    for target in (None, old, new, buf):
        with pytest.raises(error, match=message) as err:
            lorq.write(target, a, format=fmt, **options)
    assert old.read_bytes() == b"earlier file" and not new.exists() and buf.getvalue() == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == [old.name]
    if error is lorq.OptionError:
        # Caught as a ValueError or as any failure of the module; no codec spoke.
        assert isinstance(err.value, ValueError) and isinstance(err.value, lorq.Error)
        assert err.value.messages == []


# Decoder options are checked against the decoder of the format given or
# detected: the JPEG-2000 decoders' own, maxsamples for every decoder.
@pytest.mark.parametrize(
    "fmt,options,error,message",
    [
        ("jp2", {"maxlyrs": "x"}, lorq.OptionError, "option maxlyrs: 'x' is not an integer"),
        ("jp2", {"maxlyrs": -1}, lorq.OptionError, "option maxlyrs: -1 is outside 0 to 2147483647"),
        ("jpc", {"reduce": 33}, lorq.OptionError, "outside 0 to 32"),
        ("jpc", {"tile": 65535}, lorq.OptionError, "outside 0 to 65534"),
        ("jp2", {"threads": 0}, lorq.OptionError, "outside 1 to 1024"),
        ("jp2", {"area": (8, 0, 8, 8)}, lorq.OptionError, "option area needs x0 < x1 and y0 < y1"),
        ("jp2", {"area": "0,0,8"}, lorq.OptionError, "option area takes four integers"),
        ("jp2", {"area": (0, 0, 8, 2**32)}, lorq.OptionError, "4294967296 is outside 0 to 4294967295"),
        ("jpc", {"area": (0, 0, 8.5, 8)}, TypeError, "takes an integer, not float"),
        ("pnm", {"reduce": 1}, lorq.OptionError, "unknown option 'reduce' for the pnm decoder .it takes maxsamples."),
        ("pgx", {"maxsamples": 0}, lorq.OptionError, "option maxsamples: 0 is outside 1 to"),
        ("jp2", {"maxlyrs": True}, TypeError, "takes an integer, not bool"),
    ],
)
def test_bad_decoder_options_raise(fmt, options, error, message):
    a = ppm_samples(SAMPLE)
    data = lorq.write(None, a[:, :, 0] if fmt == "pgx" else a, format=fmt)
    for given in (None, fmt):
        with pytest.raises(error, match=message):
            lorq.read(data, format=given, **options)


# The forms a value may take: NumPy's numbers, text as the command line
# gives it, names in any case, a sequence or a comma-separated text.  Each
# pair codes alike and unlike the defaults (so the option reached the codec).
@pytest.mark.parametrize(
    "fmt,first,second",
    [
        ("jpc", {"prg": "RPCL", "numrlvls": 3}, {"prg": "rpcl", "numrlvls": "3"}),
        ("jp2", {"mode": "Real", "rate": 0.1}, {"mode": "real", "rate": "0.1"}),
        ("jpc", {"numrlvls": np.int64(2), "cblkwidth": np.uint16(32)}, {"numrlvls": 2, "cblkwidth": 32}),
        ("jpc", {"rate": 0.2, "ilyrrates": (0.01, np.float32(0.05))}, {"rate": 0.2, "ilyrrates": "0.01,0.05"}),
        ("jpc", {"rate": 0.2, "ilyrrates": 0.01}, {"rate": "0.2", "ilyrrates": [0.01]}),
        ("jpc", {"rate": "3000B", "mode": "real"}, {"rate": np.str_("3000B"), "mode": "REAL"}),
        ("jpc", {"sop": True, "eph": False, "tlm": None}, {"sop": True}),
        ("pnm", {"text": True}, {"text": np.bool_(True)}),
        ("tif", {"compression": "LZW"}, {"compression": "lzw"}),
        ("png", {"compression": np.int8(0)}, {"compression": "0"}),
        ("jpg", {"quality": np.int32(20)}, {"quality": 20}),
    ],
)
def test_option_values_in_every_form_reach_the_codec(fmt, first, second):
    require_codec(fmt)
    a = ppm_samples(SAMPLE)
    coded = lorq.write(None, a, format=fmt, **first)
    assert coded == lorq.write(None, a, format=fmt, **second)
    assert coded != lorq.write(None, a, format=fmt)


@pytest.mark.parametrize(
    "first,second",
    [
        ({"area": (5, 7, 105, 57)}, {"area": "5,7,105,57"}),
        ({"area": [np.int64(5), 7, 105, 57], "reduce": np.uint8(1)}, {"area": (5, 7, 105, 57), "reduce": "1"}),
        ({"maxlyrs": np.int16(1)}, {"maxlyrs": "1", "maxpkts": None}),
    ],
)
def test_decoder_option_values_in_every_form(first, second):
    a = ppm_samples(SAMPLE)
    data = lorq.write(None, a, format="jp2", rate=0.2, ilyrrates=(0.01,))
    part = lorq.read(data, **first)
    np.testing.assert_array_equal(part, lorq.read(data, **second))
    assert part.shape != a.shape or (part != lorq.read(data)).any()


# Keyword options reach the codec typed; the transcoder gives the same
# options as text: both code, and decode, the same.
@pytest.mark.parametrize(
    "fmt,kwargs,text",
    [
        ("jpc", {"rate": 0.05, "mode": "Real", "prg": "RPCL", "ilyrrates": (0.01, 0.02)},
         "rate=0.05 mode=real prg=rpcl ilyrrates=0.01,0.02"),
        ("jp2", {"numrlvls": np.int8(3), "sop": True, "eph": False, "cblkwidth": 32, "tilewidth": 64},
         "numrlvls=3 sop cblkwidth=32 tilewidth=64"),
        ("jp2", {"rate": "3000B", "mode": "real", "lazy": True, "numgbits": 1}, "rate=3000B mode=real lazy numgbits=1"),
        ("pnm", {"text": True}, "text"),
    ],
)
def test_keyword_options_code_as_their_text(tmp_path, fmt, kwargs, text):
    program = require_program("lorq")
    out = tmp_path / f"out.{fmt}"
    args = [a for item in text.split() for a in ("-O", item)]
    run_peer(program, "-f", SAMPLE, "-T", fmt, "-F", out, *args)
    coded = lorq.write(None, ppm_samples(SAMPLE), format=fmt, **kwargs)
    assert coded == out.read_bytes()


@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({"area": (5, 7, 105, 57), "reduce": 1}, "area=5,7,105,57 reduce=1"),
        ({"maxlyrs": 1, "tile": 1}, "maxlyrs=1 tile=1"),
    ],
)
def test_decoder_keywords_decode_as_their_text(tmp_path, kwargs, text):
    program = require_program("lorq")
    a = ppm_samples(SAMPLE)
    source, out = tmp_path / "in.jp2", tmp_path / "out.ppm"
    source.write_bytes(lorq.write(None, a, format="jp2", rate=0.2, ilyrrates=(0.02,), tilewidth=96, tileheight=64))
    args = [a for item in text.split() for a in ("-o", item)]
    run_peer(program, "-f", source, "-T", "pnm", "-F", out, *args)
    np.testing.assert_array_equal(lorq.read(source, **kwargs), ppm_samples(out))


def test_options_lists_each_codecs_keywords():
    assert lorq.options("jpc") == lorq.options("jp2")
    assert lorq.options("jpc", "r") == lorq.options("jp2", "r")
    assert lorq.options("jpc")["mode"] == "one of 'int', 'real' (any case)"
    assert lorq.options("jpc", "r")["reduce"] == "an integer from 0 to 32"
    assert lorq.options("bmp") == {} and list(lorq.options("bmp", "r")) == ["maxsamples"]
    with pytest.raises(ValueError, match="mode"):
        lorq.options("jpc", "x")
    with pytest.raises(ValueError, match="unknown image format"):
        lorq.options("xyz")


# The keywords are the codecs' own published options: each one that
# lorq.options() lists reaches its codec, which at a value the option takes
# neither calls it unknown nor refuses the value (an option that needs
# others may still fail the option set), typed as the module passes it.
def sample_value(help):
    if help == "True or False":
        return True
    m = re.match(r"an integer from (-?\d+) to", help)
    if m:
        return int(m.group(1))
    m = re.match(r"one of '(\w+)'", help)
    if m:
        return m.group(1).upper()
    if help.startswith("a real >= 0"):
        return 0.5
    if help.startswith("reals above 0"):
        return (0.5,)
    if help.startswith("(x0, y0, x1, y1)"):
        return (0, 0, 8, 8)
    raise AssertionError(f"no sample value for {help!r}")


def codec_messages(call):
    """What the codec printed: the warnings of a call that succeeded or the
    messages of one that failed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
        except lorq.Error as err:
            return "\n".join(err.messages)
    return "\n".join(str(w.message) for w in caught if issubclass(w.category, lorq.CodecWarning))


def test_every_listed_option_reaches_its_codec():
    a = ppm_samples(SAMPLE)
    tried = 0
    for fmt in lorq.formats("w"):
        try:
            data = lorq.write(None, a, format=fmt)
        except lorq.Error:
            continue  # a format that cannot hold the image
        for mode in ("w", "r"):
            for name, help in lorq.options(fmt, mode).items():
                kw = {name: sample_value(help)}
                if mode == "w":
                    text = codec_messages(lambda: lorq.write(None, a, format=fmt, **kw))
                else:
                    text = codec_messages(lambda: lorq.read(data, format=fmt, **kw))
                assert "ignoring invalid option" not in text and "invalid value for option" not in text, (fmt, kw, text)
                tried += 1
    assert tried > 2 * len(lorq.options("jpc"))
    for fmt in lorq.formats():
        assert "maxsamples" in lorq.options(fmt, "r")


# --- Errors


def test_codec_errors_raise_with_the_library_messages(tmp_path):
    a = ppm_samples(SAMPLE)
    with pytest.raises(lorq.Error, match="cannot use real mode for lossless coding") as err:
        lorq.write(None, a, format="jp2", mode="real")
    assert "error: cannot use real mode for lossless coding" in err.value.messages
    with pytest.raises(lorq.Error, match="unknown image format"):
        lorq.read(b"not an image at all")
    with pytest.raises(lorq.Error, match="no image data"):
        lorq.read(b"")
    truncated = tmp_path / "truncated.jp2"
    truncated.write_bytes(lorq.write(None, a, format="jp2")[:300])
    with pytest.raises(lorq.Error) as err:
        lorq.read(truncated)
    assert err.value.messages
    with pytest.raises(FileNotFoundError):
        lorq.read(tmp_path / "missing.jp2")
    with pytest.raises(ValueError, match="unknown image format 'xyz'"):
        lorq.read(SAMPLE, format="xyz")
    with pytest.raises(ValueError, match="cannot guess"):
        lorq.write(tmp_path / "image.xyz", a)
    with pytest.raises(ValueError, match="does not fit in 4-bit"):
        lorq.write(None, a, format="pnm", prec=4)
    with pytest.raises(TypeError):
        lorq.write(None, a.astype(np.float32), format="pnm")
    with pytest.raises(ValueError, match="colour space"):
        lorq.write(None, a, format="pnm", colorspace="cmyk")
    with pytest.raises(TypeError):
        lorq.read(42)
    # The sample limit, which only the header tells against.
    with pytest.raises(lorq.Error, match="image too large: 57600 samples"):
        lorq.read(lorq.write(None, a, format="jp2"), maxsamples=57599)
    np.testing.assert_array_equal(lorq.read(lorq.write(None, a, format="jp2"), maxsamples=57600), a)


def test_exception_classes_and_their_bases():
    for cls in (lorq.CorruptError, lorq.UnsupportedError, lorq.LimitError, lorq.OptionError):
        assert issubclass(cls, lorq.Error) and cls.__module__ == "lorq"
    assert issubclass(lorq.OptionError, ValueError)
    assert issubclass(lorq.Error, RuntimeError)
    assert not issubclass(lorq.Error, (MemoryError, OSError))


def part2_stream():
    # An ordinary code stream whose Rsiz announces Part 2 extensions.
    data = bytearray(open(data_file("conformance/p0_01.j2k"), "rb").read())
    data[6:8] = b"\x80\x01"
    return bytes(data)


# Failures inside the library raise by the kind of failure it recorded, with
# its messages; the generic message that follows the cause changes nothing.
@pytest.mark.parametrize(
    "what, error, message",
    [
        ("part 2", lorq.UnsupportedError, "extensions of JPEG 2000 Part 2 .capabilities 0x8001. are not supported"),
        ("unknown", lorq.UnsupportedError, "unknown image format"),
        ("truncated", lorq.CorruptError, "truncated"),
        ("empty", lorq.CorruptError, "no image data"),
        ("limit", lorq.LimitError, "image too large: 57600 samples"),
        ("real lossless", lorq.OptionError, "cannot use real mode for lossless coding"),
        ("16-bit bmp", lorq.UnsupportedError, "BMP format supports 8-bit samples only"),
        ("missing mif data", FileNotFoundError, "cannot open the MIF component data file"),
        ("missing file", FileNotFoundError, "No such file or directory"),
    ],
)
def test_failures_raise_by_kind(tmp_path, what, error, message):
    a = ppm_samples(SAMPLE)
    jp2 = lorq.write(None, a, format="jp2")
    calls = {
        "part 2": lambda: lorq.read(part2_stream()),
        "unknown": lambda: lorq.read(b"not an image at all"),
        "truncated": lambda: lorq.read(jp2[:300]),
        "empty": lambda: lorq.read(b""),
        "limit": lambda: lorq.read(jp2, maxsamples=57599),
        "real lossless": lambda: lorq.write(None, a, format="jp2", mode="real"),
        "16-bit bmp": lambda: lorq.write(None, a.astype(np.uint16), format="bmp"),
        "missing mif data": lambda: lorq.read(
            f"MIF\ncomponent sampperx=1 samppery=1 data={tmp_path / 'none.pgm'}\nend\n".encode()
        ),
        "missing file": lambda: lorq.read(tmp_path / "missing.jp2"),
    }
    with pytest.raises(error, match=message) as err:
        calls[what]()
    assert type(err.value) is error
    if what != "missing file":
        assert err.value.messages
    if issubclass(error, OSError):
        assert err.value.errno == 2


# Memory that runs out inside the library raises MemoryError with the
# library's messages (in a child process whose address space is capped).
def test_memory_failure_raises_memoryerror():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer reserves more address space than the cap leaves")
    import subprocess

    child = (
        "import resource, numpy as np, lorq\n"
        "a = np.zeros((3000, 3000, 3), np.uint8)\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    lorq.write(None, a, format='jp2', threads=1)\n"
        "except MemoryError as e:\n"
        "    print('MemoryError', isinstance(e, lorq.Error), hasattr(e, 'messages'), e)\n"
    )
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=None, check=False)
    assert out.stdout.startswith("MemoryError False True cannot "), out.stdout + out.stderr


@pytest.mark.filterwarnings("ignore::lorq.CodecWarning")
def test_damaged_files_raise_or_decode():
    # The smallest of the damaged files: each decodes or raises with messages.
    files = sorted(data_file("corrupt").iterdir(), key=lambda p: p.stat().st_size)[:8]
    for path in files:
        try:
            lorq.read(path, planes=True)
        except lorq.Error as err:
            assert err.messages


def test_failed_write_keeps_the_old_file(tmp_path):
    a = ppm_samples(SAMPLE)
    path = tmp_path / "photo.jp2"
    lorq.write(path, a)
    before = path.read_bytes()
    with pytest.raises(lorq.Error):
        lorq.write(path, a, mode="real")
    with pytest.raises(OSError):
        lorq.write(tmp_path / "no such dir" / "photo.jp2", a)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["photo.jp2"]
    np.testing.assert_array_equal(lorq.read(path), a)


# --- Peers


def test_peer_files_decode_like_the_peer(tmp_path):
    require_tool("opj_compress")
    require_tool("opj_decompress")
    # Lossless files decode to the same samples; the irreversible wavelet
    # (real numbers there, fixed point here) to samples at most 1 apart.
    for name, args, tolerance in [("lossless.j2k", [], 0), ("lossy.jp2", ["-r", "20", "-I"], 1)]:
        coded = tmp_path / name
        decoded = tmp_path / (name + ".ppm")
        run_peer("opj_compress", "-i", SAMPLE, "-o", coded, *args)
        run_peer("opj_decompress", "-i", coded, "-o", decoded)
        ours = lorq.read(coded).astype(int)
        theirs = ppm_samples(decoded).astype(int)
        assert ours.shape == theirs.shape
        assert np.abs(ours - theirs).max() <= tolerance


def test_our_files_decode_with_the_peer(tmp_path):
    require_tool("opj_decompress")
    a = ppm_samples(SAMPLE)
    coded = tmp_path / "ours.jp2"
    lorq.write(coded, a, prg="rpcl", numrlvls=4)
    # The file is a JP2 file whose code stream has the order and the
    # resolutions asked for (COD: progression 2 is RPCL; 3 decompositions).
    data = coded.read_bytes()
    assert data[4:12] == b"jP  \r\n\x87\n"
    cod = data.index(b"\xff\x52", data.index(b"\xff\x4f\xff\x51"))
    assert data[cod + 5] == 2 and data[cod + 9] == 3
    decoded = tmp_path / "ours.ppm"
    run_peer("opj_decompress", "-i", coded, "-o", decoded)
    np.testing.assert_array_equal(ppm_samples(decoded), a)


# --- Threads


def test_coding_runs_without_the_gil(tmp_path):
    # Reading from and writing to a named pipe block until another thread
    # opens its other end, which that thread can do only while the call has
    # let go of the GIL; were it held, the watchdog would end the test.
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    try:
        pipe = tmp_path / "pipe"
        os.mkfifo(pipe)
        a = ppm_samples(SAMPLE)
        coded = lorq.write(None, a, format="jpc")
        with ThreadPoolExecutor(max_workers=1) as pool:
            reading = pool.submit(lorq.read, pipe)
            with open(pipe, "wb") as f:
                f.write(coded)
            np.testing.assert_array_equal(reading.result(), a)
            writing = pool.submit(lorq.write, pipe, a, format="jpc")
            with open(pipe, "rb") as f:
                written = f.read()
            writing.result()
        assert written == coded
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_concurrent_calls_keep_their_results_and_messages():
    a = ppm_samples(SAMPLE)

    def job(k):
        if k % 3 == 0:
            with pytest.raises(lorq.Error) as err:
                lorq.write(None, a, format="jpc", mode="real")
            return err.value.messages
        return lorq.read(lorq.write(None, a, format="jpc", numrlvls=3 + k % 4))

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(job, range(12)))
    for k, r in enumerate(results):
        if k % 3 == 0:
            assert r == ["error: cannot use real mode for lossless coding", "invalid JP encoder options"]
        else:
            np.testing.assert_array_equal(r, a)


# --- Transcoding


@pytest.mark.parametrize("stream,dst,options", [
    ("conformance/p0_04.j2k", "out.j2k", {}),
    ("conformance/p0_10.j2k", "out.jp2", {"lazy": True, "prg": "rpcl", "sop": True}),
    ("jp2/file1.jp2", "out.jp2", {"termall": True}),
    ("conformance/p0_04.j2k", "out.j2k", {"ht": True}),
    ("jp2/file1.jp2", "out.jph", {}),
    ("htj2k/Bretagne1_ht_lossy.j2k", "out.jp2", {}),
])
def test_transcode_decodes_as_the_input(tmp_path, stream, dst, options):
    src = data_file(stream)
    out = tmp_path / dst
    lorq.transcode(src, out, **options)
    assert np.array_equal(lorq.read(out), lorq.read(src))


def test_transcode_refuses_options_that_change_coefficients(tmp_path):
    src = data_file("conformance/p0_01.j2k")
    with pytest.raises(lorq.OptionError, match="option numrlvls cannot be changed when transcoding"):
        lorq.transcode(src, tmp_path / "out.j2k", numrlvls=2)
    assert not (tmp_path / "out.j2k").exists()
    bad = tmp_path / "bad.j2k"
    bad.write_bytes(src.read_bytes()[:200])
    with pytest.raises(lorq.CorruptError):
        lorq.transcode(bad, tmp_path / "out.j2k")

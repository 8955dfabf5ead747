"""The Dask example: a folder of images transcoded on a local cluster."""

import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import lorq

from lorqtest import SAMPLE, SOURCE, TESTDATA, data_file

EXAMPLE = SOURCE / "examples" / "dask_transcode.py"


def transcode(source, target, *options):
    proc = subprocess.run(
        [sys.executable, EXAMPLE, source, target, "--workers", "2", *options],
        capture_output=True, text=True, timeout=600)
    print(proc.stdout, proc.stderr)
    return proc


def test_folder_transcoded_on_two_workers(tmp_path):
    source, target = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    images = [SAMPLE] + [p for p in (TESTDATA / "images" / "bretagne1.ppm", TESTDATA / "conformance" / "p0_14.j2k")
                         if p.exists()]
    for p in images:
        shutil.copy(p, source)
    (source / "broken.jp2").write_bytes(b"not an image")

    proc = transcode(source, target, "--to", "jp2", "-O", "prg=rpcl", "-O", "sop")

    # The broken file fails alone; every other image is transcoded losslessly
    # with the options given.
    assert proc.returncode == 1
    assert "broken.jp2: FAILED" in proc.stdout and "unknown image format" in proc.stdout
    assert f"{len(images)} of {len(images) + 1} images transcoded" in proc.stdout
    assert "of 2 workers" in proc.stdout
    for p in images:
        coded = target / f"{p.stem}.jp2"
        assert b"\xff\x91" in coded.read_bytes()
        np.testing.assert_array_equal(lorq.read(coded), lorq.read(p))


# A JP2 file whose colours an embedded ICC profile defines, and a code
# stream of subsampled components: each comes out with its profile, its
# sampling and its samples.
@pytest.mark.parametrize("to", ["jp2", "jpc"])
def test_icc_tagged_and_subsampled_images(tmp_path, to):
    source, target = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    icc, subsampled = data_file("corrupt/issue171.jp2"), data_file("conformance/p0_06.j2k")
    shutil.copy(icc, source / "icc.jp2")
    shutil.copy(subsampled, source / "subsampled.j2k")

    proc = transcode(source, target, "--to", to)
    assert proc.returncode == 0
    assert "2 of 2 images transcoded" in proc.stdout
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", lorq.CodecWarning)
        for name in ("icc", "subsampled"):
            planes, info = lorq.read(source / ("icc.jp2" if name == "icc" else "subsampled.j2k"), planes=True, info=True)
            back, binfo = lorq.read(target / f"{name}.{to}", planes=True, info=True)
            for key in ("hstep", "vstep", "width", "height", "prec", "sgnd"):
                assert [c[key] for c in binfo["components"]] == [c[key] for c in info["components"]]
            for p, q in zip(planes, back):
                np.testing.assert_array_equal(p, q)
            if name == "icc" and to == "jp2":
                assert binfo["colorspace"] == "rgb" and binfo["icc"] == info["icc"]

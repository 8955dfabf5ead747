"""The Dask example: a folder of images transcoded on a local cluster."""

import shutil
import subprocess
import sys

import numpy as np

import lorq

from lorqtest import SAMPLE, SOURCE, TESTDATA

EXAMPLE = SOURCE / "examples" / "dask_transcode.py"


def test_folder_transcoded_on_two_workers(tmp_path):
    source, target = tmp_path / "in", tmp_path / "out"
    source.mkdir()
    images = [SAMPLE] + [p for p in (TESTDATA / "images" / "bretagne1.ppm", TESTDATA / "conformance" / "p0_14.j2k")
                         if p.exists()]
    for p in images:
        shutil.copy(p, source)
    (source / "broken.jp2").write_bytes(b"not an image")

    proc = subprocess.run(
        [sys.executable, EXAMPLE, source, target, "--workers", "2", "--to", "jp2", "-O", "prg=rpcl", "-O", "sop"],
        capture_output=True, text=True, timeout=600)
    print(proc.stdout, proc.stderr)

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

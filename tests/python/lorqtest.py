"""Paths and helpers shared by the tests of the Python module."""

import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

SOURCE = pathlib.Path(os.environ.get("LORQ_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
TESTDATA = pathlib.Path(os.environ.get("LORQ_TESTDATA_DIR", SOURCE.parent / "shared" / "testdata"))
SAMPLE = SOURCE / "sample" / "bretagne-160.ppm"


def data_file(rel):
    """A file of the shared test data; skips the test when it is absent."""
    path = TESTDATA / rel
    if not path.exists():
        pytest.skip(f"test data {rel} not found")
    return path


def require_tool(name):
    if shutil.which(name) is None:
        pytest.skip(f"peer tool {name} not installed")


def require_program(name):
    """The path of one of the library's programs (LORQ_PROGRAM_DIR); skips
    the test when it is not there."""
    directory = os.environ.get("LORQ_PROGRAM_DIR")
    path = pathlib.Path(directory) / name if directory else None
    if path is None or not path.exists():
        pytest.skip(f"the program {name} is not built here (LORQ_PROGRAM_DIR unset or without it)")
    return path


def run_peer(*args):
    """Runs a peer program, without the sanitizer run-times that a sanitizer
    build preloads into the interpreter."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([str(a) for a in args], check=True, capture_output=True, env=env)


def ppm_samples(path):
    """The samples of a binary 8-bit PPM, parsed here rather than by lorq."""
    data = pathlib.Path(path).read_bytes()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end : end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P6" and fields[3] == b"255"
    width, height = int(fields[1]), int(fields[2])
    return np.frombuffer(data[pos + 1 :], np.uint8).reshape(height, width, 3)

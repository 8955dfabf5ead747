#!/usr/bin/env python3
"""Transcodes a folder of images with Dask, one task per image.

Each task reads an image with lorq.read and writes it with lorq.write in
the chosen format, component by component (so that subsampled components
keep their sampling), with the colour space, the precisions and, where the
colours come from an embedded ICC profile, the profile of the input; Dask's scheduler spreads the tasks over the workers of a
local cluster, or over the machines of a running cluster (--scheduler), on
which the Python module lorq must be installed.

    python3 examples/dask_transcode.py photos/ coded/ --to jp2 -O rate=0.05 -O mode=real
    python3 examples/dask_transcode.py photos/ coded/ --workers 8
    python3 examples/dask_transcode.py photos/ coded/ --scheduler tcp://10.0.0.1:8786

Prints one line per image and exits with status 1 if any image failed.
"""

import argparse
import pathlib
import sys
import time

from dask.distributed import Client, LocalCluster, get_worker

import lorq


def transcode(src, dst, options):
    """One task: src decoded and written to dst with the encoder options.

    Returns (src, dst, bytes in, bytes out, seconds, worker, error); a
    failure is reported in the result rather than raised, so that the other
    images go on."""
    start = time.perf_counter()
    worker = get_worker().address
    try:
        planes, info = lorq.read(src, info=True, planes=True)
        precs = [c["prec"] for c in info["components"]]
        lorq.write(dst, planes, colorspace=info["colorspace"], prec=precs, icc=info.get("icc"), **options)
    except (lorq.Error, OSError, ValueError) as err:
        return src, dst, 0, 0, time.perf_counter() - start, worker, str(err)
    size_in, size_out = pathlib.Path(src).stat().st_size, pathlib.Path(dst).stat().st_size
    return src, dst, size_in, size_out, time.perf_counter() - start, worker, None


def encoder_options(items):
    """-O tag=value and -O tag as keyword options of lorq.write."""
    options = {}
    for item in items:
        tag, sep, value = item.partition("=")
        options[tag] = value if sep else True
    return options


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", type=pathlib.Path, help="folder of images (every file in it)")
    parser.add_argument("target", type=pathlib.Path, help="folder for the results (created)")
    parser.add_argument("--to", default="jp2", help="output format (default jp2)")
    parser.add_argument("-O", dest="options", action="append", default=[], metavar="TAG[=VALUE]",
                        help="encoder option, repeatable (rate=0.05, mode=real, prg=rpcl, ...)")
    parser.add_argument("--workers", type=int, default=2, help="workers of the local cluster (default 2)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler instead of a local cluster")
    args = parser.parse_args()
    if args.to not in lorq.formats("w"):
        parser.error(f"cannot write the format {args.to} (writable: {', '.join(lorq.formats('w'))})")

    sources = sorted(p for p in args.source.iterdir() if p.is_file())
    args.target.mkdir(parents=True, exist_ok=True)
    options = encoder_options(args.options)

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    with client:
        futures = client.map(
            transcode,
            [str(p) for p in sources],
            [str(args.target / f"{p.stem}.{args.to}") for p in sources],
            options=options,
            pure=False,
        )
        results = client.gather(futures)
        workers = len(client.scheduler_info()["workers"])

    failed = 0
    for src, dst, size_in, size_out, seconds, worker, error in results:
        name = pathlib.Path(src).name
        if error:
            failed += 1
            print(f"{name}: FAILED on {worker}: {error}")
        else:
            print(f"{name} -> {pathlib.Path(dst).name}: {size_in} -> {size_out} bytes, {seconds:.2f} s on {worker}")
    used = len({r[5] for r in results})
    print(f"{len(results) - failed} of {len(results)} images transcoded by {used} of {workers} workers")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Reads ndarray records: int32 ndims, int32 extents, then the elements, in
little-endian byte order with no padding. Records follow one another in a
file. Run as a program it prints each record's shape, min, max and mean.

    python3 test_scripts/ndarray.py FILE [--dtype float32]
"""
import argparse
import sys

import numpy as np


def read_records(path, dtype=np.float32):
    """Returns a list of numpy arrays, one per record, shaped by its extents.

    A record with no dimensions carries no element and reads as an empty
    array; a record with an extent <= 0 carries no element either.
    """
    dtype = np.dtype(dtype).newbyteorder("<")
    with open(path, "rb") as f:
        raw = f.read()
    out, pos = [], 0
    while pos < len(raw):
        if pos + 4 > len(raw):
            raise ValueError(f"{path}: truncated record header at byte {pos}")
        ndims = int(np.frombuffer(raw, "<i4", 1, pos)[0])
        pos += 4
        if ndims <= 0:
            out.append(np.zeros((0,), dtype))
            continue
        if pos + 4 * ndims > len(raw):
            raise ValueError(f"{path}: truncated shape at byte {pos}")
        shape = [int(e) for e in np.frombuffer(raw, "<i4", ndims, pos)]
        pos += 4 * ndims
        count = 1
        for e in shape:
            count = count * e if e > 0 else 0
        if count == 0:
            out.append(np.zeros([max(e, 0) for e in shape], dtype))
            continue
        nbytes = count * dtype.itemsize
        if pos + nbytes > len(raw):
            raise ValueError(f"{path}: truncated elements at byte {pos}")
        out.append(np.frombuffer(raw, dtype, count, pos).reshape(shape))
        pos += nbytes
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("file")
    p.add_argument("--dtype", default="float32")
    a = p.parse_args(argv)
    for i, r in enumerate(read_records(a.file, a.dtype)):
        if r.size:
            print(f"record {i}: shape {tuple(r.shape)} min {r.min():.7g} max {r.max():.7g} mean {r.mean():.7g}")
        else:
            print(f"record {i}: shape {tuple(r.shape)} (no elements)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

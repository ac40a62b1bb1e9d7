"""Reader of the library's ndarray records.

A record is int32 ndims, ndims int32 extents, then the elements, little
endian, no padding; records follow one another in a file (what
``kelcuda::fwrite_ndarray`` appends). Run as a program it prints each
record's shape, min, max and mean::

    python3 -m duverovo3.ndarray FILE [--dtype float32]
"""
import argparse
import os
import sys

import numpy as np

# Files at least this large are memory-mapped instead of read.
MMAP_THRESHOLD = 64 << 20


def _headers(path, itemsize):
    """Yields (shape, count, offset) per record, reading only the headers."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        pos, index = 0, 0
        while pos < size:
            if pos + 4 > size:
                raise ValueError(f"{path}: record {index}: truncated record header at byte {pos}")
            f.seek(pos)
            ndims = int(np.frombuffer(f.read(4), "<i4")[0])
            pos += 4
            if ndims <= 0:
                # No dimensions: no element either.
                yield (0,), 0, pos
                index += 1
                continue
            if pos + 4 * ndims > size:
                raise ValueError(f"{path}: record {index}: truncated shape ({ndims} dimensions) at byte {pos}")
            shape = tuple(int(e) for e in np.frombuffer(f.read(4 * ndims), "<i4"))
            pos += 4 * ndims
            count = 1
            for e in shape:
                count = count * e if e > 0 else 0
            shape = tuple(max(e, 0) for e in shape)
            nbytes = count * itemsize
            if pos + nbytes > size:
                raise ValueError(
                    f"{path}: record {index} has shape {shape}, {count} elements of {itemsize} bytes "
                    f"({nbytes} bytes) after byte {pos}, but the file holds only {size - pos} more bytes: "
                    f"wrong dtype, or a truncated or foreign file"
                )
            yield shape, count, pos
            pos += nbytes
            index += 1


def read_records(path, dtype=np.float32, mmap=None):
    """Returns a list of numpy arrays, one per record, shaped by its extents.

    Every array is writable. With ``mmap`` None, files of MMAP_THRESHOLD
    bytes or more are memory-mapped copy-on-write (pages are read when
    touched; writing changes the array, never the file); True or False
    forces either way. A record with no dimensions, or an extent <= 0,
    carries no element and reads as an empty array. A file that does not
    match its headers raises ValueError saying which record and why.
    """
    dtype = np.dtype(dtype).newbyteorder("<")
    if mmap is None:
        mmap = os.path.getsize(path) >= MMAP_THRESHOLD
    out = []
    for shape, count, offset in list(_headers(path, dtype.itemsize)):
        if count == 0:
            out.append(np.zeros(shape, dtype))
        elif mmap:
            out.append(np.memmap(path, dtype=dtype, mode="c", offset=offset, shape=shape))
        else:
            with open(path, "rb") as f:
                f.seek(offset)
                a = np.fromfile(f, dtype=dtype, count=count)
            out.append(a.reshape(shape))
    return out


def read_ndarray(path, index=0, dtype=np.float32, mmap=None):
    """The record ``index`` of the file (the first by default)."""
    recs = read_records(path, dtype, mmap)
    if not -len(recs) <= index < len(recs):
        raise IndexError(f"{path}: no record {index}, the file holds {len(recs)}")
    return recs[index]


def main(argv=None):
    p = argparse.ArgumentParser(description="Prints the shape, min, max and mean of each ndarray record.")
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

#!/usr/bin/env python3
"""Prints values of a Philox stream computed with numpy, one per line:

    philox.py SEED OFFSET N [words|uniformf|integers LOW HIGH]

The same values as the library's hbuff_philox_u32, hbuff_philox_uniformf
and hbuff_philox_int (and their device fills) for a stream {SEED, OFFSET}.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from duverovo3 import philox  # noqa: E402


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip())
        return 2
    seed, offset, n = (int(a, 0) for a in argv[:3])
    kind = argv[3] if len(argv) > 3 else "words"
    if kind == "words":
        values = philox.words(seed, offset, n)
    elif kind == "uniformf":
        values = philox.uniformf(seed, offset, n)
    elif kind == "integers":
        values = philox.integers(seed, offset, n, int(argv[4]), int(argv[5]))
    else:
        print("unknown kind " + kind)
        return 2
    for v in values:
        print(repr(float(v)) if kind == "uniformf" else int(v))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

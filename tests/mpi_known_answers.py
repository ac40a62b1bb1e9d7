"""Computes the known answers of tests/test_kelcumpi.cu without the library:
the ill-conditioned sequence in Python integers and Fractions, the Philox
uniform fills in the numpy Philox of python/duverovo3, each sum exact in
Fractions and rounded once to double and to float (nearest, ties to even).
Run: PYTHONPATH=python python3 tests/mpi_known_answers.py
"""

import math
from fractions import Fraction

import numpy as np

from duverovo3 import philox


def round_to(s, p, emin):
    """s rounded to p significant bits (exponents down to emin), ties to even."""
    if s == 0:
        return Fraction(0)
    neg = s < 0
    a = -s if neg else s
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    lsb = max(e - (p - 1), emin)
    q = a / Fraction(2) ** lsb
    n = q.numerator // q.denominator
    rem = q - n
    if rem > Fraction(1, 2) or (rem == Fraction(1, 2) and n % 2 == 1):
        n += 1
    r = n * Fraction(2) ** lsb
    return -r if neg else r


def f32_hex(r):
    return float(np.float32(float(r))).hex()  # r has 24 bits: exact in both


def ill_conditioned(n):
    """Every tenth term +-2^80 (cancelling in pairs), the others s m 2^e with
    odd m < 2^24: every term exact in float and in double."""
    out = []
    for i in range(n):
        if i % 10 == 0:
            out.append(Fraction((1 if (i // 10) % 2 == 0 else -1) * 2**80))
            continue
        m = ((i * 2654435761) % (1 << 24)) | 1
        e = (i * 40503) % 97 - 60
        s = 1 if (i * 7) % 3 == 0 else -1
        out.append(Fraction(s * m) * Fraction(2) ** e)
    return out


def main():
    xs = ill_conditioned(1000)
    s = sum(xs, Fraction(0))
    print("ill-conditioned, 1000 terms: double", float(round_to(s, 53, -1074)).hex(),
          "float", f32_hex(round_to(s, 24, -149)), "fsum", math.fsum(float(x) for x in xs).hex())
    naive = 0.0
    for x in xs:
        naive += float(x)
    print("  naive double sum, for contrast:", naive.hex())

    seed, offset, n = 20261221, 3, 30001
    w = philox.words(seed, (offset + 1) // 2 * 2, 2 * n).astype(np.uint64)
    z = w[0::2] ^ (w[1::2] << np.uint64(21))
    u = [min(round_to(Fraction(2 * int(v) + 1, 2**54), 53, -1074), Fraction(2**53 - 1, 2**53)) for v in z]
    su = sum(u, Fraction(0))
    print("uniform doubles, seed", seed, "offset", offset, "n", n, ":", float(round_to(su, 53, -1074)).hex(),
          "fsum", math.fsum(float(v) for v in u).hex())
    uf = philox.uniformf(seed, offset, n)
    sf = sum((Fraction(float(v)) for v in uf), Fraction(0))
    print("uniform floats, same stream:", f32_hex(round_to(sf, 24, -149)))


main()

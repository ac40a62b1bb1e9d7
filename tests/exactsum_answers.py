"""Computes the known answers of tests/test_kelcuexactsum.cu.

The sums are exact rational sums (fractions.Fraction) of the inputs,
rounded to the nearest double or float (ties to even) by the integer
rounding below, which is checked against float() and math.fsum for doubles.
The generated inputs come from SplitMix64 in Python integers, so the test
makes the same values. Run: python3 tests/exactsum_answers.py and compare
with the tables in the test file.
"""

import math
import struct
from fractions import Fraction

M64 = (1 << 64) - 1


def splitmix64(x):
    x = (x + 0x9E3779B97F4A7C15) & M64
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return x, z ^ (z >> 31)


def d_of_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def f_of_bits(b):
    return Fraction(struct.unpack("<f", struct.pack("<I", b))[0])


def round_to(F, p, emin):
    """Nearest value of a binary format with p significand bits and least
    exponent emin (of the leading bit), ties to even; None beyond its range
    (the caller knows the largest exponent)."""
    if F == 0:
        return Fraction(0)
    sign = -1 if F < 0 else 1
    a = abs(F)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    q_exp = max(e, emin) - (p - 1)  # exponent of the last significand bit
    scaled = a / Fraction(2) ** q_exp
    n, r = divmod(scaled.numerator, scaled.denominator)
    twice = 2 * r
    if twice > scaled.denominator or (twice == scaled.denominator and n % 2 == 1):
        n += 1
    return sign * Fraction(n) * Fraction(2) ** q_exp


def round_double(F):
    r = round_to(F, 53, -1022)
    if abs(r) >= Fraction(2) ** 1024:
        return math.inf if r > 0 else -math.inf
    return float(r)


def round_float(F):
    r = round_to(F, 24, -126)
    if abs(r) >= Fraction(2) ** 128:
        return math.inf if r > 0 else -math.inf
    return float(r)


def special_sum(xs, rounder):
    if any(math.isnan(x) for x in xs):
        return math.nan
    pinf = any(x == math.inf for x in xs)
    ninf = any(x == -math.inf for x in xs)
    if pinf and ninf:
        return math.nan
    if pinf:
        return math.inf
    if ninf:
        return -math.inf
    s = rounder(sum((Fraction(x) for x in xs), Fraction(0)))
    if s == 0:
        return -0.0 if xs and all(math.copysign(1, x) < 0 for x in xs) else 0.0
    return s


# ---- generated inputs, as the test makes them ----------------------------
def gen_double(kind, seed, n):
    x, out = seed, []
    for i in range(n):
        x, r = splitmix64(x)
        if kind == 0:  # uniform in [-1, 1)
            out.append(Fraction(r >> 11, 1 << 52) - 1)
        elif kind == 1:  # 2^-64 .. 2^63, random signs
            e = 1023 - 64 + ((r >> 52) & 127)
            out.append(Fraction(d_of_bits((r & (1 << 63)) | (e << 52) | (r & ((1 << 52) - 1)))))
        elif kind == 2:  # every finite exponent, subnormals included
            e = ((r >> 52) & 0x7FF) % 2000  # up to 2^976
            out.append(Fraction(d_of_bits((r & (1 << 63)) | (e << 52) | (r & ((1 << 52) - 1)))))
        else:  # b, s, -b: the big terms cancel, the small ones remain
            if i % 3 == 2:
                out.append(-out[-2])
            else:
                e = 1023 - 20 + ((r >> 52) & 63) if i % 3 == 0 else 1023 - 70
                out.append(Fraction(d_of_bits((r & (1 << 63)) | (e << 52) | (r & ((1 << 52) - 1)))))
    return out


def gen_float(kind, seed, n):
    x, out = seed, []
    for i in range(n):
        x, r = splitmix64(x)
        w = r >> 32
        if kind == 0:  # uniform in [-1, 1)
            out.append(Fraction(w >> 8, 1 << 23) - 1)
        elif kind == 1:  # 2^-30 .. 2^33
            e = 127 - 30 + ((w >> 23) & 63)
            out.append(f_of_bits((w & 0x80000000) | (e << 23) | (w & 0x7FFFFF)))
        elif kind == 2:
            e = ((w >> 23) & 0xFF) % 240  # up to 2^112
            out.append(f_of_bits((w & 0x80000000) | (e << 23) | (w & 0x7FFFFF)))
        else:
            if i % 3 == 2:
                out.append(-out[-2])
            else:
                e = 127 - 10 + ((w >> 23) & 31) if i % 3 == 0 else 127 - 40
                out.append(f_of_bits((w & 0x80000000) | (e << 23) | (w & 0x7FFFFF)))
    return out


DMAX = float.fromhex("0x1.fffffffffffffp+1023")
DMIN = 2.0**-1022
TINY = 2.0**-1074
FMAX = float.fromhex("0x1.fffffep+127")
FTINY = 2.0**-149
INF, NAN = math.inf, math.nan
# Hand-made cases, named as in the test; the float ones are float values.
HAND_D = [
    ("empty", []),
    ("minus_zero", [-0.0]),
    ("minus_zeros", [-0.0, -0.0, -0.0]),
    ("mixed_zeros", [-0.0, 0.0]),
    ("cancel_to_plus_zero", [-1.0, 1.0]),
    ("big_small_big", [1e16, 1.0, -1e16]),
    ("big_small_terms", [1e16, 3.25, -1e16, 1e-5, 2.5, -1e-5]),
    ("tie_to_even_down", [2.0**53, 1.0]),
    ("tie_to_even_up", [2.0**53 + 2, 1.0]),
    ("tie_broken_by_sticky", [2.0**53, 1.0, 2.0**-1000]),
    ("below_half", [1.0, 2.0**-53, -(2.0**-1074)]),
    ("cancel_to_subnormal", [1e300, TINY, -1e300]),
    ("subnormals_add_up", [TINY, TINY, TINY, 3 * TINY]),
    ("subnormal_to_normal", [DMIN - TINY, TINY]),
    ("min_normal_diff", [1.5 * DMIN, -DMIN]),
    ("overflow", [DMAX, DMAX]),
    ("overflow_negative", [-DMAX, -DMAX]),
    ("overflow_and_back", [DMAX, DMAX, -DMAX]),
    ("max_plus_half_ulp_ties_up", [DMAX, 2.0**970]),
    ("max_plus_below_half_ulp", [DMAX, 2.0**969]),
    ("max_plus_half_ulp_minus_tiny", [DMAX, 2.0**970, -TINY]),
    ("nan", [1.0, NAN, 2.0]),
    ("inf", [1.0, INF]),
    ("minus_inf", [-INF, DMAX, DMAX]),
    ("both_infs", [INF, -INF]),
    ("inf_and_nan", [INF, NAN]),
    ("inf_beats_overflow", [DMAX, DMAX, -INF]),
]
HAND_F = [
    ("empty", []),
    ("minus_zero", [-0.0]),
    ("mixed_zeros", [0.0, -0.0]),
    ("big_small_big", [2.0**30, 1.0, -(2.0**30)]),
    ("tie_to_even_down", [2.0**24, 1.0]),
    ("tie_to_even_up", [2.0**24 + 2, 1.0]),
    ("tie_broken_by_sticky", [2.0**24, 1.0, FTINY]),
    ("cancel_to_subnormal", [2.0**100, FTINY, -(2.0**100)]),
    ("subnormals_add_up", [FTINY, FTINY, 2 * FTINY]),
    ("overflow", [FMAX, FMAX]),
    ("overflow_and_back", [FMAX, FMAX, -FMAX]),
    ("max_plus_half_ulp_ties_up", [FMAX, 2.0**103]),
    ("max_plus_below_half_ulp", [FMAX, 2.0**102]),
    ("nan", [NAN, 1.0]),
    ("minus_inf", [-INF, FMAX]),
    ("both_infs", [-INF, INF]),
]


def lit(x, suffix=""):
    if math.isnan(x):
        return "kNaN" + suffix.upper()
    if math.isinf(x):
        return ("-" if x < 0 else "") + "kInf" + suffix.upper()
    return float.hex(x) + suffix


GEN_CASES = [(k, 1000 + k, n) for k in range(4) for n in (1, 1000, 4097, 70001)] + [(3, 1003, 100)]


def main():
    for name, xs in HAND_D:
        print('{"%s", {%s}, %s},' % (name, ", ".join(lit(x) for x in xs), lit(special_sum(xs, round_double))))
    for name, xs in HAND_F:
        assert all(round_float(Fraction(x)) == x for x in xs if math.isfinite(x))
        print('{"%s", {%s}, %s},' % (name, ", ".join(lit(x, "f") for x in xs), lit(special_sum(xs, round_float), "f")))
    print("// {kind, seed, N, double sum, float sum}")
    for kind, seed, n in GEN_CASES:
        xs = gen_double(kind, seed, n)
        s = round_double(sum(xs, Fraction(0)))
        if math.isfinite(s):
            assert s == math.fsum(float(v) for v in xs)
            assert s == float(sum(xs, Fraction(0)))
        fs = round_float(sum(gen_float(kind, seed, n), Fraction(0)))
        print("{%d, %d, %d, %s, %s}," % (kind, seed, n, float.hex(s) if math.isfinite(s) else s, float.hex(fs)))

    # Long runs of one exponent, every significand bit set.
    n = 3000017
    print("one exponent:", float.hex(round_double(Fraction(float.fromhex("0x1.fffffffffffffp+0")) * n)),
          float.hex(round_float(Fraction(float.fromhex("0x1.fffffep+0")) * n)))

    # A host bin's fold limit: 16384 elements of one exponent fill each of
    # the eight bin sets with 2048 significands of 53 ones, the most a bin
    # holds; one more chunk, and a tail added one at a time.
    for n in (16384, 16384 + 512, 32768 + 19):
        print("fold limit %d:" % n, float.hex(round_double(Fraction(float.fromhex("0x1.fffffffffffffp+0")) * n)),
              float.hex(round_double(Fraction(float.fromhex("-0x1.fffffffffffffp+1000")) * n)))

    # Alternating harmonic series of the doubles nearest 1/k, k = 1..n.
    for n in (1000, 100000):
        xs = [(-1.0) ** (k + 1) * (1.0 / k) for k in range(1, n + 1)]
        print("alternating %d: %s" % (n, float.hex(round_double(sum(map(Fraction, xs), Fraction(0))))))
        fx = [round_float(Fraction(1, k)) * (-1) ** (k + 1) for k in range(1, n + 1)]
        print("alternating float %d: %s" % (n, float.hex(round_float(sum(map(Fraction, fx), Fraction(0))))))


if __name__ == "__main__":
    main()

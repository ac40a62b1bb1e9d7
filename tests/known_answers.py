"""Computes the known-answer tables of the host-and-kernel tests.

Each value comes from the documented algorithm, written here again without
the library: integer generators in Python integers reduced modulo 2^32 or
2^64, single-precision steps in numpy.float32 (every operation rounded, as
the library does without contraction), double-precision steps in Python
floats, and everything that goes through a sine, cosine, logarithm,
exponential or arc tangent in mpmath at 40 digits (those entries are
compared with a tolerance, since their last bits depend on the math
library). Run: python3 tests/known_answers.py (needs numpy and mpmath) and
compare with the tables in the test files.
"""

from fractions import Fraction

import mpmath
import numpy as np

mpmath.mp.dps = 40
f32 = np.float32
M32, M64 = (1 << 32) - 1, (1 << 64) - 1
LIB_PI = 3.1415926535897936  # the library's pi, one ulp above the nearest double
LIB_2PI = 2 * LIB_PI


def d(x):
    return repr(float(x))


def f(x):
    return "%.9gf" % float(f32(x))


def hexu(x, w=8):
    return "0x%0*Xu" % (w, x)


# --- xoroshiro64**, xoroshiro128+, SplitMix -------------------------------
def splitmix32(x):
    x = (x + 0x9E3779B9) & M32
    z = x
    z = ((z ^ (z >> 16)) * 0x21F0AAAD) & M32
    z = ((z ^ (z >> 15)) * 0x735A2D97) & M32
    return x, z ^ (z >> 15)


def splitmix64(x):
    x = (x + 0x9E3779B97F4A7C15) & M64
    z = x
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return x, z ^ (z >> 31)


def rotl(x, k, w):
    m = (1 << w) - 1
    return ((x << k) | (x >> (w - k))) & m if k else x


def xs64_seed(seed):
    x, _ = splitmix32(seed)
    x, a = splitmix32(x)
    x, b = splitmix32(x)
    return [a, b]


def xs64_next(s):
    s0, s1 = s
    r = (rotl((s0 * 0x9E3779BB) & M32, 5, 32) * 5) & M32
    s1 ^= s0
    s[0] = rotl(s0, 26, 32) ^ s1 ^ ((s1 << 9) & M32)
    s[1] = rotl(s1, 13, 32)
    return r


def xs128_next(s):
    s0, s1 = s
    r = (s0 + s1) & M64
    s1 ^= s0
    s[0] = rotl(s0, 24, 64) ^ s1 ^ ((s1 << 16) & M64)
    s[1] = rotl(s1, 37, 64)
    return r


def xs128_jump(s):
    a0 = a1 = 0
    for word in (0xDF900294D8F554A5, 0x170865DF4B3201FC):
        for b in range(64):
            if word >> b & 1:
                a0 ^= s[0]
                a1 ^= s[1]
            xs128_next(s)
    s[0], s[1] = a0, a1


def xoroshiro_tables():
    assert xs64_seed(0) == [0xD9C0799C, 0xAF362E10]
    s = [1, 2]
    assert [xs64_next(s) for _ in range(4)] == [3802928447, 813792938, 1618621494, 2955957307]
    t = [1, 2]
    assert xs128_next(t) == 3
    t = [1, 2]
    xs128_jump(t)
    assert t == [0x66FBD4BE1DF0A7B5, 0x830C3DDBB4AA3172]
    s = xs64_seed(12345)
    a = [xs64_next(s) for _ in range(16)]
    x = (678 + 0x9E3779B97F4A7C15) & M64
    x, t0 = splitmix64(x)
    x, t1 = splitmix64(x)
    t = [t0, t1]
    b = [xs128_next(t) for _ in range(16)]
    xs128_jump(t)
    x, mix = 0, []
    for _ in range(4):
        x, z = splitmix32(x)
        mix.append(z)
    print("xoroshiro a:", ", ".join(hexu(v) for v in a))
    print("xoroshiro b:", ", ".join(hexu(v, 16) + "l" for v in b))
    print("xoroshiro jumped:", ", ".join(hexu(v, 16) + "l" for v in t))
    print("splitmix32:", ", ".join(hexu(v) for v in mix))


# --- LCGs -----------------------------------------------------------------
def trunc_rem(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return a - q * b


def wrap(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def dpr32_step(s):
    r = trunc_rem(wrap(s * 25137 + 1, 32), 1 << 29)
    return r + (1 << 29) if r < 0 else r


def dpr64_step(s):
    r = trunc_rem(wrap(s * 1201633 + 1, 64), 4294967295)
    return r + 4294967295 if r < 0 else r


def lcg_tables():
    s, l, seeds32, seeds64 = 1, 0, [], []
    for _ in range(8):
        s = dpr32_step(s)
        seeds32.append(s)
        l = dpr64_step(l)
        seeds64.append(l)
    assert seeds32[:5] == [25138, 95022995, 54337828, 90382309, 439272662]
    a, b, dd, c = 42, 99, 5, 7
    f32s, f64s, d64s, n32s = [], [], [], []
    for _ in range(8):
        a = dpr32_step(a)
        f32s.append(f32(a) * f32(2.0**-29))
        b = dpr64_step(b)
        f64s.append(f32(b) * f32(2.0**-32))
        dd = dpr64_step(dd)
        d64s.append(float(dd) / 4294967294.0)
        c = dpr32_step(c)
        u1 = f32(c) * f32(2.0**-29)
        c = dpr32_step(c)
        u2 = f32(c) * f32(2.0**-29)
        ang = f32(6.2831855) * u2
        n32s.append(mpmath.sqrt(-2 * mpmath.log(mpmath.mpf(float(u1)))) * mpmath.cos(mpmath.mpf(float(ang))))
    print("lcg seeds32:", ", ".join(map(str, seeds32)))
    print("lcg seeds64:", ", ".join(map(str, seeds64)))
    print("lcg f32:", ", ".join(f(v) for v in f32s))
    print("lcg f64:", ", ".join(f(v) for v in f64s))
    print("lcg d64:", ", ".join(d(v) for v in d64s))
    print("lcg n32:", ", ".join(f(v) for v in n32s))


# --- distribution layer ---------------------------------------------------
def draw_tables():
    s = xs64_seed(2024)
    s[0] = (s[0] + 17) & M32
    xs64_next(s)
    u, ints, fs, ds, nfs, nds = [], [], [], [], [], []
    for i in range(8):
        u.append(xs64_next(s))
        span = 100 + i
        ints.append(-50 + trunc_rem((xs64_next(s) >> 1) & 0xFFFF, span))
        fs.append(f32(xs64_next(s)) * f32(2.0**-32))
        ds.append(xs64_next(s) * 2.0**-32)
        u1 = f32(xs64_next(s)) * f32(2.0**-32)
        u2 = f32(xs64_next(s)) * f32(2.0**-32)
        ang = f32(6.2831855) * u2
        nfs.append(mpmath.sqrt(-2 * mpmath.log(mpmath.mpf(float(u1)))) * mpmath.cos(mpmath.mpf(float(ang))))
        v1 = xs64_next(s) * 2.0**-32
        v2 = xs64_next(s) * 2.0**-32
        nds.append(mpmath.sqrt(-2 * mpmath.log(mpmath.mpf(v1))) * mpmath.cos(mpmath.mpf(6.283185307179587 * v2)))
    print("draws u:", ", ".join(map(str, u)) + "u")
    print("draws ints:", ", ".join(map(str, ints)))
    print("draws f:", ", ".join(f(v) for v in fs))
    print("draws d:", ", ".join(d(v) for v in ds))
    print("draws nf:", ", ".join(f(v) for v in nfs))
    print("draws nd:", ", ".join(d(v) for v in nds))
    print("draws after:", hexu(s[0]), hexu(s[1]))


# --- float hash -----------------------------------------------------------
def fhash1(x):
    m = f32(10000.0)
    a = np.fmod(abs(f32(x)), m)
    b = np.fmod((f32(3678.453) + a) * a + f32(7890.453), m)
    c = np.fmod((f32(8927.214) + b) * b, m)
    dd = np.fmod((f32(3656.234) + c) * c, m)
    return dd / m


def fchain(h, v):
    return fhash1((f32(1000.0) * h) * h + f32(v))


def fhash_tables():
    with np.errstate(all="ignore"):
        assert f(fhash1(0)) == f(0.6432) and f(fhash1(12345)) == f(0.7858)
        assert f(fchain(fchain(fhash1(f32(3)), 2), 1)) == f(0.5534)
        out = []
        for i in range(64):
            x = f32(0.37) * f32(i) - f32(11.0)
            out.append(fhash1(x))
            out.append(fchain(fchain(fhash1(-x), f32(2.0) * x), x))
            out.append(fchain(fchain(fchain(fhash1(f32(7.0)), x), f32(1.5)), x))
    print("fhash:", ", ".join(f(v) for v in out))


# --- scalar math ----------------------------------------------------------
def mp_atan2(y, x):
    return mpmath.atan2(mpmath.mpf(y), mpmath.mpf(x))


def math_tables():
    arg = lambda a, b: (lambda t: t + LIB_2PI if t < 0 else t)(mp_atan2(a, b))
    h = mpmath.sqrt(5)
    dvals = [2.5, 2.0, 1.0, -0.0, 4.0, arg(-1, -1), mp_atan2(-1, 0.5) + LIB_2PI, arg(1, 2), mpmath.atan(3 / h),
             0.0, -LIB_PI / 2, arg(3, 4)]
    fvals = [1.5, 0.75, 1.0, 3.0, mp_atan2(1, 2), mpmath.atan(mpmath.mpf(float(f32(3) / np.sqrt(f32(5)))))]
    print("math d:", ", ".join(d(v) for v in dvals))
    print("math f:", ", ".join(f(v) for v in fvals))


# --- vectors --------------------------------------------------------------
def vec_tables():
    a, b = (1.5, -2.0, 3.0), (0.25, 4.0, -1.0)
    cross = lambda a, b: (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])
    dot = lambda a, b: sum((x * y for x, y in zip(a[1:], b[1:])), a[0] * b[0])

    def normalize(v, root):
        n = root(dot(v, v))
        return tuple(x / n for x in v) if n > 0 else tuple(0 * x for x in v)

    from math import sqrt

    c3 = cross(a, b)
    n3 = normalize(tuple(x * y + 2.0 * x for x, y in zip(a, b)), sqrt)
    u = normalize(b, sqrt)
    p3 = tuple(x * dot(a, u) for x in u)
    d3 = dot(a, b)
    af, bf = tuple(map(f32, a)), tuple(map(f32, b))
    c3f = cross(af, bf)
    n3f = normalize(tuple(-x / f32(3.0) for x in af), np.sqrt)
    n4 = normalize((1.0, 2.0, 3.0, 4.0), sqrt)
    print("vec c3:", ", ".join(d(v) for v in c3), "n3:", ", ".join(d(v) for v in n3))
    print("vec p3:", ", ".join(d(v) for v in p3), "d3:", d(d3))
    print("vec c3f:", ", ".join(f(v) for v in c3f), "n3f:", ", ".join(f(v) for v in n3f))
    print("vec n4:", ", ".join(d(v) for v in n4))
    print("vec q2i: 4, -1  c2:", 1 * 5 - 2 * 3, " d4f:", f(f32(1) * 4 + f32(2) * 3 + f32(3) * 2 + f32(4) * 1))


# --- matrices -------------------------------------------------------------
def mat_tables():
    A = mpmath.matrix([[4, 1, 0, 2], [-1, 5, 1, 0], [0, 2, 6, -1], [1, 0, 1, 3]])
    det4 = int(mpmath.det(A).__round__())
    # Cofactors are exact integers; the inverse is C(j, i) r with r = 1/d
    # rounded once (double).
    r = 1.0 / det4
    adj = [[0.0] * 4 for _ in range(4)]
    for i in range(4):
        for j in range(4):
            minor = [[int(A[p, q]) for q in range(4) if q != i] for p in range(4) if p != j]
            cof = (-1) ** (i + j) * int(round(float(mpmath.det(mpmath.matrix(minor)))))
            adj[i][j] = cof * r
    P = A * A.T
    mv = A * mpmath.matrix([1, 2, 3, 4])
    B = [[2, 1, 0], [1, 3, 1], [0, 1, 4]]
    FB = [[Fraction(x) for x in row] for row in B]
    detb = int(mpmath.det(mpmath.matrix(B)))
    rb = 1.0 / detb
    m = FB
    cof3 = [
        [m[1][1] * m[2][2] - m[1][2] * m[2][1], -(m[0][1] * m[2][2] - m[0][2] * m[2][1]), m[0][1] * m[1][2] - m[0][2] * m[1][1]],
        [-(m[1][0] * m[2][2] - m[1][2] * m[2][0]), m[0][0] * m[2][2] - m[0][2] * m[2][0], -(m[0][0] * m[1][2] - m[0][2] * m[1][0])],
        [m[1][0] * m[2][1] - m[1][1] * m[2][0], -(m[0][0] * m[2][1] - m[0][1] * m[2][0]), m[0][0] * m[1][1] - m[0][1] * m[1][0]],
    ]
    i3 = [[float(c) * rb for c in row] for row in cof3]

    def axis_rotation(axis, theta):
        n = mpmath.matrix(axis) / mpmath.norm(mpmath.matrix(axis))
        H = mpmath.matrix([[0, n[2], -n[1]], [-n[2], 0, n[0]], [n[1], -n[0], 0]])
        return mpmath.eye(3) + mpmath.sin(theta) * H + (1 - mpmath.cos(theta)) * H * H

    r3 = axis_rotation([1, 2, 2], mpmath.mpf(0.75))
    t = mpmath.mpf(float(f32(1.25)))
    r2f = [[mpmath.cos(t), -mpmath.sin(t)], [mpmath.sin(t), mpmath.cos(t)]]
    hd = mpmath.matrix([[0, 3, -2], [-3, 0, 1], [2, -1, 0]])
    rf = axis_rotation([0.5, -1, 2], mpmath.mpf(-1.5)) * hd
    d3f = mpmath.det(mpmath.matrix([[1, 2, 3], [0, 1, 4], [5, 6, 0]]))
    rows = lambda M, n: ", ".join(d(M[i, j] if hasattr(M, "rows") else M[i][j]) for i in range(n) for j in range(n))
    rowsf = lambda M, n: ", ".join(f(M[i, j] if hasattr(M, "rows") else M[i][j]) for i in range(n) for j in range(n))
    print("mat p4:", rows(P, 4))
    print("mat i4:", rows(adj, 4))
    print("mat d4:", det4, " mv:", ", ".join(d(v) for v in mv))
    print("mat i3:", rows(i3, 3))
    print("mat r3:", rows(r3, 3))
    print("mat r2f:", rowsf(r2f, 2))
    print("mat rf:", rowsf(rf, 3))
    print("mat d3f:", d3f)


# --- complex --------------------------------------------------------------
def comp_tables():
    z, w = mpmath.mpc(0.75, -1.25), mpmath.mpc(-0.5, 2.0)

    def arg(v):
        t = mpmath.atan2(v.imag, v.real)
        return t + LIB_2PI if t < 0 else t

    def log(v):
        return mpmath.mpc(mpmath.log(abs(v)), arg(v))

    vals = [z * w, z / w, mpmath.exp(z), log(z), mpmath.sin(z), mpmath.cos(w), mpmath.tan(z), mpmath.sinh(w),
            mpmath.cosh(z), mpmath.tanh(w), mpmath.exp(log(z) * w), w / abs(w) + mpmath.mpc(arg(z), abs(z))]
    print("comp:", ", ".join("{%s, %s}" % (d(v.real), d(v.imag)) for v in vals))


if __name__ == "__main__":
    xoroshiro_tables()
    lcg_tables()
    draw_tables()
    fhash_tables()
    math_tables()
    vec_tables()
    mat_tables()
    comp_tables()

"""Exact, correctly rounded sums of float64 and float32 arrays (numpy only).

``exact_sum(x)`` is the float nearest to the true sum of the elements (ties
to even), in x's precision, with the library's rules for special values:
any NaN gives NaN, +inf and -inf together give NaN, an infinite element
gives that infinity, a finite sum beyond the largest finite value rounds to
infinity, and a zero sum is -0 only when every element is -0 (an empty sum
is +0). The same value as the library's hbuff_sum_exact / dbuff_sum_exact.

The elements are grouped by sign and exponent with numpy, their
significands summed as integers per group, and the groups combined into one
Python integer in units of the least subnormal, which is then rounded.
"""
import numpy as np

_FORMATS = {
    np.dtype(np.float64): (np.uint64, 52, 11),
    np.dtype(np.float32): (np.uint32, 23, 8),
}


def _round_units(m, mant_bits, exp_bits):
    """The bits of the float nearest m units of the least subnormal (m >= 0)."""
    p = mant_bits + 1
    exp_max = (1 << exp_bits) - 1
    L = m.bit_length()
    if L <= p:  # exact: subnormal, or the least binade
        return m
    shift = L - p
    q = m >> shift
    rest = m & ((1 << shift) - 1)
    half = 1 << (shift - 1)
    if rest > half or (rest == half and q & 1):
        q += 1
        if q >> p:
            q >>= 1
            shift += 1
    e = shift + 1
    if e >= exp_max:
        return exp_max << mant_bits
    return (e << mant_bits) | (q & ((1 << mant_bits) - 1))


def exact_sum(x):
    """The correctly rounded sum of a float64 or float32 array (any shape)."""
    a = np.ascontiguousarray(x)
    if a.dtype not in _FORMATS:
        a = a.astype(np.float64)
    utype, mant_bits, exp_bits = _FORMATS[a.dtype]
    ftype = a.dtype.type
    a = a.ravel()
    if a.size == 0:
        return ftype(0.0)
    if np.isnan(a).any():
        return ftype(np.nan)
    pinf, ninf = bool((a == np.inf).any()), bool((a == -np.inf).any())
    if pinf and ninf:
        return ftype(np.nan)
    if pinf or ninf:
        return ftype(np.inf if pinf else -np.inf)

    b = a.view(utype).astype(np.uint64)
    key = b >> np.uint64(mant_bits)  # sign and biased exponent
    mant = b & np.uint64((1 << mant_bits) - 1)
    exp = key & np.uint64((1 << exp_bits) - 1)
    mant = mant | np.where(exp != 0, np.uint64(1 << mant_bits), np.uint64(0))
    # Significands in halves of at most 27 bits: int64 sums stay exact
    # for up to 2^36 elements per group.
    lo = (mant & np.uint64((1 << 27) - 1)).astype(np.int64)
    hi = (mant >> np.uint64(27)).astype(np.int64)
    nkeys = 2 << exp_bits
    k = key.astype(np.int64)
    lo_sums = _int_bincount(k, lo, nkeys)
    hi_sums = _int_bincount(k, hi, nkeys)
    total = 0
    for kk in np.unique(k):
        e = int(kk) & ((1 << exp_bits) - 1)
        neg = int(kk) >> exp_bits
        pos = max(e, 1) - 1
        v = (int(lo_sums[kk]) + (int(hi_sums[kk]) << 27)) << pos
        total += -v if neg else v
    if total == 0:
        all_negzero = bool((b == np.uint64(1 << (mant_bits + exp_bits))).all())
        return ftype(-0.0 if all_negzero else 0.0)
    sign = 1 << (mant_bits + exp_bits) if total < 0 else 0
    bits = sign | _round_units(abs(total), mant_bits, exp_bits)
    return np.array([bits], dtype=utype).view(a.dtype)[0]


def _int_bincount(keys, values, n):
    """Exact integer sums of values per key (np.bincount sums in floats)."""
    order = np.argsort(keys, kind="stable")
    ks, vs = keys[order], values[order]
    out = np.zeros(n, dtype=np.int64)
    if ks.size:
        starts = np.flatnonzero(np.r_[True, ks[1:] != ks[:-1]])
        out[ks[starts]] = np.add.reduceat(vs, starts)
    return out

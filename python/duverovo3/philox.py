"""Philox4x32-10 streams in numpy: the same words, uniform floats and
bounded integers as the library's Philox fills, so a result computed on a
GPU can be checked here.

Word w of seed s is word w mod 4 of philox4x32_10 with key (s mod 2^32,
s // 2^32) and counter (b >> 16 mod 2^32, b >> 48, b mod 2^16, 0), b = w // 4
(the layout of cuRAND's host Philox4_32_10 generator). Offsets count words,
as the library's philox_stream does.

With a subsequence number q (the library's philox_stream{seed, offset, q}
and the per-index draws with a subsequence), the counter of block b is
(b mod 2^32, b >> 32, q mod 2^32, q >> 32), the layout of cuRAND's device
API (curand_init(seed, q, 4 b)); the stream wraps after 2^64 words.
"""
import numpy as np

_M32 = np.uint64(0xFFFFFFFF)
_MUL0, _MUL1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57)
_WEYL0, _WEYL1 = np.uint64(0x9E3779B9), np.uint64(0xBB67AE85)
_S16, _S32, _S48 = np.uint64(16), np.uint64(32), np.uint64(48)
HOST_ORDER = None  # the library's philox_host_order


def philox4x32_10(ctr, key):
    """The block function on counters ctr (uint32, shape (..., 4)) and a key
    (two uint32 words, or shape (..., 2)); returns uint32, shape (..., 4)."""
    ctr = np.asarray(ctr, np.uint64)
    key = np.asarray(key, np.uint64)
    c0, c1, c2, c3 = (ctr[..., j] for j in range(4))
    k0, k1 = key[..., 0], key[..., 1]
    for rnd in range(10):
        if rnd:
            k0 = (k0 + _WEYL0) & _M32
            k1 = (k1 + _WEYL1) & _M32
        p0 = _MUL0 * c0
        p1 = _MUL1 * c2
        c0, c1, c2, c3 = (p1 >> _S32) ^ c1 ^ k0, p1 & _M32, (p0 >> _S32) ^ c3 ^ k1, p0 & _M32
    return np.stack([c0, c1, c2, c3], axis=-1).astype(np.uint32)


def blocks(seed, first, count, subsequence=HOST_ORDER):
    """Blocks first .. first + count - 1 of the stream of seed, shape (count, 4)."""
    with np.errstate(over="ignore"):
        # 2^64 words are 2^62 blocks: the stream wraps there, as the library's.
        b = (np.uint64(first) + np.arange(count, dtype=np.uint64)) & np.uint64(2**62 - 1)
    if subsequence is None or subsequence == 2**64 - 1:
        ctr = np.stack([(b >> _S16) & _M32, b >> _S48, b & np.uint64(0xFFFF), np.zeros_like(b)], axis=-1)
    else:
        q = int(subsequence)
        ctr = np.stack([b & _M32, b >> _S32, np.full_like(b, q & 0xFFFFFFFF), np.full_like(b, q >> 32)], axis=-1)
    seed = int(seed)
    return philox4x32_10(ctr, np.array([seed & 0xFFFFFFFF, seed >> 32], np.uint64))


def words(seed, offset, n, subsequence=HOST_ORDER):
    """n raw words from word offset (hbuff_philox_u32)."""
    if n <= 0:
        return np.zeros(0, np.uint32)
    b0 = offset // 4
    count = (offset - 4 * b0 + n + 3) // 4
    w = blocks(seed, b0, count, subsequence).reshape(-1)
    start = offset - 4 * b0
    return w[start:start + n]


def uniformf(seed, offset, n, subsequence=HOST_ORDER):
    """n uniform floats in (0, 1], word 2^-32 + 2^-33 in float32
    (hbuff_philox_uniformf)."""
    f = words(seed, offset, n, subsequence).astype(np.float32)
    return f * np.float32(2.0 ** -32) + np.float32(2.0 ** -33)


def integers(seed, offset, n, low, high, subsequence=HOST_ORDER):
    """n integers in [low, high) from 64 bits each, low + floor(r span /
    2^64), from the first even word at or after offset (hbuff_philox_int);
    low >= high gives low."""
    start = (offset + 1) // 2 * 2 % 2**64
    w = words(seed, start, 2 * n, subsequence).astype(np.uint64)
    if low >= high:
        return np.full(n, low, np.int32)
    lo, hi = w[0::2], w[1::2]
    span = np.uint64(high - low)
    q = (hi * span + ((lo * span) >> _S32)) >> _S32
    return ((np.uint64(low & 0xFFFFFFFF) + q) & _M32).astype(np.uint32).view(np.int32)


def next_offset(kind, offset, n):
    """The stream's offset after a fill of n values of kind 'words',
    'uniformf' or 'integers'."""
    if kind in ("words", "uniformf"):
        return (offset + n) % 2**64
    if kind == "integers":
        return 2 * ((offset + 1) // 2 + n) % 2**64
    raise ValueError(kind)

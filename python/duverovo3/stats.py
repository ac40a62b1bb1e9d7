"""Goodness of fit of a fill against its density: binned chi-square, its
p-value and the per-bin standardised residuals (numpy and the standard
library only)."""
import math

import numpy as np


def _upper_gamma_q(a, x):
    """Regularised upper incomplete gamma Q(a, x) = Gamma(a, x) / Gamma(a)."""
    if x <= 0:
        return 1.0
    log_front = a * math.log(x) - x - math.lgamma(a)
    if x < a + 1:
        # P(a, x) by its power series, Q = 1 - P.
        term = total = 1.0 / a
        n = a
        for _ in range(100000):
            n += 1
            term *= x / n
            total += term
            if abs(term) < abs(total) * 1e-16:
                break
        return max(0.0, 1.0 - total * math.exp(log_front))
    # Q(a, x) by its continued fraction (modified Lentz).
    tiny = 1e-300
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        delta = d * c
        h *= delta
        if abs(delta - 1) < 1e-16:
            break
    return math.exp(log_front) * h


def chisq_pvalue(chi2, df):
    """P(X >= chi2) for X chi-square distributed with df degrees of freedom."""
    if df <= 0:
        raise ValueError("df must be positive")
    return _upper_gamma_q(df / 2.0, chi2 / 2.0)


def chisq_binned(values, edges, cdf, min_expected=5.0):
    """Pearson's chi-square of a sample against a distribution.

    ``values`` are binned by ``edges``; ``cdf`` maps an array of points to
    the distribution function there. Values outside the edges form one more
    bin. Bins expecting fewer than ``min_expected`` values are left out.
    Returns a dict: chi2, df, p, counts, expected (per bin of ``edges``) and
    residuals ((observed - expected) / sqrt(expected), NaN where left out).
    """
    values = np.asarray(values).ravel()
    values = values[np.isfinite(values)]
    edges = np.asarray(edges, dtype=np.float64)
    n = values.size
    counts, _ = np.histogram(values, bins=edges)
    probs = np.diff(np.asarray(cdf(edges), dtype=np.float64))
    expected = n * probs
    outside_obs = n - counts.sum()
    outside_exp = n * max(0.0, 1.0 - probs.sum())
    obs = np.append(counts, outside_obs).astype(np.float64)
    exp = np.append(expected, outside_exp)
    keep = exp >= min_expected
    chi2 = float(np.sum((obs[keep] - exp[keep]) ** 2 / exp[keep]))
    df = int(keep.sum()) - 1
    with np.errstate(invalid="ignore", divide="ignore"):
        residuals = np.where(expected >= min_expected, (counts - expected) / np.sqrt(expected), np.nan)
    return {
        "chi2": chi2,
        "df": df,
        "p": chisq_pvalue(chi2, df) if df > 0 else float("nan"),
        "counts": counts,
        "expected": expected,
        "residuals": residuals,
    }


def uniform_cdf(x):
    """Distribution function of the uniform distribution on [0, 1)."""
    return np.clip(np.asarray(x, dtype=np.float64), 0.0, 1.0)


def normal_cdf(x):
    """Distribution function of the standard normal distribution."""
    x = np.asarray(x, dtype=np.float64)
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in x.ravel()]).reshape(x.shape)

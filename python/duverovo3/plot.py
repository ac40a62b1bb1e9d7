"""The main job's picture: the histograms of the LCG self-test's uniform and
normal fills against their densities, the standardised residual of every
bin beneath, and the chi-square p-value in each title, so that a bad
generator shows at a glance (needs matplotlib).

    python3 -m duverovo3.plot [RECORDS] [PICTURE]
"""
import os
import sys

import numpy as np

from .ndarray import read_records
from .stats import chisq_binned, normal_cdf, uniform_cdf

DEFAULT_RECORDS = "./test_scripts/test_dbuff_rand_dpr32.bin"


def _panel(top, bottom, values, edges, cdf, density, label, dens_label):
    fit = chisq_binned(values, edges, cdf)
    n = max(int(np.isfinite(values).sum()), 1)
    width = np.diff(edges)
    top.stairs(fit["counts"] / (n * width), edges, fill=True, alpha=0.6, label=label)
    x = np.linspace(edges[0], edges[-1], 400)
    top.plot(x, density(x), "k-", lw=1.5, label=dens_label)
    top.legend(loc="lower center" if dens_label.startswith("uniform") else "upper right", fontsize=8)
    centres = 0.5 * (edges[:-1] + edges[1:])
    bottom.bar(centres, fit["residuals"], width=width, color="tab:red", alpha=0.7)
    bottom.axhline(0, color="k", lw=0.8)
    for s in (-2, 2):
        bottom.axhline(s, color="k", lw=0.6, ls=":")
    bottom.set_ylabel("(obs - exp) / sqrt(exp)", fontsize=8)
    bottom.set_xlabel("x")
    return fit


def plot_fill_histograms(records=DEFAULT_RECORDS, picture=None):
    """Draws the two records of ``records`` (uniform fill, then normal fill)
    into ``picture`` (PNG; the records' name with .png by default). Returns
    the two fits (dicts of chisq_binned)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    picture = picture or os.path.splitext(records)[0] + ".png"
    recs = read_records(records)
    if len(recs) < 2:
        raise ValueError(f"{records}: expected two records, found {len(recs)}")
    uniform, normal = recs[0].ravel(), recs[1].ravel()
    fig, axes = plt.subplots(2, 2, figsize=(11, 6.4), sharex="col", gridspec_kw={"height_ratios": [3, 1.3]})

    fu = _panel(axes[0][0], axes[1][0], uniform, np.linspace(0.0, 1.0, 101), uniform_cdf,
                lambda x: np.ones_like(x), "dbuff_rand_dpr32", "uniform density")
    axes[0][0].set_ylim(0, 1.25)
    axes[0][0].set_title(f"uniform fill, {uniform.size:,} values\n"
                         f"chi2 = {fu['chi2']:.1f} on {fu['df']} df, p = {fu['p']:.3g}", fontsize=10)

    finite = normal[np.isfinite(normal)]
    fn = _panel(axes[0][1], axes[1][1], finite, np.linspace(-5.0, 5.0, 121), normal_cdf,
                lambda x: np.exp(-x * x / 2) / np.sqrt(2 * np.pi), "dbuff_rand_dpr32n", "standard normal density")
    axes[0][1].set_title(f"normal fill, mean {finite.mean():.4f}, stdev {finite.std():.4f}\n"
                         f"chi2 = {fn['chi2']:.1f} on {fn['df']} df, p = {fn['p']:.3g}", fontsize=10)

    fig.tight_layout()
    fig.savefig(picture, dpi=100)
    plt.close(fig)
    print(f"histograms written to {picture}")
    print(f"uniform fill: chi2 {fu['chi2']:.2f} on {fu['df']} df, p-value {fu['p']:.4g}")
    print(f"normal fill: chi2 {fn['chi2']:.2f} on {fn['df']} df, p-value {fn['p']:.4g}")
    return fu, fn


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    records = argv[0] if len(argv) > 0 else DEFAULT_RECORDS
    picture = argv[1] if len(argv) > 1 else None
    try:
        plot_fill_histograms(records, picture)
    except ValueError as e:
        print(e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

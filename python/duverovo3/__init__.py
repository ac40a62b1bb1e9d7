"""Python side of the DUVEROVO3 library (needs only numpy).

- ``read_records`` / ``read_ndarray``: the library's ndarray records
  (``fwrite_ndarray``) as writable numpy arrays, memory-mapped for large
  files. ``.npy`` files (``fwrite_npy``) open with ``numpy.load``.
- ``plot_fill_histograms``: the main job's picture (needs matplotlib).
- ``chisq_uniform`` and friends: the goodness-of-fit figures it shows.
- The Philox functions, where ``duverovo3.philox`` is present.
"""
from .ndarray import read_ndarray, read_records  # noqa: F401
from .stats import chisq_pvalue, chisq_binned  # noqa: F401

__version__ = "0.1.0"


def plot_fill_histograms(*args, **kwargs):
    """See ``duverovo3.plot.plot_fill_histograms``; imports matplotlib on use."""
    from .plot import plot_fill_histograms as f

    return f(*args, **kwargs)


try:  # the counter-based streams, where that module is installed
    from . import philox  # noqa: F401
    from .philox import *  # noqa: F401,F403
except ImportError:
    philox = None

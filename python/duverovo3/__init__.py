"""Python side of the DUVEROVO3 library (needs only numpy).

- ``read_records`` / ``read_ndarray``: the library's ndarray records
  (``fwrite_ndarray``) as writable numpy arrays, memory-mapped for large
  files. ``.npy`` files (``fwrite_npy``) open with ``numpy.load``.
- ``plot_fill_histograms``: the main job's picture (needs matplotlib).
- ``chisq_binned``, ``chisq_pvalue``: the goodness-of-fit figures it shows.
- ``exact_sum``: the correctly rounded sum of a float64 or float32 array.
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
    from . import philox
except ImportError:
    philox = None
else:
    # Its functions, under their own names.
    for _name in dir(philox):
        _obj = getattr(philox, _name)
        if not _name.startswith("_") and callable(_obj) and getattr(_obj, "__module__", "") == philox.__name__:
            globals()[_name] = _obj
    del _name, _obj

from .exactsum import exact_sum  # noqa: E402,F401

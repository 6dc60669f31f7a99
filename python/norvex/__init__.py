"""NORVEX data acquisition from Python: the KORIX library (USB modules) and the TALMOR
library (PCI and PCI Express cards).

Two layers per library:
  norvex.korix, norvex.talmor     the pythonic layer: modules and boards as context
                                  managers, numpy arrays, iterators of acquired blocks,
                                  KorixError / TalmorError on failure;
  norvex._korix, norvex._talmor   the generated layer: every exported function as the C
                                  header declares it (ctypes), the header's constants,
                                  result codes and callback types.
Neither loads a library until it is used; korix.load(path) / talmor.load(path) choose one.
"""
from ._errors import (AcquisitionOverflowError, KorixError, LibraryError, LibraryNotFoundError,
                      MissingFunctionError, NorvexError, TalmorError)

__all__ = ["AcquisitionOverflowError", "KorixError", "LibraryError", "LibraryNotFoundError",
           "MissingFunctionError", "NorvexError", "TalmorError"]

try:
    from ._version import __version__
except ImportError:  # the source folder, not built
    __version__ = "0+unknown"

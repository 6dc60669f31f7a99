"""Finding, loading and binding the native libraries for the generated layer.

A library is looked for, in this order:
  1. the path given to load() (a file, or a folder holding the library);
  2. the environment variable KORIX_LIBRARY / TALMOR_LIBRARY (a file or a folder);
  3. beside the package (a wheel carries the libraries in the package folder);
  4. the install prefix (the package that `cmake --install` put beside the libraries);
  5. the system's loader, by file name (LD_LIBRARY_PATH, the loader cache, PATH on Windows).
A path or variable that is given is the choice: when the library cannot be loaded from
there, the lookup stops with an error rather than quietly taking another library.  The
error names every place looked at and why each failed.
"""
import ctypes
import os
import sys
import threading

from ._errors import KorixError, LibraryNotFoundError, MissingFunctionError, TalmorError

ERRORS = {error.library: error for error in (KorixError, TalmorError)}

# 32-bit Windows is the one system with two calling conventions.
WINDOWS = sys.platform == "win32"
X86 = WINDOWS and ctypes.sizeof(ctypes.c_void_p) == 4

# The package's own folder, where a wheel carries the libraries.
PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))

# A UTF-16 code unit, as the wide board-name function takes it.
WCHAR = ctypes.c_wchar if WINDOWS else ctypes.c_uint16


class OVERLAPPED(ctypes.Structure):
    """The system's OVERLAPPED (elsewhere the library's record of the same layout)."""

    _fields_ = [("Internal", ctypes.c_size_t), ("InternalHigh", ctypes.c_size_t),
                ("Offset", ctypes.c_uint32), ("OffsetHigh", ctypes.c_uint32),
                ("hEvent", ctypes.c_void_p)]


def callback_type(convention, restype, *argtypes):
    """A ctypes function type: the standard convention on 32-bit Windows where the C
    header asks for it, the C convention everywhere else."""
    if convention == "standard" and X86:
        return ctypes.WINFUNCTYPE(restype, *argtypes)
    return ctypes.CFUNCTYPE(restype, *argtypes)


class Function:
    """One entry of an export table."""

    def __init__(self, name, restype, params, exports, platform, doc):
        self.name = name
        self.restype = restype
        self.params = params  # ((name, ctypes type), ...)
        self.exports = exports  # ((exported name, "c" or "standard"), ...)
        self.platform = platform  # None, "posix" or "windows"
        self.doc = doc

    @property
    def argtypes(self):
        return [t for _, t in self.params]

    def exported_here(self):
        if self.platform == "posix":
            return not WINDOWS
        if self.platform == "windows":
            return WINDOWS
        return True


def file_name(name):
    if WINDOWS:
        return f"{name}.dll"
    if sys.platform == "darwin":
        return f"lib{name}.dylib"
    return f"lib{name}.so"


def install_folder():
    """Where `cmake --install` put the libraries, when it installed this package."""
    try:
        from . import _install
    except ImportError:
        return None
    return os.path.normpath(os.path.join(PACKAGE_FOLDER, _install.LIBRARY_FOLDER))


class Library:
    """A loaded library: every exported name of its table as a ctypes function."""

    def __init__(self, name, path, handles, functions, results):
        self.name = name
        self.path = path
        self.results = results
        self._functions = {}
        self.missing = []  # exported names the table lists and this library lacks
        for f in functions:
            if not f.exported_here():
                continue
            for exported, convention in f.exports:
                handle = handles["standard" if convention == "standard" else "c"]
                try:
                    fn = getattr(handle, exported)
                except AttributeError:
                    self.missing.append(exported)
                    continue
                fn.argtypes = f.argtypes
                fn.restype = f.restype
                fn.__doc__ = f.doc
                self._functions[exported] = fn
                setattr(self, exported, fn)

    def has(self, name):
        """Whether the library exports this name."""
        return name in self._functions

    def function(self, name):
        try:
            return self._functions[name]
        except KeyError:
            raise MissingFunctionError(self.name, name, self.path) from None

    def names(self):
        return sorted(self._functions)

    def call(self, name, *args):
        """Calls a function that returns an error number; raises the library's error
        (KorixError, TalmorError) for any but 0."""
        result = self.function(name)(*args)
        if result != 0:
            raise ERRORS[self.name](result, name, self.results)
        return result

    def last_error(self):
        """The calling thread's last-error value: the system's on Windows, the library's
        own elsewhere."""
        if WINDOWS:
            return ctypes.get_last_error()
        return self.function(f"{self.name.upper()}_GetLastError")()

    def __repr__(self):
        return f"<{self.name.upper()} library {self.path}>"


class Binding:
    """The generated layer's hold on its library: loaded once, on first use or by load()."""

    def __init__(self, name, variable, functions, results):
        self.name = name
        self.variable = variable
        self.functions = functions
        self.results = results
        self._exported = {exported for f in functions for exported, _ in f.exports}
        self._library = None
        self._lock = threading.Lock()

    def _open(self, path):
        kwargs = {"use_last_error": True} if WINDOWS else {}
        handles = {"c": ctypes.CDLL(path, **kwargs)}
        handles["standard"] = ctypes.WinDLL(path, **kwargs) if X86 else handles["c"]
        return Library(self.name, path, handles, self.functions, self.results)

    def _candidates(self, path):
        """(source, file or file name, authoritative) in lookup order."""
        name = file_name(self.name)

        def in_folder(p):
            return os.path.join(p, name) if os.path.isdir(p) else p

        if path is not None:
            yield "the path given", in_folder(os.fspath(path)), True
            return
        value = os.environ.get(self.variable)
        if value:
            yield f"{self.variable}", in_folder(value), True
            return
        yield "beside the package", os.path.join(PACKAGE_FOLDER, name), False
        folder = install_folder()
        if folder is not None:
            yield "the install prefix", os.path.join(folder, name), False
        yield "the system's loader", name, False

    def find(self, path=None):
        looked = []
        for source, candidate, authoritative in self._candidates(path):
            by_name = os.path.basename(candidate) == candidate
            if not by_name and not os.path.exists(candidate):
                looked.append((source, candidate, "no such file"))
                if authoritative:
                    break
                continue
            try:
                return self._open(candidate if by_name else os.path.abspath(candidate))
            except OSError as e:
                looked.append((source, candidate, str(e)))
                if authoritative:
                    break
        raise LibraryNotFoundError(self.name, looked)

    def load(self, path=None):
        """Loads the library (from `path` when given, else by the lookup order) and makes
        it the one the module-level functions call.  Returns the Library."""
        with self._lock:
            self._library = self.find(path)
            return self._library

    def library(self):
        """The library the module-level functions call, loaded on first use."""
        with self._lock:
            if self._library is None:
                self._library = self.find()
            return self._library

    def function(self, attribute):
        if attribute in self._exported:
            return self.library().function(attribute)
        raise AttributeError(f"module norvex._{self.name} has no attribute {attribute!r}")

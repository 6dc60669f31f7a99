"""The exceptions of the norvex package."""


class NorvexError(Exception):
    """Base of every error the norvex package raises."""


class LibraryError(NorvexError):
    """A library function returned an error code.

    code      the 32-bit result (a Windows error number)
    name      its constant in the library's header (KORIX_ERROR_BUSY, ...), or None for a
              system error the library passed through unchanged
    function  the exported function that returned it
    meaning   what the header says the code means here ('' when it says nothing)
    """

    library = ""

    def __init__(self, code, function, results=None):
        self.code = int(code)
        self.function = function
        self.name, self.meaning = (results or {}).get(self.code, (None, ""))
        text = f"{function} failed: {self.code}"
        if self.name:
            text += f" {self.name}"
        else:
            text += " (a system error passed through)"
        if self.meaning:
            text += f": {self.meaning}"
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.code, self.function, {self.code: (self.name, self.meaning)}))


class KorixError(LibraryError):
    """A KORIX function returned an error."""

    library = "korix"


class TalmorError(LibraryError):
    """A TALMOR function returned an error."""

    library = "talmor"


class LibraryNotFoundError(NorvexError, OSError):
    """No loadable library was found.  `looked` lists (where, path, why) for each place."""

    def __init__(self, name, looked):
        self.library = name
        self.looked = list(looked)
        lines = [f"the {name.upper()} library could not be loaded; looked at:"]
        lines += [f"  {where}: {path} ({why})" for where, path, why in self.looked]
        lines.append(f"Give its path to load(), set {name.upper()}_LIBRARY to the file or its "
                     "folder, or install the package beside the libraries.")
        super().__init__("\n".join(lines))


class MissingFunctionError(NorvexError, AttributeError):
    """The loaded library does not export a function (it is older than the package)."""

    def __init__(self, library, function, path):
        self.library = library
        self.function = function
        self.path = path
        super().__init__(f"the {library.upper()} library {path} has no function {function}: "
                         "it was built without it")


class AcquisitionOverflowError(NorvexError):
    """The application did not take an acquisition's blocks as fast as they came, and the
    bounded hand-over queue filled up.  Every block before the overflow was delivered;
    the acquisition stopped taking data at that point, so nothing after it is passed on as
    if it followed."""

    def __init__(self, queued_bytes, limit):
        self.queued_bytes = queued_bytes
        self.limit = limit
        super().__init__(
            f"acquisition overflow: {queued_bytes} bytes were waiting to be taken (the limit "
            f"is {limit}); the data after the blocks already delivered were not kept. Take "
            "blocks faster, or allow more with queue_bytes=")

"""NORVEX PCI and PCI Express cards (the TALMOR library) from Python.

    from norvex import talmor

    for b in talmor.boards():
        print(b.index, hex(b.device_id), b.name)

    with talmor.open(0) as board:
        print(board.read_scan())                         # volts, sequencers x channels
        board.dac_range(0, 3)                            # output 0: -10 to +10 V
        board.dac_write(0, 2.5)
        with board.stream(channels=8, rate=80_000, range=1) as stream:
            for block in stream:                         # numpy arrays, scans x channels
                ...

Every failure raises TalmorError (code, name, function).  A Board ends on close (or at the
end of its `with`) every stream it started.  The generated layer, norvex._talmor, has every
exported function as the C header declares it.
"""
import ctypes
import threading
from dataclasses import dataclass

import numpy as np

from . import _talmor
from ._errors import TalmorError
from ._stream import DEFAULT_QUEUE_BYTES, Ends, HandOver, Owner, Scans, keep_running, stopped

__all__ = ["BoardInfo", "Board", "Stream", "TalmorError", "load", "library", "boards", "open",
           "ALL_CHANNELS", "KEEP_RANGE"]

ALL_CHANNELS = _talmor.TALMOR_ALL_CHANNELS
KEEP_RANGE = _talmor.TALMOR_KEEP_RANGE
_SLOTS = 16  # an immediate scan: two sequencers of eight channels


# load(path): loads the TALMOR library from `path` (a file or its folder), or by the lookup
# order (TALMOR_LIBRARY, beside the package, the install prefix, the system's loader), and
# returns it; library(): the loaded library (loaded by the lookup order on first use).
load = _talmor.load
library = _talmor.library


def _call(name, *args):
    return library().call(name, *args)


def _channel(channel):
    return ALL_CHANNELS if channel is None else channel


def _range(code):
    return KEEP_RANGE if code is None else code


def _pointer(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


@dataclass(frozen=True)
class BoardInfo:
    index: int
    device_id: int
    name: object  # the board finder's name of the card type, or None without its list


def _info(index):
    lib = library()
    device_id = ctypes.c_uint32()
    _call("BRD_GetDeviceID", index, ctypes.byref(device_id))
    name = ctypes.create_string_buffer(256)
    length = ctypes.c_uint32()
    r = lib.BRD_GetNameA(index, len(name), name, ctypes.byref(length))
    if r == _talmor.TALMOR_ERROR_BAD_NET_NAME:
        text = None  # no board list on this machine
    elif r != 0:
        raise TalmorError(r, "BRD_GetNameA", _talmor.RESULTS)
    else:
        text = name.raw[:min(length.value, len(name))].decode("latin-1")
    return BoardInfo(index, device_id.value, text)


def boards():
    """The cards the library found when it loaded: BoardInfo per card."""
    return [_info(k) for k in range(library().BRD_GetHighestBoardIndex() + 1)]


def open(board=0):  # noqa: A001 (the module's verb)
    """Opens a card by its board index.  The Board is a context manager: leaving it ends
    the streams it started."""
    return Board(board)


class Board(Owner):
    """One card, by its board index.  close() (or the end of its `with`) ends every stream
    it started, newest first."""

    def __init__(self, index):
        super().__init__()
        self.index = int(index)
        self.info = _info(self.index)

    device_id = property(lambda self: self.info.device_id)
    name = property(lambda self: self.info.name)

    def __repr__(self):
        return f"<TALMOR board {self.index}: {self.device_id:04X}>"

    def _call(self, name, *args):
        self._check_open()
        return _call(name, self.index, *args)

    # --- analog input set-up ---------------------------------------------------------

    def set_range(self, sequencer, channel, code):
        """Input range of a channel (None: all eight): a code 0-5, 7, or its range name."""
        self._call("ADC_SetRange1", sequencer, _channel(channel), code)

    def set_ranges(self, sequencer, codes):
        """Input ranges of channels 0.. (the channels after them take the last one's)."""
        data = np.asarray([_range(c) for c in codes], dtype=np.uint32)
        self._call("ADC_SetRangeAll", sequencer, data.size, _pointer(data, ctypes.c_uint32))

    def set_rate(self, sequencer, hz):
        """Sets the conversion rate (0 stops the clock); returns the rate the card runs at."""
        self._call("ADC_SetRate", sequencer, float(hz))
        return self.rate(sequencer)

    def rate(self, sequencer):
        hz = ctypes.c_double()
        self._call("ADC_GetRate", sequencer, ctypes.byref(hz))
        return hz.value

    def set_channel_count(self, sequencer, count):
        """How many channels (None: all) a scan covers; channel pairs with differential
        inputs."""
        self._call("ADC_SetChannelCount", sequencer, _channel(count))

    def set_differential(self, differential):
        self._call("ADC_SetDifferential", 1 if differential else 0)

    # --- immediate reads -------------------------------------------------------------

    def read_scan(self, volts=True, range=None):
        """One immediate scan of every channel of both sequencers: sequencers x 8 (volts,
        NaN where no value; or the raw samples, TALMOR_NO_DATA where none).  `range`: all
        channels in that range (None keeps each channel's)."""
        if volts:
            out = np.full(_SLOTS, np.nan)
            self._call("ADC_GetImmediateScanV", _pointer(out, ctypes.c_double), _range(range))
        else:
            out = np.full(_SLOTS, _talmor.TALMOR_NO_DATA, np.uint32)
            self._call("ADC_GetImmediateScanRaw", _pointer(out, ctypes.c_uint32), _range(range))
        return out.reshape(2, 8)

    def read(self, sequencer, channel, volts=True, range=None):
        """One channel of an immediate scan: volts (NaN when it has no value), or the raw
        sample."""
        if volts:
            value = ctypes.c_double()
            self._call("ADC_GetImmediateV", sequencer, ctypes.byref(value), channel, _range(range))
        else:
            value = ctypes.c_uint32()
            self._call("ADC_GetImmediateRaw", sequencer, ctypes.byref(value), channel,
                       _range(range))
        return value.value

    # --- analog outputs --------------------------------------------------------------

    def dac_range(self, channel, code):
        """Output range of a channel (None: all four): a code 0-4 or its range name."""
        self._call("DAC_SetRange1", _channel(channel), code)

    def dac_write(self, channel, volts):
        """Writes volts in the range last set for the channel (None: all channels)."""
        self._call("DAC_OutputV", _channel(channel), float(volts))

    def dac_write_counts(self, channel, counts):
        """Writes a raw output count, 0 to 65535 (None: all channels)."""
        self._call("DAC_OutputCounts", _channel(channel), int(counts))

    # --- streams ---------------------------------------------------------------------

    def stream(self, channels=8, *, rate=None, range=None, differential=False, kind="volts",
               scans=None, sequencer=0, queue_bytes=DEFAULT_QUEUE_BYTES, timeout=None):
        """Streams a sequencer: `channels` a scan (channel pairs with differential inputs),
        at `rate` conversions a second (None: the rate set), all channels in `range` (None:
        as set), single-ended or `differential` inputs (both sequencers; None: as set).  Iterate over it for numpy
        arrays, scans x channels: kind "volts" (float64, NaN where a sample has no value),
        "counts" (int16) or "raw" (the card's 32-bit samples).  With `scans` the stream ends
        by itself after that many scans; else it runs until close().  At most `queue_bytes`
        wait for the iterating thread (beyond that: AcquisitionOverflowError); `timeout`:
        seconds the iterator waits for data before TimeoutError (None: no limit)."""
        if differential is not None:
            self.set_differential(differential)
        return self._start(Stream(self, sequencer, channels, rate, range, kind, scans,
                                  queue_bytes, timeout))


# What each kind of stream asks the library for: callback type code, ctypes callback
# type, the array of the callback's samples and its numpy type.
_KINDS = {
    "volts": (_talmor.TALMOR_CALLBACK_VOLTS, _talmor.TPCallbackProcSV, np.float64),
    "counts": (_talmor.TALMOR_CALLBACK_COUNTS, _talmor.TPCallbackProcSCounts, np.int16),
    "raw": (_talmor.TALMOR_CALLBACK_RAW, _talmor.TPCallbackProcSRaw, np.uint32),
}


class Stream(Ends):
    """A sequencer stream: an iterator of numpy arrays (scans x channels).  close() (or
    the end of its `with`) ends it."""

    def __init__(self, board, sequencer, channels, rate, range_code, kind, scans, queue_bytes,
                 timeout):
        if kind not in _KINDS:
            raise ValueError(f"kind is one of {', '.join(_KINDS)}")
        self.board = board
        self.sequencer = sequencer
        self.channels = int(channels)
        self.timeout = timeout
        self.kind = kind
        self.scans_wanted = scans
        self._delivered = 0
        code, callback_type, self._dtype = _KINDS[kind]
        board.set_channel_count(sequencer, self.channels)
        if range_code is not None:
            board.set_range(sequencer, None, range_code)
        self.rate = board.set_rate(sequencer, rate) if rate is not None else board.rate(sequencer)
        self._handover = HandOver(queue_bytes)
        self._scans = Scans(self.channels, self._dtype)
        self._lock = threading.Lock()
        self._ended = False
        self._callback = callback_type(self._on_raw if kind == "raw" else self._on_data)
        keep_running(self)
        try:
            board._call("ADC_SetCallback", sequencer, code,
                        ctypes.cast(self._callback, _talmor.TALMOR_PCALLBACK))
            if scans is None:
                board._call("ADC_AcquireStream", sequencer)
            else:
                board._call("ADC_AcquireBlock", sequencer, int(scans) * self.channels)
        except BaseException:
            self._ended = True
            self._uninstall()
            stopped(self)
            raise

    # These run on the library's callback thread: they copy the samples (the library's,
    # valid only during the call) and hand them over; any failure reaches the iterator.
    def _on_raw(self, board, sequencer, count, raw):
        self._take(raw, count)

    def _on_data(self, board, sequencer, count, data, status, timestamp):
        self._take(data, count)

    def _take(self, data, count):
        try:
            block = np.empty(count, self._dtype)
            ctypes.memmove(block.ctypes.data, data, block.nbytes)
            self._handover.put(block)
        except BaseException as e:
            self._handover.fail(e)

    def __iter__(self):
        return self

    def __next__(self):
        if self.scans_wanted is not None and self._delivered >= self.scans_wanted:
            raise StopIteration
        while True:
            data = self._handover.take(self.timeout)
            if data is None:
                raise StopIteration
            samples = self._scans.push(data)
            if samples.size:
                scans = samples.reshape(-1, self.channels)
                if self.scans_wanted is not None:
                    scans = scans[:self.scans_wanted - self._delivered]
                self._delivered += scans.shape[0]
                return scans

    def _uninstall(self):
        # The sequencer keeps its callback for the next stream: this one goes with us.
        library().ADC_SetCallback(self.board.index, self.sequencer,
                                  _talmor.TALMOR_CALLBACK_NONE, _talmor.TALMOR_PCALLBACK())

    def close(self):
        """Ends the stream: the chunks the library already took are delivered first."""
        with self._lock:
            if self._ended:
                return
            self._ended = True
        try:
            r = library().ADC_AcquireEnd(self.board.index, self.sequencer)
            if r not in (0, _talmor.TALMOR_ERROR_NOT_READY):
                raise TalmorError(r, "ADC_AcquireEnd", _talmor.RESULTS)
        finally:
            self._handover.end()
            self._uninstall()
            stopped(self)
            self.board._forget(self)

"""NORVEX USB modules (the KORIX library) from Python.

    from norvex import korix

    for m in korix.modules():
        print(m.index, hex(m.product_id), m.name, m.serial_number)

    with korix.open(0) as module:              # or korix.open(serial_number=...)
        print(module.scan())                   # one scan in volts, channels first..last
        with module.continuous(first=0, last=7, rate=100_000, range=1) as acquisition:
            for block in acquisition:          # numpy arrays, scans x channels
                ...

Every failure raises KorixError (code, name, function).  A Module ends on close (or at the
end of its `with`) everything it started: acquisitions, rings and output streams.  The
generated layer, norvex._korix, has every exported function as the C header declares it.
"""
import ctypes
import math
import threading
import time
from dataclasses import dataclass

import numpy as np

from . import _korix
from ._errors import KorixError, NorvexError
from ._stream import DEFAULT_QUEUE_BYTES, Ends, HandOver, Owner, Scans, keep_running, stopped

__all__ = ["ModuleInfo", "Module", "Acquisition", "Ring", "OutputStream", "KorixError",
           "load", "library", "modules", "open", "volts_of_counts"]

# Where the scan limits and the oversample count sit in the ADC configuration block.
_FIRST_LAST = 18
_OVERSAMPLE = 19
_HIGH_LIMITS = 20
_TRIGGER_MODE = 17
# Bit of the trigger mode: conversions paced by counters 1 and 2 of block 0.
_PACED = 0x01
# The longest block a module has.
_CONFIG_ROOM = 32
# The most channels a scan can address.
_MAX_CHANNELS = 256
# The frames of an output stream: at most this many points each.
_FRAME_POINTS = 6400


# load(path): loads the KORIX library from `path` (a file or its folder), or by the lookup
# order (KORIX_LIBRARY, beside the package, the install prefix, the system's loader), and
# returns it; library(): the loaded library (loaded by the lookup order on first use).
load = _korix.load
library = _korix.library


def _call(name, *args):
    return library().call(name, *args)


def _index_or_raise(index, function):
    """A function that returns a device index: the index, or the reason as KorixError."""
    if index == _korix.KORIX_INVALID_INDEX:
        code = library().last_error() or _korix.KORIX_ERROR_FILE_NOT_FOUND
        raise KorixError(code, function, _korix.RESULTS)
    return index


def _pointer(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def volts_of_counts(counts, range_code):
    """Counts of a range code (0: 0 to 10 V, 1: -10 to +10 V, 2: 0 to 5 V, 3: -5 to +5 V,
    4: 0 to 2 V, 5: -2 to +2 V, 6: 0 to 1 V, 7: -1 to +1 V) in volts: the span is doubled
    while bit 1 is clear and multiplied by five while bit 2 is clear; bit 0 is bipolar."""
    scale, offset = _scale_offset(range_code)
    return np.asarray(counts, dtype=np.float64) * scale + offset


def _scale_offset(range_code):
    span = (1.0 if range_code & 2 else 2.0) * (1.0 if range_code & 4 else 5.0)
    if range_code & 1:
        return 2.0 * span / 65536.0, -span
    return span / 65536.0, 0.0


@dataclass(frozen=True)
class ModuleInfo:
    index: int
    product_id: int
    name: str
    serial_number: object  # int, or None when the module's EEPROM holds none
    digital_bytes: int
    counters: int
    scanning_adc: bool  # analog inputs scanned through a multiplexer (ADC configuration block)


def _info(index):
    lib = library()
    pid, size, dio, counters = (ctypes.c_uint32() for _ in range(4))
    name = ctypes.create_string_buffer(256)
    size.value = len(name)
    _call("QueryDeviceInfo", index, ctypes.byref(pid), ctypes.byref(size), name,
          ctypes.byref(dio), ctypes.byref(counters))
    serial = ctypes.c_uint64()
    r = lib.GetDeviceSerialNumber(index, ctypes.byref(serial))
    if r not in (0, _korix.KORIX_ERROR_NOT_SUPPORTED):
        raise KorixError(r, "GetDeviceSerialNumber", _korix.RESULTS)
    # A room of 0 asks for the block's length alone (122 with the length).
    block = ctypes.c_uint32(0)
    lib.ADC_GetConfig(index, None, ctypes.byref(block))
    return ModuleInfo(index, pid.value, name.raw[:min(size.value, len(name))].split(b"\0")[0]
                      .decode("latin-1"), serial.value if r == 0 else None, dio.value,
                      counters.value, block.value >= 20)


def modules():
    """The modules attached now (new ones are discovered): ModuleInfo per module."""
    mask = library().GetDevices()
    return [_info(k) for k in range(_korix.KORIX_MAX_DEVICES) if mask >> k & 1]


def open(index=None, *, serial_number=None, scanning_adc=False):  # noqa: A001
    """Opens a module by its index (None: the first attached one, with scanning_adc the
    first with a scanning ADC) or its serial number.  The Module is a context manager:
    leaving it ends what it started."""
    lib = library()
    if scanning_adc and index is None and serial_number is None:
        index = next((m.index for m in modules() if m.scanning_adc), None)
        if index is None:
            raise NorvexError("no module with a scanning ADC is attached")
    if serial_number is not None:
        if index is not None:
            raise ValueError("give an index or a serial number, not both")
        lib.GetDevices()
        index = _index_or_raise(lib.GetDeviceBySerialNumber(serial_number),
                                "GetDeviceBySerialNumber")
    else:
        wanted = _korix.KORIX_siFirst if index is None else index
        index = _index_or_raise(lib.ResolveDeviceIndex(wanted), "ResolveDeviceIndex")
    return Module(index)


class Module(Owner):
    """One module, by its slot in the library's device table.  close() (or the end of its
    `with`) ends every acquisition, ring and output stream it started, newest first; the
    module stays in the library's table."""

    def __init__(self, index):
        super().__init__()
        self.index = int(index)
        self.info = _info(self.index)

    product_id = property(lambda self: self.info.product_id)
    name = property(lambda self: self.info.name)
    serial_number = property(lambda self: self.info.serial_number)
    digital_bytes = property(lambda self: self.info.digital_bytes)

    def __repr__(self):
        return f"<KORIX module {self.index}: {self.product_id:04X} {self.name}>"

    def _call(self, name, *args):
        self._check_open()
        return _call(name, self.index, *args)

    # --- digital ports and lines -----------------------------------------------------

    def configure_digital(self, outputs, values=None, tristate=False):
        """Sets the direction mask (`outputs`: an int, bit k for direction bit k; one bit per
        port on most modules) and the first output values (bytes, port 0 first); a true
        `tristate` floats every line."""
        mask = np.frombuffer(int(outputs).to_bytes(_CONFIG_ROOM, "little"), np.uint8).copy()
        data = self._port_bytes(values)
        self._call("DIO_Configure", 1 if tristate else 0, mask.ctypes.data, data.ctypes.data)

    def _port_bytes(self, values):
        data = np.zeros(max(self.digital_bytes, 1), np.uint8)
        if values is not None:
            given = np.frombuffer(bytes(values), np.uint8)
            if given.size != self.digital_bytes:
                raise ValueError(f"{self.digital_bytes} port bytes wanted, {given.size} given")
            data[:] = given
        return data

    def write_line(self, line, level):
        self._call("DIO_Write1", line, 1 if level else 0)

    def read_line(self, line):
        value = ctypes.c_uint8()
        self._call("DIO_Read1", line, ctypes.byref(value))
        return bool(value.value)

    def write_port(self, port, value):
        self._call("DIO_Write8", port, value)

    def read_port(self, port):
        value = ctypes.c_uint8()
        self._call("DIO_Read8", port, ctypes.byref(value))
        return value.value

    def write_ports(self, values):
        """Writes every port: bytes, port 0 first."""
        data = self._port_bytes(values)
        self._call("DIO_WriteAll", data.ctypes.data)

    def read_ports(self):
        """Every port's levels: bytes, port 0 first."""
        data = np.zeros(max(self.digital_bytes, 1), np.uint8)
        self._call("DIO_ReadAll", data.ctypes.data)
        return data[:self.digital_bytes].tobytes()

    # --- counters --------------------------------------------------------------------

    def counter_mode(self, counter, mode, load=None, *, block=0):
        """Sets a counter's mode (0 to 5), and loads its count when `load` is given.  Block 0
        takes a flat counter number over every block."""
        if load is None:
            self._call("CTR_8254Mode", block, counter, mode)
        else:
            self._call("CTR_8254ModeLoad", block, counter, mode, load)

    def counter_load(self, counter, count, *, block=0):
        self._call("CTR_8254Load", block, counter, count)

    def counter_read(self, counter, *, block=0):
        value = ctypes.c_uint16()
        self._call("CTR_8254Read", block, counter, ctypes.byref(value))
        return value.value

    def counters_read(self):
        """Every counter's count (numpy uint16), block 0 counter 0 first."""
        counts = np.zeros(3 * max(self.info.counters, 1), np.uint16)
        self._call("CTR_8254ReadAll", _pointer(counts, ctypes.c_uint16))
        return counts[:3 * self.info.counters] if self.info.counters else counts[:0]

    def output_frequency(self, hz, *, block=0):
        """Makes counter 2 of a block output a square wave; returns the frequency achieved
        (0 or less stops it)."""
        value = ctypes.c_double(hz)
        self._call("CTR_StartOutputFreq", block, ctypes.byref(value))
        return value.value

    # --- ADC configuration and scans -------------------------------------------------

    def adc_config(self):
        """The module's ADC configuration block (bytes)."""
        block = (ctypes.c_uint8 * _CONFIG_ROOM)()
        size = ctypes.c_uint32(_CONFIG_ROOM)
        self._call("ADC_GetConfig", block, ctypes.byref(size))
        return bytes(block[:size.value])

    def set_adc_config(self, block):
        data = (ctypes.c_uint8 * len(block)).from_buffer_copy(bytes(block))
        size = ctypes.c_uint32(len(block))
        self._call("ADC_SetConfig", data, ctypes.byref(size))

    def set_ranges(self, codes, mode_flag=0):
        """Sets the range code of every channel group: one code for all, or a code per
        group (0 to 7, see volts_of_counts)."""
        if isinstance(codes, int):
            codes = [codes] * 16
        data = (ctypes.c_uint8 * 16)(*list(codes)[:16])
        self._call("ADC_RangeAll", data, mode_flag)

    def set_range(self, group, code, mode_flag=0):
        self._call("ADC_Range1", group, code, mode_flag)

    def set_scan_limits(self, first, last):
        self._call("ADC_SetScanLimits", first, last)

    def set_oversample(self, oversample):
        self._call("ADC_SetOversample", oversample)

    def _scan_limits(self, block):
        if len(block) < 20:
            return 0, len(block) - 1  # the 8180's two channels
        first, last = block[_FIRST_LAST] & 0x0F, block[_FIRST_LAST] >> 4
        if len(block) > _HIGH_LIMITS:
            first += (block[_HIGH_LIMITS] & 0x0F) << 4
            last += block[_HIGH_LIMITS] & 0xF0
        return first, last

    def _block_or_none(self):
        try:
            return self.adc_config()
        except KorixError as e:
            if e.code == _korix.KORIX_ERROR_NO_CAPABILITY:
                return None  # a module of immediate-read inputs has no block
            raise

    def scan(self, volts=True):
        """One scan, started now: the channels first..last of the module's block (every
        input of a module without a block), averaged over the oversamples; volts (float64)
        or counts (uint16)."""
        block = self._block_or_none()
        volts_out = np.full(_MAX_CHANNELS, np.nan)
        if block is None:
            self._call("ADC_GetScanV", _pointer(volts_out, ctypes.c_double))
            inputs = volts_out[:int(np.argmax(np.isnan(volts_out)))]
            # These inputs read 0 to 5 V: volts = count x 5 / 65536 exactly.
            return inputs if volts else np.rint(inputs * 65536 / 5).astype(np.uint16)
        first, last = self._scan_limits(block)
        if volts:
            self._call("ADC_GetScanV", _pointer(volts_out, ctypes.c_double))
            return volts_out[first:last + 1].copy()
        counts = np.zeros(_MAX_CHANNELS, np.uint16)
        self._call("ADC_GetScan", _pointer(counts, ctypes.c_uint16))
        return counts[first:last + 1].copy()

    def channel(self, channel):
        """One channel of a scan, in volts (NaN outside the scan limits)."""
        value = ctypes.c_double()
        self._call("ADC_GetChannelV", channel, ctypes.byref(value))
        return value.value

    def _prepare_scan(self, first, last, range_code):
        """Writes what an acquisition's scan needs into the block; returns the block."""
        if range_code is not None:
            self.set_ranges(int(range_code))
        block = self.adc_config()
        if len(block) >= 20:
            if first is not None or last is not None:
                old_first, old_last = self._scan_limits(block)
                first = old_first if first is None else first
                last = max(old_last, first) if last is None else last
                self.set_scan_limits(first, last)
            self.set_oversample(0)  # a scan of an acquisition: one sample per channel
            block = self.adc_config()
        return block

    # --- continuous and ring acquisition ---------------------------------------------

    def continuous(self, first=None, last=None, *, rate=None, range=None, volts=True,
                   buffer_bytes=256 * 1024, buffers=4, queue_bytes=DEFAULT_QUEUE_BYTES,
                   timeout=None):
        """Starts a continuous acquisition of the channels first..last (None: the block's
        scan limits), one sample per channel a scan, paced by the module's counters at
        `rate` samples a second (None: as the block says), and returns it: iterate over it
        for numpy arrays, scans x channels, in volts (float64; every channel in one range:
        give `range`) or counts (uint16).  The library's buffers are `buffer_bytes` (a
        multiple of 512); at most `queue_bytes` wait for the iterating thread, beyond which
        the iterator raises AcquisitionOverflowError.  `timeout`: seconds the iterator waits
        for data before TimeoutError (None: no limit)."""
        return self._start(Acquisition(self, first, last, rate, range, volts, buffer_bytes,
                                       buffers, queue_bytes, timeout))

    def ring(self, first=None, last=None, *, rate=None, range=None, ring_bytes=1 << 20,
             block_units=0):
        """Starts a ring acquisition (the library keeps the newest `ring_bytes` of samples);
        Ring.read takes whole scans out of it in volts."""
        return self._start(Ring(self, first, last, rate, range, ring_bytes, block_units))

    # --- analog outputs --------------------------------------------------------------

    def dac_write(self, channel, counts):
        """Sets one analog output to a 16-bit code at once."""
        self._call("DACDirect", channel, int(counts))

    def output_stream(self, rate):
        """Opens the module's output stream at `rate` points a second (OutputStream.rate is
        the rate achieved); write numpy frames to it, close it to end the stream."""
        return self._start(OutputStream(self, rate))

    def play(self, waveform, rate):
        """Plays a waveform on the analog outputs: an array of 16-bit codes, one row a point
        and one column an output (a 1-D array: one output).  Returns when the module has
        taken the whole waveform; the rate achieved is returned."""
        with self.output_stream(rate) as stream:
            stream.write(waveform)
        return stream.rate


class Acquisition(Ends):
    """A continuous acquisition: an iterator of numpy arrays (scans x channels).  close()
    (or the end of its `with`) ends it; the blocks delivered before are kept."""

    def __init__(self, module, first, last, rate, range_code, volts, buffer_bytes, buffers,
                 queue_bytes, timeout):
        self.module = module
        self.timeout = timeout
        self.volts = volts
        block = module._prepare_scan(first, last, range_code)
        if len(block) >= 20:
            self.first, self.last = module._scan_limits(block)
            self.channels = self.last - self.first + 1
            self._width = self.channels  # samples a scan
            codes = {c & 7 for c in block[:16]} if range_code is None else {int(range_code)}
            if volts and len(codes) != 1:
                raise ValueError("the channel groups are in different ranges: give range= "
                                 "or volts=False")
            self._scale, self._offset = _scale_offset(codes.pop() if codes else 0)
        else:  # the 8180: records of channel 0, channel 1, the ports, a zero word
            self.first, self.last = 0, 1
            self.channels = 2
            self._width = 4
            so = [_scale_offset(c & 7) for c in block[:2]]
            self._scale = np.array([s for s, _ in so])
            self._offset = np.array([o for _, o in so])
        self._handover = HandOver(queue_bytes)
        self._scans = Scans(2 * self._width)
        self._ended = False
        self._lock = threading.Lock()
        self.io_status = 0
        self.rate = None
        self.dropped_bytes = 0  # what came after an overflow or a failure (not delivered)
        self._callback = _korix.PContCallback(self._on_buffer)
        keep_running(self)
        try:
            if rate is None:
                _call("ADC_BulkContinuousCallbackStart", module.index, buffer_bytes, buffers, 0,
                      self._callback)
            else:
                hz = ctypes.c_double(rate)
                _call("ADC_BulkContinuousCallbackStartClocked", module.index, buffer_bytes,
                      buffers, 0, self._callback, ctypes.byref(hz))
                self.rate = hz.value
        except BaseException:
            self._ended = True
            stopped(self)
            raise

    # Runs on the library's delivery thread: copies the buffer (the library's, valid only
    # during the call) and hands it over; anything that goes wrong reaches the iterator.
    def _on_buffer(self, data, size, flags, context):
        try:
            if flags & _korix.KORIX_CONT_FLAG_LAST:
                self._handover.end()
                return
            block = np.empty(size, np.uint8)
            ctypes.memmove(block.ctypes.data, data, size)
            if not self._handover.put(block):
                self.dropped_bytes += size
        except BaseException as e:  # never into the library's thread
            self._handover.fail(e)

    def __iter__(self):
        return self

    def __next__(self):
        while True:
            data = self._handover.take(self.timeout)
            if data is None:
                # The library ended delivery by itself: the reader met a transfer error.
                self.close()
                if self.io_status:
                    raise KorixError(self.io_status, "ADC_BulkContinuousEnd", _korix.RESULTS)
                raise StopIteration
            samples = self._scans.push(data)
            if samples.size:
                return self._convert(samples)

    def _convert(self, samples):
        counts = samples.view("<u2").reshape(-1, self._width)
        if not self.volts:
            return counts
        if self._width != self.channels:
            counts = counts[:, :self.channels]
        return counts * self._scale + self._offset

    def close(self):
        """Ends the acquisition: the library hands over what it had filled, then stops.
        Returns the transfer error that had ended it by itself, or 0."""
        with self._lock:
            if self._ended:
                return self.io_status
            self._ended = True
        status = ctypes.c_uint32()
        try:
            r = library().ADC_BulkContinuousEnd(self.module.index, ctypes.byref(status))
            if r not in (0, _korix.KORIX_ERROR_HANDLE_EOF):
                raise KorixError(r, "ADC_BulkContinuousEnd", _korix.RESULTS)
            self.io_status = status.value
        finally:
            self._handover.end()
            stopped(self)
            self.module._forget(self)
        return self.io_status


class Ring(Ends):
    """A ring acquisition: the library copies the stream into a ring; read() takes whole
    scans out of it in volts."""

    def __init__(self, module, first, last, rate, range_code, ring_bytes, block_units):
        self.module = module
        block = module._prepare_scan(first, last, range_code)
        self._block = (ctypes.c_uint8 * _CONFIG_ROOM)(*block)
        if len(block) >= 20:
            first, last = module._scan_limits(block)
            self.values_per_scan = last - first + 1
        else:
            self.values_per_scan = 3  # the 8180: two channels in volts, the 32-bit ports
        self.rate = None
        self._ended = False
        if rate is None:
            _call("ADC_BulkContinuousRingStart", module.index, ring_bytes, block_units)
        else:
            paced = bytearray(block)
            if len(paced) >= 20:
                paced[_TRIGGER_MODE] |= _PACED
            data = (ctypes.c_uint8 * len(paced)).from_buffer_copy(paced)
            size = ctypes.c_uint32(len(paced))
            hz = ctypes.c_double(rate)
            _call("ADC_FullStartRing", module.index, data, ctypes.byref(size), None,
                  ctypes.byref(hz), ring_bytes, block_units)
            self.rate = hz.value
            self._block = (ctypes.c_uint8 * _CONFIG_ROOM)(*paced)

    def read(self, scans, timeout=0.0, all_or_nothing=False):
        """Takes up to `scans` whole scans out of the ring (numpy float64, scans x values):
        timeout 0 takes what is there now, None waits without limit, else as many as come
        within `timeout` seconds (with all_or_nothing, all of them or none).  Fewer scans
        (none at all) when the time ran out."""
        wanted = ctypes.c_uint32(scans)
        volts = np.empty((scans, self.values_per_scan))
        wait = math.inf if timeout is None else float(timeout)
        if all_or_nothing:
            wait = -wait
        r = library().ADC_ReadData(self.module.index, self._block, ctypes.byref(wanted),
                                   _pointer(volts, ctypes.c_double), wait)
        if r == _korix.KORIX_ERROR_TIMEOUT:
            return volts[:0]
        if r != 0:
            raise KorixError(r, "ADC_ReadData", _korix.RESULTS)
        return volts[:wanted.value]

    def close(self):
        if self._ended:
            return
        self._ended = True
        try:
            r = library().ADC_BulkContinuousEnd(self.module.index, None)
            if r not in (0, _korix.KORIX_ERROR_HANDLE_EOF):
                raise KorixError(r, "ADC_BulkContinuousEnd", _korix.RESULTS)
        finally:
            self.module._forget(self)


class OutputStream(Ends):
    """A module's analog output stream, open from creation to close()."""

    def __init__(self, module, rate):
        self.module = module
        hz = ctypes.c_double(rate)
        _call("DACOutputOpen", module.index, ctypes.byref(hz))
        self.rate = hz.value
        self._outputs = None
        self._closed = False

    def write(self, waveform):
        """Queues a waveform: 16-bit codes, one row a point, one column an output (1-D: one
        output).  Waits while the library's queue is full."""
        codes = np.asarray(waveform)
        if codes.ndim == 1:
            codes = codes[:, None]
        if codes.ndim != 2 or codes.shape[1] == 0:
            raise ValueError("a waveform is points x outputs")
        codes = np.ascontiguousarray(codes, dtype=np.uint16)
        if self._outputs != codes.shape[1]:
            _call("DACOutputSetCount", self.module.index, codes.shape[1])
            self._outputs = codes.shape[1]
        frame = library().function("DACOutputFrame")
        for start in range(0, codes.shape[0], _FRAME_POINTS):
            part = codes[start:start + _FRAME_POINTS]
            while True:
                r = frame(self.module.index, part.shape[0], _pointer(part, ctypes.c_uint16))
                if r != _korix.KORIX_ERROR_NOT_READY:  # 21: the queue is full for now
                    break
                time.sleep(0.002)
            if r != 0:
                raise KorixError(r, "DACOutputFrame", _korix.RESULTS)

    def close(self):
        """Marks the end of the stream and waits until the module has taken it all."""
        if self._closed:
            return
        self._closed = True
        try:
            _call("DACOutputClose", self.module.index)
        finally:
            self.module._forget(self)

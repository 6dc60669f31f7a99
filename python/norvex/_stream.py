"""What the pythonic layers of both libraries share: modules and boards that end what they
started, the bounded hand-over of blocks from a library thread to the iterating thread, and
the cutting of a stream into whole scans."""
import atexit
import collections
import threading
import time

import numpy as np

from ._errors import AcquisitionOverflowError

class Ends:
    """Something close() ends: a context manager whose exit closes it."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Owner(Ends):
    """A module or a board: close() (or the end of its `with`) ends what it started, newest
    first, and raises the first error after everything was ended."""

    def __init__(self):
        self._started = []
        self._closed = False

    def _start(self, thing):
        self._started.append(thing)
        return thing

    def _forget(self, thing):
        if thing in self._started:
            self._started.remove(thing)

    def _check_open(self):
        if self._closed:
            raise ValueError(f"{self!r} is closed")

    def close(self):
        first_error = None
        while self._started:
            thing = self._started.pop()
            try:
                thing.close()
            except Exception as e:  # end the others all the same
                first_error = first_error or e
        self._closed = True
        if first_error is not None:
            raise first_error


# Enough for about a second of a module at the USB 2.0 high-speed rate.
DEFAULT_QUEUE_BYTES = 64 << 20


class HandOver:
    """Blocks a library thread puts and the iterating thread takes, in order, up to
    `limit` bytes waiting.  A block that does not fit is refused and ends the hand-over
    with an AcquisitionOverflowError, which the taker gets after the blocks before it; an
    exception of the library thread (fail) reaches the taker the same way."""

    def __init__(self, limit=DEFAULT_QUEUE_BYTES):
        self.limit = int(limit)
        self._cond = threading.Condition(threading.Lock())
        self._blocks = collections.deque()
        self._bytes = 0
        self._error = None
        self._ended = False

    def put(self, block):
        """Queues a block (a numpy array); False when it was refused."""
        with self._cond:
            if self._error is not None or self._ended:
                return False
            if self._blocks and self._bytes + block.nbytes > self.limit:
                self._error = AcquisitionOverflowError(self._bytes + block.nbytes, self.limit)
                self._cond.notify()
                return False
            self._blocks.append(block)
            self._bytes += block.nbytes
            self._cond.notify()
            return True

    def fail(self, error):
        """Ends the hand-over with an exception (the first one counts)."""
        with self._cond:
            if self._error is None:
                self._error = error
            self._cond.notify()

    def end(self):
        """No block follows."""
        with self._cond:
            self._ended = True
            self._cond.notify()

    @property
    def failed(self):
        return self._error is not None

    def take(self, timeout=None):
        """The next block; None once the hand-over has ended and every block was taken.
        Raises the hand-over's error after the blocks queued before it, and TimeoutError
        when nothing came within `timeout` seconds."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while not self._blocks and self._error is None and not self._ended:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise TimeoutError(f"no data within {timeout} s")
                self._cond.wait(left)
            if self._blocks:
                block = self._blocks.popleft()
                self._bytes -= block.nbytes
                return block
            if self._error is not None:
                raise self._error
            return None


class Scans:
    """Cuts a stream of items (bytes, samples) delivered in blocks of any length into whole
    scans of `width` items: what a block leaves over is kept for the next one."""

    def __init__(self, width, dtype=np.uint8):
        self.width = int(width)
        self._carry = np.empty(0, dtype)

    def push(self, block):
        """The whole scans the stream holds now, as a flat array of items."""
        if self._carry.size:
            block = np.concatenate((self._carry, block))
        whole = block.size - block.size % self.width
        self._carry = block[whole:].copy()
        return block[:whole]

    @property
    def left_over(self):
        return self._carry.size


# Acquisitions still running: the library holds their callbacks, so they must stay alive
# until they are ended, and they are ended before the interpreter goes away.
_running = set()
_running_lock = threading.Lock()


def keep_running(acquisition):
    with _running_lock:
        _running.add(acquisition)


def stopped(acquisition):
    with _running_lock:
        _running.discard(acquisition)


@atexit.register
def _end_all():
    with _running_lock:
        running = list(_running)
    for acquisition in running:
        try:
            acquisition.close()
        except Exception:
            pass


__all__ = ["Ends", "Owner", "HandOver", "Scans", "keep_running", "stopped",
           "DEFAULT_QUEUE_BYTES"]

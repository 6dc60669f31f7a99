"""The pythonic KORIX layer (norvex.korix) against simulated modules (see conftest.py)."""
import ctypes
import threading

import numpy as np
import pytest

from conftest import SLOT
from norvex import AcquisitionOverflowError, KorixError, MissingFunctionError, _korix, korix


@pytest.fixture
def m8040():
    with korix.open(SLOT["8040"]) as m:
        m.set_ranges(1)  # -10 to +10 V
        yield m


def reads(volts):
    """What an uncalibrated simulated module reads for `volts` in -10 to +10 V: the raw count
    is the ideal count (0 V at 32768) x 1.002 + 40."""
    return volts * 1.002 + 0.002 * 10 + 40 * 20 / 65536


def continuity_breaks(blocks):
    """How often a counting stream (flattened in order) does not go up by one."""
    flat = np.concatenate([b.ravel() for b in blocks]).astype(np.uint16)
    return int(np.count_nonzero(np.diff(flat) != 1))


# --- listing and opening -------------------------------------------------------------------

def test_modules_lists_each_module_with_its_identity():
    found = korix.modules()
    assert [m.product_id for m in found] == [0x8040, 0x8001, 0x8180, 0x8140, 0x8070]
    assert [m.index for m in found] == [0, 1, 2, 3, 4]
    assert found[1].name == "NORVEX USB-8001" and found[1].digital_bytes == 4
    serials = [m.serial_number for m in found]
    assert len(set(serials)) == 5 and all(s >> 32 == 0x4E565800 for s in serials)


def test_open_by_index_serial_number_or_the_first():
    serial = korix.modules()[SLOT["8180"]].serial_number
    with korix.open(serial_number=serial) as m:
        assert (m.index, m.product_id) == (SLOT["8180"], 0x8180)
    with korix.open() as m:
        assert m.index == 0


@pytest.mark.parametrize("kwargs, code, function", [
    ({"serial_number": 12345}, 2, "GetDeviceBySerialNumber"),
    ({"index": 20}, 2, "QueryDeviceInfo"),
    ({"index": 40}, 1413, "ResolveDeviceIndex"),
])
def test_opening_what_is_not_there_raises_with_code_name_and_function(kwargs, code, function):
    with pytest.raises(KorixError) as e:
        korix.open(**kwargs)
    assert (e.value.code, e.value.function) == (code, function)
    assert e.value.name == _korix.RESULTS[code][0]
    assert function in str(e.value) and e.value.name in str(e.value)


def test_a_closed_module_refuses_calls():
    m = korix.open(SLOT["8001"])
    m.close()
    with pytest.raises(ValueError):
        m.read_ports()


# --- digital ports and counters ------------------------------------------------------------

def test_ports_and_lines_write_and_read_back():
    with korix.open(SLOT["8001"]) as m:
        m.configure_digital(0b1111, b"\x01\x02\x03\x04")
        assert m.read_ports() == b"\x01\x02\x03\x04"
        m.write_ports(b"\xA5\x5A\x0F\xF0")
        assert m.read_ports() == b"\xA5\x5A\x0F\xF0"
        m.write_port(2, 0x81)
        assert m.read_port(2) == 0x81
        m.write_line(9, False)
        assert m.read_line(9) is False and m.read_port(1) == 0x58
        with pytest.raises(ValueError):
            m.write_ports(b"\x00")  # one byte for four ports


@pytest.mark.parametrize("call, args, code", [
    ("write_port", (4, 1), 487),
    ("read_line", (32,), 487),
    ("output_frequency", (1000.0,), 1349),  # the 8180 has no counters
])
def test_digital_and_counter_errors(call, args, code):
    slot = SLOT["8180"] if call == "output_frequency" else SLOT["8001"]
    with korix.open(slot) as m, pytest.raises(KorixError) as e:
        getattr(m, call)(*args)
    assert e.value.code == code


def test_counters_load_read_and_make_a_frequency():
    with korix.open(SLOT["8001"]) as m:
        m.counter_mode(1, 0, load=1000)
        assert 0 < m.counter_read(1) <= 1000
        counts = m.counters_read()
        assert counts.dtype == np.uint16 and counts.shape == (9,)
        achieved = m.output_frequency(1000.0)
        assert achieved == pytest.approx(1000.0, rel=1e-3)
        assert m.output_frequency(0.0) == 0.0


# --- ADC configuration and scans -----------------------------------------------------------

def test_the_configuration_block_changes_field_by_field(m8040):
    m8040.set_scan_limits(3, 12)
    m8040.set_oversample(5)
    m8040.set_range(2, 5)
    block = m8040.adc_config()
    assert len(block) == 20
    assert (block[18], block[19], block[2], block[0]) == (0xC3, 5, 5, 1)
    m8040.set_adc_config(bytes(20))
    assert m8040.adc_config() == bytes(20)
    with pytest.raises(KorixError) as e:
        m8040.set_range(16, 1)
    assert e.value.code == 487


def test_a_scan_gives_the_channels_of_the_block_in_volts_or_counts(m8040, signals):
    signals("8040/4=7.5\n8040/5=-3.3\n")
    m8040.set_scan_limits(4, 6)
    volts = m8040.scan()
    assert volts.shape == (3,) and volts.dtype == np.float64
    assert volts[:2] == pytest.approx([reads(7.5), reads(-3.3)], abs=0.001)
    counts = m8040.scan(volts=False)
    assert counts.dtype == np.uint16
    assert korix.volts_of_counts(counts, 1) == pytest.approx(volts, abs=2 * 20 / 65536)
    assert m8040.channel(5) == pytest.approx(volts[1], abs=0.002)
    assert np.isnan(m8040.channel(0))  # outside the scan limits


def test_modules_without_a_block_scan_every_input(signals):
    signals("8070/0=1.5\n8070/1=3.25\n")  # immediate inputs: 0 to 5 V, converted ideally
    with korix.open(SLOT["8070"]) as m:
        volts = m.scan()
        counts = m.scan(volts=False)
    assert volts == pytest.approx([1.5, 3.25], abs=5 / 65536)
    assert list(counts) == [round(1.5 * 65536 / 5), round(3.25 * 65536 / 5)]


@pytest.mark.parametrize("code, counts, volts", [
    (3, 49152, 2.5), (1, 0, -10.0), (0, 32768, 5.0), (7, 65536, 1.0), (6, 6553.6, 0.1)])
def test_counts_become_volts_by_the_range_code(code, counts, volts):
    assert korix.volts_of_counts(counts, code) == pytest.approx(volts)


# --- continuous acquisition ----------------------------------------------------------------

def test_continuous_blocks_are_whole_scans_in_order(m8040, signals):
    signals("".join(f"8040/{c}=counting\n" for c in range(4)))
    blocks = []
    # An odd buffer size: blocks end inside scans, even inside samples.
    with m8040.continuous(0, 3, volts=False, buffer_bytes=512 * 7) as acquisition:
        assert acquisition.channels == 4
        for block in acquisition:
            assert block.shape[1] == 4 and block.dtype == np.uint16
            blocks.append(block)
            if sum(b.shape[0] for b in blocks) > 20000:
                break
    assert continuity_breaks(blocks) == 0
    assert acquisition.close() == 0


def test_continuous_volts_follow_the_signals_and_the_clock(m8040, signals):
    signals("8040/0=2.5\n8040/1=-7\n")
    with m8040.continuous(0, 1, rate=50_000, range=1, timeout=10) as acquisition:
        assert acquisition.rate == pytest.approx(50_000, rel=1e-3)
        block = next(acquisition)
    assert block.shape[1] == 2
    assert block[:, 0] == pytest.approx(reads(2.5), abs=0.001)
    assert block[:, 1] == pytest.approx(reads(-7), abs=0.001)


def test_continuous_volts_need_one_range(m8040):
    m8040.set_range(1, 3)
    with pytest.raises(ValueError):
        m8040.continuous(0, 3)
    with m8040.continuous(0, 3, volts=False) as acquisition:  # counts need none
        next(acquisition)


def test_the_8180_streams_records_and_its_two_channels():
    with korix.open(SLOT["8180"]) as m:
        with m.continuous(volts=False) as acquisition:
            records = next(acquisition)
        with m.continuous() as acquisition:
            volts = next(acquisition)
    assert records.shape[1] == 4 and volts.shape[1] == 2
    assert volts[:, 0] == pytest.approx(1.0, abs=0.01)  # channel 0's default: 1 V


def test_an_acquisition_that_is_not_taken_in_time_overflows_after_its_blocks(m8040, signals):
    signals("8040/0=counting\n")
    acquisition = m8040.continuous(0, 0, volts=False, buffer_bytes=4096,
                                   queue_bytes=64 * 1024)
    with acquisition:
        while acquisition.dropped_bytes == 0:
            threading.Event().wait(0.01)
        blocks = []
        with pytest.raises(AcquisitionOverflowError) as e:
            for block in acquisition:
                blocks.append(block)
    assert e.value.limit == 64 * 1024 and "queue_bytes" in str(e.value)
    # Every block before the overflow came, in order, and nothing after it.
    assert sum(b.size for b in blocks) * 2 == 64 * 1024
    assert continuity_breaks(blocks) == 0


def test_a_failure_on_the_delivery_thread_reaches_the_iterator(m8040, monkeypatch):
    def memmove(*args):
        raise RuntimeError("copy failed")

    with m8040.continuous(0, 0, volts=False, timeout=10) as acquisition:
        monkeypatch.setattr(ctypes, "memmove", memmove)
        with pytest.raises(RuntimeError, match="copy failed"):
            for _ in acquisition:
                pass


@pytest.mark.parametrize("slot, buffer_bytes, code, function", [
    ("8001", 4096, 1349, "ADC_GetConfig"),  # no analog inputs
    ("8040", 1000, 1784, "ADC_BulkContinuousCallbackStart"),  # not a multiple of 512
])
def test_continuous_start_errors(slot, buffer_bytes, code, function):
    with korix.open(SLOT[slot]) as m, pytest.raises(KorixError) as e:
        m.continuous(0, 0, volts=False, buffer_bytes=buffer_bytes)
    assert (e.value.code, e.value.function) == (code, function)


def test_closing_the_module_ends_what_it_started(signals):
    with korix.open(SLOT["8040"]) as m:
        acquisition = m.continuous(0, 0, volts=False)
        with pytest.raises(KorixError) as e:
            m.continuous(0, 0, volts=False)  # one acquisition at a time
        assert e.value.code == _korix.KORIX_ERROR_BUSY
        next(acquisition)
    # Ended: what the library had filled still comes, then the iterator stops.
    assert all(block.shape[1] == 1 for block in list(acquisition))
    with korix.open(SLOT["8040"]) as m:  # free again
        ring = m.ring(0, 0)
    assert ring._ended


# --- ring acquisition ----------------------------------------------------------------------

def test_a_ring_gives_whole_scans_in_volts(m8040, signals):
    signals("8040/0=1.25\n8040/1=-2.5\n")
    with m8040.ring(0, 1, range=1, ring_bytes=1 << 16) as ring:
        scans = ring.read(100, timeout=None)
        assert scans.shape == (100, 2)
        assert scans[:, 0] == pytest.approx(reads(1.25), abs=0.001)
        assert scans[:, 1] == pytest.approx(reads(-2.5), abs=0.001)
        assert ring.read(3, timeout=1, all_or_nothing=True).shape == (3, 2)
    with pytest.raises(KorixError) as e:
        m8040.ring(0, 0, ring_bytes=1000)
    assert e.value.code == 1784


# --- analog outputs (where the library has them) -------------------------------------------

def needs(function):
    return pytest.mark.skipif(not korix.library().has(function),
                              reason=f"this KORIX library has no {function}")


def test_without_the_output_functions_the_error_names_the_function():
    if korix.library().has("DACDirect"):
        pytest.skip("this KORIX library has DACDirect")
    with korix.open(SLOT["8140"]) as m, pytest.raises(MissingFunctionError) as e:
        m.dac_write(0, 0x8000)
    assert e.value.function == "DACDirect" and "DACDirect" in str(e.value)


@needs("DACDirect")
@pytest.mark.parametrize("slot, channel, code", [("8140", 0, 0), ("8140", 4, 487),
                                                 ("8040", 0, 1349)])
def test_an_output_is_set_at_once(slot, channel, code):
    with korix.open(SLOT[slot]) as m:
        if code == 0:
            m.dac_write(channel, 0x1234)
        else:
            with pytest.raises(KorixError) as e:
                m.dac_write(channel, 0x1234)
            assert (e.value.code, e.value.function) == (code, "DACDirect")


@needs("DACOutputOpen")
def test_a_waveform_plays_on_a_slow_wave_module():
    # The 8070 has 16 outputs; its clock divides 12 MHz.
    wave = (2048 + 2000 * np.sin(np.linspace(0, 2 * np.pi, 1000))).astype(np.uint16)
    with korix.open(SLOT["8070"]) as m:
        achieved = m.play(np.tile(wave[:, None], (1, 16)), 10_000)
    assert achieved == pytest.approx(12e6 / round(12e6 / 10_000))


@needs("DACOutputOpen")
def test_playing_on_a_module_without_outputs_raises():
    with korix.open(SLOT["8040"]) as m, pytest.raises(KorixError) as e:
        m.play(np.zeros(10, np.uint16), 1000)
    assert (e.value.code, e.value.function) == (1349, "DACOutputOpen")

"""The pythonic TALMOR layer (norvex.talmor) against simulated cards (see conftest.py).

The simulated cards' inputs, unless set otherwise: sequencer 0 channel c (0-6) (c + 1) x 0.5
V, channel 7 wired to DAC output 0; sequencer 1 channel c -(c + 1) x 0.5 V."""
import ctypes

import numpy as np
import pytest

from norvex import TalmorError, _talmor, talmor

SEQUENCER_0 = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5]
SEQUENCER_1 = [-0.5, -1.0, -1.5, -2.0, -2.5, -3.0, -3.5, -4.0]


@pytest.fixture
def board():
    """Board 0 (a C0E8: two sequencers, 32-bit registers, streams), single-ended, +-10.24 V,
    DAC output 0 at 0 V in -10 to +10 V."""
    with talmor.open(0) as b:
        b.set_differential(False)
        b.set_range(0, None, 1)
        b.set_range(1, None, 1)
        b.dac_range(0, 3)
        b.dac_write(0, 0.0)
        yield b


def test_boards_lists_each_card_and_its_name(tmp_path, monkeypatch):
    assert [(b.index, b.device_id, b.name) for b in talmor.boards()] == [
        (0, 0xC0E8, None), (1, 0x0C40, None)]  # no board list on this machine
    # The board finder's list, in the registry stand-in.
    for key, value in [("HKEY_LOCAL_MACHINE/Software/BoardScout/Company", "NORVEX"),
                       ("HKEY_LOCAL_MACHINE/Software/NORVEX/Cardlist/C0E8", "PX card")]:
        (tmp_path / key).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / key).write_text(f"sz:{value}\n")
    monkeypatch.setenv("TALMOR_REGISTRY_DIR", str(tmp_path))
    assert [b.name for b in talmor.boards()] == ["PX card", ""]


def test_opening_a_board_that_is_not_there_raises():
    with pytest.raises(TalmorError) as e:
        talmor.open(2)
    assert (e.value.code, e.value.name, e.value.function) == (
        1413, "TALMOR_ERROR_INVALID_INDEX", "BRD_GetDeviceID")


def test_an_immediate_scan_in_volts_and_raw(board):
    volts = board.read_scan()
    assert volts.shape == (2, 8)
    assert volts[0, :7] == pytest.approx(SEQUENCER_0, abs=0.001)
    assert volts[0, 7] == pytest.approx(0.0, abs=0.001)  # DAC output 0
    assert volts[1] == pytest.approx(SEQUENCER_1, abs=0.001)
    raw = board.read_scan(volts=False)
    assert raw.dtype == np.uint32
    assert set((raw >> 16 & 7).ravel()) == {1}  # the range code rides in bits 16-18
    assert board.read(1, 2) == pytest.approx(-1.5, abs=0.001)
    assert board.read(0, 3, volts=False) & 0xFFFF == round(2.0 / 0.0003125)


def test_differential_pairs_leave_half_the_slots_empty(board):
    board.set_differential(True)
    volts = board.read_scan()
    assert volts[0, :4] == pytest.approx([-0.5, -0.5, -0.5, 3.5], abs=0.001)
    assert np.isnan(volts[:, 4:]).all()
    assert volts[1, :4] == pytest.approx([0.5, 0.5, 0.5, 0.5], abs=0.001)
    assert (board.read_scan(volts=False)[:, 4:] == _talmor.TALMOR_NO_DATA).all()


def test_the_dac_output_comes_back_on_its_wired_input(board):
    for volts in (2.5, -7.25, 9.0):
        board.dac_write(0, volts)
        assert board.read(0, 7) == pytest.approx(volts, abs=0.002)


@pytest.mark.parametrize("call, args, code, function", [
    ("dac_write", (1, 1.0), 21, "DAC_OutputV"),             # no range set for output 1
    ("dac_write", (0, 10.0), 13, "DAC_OutputV"),            # beyond -10 to +10 V
    ("dac_write_counts", (0, 70000), 13, "DAC_OutputCounts"),
    ("dac_range", (4, 0), 1413, "DAC_SetRange1"),
    ("set_range", (0, 0, 6), 87, "ADC_SetRange1"),          # no range 6
    ("set_rate", (0, 1e9), 13, "ADC_SetRate"),              # no whole divisor
    ("set_channel_count", (2, 8), 1413, "ADC_SetChannelCount"),
])
def test_errors_carry_code_name_and_function(board, call, args, code, function):
    with pytest.raises(TalmorError) as e:
        getattr(board, call)(*args)
    assert (e.value.code, e.value.function) == (code, function)
    assert e.value.name == _talmor.RESULTS[code][0]


def test_the_rate_set_is_the_rate_read_back(board):
    assert board.set_rate(0, 80_000) == pytest.approx(80_000)
    assert board.rate(0) == pytest.approx(80_000)


@pytest.mark.parametrize("kind, dtype, first_scan", [
    ("volts", np.float64, SEQUENCER_0 + [0.0]),
    ("counts", np.int16, [round(v / 0.0003125) for v in SEQUENCER_0 + [0.0]]),
])
def test_a_block_stream_gives_exactly_the_scans_asked_for(board, kind, dtype, first_scan):
    blocks = []
    with board.stream(8, rate=80_000, range=1, kind=kind, scans=1000, timeout=10) as stream:
        assert stream.rate == pytest.approx(80_000)
        for block in stream:
            assert block.dtype == dtype and block.shape[1] == 8
            blocks.append(block)
    scans = np.concatenate(blocks)
    assert scans.shape == (1000, 8)
    assert scans == pytest.approx(np.tile(first_scan, (1000, 1)), abs=0.002)


def test_a_raw_stream_of_pairs(board):
    with board.stream(4, rate=40_000, differential=True, kind="raw", timeout=10) as stream:
        block = next(stream)
    assert block.dtype == np.uint32 and block.shape[1] == 4
    assert (block >> 31 == 0).all()


def test_the_stream_runs_until_closed_and_gives_the_sequencer_back(board):
    stream = board.stream(8, rate=80_000, timeout=10)
    next(stream)
    with pytest.raises(TalmorError) as e:
        board.stream(8, rate=80_000)
    assert e.value.code == _talmor.TALMOR_ERROR_BUSY
    stream.close()
    list(stream)  # what was delivered before the end, then the end
    # The stream's callback went with it: a stream started now queues for polling.
    assert _talmor.ADC_AcquireStream(0, 0) == 0
    try:
        assert _talmor.ADC_PollData(0, 0) in (0, 38)
    finally:
        assert _talmor.ADC_AcquireEnd(0, 0) == 0


def test_a_card_without_streams_refuses_and_keeps_no_callback():
    with talmor.open(1) as b, pytest.raises(TalmorError) as e:
        b.stream(8, rate=1000)
    assert (e.value.code, e.value.function) == (66, "ADC_AcquireStream")


def test_a_failure_on_the_callback_thread_reaches_the_iterator(board, monkeypatch):
    def memmove(*args):
        raise MemoryError("no room")

    with board.stream(8, rate=80_000, timeout=10) as stream:
        monkeypatch.setattr(ctypes, "memmove", memmove)
        with pytest.raises(MemoryError, match="no room"):
            for _ in stream:
                pass


def test_closing_the_board_ends_its_streams():
    with talmor.open(0) as b:
        b.set_differential(False)
        stream = b.stream(8, rate=80_000)
    assert stream._ended
    with talmor.open(0) as b:
        b.stream(8, rate=80_000).close()  # the sequencer is free again

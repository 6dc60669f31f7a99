"""The generated layer (norvex._korix, norvex._talmor) against the export tables and headers
it is made from, read here on their own, and calls through it into the simulation."""
import ctypes
import importlib.machinery
import os
import re
import threading
import types
from ctypes import (POINTER, c_char, c_char_p, c_double, c_int32, c_int64, c_uint8, c_uint16,
                    c_uint32, c_uint64, c_void_p)

import pytest

from conftest import SOURCE, STAGE
from norvex import LibraryNotFoundError, _binding, _korix, _talmor

LAYERS = {
    "korix": (_korix, "usb/core/exports.tbl", "usb/include/korix.h", "KORIX"),
    "talmor": (_talmor, "pci/core/exports.tbl", "pci/include/talmor.h", "TALMOR"),
}

# The ctypes form each C type of the tables must have.
SCALARS = {"uint8_t": c_uint8, "uint16_t": c_uint16, "uint32_t": c_uint32, "uint64_t": c_uint64,
           "int8_t": ctypes.c_int8, "int16_t": ctypes.c_int16, "int32_t": c_int32,
           "int64_t": c_int64, "int": ctypes.c_int, "double": c_double, "float": ctypes.c_float,
           "char": c_char, "size_t": ctypes.c_size_t, "uintptr_t": ctypes.c_size_t,
           "KORIX_HANDLE": c_void_p, "TALMOR_HANDLE": c_void_p,
           "TALMOR_WCHAR": ctypes.c_wchar if os.name == "nt" else c_uint16,
           "TALMOR_OVERLAPPED": _binding.OVERLAPPED}


def expected_type(ctype, layer):
    t = " ".join(ctype.replace("*", " * ").split())
    if t == "void":
        return None
    if t == "void *":
        return c_void_p
    if t == "const char *":
        return c_char_p
    base = t.replace("const ", "").replace("*", "").strip()
    if hasattr(layer, base) and base not in SCALARS:
        return getattr(layer, base)  # a callback type of the header
    out = SCALARS[base]
    for _ in range(t.count("*")):
        out = POINTER(out)
    return out


def parameter_type(declaration):
    """The C type of a table's parameter: a buffer written as an array is its pointer."""
    m = re.match(r"^(.*?)\s*[A-Za-z_]\w*(\[\])?$", declaration.strip())
    return m.group(1) + "*" if m.group(2) else m.group(1)


def read_table(path):
    """(plain name, result, [parameter types], [(exported name, kind)], system) per entry."""
    entries = []
    for line in open(os.path.join(SOURCE, path), encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, result, params, forms = (c.strip() for c in line.split("|"))
        types = [] if params in ("", "void") else [parameter_type(p) for p in params.split(",")]
        words = forms.split()
        underscore = "_" + name if ("all" in words or "underscore" in words) else None
        underscore = next((w.split("=", 1)[1] for w in words if w.startswith("underscore=")),
                          underscore)
        vb = "all" in words or "vb" in words
        names = []
        for i, plain in enumerate([name] + [w.split("=", 1)[1] for w in words
                                            if w.startswith("also=")]):
            names.append((plain, "plain"))
            if underscore:
                names.append((underscore if i == 0 else "_" + plain, "underscore"))
            if vb:
                names.append(("VB" + plain, "vb"))
        system = "posix" if "posix" in words else "windows" if "windows" in words else None
        entries.append((name, result, types, names, system))
    return entries


def here(system):
    return system is None or system == ("windows" if os.name == "nt" else "posix")


@pytest.mark.parametrize("library", LAYERS)
def test_every_export_has_a_prototype_matching_the_table(library):
    layer, table, _, _ = LAYERS[library]
    lib = layer.library()
    expected_names = set()
    for name, result, types, names, system in read_table(table):
        if not here(system):
            continue
        for exported, kind in names:
            expected_names.add(exported)
            fn = lib.function(exported)
            assert len(fn.argtypes) == len(types), exported
            for position, (got, ctype) in enumerate(zip(fn.argtypes, types)):
                assert got is expected_type(ctype, layer), f"{exported} argument {position}"
            assert fn.restype is expected_type(result, layer), exported
            assert fn.__doc__.startswith(f"{result} {name}("), exported
    assert set(lib.names()) == expected_names
    assert lib.missing == []


@pytest.mark.parametrize("library", LAYERS)
def test_vb_names_take_the_standard_convention_the_others_the_c_one(library):
    layer = LAYERS[library][0]
    for f in layer.FUNCTIONS:
        for exported, convention in f.exports:
            assert convention == ("standard" if exported.startswith("VB") else "c"), exported


@pytest.mark.parametrize("library", LAYERS)
def test_result_codes_and_constants_are_the_headers(library):
    layer, _, header, macro = LAYERS[library]
    text = open(os.path.join(SOURCE, header), encoding="utf-8").read()
    defines = re.findall(rf"^#define ({macro}_\w+) (0x[0-9A-Fa-f]+|\d+)u", text, re.M)
    assert len(defines) > 20
    for name, value in defines:
        assert getattr(layer, name) == int(value, 0), name
        if name.startswith(f"{macro}_ERROR_") or name == f"{macro}_SUCCESS":
            assert layer.RESULTS[int(value, 0)][0] == name
    assert layer.RESULTS[1413][1].startswith("invalid")  # the header's own words


def load_layer_for_32_bit_windows(monkeypatch, library):
    """Executes a generated module as 32-bit Windows would: WINFUNCTYPE makes a marked type."""

    def winfunctype(restype, *argtypes):
        return ("standard", restype, argtypes)

    monkeypatch.setattr(_binding, "X86", True)
    monkeypatch.setattr(ctypes, "WINFUNCTYPE", winfunctype, raising=False)
    path = os.path.join(STAGE, "norvex", f"_{library}.py")
    loader = importlib.machinery.SourceFileLoader(f"norvex._{library}_x86", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("library", LAYERS)
def test_callbacks_take_the_convention_their_typedef_names(monkeypatch, library):
    layer, _, header, _ = LAYERS[library]
    text = open(os.path.join(SOURCE, header), encoding="utf-8").read()
    standard = set(re.findall(r"^#define (\w+) __stdcall", text, re.M))
    typedefs = re.findall(r"typedef \w+\((\w+)\* (\w+)\)", text)
    assert typedefs
    x86 = load_layer_for_32_bit_windows(monkeypatch, library)
    for macro, name in typedefs:
        native = getattr(layer, name)
        assert native._flags_ & ctypes._FUNCFLAG_CDECL  # this system: the C convention
        if macro in standard:
            assert getattr(x86, name)[0] == "standard", name
        else:
            assert getattr(x86, name)._flags_ & ctypes._FUNCFLAG_CDECL, name


def test_the_continuous_callback_has_the_headers_parameters():
    cb = _korix.PContCallback
    assert cb._restype_ is None
    assert cb._argtypes_ == (POINTER(c_uint8), c_uint32, c_uint32, c_uint32)
    assert _talmor.TPCallbackProcSV._argtypes_ == (c_uint64, c_uint32, c_uint32, POINTER(c_double),
                                                   POINTER(c_uint16), POINTER(c_uint16))
    assert ctypes.sizeof(_binding.OVERLAPPED) == 3 * ctypes.sizeof(c_void_p) + 8


# --- calls through the generated layer -----------------------------------------------------

def test_the_three_forms_of_a_function_give_one_answer():
    mask = _korix.GetDevices()
    assert mask == 0b11111
    assert _korix.VBGetDevices() == mask
    assert getattr(_korix, "_GetDevices")() == mask
    assert _talmor.BRD_GetHighestBoardIndex() == 1


def test_outputs_come_back_through_pointers_and_buffers():
    pid, size, dio, counters = (c_uint32() for _ in range(4))
    name = ctypes.create_string_buffer(64)
    size.value = len(name)
    assert _korix.QueryDeviceInfo(1, ctypes.byref(pid), ctypes.byref(size), name,
                                  ctypes.byref(dio), ctypes.byref(counters)) == 0
    assert (pid.value, name.value, dio.value) == (0x8001, b"NORVEX USB-8001", 4)
    wide = (_binding.WCHAR * 8)()
    length = c_uint32(99)
    # No board list on this machine: 67, and the name's length left at 0.
    assert _talmor.BRD_GetNameW(0, 8, wide, ctypes.byref(length)) == 67
    assert length.value == 0


def test_an_index_function_leaves_its_reason_as_the_last_error():
    assert _korix.ResolveDeviceIndex(40) == _korix.KORIX_INVALID_INDEX
    assert _korix.library().last_error() == _korix.KORIX_ERROR_INVALID_INDEX
    assert _korix.ResolveDeviceIndex(1) == 1
    assert _korix.library().last_error() == 0
    assert _talmor.PIO_In32(7, 0) == _talmor.TALMOR_READ_FAILED
    assert _talmor.library().last_error() == _talmor.TALMOR_ERROR_INVALID_INDEX


def test_a_python_callback_receives_every_buffer_then_the_last_call(signals):
    signals("8040/0=counting\n")
    block = (c_uint8 * 20)(*([0] * 18 + [0x00, 0]))  # channel 0 alone, one sample a scan
    size = c_uint32(20)
    assert _korix.ADC_SetConfig(0, block, ctypes.byref(size)) == 0
    calls = []
    enough = threading.Event()

    def on_buffer(data, length, flags, context):
        calls.append((bytes(data[:length]) if data else None, length, flags, context))
        if len(calls) >= 4:
            enough.set()

    callback = _korix.PContCallback(on_buffer)
    assert _korix.ADC_BulkContinuousCallbackStart(0, 4096, 2, 7, callback) == 0
    assert enough.wait(10)
    status = c_uint32(99)
    assert _korix.ADC_BulkContinuousEnd(0, ctypes.byref(status)) == 0
    assert status.value == 0
    assert calls[-1] == (None, 0, 2, 7)
    assert all(c[2] in (0, 4) and c[3] == 7 for c in calls[:-1])
    data = b"".join(c[0] for c in calls[:-1])
    words = [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data) - 1, 2)]
    assert all((b - a) % 65536 == 1 for a, b in zip(words, words[1:]))


def test_a_talmor_callback_cast_to_the_generic_type_streams():
    chunks = []

    def on_raw(board, sequencer, count, raw):
        chunks.append((board, sequencer, [raw[i] for i in range(count)]))

    callback = _talmor.TPCallbackProcSRaw(on_raw)
    assert _talmor.ADC_SetDifferential(0, 0) == 0
    assert _talmor.ADC_SetChannelCount(0, 0, 8) == 0
    assert _talmor.ADC_SetRate(0, 0, 80000.0) == 0
    assert _talmor.ADC_SetCallback(0, 0, _talmor.TALMOR_CALLBACK_RAW,
                                   ctypes.cast(callback, _talmor.TALMOR_PCALLBACK)) == 0
    try:
        assert _talmor.ADC_AcquireBlock(0, 0, 16) == 0
        for _ in range(200):
            if chunks:
                break
            threading.Event().wait(0.02)
        assert _talmor.ADC_AcquireEnd(0, 0) == 0
    finally:
        assert _talmor.ADC_SetCallback(0, 0, _talmor.TALMOR_CALLBACK_NONE, _talmor.TALMOR_PCALLBACK()) == 0
    assert chunks and chunks[0][:2] == (0, 0)
    assert all(sample >> 31 == 0 for sample in chunks[0][2])


# --- finding the library ---------------------------------------------------------------------

def binding():
    return _binding.Binding("korix", "KORIX_LIBRARY", _korix.FUNCTIONS, _korix.RESULTS)


def test_the_path_given_comes_first_and_is_the_choice(monkeypatch, tmp_path):
    folder = os.path.dirname(_korix.library().path)
    monkeypatch.setenv("KORIX_LIBRARY", str(tmp_path / "elsewhere"))
    assert binding().find(folder).path == os.path.join(folder, "libkorix.so")
    with pytest.raises(LibraryNotFoundError) as e:
        binding().find(tmp_path)  # a folder without it: no other place is tried
    assert e.value.looked == [("the path given", str(tmp_path / "libkorix.so"), "no such file")]


def test_the_variable_comes_next_and_is_the_choice(monkeypatch, tmp_path):
    monkeypatch.setenv("KORIX_LIBRARY", str(tmp_path / "libkorix.so"))
    with pytest.raises(LibraryNotFoundError) as e:
        binding().find()
    assert "KORIX_LIBRARY" in str(e.value) and str(tmp_path) in str(e.value)
    assert len(e.value.looked) == 1


def test_then_beside_the_package_then_the_install_prefix_then_the_loader(monkeypatch, tmp_path):
    library = _korix.library().path
    monkeypatch.delenv("KORIX_LIBRARY", raising=False)
    assert os.path.dirname(binding().find().path) == _binding.PACKAGE_FOLDER
    empty, prefix = tmp_path / "package", tmp_path / "lib"
    empty.mkdir()
    prefix.mkdir()
    (prefix / "libkorix.so").symlink_to(library)
    monkeypatch.setattr(_binding, "PACKAGE_FOLDER", str(empty))
    monkeypatch.setattr(_binding, "install_folder", lambda: str(prefix))
    assert binding().find().path == str(prefix / "libkorix.so")
    # (By name, the loader would find the library this process has loaded already.)
    monkeypatch.setattr(_binding, "install_folder", lambda: None)
    monkeypatch.setattr(_binding, "file_name", lambda name: f"lib{name}_absent.so")
    with pytest.raises(LibraryNotFoundError) as e:
        binding().find()
    where = [w for w, _, _ in e.value.looked]
    assert where == ["beside the package", "the system's loader"]
    assert str(empty) in str(e.value) and "libkorix_absent.so" in str(e.value)

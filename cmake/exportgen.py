#!/usr/bin/env python3
"""Generates everything that follows from a library's export table.

The table is a text file with one exported function per line:

    name | result type | parameters | forms

Parameters are C declarations.  A pointer to many values, a buffer, is written as the array
parameter it is (`double pBuf[]`, `const uint32_t pRanges[]`); the C outputs declare it as
the pointer it stands for (`double* pBuf`), the C# binding as an array.  Any other typed
pointer points to one value.

Lines starting with '#' are comments; lines starting with '##' are documentation
that is copied into the header above the next function, except the two kinds of result-code
line below.  Forms is a list of words:

    all            plain name, underscore twin and VB wrapper
    plain          the plain name
    underscore     the underscore twin ("_" + name), an alias of the same entry point
    underscore=N   the underscore twin under another name N
    vb             the "VB" + name forwarding wrapper
    also=N         the same entry point is exported under a second plain name N too,
                   with its own underscore twin and a second name for the VB wrapper
    posix          exported only by the non-Windows build
    windows        exported only by the Windows build

Result codes.  Every function declares what it can give back in one line among the '##'
lines above it (not copied into the header):

    ## codes: 0 24 25 998 index   the result codes it returns: numbers and groups;
                                  every function also gives 1359 (the boundary's code)
    ## codes: always 50           a function that returns this one code and nothing else
    ## codes: value               it returns a value (a slot, a mask, a count), not a code
    ## codes: value lasterror 0 2 52
                                  a value, and the thread's last error is one of these
                                  codes (or 1359) after it

A code is a number the library's header names (its SUCCESS and ERROR_ constants); '*' stands
for any system error the library names no code for, passed through as it is.  A group names
a set of codes that many functions share; the table declares its groups once, each with the
text the reference shows for it:

    ## group index | 2 30 52 1413 transfer | what the codes of the group mean

Every entry must have its codes line, and every code must be named by the header (--codes
and --markdown check it).

Outputs (all into --outdir, named after --name):
    <name>_functions.h   declarations of every exported name
    <name>_wrappers.cpp  the VB wrappers
    <name>.def           module definition file for the Windows link
    <name>.ld            underscore aliases for the ELF link (implicit linker script)
    <name>.map           ELF version script that exports exactly the table's names
    <name>_exports.txt   every exported name, one a line, for the export tests

Reference mode (--markdown FILE, with --header): writes the library's API reference page:
the result codes with their meanings and the table's groups, then every function with its
signature, the names it is exported under, its description and the result codes it declares.

Codes mode (--codes FILE, with --header): writes <name>_result_codes.h, a C++ header for
tests: every exported name with the codes its function declares (norvex/function_codes.h
describes the record), the codes spelled as the header's constants, so that a code the
header does not name fails to compile; Find<Name>ResultCodes(name) looks a name up and
<Name>ResultCodes() lists them all.

Calls mode (--calls FILE): writes <name>_api_calls.h, every exported function as a call
whose arguments come from a caller-supplied source (the API fuzzers use it, so that every
function the table gains is reachable without a hand-written list):

    <name>_api_calls::kNames[i]           the plain name of function i (table order)
    <name>_api_calls::Call(i, source)     calls function i: each argument in order from
                                          source.Arg<T>(parameter name), the VB form where it
                                          has one and source.Vb() says so, and hands the
                                          result to source.Result(exported name, result)

Python mode (--python FILE, with --header, the library's public header): writes the
generated layer of the Python package, a ctypes prototype for every exported name (the
VB names with the standard convention where the header gives the VB macro one), the
header's numeric constants, its result codes with their meanings (the header is the one
source of the codes) and its callback types with the convention their typedefs name.
"""
import argparse
import os
import re
import sys


class Codes:
    """A function's declared result codes, as its '## codes:' line gives them."""

    def __init__(self, text, where):
        self.where = where
        words = text.split()
        self.value = False      # returns a value rather than a result code
        self.last_error = False  # (a value function) leaves a code as the last error
        self.always = False     # returns its one code and nothing else (no boundary)
        if words[:1] == ["always"]:
            if len(words) != 2:
                sys.exit(f"{where}: 'always' takes one code")
            self.always = True
            words = words[1:]
        elif words[:1] == ["value"]:
            self.value = True
            words = words[1:]
            if words[:1] == ["lasterror"]:
                self.last_error = True
                words = words[1:]
            elif words:
                sys.exit(f"{where}: a value function lists codes only after 'lasterror'")
        if not words and not self.value:
            sys.exit(f"{where}: no codes")
        self.items = words  # numbers, group names and '*'

    def gives_codes(self):
        return not self.value or self.last_error


class Group:
    """A set of codes many functions share, declared once by a '## group' line."""

    def __init__(self, name, items, text, where):
        self.name, self.items, self.text, self.where = name, items, text, where


class Entry:
    def __init__(self, name, result, params, forms, doc, lineno, codes=None, arrays=()):
        self.name = name
        self.result = result
        self.params = params  # list of (type, name)
        self.arrays = set(arrays)  # the pointer parameters that are buffers of many values
        self.doc = doc
        self.codes = codes
        self.plain = False
        self.underscore = None
        self.vb = False
        self.also = []
        self.platform = None
        for word in forms.split():
            if word == "all":
                self.plain, self.underscore, self.vb = True, "_" + name, True
            elif word == "plain":
                self.plain = True
            elif word == "underscore":
                self.underscore = "_" + name
            elif word.startswith("underscore="):
                self.underscore = word.split("=", 1)[1]
            elif word == "vb":
                self.vb = True
            elif word.startswith("also="):
                self.also.append(word.split("=", 1)[1])
            elif word in ("posix", "windows"):
                self.platform = word
            else:
                sys.exit(f"line {lineno}: unknown form '{word}'")
        if not self.plain:
            sys.exit(f"line {lineno}: {name} must be exported under its plain name")

    def on(self, windows):
        if self.platform == "posix":
            return not windows
        if self.platform == "windows":
            return windows
        return True

    def param_list(self):
        if not self.params:
            return "void"
        return ", ".join(f"{t} {n}" for t, n in self.params)

    def arg_list(self):
        return ", ".join(n for _, n in self.params)

    def stdcall_bytes(self):
        """Bytes of arguments on the 32-bit x86 stack."""
        total = 0
        for t, _ in self.params:
            t = t.replace("const", "").strip()
            if "*" in t:
                total += 4
            elif t in ("uint64_t", "int64_t", "double"):
                total += 8
            else:
                total += 4
        return total

    def names(self, windows):
        """(exported name, kind) pairs; kind is plain, underscore or vb."""
        out = []
        for plain in [self.name] + self.also:
            out.append((plain, "plain"))
            if self.underscore:
                out.append((self.underscore if plain == self.name else "_" + plain, "underscore"))
            if self.vb:
                out.append(("VB" + plain, "vb"))
        return out


CODES_RE = re.compile(r"^##\s*codes:\s*(.*)$")
GROUP_RE = re.compile(r"^##\s*group\s+([a-z]+)\s*\|([^|]*)\|(.*)$")


def parse(path, groups=None):
    """The table's entries; its groups go into `groups` (a dict) when one is given."""
    entries = []
    doc = []
    codes = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            m = CODES_RE.match(line)
            if m:
                if codes is not None:
                    sys.exit(f"{path}:{lineno}: a second codes line for one function")
                codes = Codes(m.group(1), f"{path}:{lineno}")
                continue
            m = GROUP_RE.match(line)
            if m:
                if groups is not None:
                    if m.group(1) in groups:
                        sys.exit(f"{path}:{lineno}: group {m.group(1)} declared twice")
                    groups[m.group(1)] = Group(m.group(1), m.group(2).split(),
                                               m.group(3).strip(), f"{path}:{lineno}")
                continue
            if line.startswith("##"):
                doc.append(line[2:].strip())
                continue
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cols = [c.strip() for c in line.split("|")]
            if len(cols) != 4:
                sys.exit(f"{path}:{lineno}: expected 4 columns")
            name, result, params, forms = cols
            plist = []
            arrays = set()
            if params and params != "void":
                for p in params.split(","):
                    m = re.match(r"^(.*?)([A-Za-z_][A-Za-z0-9_]*)(\[\])?$", p.strip())
                    if not m or (m.group(3) and not m.group(1).strip()):
                        sys.exit(f"{path}:{lineno}: bad parameter '{p}'")
                    ctype = m.group(1).strip()
                    if m.group(3):  # a buffer: the C outputs declare the pointer it is
                        if "*" in ctype or ctype.replace("const", "").strip() == "void":
                            sys.exit(f"{path}:{lineno}: a buffer is an array of values: '{p}'")
                        ctype += "*"
                        arrays.add(m.group(2))
                    plist.append((ctype, m.group(2)))
            if codes is None:
                sys.exit(f"{path}:{lineno}: {name} has no '## codes:' line")
            entries.append(Entry(name, result, plist, forms, doc, lineno, codes, arrays))
            doc = []
            codes = None
    seen = set()
    for e in entries:
        for n, _ in e.names(True):
            if n in seen:
                sys.exit(f"{path}: name {n} exported twice")
            seen.add(n)
    return entries


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def header(entries, name, macro):
    guard = f"{name.upper()}_FUNCTIONS_H"
    out = [f"/* Generated from the {name} export table; do not edit. */",
           f"#ifndef {guard}", f"#define {guard}", "",
           "#ifdef __cplusplus", 'extern "C" {', "#endif", ""]
    for e in entries:
        cond = None
        if e.platform == "posix":
            cond = "#ifndef _WIN32"
        elif e.platform == "windows":
            cond = "#ifdef _WIN32"
        if cond:
            out.append(cond)
        if e.doc:
            out.append("/* " + "\n * ".join(e.doc) + " */")
        for n, kind in e.names(True if e.platform != "posix" else False):
            cc = f"{macro}_VBCC" if kind == "vb" else f"{macro}_CC"
            out.append(f"{macro}_API {e.result} {cc} {n}({e.param_list()});")
        if cond:
            out.append("#endif")
        out.append("")
    out += ["#ifdef __cplusplus", "}", "#endif", "", f"#endif /* {guard} */", ""]
    return "\n".join(out)


def wrappers(entries, name, macro, header_name):
    out = [f"// Generated from the {name} export table; do not edit.",
           "// Each VB wrapper calls its plain function with the same arguments and",
           "// returns its result unchanged; only the calling convention differs.",
           f'#include "{header_name}"', "", 'extern "C" {', ""]
    for e in entries:
        if not e.vb:
            continue
        cond = "#ifndef _WIN32" if e.platform == "posix" else "#ifdef _WIN32" if e.platform == "windows" else None
        if cond:
            out.append(cond)
        out.append(f"{macro}_API {e.result} {macro}_VBCC VB{e.name}({e.param_list()}) {{")
        out.append(f"    return {e.name}({e.arg_list()});")
        out.append("}")
        if cond:
            out.append("#endif")
        out.append("")
    out += ["}", ""]
    return "\n".join(out)


def deffile(entries, name, x86):
    out = [f"; Generated from the {name} export table; do not edit.", f"LIBRARY {name}.dll", "EXPORTS"]
    for e in entries:
        if not e.on(True):
            continue
        for n, kind in e.names(True):
            if kind == "vb":
                # On x86 the stdcall names carry their argument size here; the link strips it
                # from the exported names (--kill-at) and the import library keeps it.
                suffix = f"@{e.stdcall_bytes()}" if x86 else ""
                if n == "VB" + e.name:
                    out.append(f"    {n}{suffix}")
                else:
                    out.append(f"    {n}{suffix} = VB{e.name}{suffix}")
            elif n == e.name:
                out.append(f"    {n}")
            else:
                out.append(f"    {n} = {e.name}")
    out.append("")
    return "\n".join(out)


def linker_aliases(entries, name):
    out = [f"/* Generated from the {name} export table; do not edit. */"]
    for e in entries:
        if not e.on(False):
            continue
        for n, kind in e.names(False):
            if kind == "plain" and n == e.name:
                continue
            target = "VB" + e.name if kind == "vb" else e.name
            if n != target:
                out.append(f"{n} = {target};")
    out.append("")
    return "\n".join(out)


def version_script(entries, name):
    out = [f"/* Generated from the {name} export table; do not edit. */", "{", "  global:"]
    for e in entries:
        if e.on(False):
            for n, _ in e.names(False):
                out.append(f"    {n};")
    out += ["  local:", "    *;", "};", ""]
    return "\n".join(out)


def export_list(entries, windows):
    names = []
    for e in entries:
        if e.on(windows):
            names += [n for n, _ in e.names(windows)]
    return "\n".join(sorted(names)) + "\n"


# C types of the export tables and headers, as the generated Python layer spells them in
# ctypes (names the binding module defines for the few that differ by system).  A type
# missing here stops the generation: a new type needs a thought about its ctypes form.
PY_TYPES = {
    "uint8_t": "c_uint8", "uint16_t": "c_uint16", "uint32_t": "c_uint32",
    "uint64_t": "c_uint64", "int8_t": "c_int8", "int16_t": "c_int16", "int32_t": "c_int32",
    "int64_t": "c_int64", "int": "c_int", "double": "c_double", "float": "c_float",
    "char": "c_char", "uintptr_t": "c_size_t", "size_t": "c_size_t",
    "KORIX_HANDLE": "c_void_p", "TALMOR_HANDLE": "c_void_p",
    "TALMOR_WCHAR": "WCHAR", "TALMOR_OVERLAPPED": "OVERLAPPED",
}


class Header:
    """What the Python layer takes from a public header."""

    def __init__(self, path, macro):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.constants = []  # (name, value), in header order
        for m in re.finditer(rf"^#define\s+({macro}_\w+)\s+(0x[0-9A-Fa-f]+|\d+)u?\b", text, re.M):
            self.constants.append((m.group(1), m.group(2)))
        self.results = [(n, int(v, 0)) for n, v in self.constants
                        if n == f"{macro}_SUCCESS" or n.startswith(f"{macro}_ERROR_")]
        # The code table of the header's opening comment: " *     4     busy: ..." with
        # continuation lines indented under the text.
        self.meanings = {}
        last = None
        for line in text.split("*/", 1)[0].splitlines():
            m = re.match(r"^\s*\*\s+(\d+)\s{2,}(\S.*)$", line)
            if m:
                last = int(m.group(1))
                self.meanings[last] = m.group(2).strip()
                continue
            m = re.match(r"^\s*\*\s{8,}(\S.*)$", line)
            if m and last is not None:
                self.meanings[last] += " " + m.group(1).strip()
            else:
                last = None
        # Or the comment written just above a code's #define.
        for m in re.finditer(rf"/\*((?:[^*]|\*(?!/))*)\*/[ \t]*\n#define\s+({macro}_(?:ERROR_\w+|SUCCESS))\s+(0x[0-9A-Fa-f]+|\d+)u?\b",
                             text):
            meaning = " ".join(part.strip(" *") for part in m.group(1).split("\n")).strip()
            meaning = " ".join(meaning.split()).rstrip(".")
            if meaning[1:2].islower():
                meaning = meaning[0].lower() + meaning[1:]
            self.meanings.setdefault(int(m.group(3), 0), meaning)
        # Macros that mean the standard convention on 32-bit Windows.
        self.standard = set(re.findall(r"^#define\s+(\w+)\s+__stdcall\b", text, re.M))
        self.callbacks = []  # (name, result, [parameter types], convention macro)
        self.callback_names = {}  # name -> its parameters' names
        for m in re.finditer(r"typedef\s+(\w+)\s*\(\s*(\w+)\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;",
                             text):
            result, conv, name, params = m.groups()
            types, names = [], []
            for p in params.split(","):
                p = " ".join(p.split())
                if p and p != "void":
                    pm = re.match(r"^(.*?)\s*([A-Za-z_][A-Za-z0-9_]*)$", p)
                    types.append(pm.group(1))
                    names.append(pm.group(2))
            self.callbacks.append((name, result, types, conv))
            self.callback_names[name] = names
        self.notes = constant_notes(text, macro)


def comment_text(comment):
    """The words of a C comment, without its marks."""
    comment = comment.strip()
    comment = comment[2:] if comment.startswith("/*") else comment
    comment = comment[:-2] if comment.endswith("*/") else comment
    return " ".join(" ".join(line.strip().lstrip("*") for line in comment.splitlines()).split())


def constant_notes(text, macro):
    """Constant -> what the header says of it: the comment just above it (or above the run of
    #defines it belongs to), and a comment on its own line after it."""
    notes = {}
    run = None  # the comment of the run of #defines under way
    block = None  # the lines of a comment being read
    for line in text.splitlines():
        stripped = line.strip()
        if block is not None:
            block.append(stripped)
            if "*/" in stripped:
                run, block = comment_text("\n".join(block)), None
            continue
        if stripped.startswith("/*"):
            if "*/" in stripped:
                run = comment_text(stripped)
            else:
                block = [stripped]
            continue
        m = re.match(rf"^#define\s+({macro}_\w+)\s+(?:0x[0-9A-Fa-f]+|\d+)u?\b(.*)$", stripped)
        if not m:
            run = None
            continue
        after = re.search(r"/\*(.*?)\*/", m.group(2))
        parts = [p for p in (run, comment_text(after.group(0)) if after else None) if p]
        if parts:
            notes[m.group(1)] = " ".join(parts)
    return notes


def py_type(ctype, callbacks, where):
    """The ctypes expression of a C parameter or result type."""
    t = " ".join(ctype.replace("*", " * ").split())
    const = t.startswith("const ")
    if const:
        t = t[len("const "):]
    stars = t.count("*")
    base = t.replace("*", "").strip()
    if base == "void":
        if stars == 0:
            return "None"
        if stars == 1:
            return "c_void_p"
    elif base == "char" and stars == 1 and const:
        return "c_char_p"  # a zero-terminated text the caller passes in
    elif base in callbacks and stars == 0:
        return base
    elif base in PY_TYPES:
        out = PY_TYPES[base]
        for _ in range(stars):
            out = f"POINTER({out})"
        return out
    sys.exit(f"{where}: no Python type for C type '{ctype}'")


def python_layer(entries, header, name, macro, table_name, header_name):
    """The generated layer of the Python package for one library."""
    callbacks = {c[0] for c in header.callbacks}
    vb_convention = "standard" if f"{macro}_VBCC" in header.standard else "c"
    lines = [f'"""The {name.upper()} library through ctypes: every exported function, constant, result',
             "code and callback type of the library, as its C header declares them.",
             "",
             f"Generated from {table_name} and {header_name} by cmake/exportgen.py; do not edit.",
             "",
             "The functions load the library on first use (load(path) chooses one first); they",
             "take and return what the C functions do (norvex." + name + " is the pythonic layer).",
             '"""',
             "from ctypes import (POINTER, c_char, c_char_p, c_double, c_float, c_int, c_int8,",
             "                    c_int16, c_int32, c_int64, c_size_t, c_uint8, c_uint16, c_uint32,",
             "                    c_uint64, c_void_p)",
             "",
             "from ._binding import OVERLAPPED, WCHAR, Binding, Function, callback_type",
             "",
             f"NAME = {name!r}",
             "",
             "# Constants of the header.",
             ]
    for n, v in header.constants:
        lines.append(f"{n} = {v}")
    lines += ["", "# Result codes: code -> (name, meaning).", "RESULTS = {"]
    seen = set()
    for n, v in header.results:
        if v in seen:
            continue
        seen.add(v)
        lines.append(f"    {v}: ({n!r}, {header.meanings.get(v, '')!r}),")
    lines += ["}", "", "# Callback types (the convention is the standard one on 32-bit Windows where the",
              "# typedef names a macro that means __stdcall there).", ]
    for cb, result, types, conv in header.callbacks:
        args = ", ".join([py_type(result, callbacks, cb)] +
                         [py_type(t, callbacks, cb) for t in types])
        convention = "standard" if conv in header.standard else "c"
        lines.append(f"{cb} = callback_type({convention!r}, {args})")
    lines += ["", "# Every exported function: its plain name, result type, parameters, exported names",
              "# with their calling conventions, the system it is exported on and its description.",
              "FUNCTIONS = ("]
    for e in entries:
        where = f"{table_name}: {e.name}"
        params = "".join(f"({n!r}, {py_type(t, callbacks, where)}), " for t, n in e.params)
        names = "".join(f"({n!r}, {vb_convention if kind == 'vb' else 'c'!r}), "
                        for n, kind in e.names(e.platform != "posix"))
        prototype = f"{e.result} {e.name}({e.param_list()})"
        doc = "\n".join([prototype] + ([""] + e.doc if e.doc else []))
        lines.append(f"    Function({e.name!r}, {py_type(e.result, callbacks, where)}, ({params}),")
        lines.append(f"             ({names}),")
        lines.append(f"             {e.platform!r}, {doc!r}),")
    lines += [")", "",
              f"_binding = Binding({name!r}, {macro + '_LIBRARY'!r}, FUNCTIONS, RESULTS)",
              "load = _binding.load",
              "library = _binding.library",
              "",
              "",
              "def __getattr__(attribute):",
              "    return _binding.function(attribute)",
              ""]
    return "\n".join(lines)


# C types of the export tables and headers as the C# binding spells them.  As for the Python
# layer, a type missing here stops the generation.
CS_TYPES = {
    "uint8_t": "byte", "uint16_t": "ushort", "uint32_t": "uint", "uint64_t": "ulong",
    "int8_t": "sbyte", "int16_t": "short", "int32_t": "int", "int64_t": "long", "int": "int",
    "double": "double", "float": "float", "uintptr_t": "UIntPtr", "size_t": "UIntPtr",
    "KORIX_HANDLE": "IntPtr", "TALMOR_HANDLE": "IntPtr",
}
# Text the caller passes in or gets back, and how it is marshalled.
CS_TEXT = {"char": "LPStr", "TALMOR_WCHAR": "LPWStr"}
# Records the system completes after the call returns: by address only.
CS_RECORDS = {"TALMOR_OVERLAPPED"}


class CsParameter:
    """How one C parameter reads in C#: the managed form (ref, out, arrays, text) and the
    address form (a data pointer as IntPtr)."""

    def __init__(self, ctype, name, arrays, callbacks, where):
        self.name = name
        t = " ".join(ctype.replace("*", " * ").split())
        const = t.startswith("const ")
        base = (t[len("const "):] if const else t).replace("*", "").strip()
        stars = t.count("*")
        self.pointer = stars > 0  # a pointer the address form passes as IntPtr
        if stars == 0 and base in callbacks:
            # A callback without parameters is the header's generic function pointer, which
            # the callbacks are cast to: Marshal.GetFunctionPointerForDelegate gives it.
            self.managed = "IntPtr" if not callbacks[base] else base
        elif stars == 0 and base in CS_TYPES:
            self.managed = CS_TYPES[base]
        elif stars == 1 and base == "void":
            self.managed = f"{'[In]' if const else '[In, Out]'} byte[]"
        elif stars == 1 and base in CS_TEXT:
            kind = "string" if const else "StringBuilder"
            self.managed = f"[MarshalAs(UnmanagedType.{CS_TEXT[base]})] {kind}"
        elif stars == 1 and base in CS_RECORDS:
            self.managed = "IntPtr"
            self.pointer = False  # the same in both forms
        elif stars == 1 and base in CS_TYPES and name in arrays:
            self.managed = f"{'[In]' if const else '[In, Out]'} {CS_TYPES[base]}[]"
        elif stars == 1 and base in CS_TYPES and CS_TYPES[base] == "IntPtr":
            self.managed = "out IntPtr"  # the library hands a handle out
        elif stars == 1 and base in CS_TYPES:
            self.managed = f"ref {CS_TYPES[base]}"
        else:
            sys.exit(f"{where}: no C# type for C type '{ctype}'")
        self.address = "IntPtr" if self.pointer else self.managed

    def declaration(self, address):
        return f"{self.address if address else self.managed} {self.name}"


def cs_result(ctype, where):
    if ctype == "void":
        return "void"
    if ctype in CS_TYPES:
        return CS_TYPES[ctype]
    sys.exit(f"{where}: no C# type for result type '{ctype}'")


def xml_text(text):
    """Plain text (a table's description, a C declaration) as XML documentation text."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def xml_of_markdown(sentence):
    """A sentence of the reference (code spans, emphasised words) as XML documentation."""
    text = re.sub(r"`([^`]+)`", r"<c>\1</c>", xml_text(sentence))
    return re.sub(r"\*([A-Za-z][^*]*)\*", r"\1", text)


def sentence(text):
    """A header's meaning as a sentence of its own."""
    text = text.strip()
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")


def cs_layer(entries, groups, header, name, macro, table_name, header_name):
    """The generated layer of the C# binding for one library: a static class with every
    exported name, constant, result code and callback type."""
    title = name[0].upper() + name[1:]
    codes = named_codes(header)
    callbacks = {cb: types for cb, _, types, _ in header.callbacks}
    vb_convention = "StdCall" if f"{macro}_VBCC" in header.standard else "Cdecl"
    described_with = described_by(entries)
    i1, i2 = "    ", "        "
    out = [f"// Generated from {table_name} and {header_name} by cmake/exportgen.py; do not edit.",
           "using System;",
           "using System.Runtime.InteropServices;",
           "using System.Text;",
           "",
           "namespace Norvex",
           "{",
           f"{i1}/// <summary>The {name.upper()} library as {header_name} declares it: every exported "
           "name (plain, underscore and VB forms), constant, result code and callback type.</summary>",
           f"{i1}/// <remarks>A function that takes pointers comes in two forms: the managed one "
           "(<c>ref</c> for a pointer to one value, <c>out</c> for a handle handed out, arrays for "
           "buffers, <c>string</c> and <c>StringBuilder</c> for text) and the address form, in "
           "which every data pointer is an <c>IntPtr</c> (null, unmanaged memory, or memory "
           "that must stay put after the call returns). On 32-bit Windows the plain and "
           "underscore names use the C convention and the VB names the standard one.</remarks>",
           f"{i1}public static partial class {title}",
           f"{i1}{{",
           f"{i2}/// <summary>The library's name as DllImport loads it: {name}.dll on Windows, "
           f"lib{name}.so elsewhere.</summary>",
           f'{i2}public const string LibraryName = "{name}";',
           ""]
    for n, v in header.constants:
        number = int(v, 0)
        if number in codes and codes[number] == n and number in header.meanings:
            note = sentence(header.meanings[number])
        else:
            note = header.notes.get(n) or f"The header's {n}."
        kind = "uint" if number <= 0xFFFFFFFF else "ulong"
        out += [f"{i2}/// <summary>{xml_text(note)}</summary>",
                f"{i2}public const {kind} {n} = {v};"]
    out += ["", f"{i2}/// <summary>Every result code {header_name} names: the code, its constant "
            "and what it means.</summary>",
            f"{i2}public static readonly ResultCode[] ResultCodes =", f"{i2}{{"]
    for v in sorted(codes):
        meaning = header.meanings.get(v, "").replace("\\", "\\\\").replace('"', '\\"')
        out.append(f'{i2}    new ResultCode({v}, "{codes[v]}", "{meaning}"),')
    out += [f"{i2}}};", ""]
    for cb, result, types, conv in header.callbacks:
        where = f"{header_name}: {cb}"
        params = [CsParameter(t, pn, (), {}, where) if "*" not in t else None
                  for t, pn in zip(types, header.callback_names[cb])]
        # The library's memory, valid only during the call: by address.
        decls = ", ".join(p.declaration(False) if p else f"IntPtr {pn}"
                          for p, pn in zip(params, header.callback_names[cb]))
        convention = "StdCall" if conv in header.standard else "Cdecl"
        standard = (" the standard convention (__stdcall) on 32-bit Windows" if convention == "StdCall"
                    else " the C convention")
        out += [f"{i2}/// <summary>The callback type {cb} of {header_name}: {', '.join(types) or 'void'} "
                f"-&gt; {result}, with{standard}.</summary>",
                f"{i2}[UnmanagedFunctionPointer(CallingConvention.{convention})]",
                f"{i2}public delegate {cs_result(result, where)} {cb}({decls});", ""]
    for e in entries:
        where = f"{table_name}: {e.name}"
        params = [CsParameter(t, pn, e.arrays, callbacks, where) for t, pn in e.params]
        result = cs_result(e.result, where)
        if e.doc:
            summary = xml_text(" ".join(e.doc))
        elif e.name in described_with:
            summary = f"Described with {described_with[e.name]}."
        else:
            summary = f"{e.name}."
        remarks = (f"C: <c>{xml_text(f'{e.result} {e.name}({e.param_list()})')}</c>. "
                   f"{xml_of_markdown(forms_sentence(e))} "
                   f"{xml_of_markdown(codes_sentence(e, groups, codes))}")
        forms = [False] + ([True] if any(p.pointer for p in params) else [])
        for exported, kind in e.names(e.platform != "posix"):
            convention = vb_convention if kind == "vb" else "Cdecl"
            last_error = ", SetLastError = true" if e.codes.last_error else ""
            for address in forms:
                if address:
                    out.append(f"{i2}/// <summary>{exported} with every data pointer as an address "
                               "(IntPtr): null, unmanaged memory, or memory that must stay put "
                               "after the call returns.</summary>")
                else:
                    out += [f"{i2}/// <summary>{summary}</summary>",
                            f"{i2}/// <remarks>{remarks}</remarks>"]
                if e.platform:
                    system = "Posix" if e.platform == "posix" else "Windows"
                    out.append(f"{i2}[ExportedOn(ExportSystem.{system})]")
                out += [f'{i2}[DllImport(LibraryName, EntryPoint = "{exported}", '
                        f"CallingConvention = CallingConvention.{convention}{last_error})]",
                        f"{i2}public static extern {result} {exported}("
                        + ", ".join(p.declaration(address) for p in params) + ");"]
        out.append("")
    out[-1:] = [f"{i1}}}", "}", ""]
    return "\n".join(out)


class CodeSet:
    """A function's codes, groups expanded: numbers, and whether other system errors pass."""

    def __init__(self, numbers, system):
        self.numbers, self.system = numbers, system


def expand(items, groups, named, where, seen=()):
    """The codes of a list of items (numbers, group names, '*'), groups expanded."""
    numbers, system = set(), False
    for item in items:
        if item == "*":
            system = True
        elif item.isdigit():
            n = int(item)
            if n not in named:
                sys.exit(f"{where}: {n} is no result code the header names")
            numbers.add(n)
        elif item in groups:
            if item in seen:
                sys.exit(f"{where}: group {item} contains itself")
            g = groups[item]
            inner = expand(g.items, groups, named, g.where, seen + (item,))
            numbers |= inner.numbers
            system = system or inner.system
        else:
            sys.exit(f"{where}: unknown code or group '{item}'")
    return CodeSet(numbers, system)


def declared(entry, groups, named):
    """Every code an entry's function can give (its result, or the last error it leaves),
    with the boundary's 1359 where the function runs under the boundary."""
    c = entry.codes
    out = expand(c.items, groups, named, c.where)
    if c.gives_codes() and not c.always:
        out.numbers.add(INTERNAL_ERROR)
    return out


# The code every function under the export boundary gives for an internal failure.
INTERNAL_ERROR = 1359


def anchor(name):
    return name.lower()


def named_codes(header):
    """Result code -> the header's name for it (the first name a value has)."""
    codes = {}
    for n, v in header.results:
        codes.setdefault(v, n)
    return codes


def code_list(items, groups, codes, where):
    """How a list of items reads in the reference: its own codes with their names, other
    system errors, then the groups it takes in."""
    own, groups_used, system = [], [], False
    for item in items:
        if item in groups:
            groups_used.append(item)
        elif item == "*":
            system = True
        elif item.isdigit() and int(item) not in own:
            own.append(int(item))
    parts = []
    if own:
        parts.append(", ".join(str(c) if c == 0 else f"{c} `{codes[c]}`" for c in sorted(own)))
    if system:
        parts.append("any other system error, passed through unchanged")
    for g in groups_used:
        parts.append(f"the *{g}* codes")
    return parts


def reference(entries, groups, header, name, macro, table_path, header_path):
    """The API reference page of one library, in Markdown."""
    codes = named_codes(header)
    title = name.upper()
    out = [f"# {title} API reference", "",
           f"<!-- Generated from {table_path} and {header_path} by cmake/exportgen.py; do not edit. -->",
           "",
           f"Every function of the {title} library as its export table declares it: the C "
           "signature, the names it is exported under, what it does and the result codes it "
           f"can return. Include `{name}.h`. The forms: the plain name; the underscore twin, "
           "the same entry point; the `VB` wrapper, which calls the plain function and returns "
           "its result unchanged. On 32-bit Windows the plain and underscore names use "
           "`__cdecl`, the `VB` names `__stdcall`; on 64-bit there is one convention. A name "
           "marked *Linux only* or *Windows only* is exported by that build alone.",
           "",
           "## Result codes", "",
           "Each function below lists every result code it can return (0 = success), as the "
           "export table declares it; a function that returns something else (a value, an "
           "index or a mask) says so, with the codes it leaves as the thread's last error "
           "where it leaves one. Every function that runs under the library's boundary can "
           f"also give {INTERNAL_ERROR} (an internal failure caught there), and the lists say "
           "so. Codes that many functions share are listed as a group:",
           ""]
    for g in groups.values():
        parts = code_list(g.items, groups, codes, g.where)
        out.append(f"- the *{g.name}* codes: " + "; ".join(parts) + f". {g.text}")
    out += ["", "| code | name | meaning |", "|---:|---|---|"]
    for v in sorted(codes):
        meaning = header.meanings.get(v, "").replace("|", "\\|")
        if len(meaning) > 1 and not meaning[1].isupper():
            meaning = meaning[0].lower() + meaning[1:]
        out.append(f"| {v} | `{codes[v]}` | {meaning} |")
    out += ["", "## Functions", ""]
    families = []
    for e in entries:
        family = e.name.split("_", 1)[0] + "_" if "_" in e.name else "other"
        if not families or families[-1][0] != family:
            families.append((family, []))
        families[-1][1].append(e)
    for family, members in families:
        links = ", ".join(f"[`{e.name}`](#{anchor(e.name)})" for e in members)
        out.append(f"- {links}")
    out.append("")
    described_with = described_by(entries)
    for e in entries:
        out += [f"### {e.name}", "", "```c", f"{e.result} {e.name}({e.param_list()});", "```", ""]
        out += [forms_sentence(e), ""]
        if e.doc:
            out += [" ".join(e.doc), ""]
        elif e.name in described_with:
            previous = described_with[e.name]
            out += [f"Described with [`{previous}`](#{anchor(previous)}).", ""]
        out += [codes_sentence(e, groups, codes), ""]
    return "\n".join(out).rstrip("\n") + "\n"


def described_by(entries):
    """Plain name -> the entry above it whose description it shares, for entries without
    one of their own (the first documented entry before them)."""
    out, previous = {}, None
    for e in entries:
        if e.doc:
            previous = e
        elif previous is not None:
            out[e.name] = previous.name
    return out


def forms_sentence(e):
    """The names an entry is exported under, as the reference says them (Markdown)."""
    forms = ", ".join(f"`{n}`" for n, _ in e.names(e.platform != "posix"))
    where = {"posix": " (*Linux only*)", "windows": " (*Windows only*)"}.get(e.platform, "")
    return f"Exported as {forms}{where}."


def codes_sentence(e, groups, codes):
    """What an entry gives back, as the reference says it (Markdown)."""
    c = e.codes
    declared(e, groups, codes)  # checks every code is named
    items = list(c.items)
    if c.gives_codes() and not c.always and str(INTERNAL_ERROR) not in items:
        items.append(str(INTERNAL_ERROR))
    parts = code_list(items, groups, codes, c.where)
    if c.always:
        return f"Always {parts[0]}."
    if c.value and not c.last_error:
        return "Returns a value, not a result code (see its description)."
    if c.value:
        return ("Returns a value, not a result code (see its description); the thread's "
                "last error after it: " + "; ".join(parts) + ".")
    return "Result codes: " + "; ".join(parts) + "."


def calls_header(entries, name):
    """Every exported function as a call with its arguments from a source (see above)."""
    ns = f"{name}_api_calls"
    guard = f"{name.upper()}_API_CALLS_H"
    out = [f"// Generated from the {name} export table; do not edit.",
           "// Every exported function as a call whose arguments a source supplies: each",
           "// argument in order from source.Arg<T>(parameter name); the VB form where there is",
           "// one and source.Vb() says so; the result to source.Result(exported name, result).",
           f"#ifndef {guard}", f"#define {guard}", "",
           f'#include "{name}.h"', "", "#include <cstddef>", "#include <string_view>", "",
           f"namespace {ns} {{", "",
           "// The plain name of every function, in the table's order.",
           "inline constexpr std::string_view kNames[] = {"]
    out += [f'    "{e.name}",' for e in entries]
    out += ["};", f"inline constexpr std::size_t kCount = {len(entries)};", "",
            "template <class Source> void Call(std::size_t index, Source& source) {",
            "    switch (index) {"]
    for i, e in enumerate(entries):
        cond = {"posix": "#ifndef _WIN32", "windows": "#ifdef _WIN32"}.get(e.platform)
        if cond:
            out.append(cond)
        out.append(f"    case {i}: {{")
        for t, n in e.params:
            out.append(f'        const auto {n} = source.template Arg<{t}>("{n}");')
        args = e.arg_list()
        if e.vb:
            out.append("        if (source.Vb()) {")
            out.append(f'            source.Result("VB{e.name}", VB{e.name}({args}));')
            out.append("            return;")
            out.append("        }")
        out.append(f'        source.Result("{e.name}", {e.name}({args}));')
        out.append("        return;")
        out.append("    }")
        if cond:
            out.append("#endif")
    out += ["    default:", "        return;", "    }", "}", "",
            f"}} // namespace {ns}", "", f"#endif // {guard}", ""]
    return "\n".join(out)


def result_codes_header(entries, groups, header, name, macro):
    """The C++ header of every exported name's declared codes (norvex/function_codes.h)."""
    codes = named_codes(header)
    title = name[0].upper() + name[1:]
    ns = f"{name}_result_codes"
    guard = f"{name.upper()}_RESULT_CODES_H"
    out = [f"// Generated from the {name} export table; do not edit.",
           "// What every exported function declares it can give back, by exported name",
           "// (norvex/function_codes.h describes the record).  The codes are the header's own",
           "// constants: a code the header does not name cannot be declared.",
           f"#ifndef {guard}", f"#define {guard}", "",
           f'#include "{name}.h"', '#include "norvex/function_codes.h"', "",
           "#include <algorithm>", "#include <iterator>", "#include <span>",
           "#include <string_view>", "",
           f"namespace {ns} {{", "",
           f"// Every code {name}.h names, in ascending order.",
           "inline constexpr std::uint32_t kNamed[] = {"]
    out += [f"    {codes[v]}," for v in sorted(codes)]
    out += ["};", "", "// The codes of each function, in ascending order."]
    for e in entries:
        d = declared(e, groups, codes)
        values = sorted(d.numbers)
        if values:
            out.append(f"inline constexpr std::uint32_t k{e.name}[] = {{" +
                       ", ".join(codes[v] for v in values) + "};")
    out += ["", "// Every exported name, in ascending order of the name.",
            "inline constexpr norvex::FunctionCodes kFunctions[] = {"]
    rows = []
    for e in entries:
        d = declared(e, groups, codes)
        c = e.codes
        returns = "norvex::Returns::kValue" if c.value else "norvex::Returns::kCode"
        span = f"k{e.name}" if d.numbers else "{}"
        for n, _ in e.names(e.platform != "posix"):
            rows.append((n, e, f'    {{"{n}", "{e.name}", {returns}, '
                         f'{"true" if c.last_error else "false"}, '
                         f'{"true" if d.system else "false"}, {span}, kNamed}},'))
    for n, e, row in sorted(rows, key=lambda r: r[0]):
        if e.platform == "posix":
            out += ["#ifndef _WIN32", row, "#endif"]
        elif e.platform == "windows":
            out += ["#ifdef _WIN32", row, "#endif"]
        else:
            out.append(row)
    out += ["};", "", f"}} // namespace {ns}", "",
            "// The declared codes of an exported name (any of its forms), or null for a name the",
            "// library does not export.",
            f"inline const norvex::FunctionCodes* Find{title}ResultCodes(std::string_view name) {{",
            f"    const auto& all = {ns}::kFunctions;",
            "    const auto* it = std::lower_bound(",
            "        std::begin(all), std::end(all), name,",
            "        [](const norvex::FunctionCodes& f, std::string_view n) { return f.name < n; });",
            "    return it != std::end(all) && it->name == name ? it : nullptr;",
            "}", "",
            "// Every exported name with its declared codes.",
            f"inline std::span<const norvex::FunctionCodes> {title}ResultCodes() {{",
            f"    return {ns}::kFunctions;",
            "}", "",
            f"#endif // {guard}", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", required=True)
    ap.add_argument("--name", required=True, help="library name, e.g. korix")
    ap.add_argument("--macro", required=True, help="macro prefix, e.g. KORIX")
    ap.add_argument("--outdir")
    ap.add_argument("--target", choices=["linux", "win64", "win32"])
    ap.add_argument("--header", help="the public header (Python mode)")
    ap.add_argument("--python", help="write the generated Python layer to this file")
    ap.add_argument("--csharp", help="write the generated C# layer to this file")
    ap.add_argument("--markdown", help="write the API reference page to this file")
    ap.add_argument("--codes", help="write the C++ header of the declared result codes")
    ap.add_argument("--calls", help="write the C++ header that calls every function")
    ap.add_argument("--source-dir", help="paths in the reference page are relative to it")
    a = ap.parse_args()
    groups = {}
    entries = parse(a.table, groups)
    if a.markdown:
        if not a.header:
            ap.error("--markdown needs --header")
        root = a.source_dir or os.getcwd()
        rel = lambda p: os.path.relpath(os.path.abspath(p), root).replace(os.sep, "/")
        text = reference(entries, groups, Header(a.header, a.macro), a.name, a.macro,
                         rel(a.table), rel(a.header))
        os.makedirs(os.path.dirname(os.path.abspath(a.markdown)), exist_ok=True)
        write_if_changed(a.markdown, text)
        return
    if a.codes:
        if not a.header:
            ap.error("--codes needs --header")
        text = result_codes_header(entries, groups, Header(a.header, a.macro), a.name, a.macro)
        os.makedirs(os.path.dirname(os.path.abspath(a.codes)), exist_ok=True)
        write_if_changed(a.codes, text)
        return
    if a.python:
        if not a.header:
            ap.error("--python needs --header")
        text = python_layer(entries, Header(a.header, a.macro), a.name, a.macro,
                            os.path.basename(a.table), os.path.basename(a.header))
        os.makedirs(os.path.dirname(os.path.abspath(a.python)), exist_ok=True)
        write_if_changed(a.python, text)
        return
    if a.csharp:
        if not a.header:
            ap.error("--csharp needs --header")
        text = cs_layer(entries, groups, Header(a.header, a.macro), a.name, a.macro,
                        os.path.basename(a.table), os.path.basename(a.header))
        os.makedirs(os.path.dirname(os.path.abspath(a.csharp)), exist_ok=True)
        write_if_changed(a.csharp, text)
        return
    if a.calls:
        os.makedirs(os.path.dirname(os.path.abspath(a.calls)), exist_ok=True)
        write_if_changed(a.calls, calls_header(entries, a.name))
        return
    if not a.outdir or not a.target:
        ap.error("--outdir and --target are required")
    os.makedirs(a.outdir, exist_ok=True)
    windows = a.target != "linux"
    hname = f"{a.name}_functions.h"
    write_if_changed(os.path.join(a.outdir, hname), header(entries, a.name, a.macro))
    write_if_changed(os.path.join(a.outdir, f"{a.name}_wrappers.cpp"),
                     wrappers(entries, a.name, a.macro, f"{a.name}.h"))
    write_if_changed(os.path.join(a.outdir, f"{a.name}.def"), deffile(entries, a.name, a.target == "win32"))
    write_if_changed(os.path.join(a.outdir, f"{a.name}.ld"), linker_aliases(entries, a.name))
    write_if_changed(os.path.join(a.outdir, f"{a.name}.map"), version_script(entries, a.name))
    write_if_changed(os.path.join(a.outdir, f"{a.name}_exports.txt"), export_list(entries, windows))


if __name__ == "__main__":
    main()

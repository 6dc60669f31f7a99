#!/usr/bin/env python3
"""Generates everything that follows from a library's export table.

The table is a text file with one exported function per line:

    name | result type | parameters | forms

Lines starting with '#' are comments; lines starting with '##' are documentation
that is copied into the header above the next function.  Forms is a list of words:

    all            plain name, underscore twin and VB wrapper
    plain          the plain name
    underscore     the underscore twin ("_" + name), an alias of the same entry point
    underscore=N   the underscore twin under another name N
    vb             the "VB" + name forwarding wrapper
    also=N         the same entry point is exported under a second plain name N too,
                   with its own underscore twin and a second name for the VB wrapper
    posix          exported only by the non-Windows build
    windows        exported only by the Windows build

Outputs (all into --outdir, named after --name):
    <name>_functions.h   declarations of every exported name
    <name>_wrappers.cpp  the VB wrappers
    <name>.def           module definition file for the Windows link
    <name>.ld            underscore aliases for the ELF link (implicit linker script)
    <name>.map           ELF version script that exports exactly the table's names
    <name>_exports.txt   every exported name, one a line, for the export tests

Reference mode (--markdown FILE, with --header): writes the library's API reference page:
the result codes with their meanings, then every function with its signature, the names
it is exported under, its description and the result codes it can return.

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


class Entry:
    def __init__(self, name, result, params, forms, doc, lineno):
        self.name = name
        self.result = result
        self.params = params  # list of (type, name)
        self.doc = doc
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


def parse(path):
    entries = []
    doc = []
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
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
            if params and params != "void":
                for p in params.split(","):
                    m = re.match(r"^(.*?)([A-Za-z_][A-Za-z0-9_]*)$", p.strip())
                    if not m:
                        sys.exit(f"{path}:{lineno}: bad parameter '{p}'")
                    plist.append((m.group(1).strip(), m.group(2)))
            entries.append(Entry(name, result, plist, forms, doc, lineno))
            doc = []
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
        for m in re.finditer(r"typedef\s+(\w+)\s*\(\s*(\w+)\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;",
                             text):
            result, conv, name, params = m.groups()
            types = []
            for p in params.split(","):
                p = " ".join(p.split())
                if p and p != "void":
                    types.append(re.match(r"^(.*?)\s*[A-Za-z_][A-Za-z0-9_]*$", p).group(1))
            self.callbacks.append((name, result, types, conv))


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


# A result code named in a function's description.  Codes from 13 up are taken wherever
# they stand as numbers; the small ones (2, 4, 6, 8, 12) also count lines, bits and
# counters, so they are taken only where the text gives them as a result.
SMALL_CODE_RE = re.compile(r"\b(?:gives?|giving|returns?|always|or|is|error)\s+(\d+)\b"
                           r"|\b(\d+)\s+(?:when|before|after|for|if|until|while|without|as)\b")
NUMBER_RE = re.compile(r"(?<![\w.^-])(\d+)(?![\w.^-])")


def codes_named(doc, codes):
    text = " ".join(doc)
    found = []
    for m in NUMBER_RE.finditer(text):
        n = int(m.group(1))
        if n >= 13 and n in codes and n not in found:
            found.append(n)
    for m in SMALL_CODE_RE.finditer(text):
        n = int(m.group(1) or m.group(2))
        if 0 < n < 13 and n in codes and n not in found:
            found.append(n)
    return found


# Descriptions of functions that return a value (a slot, a mask, a count, a register's
# contents) rather than a result code.
VALUE_RE = re.compile(r"last error|returns a mask|INVALID_INDEX|READ_FAILED|Returns the number")


def anchor(name):
    return name.lower()


def reference(entries, header, name, macro, table_path, header_path):
    """The API reference page of one library, in Markdown."""
    codes = {}
    for n, v in header.results:
        codes.setdefault(v, n)
    title = name.upper()
    index_param = "DeviceIndex" if macro == "KORIX" else "iBoard"
    # Codes every function that takes a device (board) index can give besides its own.
    if macro == "KORIX":
        common = [2, 52, 1413, 1617]
        common_text = ("Every function that takes a `DeviceIndex` can also give 2 (no module), 52 "
                       "(`KORIX_siOnly` with several modules), 1413 (an invalid index) and 1617 "
                       "(the module was removed), and the system error of a failed transfer "
                       "unchanged; a feature function (`DIO_`, `CTR_`, `ADC_`, `DAC`, `WDG_`) "
                       "gives 1349 on a module without the feature, and a function that takes "
                       "a pointer gives 998 when the caller's memory cannot be read or written.")
        feature = ("DIO_", "CTR_", "ADC_", "DAC", "WDG_")
        pointer_code = 998
    else:
        common = [1413]
        common_text = ("Every function that takes an `iBoard` can also give 1413 (an invalid board "
                       "index), and the error of a failed driver request unchanged; a function "
                       "that takes a pointer gives 487 when it is null or the caller's memory "
                       "cannot be read or written.")
        feature = ()
        pointer_code = 487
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
           f"Every function returns one of these (0 = success) unless its description says it "
           "returns something else (a value, an index or a mask). Every function can give 1359 "
           f"(an internal failure caught at the library boundary). {common_text}",
           "", "| code | name | meaning |", "|---:|---|---|"]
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
    previous = None
    for e in entries:
        out += [f"### {e.name}", "", "```c", f"{e.result} {e.name}({e.param_list()});", "```", ""]
        forms = ", ".join(f"`{n}`" for n, _ in e.names(e.platform != "posix"))
        where = {"posix": " (*Linux only*)", "windows": " (*Windows only*)"}.get(e.platform, "")
        out += [f"Exported as {forms}{where}.", ""]
        if e.doc:
            out += [" ".join(e.doc), ""]
        elif previous is not None:
            out += [f"Described with [`{previous.name}`](#{anchor(previous.name)}).", ""]
        named = codes_named(e.doc or (previous.doc if previous else []), codes)
        takes_index = any(n == index_param for _, n in e.params)
        own = [c for c in named if not (takes_index and c in common)]
        if takes_index and e.name.startswith(feature) and 1349 not in own:
            own.append(1349)
        if any("*" in t for t, _ in e.params) and pointer_code not in own:
            own.append(pointer_code)
        parts = []
        if own:
            parts.append(", ".join(f"{c} `{codes[c]}`" for c in own))
        if takes_index:
            parts.append("the index codes (" + ", ".join(str(c) for c in common) + ")")
        parts.append("1359")
        if e.name.endswith("GetLastError"):
            out += ["Returns the last error value (see above).", ""]
        elif e.result != "uint32_t" or VALUE_RE.search(" ".join(e.doc or (previous.doc if previous else []))):
            out += ["Returns a value (see above), not a result code; failure codes, as the thread's "
                    "last error or as described: " + "; ".join(parts) + ".", ""]
        else:
            out += ["Result codes: " + "; ".join(parts) + ".", ""]
        if e.doc:
            previous = e
    return "\n".join(out).rstrip("\n") + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--table", required=True)
    ap.add_argument("--name", required=True, help="library name, e.g. korix")
    ap.add_argument("--macro", required=True, help="macro prefix, e.g. KORIX")
    ap.add_argument("--outdir")
    ap.add_argument("--target", choices=["linux", "win64", "win32"])
    ap.add_argument("--header", help="the public header (Python mode)")
    ap.add_argument("--python", help="write the generated Python layer to this file")
    ap.add_argument("--markdown", help="write the API reference page to this file")
    ap.add_argument("--source-dir", help="paths in the reference page are relative to it")
    a = ap.parse_args()
    entries = parse(a.table)
    if a.markdown:
        if not a.header:
            ap.error("--markdown needs --header")
        root = a.source_dir or os.getcwd()
        rel = lambda p: os.path.relpath(os.path.abspath(p), root).replace(os.sep, "/")
        text = reference(entries, Header(a.header, a.macro), a.name, a.macro, rel(a.table),
                         rel(a.header))
        os.makedirs(os.path.dirname(os.path.abspath(a.markdown)), exist_ok=True)
        write_if_changed(a.markdown, text)
        return
    if a.python:
        if not a.header:
            ap.error("--python needs --header")
        text = python_layer(entries, Header(a.header, a.macro), a.name, a.macro,
                            os.path.basename(a.table), os.path.basename(a.header))
        os.makedirs(os.path.dirname(os.path.abspath(a.python)), exist_ok=True)
        write_if_changed(a.python, text)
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

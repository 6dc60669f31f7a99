#!/usr/bin/env python3
"""Checks the Windows release package that scripts/package-windows.sh makes.

    scripts/check-package.py [ZIP]   (default build/package/norvex-VERSION-windows.zip)

- the tree: CHANGELOG.md (its first entry is the project's version) and README.md at the
  top; x64/ and x86/, each with bin/ (korix.dll, talmor.dll, PodBench.exe, podctl.exe and a
  program for each example in examples/, nothing else but the .NET binding Norvex.dll with
  its Norvex.xml, in both or in neither: the builds make it where they find mono's C#
  compiler), lib/ (the import libraries for mingw and the Microsoft linker, the module
  definition files, the Python package);
  include/ with korix.h, talmor.h and every header they include; docs/ as in the tree;
- every DLL and program under x64/ is an x86-64 file, under x86/ an x86 one, but for
  Norvex.dll, a .NET assembly for any CPU;
- each DLL exports exactly the names of its export table, as cmake/exportgen.py lists them,
  under its own file name;
- each module definition file is the one the export table gives for its architecture;
- each import library gives the import symbols (__imp_...) of exactly those names, on x86
  decorated as the module definition file says (_GetDevices, _VBGetDevices@0), and the
  Microsoft one imports exactly the names the DLL exports, from that DLL;
- each DLL and PodBench program carries version information: the project's version as file
  and product version (numbers and text), "NORVEX", its own file name, a product name and
  a description (read from the file itself, so also the x86 files where no 32-bit program
  can run).
Prints each difference and exits 1 when there is one.
"""
import os
import re
import struct
import sys
import zipfile

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "cmake"))
import exportgen  # noqa: E402  (the export tables' generator: one source of the names)

LIBRARIES = {"korix": "usb/core/exports.tbl", "talmor": "pci/core/exports.tbl"}
ARCHES = {"x64": 0x8664, "x86": 0x14C}  # PE machine numbers
PROGRAMS = ["PodBench.exe", "podctl.exe"]
DOTNET = ["Norvex.dll", "Norvex.xml"]  # the .NET binding and its documentation
# COR20 header flags: IL only, and the two that tie an assembly to 32-bit processes.
COR_ILONLY, COR_32BIT_REQUIRED, COR_32BIT_PREFERRED = 0x1, 0x2, 0x20000


def cstr(data, offset):
    return data[offset:data.index(b"\0", offset)].decode("ascii")


class PeFile:
    """A PE file's machine, data directories and sections."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("not a PE file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.data = data
        self.machine, nsections = struct.unpack_from("<HH", data, pe + 4)
        optional_size = struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.directories = optional + (96 if magic == 0x10B else 112)
        self.sections = []
        for i in range(nsections):
            vsize, va, raw_size, raw = struct.unpack_from("<IIII", data, optional + optional_size + 40 * i + 8)
            self.sections.append((va, max(vsize, raw_size), raw))

    def directory(self, index):
        """The address of data directory `index` (0 exports, 2 resources), 0 when absent."""
        return struct.unpack_from("<I", self.data, self.directories + 8 * index)[0]

    def at(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(f"address {rva:#x} lies in no section")


def pe_exports(data):
    """(machine, DLL name or None, exported names) of a PE file."""
    pe = PeFile(data)
    export_rva = pe.directory(0)
    if export_rva == 0:
        return pe.machine, None, []
    directory = pe.at(export_rva)
    name_rva, = struct.unpack_from("<I", data, directory + 12)
    count, = struct.unpack_from("<I", data, directory + 24)
    names_rva, = struct.unpack_from("<I", data, directory + 32)
    table = pe.at(names_rva)
    names = [cstr(data, pe.at(struct.unpack_from("<I", data, table + 4 * i)[0])) for i in range(count)]
    return pe.machine, cstr(data, pe.at(name_rva)), names


def cli_flags(data):
    """The COR20 flags of a .NET assembly, or None for a PE file without a CLR header."""
    pe = PeFile(data)
    clr_rva = pe.directory(14)
    if clr_rva == 0:
        return None
    return struct.unpack_from("<I", data, pe.at(clr_rva) + 16)[0]


def pe_version(data):
    """The version information of a PE file, as the system's version API reads it: (the
    fixed file and product versions as four numbers each, the strings of its string
    tables), or None when it has none."""
    pe = PeFile(data)
    base_rva = pe.directory(2)
    if base_rva == 0:
        return None
    base = pe.at(base_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, base + offset + 16 + 8 * i)

    # Resource type 16 (version), its first name, its first language: a data entry.
    offset = None
    for ident, target in entries(0):
        if ident == 16:
            offset = target
    if offset is None:
        return None
    for _ in range(2):
        if not offset & 0x80000000:
            raise ValueError("version resource tree too shallow")
        offset = next(entries(offset & 0x7FFFFFFF))[1]
    rva, size = struct.unpack_from("<II", data, base + offset)
    blob = data[pe.at(rva):pe.at(rva) + size]

    def node(at):
        """(key, value bytes, children, end) of the version block at `at`."""
        length, value_length, kind = struct.unpack_from("<HHH", blob, at)
        key_end = at + 6
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[at + 6:key_end].decode("utf-16-le")
        pos = (key_end + 2 + 3) & ~3
        value = blob[pos:pos + value_length * (2 if kind == 1 else 1)]
        children = []
        child = (pos + len(value) + 3) & ~3
        while child < at + length:
            children.append(node(child))
            child = (children[-1][3] + 3) & ~3
        return key, value, children, at + length

    key, fixed, children, _ = node(0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        raise ValueError("no fixed version information")
    ms, ls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    numbers = lambda high, low: (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)  # noqa: E731
    strings = {}
    for child_key, _, tables, _ in children:
        if child_key == "StringFileInfo":
            for _, _, values, _ in tables:
                for name, text, _, _ in values:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    return numbers(ms, ls), numbers(pms, pls), strings


def archive(data):
    """(symbols of the archive's symbol table, member contents) of an ar archive."""
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    symbols, members, pos = None, [], 8
    while pos + 60 <= len(data):
        name = data[pos:pos + 16].decode("ascii").rstrip()
        size = int(data[pos + 48:pos + 58].decode("ascii"))
        body = data[pos + 60:pos + 60 + size]
        if name == "/" and symbols is None:
            # The first symbol table: a big-endian count, the members' offsets, the names.
            count, = struct.unpack_from(">I", body, 0)
            strings = body[4 + 4 * count:].split(b"\0")[:count]
            symbols = [s.decode("ascii") for s in strings]
        elif name not in ("/", "//"):
            members.append(body)
        pos += 60 + size + (size & 1)
    return symbols or [], members


def short_imports(members):
    """(machine, symbol, DLL name, imported name) of each short import member, the form the
    Microsoft librarian writes: a 20-byte header, the symbol, the DLL's name."""
    out = []
    for m in members:
        if len(m) < 20 or struct.unpack_from("<HH", m, 0) != (0, 0xFFFF):
            continue
        machine, = struct.unpack_from("<H", m, 6)
        info, = struct.unpack_from("<H", m, 18)
        name_type = (info >> 2) & 7
        strings = m[20:].split(b"\0")
        symbol, dll = strings[0].decode("ascii"), strings[1].decode("ascii")
        if name_type == 1:  # the symbol as it is
            imported = symbol
        elif name_type in (2, 3):  # without its prefix; 3: and without its @ suffix
            imported = symbol[1:] if symbol[:1] in ("_", "@", "?") else symbol
            if name_type == 3:
                imported = imported.split("@")[0]
        elif name_type == 4:  # the name given after the DLL's
            imported = strings[2].decode("ascii")
        else:
            imported = None  # by ordinal
        out.append((machine, symbol, dll, imported))
    return out


def def_exports(text):
    """The exported names of a module definition file, as written (VBGetDevices@0)."""
    names, in_exports = [], False
    for line in text.splitlines():
        line = line.split(";")[0].strip()
        if line == "EXPORTS":
            in_exports = True
        elif line and in_exports:
            names.append(line.split("=")[0].strip())
    return names


class Check:
    def __init__(self, zip_path):
        self.zip = zipfile.ZipFile(zip_path)
        self.files = {n for n in self.zip.namelist() if not n.endswith("/")}
        self.faults = []

    def fault(self, text):
        self.faults.append(text)

    def read(self, name):
        return self.zip.read(name)

    def same_as_tree(self, name, source):
        with open(os.path.join(ROOT, source), "rb") as f:
            kept = f.read()
        if name not in self.files:
            self.fault(f"{name} missing")
        elif self.read(name) != kept:
            self.fault(f"{name} differs from {source}")

    def tree(self, version):
        top = {n.split("/")[0] for n in self.files}
        if top != {"CHANGELOG.md", "README.md", "x64", "x86", "include", "docs"}:
            self.fault(f"top of the package: {sorted(top)}")
        self.same_as_tree("README.md", "README.md")
        self.same_as_tree("CHANGELOG.md", "CHANGELOG.md")
        if "CHANGELOG.md" in self.files:
            entry = re.search(r"^## (.*)$", self.read("CHANGELOG.md").decode(), re.M)
            if not entry or entry.group(1).split()[0] != version:
                self.fault(f"CHANGELOG.md: the first entry is not {version}")
        docs = os.path.join(ROOT, "docs")
        for folder, _, names in os.walk(docs):
            for n in names:
                rel = os.path.relpath(os.path.join(folder, n), ROOT).replace(os.sep, "/")
                self.same_as_tree(rel, rel)
        # The public headers and, one level after another, the headers they include.
        wanted, seen = ["korix.h", "talmor.h"], set()
        while wanted:
            h = wanted.pop()
            seen.add(h)
            if f"include/{h}" not in self.files:
                self.fault(f"include/{h} missing")
                continue
            for inc in re.findall(r'^#include "([^"]+)"', self.read(f"include/{h}").decode(), re.M):
                if inc not in seen:
                    wanted.append(inc)
        self.same_as_tree("include/korix.h", "usb/include/korix.h")
        self.same_as_tree("include/talmor.h", "pci/include/talmor.h")
        examples = sorted(n[:-2] + ".exe" for n in os.listdir(os.path.join(ROOT, "examples"))
                          if n.endswith(".c"))
        dotnet = {arch: any(f"{arch}/bin/{n}" in self.files for n in DOTNET) for arch in ARCHES}
        if len(set(dotnet.values())) > 1:
            self.fault(f"the .NET binding is in {[a for a in ARCHES if dotnet[a]][0]}/bin only")
        for arch in ARCHES:
            bin_files = sorted(n.split("/", 2)[2] for n in self.files if n.startswith(f"{arch}/bin/"))
            expected = sorted([f"{lib}.dll" for lib in LIBRARIES] + PROGRAMS + examples +
                              (DOTNET if dotnet[arch] else []))
            if bin_files != expected:
                self.fault(f"{arch}/bin: missing {sorted(set(expected) - set(bin_files))}, "
                           f"not expected {sorted(set(bin_files) - set(expected))}")
            lib_files = sorted(n.split("/", 2)[2] for n in self.files
                               if n.startswith(f"{arch}/lib/") and "/norvex/" not in n)
            expected = sorted(f for lib in LIBRARIES for f in (f"lib{lib}.dll.a", f"{lib}.lib", f"{lib}.def"))
            if lib_files != expected:
                self.fault(f"{arch}/lib: {lib_files}, expected {expected}")
            for module in ("__init__.py", "korix.py", "talmor.py", "_korix.py", "_talmor.py", "_install.py"):
                if f"{arch}/lib/norvex/{module}" not in self.files:
                    self.fault(f"{arch}/lib/norvex/{module} missing")

    def binaries(self):
        """Every program and DLL is built for its folder's machine; the .NET binding for any."""
        for arch, machine in ARCHES.items():
            for n in sorted(self.files):
                if n == f"{arch}/bin/Norvex.xml":
                    if b"<name>Norvex</name>" not in self.read(n):
                        self.fault(f"{n}: not the documentation of the assembly Norvex")
                elif n == f"{arch}/bin/Norvex.dll":
                    try:
                        flags = cli_flags(self.read(n))
                    except (ValueError, struct.error, IndexError) as e:
                        flags, why = None, str(e)
                    else:
                        why = "no CLR header"
                    if flags is None:
                        self.fault(f"{n}: not a .NET assembly ({why})")
                    elif flags & (COR_32BIT_REQUIRED | COR_32BIT_PREFERRED) or not flags & COR_ILONLY:
                        self.fault(f"{n}: a .NET assembly not for any CPU (flags {flags:#x})")
                elif n.startswith(f"{arch}/bin/"):
                    try:
                        m, _, _ = pe_exports(self.read(n))
                    except (ValueError, struct.error, IndexError) as e:
                        self.fault(f"{n}: {e}")
                        continue
                    if m != machine:
                        self.fault(f"{n}: machine {m:#x}, expected {machine:#x}")

    def versions(self, version):
        """Each DLL and PodBench program carries the project's version and its own names."""
        numbers = tuple(int(n) for n in version.split(".")) + (0,) * (4 - len(version.split(".")))
        for arch in ARCHES:
            for name in [f"{lib}.dll" for lib in LIBRARIES] + PROGRAMS:
                where = f"{arch}/bin/{name}"
                if where not in self.files:
                    continue
                try:
                    info = pe_version(self.read(where))
                except (ValueError, struct.error, IndexError, UnicodeDecodeError) as e:
                    self.fault(f"{where}: unreadable version information ({e})")
                    continue
                if info is None:
                    self.fault(f"{where}: no version information")
                    continue
                file_numbers, product_numbers, strings = info
                if file_numbers != numbers or product_numbers != numbers:
                    self.fault(f"{where}: version {file_numbers}/{product_numbers}, expected {numbers}")
                expected = {"FileVersion": version, "ProductVersion": version, "CompanyName": "NORVEX",
                            "OriginalFilename": name, "InternalName": name.rsplit(".", 1)[0]}
                for key, text in expected.items():
                    if strings.get(key) != text:
                        self.fault(f"{where}: {key} is {strings.get(key)!r}, expected {text!r}")
                for key in ("ProductName", "FileDescription"):
                    if not strings.get(key, "").strip():
                        self.fault(f"{where}: no {key}")

    def library(self, arch, lib, table):
        """The DLL's export table, its module definition file and its import libraries."""
        x86 = arch == "x86"
        entries = exportgen.parse(os.path.join(ROOT, table))
        names = set(exportgen.export_list(entries, True).split())
        where = f"{arch}/bin/{lib}.dll"
        if where in self.files:
            _, dll_name, exported = pe_exports(self.read(where))
            if dll_name != f"{lib}.dll":
                self.fault(f"{where}: export directory names {dll_name}")
            if set(exported) != names or len(exported) != len(names):
                self.fault(f"{where}: missing {sorted(names - set(exported))}, "
                           f"not in the table {sorted(set(exported) - names)}")
        def_name = f"{arch}/lib/{lib}.def"
        if def_name not in self.files:
            return
        text = self.read(def_name).decode()
        if text != exportgen.deffile(entries, lib, x86):
            self.fault(f"{def_name} is not the one the export table gives")
        # The symbols an importer links: on x86 with the C prefix and any argument size.
        symbols = {("_" if x86 else "") + n for n in def_exports(text)}
        for name in (f"{arch}/lib/lib{lib}.dll.a", f"{arch}/lib/{lib}.lib"):
            if name not in self.files:
                continue
            table_symbols, members = archive(self.read(name))
            imports = {s[len("__imp_"):] for s in table_symbols if s.startswith("__imp_")}
            if imports != symbols:
                self.fault(f"{name}: import symbols missing {sorted(symbols - imports)[:10]}, "
                           f"not expected {sorted(imports - symbols)[:10]}")
            if not name.endswith(".lib"):
                continue
            found = short_imports(members)
            imported = [i for _, _, _, i in found]
            if set(imported) != names or len(imported) != len(names):
                self.fault(f"{name}: imports missing {sorted(names - set(imported))[:10]}, "
                           f"not exported {sorted(set(imported) - names)[:10]}")
            others = {(m, d) for m, _, d, _ in found} - {(ARCHES[arch], f"{lib}.dll")}
            if others:
                self.fault(f"{name}: imports for machine and DLL {sorted(others)}")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        text = f.read()
    return re.search(r"project\(\s*norvex\s+VERSION\s+(\S+)", text).group(1)


def default_package():
    return os.path.join(ROOT, "build", "package", f"norvex-{project_version()}-windows.zip")


def main():
    version = project_version()
    path = sys.argv[1] if len(sys.argv) > 1 else default_package()
    if os.path.basename(path) != f"norvex-{version}-windows.zip":
        print(f"{path}: the package of version {version} is norvex-{version}-windows.zip")
        return 1
    check = Check(path)
    check.tree(version)
    check.binaries()
    check.versions(version)
    for arch in ARCHES:
        for lib, table in LIBRARIES.items():
            check.library(arch, lib, table)
    for f in check.faults:
        print(f"{os.path.basename(path)}: {f}")
    if check.faults:
        return 1
    print(f"{os.path.basename(path)}: {len(check.files)} files as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())

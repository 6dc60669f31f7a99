"""The package check finds the faults it is there to find, in copies of a real package with
one fault each.

    scripts/tests/test_check_package.py [ZIP]   (default: the package scripts/package-windows.sh
                                                made, build/package/norvex-VERSION-windows.zip)
"""
import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("check_package", os.path.join(HERE, "..", "check-package.py"))
check_package = types.ModuleType(_loader.name)
check_package.__file__ = _loader.path
_loader.exec_module(check_package)

PACKAGE = None  # set from the command line


def faults(zip_path):
    check = check_package.Check(zip_path)
    check.tree(check_package.project_version())
    check.binaries()
    check.versions(check_package.project_version())
    for arch in check_package.ARCHES:
        for lib, table in check_package.LIBRARIES.items():
            check.library(arch, lib, table)
    return check.faults


def import_library_without_kill_at(files):
    """korix.lib of x86 written as if the DLL exported its decorated names (VBGetDevices@0)."""
    with tempfile.TemporaryDirectory() as tmp:
        def_path, lib_path = os.path.join(tmp, "korix.def"), os.path.join(tmp, "korix.lib")
        with open(def_path, "wb") as f:
            f.write(files["x86/lib/korix.def"])
        subprocess.run(["llvm-dlltool", "-m", "i386", "-d", def_path, "-D", "korix.dll", "-l", lib_path],
                       check=True)
        with open(lib_path, "rb") as f:
            files["x86/lib/korix.lib"] = f.read()


def drop_def_line(files, name):
    text = files["x64/lib/korix.def"].decode()
    files["x64/lib/korix.def"] = "".join(l for l in text.splitlines(True) if l.strip() != name).encode()


class CheckPackageTest(unittest.TestCase):
    def package_with(self, change):
        with zipfile.ZipFile(PACKAGE) as z:
            files = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
        change(files)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, os.path.basename(PACKAGE))
        with zipfile.ZipFile(path, "w") as z:
            for name, data in files.items():
                z.writestr(name, data)
        return path

    def test_the_package_passes(self):
        self.assertEqual(faults(PACKAGE), [])

    def test_each_fault_is_found(self):
        cases = [
            ("a test program in bin", lambda f: f.update({"x64/bin/korix_core_tests.exe": f["x64/bin/podctl.exe"]}),
             "x64/bin: missing [], not expected ['korix_core_tests.exe']"),
            ("an example missing", lambda f: f.pop("x86/bin/adc_scan.exe"),
             "x86/bin: missing ['adc_scan.exe']"),
            ("the x64 DLL in the x86 folder", lambda f: f.update({"x86/bin/talmor.dll": f["x64/bin/talmor.dll"]}),
             "x86/bin/talmor.dll: machine 0x8664, expected 0x14c"),
            ("a DLL exporting another table", lambda f: f.update({"x64/bin/korix.dll": f["x64/bin/talmor.dll"]}),
             "x64/bin/korix.dll: export directory names talmor.dll"),
            ("a stale module definition file", lambda f: drop_def_line(f, "VBGetDevices"),
             "x64/lib/korix.def is not the one the export table gives"),
            ("x86 Microsoft imports with the argument sizes", import_library_without_kill_at,
             "not exported ['VBADC_ADMode@12'"),
            ("a header missing", lambda f: f.pop("include/korix_functions.h"),
             "include/korix_functions.h missing"),
            ("a guide missing", lambda f: f.pop("docs/korix.md"), "docs/korix.md missing"),
            ("a program without version information",
             lambda f: f.update({"x86/bin/podctl.exe": f["x86/bin/adc_scan.exe"]}),
             "x86/bin/podctl.exe: no version information"),
            ("a DLL with another's version information",
             lambda f: f.update({"x64/bin/korix.dll": f["x64/bin/talmor.dll"]}),
             "x64/bin/korix.dll: OriginalFilename is 'talmor.dll', expected 'korix.dll'"),
        ]
        with zipfile.ZipFile(PACKAGE) as z:
            if "x64/bin/Norvex.dll" in z.namelist():  # the builds found mono's C# compiler
                cases += [
                    ("the .NET binding in one architecture",
                     lambda f: [f.pop(f"x86/bin/{n}") for n in ("Norvex.dll", "Norvex.xml")],
                     "the .NET binding is in x64/bin only"),
                    ("a native DLL as the .NET binding",
                     lambda f: f.update({"x86/bin/Norvex.dll": f["x86/bin/talmor.dll"]}),
                     "x86/bin/Norvex.dll: not a .NET assembly (no CLR header)"),
                ]
        for what, change, expected in cases:
            with self.subTest(what):
                found = faults(self.package_with(change))
                self.assertTrue(any(expected in f for f in found), found)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        PACKAGE = os.path.abspath(sys.argv.pop(1))
    else:
        PACKAGE = check_package.default_package()
    unittest.main()

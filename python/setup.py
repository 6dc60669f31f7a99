"""Builds the norvex package (pyproject.toml holds the rest of its description).

Two places build it:
  - the build tree's copy, build/<preset>/python, which the CMake build fills: the package
    sources, the generated layer (_korix.py, _talmor.py), _version.py and the preset's
    native libraries beside them, so `python3 -m build build/release/python` makes a wheel
    that carries the release-built libraries;
  - the source folder, python/ (`pip install ./python`): here the generated layer is made
    by the same generator as in the CMake build (cmake/exportgen.py, from the export tables
    and public headers of the tree), and the native libraries are taken from the folder
    NORVEX_LIBRARY_DIR names, if any (else the package finds them by its lookup order).
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)
PACKAGE = os.path.join(HERE, "norvex")
# Library -> (export table, public header, macro prefix), relative to the source tree.
LAYERS = {
    "korix": ("usb/core/exports.tbl", "usb/include/korix.h", "KORIX"),
    "talmor": ("pci/core/exports.tbl", "pci/include/talmor.h", "TALMOR"),
}
NATIVE = ("libkorix.so", "libtalmor.so", "korix.dll", "talmor.dll",
          "libkorix.dylib", "libtalmor.dylib")


def native_in(folder):
    return [os.path.join(folder, f) for f in NATIVE if os.path.isfile(os.path.join(folder, f))]


def version():
    staged = os.path.join(PACKAGE, "_version.py")
    if os.path.exists(staged):
        with open(staged, encoding="utf-8") as f:
            return re.search(r'__version__ = "([^"]+)"', f.read()).group(1)
    with open(os.path.join(TREE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(norvex VERSION ([0-9.]+)", f.read()).group(1)


LIBRARY_DIR = os.environ.get("NORVEX_LIBRARY_DIR")
NATIVE_FILES = native_in(PACKAGE) or (native_in(LIBRARY_DIR) if LIBRARY_DIR else [])


class BuildPy(build_py):
    """Adds what the source folder lacks: the generated layer, the version, the libraries."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "norvex")
        for name, (table, header, macro) in LAYERS.items():
            if os.path.exists(os.path.join(PACKAGE, f"_{name}.py")):
                continue  # the build tree's copy has it already
            subprocess.check_call([
                sys.executable, os.path.join(TREE, "cmake", "exportgen.py"),
                "--table", os.path.join(TREE, table), "--header", os.path.join(TREE, header),
                "--name", name, "--macro", macro, "--python", os.path.join(target, f"_{name}.py")])
        if not os.path.exists(os.path.join(PACKAGE, "_version.py")):
            with open(os.path.join(target, "_version.py"), "w", encoding="utf-8") as f:
                f.write(f'__version__ = "{version()}"\n')
        for path in NATIVE_FILES:
            if os.path.dirname(path) != PACKAGE:
                shutil.copy2(path, target)


commands = {"build_py": BuildPy}
if NATIVE_FILES:
    from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        """A wheel that carries native libraries: for one platform, any Python 3."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            return ("py3", "none") + super().get_tag()[2:]

    commands["bdist_wheel"] = PlatformWheel

setup(version=version(), cmdclass=commands)

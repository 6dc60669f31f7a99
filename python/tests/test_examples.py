"""The Python examples (examples/python), each run as a program against simulated hardware,
and the package as users get it: a wheel installed into a fresh virtual environment, the
source folder installed with pip, and the package `cmake --install` puts beside the
libraries."""
import csv
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, SOURCE, STAGE, environment

EXAMPLES = os.path.join(SOURCE, "examples", "python")


def run(args, env, cwd=None, timeout=120):
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def example(name, *args, **env):
    return run([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)], environment(**env))


def test_list_devices():
    out = example("list_devices.py", KORIX_SIMULATE="8040,8001", TALMOR_SIMULATE="C0E8")
    assert re.search(r"KORIX .*: 2 module\(s\)\n +0 +8040 +NORVEX USB-8040 +serial "
                     r"4E56580000000001, 2 digital ports, 1 counter block\(s\)\n +1 +8001", out)
    assert re.search(r"TALMOR .*: 1 card\(s\)\n +0 +C0E8 +\(no name in the board list\)", out)


@pytest.mark.parametrize("layer", [[], ["--generated"]])
def test_scan_through_either_layer(layer, tmp_path):
    signals = tmp_path / "signals.txt"
    signals.write_text("8040/3=-2.5\n")
    out = example("scan.py", *layer, KORIX_SIMULATE="8001,8040", KORIX_SIMULATE_SIGNALS=signals)
    assert "module 8040 in slot 1: 16 channels" in out
    values = [float(v) for v in re.findall(r"channel +\d+: +([-+0-9.]+) V", out)]
    assert len(values) == 16
    assert values[3] == pytest.approx(-2.5 * 1.002 + 0.02 + 40 * 20 / 65536, abs=1e-4)


def test_stream_to_csv_then_plot(tmp_path):
    table, picture = tmp_path / "signals.csv", tmp_path / "signals.png"
    out = example("stream_to_csv.py", 0.1, table, KORIX_SIMULATE="8040")
    assert "8 channels, sample clock 100000.000 Hz" in out
    assert f"wrote 1250 scans to {table}" in out
    with open(table) as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["time"] + [f"ch{c}" for c in range(8)] and len(rows) == 1251
    assert float(rows[-1][0]) == pytest.approx(1249 * 8 / 100_000)
    assert float(rows[1][1]) == pytest.approx(1.0342, abs=1e-3)  # channel 0: 1 V, uncalibrated
    run([sys.executable, os.path.join(SOURCE, "scripts", "plot.py"), str(table), str(picture)],
        environment())
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_loopback():
    out = example("loopback.py", 0, 32, TALMOR_SIMULATE="C0E8")
    assert re.search(r"board 0: 32 points .* largest difference [0-9.]+ mV", out)


def test_unplug_recovery_survives_an_unplug_and_a_replug():
    out = example("unplug_recovery.py", 3, KORIX_SIMULATE="8040",
                  KORIX_SIMULATE_EVENTS="1=unplug:0,2=replug:0")
    assert re.search(r"module 8040 \(serial [0-9A-F]+\) in slot 0: acquiring at 10000 samples/s\n"
                     r"acquisition ended at [0-9.]+ s: module removed "
                     r"\(KORIX_ERROR_DEVICE_REMOVED\) after [0-9]+ samples\n"
                     r"module back in slot 0 after [0-9.]+ s: acquisition restarted\n"
                     r"ran [0-9.]+ s with 1 recovery: received [0-9]+ samples, lost about [0-9]+ "
                     r"\([0-9.]+ s away\)\n", out), out


def test_examples_report_what_they_lack():
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, "stream_to_csv.py"), "0.1",
                           os.devnull], env=environment(KORIX_SIMULATE="8001"),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "no module with a scanning ADC is attached" in done.stderr


def test_acquisitions_left_running_end_with_the_interpreter():
    # The library's threads would otherwise call into an interpreter that is going away.
    program = ("from norvex import korix, talmor\n"
               "module = korix.open(0)\n"
               "next(module.continuous(0, 0, volts=False))\n"
               "board = talmor.open(0)\n"
               "next(board.stream(8, rate=80_000))\n"
               "print('left running')\n")
    out = run([sys.executable, "-c", program],
              environment(KORIX_SIMULATE="8040", TALMOR_SIMULATE="C0E8"), timeout=60)
    assert out == "left running\n"


# --- the package as users install it ---------------------------------------------------------

def fresh_environment(folder):
    """A virtual environment that sees the system's packages (numpy from the distribution)."""
    run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)], environment())
    return os.path.join(folder, "Scripts" if os.name == "nt" else "bin", "python")


def outside(**extra):
    """The environment of a program that finds the package only where it was installed."""
    env = environment(**extra)
    env.pop("PYTHONPATH")
    return env


def test_the_wheel_carries_the_libraries_and_installs_into_a_fresh_environment(tmp_path):
    project = tmp_path / "project"
    shutil.copytree(STAGE, project, ignore=shutil.ignore_patterns("*.stamp", "__pycache__"))
    run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir",
         str(tmp_path / "dist"), str(project)], environment(), timeout=300)
    wheels = os.listdir(tmp_path / "dist")
    assert len(wheels) == 1 and re.match(r"norvex-[0-9.]+-py3-none-linux_x86_64\.whl$", wheels[0])
    python = fresh_environment(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--no-index", str(tmp_path / "dist" / wheels[0])],
        outside(), timeout=300)
    out = run([python, os.path.join(EXAMPLES, "list_devices.py")],
              outside(KORIX_SIMULATE="8040", TALMOR_SIMULATE="C0E8"), cwd=tmp_path)
    assert re.search(r"KORIX .*venv.*/site-packages/norvex/libkorix\.so: 1 module\(s\)", out)
    assert re.search(r"TALMOR .*venv.*/site-packages/norvex/libtalmor\.so: 1 card\(s\)", out)


def test_pip_installs_the_source_folder_generating_its_layer(tmp_path):
    # The source folder and what its build reads from the tree, and nothing else.
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(SOURCE, "python", "norvex"), tree / "python" / "norvex",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for path in ["python/pyproject.toml", "python/setup.py", "cmake/exportgen.py",
                 "CMakeLists.txt", "usb/core/exports.tbl", "usb/include/korix.h",
                 "pci/core/exports.tbl", "pci/include/talmor.h"]:
        os.makedirs(tree / os.path.dirname(path), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, path), tree / path)
    python = fresh_environment(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
         str(tree / "python")], outside(NORVEX_LIBRARY_DIR=os.path.join(BUILD, "lib")),
        timeout=300)
    out = run([python, "-c", "import norvex, norvex._korix as k; "
               "print(norvex.__version__, k.library().path, k.GetDevices())"],
              outside(KORIX_SIMULATE="8040,8001"), cwd=tmp_path)
    version, path, mask = out.split()
    assert re.match(r"[0-9]+\.[0-9]+\.[0-9]+$", version)
    assert path.endswith("site-packages/norvex/libkorix.so") and mask == "3"


def test_cmake_install_puts_the_package_beside_the_libraries(tmp_path):
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", BUILD, "--prefix", str(prefix)], environment(), timeout=300)
    assert (prefix / "lib" / "norvex" / "korix.py").is_file()
    assert not (prefix / "lib" / "norvex" / "libkorix.so").exists()  # no second copy
    env = outside(KORIX_SIMULATE="8040", TALMOR_SIMULATE="C0E8")
    env["PYTHONPATH"] = str(prefix / "lib")
    out = run([sys.executable, os.path.join(EXAMPLES, "list_devices.py")], env, cwd=tmp_path)
    assert f"KORIX {prefix}/lib/libkorix.so: 1 module(s)" in out
    assert f"TALMOR {prefix}/lib/libtalmor.so: 1 card(s)" in out

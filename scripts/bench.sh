#!/usr/bin/env bash
# Builds the release preset, runs every benchmark program (build/release/bin/*_bench) and prints
# each benchmark's time per operation beside its baseline's, as a ratio.
#   scripts/bench.sh [BENCHMARK OPTIONS...]   e.g. --benchmark_filter=VendorRead
#
# Pairing: a benchmark named X is compared with the benchmark X_Baseline of the same program
# (X/64 with X_Baseline/64), the least work X itself demands, measured in the same run. The
# baseline's counter "goal" (state.counters["goal"] = 2.0) is the most X may take as a
# multiple of it. A missed goal is reported, not an error: the script fails only when the
# build or a benchmark program fails. Times are wall-clock per operation, the median of
# five repetitions unless the options say otherwise; the goal is judged on their ratio. The
# ratio of CPU times shows how much of it other load on the machine made; the last column
# gives the benchmark's own counters (such as buffers lost or reordered).
#
# Then the Python benchmark (bench/continuous_iterator.py: continuous acquisition through
# the norvex package's iterator, every block checked in numpy), printed beside the C
# pipeline's figure (ContinuousPipeline), both in USB 2.0 ceilings.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
programs=(build/release/bin/*_bench)
for program in "${programs[@]}"; do
  echo "running $(basename "$program")" >&2
  "$program" --benchmark_format=json "${args[@]}" >"$out/$(basename "$program").json"
done
echo "running continuous_iterator.py" >&2
PYTHONPATH=build/release/python /usr/bin/python3 bench/continuous_iterator.py "${args[@]}" \
  --json="$out/python.figure" >/dev/null

python3 - "$out"/*.json "$out/python.figure" <<'PY'
import json
import os
import sys

SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
SUFFIX = "_Baseline"


def read(path):
    """Benchmark name -> (wall-clock ns, CPU ns, the run's record); medians when repeated."""
    runs, medians = {}, {}
    text = open(path).read()
    if not text.strip():
        return {}  # a filter that matches none of this program's benchmarks
    for run in json.loads(text)["benchmarks"]:
        name = run.get("run_name", run["name"])
        scale = SCALE[run.get("time_unit", "ns")]
        figure = (run["real_time"] * scale, run["cpu_time"] * scale, run)
        if run.get("run_type") == "aggregate":
            if run.get("aggregate_name") == "median":
                medians[name] = figure
        else:
            runs.setdefault(name, figure)
    runs.update(medians)
    return runs


def baseline_of(name):
    base, slash, rest = name.partition("/")
    return base + SUFFIX + slash + rest


def is_baseline(name):
    return name.partition("/")[0].endswith(SUFFIX)


def time_text(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


# What Google Benchmark writes of every run; any other number is the benchmark's own counter.
STANDARD = {"family_index", "per_family_instance_index", "repetitions", "repetition_index",
            "threads", "iterations", "real_time", "cpu_time", "bytes_per_second",
            "items_per_second", "goal"}


def counters_text(run):
    return " ".join(f"{key}={value:.3g}" for key, value in run.items()
                    if key not in STANDARD and isinstance(value, (int, float))
                    and not isinstance(value, bool))


rows = [("program", "benchmark", "time/op", "baseline", "baseline time", "ratio", "goal",
         "cpu ratio", "counters")]
c_pipeline = None
for path in sys.argv[1:-1]:
    program = path.rsplit("/", 1)[-1].removesuffix(".json")
    figures = read(path)
    for name, (ns, cpu_ns, run) in figures.items():
        if is_baseline(name):
            continue
        row = [program, name, time_text(ns), "-", "-", "-", "-", "-", counters_text(run)]
        base = baseline_of(name)
        if base in figures:
            base_ns, base_cpu_ns, base_run = figures[base]
            ratio = ns / base_ns
            row[3:6] = [base, time_text(base_ns), f"{ratio:.2f}"]
            goal = base_run.get("goal")
            if goal is not None:
                row[6] = f"<= {float(goal)!r} " + ("met" if ratio <= goal else "MISSED")
            row[7] = f"{cpu_ns / base_cpu_ns:.2f}"
        rows.append(row)
        if name.partition("/")[0] == "ContinuousPipeline":
            c_pipeline = run.get("usb2_ceilings")
    for name in figures:
        if is_baseline(name) and name.replace(SUFFIX, "", 1) not in figures:
            rows.append([program, name, time_text(figures[name][0]), "(baseline of nothing)",
                         "-", "-", "-", "-", ""])

widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
for row in rows:
    print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())

if os.path.exists(sys.argv[-1]):  # the filter may have left the Python benchmark out
    figure = json.load(open(sys.argv[-1]))
    ceilings = figure["usb2_ceilings"]
    beside = "not run" if c_pipeline is None else f"{c_pipeline:.1f} USB 2.0 ceilings"
    print(f"\nPython {figure['name']}: {figure['bytes_per_second'] / 1e6:.0f} MB/s = "
          f"{ceilings:.1f} USB 2.0 ceilings (goal >= 20: {'met' if ceilings >= 20 else 'MISSED'}), "
          f"lost_or_reordered={figure['lost_or_reordered']}; "
          f"the C pipeline (ContinuousPipeline): {beside}")
PY

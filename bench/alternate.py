#!/usr/bin/env python3
"""Runs two builds of one Google Benchmark program in turns and prints the medians of their CPU times.

    bench/alternate.py BEFORE_BIN AFTER_BIN [--rounds N] [--cpu C] [-- benchmark arguments...]

Each round runs BEFORE then AFTER (the order swaps every round, so drift in the machine's speed falls on
both alike), pinned to one core (--cpu, default the last) at the highest priority the user may take. The
table gives per benchmark the median CPU time of each build and their ratio.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def run(binary, cpu, extra):
    cmd = ["taskset", "-c", str(cpu), binary, "--benchmark_format=json"] + extra
    if os.geteuid() == 0:
        cmd = ["nice", "-n", "-20"] + cmd
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        times[b["name"]] = b["cpu_time"] * UNITS[b["time_unit"]]
    return times


def show(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("before")
    p.add_argument("after")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    a = p.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    a.args = extra
    got = {"before": {}, "after": {}}
    for r in range(a.rounds):
        order = ("before", "after") if r % 2 == 0 else ("after", "before")
        for which in order:
            for name, t in run(getattr(a, which), a.cpu, a.args).items():
                got[which].setdefault(name, []).append(t)
        print(f"round {r + 1} of {a.rounds} done", file=sys.stderr)
    print("| benchmark | before | after | after / before |")
    print("|---|---|---|---|")
    for name in got["after"]:
        if name not in got["before"]:
            continue
        b, f = statistics.median(got["before"][name]), statistics.median(got["after"][name])
        print(f"| `{name}` | {show(b)} | {show(f)} | {f / b:.2f} |")


if __name__ == "__main__":
    main()

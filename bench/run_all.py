"""Runs every bench/bench_*.py in turn, each in its own interpreter, then
prints one table of all their results: workload, figure, ceiling, figure as a
percentage of the ceiling, target and verdict (see report.py), with the
machine's load average before and after, since figures from a busy machine
are noisy.

Run: python bench/run_all.py [--smoke]
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import report


def load() -> str:
    return ", ".join(f"{x:.2f}" for x in os.getloadavg())


def main() -> int:
    args = report.parser(__doc__).parse_args()
    failed = []
    started = load()
    with tempfile.TemporaryDirectory(prefix="trevani-bench-") as directory:
        results_file = Path(directory) / "results.jsonl"
        env = dict(os.environ, **{report.RESULTS_ENV: str(results_file)})
        for script in sorted(Path(__file__).resolve().parent.glob("bench_*.py")):
            print(f"== {script.name}", flush=True)
            command = [sys.executable, str(script)] + (["--smoke"] if args.smoke else [])
            if subprocess.run(command, env=env).returncode != 0:
                failed.append(script.name)
            print(flush=True)
        lines = results_file.read_text(encoding="utf-8").splitlines() if results_file.exists() else []
    records = [json.loads(text) for text in lines]
    print(f"== all results (load average {started} before, {load()} after"
          + (", smoke sizes: the figures mean nothing" if args.smoke else "") + ")")
    report.header()
    for record in records:
        record["workload"] = f"{record['bench'].removeprefix('bench_')}: {record['workload']}"
        print(report.line(record), flush=True)
    if failed:
        print("failed:", ", ".join(failed), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

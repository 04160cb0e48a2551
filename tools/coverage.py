"""Line coverage of the frame (src/frame) from the gcov data of one or more
build directories: a line counts as run when any object file that compiled it
ran it (the frame is linked into every module, so each file has many copies).

    python tools/coverage.py BUILD_DIR... [--missing]

prints one line per frame file, then "frame line coverage: NN.N%".
With --missing, each file's line is followed by the numbers of its lines
that never ran.
"""

import json
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FRAME = "src/frame/"


def line_counts(build_dirs):
    """{source path: {line number: count}} over every .gcda file found."""
    counts = defaultdict(lambda: defaultdict(int))
    for build_dir in build_dirs:
        for data in sorted(Path(build_dir).rglob("*.gcda")):
            out = subprocess.run(
                ["gcov", "--json-format", "--stdout", "--object-directory", str(data.parent),
                 str(data)],
                capture_output=True, text=True, cwd=ROOT, check=True).stdout
            for chunk in out.splitlines():
                if not chunk.strip():
                    continue
                for source in json.loads(chunk)["files"]:
                    path = source["file"]
                    if path.startswith(str(ROOT) + "/"):
                        path = path[len(str(ROOT)) + 1:]
                    if not path.startswith(FRAME):
                        continue
                    for line in source["lines"]:
                        counts[path][line["line_number"]] += line["count"]
    return counts


def main(argv):
    missing = "--missing" in argv
    build_dirs = [arg for arg in argv if not arg.startswith("--")]
    counts = line_counts(build_dirs)
    if not counts:
        sys.exit("no gcov data for src/frame: build with TREVANI_COVERAGE=ON and run the tests")
    total = run = 0
    for path in sorted(counts):
        lines = counts[path]
        covered = sum(1 for count in lines.values() if count > 0)
        total += len(lines)
        run += covered
        print(f"{path:<28} {covered:>4}/{len(lines):<4} {100.0 * covered / len(lines):5.1f}%")
        if missing:
            never = sorted(number for number, count in lines.items() if count == 0)
            if never:
                print("    never run:", ", ".join(map(str, never)))
    print(f"frame line coverage: {100.0 * run / total:.1f}%")


if __name__ == "__main__":
    main(sys.argv[1:])

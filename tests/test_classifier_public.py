"""The classifier on DEGIRO texts found in public repositories other than
the ones the description table was written from (tests/public_texts/).

Each text is classified in each shape its row had, with a change of its
sign. A text must get its kind; a wrong kind (misfiled) is worse than OTHER
and must never happen. Run this file with python to print the figures.
"""

import csv
import pathlib
import sys

import pytest

from trevani.history import Kind, classify

FOLDER = pathlib.Path(__file__).resolve().parent / "public_texts"
_ROW = {"productId": 4586985}
_ORDER = {"orderId": "1a2b3c4d-0000-4000-8000-000000000002"}
_RATE = {"exchangeRate": 1.0834}


def _structure(shape, sign):
    structure = {}
    if shape[0] == "P":
        structure.update(_ROW)
    if shape[1] == "O":
        structure.update(_ORDER)
    if shape[2:] == "FX":
        structure.update(_RATE)
    structure["change"] = None if sign == "none" else {"+": 12.5, "-": -12.5, "0": 0.0}[sign]
    return structure


def public_texts():
    """(language, text, kind, structure, source) for every shape of every row."""
    found = []
    for path in sorted(FOLDER.glob("*.tsv")):
        with open(path, encoding="utf-8", newline="") as handle:
            for row in csv.DictReader(handle, delimiter="\t", quoting=csv.QUOTE_NONE):
                for shape in row["shape"].split(","):
                    found.append((row["language"], row["text"], Kind(row["kind"]),
                                  _structure(shape.strip(), row["sign"].strip()), row["source"]))
    return found


CASES = public_texts()


def figures(cases):
    """Per language: [right, misfiled, other]; and the cases not right."""
    table: dict[str, list[int]] = {}
    wrong = []
    for language, text, kind, structure, source in cases:
        got = classify({"description": text, **structure})
        counts = table.setdefault(language, [0, 0, 0])
        if got is kind:
            counts[0] += 1
        else:
            counts[1 if got is not Kind.OTHER else 2] += 1
            wrong.append((language, text, structure, kind, got, source))
    return table, wrong


@pytest.mark.skipif(not CASES, reason="no public texts collected")
@pytest.mark.parametrize("language, text, kind, structure, source", CASES,
                         ids=[f"{c[0]}-{n}" for n, c in enumerate(CASES)])
def test_public_text_gets_its_kind(language, text, kind, structure, source):
    assert classify({"description": text, **structure}) is kind


def main() -> None:
    table, wrong = figures(CASES)
    for language, (right, misfiled, other) in sorted(table.items()):
        total = right + misfiled + other
        print(f"{language:4} {right:4}/{total:4} right ({100 * right / total:5.1f} %)  "
              f"{misfiled} misfiled  {other} other")
    right = sum(c[0] for c in table.values())
    misfiled = sum(c[1] for c in table.values())
    total = sum(sum(c) for c in table.values())
    if total:
        print(f"all  {right}/{total} right ({100 * right / total:.1f} %), {misfiled} misfiled")
    for language, text, structure, kind, got, source in wrong:
        print(f"  {language} {kind.name} -> {got.name}: {text!r} {structure} ({source})")


if __name__ == "__main__":
    sys.exit(main())

"""Where DEGIRO's own data sits for the tests: ../shared/realdata beside the project.

Present in CI and in development, absent in a user's clone: the tests that
read it skip when it is missing. Nothing in it is copied into the project.
"""

import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent / "shared" / "realdata"
STATEMENTS = ROOT / "statements"
TEXTS = ROOT / "texts.tsv"

needs_realdata = pytest.mark.skipif(not ROOT.is_dir(), reason="../shared/realdata is absent")


def statement_files(pattern="*.csv"):
    """The real statements, sorted; empty when the folder is absent."""
    return sorted(STATEMENTS.glob(pattern)) if STATEMENTS.is_dir() else []


def text_rows():
    """The rows of texts.tsv that are texts DEGIRO wrote (a converter's
    patterns left out), as dicts by column; empty when the file is absent."""
    if not TEXTS.is_file():
        return []
    import csv

    with open(TEXTS, encoding="utf-8", newline="") as handle:
        return [row for row in csv.DictReader(handle, delimiter="\t")
                if "template, not a literal row" not in row["notes"]]


def structure_of(shape):
    """The fields of a DEGIRO row that one of texts.tsv's shapes stands for:
    P a product, O an order id, FX a rate."""
    structure = {}
    if shape[0] == "P":
        structure["productId"] = 4586985
    if shape[1] == "O":
        structure["orderId"] = "1a2b3c4d-0000-4000-8000-000000000001"
    if shape[2:] == "FX":
        structure["exchangeRate"] = 1.0834
    return structure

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

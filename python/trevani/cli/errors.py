"""What the command says on stderr besides its prompts: one-line failures
and warnings, each led by the program's name."""

from __future__ import annotations

import contextlib
import sys
import warnings
from collections.abc import Iterator

from trevani.cli.safe_text import visible

PROGRAM = "trevani"


class CommandError(Exception):
    """A failure reported in one line on stderr, with exit status 1."""


def warn(message: str) -> None:
    """One line on stderr; what DEGIRO wrote into it (a product name, an
    error text) shows no control or bidirectional character."""
    print(f"{PROGRAM}: {visible(message)}", file=sys.stderr, flush=True)


@contextlib.contextmanager
def warnings_as_lines() -> Iterator[None]:
    """The Python warnings raised while the block runs (what an export or
    the gains could not check), each as one "warning: ..." line on stderr
    once the block has run, also where it failed."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            yield
        finally:
            for warning in caught:
                warn(f"warning: {warning.message}")

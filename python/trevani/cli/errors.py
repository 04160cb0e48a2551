"""What the command says on stderr besides its prompts: one-line failures
and warnings, each led by the program's name."""

from __future__ import annotations

import sys

from trevani.cli.safe_text import visible

PROGRAM = "trevani"


class CommandError(Exception):
    """A failure reported in one line on stderr, with exit status 1."""


def warn(message: str) -> None:
    """One line on stderr; what DEGIRO wrote into it (a product name, an
    error text) shows no control or bidirectional character."""
    print(f"{PROGRAM}: {visible(message)}", file=sys.stderr, flush=True)

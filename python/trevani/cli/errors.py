"""What the command says on stderr besides its prompts: one-line failures
and warnings, each led by the program's name."""

from __future__ import annotations

import sys

PROGRAM = "trevani"


class CommandError(Exception):
    """A failure reported in one line on stderr, with exit status 1."""


def warn(message: str) -> None:
    print(f"{PROGRAM}: {message}", file=sys.stderr, flush=True)

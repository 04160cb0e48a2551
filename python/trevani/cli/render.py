"""What the subcommands share to render their data: cells, aligned
columns, CSV text, and writing the result to stdout or --output."""

from __future__ import annotations

import csv
import io
import os
import stat
import sys
import tempfile
import unicodedata
from collections.abc import Iterable, Sequence
from typing import Any

from trevani.cli.atomic import target_of, write_atomically
from trevani.cli.errors import CommandError
from trevani.cli.safe_text import spreadsheet_cell, visible


def display_width(text: str) -> int:
    """Columns text takes on a terminal: wide East Asian characters take two,
    combining marks none."""
    width = 0
    for char in text:
        if unicodedata.combining(char) or unicodedata.category(char) in ("Mn", "Me", "Cf"):
            continue
        width += 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1
    return width


def pad(text: str, width: int, right: bool) -> str:
    fill = " " * (width - display_width(text))
    return fill + text if right else text + fill


def cell(value: Any) -> str:
    """A value as a table shows it: '-' for none, a whole float without '.0'."""
    if value is None:
        return "-"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def amount(value: float | None) -> str:
    """Money with two decimals, '-' for none."""
    return "-" if value is None else f"{value:.2f}"


def aligned(rows: Sequence[Sequence[str]], right: Sequence[bool]) -> str:
    """rows[0] as the header, underlined, then the others, in columns two
    spaces apart; right[i] tells whether column i is right-aligned."""
    rows = [[visible(text) for text in row] for row in rows]
    widths = [max(display_width(row[i]) for row in rows) for i in range(len(right))]
    lines = []
    for number, row in enumerate(rows):
        cells = [
            pad(text, width, flush_right)
            for text, width, flush_right in zip(row, widths, right, strict=True)
        ]
        lines.append("  ".join(cells).rstrip())
        if number == 0:
            lines.append("  ".join("-" * width for width in widths))
    return "\n".join(lines) + "\n"


def csv_text(header: Sequence[str], rows: Iterable[Sequence[Any]]) -> str:
    """A header row, then the rows; None becomes an empty field. No text
    cell runs as a formula in a spreadsheet or shows a control character."""
    buffer = io.StringIO()
    writer = csv.writer(buffer)
    writer.writerow(header)
    for row in rows:
        writer.writerow([spreadsheet_cell(value) for value in row])
    return buffer.getvalue()


# The --output that means standard output.
STANDARD_OUTPUT = "-"


def write_output(rendered: str, path: str | None) -> None:
    """rendered on standard output (no path, or "-"), or as the whole new
    content of the file at path: written beside it and renamed over it, so
    the old file stays as it was when the write fails or is interrupted."""
    if path is None or path == STANDARD_OUTPUT:
        sys.stdout.write(rendered)
        sys.stdout.flush()
        return
    try:
        write_atomically(path, rendered.encode("utf-8"))
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror}") from None


def check_output_writable(path: str | None) -> None:
    """Raises the CommandError that writing to path would give, without
    changing what is there. Links are followed to the file that would be
    written: an existing file must open for writing (it is not truncated),
    and its folder must take a new file, as the write makes one there and
    renames it over the old one."""
    if path is None or path == STANDARD_OUTPUT:
        return
    target = target_of(path)
    try:
        try:
            info = os.stat(target)
        except FileNotFoundError:
            info = None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(21, "Is a directory")
        if info is not None and not stat.S_ISREG(info.st_mode):
            if not os.access(target, os.W_OK):
                # A pipe or a device: opening it could wait for a reader.
                raise PermissionError(13, "Permission denied")
            return  # written in place
        if info is not None:
            os.close(os.open(target, os.O_WRONLY | os.O_CLOEXEC))
        descriptor, probe = tempfile.mkstemp(prefix=".trevani-probe-", dir=os.path.dirname(target))
        os.close(descriptor)
        os.unlink(probe)
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror}") from None

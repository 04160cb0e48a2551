"""What the subcommands share to render their data: cells, aligned
columns fitted to the terminal's width, CSV text, and writing the result
to stdout or --output.

A table is fitted from cell text that is already made (and escaped, where
escaping applies), so that what is measured is what is printed."""

from __future__ import annotations

import csv
import io
import os
import shutil
import stat
import sys
import tempfile
import unicodedata
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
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
    return _laid_out(rows, [max(display_width(row[i]) for row in rows) for i in range(len(right))],
                     right, "  ")


def _laid_out(
    rows: Sequence[Sequence[str]], widths: Sequence[int], right: Sequence[bool], gap: str
) -> str:
    lines = []
    for number, row in enumerate(rows):
        cells = [
            pad(text, width, flush_right)
            for text, width, flush_right in zip(row, widths, right, strict=True)
        ]
        lines.append(gap.join(cells).rstrip())
        if number == 0:
            lines.append(gap.join("-" * width for width in widths))
    return "\n".join(lines) + "\n"


# -- fitting a table to the terminal ---------------------------------------------

# Columns a table takes where the width is not known (not a terminal).
DEFAULT_WIDTH = 80
ELLIPSIS = "\N{HORIZONTAL ELLIPSIS}"

# The order in which columns give way: names and descriptions first, then
# short texts (symbols, kinds, exchanges); 0 for a column never cut
# (numbers, dates, codes).
NEVER, FIRST, THEN = 0, 1, 2


@dataclass(frozen=True)
class Column:
    """A column of a table: its title, its alignment (numbers right), the
    order in which it gives way (NEVER, FIRST, THEN), the shorter title it
    takes when the table is too wide, and the narrowest it is cut to."""

    title: str
    right: bool = False
    gives_way: int = NEVER
    short: str | None = None
    least: int = 6


def terminal_width() -> int:
    """The terminal's width (COLUMNS when set); DEFAULT_WIDTH when stdout
    is not a terminal."""
    return shutil.get_terminal_size((DEFAULT_WIDTH, 24)).columns


def shortened(text: str, width: int, ellipsis: str = ELLIPSIS) -> str:
    """text cut to width columns, its end replaced by the ellipsis; as it
    is when it fits."""
    if display_width(text) <= width:
        return text
    room = width - display_width(ellipsis)
    kept = []
    for char in text:
        room -= display_width(char)
        if room < 0:
            break
        kept.append(char)
    return "".join(kept).rstrip() + ellipsis


def _ellipsis() -> str:
    """The ellipsis character where stdout can write it, else three dots."""
    encoding = getattr(sys.stdout, "encoding", None) or "utf-8"
    try:
        ELLIPSIS.encode(encoding)
    except (UnicodeEncodeError, LookupError):
        return "..."
    return ELLIPSIS


def fitted_widths(
    rows: Sequence[Sequence[str]], columns: Sequence[Column], width: int, gap: int = 2
) -> tuple[list[int], bool]:
    """The widths of the columns so that the rows take at most width
    columns, the text columns cut in the order they give way, each to no
    less than its least width; and whether that was enough."""
    widths = [max((display_width(row[i]) for row in rows), default=0) for i in range(len(columns))]
    spare = width - sum(widths) - gap * (len(columns) - 1)
    for level in (FIRST, THEN):
        while spare < 0:
            cut = [
                i for i, column in enumerate(columns)
                if column.gives_way == level and widths[i] > column.least
            ]
            if not cut:
                break
            widest = max(cut, key=lambda i: widths[i])
            widths[widest] -= 1
            spare += 1
    return widths, spare >= 0


def table(
    columns: Sequence[Column], rows: Sequence[Sequence[str]], width: int | None = None
) -> str:
    """The titles, underlined, then the rows, in aligned columns that take
    at most width columns of the terminal (every cell in full for None).

    Where the whole does not fit, the titles take their short forms, then
    the text columns are cut with an ellipsis (names and descriptions
    first), then the columns are set one space apart. A number is never
    cut: a table whose numbers alone are too wide stays wider.
    """
    right = [column.right for column in columns]
    rows = [[visible(text) for text in row] for row in rows]  # escapes are measured as shown
    full = [[column.title for column in columns], *rows]
    if width is None:
        return aligned(full, right)
    _, fits = fitted_widths(full, [Column(c.title, c.right) for c in columns], width)
    if fits:
        return aligned(full, right)
    lines = [[column.short or column.title for column in columns], *rows]
    for gap in (2, 1):
        widths, fits = fitted_widths(lines, columns, width, gap)
        if fits:
            break
    mark = _ellipsis()
    cut = [
        [shortened(text, widths[i], mark) if columns[i].gives_way else text
         for i, text in enumerate(row)]
        for row in lines
    ]
    return _laid_out(cut, widths, right, " " * gap)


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

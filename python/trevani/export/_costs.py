"""The transaction taxes DEGIRO books under a trade's order id, known by
their descriptions (``transaction_taxes.tsv``, read once): costs of the
trade, beside the order's fee."""

from __future__ import annotations

import csv
import functools
from importlib import resources

__all__ = ["is_transaction_tax", "transaction_tax_texts"]


@functools.cache
def transaction_tax_texts() -> frozenset[str]:
    """The descriptions of transaction taxes, case-folded."""
    text = resources.files(__package__).joinpath("transaction_taxes.tsv").read_text("utf-8")
    rows = csv.DictReader((line for line in text.splitlines() if not line.startswith("#")), delimiter="\t")
    return frozenset(row["text"].casefold() for row in rows)


def is_transaction_tax(description: str | None) -> bool:
    if not description:
        return False
    folded = description.casefold()
    return any(folded.startswith(text) for text in transaction_tax_texts())

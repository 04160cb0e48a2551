"""The classifier on real texts its table was not written from.

The description table was written from the texts of ../shared/realdata/
texts.tsv, so that classifying those same texts measures what it learnt,
not what it does on texts it has never seen. Here each group of texts is
held out in turn, the groups being the public source a text was found in
(one user's statements, one converter's test files) or the language of its
statement, and classified with every table row that only that group's texts
use taken out: the texts are then new to the table, as another user's
statements are.

A row is "used" by a text where the table with that row alone classifies
the text otherwise than the table without any row: rows that other groups'
texts use stay, since the table would have them without the held-out group.

Misfiled (a wrong kind, worse than OTHER) must be none; the share right is
printed (pytest -s) and held to a floor it reaches.
"""

import collections

import pytest

from realdata import needs_realdata, structure_of, text_rows
from trevani.history import Kind, classify
from trevani.history import classifier


def real_texts():
    """(language, text, kind, source repository, structures) of texts.tsv."""
    found = []
    for row in text_rows():
        # Each shape it was seen in, with the row's change as it was seen:
        # none at all, or one of its sign.
        change = None if "no change" in row["role"] else {"+": 1.0, "-": -1.0}.get(row["sign"][0], 0.0)
        structures = [{**structure_of(shape), "change": change} for shape in row["shape"].split(",")]
        repository = row["source"].split(":")[0].split("@")[0]
        found.append((row["language"], row["text"], Kind(row["kind"]), repository, structures))
    return found


def rows_used(texts):
    """For each table row, the indexes of the texts it decides."""
    empty = classifier._Index(())
    bare = [empty.kind(classifier._repair(text)) for _, text, _, _, _ in texts]
    used = []
    for row in classifier.patterns():
        alone = classifier._Index((row,))
        used.append({
            number for number, (_, text, _, _, _) in enumerate(texts)
            if alone.kind(classifier._repair(text)) != bare[number]
        })
    return used


def held_out(monkeypatch, texts, group_of):
    """Per group: (right, misfiled, total, rows taken out, misfiled cases)."""
    used = rows_used(texts)
    groups = collections.defaultdict(set)
    for number, text in enumerate(texts):
        groups[group_of(text)].add(number)
    figures = {}
    for group, members in sorted(groups.items()):
        kept = [row for row, uses in zip(classifier.patterns(), used) if not uses or not uses <= members]
        index = classifier._Index(kept)
        monkeypatch.setattr(classifier, "_index", lambda index=index: index)
        monkeypatch.setattr(classifier, "_KIND_OF_TEXT", {})
        right = misfiled = total = 0
        wrong = []
        for number in sorted(members):
            _, text, kind, _, structures = texts[number]
            for structure in structures:
                got = classify({"description": text, **structure})
                total += 1
                if got is kind:
                    right += 1
                elif got is not Kind.OTHER:
                    misfiled += 1
                    wrong.append((text, structure, kind, got))
        figures[group] = (right, misfiled, total, len(classifier.patterns()) - len(kept), wrong)
    monkeypatch.undo()
    return figures


@needs_realdata
@pytest.mark.parametrize("grouping, group_of, floor", [
    ("source", lambda text: text[3], 0.78),
    ("language", lambda text: text[0], 0.78),
])
def test_texts_held_out_of_the_table_are_never_misfiled(monkeypatch, grouping, group_of, floor):
    texts = real_texts()
    figures = held_out(monkeypatch, texts, group_of)
    print(f"\nheld out by {grouping}:")
    for group, (right, misfiled, total, removed, _) in figures.items():
        print(f"  {group:48} {removed:3} rows out  {right:3}/{total:3} right "
              f"({100 * right / total:5.1f} %)  {misfiled} misfiled")
    right = sum(f[0] for f in figures.values())
    total = sum(f[2] for f in figures.values())
    misfiled = [case for f in figures.values() for case in f[4]]
    print(f"  all: {right} of {total} right ({100 * right / total:.1f} %), {len(misfiled)} misfiled")
    assert len(figures) > 8
    assert sum(f[3] for f in figures.values()) > 100  # the groups did take rows out
    assert misfiled == []
    assert right / total >= floor
    # with the whole table the same texts are all right: the held-out figure
    # is lower because rows were taken out, not because the texts are odd
    assert all(classify({"description": t, **s}) is k for _, t, k, _, ss in texts for s in ss)

"""The indented JSON of the exports is what json.dumps(indent=2,
ensure_ascii=False) writes, byte for byte, and refuses what it refuses: the
expected text is the standard library's."""

import enum
import json
import math
from decimal import Decimal

import pytest

from test_tracker_exports import sample_history

from trevani import export
from trevani.export._json import indented


class Ticker(str):
    pass


class Amount(float):
    pass


class Side(enum.IntEnum):
    BUY = 1


class Row(dict):
    pass


DOCUMENTS = [
    pytest.param({}, id="empty-dict"),
    pytest.param([], id="empty-list"),
    pytest.param({"a": {}, "b": [], "c": [{}], "d": {"e": []}}, id="empty-inside"),
    pytest.param({"accounts": [{"balances": [{"date": "2026-01-01", "value": 1.5}], "id": "x"}],
                  "activities": [{"fee": 0, "quantity": 2.0, "comment": None, "flag": True}]}, id="ghostfolio-shape"),
    pytest.param([[[[1]]], [[]], [{"x": [()]}]], id="deep-and-tuples"),
    pytest.param({"text": "tab\t nl\n quote\" back\\ nul\x00 é € 😀 \u2028"}, id="escapes-and-unicode"),
    pytest.param([math.nan, math.inf, -math.inf, -0.0, 1e-7, 1e22, 10 ** 30, 0.1 + 0.2], id="numbers"),
    pytest.param({1: "int", 2.5: "float", False: "bool", None: "none", "s": "str"}, id="keys-json-converts"),
    pytest.param([Ticker("AAPL"), Amount(0.1), Side.BUY, {"k": Amount(2.5)}, {Ticker("t"): Side.BUY}],
                 id="subclasses"),
    pytest.param("alone", id="a-string"),
    pytest.param(None, id="null"),
    # Lists of flat dicts (the activities) go to the C encoder in one call.
    pytest.param([{"a": 1, "b": "x"}, {"c": None, "d": True, "e": math.nan}, {"f": -0.0}], id="flat-dicts"),
    pytest.param({"activities": [{"comment": "},\n      {", "x": 1}, {"y": "}, {", "z": "}]"},
                                 {"w": "\\n},\n    {\n"}]}, id="separators-inside-strings"),
    pytest.param([{"a": 1}, {}], id="an-empty-dict-among-them"),
    pytest.param([{"a": 1}, {"b": {}}, {"c": [2]}], id="a-nested-value-among-them"),
    pytest.param(({"a": 1}, {"b": 2}), id="a-tuple-of-them"),
    pytest.param([Row(a=1), {"b": 2}], id="a-dict-subclass-among-them"),
    pytest.param([{1: "int", None: 2}, {False: 3, 2.5: 4}], id="keys-json-converts-in-them"),
    pytest.param([[{"deep": "x"}], {"level": [{"n": 1}, {"n": 2}]}], id="deeper-levels"),
]


@pytest.mark.parametrize("document", DOCUMENTS)
def test_the_text_is_json_dumps_own(document):
    assert indented(document) == json.dumps(document, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("document", [
    pytest.param({"amount": Decimal("1.5")}, id="decimal-value"),
    pytest.param([[{"deep": object()}]], id="object-deep"),
    pytest.param({(1, 2): "tuple key"}, id="tuple-key"),
    pytest.param([{"a": 1}, {"amount": Decimal("1.5")}], id="decimal-in-flat-dicts"),
    pytest.param([{"a": 1}, {(1, 2): "tuple key"}], id="tuple-key-in-flat-dicts"),
])
def test_what_json_refuses_is_refused_alike(document):
    with pytest.raises(TypeError) as theirs:
        json.dumps(document, indent=2, ensure_ascii=False)
    with pytest.raises(TypeError) as ours:
        indented(document)
    assert str(ours.value) == str(theirs.value)


def test_the_ghostfolio_documents_are_json_dumps_own():
    for document in export.ghostfolio_documents(sample_history(), chunk=4):
        assert indented(document) == json.dumps(document, indent=2, ensure_ascii=False)

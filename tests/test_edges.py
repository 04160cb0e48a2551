"""Behaviours at the edges of the module bodies and of the companion modules:
the two fallbacks of the import statements, the reciprocal iterator after
its end, the market-suffix table and the enumeration texts.

The import cases change sys.modules before a module's first import, so each
runs in a fresh interpreter.
"""

import enum

import pytest

from trevani.brokers import Brokers
from trevani.utils import BaseEnum, get_exchange_mic_to_suffix_dict

from common import run_isolated

PB_HANDLER = "degiro_connector.core.helpers.pb_handler"


# ---- import M.N.O as X ------------------------------------------------------------------

@pytest.mark.parametrize("initializing, reachable, expected", [
    # The sys.modules entry is taken as it is while its module is not initialising.
    (False, True, "entry"),
    (None, True, "entry"),
    # Still initialising: the submodule is reached through the package instead.
    (True, True, "package"),
    # ... and when the package does not have it: ModuleNotFoundError with the dotted name.
    (True, False, f"ModuleNotFoundError: No module named '{PB_HANDLER}'"),
])
def test_import_as_takes_the_entry_unless_it_is_initialising(initializing, reachable, expected,
                                                             tmp_path):
    result = run_isolated(f"""
        import json, sys, types, traceback
        import {PB_HANDLER} as real
        entry = types.ModuleType("{PB_HANDLER}")
        if {initializing!r} is not None:
            entry.__spec__ = types.SimpleNamespace(_initializing={initializing!r})
        sys.modules["{PB_HANDLER}"] = entry
        if not {reachable!r}:
            del sys.modules["degiro_connector.core.helpers"].pb_handler
        try:
            import trevani.orlamo as orlamo
        except Exception as error:
            names = [f.name for f in traceback.extract_tb(error.__traceback__)]
            print(json.dumps([f"{{type(error).__name__}}: {{error}}", names[-1],
                              "trevani.orlamo" in sys.modules]))
        else:
            bound = orlamo.pb_handler
            print(json.dumps(["entry" if bound is entry else "package" if bound is real else "?"]))
    """, tmp_path)
    assert result[0] == expected
    if expected.startswith("ModuleNotFoundError"):
        # The load fails with the module's init entry and leaves nothing registered.
        assert result[1:] == ["init trevani.orlamo", False]


# ---- from M import A ----------------------------------------------------------------------

@pytest.mark.parametrize("attribute, entry, expected", [
    (True, False, "attribute"),
    (True, True, "attribute"),
    # Not an attribute of the module: the sys.modules entry "M.A" is bound.
    (False, True, "entry"),
    (False, False, "ImportError: cannot import name get_exchange_mic_to_suffix_dict"),
])
def test_from_import_falls_back_to_the_submodule_entry(attribute, entry, expected, tmp_path):
    result = run_isolated(f"""
        import json, sys
        import trevani.utils as utils
        name = "get_exchange_mic_to_suffix_dict"
        original = getattr(utils, name)
        def stand_in():
            return {{}}
        if {entry!r}:
            sys.modules["trevani.utils." + name] = stand_in
        if not {attribute!r}:
            delattr(utils, name)
        try:
            import trevani.orlamo as orlamo
        except ImportError as error:
            print(json.dumps([f"{{type(error).__name__}}: {{error}}", "trevani.orlamo" in sys.modules]))
        else:
            bound = orlamo.get_exchange_mic_to_suffix_dict
            print(json.dumps(["attribute" if bound is original else
                              "entry" if bound is stand_in else "?"]))
    """, tmp_path)
    assert result[0] == expected
    if expected.startswith("ImportError"):
        assert result[1] is False


# ---- the reciprocal iterator --------------------------------------------------------------

@pytest.mark.parametrize("module", ["trevani.compiled", "twin.compiled"])
def test_reciprocals_stay_exhausted_after_the_end(module, tmp_path):
    """A sum that, after the iterator ended, grows the list and asks again:
    the iterator stays finished (as a generator over a list would)."""
    tests = str(__import__("pathlib").Path(__file__).resolve().parent)
    result = run_isolated(f"""
        import builtins, json, sys
        sys.path.insert(0, {tests!r})
        seen = []
        def replaced_sum(values, start=0):
            total = start
            for value in values:
                total += value
            nums.append(8.0)
            for value in values:
                seen.append(value)
            seen.append(next(values, "finished"))
            return total
        builtins.sum = replaced_sum
        from {module} import harmonic_mean
        nums = [1.0, 2.0, 4.0]
        mean = harmonic_mean(nums)
        print(json.dumps([mean, seen, len(nums)]))
    """, tmp_path)
    assert result == [3 / 1.75, ["finished"], 4]


# ---- the companion modules ---------------------------------------------------------------

@pytest.mark.parametrize("mic, suffix", [
    ("XPAR", "PA"), ("XAMS", "AS"), ("XETR", "DE"), ("XLON", "L"), ("XMIL", "MI"),
    ("XSWX", "SW"), ("XTSE", "TO"), ("XASX", "AX"),
    # Markets whose tickers carry no suffix.
    ("XGAT", ""), ("XNYS", ""), ("XNAS", ""),
    # Unknown MICs, including case variants and blanks.
    ("ZZZZ", None), ("xpar", None), ("", None), (None, None),
])
def test_mic_table(mic, suffix):
    assert get_exchange_mic_to_suffix_dict().get(mic) == suffix


def test_mic_table_is_shared_and_read_only():
    table = get_exchange_mic_to_suffix_dict()
    assert get_exchange_mic_to_suffix_dict() is table
    with pytest.raises(TypeError):
        table["XPAR"] = "XX"
    with pytest.raises(TypeError):
        table["NEW1"] = "N"
    with pytest.raises(TypeError):
        del table["XPAR"]
    assert table["XPAR"] == "PA" and "NEW1" not in table
    assert all(type(key) is str and type(value) is str for key, value in table.items())


@pytest.mark.parametrize("member, text", [
    (Brokers.DEGIRO, "DEGIRO"),
    (__import__("trevani.broker").broker.AuthenticationMethods.USERNAME_PASSWORD,
     "username and password"),
    (__import__("trevani.broker").broker.AuthenticationMethods.EMAIL_PASSWORD,
     "email and password"),
])
def test_enumeration_members_show_their_text(member, text):
    assert isinstance(member, BaseEnum) and isinstance(member, enum.Enum)
    assert str(member) == format(member) == f"{member}" == text
    assert format(member, ">25") == format(text, ">25")
    assert member == text and member.value == text
    assert f"Unsupported broker: {member}" == "Unsupported broker: " + text

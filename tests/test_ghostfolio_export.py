"""trevani.export's Ghostfolio documents, judged by a replay of Ghostfolio's
import validation and duplicate detection (tracker_rules.py, each rule with
Ghostfolio's file and line)."""

import dataclasses
import datetime as dt
import json
import uuid
from collections import defaultdict
from decimal import Decimal

import pytest
import tracker_rules as rules
from test_pp_export import HISTORIES, SPLIT_HISTORIES, nonzero, sample, shapes, splits, statement
from test_tracker_exports import APPLE, at, movement, sample_history, trade

from trevani import export
from trevani.history import CashMovement, History, Kind


def holdings(document):
    shares = defaultdict(Decimal)
    for a in document["activities"]:
        if a["type"] in ("BUY", "SELL"):
            shares[a["symbol"]] += Decimal(repr(a["quantity"])) * (1 if a["type"] == "BUY" else -1)
    return nonzero(shares)


def latest_balances(document):
    return {account["currency"]: Decimal(repr(account["balances"][-1]["value"]))
            for account in document["accounts"] if account["balances"]}


@pytest.mark.parametrize("make", HISTORIES)
def test_ghostfolio_takes_the_file_whole_with_degiro_holdings_and_cash(make):
    history, positions, cash = make()
    [document] = export.ghostfolio_documents(history)
    assert rules.ghostfolio_refusals(document) == []
    assert rules.gf_accounted(document)
    # The products' symbols are their ISINs (Ghostfolio resolves them): BUY - SELL is what DEGIRO holds.
    assert holdings(document) == nonzero(positions)
    # Cash reaches Ghostfolio only as the accounts' balances (import.service.ts:922).
    assert nonzero(latest_balances(document)) == nonzero(cash)
    assert all(account["platformId"] is None for account in document["accounts"])


@pytest.mark.parametrize("make, since, until", [
    (sample, dt.date(2021, 6, 1), dt.date(2022, 3, 31)),
    # Ending before the split, the trades are split-adjusted all the same.
    (sample, dt.date(2021, 1, 1), dt.date(2021, 8, 31)),
    (shapes, dt.date(2026, 2, 2), dt.date(2026, 3, 20)),
    (statement, dt.date(2026, 3, 1), None),
])
def test_an_export_of_another_range_is_all_duplicates(make, since, until):
    history = make()[0]
    [whole] = export.ghostfolio_documents(history)
    [later] = export.ghostfolio_documents(history, since=since, until=until)
    assert later["activities"] and rules.ghostfolio_refusals(later) == []
    assert len(later["activities"]) < len(whole["activities"])
    assert rules.gf_new_activities(whole["activities"], later) == []
    # And the range's accounts are the same accounts: re-imported, they are skipped.
    assert {a["id"] for a in later["accounts"]} <= {a["id"] for a in whole["accounts"]}


def test_the_balances_of_a_range_are_degiro_cash_then():
    history, _, cash = statement()
    [later] = export.ghostfolio_documents(history, since=dt.date(2026, 3, 1))
    # en-1: DEGIRO's balance ends at 157.80 EUR; on 2026-03-01 it stood at 151.55 (en-1-account.csv:48).
    eur = next(a for a in later["accounts"] if a["currency"] == "EUR")["balances"]
    assert (eur[0], eur[-1]["value"]) == ({"date": "2026-03-01T00:00:00.000Z", "value": 151.55}, 157.8)
    assert nonzero(latest_balances(later)) == nonzero(cash)


def test_only_what_is_new_is_new_on_a_later_import():
    history = shapes()[0]
    new = CashMovement(id=900, date=at(2026, 4, 20, 9), value_date=None, amount=-2.5, currency="EUR",
                       balance=None, product_id=None, isin=None, name=None, order_id=None, description=None,
                       kind=Kind.FEE)
    [first] = export.ghostfolio_documents(history)
    [second] = export.ghostfolio_documents(dataclasses.replace(
        history, cash_movements=(*history.cash_movements, new)))
    [added] = rules.gf_new_activities(first["activities"], second)
    assert (added["type"], added["fee"], added["comment"]) == ("FEE", 2.5, "DEGIRO movement 900")


def test_manual_symbols_are_uuids_with_their_profiles():
    history = sample_history()
    no_isin = trade(50, at(2022, 5, 2), 777, "BUY", 3, 10.0, -30.0, -30.0, -1.0, isin=None, symbol="XYZ",
                    yahoo_symbol=None, name="A product without ISIN", product_type="STOCK", currency="EUR")
    cash = (movement(200, at(2022, 5, 2), Kind.TRADE, -30.0, "EUR", order="o50"),
            movement(201, at(2022, 5, 2), Kind.TRADE, -1.0, "EUR", order="o50"))
    cash = tuple(dataclasses.replace(m, product_id=777) for m in cash)
    document = export.ghostfolio_documents(dataclasses.replace(
        history, trades=(*history.trades, no_isin), cash_movements=(*history.cash_movements, *cash)))[0]
    assert rules.ghostfolio_refusals(document) == []
    manual = [a for a in document["activities"] if a["dataSource"] == "MANUAL"]
    # The product without ISIN and the account's own fees and interest (import.service.ts:236-243).
    assert {a["type"] for a in manual} == {"BUY", "FEE", "INTEREST"}
    assert all(rules.gf_custom_symbol(a["symbol"]) for a in manual)
    profiles = {p["symbol"]: p for p in document["assetProfiles"]}
    assert set(profiles) == {a["symbol"] for a in manual}
    assert profiles[next(a["symbol"] for a in manual if a["type"] == "BUY")]["name"] == "A product without ISIN"


def spoiled(change):
    document = export.ghostfolio_documents(sample_history())[0]
    change(document)
    return document


@pytest.mark.parametrize("change, problem", [
    (lambda d: d["activities"][0].update(dataSource="MANUAL", symbol="US0378331005"), "must be a UUID"),
    (lambda d: d["activities"][0].update(dataSource="MANUAL", symbol="DEGIRO-FEE-EUR", type="FEE"),
     "must be a UUID"),
    (lambda d: d["activities"][0].update(currency="GBX"), "currency"),
    (lambda d: d["activities"][0].update(note="x"), "property note should not exist"),
    (lambda d: d["activities"][0].update(quantity="2.5"), "quantity must be a number"),
    (lambda d: d["activities"][0].update(type="SPLIT"), "type"),
    (lambda d: d["accounts"][0].pop("platformId"), "platformId"),
    (lambda d: d["accounts"][0]["balances"].append(dict(d["accounts"][0]["balances"][-1])), "two balances"),
    (lambda d: d.update(meta={}), "property meta should not exist"),
    (lambda d: d["activities"][0].update(dataSource="MANUAL", symbol=str(uuid.uuid4()), type="SELL"),
     "unknown to the provider"),
])
def test_the_check_refuses_what_ghostfolio_refuses(change, problem):
    errors = rules.ghostfolio_refusals(spoiled(change))
    assert any(problem in error for error in errors), errors


def test_an_existing_account_takes_every_activity():
    account = "0b7f5ad3-7a4c-4a8e-9b1e-2d3c4e5f6a7b"
    [document] = export.ghostfolio_documents(sample_history(), account_id=account.upper())
    assert "accounts" not in document
    assert {a["accountId"] for a in document["activities"]} == {account}
    assert rules.ghostfolio_refusals(document, user_accounts={account}) == []
    assert rules.gf_accounted(document, user_accounts={account})
    with pytest.raises(ValueError, match="not a Ghostfolio account id"):
        export.ghostfolio_documents(sample_history(), account_id="DEGIRO")


@pytest.mark.parametrize("chunk", [1, 4, 1000])
def test_chunks_hold_at_most_n_activities_and_each_imports_whole(chunk):
    history = shapes()[0]
    [whole] = export.ghostfolio_documents(history)
    documents = export.ghostfolio_documents(history, chunk=chunk)
    assert all(len(d["activities"]) <= chunk for d in documents)
    assert [a for d in documents for a in d["activities"]] == whole["activities"]
    for document in documents:
        assert rules.ghostfolio_refusals(document) == [] and rules.gf_accounted(document)
        assert document["accounts"] == whole["accounts"]
    with pytest.raises(ValueError, match="at least one"):
        export.ghostfolio_documents(history, chunk=0)


@pytest.mark.parametrize("amounts, expected", [
    ((4.0, -0.6), ("DIVIDEND", 1, 4, 0.6)),          # dividend and tax withheld
    ((None, -0.6), ("FEE", 0, 0, 0.6)),               # tax alone
    ((None, 0.6), ("DIVIDEND", 1, 0.6, 0)),           # withholding tax refunded
    ((-4.0, None), ("FEE", 0, 0, 4)),                 # a dividend taken back
])
def test_dividend_groups_never_go_negative(amounts, expected):
    dividend, tax = amounts
    rows = []
    if dividend is not None:
        rows.append(movement(1, at(2022, 5, 2), Kind.DIVIDEND, dividend, "USD", APPLE))
    if tax is not None:
        rows.append(movement(2, at(2022, 5, 2), Kind.DIVIDEND_TAX, tax, "USD", APPLE))
    history = History("EUR", dt.date(2022, 1, 1), dt.date(2022, 12, 31), (), tuple(rows))
    document = json.loads(export.ghostfolio_json(history))
    assert rules.ghostfolio_refusals(document) == []
    [activity] = document["activities"]
    assert (activity["type"], activity["quantity"], activity["unitPrice"], activity["fee"]) == expected


def test_pence_are_written_as_ghostfolio_writes_them():
    document = export.ghostfolio_documents(shapes()[0])[0]
    aviva = [a for a in document["activities"] if a["symbol"] == "GB00BPQY8M80"]
    # Trades in pence (GBp); the dividend in pounds as DEGIRO paid it (GBP).
    assert {(a["type"], a["currency"]) for a in aviva} == {("BUY", "GBp"), ("SELL", "GBp"), ("DIVIDEND", "GBP")}
    assert rules.ghostfolio_refusals(document) == []


@pytest.mark.parametrize("currency", ["usd", "US$", "1USD", "GBp", None])
def test_a_currency_that_is_no_iso_code_is_refused_naming_its_row(currency):
    bad = movement(77, at(2022, 5, 2), Kind.INTEREST, 1.0, "EUR")
    history = History("EUR", dt.date(2022, 1, 1), dt.date(2022, 12, 31), (),
                      (dataclasses.replace(bad, currency=currency),))
    with pytest.raises(ValueError, match="movement 77.*ISO 4217"):
        export.ghostfolio_documents(history)


def degiro_holding(history, isin, before=None):
    """The same average cost on DEGIRO's own rows as DEGIRO wrote them: the
    trades unadjusted, a split multiplying the shares held and nothing else."""
    quantity = investment = Decimal(0)
    realised = []
    for trade in sorted((t for t in history.trades if t.isin == isin), key=lambda t: t.date):
        if before is not None and trade.date >= before:
            break
        shares, price = Decimal(repr(abs(trade.quantity))), Decimal(repr(abs(trade.price)))
        if trade.transaction_type == 101:
            quantity = quantity + shares if trade.side == "BUY" else quantity - shares
            continue
        if trade.side == "BUY":
            quantity, investment = quantity + shares, investment + shares * price
        else:
            average = investment / quantity
            realised.append((trade.date.date(), shares * (price - average)))
            quantity, investment = quantity - shares, investment - shares * average
    return quantity, investment, realised


def close(a, b):
    return abs(a - b) < Decimal("0.000001")


@pytest.mark.parametrize("make", SPLIT_HISTORIES)
def test_around_a_split_ghostfolio_holds_degiro_cost_and_value_and_realises_nothing(make):
    history, positions, _ = make()
    [document] = export.ghostfolio_documents(history)
    assert rules.ghostfolio_refusals(document) == []
    assert holdings(document) == nonzero(positions)
    for when, isin, old, old_value, new, new_price in splits(history):
        right_before = rules.gf_holding(document, isin, before=when)
        right_after = rules.gf_holding(document, isin, before=when + dt.timedelta(minutes=1))
        # Nothing happens at the split: no activity, so no sale and no gain.
        assert right_after == right_before
        quantity, investment, _ = right_before
        # Held just before it, in Yahoo's split-adjusted terms: the new shares, whose
        # new price values them at what DEGIRO's old ones were worth (to the cent:
        # 3 x 297.0967 for 891.29 in mul-2).
        assert quantity == new
        assert abs(quantity * new_price - old_value) < Decimal("0.01")
        # And their cost is what DEGIRO's unadjusted trades paid for the old ones.
        degiro = degiro_holding(history, isin, before=when)
        assert degiro[0] == old and close(investment, degiro[1])
    for isin in {s[1] for s in splits(history)}:
        # Every sale, before or after a split, realises what DEGIRO's own rows give.
        ours, theirs = rules.gf_holding(document, isin)[2], degiro_holding(history, isin)[2]
        assert [d for d, _ in ours] == [d for d, _ in theirs]
        assert all(close(a, b) for (_, a), (_, b) in zip(ours, theirs))


def test_activities_are_in_the_order_of_time_when_a_product_changes_later_in_its_day():
    # A product change (other ISIN) whose new leg DEGIRO books hours after the
    # old one, with interest paid between them: each activity at its time.
    history = sample_history()
    trades = tuple(dataclasses.replace(t, date=at(2021, 9, 1, 18, 0), isin="US0378331013") if t.id == 8 else t
                   for t in history.trades)
    interest = movement(200, at(2021, 9, 1, 12, 0), Kind.INTEREST, 1.25, "EUR")
    history = dataclasses.replace(history, trades=trades, cash_movements=tuple(
        sorted((*history.cash_movements, interest), key=lambda m: m.date)))
    [document] = export.ghostfolio_documents(history)
    comments = [a["comment"] for a in document["activities"]]
    dates = [dt.datetime.fromisoformat(a["date"]) for a in document["activities"]]
    assert dates == sorted(dates)
    assert comments.index("DEGIRO transaction 7 (corporate action)") < comments.index("DEGIRO movement 200") \
        < comments.index("DEGIRO transaction 8 (corporate action)")

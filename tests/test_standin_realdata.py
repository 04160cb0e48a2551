"""The stand-in judged by DEGIRO's real data (../shared/realdata, skipped
where absent): its texts are DEGIRO's, its booking shapes and running
balances are those of the real statements, and its account statement and
transactions list are DEGIRO's CSV exports of the rows its API gives."""

import csv
import datetime as dt
import io
import pathlib
import re
from collections import defaultdict
from decimal import Decimal

import pytest
from trevani.testing import simulated_degiro
from trevani.testing._endpoints.statements import TRANSACTION_REPORT_PATH
from trevani.testing._history import sample_history
from trevani.testing._portfolio import sample_portfolio
from trevani.testing._real_texts import real_texts, table, template_pattern

from trevani import history

REALDATA = pathlib.Path(__file__).resolve().parents[1] / ".." / "shared" / "realdata"
needs_realdata = pytest.mark.skipif(not REALDATA.is_dir(), reason="../shared/realdata is absent")
TODAY = dt.date(2026, 6, 12)
ACCOUNT_PATH = "/portfolio-reports/secure/v3/cashAccountReport/csv"
SWEEP = "Degiro Cash Sweep Transfer"


def sample(language, years=3):
    return sample_history(sample_portfolio(), language=language, years=years, today=TODAY)


# ---------------------------------------------------------------- statements as rows


def number(text):
    """An amount cell of an export: decimal comma or point, no thousands."""
    text = text.strip()
    return None if not text else Decimal(text.replace(",", "."))


def statement_rows(text):
    """An account statement's rows, oldest first, wrapped rows glued back."""
    rows = []
    for cells in list(csv.reader(io.StringIO(text.lstrip("\ufeff"))))[1:]:
        if not cells[0] and rows:  # the rest of a long description or order id
            rows[-1]["description"] += cells[5]
            rows[-1]["order"] += cells[11] if len(cells) > 11 else ""
            continue
        rows.append({
            "when": dt.datetime.strptime(f"{cells[0]} {cells[1]}", "%d-%m-%Y %H:%M"),
            "product": cells[3], "description": cells[5], "fx": number(cells[6]),
            "currency": cells[7], "change": number(cells[8]), "balance_currency": cells[9],
            "balance": number(cells[10]), "order": cells[11] if len(cells) > 11 else "",
        })
    rows.reverse()
    return rows


def real_statement(name):
    return statement_rows((REALDATA / "statements" / name).read_text("utf-8"))


def real_descriptions():
    """Every description DEGIRO wrote in the real statements and texts.tsv."""
    found = set()
    for path in (REALDATA / "statements").glob("*.csv"):
        text = path.read_text("utf-8")
        if "Omschrijving" in text[:300] or "Description" in text[:300] or "Popis" in text[:300] \
                or "Descripci" in text[:300] or "Descri" in text[:300]:
            found |= {row["description"] for row in statement_rows(text)}
    with open(REALDATA / "texts.tsv", encoding="utf-8") as file:
        found |= {line.split("\t")[1] for line in list(file)[1:]}
    return found


# ---------------------------------------------------------------- texts


@pytest.mark.parametrize("language", history.LANGUAGES)
def test_every_sample_description_is_a_real_text_of_its_kind(language):
    texts = real_texts(language)
    patterns = [(template_pattern(row.template), row.kind) for row in texts.rows.values()]
    written = sample(language)
    for row in written.cash_movements:
        kinds = {kind for pattern, kind in patterns if pattern.match(row["description"])}
        assert written.meant[row["id"]] in kinds, row["description"]
    # Numbers inside the texts are written as the language writes them.
    if language in ("nl", "fr"):
        assert any(re.search(r"\d,\d", row["description"]) for row in written.cash_movements)


@needs_realdata
def test_each_template_of_the_table_traces_to_a_text_degiro_wrote():
    seen = real_descriptions()
    untraced = []
    for row in table():
        if row.source.startswith("tracker:"):  # a tracker's import rule, named as the source
            continue
        pattern = template_pattern(row.template.replace("{trade}", "{any}"))
        if not any(pattern.match(text) for text in seen):
            untraced.append((row.language, row.role, row.template))
    assert untraced == []


def test_a_language_without_real_texts_is_written_in_english():
    assert real_texts("sv").rows == real_texts("en").rows
    polish = real_texts("pl")
    assert polish.text("dividend") == "Dywidenda"
    assert polish.text("sweep") == SWEEP  # DEGIRO's English text there too


# ---------------------------------------------------------------- booking shapes


def shapes(rows):
    """The booking facts of a statement, as sets of shapes seen."""
    found = defaultdict(set)
    by_order = defaultdict(list)
    for row in rows:
        if row["order"]:
            by_order[row["order"]].append(row)
    for order in by_order.values():
        legs = [r for r in order if r["currency"] != order[0]["balance_currency"] or r["fx"] is not None]
        rated = [r for r in order if r["fx"] is not None]
        if rated:
            base = {r["currency"] for r in order} - {r["currency"] for r in rated}
            found["autofx"].add((
                len(rated),  # one leg carries the rate ...
                all(r["change"] > 0 for r in rated) or all(r["change"] < 0 for r in rated),
                len({r["when"] for r in order}),  # ... all rows at one minute,
                all(r["product"] for r in order),  # with the product,
                len(base) == 1 and bool(legs),  # the base leg without a rate
            ))
    for i, row in enumerate(rows):
        if row["description"] == SWEEP:
            twins = [r for r in rows[max(0, i - 1):i + 2]
                     if r is not row and r["when"] == row["when"] and r["change"] is None]
            found["sweep"].add((len(twins), bool(twins) and twins[0]["balance"] is not None))
        if row["fx"] is not None and not row["order"]:
            found["income conversion"].add((row["product"] == "", row["currency"] != "EUR"))
        if row["description"] in ("Dividend", "Dividend Tax", "Dividendbelasting"):
            found["dividend"].add((bool(row["product"]), row["order"], row["fx"],
                                   row["currency"] == row["balance_currency"]))
        if row["description"].startswith("Reservation iDEAL") and row["change"] < 0:
            settled = [r for r in rows[i + 1:i + 3] if r["when"] == row["when"]]
            found["ideal"].add(tuple((r["description"].startswith("iDEAL"), r["change"] == -row["change"])
                                     for r in settled))
    return found


@needs_realdata
@pytest.mark.parametrize("language, real", [("en", "en-1-account.csv"), ("nl", "nl-1-account.csv")])
def test_the_stand_ins_booking_shapes_are_those_of_a_real_statement(language, real):
    with simulated_degiro(language=language, history_years=3, paced=False) as service:
        text = report(service, ACCOUNT_PATH, service.sample_history.since, dt.date.today())
    ours, theirs = shapes(statement_rows(text)), shapes(real_statement(real))
    assert {"autofx", "sweep", "income conversion", "dividend"} <= set(theirs)
    for shape in theirs:
        assert ours[shape] and ours[shape] <= theirs[shape], shape


# ---------------------------------------------------------------- running balances


def amount_in(text):
    """The amount a sweep's twin names ("1.479,05", "1,094.5", "6\u202f770,1"):
    amounts have at most two decimals, so one separator before three digits
    groups thousands."""
    found = re.search(r"(\d[\d.,\s\u202f\u00a0]*)\s*[A-Z]{3}\s*$", text)
    if found is None:
        return None
    digits = re.sub(r"[\s\u202f\u00a0]", "", found.group(1))
    marks = [i for i, c in enumerate(digits) if c in ".,"]
    if marks and len(digits) - marks[-1] - 1 in (1, 2):
        whole, fraction = digits[:marks[-1]], digits[marks[-1] + 1:]
    else:
        whole, fraction = digits, "0"
    return Decimal(re.sub(r"[.,]", "", whole) + "." + fraction)


def misbalanced(rows, since=None):
    """The rows whose balance breaks DEGIRO's rule, per currency, oldest
    first: each row shows the balance of the row before plus its change,
    but a flatex sweep is left out: its row adds its change, its text-only
    twin at the same minute (no change) takes it off again, in whichever
    order the two come. DEGIRO's own rounding strays by a cent."""
    cent = Decimal("0.011")
    shown, wrong = {}, []
    for number, row in enumerate(rows):
        if since and row["when"] < since:
            continue
        currency, balance, change = row["balance_currency"], row["balance"], row["change"]
        changes = [change]
        if change is None:
            # The twin names its sweep's amount; DEGIRO books the pair next to each other.
            amount = amount_in(row["description"])
            sweeps = [r["change"] for r in rows[max(0, number - 2):number + 3]
                      if r["description"] == SWEEP and amount is not None and abs(r["change"]) == amount]
            changes = [-sweeps[0]] if sweeps else [amount, -amount] if amount else [Decimal(0)]
        before = shown.get(currency)
        if before is not None and all(abs(balance - before - c) > cent for c in changes):
            wrong.append(row)
        shown[currency] = balance
    return wrong


@needs_realdata
@pytest.mark.parametrize("name, since", [("en-1-account.csv", None),
                                         ("nl-1-account.csv", dt.datetime(2023, 1, 1)),
                                         ("fr-1-account.csv", None)])
def test_the_rule_of_the_running_balance_holds_on_real_statements(name, since):
    assert misbalanced(real_statement(name), since) == []


@pytest.mark.parametrize("language", ["en", "fr"])
def test_the_stand_ins_running_balances_follow_degiros_rule_and_a_corrupted_one_does_not(language):
    with simulated_degiro(language=language, history_years=3, paced=False) as service:
        since = service.sample_history.since
        rows = statement_rows(report(service, ACCOUNT_PATH, since, dt.date.today()))
        assert misbalanced(rows) == []
        # The final balance per currency is the portfolio's cash.
        ends = {r["balance_currency"]: r["balance"] for r in rows}
        cash = defaultdict(Decimal)
        for position in service.portfolio.positions:
            if position.get("positionType") == "CASH":
                cash[position["id"].rpartition("_")[2]] += Decimal(repr(position["size"]))
        assert {c: a for c, a in ends.items() if a} == {c: a for c, a in cash.items() if a}
        # A movement changed after the fact no longer reconciles.
        movement = next(m for m in service.cash_movements[40:] if m.get("change"))
        movement["change"] = round(movement["change"] + 1.0, 2)
        corrupted = statement_rows(report(service, ACCOUNT_PATH, since, dt.date.today()))
    assert misbalanced(corrupted)


# ---------------------------------------------------------------- the CSV exports


def report(service, path, start, end, **query):
    from trevani.orlamo import BrokerDeGiro

    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**service.credentials())
    api = broker.trading_api
    params = {"intAccount": str(api.credentials.int_account),
              "sessionId": api.connection_storage.session_id,
              "fromDate": start.strftime("%d/%m/%Y"), "toDate": end.strftime("%d/%m/%Y"), **query}
    reply = api.session_storage.session.get(service.base_url + path, params=params)
    assert reply.status_code == 200, reply.text
    api.logout()
    return reply.text


def real_header(language):
    files = {"en": "en-1-account.csv", "nl": "nl-1-account.csv", "fr": "fr-1-account.csv",
             "es": "es-2-account.csv", "cs": "cs-1-account.csv", "pt": "pt-1-account.csv"}
    with open(REALDATA / "statements" / files[language], encoding="utf-8-sig") as file:
        return next(csv.reader(file))


@needs_realdata
@pytest.mark.parametrize("language", ["en", "nl", "fr", "es", "cs", "pt"])
def test_the_account_statement_is_degiros_csv_of_the_rows_the_api_gives(language):
    with simulated_degiro(language=language, history_years=2, paced=False) as service:
        since = service.sample_history.since
        start, end = since + dt.timedelta(days=100), since + dt.timedelta(days=300)
        text = report(service, ACCOUNT_PATH, start, end)
        api = history.get_history(_broker(service), start, end)
    header, *cells = list(csv.reader(io.StringIO(text)))
    assert header == real_header(language)
    rows = statement_rows(text)
    assert [r["when"] for r in rows] == sorted(r["when"] for r in rows)  # newest first in the file
    moves = sorted(api.cash_movements, key=lambda m: (m.date, m.id))
    assert len(rows) == len(moves) > 50
    for row, move in zip(rows, moves, strict=True):
        assert row["description"] == move.description
        assert row["when"] == move.date.replace(tzinfo=None, second=0)
        assert row["order"] == (move.order_id or "")
        assert row["change"] == (None if move.amount is None else Decimal(f"{move.amount:.2f}"))
        assert (row["currency"] or None) == (move.currency if move.amount is not None else None)
        assert row["balance"] == Decimal(f"{move.balance:.2f}")
    comma = language in ("nl", "fr")
    amounts = [c[8] for c in cells if c[8]]
    assert all(("," in a) is comma and ("." in a) is not comma for a in amounts)


def _broker(service):
    from trevani.orlamo import BrokerDeGiro

    broker = BrokerDeGiro()
    broker.authenticate_with_username_password(**service.credentials())
    return broker


@needs_realdata
@pytest.mark.parametrize("language", ["en", "nl"])
def test_the_transactions_list_is_degiros_csv_of_the_trades_the_api_gives(language):
    with open(REALDATA / "statements" / "en-1-transactions.csv", encoding="utf-8") as file:
        real = next(csv.reader(file))
    with simulated_degiro(language=language, history_years=2, paced=False) as service:
        since = service.sample_history.since
        text = report(service, TRANSACTION_REPORT_PATH + "csv", since, dt.date.today())
        read = history.get_history(_broker(service), since)
    header, *rows = list(csv.reader(io.StringIO(text)))
    assert header == real  # today's layout: the AutoFX column, the order id last
    trades = sorted(read.trades, key=lambda t: (t.date, t.id), reverse=True)
    assert len(rows) == len(trades) > 20
    orders = {m.order_id for m in read.cash_movements if m.order_id}
    for cells, trade in zip(rows, trades, strict=True):
        assert cells[3] == trade.isin and Decimal(cells[6]) == Decimal(repr(
            trade.quantity if trade.side == "BUY" else -trade.quantity))
        value, auto_fx, fee, total = (number(cells[i]) for i in (11, 13, 14, 15))
        assert value + auto_fx + fee == total
        assert (value, auto_fx, fee) == tuple(Decimal(f"{x:.2f}") for x in (
            trade.total_base, trade.autofx_fee_base, trade.fee_base))
        assert cells[16] == "" and (cells[17] in orders or trade.transaction_type == 101)
        assert (cells[12] == "") is (trade.currency == read.base_currency)

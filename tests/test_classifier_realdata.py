"""The classifier judged by DEGIRO's own texts: every description of
../shared/realdata/texts.tsv in each shape it was seen in (product, order
id, rate), with the kind judged from its statement; and the same texts with
their variable parts changed, as DEGIRO writes them in other rows.

Misfiled (a wrong kind, worse than OTHER) must be none; right at least 98 %.
The figures are printed (pytest -s shows them).
"""

import random
import re

import pytest

from realdata import needs_realdata, structure_of, text_rows
from trevani.history import Kind, classify


def cases():
    """(language, text, kind, structure) for each shape a real text was seen in."""
    return [(row["language"], row["text"], Kind(row["kind"]), structure_of(shape))
            for row in text_rows() for shape in row["shape"].split(",")]


def judge(pairs):
    """(right, misfiled, total) and the misfiled texts."""
    right = misfiled = 0
    wrong = []
    for text, structure, expected in pairs:
        got = classify({"description": text, **structure})
        if got is expected:
            right += 1
        elif got is not Kind.OTHER:
            misfiled += 1
            wrong.append((text, expected, got))
    return right, misfiled, len(pairs), wrong


@needs_realdata
def test_every_real_text_in_each_shape_it_was_seen_in():
    right, misfiled, total, wrong = judge([(t, s, k) for _, t, k, s in cases()])
    print(f"\ntexts.tsv: {right} of {total} right ({100 * right / total:.1f} %), {misfiled} misfiled")
    assert wrong == []
    assert right / total >= 0.98


# DEGIRO's variable parts, written otherwise: other quantities, prices,
# amounts (in every number format it uses), years, exchanges and names.
_NUMBERS = ["7", "1 234,5", "1\u202f234,5", "0,000974", "12.75", "3.200,10", "1,094.5", "250"]
_EXCHANGES = ["Euronext Paris - EPA", "SIX Swiss Exchange (SWX) - SWX", "Borsa Italiana - MIL"]
_NAMES = ["ACME HOLDINGS NV", "Zeta Corp. - Class B", "iShares MSCI EM UCITS ETF USD (Acc)"]


def varied(text, rng):
    """The text with its variable parts changed, the rest as DEGIRO wrote it."""
    text = re.sub(r"\b(19|20)\d\d\b", lambda m: str(rng.randint(2015, 2031)), text)
    text = re.sub(r"\(([^()]*(\([^()]*\))?[^()]*) - ([A-Z]{2,3})\)",
                  lambda m: f"({rng.choice(_EXCHANGES)})", text)
    # quantities, prices and amounts; a year stays a year
    text = re.sub(r"(?<=\s)(?!(?:19|20)\d\d\b)\d[\d.,\u202f ]*(?=\s|@|$)",
                  lambda m: rng.choice(_NUMBERS), text)
    text = re.sub(r"@\s?\d[\d.,\u202f ]*", lambda m: "@" + rng.choice(_NUMBERS), text)
    text = re.sub(r"(?<=\d )(?:[A-Z][A-Za-z.&\- ]+)(?=@)", lambda m: rng.choice(_NAMES), text)
    text = re.sub(r"\(([A-Z]{2}[A-Z0-9]{9}\d)\)", "(IE00B4L5Y983)", text)
    return text


@needs_realdata
def test_real_texts_with_their_variable_parts_changed():
    rng = random.Random(20240101)
    pairs = []
    for _, text, kind, structure in cases():
        changed = varied(text, rng)
        if changed != text:
            pairs.append((changed, structure, kind))
            pairs.append((changed.upper(), structure, kind))
    right, misfiled, total, wrong = judge(pairs)
    print(f"\nvaried texts: {right} of {total} right ({100 * right / total:.1f} %), {misfiled} misfiled")
    assert total > 300
    assert wrong == []
    assert right / total >= 0.98


@pytest.mark.parametrize("text, structure, kind", [
    # A label decides before any word in it or after it.
    ("STOCK DIVIDEND: Koop 1 @ 0 EUR", {"productId": 1}, Kind.CORPORATE_ACTION),
    ("DIVIDENDO EN ACCIONES: Compra 40 Iberdrola@0 EUR", {"productId": 1}, Kind.CORPORATE_ACTION),
    ("FUSIÓN: Venta 10 ACME@0 EUR (ES0000000001)", {"productId": 1}, Kind.CORPORATE_ACTION),
    ("Conversión fondos del mercado monetario: Venta 0,04 @ 9.912,2063 EUR", {"productId": 1},
     Kind.MONEY_MARKET),
    # A currency pair is a currency trade, its order id notwithstanding.
    ("Achat 4\u202f800 EUR/CHF@0,9412 CHF ()", {"orderId": "o-1"}, Kind.FX),
    ("Règlement transaction devise: Vente 4\u202f800 EUR/CHF@0,9412 CHF ()", {"orderId": "o-1"}, Kind.FX),
    # The sweep companion with its amount, the connection fee with nested parentheses.
    ("Transfer to your Cash Account at flatex Bank: 41,88 EUR", {}, Kind.CASH_SWEEP),
    ("DEGIRO Aansluitingskosten 2026 (London Stock Exchange (LSE) - LSE)", {}, Kind.FEE),
    ("Frais de connexion aux places boursières 2025 (- - FX)", {}, Kind.FEE),
    # A Latin-1 reading of UTF-8 text is read back.
    ("CrÃ©dito de divisa", {"orderId": "o-1"}, Kind.FX),
    # Promotion credits are no fee.
    ("Promoción DEGIRO Amigo invita Amigo", {}, Kind.OTHER),
    ("Gutschrift für die Neukundenaktion", {}, Kind.OTHER),
    # Where the table is silent, the shape of DEGIRO's texts tells: a buy or
    # sale in a language whose verbs it lacks, under an upper-case label, of a
    # currency pair; a sweep companion naming the bank and an amount; a year's
    # connection to an exchange; the leg of a conversion named by its word.
    ("Cumpărare 5 ACME HOLDINGS NV@10,5 EUR (NL0000000001)", {"productId": 1}, Kind.TRADE),
    ("Ostaa 1\u202f200 zu je 3,25 USD", {"productId": 1, "orderId": "o-1"}, Kind.TRADE),
    ("FUSIONE: Cumpărare 10 ACME@0 EUR (NL0000000001)", {"productId": 1}, Kind.CORPORATE_ACTION),
    # ... also with its price cut off where a PDF statement wrapped the line,
    # but not a year, a currency pair, an amount of a currency, or a fraction
    ("Cumpărare 14 UNITY SOFTWARE INC. COMMON", {"productId": 1}, Kind.TRADE),
    ("Vânzare 7 Vanguard FTSE All-World UCITS ETF - (USD)", {"productId": 1}, Kind.TRADE),
    ("Cumpărare 14 UNITY SOFTWARE INC. COMMON", {}, Kind.OTHER),
    ("Dividendă 2024 ACME Holdings", {"productId": 1}, Kind.OTHER),
    ("Cumpărare 4800 EUR/CHF", {"orderId": "o-1"}, Kind.OTHER),
    ("Dividendă 5 USD", {"productId": 1}, Kind.OTHER),
    ("Dividendă 5 EUR pro Aktie", {"productId": 1}, Kind.OTHER),
    ("Dividendă 0,25 EUR pro Aktie", {"productId": 1}, Kind.OTHER),
    ("Conversione fondo: Cumpărare 1 @ 1 EUR", {"productId": 1}, Kind.OTHER),  # MM or CA: unknown
    # ... unless the row has no change: DEGIRO books a conversion without one,
    # a corporate action's leg with 0,00; an order, no product, or a text the
    # table knows keep their kind.
    ("Conversione fondo: Cumpărare 1 @ 1 EUR", {"productId": 1, "change": None}, Kind.MONEY_MARKET),
    ("Geldmarktfonds Umwandlung: Kauf 0,00064 zu je +.988,919", {"productId": 1, "change": None},
     Kind.MONEY_MARKET),
    ("Conversione Fondo: Acquisto 2.541,7158", {"productId": 1, "change": None}, Kind.MONEY_MARKET),
    ("Conversione fondo: Cumpărare 1 @ 1 EUR", {"productId": 1, "change": 0.0}, Kind.OTHER),
    ("Conversione fondo: Cumpărare 1 @ 1 EUR", {"change": None}, Kind.OTHER),
    ("Conversione fondo: Cumpărare 1 @ 1 EUR", {"productId": 1, "orderId": "o-1", "change": None},
     Kind.OTHER),
    ("STOCK DIVIDEND: Koop 1 @ 0 EUR", {"productId": 1, "change": None}, Kind.CORPORATE_ACTION),
    ("Zzyzx: levy 2024", {"productId": 1, "change": None}, Kind.OTHER),
    ("Storting mislukt; IDEAL@5.000 EUR", {"productId": 1, "change": None}, Kind.OTHER),
    ("Tranzacție valutară: Vânzare 4 800 EUR/CHF@0,9412 CHF ()", {"orderId": "o-1"}, Kind.FX),
    ("Přesun na váš účet u flatexDEGIRO Bank: 1\u202f133,99 EUR", {}, Kind.CASH_SWEEP),
    ("Przelew z rachunku w flatex Bank 26,45 PLN", {}, Kind.CASH_SWEEP),
    ("flatexDEGIRO Cash Sweep Transfer", {"productId": 1}, Kind.CASH_SWEEP),
    ("Taxa de conectare 2024 (Borsa Italiana - MIL)", {}, Kind.FEE),
    ("Taxa de conectare 2024 (London Stock Exchange (LSE) - LSE)", {}, Kind.FEE),
    ("Kredyt FX", {"productId": 1, "orderId": "o-1"}, Kind.FX),
    ("Debet Valuta", {"orderId": "o-1"}, Kind.FX),
    # ... and only where it is whole: digits, or the word inside parentheses, are no leg.
    ("Zzyzx (- - FX)", {}, Kind.OTHER),
    ("Kredyt FX 7", {"orderId": "o-1"}, Kind.OTHER),
    ("Zzyzx (FX)", {}, Kind.OTHER),
    ("Taxa de conectare (Borsa Italiana - MIL)", {}, Kind.OTHER),
    # An order's row whose text is unknown is no guessed cost of the order.
    ("Zzyzx levy", {"productId": 1, "orderId": "o-1"}, Kind.OTHER),
    # Never a guess: a near text is not the text.
    ("Dividend Reinvestment", {"productId": 1}, Kind.OTHER),
    ("Deposit refused", {}, Kind.OTHER),
    ("Interest on margin (estimated)", {}, Kind.OTHER),
])
def test_rules_that_decide_before_the_table(text, structure, kind):
    assert classify({"description": text, **structure}) is kind


# A tax on a buy or sale is named by a word of the table's tax words at the
# end of a text the table does not know: a country before it or joined to it,
# an abbreviation in parentheses after it. It is the order's cost only on a
# row that names a product and an order; elsewhere, and wherever the tax word
# does not end the text, the text says no more than OTHER.
_ORDER_ROW = {"productId": 1, "orderId": "o-1"}
_TAXED = [
    "Italian Transaction Tax",               # a country before it
    "Irish Stamp Duty",
    "Financial Transaction Tax (FTT)",       # an abbreviation after it
    "Finanztransaktionssteuer",              # joined to the word before it
    "Italienische Finanztransaktionssteuer (FTT)",
    "Franse transactiebelasting",
    "Spaanse Transactiebelasting (ITF)",
]


@pytest.mark.parametrize("text, structure, kind", [
    *[(text, _ORDER_ROW, Kind.TRADE) for text in _TAXED],
    *[(text, {}, Kind.OTHER) for text in _TAXED],
    ("Stamp Duty Dividenden-Reinvestment", _ORDER_ROW, Kind.OTHER),
    ("Transaktionssteuer Erstattung", _ORDER_ROW, Kind.OTHER),
    ("Italian Transaction Tax 2024", _ORDER_ROW, Kind.OTHER),
    ("Stamp Duty (Irish) refund", _ORDER_ROW, Kind.OTHER),
])
def test_a_tax_word_ending_an_unknown_text(text, structure, kind):
    assert classify({"description": text, **structure}) is kind

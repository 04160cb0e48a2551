"""A history built by hand in DEGIRO's real booking shapes
(../shared/realdata/booking.md), with what DEGIRO says the account holds.

- An AutoFX buy in USD (en-1-account.csv:4-7): the trade in USD, the fee row
  in EUR, the USD leg of the conversion with the rate, the EUR leg with the
  AutoFX fee inside it and no rate; the transactions list's base value is
  before the AutoFX fee.
- A EUR sell in two fills under one order with one fee (nl-1-account.csv:405-407).
- A dividend that DEGIRO cancelled and rebooked (en-1-account.csv:29-42),
  converted the next morning by an FX pair without product or order.
- A London share: quoted in GBX, booked in GBP without AutoFX, its fee in EUR
  in two rows (en-3-account.csv:4-5), a GBP dividend; the GBP came from a
  manual conversion (two legs, no order, the same minute).
- A 1:4 split as two legs of transaction type 101 without order, and their
  cash rows that cancel (mul-2-account.csv:16-17).
- flatex sweeps with their text-only row (nl-1-account.csv:2-3), a 0.00
  interest row (nl-1-account.csv:125), a connection fee, a deposit.
"""

import datetime as dt
from decimal import Decimal

from trevani.history import CashMovement, History, Kind, Trade

CET = dt.timezone(dt.timedelta(hours=1))
CEG, GOOGL, AVIVA, NVDA = 101, 102, 103, 104
ISINS = {CEG: "US21037T1097", GOOGL: "US02079K3059", AVIVA: "GB00BPQY8M80", NVDA: "US67066G1040"}
NAMES = {CEG: "CONSTELLATION ENERGY CORP", GOOGL: "ALPHABET INC CLASS A", AVIVA: "AVIVA PLC",
         NVDA: "NVIDIA CORP"}
QUOTES = {CEG: "USD", GOOGL: "EUR", AVIVA: "GBX", NVDA: "USD"}
YAHOO = {CEG: "CEG", GOOGL: "ABEA.DE", AVIVA: "AV.L", NVDA: "NVDA"}

# What DEGIRO says at the end: shares per ISIN and cash per currency.
POSITIONS = {ISINS[CEG]: Decimal(4), ISINS[GOOGL]: Decimal(5), ISINS[AVIVA]: Decimal(6), ISINS[NVDA]: Decimal(8)}
CASH = {"EUR": Decimal("2327.64"), "USD": Decimal("0.00"), "GBP": Decimal("33.94")}


def at(y, m, d, h=9, mi=0):
    return dt.datetime(y, m, d, h, mi, tzinfo=CET)


def _trade(id, when, pid, side, quantity, price, total, total_base, fee, autofx=None, rate=None, ttype=0,
           order=None):
    return Trade(id=id, date=when, product_id=pid, side=side, quantity=quantity, price=price, venue="XNAS",
                 fx_rate=rate, transaction_type=ttype, isin=ISINS[pid], symbol=None, yahoo_symbol=YAHOO[pid],
                 name=NAMES[pid], product_type="STOCK", currency=QUOTES[pid], total=total, total_base=total_base,
                 fee_base=fee, autofx_fee_base=autofx, total_with_fees_base=None, order_id=order)


def history():
    n = iter(range(1, 1000))

    def m(when, kind, amount, currency, pid=None, order=None, rate=None, text=None):
        return CashMovement(id=next(n), date=when, value_date=when, amount=amount, currency=currency,
                            balance=None, product_id=pid, isin=ISINS.get(pid), name=NAMES.get(pid),
                            order_id=order, description=text, kind=kind, fx_rate=rate)

    trades = (
        _trade(1, at(2026, 1, 5, 16, 8), CEG, "BUY", 4, 244.0, -976.0, -844.0, -2.0, -2.11, 1.1564),
        _trade(2, at(2026, 1, 9, 10, 44), GOOGL, "BUY", 10, 281.1, -2811.0, -2811.0, -3.9, 0.0),
        # Two fills of one sell order, one fee.
        _trade(3, at(2026, 2, 2, 11, 0), GOOGL, "SELL", 2, 290.0, 580.0, 580.0, -3.9, 0.0),
        _trade(4, at(2026, 2, 2, 11, 0), GOOGL, "SELL", 3, 290.0, 870.0, 870.0, 0.0, 0.0),
        _trade(5, at(2026, 2, 10, 9, 5), AVIVA, "BUY", 10, 480.0, -4800.0, -55.2, -0.45, None, 0.8696),
        _trade(6, at(2026, 3, 2, 10, 0), AVIVA, "SELL", 4, 496.0, 1984.0, 22.9, -0.45, None, 0.8664),
        _trade(7, at(2026, 3, 5, 9, 30), NVDA, "BUY", 2, 800.0, -1600.0, -1380.0, -2.0, -3.45, 1.1594),
        # The split: both legs of type 101, no order, the same value.
        _trade(8, at(2026, 3, 20, 7, 0), NVDA, "SELL", 2, 820.0, 1640.0, None, None, ttype=101),
        _trade(9, at(2026, 3, 20, 7, 0), NVDA, "BUY", 8, 205.0, -1640.0, None, None, ttype=101),
    )
    movements = (
        m(at(2026, 1, 2, 10, 40), Kind.DEPOSIT, 6000.0, "EUR"),
        # The sweep pair: the change, and the text-only row beside it.
        m(at(2026, 1, 2, 12, 20), Kind.CASH_SWEEP, 2003.10, "EUR", text="Degiro Cash Sweep Transfer"),
        m(at(2026, 1, 2, 12, 20), Kind.CASH_SWEEP, None, "EUR",
          text="Transfer from your Cash Account at flatexDEGIRO Bank SE: 2,003.1 EUR"),
        # The AutoFX buy: EUR leg -846.11 = -844.00 - AutoFX 2.11, the rate on the USD leg.
        m(at(2026, 1, 5, 16, 8), Kind.TRADE, -976.0, "USD", CEG, "ac-001"),
        m(at(2026, 1, 5, 16, 8), Kind.TRADE, -2.0, "EUR", CEG, "ac-001"),
        m(at(2026, 1, 5, 16, 8), Kind.FX, -846.11, "EUR", CEG, "ac-001"),
        m(at(2026, 1, 5, 16, 8), Kind.FX, 976.0, "USD", CEG, "ac-001", rate=1.1535),
        m(at(2026, 1, 9, 10, 44), Kind.TRADE, -2811.0, "EUR", GOOGL, "ac-002"),
        m(at(2026, 1, 9, 10, 44), Kind.TRADE, -3.9, "EUR", GOOGL, "ac-002"),
        m(at(2026, 1, 13, 9, 27), Kind.FEE, -2.5, "EUR"),
        m(at(2026, 1, 20, 18, 35), Kind.CASH_SWEEP, -6.9, "EUR", text="Degiro Cash Sweep Transfer"),
        m(at(2026, 1, 20, 18, 35), Kind.CASH_SWEEP, None, "EUR",
          text="Transfer to your Cash Account at flatexDEGIRO Bank SE: 6.9 EUR"),
        m(at(2026, 2, 2, 11, 0), Kind.TRADE, 580.0, "EUR", GOOGL, "ac-003"),
        m(at(2026, 2, 2, 11, 0), Kind.TRADE, 870.0, "EUR", GOOGL, "ac-003"),
        m(at(2026, 2, 2, 11, 0), Kind.TRADE, -3.9, "EUR", GOOGL, "ac-003"),
        # A manual conversion to GBP: two legs without order at the same minute.
        m(at(2026, 2, 9, 15, 0), Kind.FX, -70.0, "EUR"),
        m(at(2026, 2, 9, 15, 0), Kind.FX, 60.0, "GBP", rate=0.8571),
        # London: GBX quote, GBP cash, the fee in EUR in two rows.
        m(at(2026, 2, 10, 9, 5), Kind.TRADE, -48.0, "GBP", AVIVA, "ac-004"),
        m(at(2026, 2, 10, 9, 5), Kind.TRADE, -0.43, "EUR", AVIVA, "ac-004"),
        m(at(2026, 2, 10, 9, 5), Kind.TRADE, -0.02, "EUR", AVIVA, "ac-004"),
        m(at(2026, 3, 2, 10, 0), Kind.TRADE, 19.84, "GBP", AVIVA, "ac-005"),
        m(at(2026, 3, 2, 10, 0), Kind.TRADE, -0.45, "EUR", AVIVA, "ac-005"),
        m(at(2026, 3, 5, 9, 30), Kind.TRADE, -1600.0, "USD", NVDA, "ac-006"),
        m(at(2026, 3, 5, 9, 30), Kind.TRADE, -2.0, "EUR", NVDA, "ac-006"),
        m(at(2026, 3, 5, 9, 30), Kind.FX, -1383.45, "EUR", NVDA, "ac-006"),
        m(at(2026, 3, 5, 9, 30), Kind.FX, 1600.0, "USD", NVDA, "ac-006", rate=1.1565),
        # The dividend cancelled and rebooked, then converted without product or order.
        m(at(2026, 3, 17, 7, 26), Kind.DIVIDEND, 4.62, "USD", CEG),
        m(at(2026, 3, 17, 7, 28), Kind.DIVIDEND_TAX, -0.69, "USD", CEG),
        m(at(2026, 3, 17, 7, 38), Kind.DIVIDEND, -4.62, "USD", CEG),
        m(at(2026, 3, 17, 7, 38), Kind.DIVIDEND_TAX, 0.69, "USD", CEG),
        m(at(2026, 3, 17, 7, 43), Kind.DIVIDEND, 4.62, "USD", CEG),
        m(at(2026, 3, 17, 7, 43), Kind.DIVIDEND_TAX, -0.69, "USD", CEG),
        m(at(2026, 3, 18, 6, 49), Kind.FX, -3.93, "USD", rate=1.1570),
        m(at(2026, 3, 18, 6, 49), Kind.FX, 3.40, "EUR"),
        m(at(2026, 3, 20, 7, 0), Kind.CORPORATE_ACTION, 1640.0, "USD", NVDA),
        m(at(2026, 3, 20, 7, 0), Kind.CORPORATE_ACTION, -1640.0, "USD", NVDA),
        # A GBP dividend of the GBX share, its tax in GBP.
        m(at(2026, 3, 25, 8, 0), Kind.DIVIDEND, 2.16, "GBP", AVIVA),
        m(at(2026, 3, 25, 8, 0), Kind.DIVIDEND_TAX, -0.06, "GBP", AVIVA),
        m(at(2026, 4, 6, 18, 41), Kind.INTEREST, 0.0, "EUR"),
    )
    return History("EUR", dt.date(2026, 1, 1), dt.date(2026, 4, 30), trades, movements)


def positions():
    return dict(POSITIONS)


def cash():
    return dict(CASH)


# A 1:3 split in the shape of mul-2-account.csv:16-17 (booking.md section 4):
# "STOCK SPLIT: Verkoop 1 @ 891,29 USD" (+891.29) and "STOCK SPLIT: Koop 3 @
# 297,0967 USD" (-891.29), transaction type 101, no order id; 3 x 297.0967 is
# not 891.29 to the cent. An AutoFX buy before it, a sale of one new share after.
SPLIT_ISIN = "US9999999992"
SPLIT_POSITIONS = {SPLIT_ISIN: Decimal(2)}
SPLIT_CASH = {"EUR": Decimal("526.49"), "USD": Decimal("0.00")}


def split_history():
    n = iter(range(1, 1000))

    def leg(id, when, side, quantity, price, total, total_base=None, fee=None, autofx=None, rate=None, ttype=0,
            order=None):
        return Trade(id=id, date=when, product_id=201, side=side, quantity=quantity, price=price, venue="XNYS",
                     fx_rate=rate, transaction_type=ttype, isin=SPLIT_ISIN, symbol=None, yahoo_symbol=None,
                     name="SPLIT SHAPE INC", product_type="STOCK", currency="USD", total=total,
                     total_base=total_base, fee_base=fee, autofx_fee_base=autofx, total_with_fees_base=None,
                     order_id=order)

    def m(when, kind, amount, currency, order=None, rate=None, text=None, product=True):
        return CashMovement(id=next(n), date=when, value_date=when, amount=amount, currency=currency,
                            balance=None, product_id=201 if product else None,
                            isin=SPLIT_ISIN if product else None, name="SPLIT SHAPE INC" if product else None,
                            order_id=order, description=text, kind=kind, fx_rate=rate)

    trades = (
        leg(1, at(2025, 5, 12, 15, 40), "BUY", 1, 850.0, -850.0, -735.0, -2.0, -1.84, 1.1565, order="sp-1"),
        leg(2, at(2025, 6, 10, 7, 0), "SELL", 1, 891.29, 891.29, ttype=101),
        leg(3, at(2025, 6, 10, 7, 0), "BUY", 3, 297.0967, -891.29, ttype=101),
        leg(4, at(2025, 7, 1, 16, 0), "SELL", 1, 310.0, 310.0, 268.0, -2.0, -0.67, 1.1567, order="sp-2"),
    )
    movements = (
        m(at(2025, 5, 2, 10, 0), Kind.DEPOSIT, 1000.0, "EUR", product=False),
        m(at(2025, 5, 12, 15, 40), Kind.TRADE, -850.0, "USD", "sp-1", text="Koop 1 @ 850 USD"),
        m(at(2025, 5, 12, 15, 40), Kind.TRADE, -2.0, "EUR", "sp-1"),
        m(at(2025, 5, 12, 15, 40), Kind.FX, -736.84, "EUR", "sp-1"),
        m(at(2025, 5, 12, 15, 40), Kind.FX, 850.0, "USD", "sp-1", rate=1.1536),
        m(at(2025, 6, 10, 7, 0), Kind.CORPORATE_ACTION, 891.29, "USD",
          text="STOCK SPLIT: Verkoop 1 @ 891,29 USD"),
        m(at(2025, 6, 10, 7, 0), Kind.CORPORATE_ACTION, -891.29, "USD",
          text="STOCK SPLIT: Koop 3 @ 297,0967 USD"),
        m(at(2025, 7, 1, 16, 0), Kind.TRADE, 310.0, "USD", "sp-2", text="Verkoop 1 @ 310 USD"),
        m(at(2025, 7, 1, 16, 0), Kind.TRADE, -2.0, "EUR", "sp-2"),
        m(at(2025, 7, 1, 16, 0), Kind.FX, -310.0, "USD", "sp-2", rate=1.1596),
        m(at(2025, 7, 1, 16, 0), Kind.FX, 267.33, "EUR", "sp-2"),
    )
    return History("EUR", dt.date(2025, 5, 1), dt.date(2025, 7, 31), trades, movements)

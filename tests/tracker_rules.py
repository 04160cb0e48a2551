"""The trackers' own import rules, replayed on trevani's files.

Each rule names the file and line of the tracker's source that states it
(Ghostfolio 3.58.0 at c542997d; Portfolio Performance at d26a30f6, where
PP/ is name.abuchen.portfolio/src/name/abuchen/portfolio/ and UI/ is
name.abuchen.portfolio.ui/src/name/abuchen/portfolio/ui/wizards/datatransfer/).
The checkers take nothing from trevani: what they expect is what the
trackers require."""

from __future__ import annotations

import csv
import datetime as dt
import io
import json
import re
import uuid
from collections import defaultdict
from dataclasses import dataclass, field
from decimal import Decimal, InvalidOperation

# -- Ghostfolio ----------------------------------------------------------------

# The import's whitelist (apps/api/src/main.ts:79-85, forbidNonWhitelisted):
# any other key is "property X should not exist".
GF_TOP_KEYS = {"accounts", "activities", "assetProfiles", "platforms", "tags"}  # import/import-data.dto.ts:12-41
GF_ACTIVITY_KEYS = {"accountId", "assetClass", "assetSubClass", "comment", "currency", "customCurrency",
                    "dataSource", "date", "fee", "quantity", "symbol", "tags", "type", "unitPrice",
                    "updateAccountBalance"}  # common/dtos/create-order.dto.ts:20-82
GF_ACTIVITY_REQUIRED = {"currency", "date", "fee", "quantity", "symbol", "type", "unitPrice"}
GF_TYPES = {"BUY", "DIVIDEND", "FEE", "INTEREST", "LIABILITY", "SELL"}  # prisma/schema.prisma:393-400
GF_ACCOUNT_KEYS = {"balance", "balances", "comment", "currency", "id", "isExcluded", "name", "platformId",
                   "tags"}  # common/dtos/create-account.dto.ts:14-49, create-account-with-balances.dto.ts:7-19
GF_PROFILE_KEYS = {"assetClass", "assetSubClass", "comment", "countries", "currency", "cusip", "dataSource",
                   "figi", "figiComposite", "figiShareClass", "holdings", "isActive", "isin", "marketData",
                   "name", "sectors", "symbol", "url"}  # common/dtos/create-asset-profile.dto.ts:19-93
GF_SOURCES = {"COINGECKO", "MANUAL", "YAHOO"}  # configuration.service.ts:63-65
GF_DERIVED = {"GBp", "ILA", "ZAc"}  # common/config.ts:175-192
ISO_4217 = re.compile(r"[A-Z]{3}")  # validators/is-currency-code.ts:29-39 (an ISO 4217 code)
NOT_ISO_4217 = {"GBX", "ZAC"}  # minor units that ISO 4217 does not list (common/config.ts:175-192)
ISIN = re.compile(r"[A-Z]{2}[A-Z0-9]{9}[0-9]")
NON_INVESTMENT = {"FEE", "INTEREST", "LIABILITY"}


def gf_currency_ok(code) -> bool:
    # validators/is-currency-code.ts:29-39 with the derived units of common/config.ts:175-192
    return isinstance(code, str) and (code in GF_DERIVED or bool(ISO_4217.fullmatch(code))
                                      and code not in NOT_ISO_4217)


def gf_custom_symbol(symbol) -> bool:
    # common/helper.ts:536-542 and 653-655: a UUID or the GF_ prefix
    if not isinstance(symbol, str):
        return False
    if symbol.startswith("GF_"):
        return True
    try:
        return str(uuid.UUID(symbol)) == symbol.lower()
    except ValueError:
        return False


def _number(value) -> bool:
    # No implicit conversion (main.ts:79-85): "2.5" is not a number; bool is not either.
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def ghostfolio_refusals(document, *, user_accounts=(), known_yahoo=()) -> list[str]:
    """Why Ghostfolio's import refuses the document (empty: it takes it whole).
    known_yahoo: the symbols Yahoo knows (offline, an ISIN is resolved)."""
    errors = []
    if not isinstance(document, dict):
        return ["the file is not an object"]
    for key in document:
        if key not in GF_TOP_KEYS:  # import-data.dto.ts:12-41 with main.ts:79-85
            errors.append(f"property {key} should not exist")
    activities = document.get("activities")
    if not isinstance(activities, list):  # import-activities-dialog.component.ts:305-346
        return errors + ["activities must be an array"]
    if document.get("platforms"):  # import.service.ts:299-335: a USER may not create platforms
        errors.append("platforms need the createPlatform permission")

    accounts = document.get("accounts", [])
    account_ids = set(user_accounts)
    for n, account in enumerate(accounts):
        where = f"accounts.{n}"
        for key in account:
            if key not in GF_ACCOUNT_KEYS:
                errors.append(f"{where}: property {key} should not exist")
        for key in ("currency", "name"):
            if key not in account:
                errors.append(f"{where}: {key} is required")
        # create-account.dto.ts:40-42: platformId present, a string or null
        if "platformId" not in account or not (account["platformId"] is None or isinstance(account["platformId"], str)):
            errors.append(f"{where}: platformId must be a string or null")
        if not gf_currency_ok(account.get("currency")):
            errors.append(f"{where}: currency {account.get('currency')!r}")
        if not isinstance(account.get("name"), str):
            errors.append(f"{where}: name must be a string")
        if "id" in account:
            account_ids.add(account["id"])
        days = set()
        for balance in account.get("balances", []):
            # import.service.ts:505-509, schema.prisma:50-63: {date, value}, a full date-time, one per day
            if set(balance) != {"date", "value"} or not _number(balance["value"]):
                errors.append(f"{where}: balance {balance!r}")
                continue
            try:
                day = dt.datetime.fromisoformat(balance["date"].replace("Z", "+00:00"))
            except (ValueError, AttributeError):
                errors.append(f"{where}: balance date {balance['date']!r}")
                continue
            if day.date() in days:
                errors.append(f"{where}: two balances on {day.date()}")
            days.add(day.date())

    profiles = {}
    for n, profile in enumerate(document.get("assetProfiles", [])):
        where = f"assetProfiles.{n}"
        for key in profile:
            if key not in GF_PROFILE_KEYS:
                errors.append(f"{where}: property {key} should not exist")
        for key in ("currency", "dataSource", "symbol"):
            if key not in profile:
                errors.append(f"{where}: {key} is required")
        # create-asset-profile-with-market-data.dto.ts:9-12: only MANUAL
        if profile.get("dataSource") != "MANUAL":
            errors.append(f"{where}: dataSource must be MANUAL")
        # import.service.ts:211-223
        if not gf_custom_symbol(profile.get("symbol")):
            errors.append(f"{where}: symbol {profile.get('symbol')!r} must be a UUID or start with GF_")
        if not gf_currency_ok(profile.get("currency")):
            errors.append(f"{where}: currency {profile.get('currency')!r}")
        profiles[(profile.get("dataSource"), profile.get("symbol"))] = profile

    manual_bought = set()
    for n, activity in enumerate(activities):
        where = f"activities.{n}"
        for key in activity:
            if key not in GF_ACTIVITY_KEYS:  # create-order.dto.ts:20-82
                errors.append(f"{where}: property {key} should not exist")
        missing = GF_ACTIVITY_REQUIRED - set(activity)
        if missing:
            errors.append(f"{where}: {sorted(missing)} required")
            continue
        for key in ("fee", "quantity", "unitPrice"):  # create-order.dto.ts:55-61, 75-77
            if not _number(activity[key]) or activity[key] < 0:
                errors.append(f"{where}: {key} must be a number >= 0")
        if activity["type"] not in GF_TYPES:
            errors.append(f"{where}: type {activity['type']!r}")
        try:  # create-order.dto.ts:51-53, is-after-1970.ts:13-15
            when = dt.datetime.fromisoformat(activity["date"])
            if when.replace(tzinfo=None) <= dt.datetime(1970, 1, 1):
                errors.append(f"{where}: date before 1970")
        except (TypeError, ValueError):
            errors.append(f"{where}: date {activity['date']!r} is not ISO 8601")
        if not gf_currency_ok(activity["currency"]):
            errors.append(f"{where}: currency {activity['currency']!r}")
        source = activity.get("dataSource")
        if source is not None and source not in GF_SOURCES:  # data-provider.service.ts:198-210
            errors.append(f"{where}: dataSource {source!r}")
        symbol = activity["symbol"]
        if source == "MANUAL" and not gf_custom_symbol(symbol):  # import.service.ts:236-243
            errors.append(f"{where}: symbol {symbol!r} must be a UUID or start with GF_")
        # data-provider.service.ts:269-326: who vouches for the symbol
        if source == "MANUAL":
            if activity["type"] == "BUY":
                manual_bought.add(symbol)
            elif activity["type"] not in NON_INVESTMENT and symbol not in manual_bought \
                    and ("MANUAL", symbol) not in profiles:
                errors.append(f"{where}: MANUAL {symbol} unknown to the provider")
        elif source == "YAHOO" and activity["type"] not in NON_INVESTMENT:
            if not (ISIN.fullmatch(symbol) or symbol in known_yahoo):
                errors.append(f"{where}: Yahoo does not know {symbol!r}")
    return errors


def gf_accounted(document, *, user_accounts=()) -> bool:
    """Every activity's accountId names an account of the file or of the user
    (import.service.ts:709-730, 819-821, 901: else it has no account)."""
    ids = {a.get("id") for a in document.get("accounts", [])} | set(user_accounts)
    return all(a.get("accountId") in ids for a in document["activities"])


def gf_key(activity):
    """What makes two activities duplicates (import.service.ts:981-1062): comment
    (empty = none), currency, data source, date to the second, fee, quantity,
    symbol, type and unit price."""
    when = dt.datetime.fromisoformat(activity["date"]).astimezone(dt.timezone.utc).replace(microsecond=0)
    return (activity.get("comment") or None, activity["currency"], activity.get("dataSource"), when,
            Decimal(repr(activity["fee"])), Decimal(repr(activity["quantity"])), activity["symbol"],
            activity["type"], Decimal(repr(activity["unitPrice"])))


def gf_stored_symbol(activity):
    """The symbol an imported activity keeps: a FEE, INTEREST or LIABILITY and a
    MANUAL BUY keep theirs only if it is a UUID or GF_..., else a random one
    (activities.service.ts:213-248)."""
    keeps = gf_custom_symbol(activity["symbol"])
    if (activity["type"] in NON_INVESTMENT or (activity.get("dataSource") == "MANUAL"
                                                and activity["type"] == "BUY")) and not keeps:
        return f"random-{uuid.uuid4()}"
    return activity["symbol"]


def gf_new_activities(existing, document):
    """The activities of document that an import after existing does not flag as duplicates."""
    stored = {gf_key(dict(a, symbol=gf_stored_symbol(a))) for a in existing}
    return [a for a in document["activities"] if gf_key(a) not in stored]


# -- Portfolio Performance --------------------------------------------------------

# PP/datatransfer/csv/FieldCode.java:17-38
PP_FIELD_CODES = {"date", "time", "isin", "ticker", "wkn", "name", "value", "currency", "currencyGross", "type",
                  "shares", "note", "taxes", "fees", "gross", "exchangeRate", "account", "account2nd",
                  "portfolio", "portfolio2nd", "date-quote", "quote"}
PP_TARGETS = {"investment-vehicle", "account-transaction", "portfolio-transaction", "security-price",
              "portfolio"}  # PP/datatransfer/csv/CSVImporter.java:836-838
PP_DATE_FIELDS = {"date", "date-quote"}
PP_AMOUNT_FIELDS = {"value", "gross", "fees", "taxes", "shares", "exchangeRate", "quote"}
# CSVImporter.java:268-289: the date patterns of DateField
PP_DATE_FORMATS = {"yyyy-MM-dd": "%Y-%m-%d", "dd.MM.yyyy": "%d.%m.%Y", "dd.MM.yy": "%d.%m.%y",
                   "dd/MM/yyyy": "%d/%m/%Y", "MM/dd/yyyy": "%m/%d/%Y", "yyyy-MM-dd'T'HH:mm": "%Y-%m-%dT%H:%M"}
PP_AMOUNT_FORMATS = {"0,000.00": ".", "0.000,00": ","}  # CSVImporter.java:542-545
# PP/model/AccountTransaction.java:14-20; PP/model/PortfolioTransaction.java:17-31
PP_ACCOUNT_TYPES = {"DEPOSIT", "REMOVAL", "INTEREST", "INTEREST_CHARGE", "DIVIDENDS", "FEES", "FEES_REFUND",
                    "TAXES", "TAX_REFUND", "BUY", "SELL", "TRANSFER_IN", "TRANSFER_OUT"}
PP_PORTFOLIO_TYPES = {"BUY", "SELL", "TRANSFER_IN", "TRANSFER_OUT", "DELIVERY_INBOUND", "DELIVERY_OUTBOUND"}
# PP/money/currencies.properties:14-746 knows ISO codes and GBX, ILA, ZAC (not GBp)
PP_MINOR = {"GBX", "ILA", "ZAC"}

# What a PP user's UI locale gives where a definition leaves a choice open
# (util/TextUtil.java:13, 269-277; CSVImporter.java:558-568, 823).
LOCALES = {
    "en": {"delimiter": ",", "decimal": "."},
    "de": {"delimiter": ";", "decimal": ","},
    "nl": {"delimiter": ";", "decimal": ","},
    "fr": {"delimiter": ";", "decimal": ","},
}
TOLERANCE = Decimal("0.003")  # ExtractorUtils.java:590-645


def pp_definition_errors(text, kind) -> tuple[dict | None, list[str]]:
    """Why PP's wizard does not load text as a definition, or leaves part of
    the reading to the user's locale."""
    errors = []
    try:
        definition = json.loads(text)
    except ValueError as error:
        return None, [f"not JSON: {error}"]
    # UI/CSVImportDefinitionPage.java:468-527 (:511-516): a file is cast to ONE object
    if not isinstance(definition, dict):
        return None, ["a definition file holds one object, not a list"]
    # CSVConfig.java:213-262: key types
    for key, kind_ in (("label", str), ("target", str), ("delimiter", str), ("isFirstLineHeader", bool)):
        if not isinstance(definition.get(key), kind_):
            errors.append(f"{key} must be a {kind_.__name__}")
    if not isinstance(definition.get("skipLines"), int) or isinstance(definition.get("skipLines"), bool):
        errors.append("skipLines must be an integer")
    if definition.get("target") not in PP_TARGETS:
        errors.append(f"target {definition.get('target')!r}")
    if definition.get("delimiter", "")[:1] not in (",", ";", "\t"):
        errors.append("the delimiter falls back to ;")
    if "encoding" not in definition:
        errors.append("no encoding: the platform's default reads the file")
    columns = definition.get("columns")
    if not isinstance(columns, list) or not columns:
        return definition, errors + ["columns must be a non-empty list"]
    constants = PP_ACCOUNT_TYPES if kind == "account-transaction" else PP_PORTFOLIO_TYPES
    for n, column in enumerate(columns):
        code, fmt = column.get("field"), column.get("format")
        if not isinstance(column.get("label"), str):
            errors.append(f"column {n}: label")
        if code is None:
            continue
        if code not in PP_FIELD_CODES:
            errors.append(f"column {n}: field {code!r}")
        elif code in PP_DATE_FIELDS:
            # CSVImporter.java:396-405: another text silently becomes yyyy-MM-dd'T'HH:mm;
            # CSVConfig.java:160-161 with CSVExtractor.java:107: none fails the import
            if fmt not in PP_DATE_FORMATS:
                errors.append(f"column {n}: date format {fmt!r}")
        elif code in PP_AMOUNT_FIELDS:
            # CSVImporter.java:576-586: another text silently becomes the decimal comma
            if fmt not in PP_AMOUNT_FORMATS:
                errors.append(f"column {n}: amount format {fmt!r}")
        elif code == "type":
            # CSVImporter.java:622-648, 658-678: unlisted constants keep the UI language's label
            entries = dict(entry.split("=", 1) for entry in (fmt or "").split(";") if "=" in entry)
            if set(entries) != constants:
                errors.append(f"column {n}: type constants {sorted(set(constants) ^ set(entries))} not as listed")
            if any(c in text for text in entries.values() for c in "=;") or \
                    len(entries) != len((fmt or "").split(";")):
                errors.append(f"column {n}: a type text holds = or ;")
        elif fmt is not None:
            # CSVImporter.java:241-244: a plain text field's textToFormat throws
            errors.append(f"column {n}: the text field {code} takes no format")
    return definition, errors


def _parse_amount(text, fmt):
    decimal = PP_AMOUNT_FORMATS[fmt]
    grouping = "," if decimal == "." else "."
    try:
        return Decimal(text.replace(grouping, "").replace(decimal, "."))
    except InvalidOperation:
        raise ValueError(f"not a number: {text!r}") from None


@dataclass
class PPClient:
    """What a PP client holds after the imports: securities with their
    currency, one deposit account per currency, the shares."""

    securities: dict[str, dict] = field(default_factory=dict)  # by ISIN, ticker without suffix, or name
    cash: dict[str, Decimal] = field(default_factory=lambda: defaultdict(Decimal))
    shares: dict[str, Decimal] = field(default_factory=lambda: defaultdict(Decimal))
    refused: list[str] = field(default_factory=list)

    def find(self, values):
        # datatransfer/SecurityCache.java:66-116: ISIN, ticker without its suffix, then name
        for key in (values.get("isin"), (values.get("ticker") or "").split(".")[0] or None, values.get("name")):
            if key and key in self.securities:
                return self.securities[key]
        return None

    def add(self, security):
        for key in (security["isin"], (security["ticker"] or "").split(".")[0] or None, security["name"]):
            if key:
                self.securities.setdefault(key, security)


def pp_read(text, definition, locale):
    """The rows of a CSV as PP's importer reads them with definition; the
    locale is used only where the definition leaves something open."""
    defaults = LOCALES[locale]
    delimiter = definition.get("delimiter") or defaults["delimiter"]
    rows = list(csv.reader(io.StringIO(text), delimiter=delimiter))
    if definition.get("isFirstLineHeader"):
        rows = rows[1 + definition.get("skipLines", 0):]
    columns = definition["columns"]
    read = []
    for n, row in enumerate(rows):
        values, error = {}, None
        if len(row) != len(columns):
            read.append((n, None, f"{len(row)} cells for {len(columns)} columns"))
            continue
        for column, cell in zip(columns, row, strict=True):  # CSVConfig.java:133-170: by position
            code, fmt = column.get("field"), column.get("format")
            if code is None or cell == "":
                continue
            try:
                if code in PP_DATE_FIELDS:
                    values[code] = dt.datetime.strptime(cell, PP_DATE_FORMATS[fmt]).date()
                elif code in PP_AMOUNT_FIELDS:
                    values[code] = _parse_amount(cell, fmt or ("0,000.00" if defaults["decimal"] == "." else
                                                               "0.000,00"))
                elif code == "type":
                    entries = {text.lower(): const for const, text in
                               (e.split("=", 1) for e in fmt.split(";"))}
                    if cell.lower() not in entries:  # CSVImporter.java:695-733
                        raise ValueError(f"type {cell!r} unknown")
                    values[code] = entries[cell.lower()]
                else:
                    values[code] = cell
            except (ValueError, KeyError) as problem:
                error = f"{code}: {problem}"
                break
        read.append((n, values, error))
    return read


def pp_import_securities(client, text, definition, locale):
    for n, values, error in pp_read(text, definition, locale):
        if error:
            client.refused.append(f"securities row {n}: {error}")
            continue
        currency = values.get("currency")
        if not currency or not (ISO_4217.fullmatch(currency)):
            # BaseCSVExtractor.java:151-159: an unknown code is the base currency
            client.refused.append(f"securities row {n}: currency {currency!r} becomes the base currency")
            continue
        # CSVSecurityExtractor.java:93-111: a ticker makes Yahoo the feed
        client.add({"isin": values.get("isin"), "ticker": values.get("ticker"), "name": values.get("name"),
                    "currency": currency, "feed": "YAHOO" if values.get("ticker") else None})


def _gross_unit(values):
    """BaseCSVExtractor.java:190-228: Gross Amount + Currency Gross Amount +
    Exchange Rate give the gross value unit (rate x gross in the transaction
    currency); none when the currencies are equal or the gross is empty or 0."""
    gross, currency = values.get("gross"), values.get("currencyGross")
    if not gross or not currency or currency == values.get("currency"):
        return None
    rate = values.get("exchangeRate")
    if rate is None:
        rate = values["value"] / gross
    return {"forex": gross, "currency": currency, "amount": (rate * gross).quantize(Decimal("0.01"))}


def _check_against_security(values, unit, security, where):
    """CheckCurrenciesAction.java:128-179."""
    if values["currency"] == security["currency"]:
        if unit is not None:
            return f"{where}: a gross value unit in {unit['currency']} for a {security['currency']} security"
    else:
        if unit is None:
            return f"{where}: no gross value unit for a {security['currency']} security in {values['currency']}"
        if unit["currency"] != security["currency"]:
            return f"{where}: the gross value is in {unit['currency']}, the security in {security['currency']}"
    return None


def pp_import_account_transactions(client, text, definition, locale, accounts):
    """accounts: the currencies of the deposit accounts the user created."""
    for n, values, error in pp_read(text, definition, locale):
        where = f"account row {n}"
        if error:
            client.refused.append(f"{where}: {error}")
            continue
        # CSVAccountTransactionExtractor.java:72-124, 164-171: required values
        if "value" not in values or "date" not in values:
            client.refused.append(f"{where}: value and date are required")
            continue
        type_ = values.get("type")
        currency = values.get("currency")
        if currency not in accounts:
            # UI/ReviewExtractedItemsPage.java:506-628: no account of the row's currency
            client.refused.append(f"{where}: no deposit account in {currency}")
            continue
        security = client.find(values) if any(values.get(k) for k in ("isin", "ticker", "name")) else None
        if type_ in ("BUY", "SELL", "DIVIDENDS") and security is None:
            client.refused.append(f"{where}: {type_} needs a security")
            continue
        if type_ in ("BUY", "SELL") and not values.get("shares"):
            client.refused.append(f"{where}: {type_} needs shares")
            continue
        # CheckSecurityRelatedValuesAction.java:16-38
        if security is not None and type_ not in ("BUY", "SELL", "DIVIDENDS", "TAXES", "TAX_REFUND", "FEES",
                                                  "FEES_REFUND"):
            client.refused.append(f"{where}: a {type_} carries no security")
            continue
        if values.get("shares") and type_ not in ("BUY", "SELL", "DIVIDENDS"):
            client.refused.append(f"{where}: a {type_} carries no shares")
            continue
        value = values["value"]
        fees, taxes = values.get("fees", Decimal(0)), values.get("taxes", Decimal(0))
        unit = _gross_unit(values)
        if type_ == "TRANSFER_OUT":
            # Extractor.java:471-494: the target is the account of the gross currency
            target = values.get("currencyGross") or currency
            if target not in accounts:
                client.refused.append(f"{where}: no deposit account in {target}")
                continue
            # CSVAccountTransactionExtractor.java:97-114: the source amount is rate x gross
            source = unit["amount"] if unit else value
            client.cash[currency] -= source
            client.cash[target] += values.get("gross") or value
            continue
        if type_ == "TRANSFER_IN" and unit is not None:
            client.refused.append(f"{where}: an inbound transfer with a foreign gross is routed wrongly")
            continue
        if security is not None:
            if type_ in ("BUY", "SELL"):
                # ExtractorUtils.java:590-645: the unit must be value -/+ fees and taxes
                if unit is not None:
                    expected = value - fees - taxes if type_ == "BUY" else value + fees + taxes
                    # (else PP silently replaces the file's gross amount: counted as refused here)
                    if abs(unit["amount"] - expected) > Decimal("0.01"):
                        client.refused.append(f"{where}: gross {unit['amount']} is not value -/+ fees {expected}")
                        continue
                if type_ == "BUY" and fees + taxes > value:  # CheckCurrenciesAction.java:83-95
                    client.refused.append(f"{where}: fees and taxes above the value")
                    continue
            problem = _check_against_security(values, unit, security, where)
            if problem:
                client.refused.append(problem)
                continue
            if type_ == "DIVIDENDS" and unit is not None:
                # CheckForexGrossValueAction.java:63-88: gross = value + taxes + fees
                if abs(unit["amount"] - (value + taxes + fees)) > Decimal("0.01"):
                    client.refused.append(f"{where}: dividend gross {unit['amount']} != {value + taxes + fees}")
                    continue
        elif unit is not None:
            client.refused.append(f"{where}: a gross value unit without a security")
            continue
        inflow = type_ in ("DEPOSIT", "INTEREST", "DIVIDENDS", "FEES_REFUND", "TAX_REFUND", "SELL", "TRANSFER_IN")
        client.cash[currency] += value if inflow else -value
        if type_ in ("BUY", "SELL"):
            client.shares[security["isin"] or security["name"]] += values["shares"] * (1 if type_ == "BUY" else -1)


def pp_import_portfolio_transactions(client, text, definition, locale):
    for n, values, error in pp_read(text, definition, locale):
        where = f"portfolio row {n}"
        if error:
            client.refused.append(f"{where}: {error}")
            continue
        # CSVPortfolioTransactionExtractor.java:101, 143, 189: shares on every row
        if "shares" not in values or "value" not in values or "date" not in values:
            client.refused.append(f"{where}: shares, value and date are required")
            continue
        security = client.find(values)
        if security is None:
            client.refused.append(f"{where}: no security")
            continue
        type_ = values.get("type")
        problem = _check_against_security(values, _gross_unit(values), security, where)
        if problem:
            client.refused.append(problem)
            continue
        if type_ in ("BUY", "SELL"):
            client.cash[values["currency"]] += values["value"] * (1 if type_ == "SELL" else -1)
        inbound = type_ in ("BUY", "DELIVERY_INBOUND", "TRANSFER_IN")
        client.shares[security["isin"] or security["name"]] += values["shares"] * (1 if inbound else -1)


def pp_import(files, locale, accounts=None):
    """Import the files as the docs say (securities, then account, then
    portfolio transactions, each with its own definition) into a client
    with one deposit account per currency the rows use (or accounts)."""
    client = PPClient()
    steps = [("securities.csv", "pp-import-securities.json", "investment-vehicle"),
             ("account-transactions.csv", "pp-import-account-transactions.json", "account-transaction"),
             ("portfolio-transactions.csv", "pp-import-portfolio-transactions.json", "portfolio-transaction")]
    for data, config, target in steps:
        if data not in files:
            continue
        definition, errors = pp_definition_errors(files[config], target)
        assert not errors, (config, errors)
        assert definition["target"] == target, config
        text = files[data]
        if accounts is None and target == "account-transaction":
            accounts = {values.get("currency") for _, values, _ in pp_read(text, definition, locale) if values}
            accounts |= {values.get("currencyGross") for _, values, _ in pp_read(text, definition, locale)
                         if values and values.get("type") == "TRANSFER_OUT"}
            accounts.discard(None)
        if target == "investment-vehicle":
            pp_import_securities(client, text, definition, locale)
        elif target == "account-transaction":
            pp_import_account_transactions(client, text, definition, locale, accounts)
        else:
            pp_import_portfolio_transactions(client, text, definition, locale)
    return client


# -- what the trackers compute from what they imported ----------------------------

def gf_holding(document, symbol, before=None):
    """Ghostfolio's holding of symbol from its BUY and SELL activities in date
    order (its portfolio calculator, apps/api/src/app/portfolio/calculator/:
    a BUY adds quantity x unitPrice to the investment, a SELL takes the
    average cost of what it sells and realises the rest; fees apart), the
    activities dated before `before` only: (quantity, investment, [(date, gain)])."""
    quantity = investment = Decimal(0)
    realised = []
    chosen = [a for a in document["activities"] if a["symbol"] == symbol and a["type"] in ("BUY", "SELL")]
    for activity in sorted(chosen, key=lambda a: dt.datetime.fromisoformat(a["date"])):
        when = dt.datetime.fromisoformat(activity["date"])
        if before is not None and when >= before:
            break
        shares, price = Decimal(repr(activity["quantity"])), Decimal(repr(activity["unitPrice"]))
        if activity["type"] == "BUY":
            quantity += shares
            investment += shares * price
        else:
            average = investment / quantity
            realised.append((when.date(), shares * (price - average)))
            investment -= shares * average
            quantity -= shares
    return quantity, investment, realised


@dataclass
class PPLots:
    """PP's purchase value (snapshot/security/CostCalculation.java, not
    line-checked here): Buy and Delivery Inbound open a lot at the
    transaction's value in its currency, Sell and Delivery Outbound take the
    oldest lots first. open: per security, the lots [shares, value, currency];
    reductions: (security, date, type, shares, value, currency, {currency: cost taken})."""

    open: dict[str, list] = field(default_factory=lambda: defaultdict(list))
    reductions: list = field(default_factory=list)

    def cost(self, security):
        costs = defaultdict(Decimal)
        for _, value, currency in self.open.get(security, []):
            costs[currency] += value
        return dict(costs)

    def shares(self, security):
        return sum((lot[0] for lot in self.open.get(security, [])), Decimal(0))


def pp_lots(files, locale="en", before=None):
    """Replays the account and portfolio transactions (by day and time, each
    file in its order) up to the day before `before` into PPLots."""
    rows = []
    for order, (data, config) in enumerate([("account-transactions.csv", "pp-import-account-transactions.json"),
                                            ("portfolio-transactions.csv", "pp-import-portfolio-transactions.json")]):
        if data not in files:
            continue
        definition = json.loads(files[config])
        times = [row[1] for row in csv.reader(io.StringIO(files[data]))][1:]
        for (n, values, error), time in zip(pp_read(files[data], definition, locale), times, strict=True):
            assert error is None, error
            if values.get("type") in ("BUY", "SELL", "DELIVERY_INBOUND", "DELIVERY_OUTBOUND"):
                rows.append(((values["date"], time, order, n), values))
    lots = PPLots()
    for _, values in sorted(rows, key=lambda r: r[0]):
        if before is not None and values["date"] >= before:
            break
        security = values.get("isin") or values.get("name")
        shares, value, currency = values["shares"], values["value"], values["currency"]
        if values["type"] in ("BUY", "DELIVERY_INBOUND"):
            lots.open[security].append([shares, value, currency])
            continue
        taken, left = defaultdict(Decimal), shares
        while left:
            lot = lots.open[security][0]
            part = min(left, lot[0])
            cost = lot[1] * part / lot[0]
            taken[lot[2]] += cost
            lot[0] -= part
            lot[1] -= cost
            left -= part
            if not lot[0]:
                lots.open[security].pop(0)
        lots.reductions.append((security, values["date"], values["type"], shares, value, currency, dict(taken)))
    return lots

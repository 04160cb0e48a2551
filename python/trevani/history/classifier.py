"""What a cash movement is: DEGIRO's structure first, its description second.

The description texts live in a data file, ``descriptions.tsv`` beside this
module, loaded once: one row per text or pattern, with its language, kind,
form and the source of its group (the file's header says what each form and
each variable part means). A description is recognised whatever the
account's language: DEGIRO writes English and Dutch texts into other
languages' statements.

How a description is read, after folding case, accents and blanks (and
repairing text that was decoded as Latin-1 on the way):

1. a label before a colon decides first: the corporate actions
   ("STOCK DIVIDEND: Koop 1 @ 0 EUR"), the money-market conversions
   ("Conversie geldmarktfonds: Koop ..."), the currency settlements; an
   upper-case label followed by a buy or sale, or by a quantity of a product
   at a price with its ISIN ("RETTIFICA PER FRAZIONAMENTO AZIONARIO: 36 Some
   ETF @ 258,8 EUR (XX0000000002)"), is a corporate action even where the
   table does not list it, and a currency pair bought or sold is FX whatever
   label it has;
2. a buy or sale ("<verb> <quantity> ...") is a trade, or a currency trade
   (FX) where the product is a currency pair ("Achat 4 800 EUR/CHF@0,9412");
3. else the whole text must match one of the table's texts, whose variable
   parts (years, exchanges, amounts, quantities) may be anything of their
   kind;
4. else its shape may tell: a buy or sale in a language whose verbs the
   table lacks ("Kauf 10 zu je 26,08 EUR (GB00B03MLX29)") or with its price
   cut off by a wrapped PDF line ("Acquisto 14 UNITY SOFTWARE INC."), the flatex bank
   named with an amount after it (a sweep's companion), a year with an
   exchange and its code in parentheses (the connection fee), a text without
   digits that names a currency conversion ("FX", "Valuta", "Divisa") or
   a tax on a buy or sale ("Italian Transaction Tax", "Stamp Duty");
5. else it is not known: ``description_kind`` gives None, ``classify``
   OTHER, on a row with an order id too; but ``classify`` files a row whose
   ``change`` is given as None (no amount at all) as MONEY_MARKET where it has
   a product, no order id and a labelled buy or sale as its text: DEGIRO
   books its money-market conversions so, a corporate action's legs with a
   change of 0,00 at least.
"""

from __future__ import annotations

import functools
import importlib.resources
import re
import unicodedata
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from trevani.history.model import Kind

__all__ = [
    "DESCRIPTIONS",
    "LANGUAGES",
    "TEXT_KINDS",
    "Pattern",
    "TradeText",
    "classify",
    "description_for",
    "description_kind",
    "descriptions",
    "fold",
    "parse_trade_text",
    "patterns",
    "sweep_direction",
]

FORMS = ("text", "verb", "prefix", "sweep-in", "sweep-out", "currency-word", "tax-word")

# The variable parts of a text, as regular expressions over folded text.
_NUMBER = r"[+-]?\d+(?:[ .,']\d+)*"
_PARTS = {
    "N": _NUMBER,
    "YEAR": r"\d{4}",
    "CUR": r"[a-z]{2,3}",
    "BANK": r"flatex ?(?:degiro )?bank(?: se| ag)?",
    "EXCHANGE": r".+",
    "ISIN": r"[a-z]{2}[a-z0-9]{9}\d",
    "NAME": r".+?",
    "REST": r".*",
}
# How a variable part is written where the table's texts are shown as examples.
_EXAMPLES = {"BANK": "flatexDEGIRO Bank"}
_TOKEN = re.compile(r"<([A-Z]+)>|\[|\]")
_BLANKS = re.compile(r"\s+")
_QUOTES = str.maketrans({"\u2019": "'", "\u2018": "'", "\u00b4": "'", "`": "'"})


def fold(text: str) -> str:
    """Case, accents, quotes and runs of blanks folded away."""
    text = text.casefold().translate(_QUOTES)
    if not text.isascii():
        text = "".join(
            c for c in unicodedata.normalize("NFKD", text) if not unicodedata.combining(c)
        )
    return _BLANKS.sub(" ", text).strip()


def _fold_part(text: str) -> str:
    """fold() for a literal piece of a pattern: its blanks kept at the ends."""
    lead = " " if text[:1].isspace() else ""
    tail = " " if text[-1:].isspace() and text.strip() else ""
    core = fold(text)
    return f"{lead}{core}{tail}" if core else (" " if text else "")


def _repair(text: str) -> str:
    """UTF-8 text that was read as Latin-1 ("CrÃ©dito"), put back; else as it is."""
    if "Ã" not in text and "Â" not in text:
        return text
    try:
        return text.encode("cp1252").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        try:
            return text.encode("latin-1").decode("utf-8")
        except (UnicodeEncodeError, UnicodeDecodeError):
            return text


@dataclass(frozen=True, slots=True)
class Pattern:
    """One row of the description table."""

    language: str
    kind: Kind
    form: str
    text: str  # as the table writes it, variable parts in <...>
    source: str

    @property
    def example(self) -> str:
        """The text with its optional parts left out, as DEGIRO may write it."""
        out, depth = [], 0
        for piece in re.split(r"(<[A-Z]+>|\[|\])", self.text):
            if piece == "[":
                depth += 1
            elif piece == "]":
                depth -= 1
            elif depth == 0:
                if piece.startswith("<") and piece.endswith(">"):
                    out.append(_EXAMPLES.get(piece[1:-1], piece))
                else:
                    out.append(piece)
        return "".join(out).strip()


def _regex(text: str) -> str:
    out: list[str] = []
    position = 0
    for token in _TOKEN.finditer(text):
        literal = text[position:token.start()]
        if literal:
            out.append(re.escape(_fold_part(literal)))
        if token.group(1) is not None:
            name = token.group(1)
            if name not in _PARTS:
                raise ValueError(f"unknown variable part <{name}> in {text!r}")
            out.append(f"(?:{_PARTS[name]})")
        else:
            out.append("(?:" if token.group() == "[" else ")?")
        position = token.end()
    if text[position:]:
        out.append(re.escape(_fold_part(text[position:])))
    pattern = "".join(out).strip()
    # a blank before an optional part belongs to it: "Fee[ <YEAR>]" is "fee( \d{4})?"
    return pattern.replace(r"\ ", " ")


def _load(rows: Iterable[str]) -> tuple[Pattern, ...]:
    found: list[Pattern] = []
    header_seen = False
    for number, line in enumerate(rows, 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        cells = line.split("\t")
        if not header_seen:
            if cells != ["language", "kind", "form", "text", "source"]:
                raise ValueError(f"descriptions.tsv line {number}: not the table's header")
            header_seen = True
            continue
        if len(cells) != 5:
            raise ValueError(f"descriptions.tsv line {number}: {len(cells)} cells, not 5")
        language, kind, form, text, source = cells
        if form not in FORMS:
            raise ValueError(f"descriptions.tsv line {number}: unknown form {form!r}")
        found.append(Pattern(language, Kind(kind), form, text, source))
    return tuple(found)


@functools.cache
def patterns() -> tuple[Pattern, ...]:
    """The rows of descriptions.tsv, in its order (read once)."""
    table = importlib.resources.files("trevani.history").joinpath("descriptions.tsv")
    return _load(table.read_text(encoding="utf-8").splitlines())


class _Index:
    """The table, compiled: texts by first word, verbs, labels, sweep directions."""

    def __init__(self, rows: Iterable[Pattern]) -> None:
        self.texts: dict[str, list[tuple[re.Pattern[str], Kind, int]]] = {}
        self.labels: dict[str, Kind] = {}
        verbs: dict[str, None] = {}
        words: dict[str, None] = {}
        taxes: dict[str, Kind] = {}
        seen: dict[str, Kind] = {}
        for row in rows:
            if row.form == "verb":
                verbs[fold(row.text)] = None
                continue
            if row.form == "currency-word":
                words[fold(row.text)] = None
                continue
            if row.form == "tax-word":
                taxes[fold(row.text)] = row.kind
                continue
            if row.form == "prefix":
                label = fold(row.text)
                if self.labels.setdefault(label, row.kind) is not row.kind:
                    raise ValueError(f"the description text {row.text!r} is given two kinds")
                continue
            source = _regex(row.text)
            if seen.setdefault(source, row.kind) is not row.kind:
                raise ValueError(f"the description text {row.text!r} is given two kinds")
            first = re.match(r"\w+", fold(row.text))
            if first is None:
                raise ValueError(f"a description text must start with a word: {row.text!r}")
            direction = {"sweep-in": 1, "sweep-out": -1}.get(row.form, 0)
            self.texts.setdefault(first.group(), []).append((re.compile(source), row.kind, direction))
        alternatives = "|".join(re.escape(v) for v in sorted(verbs, key=len, reverse=True))
        # "<verb> <quantity>[ <product>]": "koop 1 @ 0 eur", "compra40 @ 9,9 eur", "koop 7@12 eur"
        self.trade = re.compile(
            rf"(?:{alternatives}) ?(?P<quantity>{_NUMBER})(?:(?: |(?=@))(?P<rest>.*))?"
            if verbs else r"(?!)"
        )
        self.pair = re.compile(r"[a-z]{3}/[a-z]{3} ?@")
        # The words of a currency conversion's legs ("FX Credit", "Valuta
        # Debitering", "Ingreso Cambio de Divisa"), as whole words.
        self.currency_word = re.compile(
            r"(?<!\w)(?:" + "|".join(re.escape(w) for w in sorted(words, key=len, reverse=True))
            + r")(?!\w)" if words else r"(?!)"
        )
        # The words of a tax on a buy or sale, ending the text (an
        # abbreviation in parentheses may follow): a country's name may come
        # before them ("Italian Transaction Tax") or be joined to them
        # ("Finanztransaktionssteuer").
        self.taxes = taxes
        self.tax_word = re.compile(
            "(" + "|".join(re.escape(w) for w in sorted(taxes, key=len, reverse=True))
            + r")(?: \([^()]*\))?$" if taxes else r"(?!)"
        )

    def text(self, folded: str) -> tuple[Kind, int] | None:
        first = re.match(r"\w+", folded)
        if first is None:
            return None
        for regex, kind, direction in self.texts.get(first.group(), ()):
            if regex.fullmatch(folded):
                return kind, direction
        return None

    def kind(self, original: str) -> Kind | None:
        folded = fold(original)
        if not folded:
            return None
        label, colon, rest = folded.partition(":")
        if colon:
            kind = self.labels.get(label.rstrip())
            if kind is not None:
                return kind
            rest = rest.strip()
            shaped = _SHAPE.fullmatch(rest)
            if shaped is not None and shaped.group("pair"):
                return Kind.FX  # a currency pair bought or sold, whatever the label says
            head = original.partition(":")[0].strip()
            if head.isupper() and (self.trade.fullmatch(rest) or shaped is not None):
                return Kind.CORPORATE_ACTION
            if head.isupper() and _QUANTITY_AT.fullmatch(rest) and not self.names_kind(label.rstrip()):
                return Kind.CORPORATE_ACTION  # a split's or product change's leg without a verb
        elif folded in self.labels:
            return self.labels[folded]
        trade = self.trade.fullmatch(folded)
        if trade is not None:
            rest = trade.group("rest") or ""
            return Kind.FX if self.pair.match(rest) else Kind.TRADE
        found = self.text(folded)
        if found is not None:
            return found[0]
        return self.shape(folded, bool(colon), original)

    def names_kind(self, folded: str) -> bool:
        """Whether a text is one the table knows as a whole or names a currency conversion."""
        return self.text(folded) is not None or self.currency_word.fullmatch(folded) is not None

    def shape(self, folded: str, labelled: bool, original: str = "") -> Kind | None:
        """What a text the table does not know says by its shape alone."""
        if not labelled:
            # "<verb> <quantity> <product>@<price> <currency> (<ISIN>)" in a
            # language whose verbs the table lacks: a trade, or a currency trade
            shaped = _SHAPE.fullmatch(folded)
            if shaped is not None:
                return Kind.FX if shaped.group("pair") else Kind.TRADE
            # "<verb> <whole quantity> <product name>", its price cut off where
            # a PDF statement wrapped the line ("Acquisto 14 UNITY SOFTWARE INC.")
            if _CUT_TRADE.fullmatch(folded) and not _AMOUNT_PER.match(original.strip()):
                return Kind.TRADE
        if _CONNECTION.fullmatch(folded):
            return Kind.FEE  # "<words> <year> (<exchange> - <code>)": a year's exchange connection
        if _SWEEP.search(folded):
            return Kind.CASH_SWEEP  # "... <bank>: <amount> <currency>", "... Cash Sweep Transfer"
        if not any(c.isdigit() for c in folded):
            outside = _PARENTHESES.sub(" ", folded)
            if self.currency_word.search(outside):
                return Kind.FX
            tax = self.tax_word.search(folded)
            if tax is not None:
                return self.taxes[tax.group(1)]
        return None


# A buy or sale by its shape: a word, a quantity, a product or currency pair,
# a price with its currency, an ISIN in parentheses (perhaps empty).
_SHAPE = re.compile(
    rf"[^\W\d_]+ ?{_NUMBER} (?:(?P<pair>[a-z]{{3}}/[a-z]{{3}})|.*?) ?"
    rf"(?:@|\bzu je\b|\bat\b|\bza\b|\bv\b|\bprzy\b) ?{_NUMBER} [a-z]{{2,3}}"
    r"(?: ?\((?:[a-z]{2}[a-z0-9]{9}\d)?\))?"
)
# A quantity of a product at a price, with its ISIN, and no buy or sale verb:
# what an upper-case label writes after its colon for a split's or a product
# change's legs ("FRAZIONAMENTO AZIONARIO: 50 NVIDIA Corp @ 120,888 USD (US67066G1040)").
_QUANTITY_AT = re.compile(
    rf"{_NUMBER} (?![a-z]{{3}}/[a-z]{{3}})\S.*? ?@ ?{_NUMBER} [a-z]{{2,3}} ?"
    r"\([a-z]{2}[a-z0-9]{9}\d\)"
)
# A buy or sale whose price was cut off: one word, a whole quantity that is no
# year, and a product's name: neither a currency pair nor a currency code alone
# or before a number ("5 usd", "5 eur 3,2").
_CUT_TRADE = re.compile(
    r"[^\W\d_]+ (?!(?:19|20)\d\d\b)\d+ "
    r"(?![a-z]{3}/[a-z]{3})(?![a-z]{3}(?:$| ?[\d+-]))[^\W\d_].*"
)
# ... nor a currency code and a word in lower case ("5 EUR pro Aktie").
_AMOUNT_PER = re.compile(r"\S+\s+\d+\s+[A-Z]{3}\b\s*[^\W\d_A-Z]")
# The flatex bank named with an amount after it: only a sweep's companion does
# that; and the sweep itself is "<bank> Cash Sweep Transfer" in every language.
_SWEEP = re.compile(rf"\b{_PARTS['BANK']}:? ?{_NUMBER} [a-z]{{3}}$|^[a-z]+ cash sweep transfer$")
_PARENTHESES = re.compile(r"\([^()]*\)")
# A year and an exchange with its code in parentheses: only the yearly
# connection fee names them ("... 2024 (London Stock Exchange (LSE) - LSE)").
_CONNECTION = re.compile(r"[^\W\d][^\d()]* (?:19|20)\d\d \((?:.+ )?- [a-z]{2,4}\)")


@functools.cache
def _index() -> _Index:
    return _Index(patterns())


def _build_index(rows: Iterable[tuple[str, Kind, str]]) -> _Index:
    """An index of (language, kind, text) rows; ValueError for a text given two kinds."""
    return _Index(Pattern(language, kind, "text", text, "") for language, kind, text in rows)


# ---------------------------------------------------------------- the table as texts

# (language, kind, text) per row of the table, the variable parts left out:
# the texts as DEGIRO writes them at their shortest, in the table's order.
DESCRIPTIONS: tuple[tuple[str, Kind, str], ...] = tuple(
    (row.language, row.kind, row.example) for row in patterns()
    if row.form not in ("currency-word", "tax-word")
)

# The languages of the table, in its order: English, Dutch, German, French,
# Spanish, Italian, Portuguese, Polish, Czech, Greek, Swedish, Danish,
# Finnish, Norwegian, Hungarian.
LANGUAGES: tuple[str, ...] = tuple(dict.fromkeys(language for language, _, _ in DESCRIPTIONS))

# The kinds that only a description can tell: the structure of a movement
# without an order gives no more than "a product" or "no product". TRADE,
# CASH_SWEEP and MONEY_MARKET come from the structure (an order id, the
# movement's type) as much as from the text, and OTHER is what is left.
TEXT_KINDS: frozenset[Kind] = frozenset({
    Kind.DIVIDEND,
    Kind.DIVIDEND_TAX,
    Kind.DIVIDEND_FEE,
    Kind.INTEREST,
    Kind.DEPOSIT,
    Kind.WITHDRAWAL,
    Kind.FEE,
    Kind.FX,
    Kind.CORPORATE_ACTION,
})


def descriptions(kind: Kind | str, language: str) -> tuple[str, ...]:
    """The table's texts of ``kind`` in ``language``, in the table's order."""
    kind = Kind(kind)
    return tuple(text for lang, k, text in DESCRIPTIONS if lang == language and k is kind)


def description_for(kind: Kind | str, language: str) -> str:
    """The first text of ``kind`` in ``language``; LookupError where there is none."""
    texts = descriptions(kind, language)
    if not texts:
        raise LookupError(f"no {Kind(kind)} description in language {language!r}")
    return texts[0]


# ---------------------------------------------------------------- reading a text

_KIND_OF_TEXT: dict[str, Kind | None] = {}  # description as DEGIRO gave it -> kind


def description_kind(description: object) -> Kind | None:
    """The kind a description says, None for a text the table does not know."""
    if not isinstance(description, str):
        return None
    cache = _KIND_OF_TEXT
    try:
        return cache[description]
    except KeyError:
        pass
    kind = _index().kind(_repair(description))
    if len(cache) < 100_000:
        cache[description] = kind
    return kind


def sweep_direction(description: object) -> int | None:
    """For a flatex sweep's text-only companion: +1 where it names money coming
    from the flatex account into the DEGIRO cash view, -1 where it names money
    going to it; None for any other text."""
    if not isinstance(description, str):
        return None
    found = _index().text(fold(_repair(description)))
    if found is None or not found[1]:
        return None
    return found[1]


@dataclass(frozen=True, slots=True)
class TradeText:
    """What a buy or sale's description says: "Koop 11 @ 40,15 EUR",
    "Buy 4 Constellation Energy Corp@244 USD (US21037T1097)"."""

    kind: Kind  # TRADE, FX (a currency pair), CORPORATE_ACTION or MONEY_MARKET
    buying: bool
    quantity: float
    name: str | None
    price: float | None
    currency: str | None
    isin: str | None


# The words of a buy, by language; a sale's are the second verb of each language.
_TRADE = re.compile(rf"(?P<verb>[^\W\d_]+) ?(?P<quantity>{_NUMBER})(?: (?P<rest>.*))?$")
_TRADE_TAIL = re.compile(
    rf"(?P<name>.*?) ?(?:@|\bzu je\b|\bat\b|\bza\b|\bprzy\b) ?(?P<price>{_NUMBER}) "
    r"(?P<currency>[A-Za-z]{2,3})(?: ?\((?P<isin>[A-Za-z]{2}[A-Za-z0-9]{9}\d)?\))?$",
    re.IGNORECASE,
)


@functools.cache
def _verbs() -> dict[str, tuple[str, bool]]:
    """Folded verb -> (its language, whether it is a buy)."""
    found: dict[str, tuple[str, bool]] = {}
    counts: dict[str, int] = {}
    for row in patterns():
        if row.form == "verb":
            number = counts.get(row.language, 0)
            counts[row.language] = number + 1
            found.setdefault(fold(row.text), (row.language, number == 0))
    return found


def parse_number(text: str, decimal: str | None = None) -> float | None:
    """A quantity or price as DEGIRO writes it: "4 800", "1.241,8", "1,094.5", "0,000974".

    ``decimal`` is the text's decimal mark where known; without it a lone
    mark is taken as the decimal one.
    """
    digits = re.sub(r"[\s']", "", text)
    negative = digits.startswith("-")
    digits = digits.lstrip("+-")
    if decimal is None:
        if "," in digits and "." in digits:
            decimal = "," if digits.rfind(",") > digits.rfind(".") else "."
        elif digits.count(",") == 1 and "." not in digits:
            decimal = ","
        else:
            decimal = "." if digits.count(".") == 1 else ""
    if decimal and decimal in digits:
        whole, _, fraction = digits.rpartition(decimal)
        digits = whole.replace(",", "").replace(".", "") + "." + fraction
    else:
        digits = digits.replace(",", "").replace(".", "")
    try:
        value = float(digits)
    except ValueError:
        return None
    return -value if negative else value


def _decimal_mark(text: str, otherwise: str) -> str:
    """The decimal mark of a number inside a text, told from its shape: of two
    marks the last; a mark that repeats groups thousands; a lone mark is the
    decimal one unless exactly three digits follow it ("147,12", "0,000974"
    against "1,094"), and then it is ``otherwise``'s."""
    digits = re.sub(r"[\s']", "", text)
    if "," in digits and "." in digits:
        return "," if digits.rfind(",") > digits.rfind(".") else "."
    for mark, other in ((",", "."), (".", ",")):
        count = digits.count(mark)
        if count > 1:
            return other
        if count == 1:
            return mark if len(digits) - digits.rfind(mark) - 1 != 3 else otherwise
    return otherwise


def parse_trade_text(description: str, decimal: str | None = None) -> TradeText | None:
    """The parts of a buy or sale's description, any label before it left out;
    None for any other text. A number's decimal mark is told from its shape;
    where the shape leaves it open ("1,094"), it is ``decimal``, or without
    it the mark of the verb's language (a point in English texts, a comma in
    the others): DEGIRO writes the account language's numbers into the
    English texts of other languages' statements ("41,88 EUR" in Czech)."""
    original = _BLANKS.sub(" ", _repair(description)).strip()
    kind = _index().kind(original)
    if kind not in (Kind.TRADE, Kind.FX, Kind.CORPORATE_ACTION, Kind.MONEY_MARKET):
        return None
    head, colon, rest = original.partition(":")
    text = rest.strip() if colon else original
    trade = _TRADE.match(text)
    if trade is None:
        return None
    verb = _verbs().get(fold(trade.group("verb")))
    if verb is None:
        return None
    language, buying = verb
    if decimal is None:
        decimal = "." if language == "en" else ","
    quantity = parse_number(trade.group("quantity"), _decimal_mark(trade.group("quantity"), decimal))
    if quantity is None:
        return None
    rest_text = trade.group("rest") or ""
    name = price = currency = isin = None
    tail = _TRADE_TAIL.match(rest_text)
    if tail is not None:
        name = tail.group("name").strip() or None
        price = parse_number(tail.group("price"), _decimal_mark(tail.group("price"), decimal))
        currency = tail.group("currency").upper()
        isin = tail.group("isin")
    elif rest_text:
        name = rest_text
    return TradeText(kind, buying, quantity, name, price, currency, isin)


# ---------------------------------------------------------------- classification

_CASH_FUND_TYPES = frozenset({"CASH_FUND_TRANSACTION", "CASH_FUND_NAV_CHANGE"})
_CASH_SWEEP_TYPES = frozenset({"FLATEX_CASH_SWEEP"})


def classify(row: Mapping[str, Any]) -> Kind:
    """The kind of one row of DEGIRO's account overview (or of a statement).

    DEGIRO's structure decides first: a cash-fund ``type`` is MONEY_MARKET, a
    flatex sweep ``type`` CASH_SWEEP, a row with an ``exchangeRate`` one leg
    of a currency conversion (FX). Then the description: a known text gives
    its kind (FX legs and currency trades carry an order id too); a buy or
    sale is TRADE where it names a product or an order, OTHER where it names
    neither. A description the table does not know, nor its shape tells, is
    OTHER, on a row with an ``orderId`` too: an order's rows are its costs and
    taxes, but also its currency legs.

    A row that gives its ``change`` as None (a statement's empty amount) and
    whose text the table does not know is a money-market conversion where it
    has a product, no order and a labelled buy or sale as its text: DEGIRO
    books no change on those, while a corporate action's legs carry one.
    """
    kind = _kind(
        row.get("type"), row.get("exchangeRate"), row.get("orderId"), row.get("productId"),
        row.get("description"),
    )
    if (
        kind is Kind.OTHER and "change" in row and row["change"] is None
        and _conversion_without_change(row.get("description"), row.get("productId"), row.get("orderId"))
    ):
        return Kind.MONEY_MARKET
    return kind


# "<label>: <verb> <quantity> <at> ...", or a fractional quantity alone: a
# buy or sale behind a label, whatever the price is (DEGIRO's PDF statements
# garble or drop it); a bare year ("levy 2024") is no quantity.
_LABELLED_TRADE = re.compile(
    rf"[^:]*[^\W\d_][^:]*: ?[^\W\d_]+ ?"
    rf"(?:{_NUMBER} ?(?:@|\bzu je\b|\bat\b|\bza\b|\bv\b|\bprzy\b).*|\d+(?:[ .,']\d+)+)"
)


def _conversion_without_change(text: Any, product_id: Any, order_id: Any) -> bool:
    """A money-market conversion told by its structure: DEGIRO books it on the
    fund as a labelled buy or sale without an order and without any change
    (a corporate action's legs carry a change, 0,00 at least)."""
    if not isinstance(text, str) or _has_id(order_id) or not _has_id(product_id):
        return False
    if description_kind(text) is not None:
        return False  # a text the table or its shape knows keeps that kind
    return _LABELLED_TRADE.fullmatch(fold(_repair(text))) is not None


def _kind(movement_type: Any, rate: Any, order_id: Any, product_id: Any, text: Any) -> Kind:
    if movement_type in _CASH_FUND_TYPES:
        return Kind.MONEY_MARKET
    if movement_type in _CASH_SWEEP_TYPES:
        return Kind.CASH_SWEEP
    if rate is not None:
        return Kind.FX
    return _kind_by_text(text, product_id, order_id)


def _has_id(value: Any) -> bool:
    if value is None or value is False:
        return False
    if isinstance(value, str):
        return bool(value) and value != "0"
    return bool(value)


def _kind_by_text(text: Any, product_id: Any, order_id: Any = None) -> Kind:
    kind = description_kind(text)
    ordered = isinstance(order_id, str) and bool(order_id)
    if kind is None:
        # Never a guess: an order's row also carries its currency legs, and a
        # conversion's words the table lacks are no cost of the order.
        return Kind.OTHER
    if kind is Kind.TRADE and not ordered and not _has_id(product_id):
        return Kind.OTHER  # a buy of nothing: neither order nor product
    return kind

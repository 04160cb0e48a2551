"""Small shared helpers: the enumeration base and the market-suffix table."""

from collections.abc import Mapping
from enum import Enum
from types import MappingProxyType

__all__ = ["BaseEnum", "get_exchange_mic_to_suffix_dict"]


class BaseEnum(str, Enum):
    """Enumeration whose members are their own text.

    A member is a ``str`` equal to its value, so callers may pass either the
    member or the plain text wherever a member is expected. ``str()``,
    ``format()`` and f-strings give the value, not ``Class.MEMBER``.
    """

    def __str__(self) -> str:
        return self.value

    def __format__(self, format_spec: str) -> str:
        return format(self.value, format_spec)


# ISO 10383 MIC of each market -> ticker suffix used by common market-data
# conventions ("ASML" on Euronext Amsterdam is "ASML.AS"). US markets carry
# no suffix, hence the empty texts. Segment and growth-market MICs share the
# suffix of their main market.
_EXCHANGE_MIC_TO_SUFFIX = {
    # Euronext
    "XAMS": "AS",  # Amsterdam
    "XPAR": "PA",  # Paris
    "ALXP": "PA",  # Euronext Growth Paris
    "XMLI": "PA",  # Euronext Access Paris
    "XBRU": "BR",  # Brussels
    "ALXB": "BR",  # Euronext Growth Brussels
    "XLIS": "LS",  # Lisbon
    "ALXL": "LS",  # Euronext Growth Lisbon
    "XDUB": "IR",  # Euronext Dublin, operating MIC
    "XMSM": "IR",  # Dublin
    "XESM": "IR",  # Euronext Growth Dublin
    "XOSL": "OL",  # Oslo
    "XOAS": "OL",  # Euronext Expand Oslo
    "MERK": "OL",  # Euronext Growth Oslo
    # Germany
    "XETR": "DE",  # Xetra
    "XFRA": "F",  # Frankfurt floor
    "XSTU": "SG",  # Stuttgart
    "XMUN": "MU",  # Munich
    "XBER": "BE",  # Berlin
    "XHAM": "HM",  # Hamburg
    "XDUS": "DU",  # Duesseldorf
    "XHAN": "HA",  # Hanover
    # Tradegate has no widely used suffix: its tickers stay bare.
    "XGAT": "",
    # United Kingdom
    "XLON": "L",  # London Stock Exchange
    "AIMX": "L",  # AIM, London
    "ILSE": "IL",  # London International Order Book
    # Southern Europe
    "XMIL": "MI",  # Borsa Italiana
    "MTAA": "MI",  # Euronext Milan segment
    "ETFP": "MI",  # Borsa Italiana ETF segment
    "EXGM": "MI",  # Euronext Global Equity Market, Milan
    "XMAD": "MC",  # Bolsa de Madrid
    "XMCE": "MC",  # Spanish continuous market
    "BMEX": "MC",  # BME, operating MIC
    "XATH": "AT",  # Athens
    "ASEX": "AT",  # Athens, operating MIC
    # Switzerland and Austria
    "XSWX": "SW",  # SIX Swiss Exchange
    "XVTX": "SW",  # SIX Swiss blue chips segment
    "XWBO": "VI",  # Vienna
    "XVIE": "VI",  # Vienna, operating MIC
    # Nordic and Baltic
    "XSTO": "ST",  # Stockholm
    "FNSE": "ST",  # First North Sweden
    "XCSE": "CO",  # Copenhagen
    "FNDK": "CO",  # First North Denmark
    "XHEL": "HE",  # Helsinki
    "FNFI": "HE",  # First North Finland
    "XICE": "IC",  # Iceland
    "XTAL": "TL",  # Tallinn
    "XRIS": "RG",  # Riga
    "XLIT": "VS",  # Vilnius
    # Central and Eastern Europe
    "XWAR": "WA",  # Warsaw
    "XPRA": "PR",  # Prague
    "XBUD": "BD",  # Budapest
    "XIST": "IS",  # Istanbul
    # Americas
    "XTSE": "TO",  # Toronto
    "XTSX": "V",  # TSX Venture
    "XCNQ": "CN",  # Canadian Securities Exchange
    "CNSX": "CN",  # Canadian Securities Exchange, operating MIC
    "NEOE": "NE",  # Cboe Canada
    "XMEX": "MX",  # Mexico
    "BVMF": "SA",  # B3, Sao Paulo
    "XNYS": "",  # NYSE
    "XNAS": "",  # NASDAQ
    "XNGS": "",  # NASDAQ Global Select
    "XNMS": "",  # NASDAQ Global Market
    "XNCM": "",  # NASDAQ Capital Market
    "XASE": "",  # NYSE American
    "ARCX": "",  # NYSE Arca
    "BATS": "",  # Cboe BZX
    "IEXG": "",  # IEX
    "OTCM": "",  # OTC Markets
    "OOTC": "",  # other OTC
    # Asia-Pacific
    "XASX": "AX",  # Australian Securities Exchange
    "XNZE": "NZ",  # New Zealand
    "XHKG": "HK",  # Hong Kong
    "XTKS": "T",  # Tokyo
    "XJPX": "T",  # Japan Exchange Group, operating MIC
    "XSES": "SI",  # Singapore
}

_EXCHANGE_MIC_TO_SUFFIX_VIEW = MappingProxyType(_EXCHANGE_MIC_TO_SUFFIX)


def get_exchange_mic_to_suffix_dict() -> Mapping[str, str]:
    """Return the read-only mapping from exchange MIC code to ticker suffix.

    The mapping is built once and shared by every caller; ``get(mic)`` gives
    the suffix, an empty text where the market uses none (US markets), or
    None for a MIC it does not know.
    """
    return _EXCHANGE_MIC_TO_SUFFIX_VIEW

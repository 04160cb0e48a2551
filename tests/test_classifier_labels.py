"""An upper-case label, a colon, then a quantity of a product at a price with
its ISIN and no buy or sale verb: how DEGIRO writes the legs of some splits and
product changes. Such a text is a corporate action whether or not the table
lists its label; a label the table knows as another kind keeps that kind, and
anything short of the whole shape stays unknown (OTHER): never a guess.
"""

import pytest

from trevani.history import Kind, classify, description_kind

_PRODUCT = {"productId": 4586985}


@pytest.mark.parametrize("text", [
    # a split's two legs, the label not in the table (an Italian statement)
    "RETTIFICA PER FRAZIONAMENTO AZIONARIO: 36 Some ETF @ 258,8 EUR (XX0000000002)",
    "RETTIFICA PER FRAZIONAMENTO AZIONARIO: 900 Some ETF @ 10,352 EUR (XX0000000002)",
    # the label the table lists, and a French one DEGIRO writes in mixed case
    "FRAZIONAMENTO AZIONARIO: 50 NVIDIA Corp @ 120,888 USD (US67066G1040)",
    "Ajustement fractionnement: 10 Worldline SA @ 3,50 EUR (FR0011981968)",
    # unlisted labels: a name that starts with a digit, no blank around "@",
    # a quantity with thousands, accents in the label
    "CAMBIO DI PRODOTTO: 10 3M Co@100 USD (US88579Y1010)",
    "CAMBIO DI PRODOTTO: 1.250 Some Fund - Non tradeable @ 0 EUR (LU0000000003)",
    "ÚPRAVA SPLITU: 3 Tesla Inc @ 297,0967 USD (US88160R1014)",
])
def test_label_with_a_quantity_at_a_price_is_a_corporate_action(text):
    assert description_kind(text) is Kind.CORPORATE_ACTION
    for change in (-6044.4, 0.0, 9316.8):
        assert classify({"description": text, **_PRODUCT, "change": change}) is Kind.CORPORATE_ACTION


@pytest.mark.parametrize("text, kind", [
    # a label the table gives another kind keeps it
    ("Conversione Fondo Comune Monetario: 2.541,7158 @ 1 EUR (NL0011280581)", Kind.MONEY_MARKET),
    ("Konverze Peněžního Fondu: 0,8357 @ 0,9811 EUR (NL0010661914)", Kind.MONEY_MARKET),
    # a label that is itself a text of another kind, or a currency word: no guess
    ("DIVIDEND: 10 Foo SA @ 3,50 EUR (FR0011981968)", Kind.OTHER),
    ("FX: 1 000 Foo SA @ 1,0834 EUR (US0000000001)", Kind.OTHER),
    # a label not in upper case, nor in the table
    ("Rettifica: 36 Some ETF @ 258,8 EUR (XX0000000002)", Kind.OTHER),
    # the shape cut short: no ISIN, no price, no name, a currency pair
    ("RETTIFICA: 36 Some ETF @ 258,8 EUR", Kind.OTHER),
    ("RETTIFICA: 36 Some ETF (XX0000000002)", Kind.OTHER),
    ("RETTIFICA: 36 @ 258,8 EUR (XX0000000002)", Kind.OTHER),
    ("RETTIFICA: 4 800 EUR/CHF@0,9412 CHF ()", Kind.OTHER),
    # the same quantity without any label
    ("36 Some ETF @ 258,8 EUR (XX0000000002)", Kind.OTHER),
])
def test_other_labels_and_partial_shapes_are_not_guessed(text, kind):
    assert classify({"description": text, **_PRODUCT, "change": -12.5}) is kind

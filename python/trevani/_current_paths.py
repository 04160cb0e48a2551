"""DEGIRO's current paths for what the connector still calls at an old one.

DEGIRO moved the products configuration (the "dictionary" that
``get_products_config()`` reads) in September 2025 from
``/product_search/config/dictionary`` to :data:`PRODUCTS_CONFIG_PATH`.
The connector reads ``urls.PRODUCTS_CONFIG`` at each call, so pointing that
constant at the current path, on the scheme and host it names at that
moment (DEGIRO's, or a simulated service's on loopback), keeps the very
same call on the connector.

The constant is left at the current path rather than put back: the
rewrite gives the same value whatever it starts from, so two threads that
call it at once cannot undo each other, and the old path is of no use.
"""

from __future__ import annotations

import urllib.parse

from degiro_connector.core.constants import urls  # type: ignore[import-untyped]

__all__ = ["PRODUCTS_CONFIG_PATH", "use_current_products_config_path"]

PRODUCTS_CONFIG_PATH = "/productsearch/secure/v1/config/dictionary"


def use_current_products_config_path() -> None:
    """Point ``urls.PRODUCTS_CONFIG`` at PRODUCTS_CONFIG_PATH on the scheme
    and host it names now; its query, if any, is dropped."""
    parts = urllib.parse.urlsplit(urls.PRODUCTS_CONFIG)
    current = f"{parts.scheme}://{parts.netloc}{PRODUCTS_CONFIG_PATH}"
    if urls.PRODUCTS_CONFIG != current:
        urls.PRODUCTS_CONFIG = current

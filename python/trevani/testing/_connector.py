"""Pointing degiro_connector at a service on loopback, and putting it back.

The connector reads its URL constants at each request, so rewriting them
sends every request to the service; loopback is also exempted from any
proxy of the environment.
"""

from __future__ import annotations

import os
import urllib.parse

__all__ = ["point_connector_at", "restore_connector_urls"]

_LOOPBACK_HOSTS = ("127.0.0.1", "localhost")


def point_connector_at(base_url: str) -> dict[str, str]:
    """Rewrite every URL constant of degiro_connector to base_url.

    Each URL keeps its path and query ("https://trader.degiro.nl/login/
    secure/login" becomes base_url + "/login/secure/login"), so nothing the
    connector sends leaves the machine. Returns the previous values, for
    restore_connector_urls().
    """
    from degiro_connector.core.constants import urls  # type: ignore[import-untyped]

    base_url = base_url.rstrip("/")
    saved = {
        name: value
        for name, value in vars(urls).items()
        if not name.startswith("_")
        and isinstance(value, str)
        and value.startswith(("https://", "http://"))
    }
    for name, value in saved.items():
        parts = urllib.parse.urlsplit(value)
        origin = f"{parts.scheme}://{parts.netloc}"
        setattr(urls, name, base_url + value[len(origin):])
    return saved


def restore_connector_urls(saved: dict[str, str]) -> None:
    """Put back the URL constants that point_connector_at() returned."""
    from degiro_connector.core.constants import urls

    for name, value in saved.items():
        setattr(urls, name, value)


def exempt_loopback_from_proxies() -> dict[str, str | None]:
    """Add loopback to NO_PROXY and no_proxy; returns what they were."""
    saved: dict[str, str | None] = {}
    for name in ("NO_PROXY", "no_proxy"):
        saved[name] = os.environ.get(name)
        entries = [e for e in (saved[name] or "").split(",") if e.strip()]
        for host in _LOOPBACK_HOSTS:
            if host not in entries:
                entries.append(host)
        os.environ[name] = ",".join(entries)
    return saved


def restore_environment(saved: dict[str, str | None]) -> None:
    """Put back the variables that exempt_loopback_from_proxies() changed."""
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value

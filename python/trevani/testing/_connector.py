"""Pointing degiro_connector at a service on loopback, putting it back, and
sealing the process while a service runs.

The connector reads its URL constants (``core/constants/urls.py``) at each
request, so rewriting them sends those requests to the service. The product
search keeps its own copy of its URLs, in a class attribute filled when its
module is first imported; that copy is rewritten too. Loopback is exempted
from any proxy of the environment.

Services register here when they start (attach) and leave when they stop
(detach). The connector follows the newest running service; when it stops,
the connector goes back to the newest one still running, and to DEGIRO's
own URLs once none runs, whatever the order of the stops.

While any service runs, the process is sealed: an audit hook on the socket
events refuses every connection, datagram and name lookup that would leave
127.0.0.0/8 and ::1, with a LoopbackOnlyError naming the address. A client
that bypasses the connector's URLs (a TradingAPI made before the service
started, a URL typed by hand) fails at once instead of reaching DEGIRO.
"""

from __future__ import annotations

import ipaddress
import os
import sys
import threading
import urllib.parse
from typing import Any

__all__ = [
    "LoopbackOnlyError",
    "attach",
    "detach",
    "exempt_loopback_from_proxies",
    "point_connector_at",
    "restore_connector_urls",
    "restore_environment",
]

_LOOPBACK_HOSTS = ("127.0.0.1", "localhost")
# Host names that resolve to loopback without asking anybody.
_LOOPBACK_NAMES = frozenset({"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"})
# The key prefix of the product search's own URLs in point_connector_at()'s result.
_SEARCH_PREFIX = "ActionProductSearch:"
_SOCKET_EVENTS = frozenset({
    "socket.connect",
    "socket.sendto",
    "socket.sendmsg",
    "socket.getaddrinfo",
    "socket.gethostbyname",
    "socket.gethostbyaddr",
})


class LoopbackOnlyError(ConnectionRefusedError):
    """A connection outside loopback while a simulated DEGIRO service runs."""


def _search_action() -> Any:
    """The product search's action class; importing it fills its URL copy."""
    from degiro_connector.trading.actions.action_product_search import (  # type: ignore[import-untyped]
        ActionProductSearch,
    )

    return ActionProductSearch


def _on_service(base_url: str, url: str) -> str:
    parts = urllib.parse.urlsplit(url)
    return base_url + url[len(f"{parts.scheme}://{parts.netloc}"):]


def point_connector_at(base_url: str) -> dict[str, str]:
    """Rewrite every URL degiro_connector holds to base_url.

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
        setattr(urls, name, _on_service(base_url, value))
    matching: dict[str, str] = _search_action().PRODUCT_SEARCH_REQUEST_URL_MATCHING
    for name, value in list(matching.items()):
        saved[_SEARCH_PREFIX + name] = value
        matching[name] = _on_service(base_url, value)
    return saved


def restore_connector_urls(saved: dict[str, str]) -> None:
    """Put back the URLs that point_connector_at() returned."""
    from degiro_connector.core.constants import urls

    matching: dict[str, str] = _search_action().PRODUCT_SEARCH_REQUEST_URL_MATCHING
    for name, value in saved.items():
        if name.startswith(_SEARCH_PREFIX):
            matching[name[len(_SEARCH_PREFIX):]] = value
        else:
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


# -- running services ---------------------------------------------------------

_lock = threading.Lock()
_running: list[str] = []  # base URLs, oldest first
_real_urls: dict[str, str] = {}
_real_environment: dict[str, str | None] = {}
_hook_installed = False


def attach(base_url: str) -> None:
    """A service starts: seal the process and point the connector at it."""
    global _hook_installed, _real_urls, _real_environment
    with _lock:
        if not _hook_installed:
            sys.addaudithook(_audit)
            _hook_installed = True
        if not _running:
            _real_environment = exempt_loopback_from_proxies()
            _real_urls = point_connector_at(base_url)
        else:
            point_connector_at(base_url)
        _running.append(base_url)


def detach(base_url: str) -> None:
    """A service stops: the connector goes to the newest one left, or home."""
    with _lock:
        if base_url not in _running:
            return
        _running.remove(base_url)
        if _running:
            point_connector_at(_running[-1])
        else:
            restore_connector_urls(_real_urls)
            restore_environment(_real_environment)
            _real_urls.clear()
            _real_environment.clear()


def running_services() -> tuple[str, ...]:
    """The base URLs of the running services, oldest first."""
    with _lock:
        return tuple(_running)


# -- the seal -------------------------------------------------------------------


def _is_loopback_host(host: object) -> bool:
    if host is None:
        return True  # a passive (listening) look-up
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if not isinstance(host, str):
        return False
    name = host.strip("[]").partition("%")[0]
    if name.lower().rstrip(".") in _LOOPBACK_NAMES:
        return True
    try:
        address = ipaddress.ip_address(name)
    except ValueError:
        return False  # a name that would be asked of a resolver
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address.is_loopback


def _where(event: str, args: tuple[Any, ...]) -> tuple[object, object] | None:
    """(host, port) that an audited socket event reaches, None if local."""
    if event == "socket.connect" or event == "socket.sendto":
        address = args[1]
    elif event == "socket.sendmsg":
        address = args[1]
        if address is None:
            return None  # a connected socket, checked at its connect
    elif event == "socket.getaddrinfo":
        return args[0], args[1]
    else:  # gethostbyname, gethostbyaddr
        return args[0], None
    if isinstance(address, tuple) and len(address) >= 2:
        return address[0], address[1]
    return None  # a Unix socket path, or an address family that stays local


def _audit(event: str, args: tuple[Any, ...]) -> None:
    if not _running or event not in _SOCKET_EVENTS:
        return
    where = _where(event, args)
    if where is None or _is_loopback_host(where[0]):
        return
    host, port = where
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    target = f"{host} port {port}" if port is not None else f"{host}"
    raise LoopbackOnlyError(
        f"connection to {target} refused: a simulated DEGIRO service is running, and "
        "while one runs the process may reach 127.0.0.0/8 and ::1 only"
    )

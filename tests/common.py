"""Helpers shared by the test modules (and by the benchmarks, which add this
directory to sys.path): traceback entry names, a fresh interpreter, a
concrete subclass of an abstract class, and stand-ins for the connector's
request message classes."""

import json
import subprocess
import sys
import textwrap
import traceback
import types

from doubles import Truthy  # noqa: F401  (re-exported: one place to import doubles from)


def entry_names(exc):
    """The names of the traceback entries of exc, outermost first."""
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


def run_isolated(code, tmp_path, *, env=None):
    """Runs code in a fresh interpreter (in tmp_path); returns the JSON that its
    last output line holds. A failing run fails the test with its stderr."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def concrete(base, name="Broker", namespace=None):
    """A subclass of an abstract class that keeps the base's abstract methods
    and can still be instantiated: its set of abstract methods is emptied."""
    cls = type(base)(name, (base,), dict(namespace or {}))
    cls.__abstractmethods__ = frozenset()
    return cls


def connector_messages(record=None, convert=None):
    """Stand-ins for the connector's Update and ProductsInfo message classes and
    for pb_handler, as trevani.orlamo uses them.

    With record, a callable (what, *args, **kwargs), each construction and each
    extend() is reported: "RequestList", "Update.Request", "values.extend",
    "ProductsInfo.Request", "products.extend". Without it nothing is recorded,
    for benchmarks. message_to_dict reports "message_to_dict" and returns
    convert(message), or the message itself without convert."""
    note = record if record is not None else (lambda *args, **kwargs: None)

    class Recorded(list):
        def __init__(self, what):
            super().__init__()
            self.what = what

        def extend(self, items):
            items = list(items)
            note(self.what, items)
            super().extend(items)

    class Update:
        class Option:
            PORTFOLIO = "PORTFOLIO"

        class RequestList:
            def __init__(self, *args, **kwargs):
                note("RequestList", *args, **kwargs)
                self.values = Recorded("values.extend")

        class Request:
            def __init__(self, *args, **kwargs):
                note("Update.Request", *args, **kwargs)
                self.option = kwargs.get("option")

    class ProductsInfo:
        class Request:
            def __init__(self, *args, **kwargs):
                note("ProductsInfo.Request", *args, **kwargs)
                self.products = Recorded("products.extend")

    class PbHandler:
        @staticmethod
        def message_to_dict(*args, **kwargs):
            note("message_to_dict", *args, **kwargs)
            message = kwargs["message"] if "message" in kwargs else args[0]
            return convert(message) if convert is not None else message

    return types.SimpleNamespace(Update=Update, ProductsInfo=ProductsInfo, pb_handler=PbHandler)

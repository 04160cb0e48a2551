"""Read DEGIRO stock holdings from Python or a terminal.

``trevani.__version__`` is the installed distribution's version, the one
written in ``pyproject.toml``; it is read from the package metadata on first
use. Importing the package imports nothing else (not even ``typing``), so that
loading one of its modules pulls in only what that module needs.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name: str) -> str:
        if name == "__version__":
            from importlib.metadata import version

            value = version("trevani")
            globals()["__version__"] = value
            return value
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


del TYPE_CHECKING

"""python -m trevani: the trevani command."""

from trevani.cli import entry_point

if __name__ == "__main__":
    entry_point()

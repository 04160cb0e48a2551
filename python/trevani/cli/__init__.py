"""The ``trevani`` command."""

from trevani.cli.signing_in import RECORD_KEYS as RECORD_KEYS
from trevani.cli.signing_in import display_width as display_width
from trevani.cli.signing_in import entry_point as entry_point
from trevani.cli.signing_in import main as main

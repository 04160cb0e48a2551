"""The ``trevani`` command: sign in to DEGIRO, print the current stock
holdings, the portfolio's value and profit, the history as a tracker's
import file or the realised gains, sign out.

    trevani holdings --username jdoe
    trevani holdings --simulated --format json
    trevani portfolio --simulated
    trevani history --simulated --what cash
    trevani export --simulated --to beancount
    trevani gains --simulated --year 2024
    trevani tax --simulated --country FR --year 2025

Data goes to stdout (or --output), everything else (prompts, the wait for a
confirmation in the app, warnings, errors) to stderr. Exit status: 0 on
success, 1 when DEGIRO refused or failed, 2 for usage errors, 130 when
interrupted (Ctrl-C), 143 on SIGTERM and 129 on SIGHUP, which end a run as
Ctrl-C does. Whatever ends a run after its sign-in, the session is signed
out first, unless a successful run leaves it to the session file.

The package, one module per concern:

    __init__      main() and the console script; SUBCOMMANDS, the list of
                  subcommands
    options       the parser and the options every subcommand shares
    secrets       the password, secret and codes: environment, hidden
                  prompts, redaction of every printed text, log record
                  and warning
    session_file  the session kept between runs (the default file, or
                  --session-file): checked like a private key, locked
    signing_in    the sign-in every subcommand shares, the sign-out after
                  its read, and the one-line description of a failure
    in_app_wait   the wait for a confirmation in the DEGIRO app on stderr
    render        cells, aligned columns fitted to the terminal's width,
                  CSV text, writing the output
    safe_text     text cells made harmless for terminals and spreadsheets
    atomic        files written whole or not at all
    interruptions SIGTERM and SIGHUP handled as Ctrl-C is
    errors        CommandError and the one-line warnings on stderr
    history_options   --since/--until, --statement and the history's
                  fetch (with its progress on stderr), for the subcommands
                  that read it; with --statement no sign-in at all
    holdings, portfolio, history, export, gains, tax   the subcommands

Adding a subcommand: write one module beside holdings.py and add it to
SUBCOMMANDS below; nothing else changes. The module gives what
options.Subcommand lists: NAME, HELP, DESCRIPTION, EXAMPLES (its lines in
the help's "examples:", its own help showing only them), FORMATS and
FORMAT_HELP for --format (no --format where FORMATS is empty, --wide where
it holds "table"),
add_options(command) for its own options beside the common ones
(options.group(command, TITLE) adds them to a common group), and
run(session, args), which returns the rendered output. run receives a
signing_in.Session that is already signed in: it reads through
session.read(reader, what), which calls reader(broker) once, signs out
after it (unless the session file keeps the session, and always after a
failure) and turns a failure into "could not read the WHAT: ...". A
subcommand never signs in, prompts for credentials or writes the output
itself; main() writes what run returns, after the sign-out.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import os
import sys
import traceback
from collections.abc import Iterator, Sequence

from trevani.cli import export, gains, history, holdings, portfolio, tax
from trevani.cli.errors import warn
from trevani.cli.interruptions import Terminated, signals_interrupt
from trevani.cli.history_options import reads_statements
from trevani.cli.options import Subcommand, parse_arguments
from trevani.cli.render import write_output
from trevani.cli.secrets import Secrets
from trevani.cli.signing_in import describe, signed_in, without_sign_in

# The subcommands, in the order that the help lists them.
SUBCOMMANDS: tuple[Subcommand, ...] = (holdings, portfolio, history, export, gains, tax)


@contextlib.contextmanager
def quiet_connector_logs() -> Iterator[None]:
    """Keep the connector's own log records off stderr, beside our one line."""
    logger = logging.getLogger("degiro_connector")
    saved = (logger.propagate, list(logger.handlers))
    logger.propagate = False
    logger.handlers = [logging.NullHandler()]
    try:
        yield
    finally:
        logger.propagate, logger.handlers = saved[0], saved[1]


def run_command(args: argparse.Namespace, secrets: Secrets) -> None:
    subcommand: Subcommand = args.subcommand
    if reads_statements(args):
        # DEGIRO's own exports: nothing to sign in to.
        rendered = subcommand.run(without_sign_in(), args)
        write_output(rendered, args.output)
        return
    with signed_in(args, secrets) as session:
        rendered = subcommand.run(session, args)
    try:
        write_output(rendered, args.output)
    except BaseException:
        # Not a successful run: a session the file was to keep ends too.
        session.end_after_failure()
        raise


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_arguments(argv, SUBCOMMANDS)
    secrets = Secrets()
    try:
        with (
            signals_interrupt(),
            quiet_connector_logs(),
            secrets.revealed_added(),
            secrets.hidden_in_log_records(),
            secrets.hidden_in_warnings(),
        ):
            run_command(args, secrets)
    except Terminated as stop:
        warn(stop.description)
        return stop.status
    except BrokenPipeError:
        # The reader of stdout went away (trevani holdings | head): not ours to report.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        # A prompt or a wait may have left the cursor mid-line.
        print(file=sys.stderr)
        warn("interrupted")
        return 130
    except Exception as error:
        if args.debug:
            trace = "".join(traceback.format_exception(error))
            sys.stderr.write(secrets.redact(trace))
        warn(secrets.redact(describe(error)))
        return 1
    return 0


def entry_point() -> None:
    """The console script: exit with main()'s status."""
    try:
        status = main()
    except Terminated as stop:
        warn(stop.description)
        status = stop.status
    except KeyboardInterrupt:
        print(file=sys.stderr)
        warn("interrupted")
        status = 130
    sys.exit(status)

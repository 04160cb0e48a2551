"""Runs the trevani command against a simulated DEGIRO service started in the
same process, for tests that need their own account data or several runs on
one service.

    python cli_runner.py CONFIG -- ARGS... [-- ARGS...]

CONFIG is a JSON object: "service" holds simulated_degiro()'s keyword
arguments, "overrides" a list of [endpoint, status, body] answers, "state" a
file that receives, as JSON, each run's exit status and the endpoints it
reached, the sessions still open at the end and every session id that a
request carried. "poll_seconds" shortens the
wait between two questions whether the app confirmed a sign-in;
"expire_between_runs" makes the service forget its sessions before each run
but the first; "announce" names an endpoint whose first request is then
announced on stderr ("runner: reached ENDPOINT"), for tests that interrupt a
stalled request; "between_runs" lists changes made before each run but the
first: ["chmod", PATH, "0644"] or ["set_field", PATH, KEY, VALUE] (a key of
a JSON file); "log_debug" sends every logger's records, DEBUG and up, to
stderr. Each group of ARGS is one run of the command's main(); the process
exits with the last run's status.
"""

import json
import logging
import os
import sys
import threading

from trevani import cli
from trevani.testing import simulated_degiro


def runs(arguments):
    run = []
    for argument in arguments:
        if argument == "--":
            if run:
                yield run
            run = []
        else:
            run.append(argument)
    yield run


def announce(service, endpoint, done):
    while not done.wait(0.05):
        if endpoint in service.endpoints():
            print(f"runner: reached {endpoint}", file=sys.stderr, flush=True)
            return


def change(action, *arguments):
    if action == "chmod":
        path, mode = arguments
        os.chmod(path, int(mode, 8))
    elif action == "set_field":
        path, key, value = arguments
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        data[key] = value
        with open(path, "w", encoding="utf-8") as file:
            json.dump(data, file)
    else:
        raise ValueError(f"no such change: {action}")


def main():
    config = json.loads(sys.argv[1])
    if config.get("log_debug"):
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    state = {"runs": [], "open_sessions": []}
    status = 0
    if "poll_seconds" in config:
        from trevani import _signin

        _signin.IN_APP_POLL_SECONDS = config["poll_seconds"]
    with simulated_degiro(**config.get("service", {})) as service:
        for endpoint, reply_status, body in config.get("overrides", []):
            service.override(endpoint, reply_status, body)
        done = threading.Event()
        if "announce" in config:
            threading.Thread(
                target=announce, args=(service, config["announce"], done), daemon=True
            ).start()
        try:
            for number, arguments in enumerate(runs(sys.argv[2:])):
                if number and config.get("expire_between_runs"):
                    service.expire_sessions()
                for action in config.get("between_runs", []) if number else []:
                    change(*action)
                seen = len(service.received)
                try:
                    status = cli.main(arguments)
                except SystemExit as stop:  # argparse's usage errors
                    status = stop.code
                state["runs"].append(
                    {
                        "status": status,
                        "endpoints": [r.endpoint for r in service.received[seen:]],
                    }
                )
        finally:
            done.set()
            state["open_sessions"] = sorted(service.open_sessions)
            state["session_ids"] = sorted(
                {r.query["sessionId"] for r in service.received if r.query.get("sessionId")}
            )
            with open(config["state"], "w", encoding="utf-8") as file:
                json.dump(state, file)
    sys.exit(status)


if __name__ == "__main__":
    main()

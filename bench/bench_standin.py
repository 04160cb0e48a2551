"""What the simulated DEGIRO service costs a test: starting and stopping one
(the degiro_service fixture's own work) and stopping alone, against a bare
standard-library threading HTTP server started and shut down the usual way
(serve_forever polling every 50 ms, shutdown, server_close: how the service
ran before), both measured in this run.

The figure is the baseline's time over the service's (above 1: the service
is cheaper). The targets are absolute: start and stop under 10 ms per test,
stop under 10 ms, also with a client connected that sends nothing (the
service ends that connection instead of waiting for it).

Run: python bench/bench_standin.py
"""

import socket
import statistics
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import report
from trevani.testing import simulated_degiro
from trevani.testing._portfolio import sample_portfolio
from trevani.testing._service import SimulatedDegiro

ROUNDS = 60
TARGET_MS = 10.0


def bare_server_round() -> tuple[float, float]:
    """Seconds to start and stop a plain ThreadingHTTPServer, and to stop it."""
    started = time.perf_counter()
    server = ThreadingHTTPServer(("127.0.0.1", 0), BaseHTTPRequestHandler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    stopping = time.perf_counter()
    server.shutdown()
    server.server_close()
    thread.join()
    done = time.perf_counter()
    return done - started, done - stopping


def fixture_round(idle_client: bool) -> tuple[float, float]:
    """Seconds for what the degiro_service fixture does, and for its stop."""
    started = time.perf_counter()
    with simulated_degiro() as service:
        client = None
        if idle_client:
            client = socket.create_connection(("127.0.0.1", service.port))
            while not service._server or not service._server._connections:
                time.sleep(0.0005)  # accepted: a handler thread waits on it
        stopping = time.perf_counter()
    done = time.perf_counter()
    if client is not None:
        client.close()
    return done - started, done - stopping


def service_only_round() -> tuple[float, float]:
    """The same without building the sample portfolio (a ready one is given)."""
    portfolio = sample_portfolio()
    started = time.perf_counter()
    service = SimulatedDegiro("jdoe", "bench-pass-4711", 31041987, portfolio).start()
    stopping = time.perf_counter()
    service.stop()
    done = time.perf_counter()
    return done - started, done - stopping


def median_ms(rounds: list[tuple[float, float]], index: int) -> float:
    return statistics.median(r[index] for r in rounds) * 1000


def main() -> None:
    global ROUNDS
    if report.parser(__doc__).parse_args().smoke:
        ROUNDS = 6
    for _ in range(5):  # imports and first-use costs out of the way
        fixture_round(False)
    bare = [bare_server_round() for _ in range(ROUNDS)]
    fixture = [fixture_round(False) for _ in range(ROUNDS)]
    idle = [fixture_round(True) for _ in range(ROUNDS // 3)]
    service = [service_only_round() for _ in range(ROUNDS)]
    bare_total, bare_stop = median_ms(bare, 0), median_ms(bare, 1)
    print(f"baseline, ThreadingHTTPServer: start and stop {bare_total:.2f} ms, stop {bare_stop:.2f} ms")
    rows = [
        ("fixture: start and stop", median_ms(fixture, 0), bare_total),
        ("stop", median_ms(fixture, 1), bare_stop),
        ("stop, idle client connected", median_ms(idle, 1), bare_stop),
        ("ready portfolio: start and stop", median_ms(service, 0), bare_total),
    ]
    report.header()
    for name, ms, baseline in rows:
        print(f"{name}: {baseline / ms:.1f}x quicker than the baseline")
        report.result(name, ms, target=TARGET_MS, at_most=True, unit=" ms")


if __name__ == "__main__":
    main()

"""The type stubs of the extension modules: true to the runtime modules, and
enough for a strictly checked caller."""

import importlib.util
import pathlib
import subprocess
import sys
import textwrap

from trevani.testing import expected_holdings

from trevani.utils import get_exchange_mic_to_suffix_dict

ROOT = pathlib.Path(__file__).resolve().parents[1]
ALLOWLIST = ROOT / "tests" / "stubtest-allowlist.txt"
TYPED_USAGE = ROOT / "examples" / "typed_usage.py"
MODULES = [
    "trevani.vintrel",
    "trevani.orlamo",
    "trevani.saphend",
    "trevani.broker",
    "trevani.compiled",
]


def run_module(tmp_path, *args):
    # From an empty directory, so only the installed package is found.
    return subprocess.run(
        [sys.executable, "-m", *args],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )


def mypy_strict(tmp_path, path):
    return run_module(
        tmp_path, "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(path)
    )


def test_stubs_match_the_runtime_modules(tmp_path):
    result = run_module(tmp_path, "mypy.stubtest", "--allowlist", str(ALLOWLIST), *MODULES)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 5 modules" in result.stdout


def test_typed_caller_passes_strict_checking(tmp_path):
    result = mypy_strict(tmp_path, TYPED_USAGE)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_checking_sees_the_stub_types(tmp_path):
    program = tmp_path / "misuse.py"
    program.write_text(
        textwrap.dedent(
            """\
            from trevani.broker import AuthenticationMethods, authenticate, logout
            from trevani.brokers import Brokers
            from trevani.compiled import harmonic_mean
            from trevani.saphend import BrokerFactory
            from trevani.vintrel import BrokerBase

            broker = authenticate("DEGIRO", AuthenticationMethods.USERNAME_PASSWORD)
            count: int = broker.get_current_stock_holdings()
            logout(broker, "username and password")
            broker.authenticate_with_token(1)
            built: BrokerBase = BrokerFactory.create_broker(Brokers.DEGIRO)
            mean: str = harmonic_mean([1.0, 2.0])
            BrokerBase()
            """
        )
    )
    result = mypy_strict(tmp_path, program)
    assert result.returncode == 1
    errors = sorted(
        (int(line.split(":")[1]), line.rsplit("[", 1)[-1].rstrip("]"))
        for line in result.stdout.splitlines()
        if ": error:" in line
    )
    assert errors == [
        (7, "arg-type"),  # a plain str is not a Brokers member
        (8, "assignment"),  # the holdings are a str
        (9, "arg-type"),  # nor an AuthenticationMethods member
        (10, "call-arg"),  # keyword arguments only
        (12, "assignment"),  # a float
        (13, "abstract"),  # BrokerBase is abstract
    ], result.stdout


def test_typed_caller_reads_the_simulated_holdings(degiro_service):
    spec = importlib.util.spec_from_file_location("typed_usage", TYPED_USAGE)
    typed_usage = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(typed_usage)

    credentials = degiro_service.credentials(with_int_account=False)
    holdings = typed_usage.holdings_of(credentials["username"], credentials["password"])
    assert holdings == expected_holdings(
        degiro_service.portfolio, get_exchange_mic_to_suffix_dict()
    )
    assert degiro_service.endpoints()[-1] == "logout"
    assert degiro_service.open_sessions == frozenset()

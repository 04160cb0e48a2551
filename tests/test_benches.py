"""The benchmarks (bench/) and their ceilings module _ceilings
(src/testframe/ceilings.cpp, built by `make testframe`, never installed).

Every bench runs end to end at tiny sizes through `bench/run_all.py --smoke`,
so that none of them rots; their figures are not checked (they mean nothing
at those sizes). The verdict rule, the ceilings' own answers and the
façade bench's check that its replay makes the flow's calls are checked here.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from test_exports import elf_defined_dynamic_symbols

REPO = Path(__file__).resolve().parents[1]
BENCH = REPO / "bench"
TESTFRAME_DIR = Path(os.environ.get("TREVANI_TESTFRAME_DIR", REPO / "build/testframe/testframe"))
if not TESTFRAME_DIR.is_absolute():
    TESTFRAME_DIR = REPO / TESTFRAME_DIR
if not any(TESTFRAME_DIR.glob("_ceilings.*")):
    pytest.skip(f"the benchmarks' ceilings module is not built ({TESTFRAME_DIR}): "
                "run `make testframe`", allow_module_level=True)
sys.path.insert(0, str(TESTFRAME_DIR))
sys.path.insert(0, str(BENCH))

import _ceilings  # noqa: E402
import report  # noqa: E402
from trevani.compiled import harmonic_mean  # noqa: E402

VERDICTS = {"met", "missed", "(no target)", "ceiling wrong"}


def run_bench(*args, timeout=180):
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True,
                          cwd=REPO, timeout=timeout,
                          env=dict(os.environ, TREVANI_TESTFRAME_DIR=str(TESTFRAME_DIR)))


# ---- every bench, end to end --------------------------------------------------------------

def test_run_all_smoke_runs_every_bench_and_ends_with_one_table():
    proc = run_bench(BENCH / "run_all.py", "--smoke")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "failed:" not in proc.stdout
    tail = proc.stdout.split("== all results", 1)[1].splitlines()
    assert tail[1].split() == ["workload", "figure", "ceiling", "%", "of", "ceil.", "target",
                               "verdict"]
    rows = tail[2:]
    benches = {path.stem.removeprefix("bench_") for path in BENCH.glob("bench_*.py")}
    assert {row.partition(":")[0] for row in rows} == benches
    for row in rows:
        assert any(row.rstrip().endswith(verdict) for verdict in VERDICTS), row
    # Each bench that compares against a baseline has a measured ceiling on
    # its rows with a target.
    with_target = [row for row in rows if ">=" in row]
    assert with_target and all(row.split()[-3].endswith("%") for row in with_target
                               if "ceiling wrong" not in row), with_target
    assert proc.stderr == ""


def test_a_bench_without_its_ceilings_module_says_how_to_build_it(tmp_path):
    proc = subprocess.run([sys.executable, str(BENCH / "bench_calls.py"), "--smoke"],
                          capture_output=True, text=True, cwd=REPO, timeout=60,
                          env=dict(os.environ, TREVANI_TESTFRAME_DIR=str(tmp_path)))
    assert proc.returncode == 1
    assert "run `make testframe`" in proc.stderr


# ---- the verdict ----------------------------------------------------------------------------

@pytest.mark.parametrize("figure, target, ceiling, at_most, expected", [
    (1.30, 1.15, 1.41, False, "met"),
    (1.15, 1.15, 1.41, False, "met"),
    (1.10, 1.15, 1.41, False, "missed"),
    (1.42, 1.15, 1.41, False, "ceiling wrong"),      # above the ceiling, target met or not
    (1.42, 1.50, 1.41, False, "ceiling wrong"),
    (3.50, None, 4.60, False, "(no target)"),
    (4.70, None, 4.60, False, "ceiling wrong"),
    (9.00, 5.0, None, False, "met"),
    (0.90, 2.0, None, True, "met"),
    (2.10, 2.0, None, True, "missed"),
])
def test_verdict(figure, target, ceiling, at_most, expected):
    assert report.verdict(figure, target, ceiling, at_most) == expected


def test_result_line_shows_percent_of_ceiling_and_records_it(tmp_path, monkeypatch, capsys):
    results = tmp_path / "results.jsonl"
    monkeypatch.setenv(report.RESULTS_ENV, str(results))
    assert report.result("w", 2.0, 1.5, 2.5) == "met"
    assert report.result("v", 3.0, None, 2.5) == "ceiling wrong"
    out = capsys.readouterr().out.splitlines()
    assert out[0].split() == ["w", "2.00x", "2.50x", "80%", ">=1.5x", "met"]
    assert out[1].split() == ["v", "3.00x", "2.50x", "120%", "-", "ceiling", "wrong"]
    assert len(results.read_text().splitlines()) == 2


# ---- the ceilings module --------------------------------------------------------------------

def test_ceilings_module_exports_only_its_init_function():
    (path,) = TESTFRAME_DIR.glob("_ceilings.*")
    assert elf_defined_dynamic_symbols(path) == {"PyInit__ceilings"}


class Holder:
    plain = _ceilings.Minimal()
    keywords = _ceilings.Minimal(keywords=True)


@pytest.mark.parametrize("call", [
    lambda: Holder.plain(1),
    lambda: Holder().plain(),
    lambda: Holder.keywords(1, a=1, b=2),
    lambda: Holder().keywords(a=1),
])
def test_minimal_binds_like_a_function_and_returns_none(call):
    assert call() is None


@pytest.mark.parametrize("call, message", [
    (lambda: Holder.plain(), "takes exactly 1 positional argument (0 given)"),
    (lambda: Holder().plain(2), "takes exactly 1 positional argument (2 given)"),
    (lambda: Holder.plain(1, a=1), "takes no keyword arguments"),
    (lambda: Holder.keywords(1, self=2), "got multiple values for argument 'self'"),
    (lambda: Holder.keywords(1, **{"".join(["se", "lf"]): 2}),
     "got multiple values for argument 'self'"),
])
def test_minimal_still_checks_its_arguments(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


@pytest.mark.parametrize("nums", [
    [0.5, 3.25, 1e-300, 7.0],
    [1, -1, 2**30, -(2**30), 2**31 + 5, -(2**40), 2**53 - 1, 3],
    [3, 0.25, 7, 1e10, 2**35],
    [2.5, 4.0, 8.0],          # odd length: the last float alone
    [1.0, 2.0, 3.0, 5, 6.0],  # an int second in a pair of floats
    [float("inf"), 2.0],
])
def test_harmonic_mean_loop_gives_harmonic_means_result(nums):
    assert _ceilings.harmonic_mean_loop(nums) == harmonic_mean(nums)


@pytest.mark.parametrize("nums, error", [
    ([1.0, 0.0], ZeroDivisionError),
    ([1.0, 2.0, 0.0], ZeroDivisionError),
    ([2, 0], ZeroDivisionError),
    ([], ZeroDivisionError),
    ([1.0, "2"], TypeError),
    ([1.0, True], TypeError),
    ([2**53], TypeError),
    ((1.0,), TypeError),
])
def test_harmonic_mean_loop_refuses_what_it_does_not_add(nums, error):
    with pytest.raises(error):
        _ceilings.harmonic_mean_loop(nums)


def test_replay_makes_its_calls_in_order_and_returns_its_result_register():
    log = []

    class Client:
        def __init__(self, *args, **kwargs):
            log.append(("new", args, kwargs))

        def connect(self, *args, **kwargs):
            log.append(("connect", args, kwargs))
            return {"data": {"n": 7}}

    # Registers: 0 Client, 1 "data", 2 "n", 3 the call's argument, then the steps' results.
    replay = _ceilings.Replay((Client, "data", "n"), 1, (
        (0, 0, None, (3, 1), ("key",)),     # 4: Client(arg, key="data")
        (1, 4, "connect", (2,), None),      # 5: client.connect("n")
        (2, 5, None, (1,), None),           # 6: reply["data"]
        (2, 6, None, (2,), None),           # 7: ...["n"]
    ), 7)
    assert replay("a", ignored=1) == 7
    assert log == [("new", ("a",), {"key": "data"}), ("connect", ("n",), {})]
    with pytest.raises(TypeError, match="takes 1 positional arguments"):
        replay()


@pytest.mark.parametrize("steps, result, message", [
    (((0, 1, None, (), None),), 1, "register 1 is not set before the step"),
    (((0, 0, None, (2,), None),), 1, "register 2 is not set before the step"),
    (((5, 0, None, (), None),), 1, "unknown step kind 5"),
    (((0, 0, None, (), None),), 2, "the result register is never set"),
    (((1, 0, None, (), None),), 1, "a method step names its method"),
    (((0, 0, None, (0,), ("a", "b")),), 1, "more keyword names than arguments"),
])
def test_replay_refuses_steps_that_read_registers_never_set(steps, result, message):
    with pytest.raises((ValueError, TypeError), match=message):
        _ceilings.Replay((len,), 0, steps, result)


# ---- the façade bench's replay is the flow's calls -----------------------------------------

FACADE_CHECK = """
import sys
sys.path.insert(0, {bench!r})
import bench_facade
credentials = {{"username": "jdoe", "password": "Sesame-4912"}}
bench_facade.check_same_calls("account fetched", credentials)
print("same calls")
real = bench_facade.replays
def {fault}
bench_facade.replays = faulty
bench_facade.check_same_calls("account fetched", credentials)
"""

FAULTS = {
    "no second connect": '''faulty(credentials_class, client_class, credentials):
    s = bench_facade.Script(nargs=2)
    made = s.call(s.constant(credentials_class), username=s.constant("jdoe"),
                  password=s.constant("Sesame-4912"), int_account=s.constant(None))
    client = s.call(s.constant(client_class), made)
    s.method(client, "connect")
    sign_out = real(credentials_class, client_class, credentials)[1]
    return s.build(client), sign_out''',
    "account passed by position": '''faulty(credentials_class, client_class, credentials):
    s = bench_facade.Script(nargs=2)
    made = s.call(s.constant(credentials_class), s.constant("jdoe"),
                  s.constant("Sesame-4912"), s.constant(31041987))
    client = s.call(s.constant(client_class), made)
    s.method(client, "connect")
    return s.build(client), real(credentials_class, client_class, credentials)[1]''',
}


@pytest.mark.parametrize("fault", FAULTS)
def test_facade_bench_refuses_a_replay_whose_calls_differ(fault):
    proc = run_bench("-c", FACADE_CHECK.format(bench=str(BENCH), fault=FAULTS[fault]), timeout=60)
    assert proc.stdout == "same calls\n"
    assert proc.returncode == 1
    assert "account fetched: replay calls the doubles differently from trevani" in proc.stderr
    assert "'***'" in proc.stderr
    assert "Sesame-4912" not in proc.stderr + proc.stdout

"""The README and the pages of docs/ say what the code does: every Python
example runs and passes mypy --strict, every `trevani` line of their shell
examples is a valid command line (and runs, where it uses --simulated),
their links lead somewhere, and the Layout table names paths that exist."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from trevani import cli
from trevani.cli.options import build_parser

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
PAGES = [README, *sorted((ROOT / "docs").glob("*.md"))]
COMMAND = Path(sys.executable).parent / "trevani"

# Pages the README's table of contents names before they are written.
PAGES_TO_COME: set[str] = set()


def blocks(language):
    """(page name, number, text) of every fenced block of that language."""
    found = []
    for page in PAGES:
        texts = re.findall(rf"^```{language}\n(.*?)^```", page.read_text(encoding="utf-8"), flags=re.S | re.M)
        found += [(page.relative_to(ROOT).as_posix(), n, text) for n, text in enumerate(texts)]
    return found


PYTHON = blocks("python")
PYTHON_IDS = [f"{page}-{n}" for page, n, _ in PYTHON]

# A snippet that neither starts its own simulated service nor is a pytest
# test stands for a session with a DEGIRO account: it runs against a
# simulated one, whose password the prompts answer. Where it goes on with
# the `broker` of an earlier example, that broker is signed in already.
HARNESS = '''
import getpass, runpy, sys
import pyotp
from trevani.orlamo import BrokerDeGiro
from trevani.testing import simulated_degiro

PASSWORD = "Docs-Example-Pw-1"
SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"
snippet = open(sys.argv[1], encoding="utf-8").read()
account = {}
if "totp_secret=" in snippet or "one_time_password=" in snippet:
    account["totp_secret"] = SECRET
if "in_app_confirmation=" in snippet:
    account["in_app"] = True
ANSWERS = {"DEGIRO password: ": lambda: PASSWORD, "Authenticator secret: ": lambda: SECRET,
           "Code: ": lambda: pyotp.TOTP(SECRET).now()}
getpass.getpass = lambda prompt="Password: ", stream=None: ANSWERS[prompt]()
with simulated_degiro(password=PASSWORD, history_years=3, paced=False, **account) as degiro:
    names = {}
    if sys.argv[2] == "broker":
        names["broker"] = broker = BrokerDeGiro()
        broker.authenticate_with_username_password(**degiro.credentials())
    runpy.run_path(sys.argv[1], init_globals=names, run_name="__main__")
'''
# What mypy is told about that broker.
TYPED_BROKER = "from trevani.vintrel import BrokerBase\nbroker: BrokerBase\n"


def needs_broker(snippet):
    return re.search(r"\bbroker\b", snippet) is not None and not re.search(r"^broker = ", snippet, re.M)


def test_the_readme_is_a_short_page_and_the_reference_is_in_docs():
    assert len(README.read_text(encoding="utf-8").splitlines()) <= 300
    names = {page.name for page in PAGES}
    assert {"signing-in.md", "command.md", "portfolio.md", "history.md", "exports.md", "testing.md",
            "development.md", "benchmarks.md", "layout.md"} <= names
    # The testing page keeps its examples: the fixture's, the price feed's, the history's.
    testing = [text for page, _, text in PYTHON if page == "docs/testing.md"]
    assert len(testing) == 6
    assert any("def test_" in s for s in testing) and any("QuotecastAPI" in s for s in testing)
    assert any("history_years=" in s and "get_history" in s for s in testing)


def test_the_examples_pass_strict_type_checking(tmp_path):
    for page, number, snippet in PYTHON:
        name = re.sub(r"\W", "_", f"{page}_{number}")
        prelude = TYPED_BROKER if needs_broker(snippet) else ""
        (tmp_path / f"example_{name}.py").write_text(prelude + snippet, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         *sorted(str(p) for p in tmp_path.glob("example_*.py"))],
        capture_output=True, text=True, timeout=600, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("page, number, snippet", PYTHON, ids=PYTHON_IDS)
def test_the_examples_run(tmp_path, page, number, snippet):
    path = tmp_path / f"test_example_{number}.py"
    path.write_text(snippet, encoding="utf-8")
    if "def test_" in snippet:
        # The fixture's example, collected and run by pytest with the plugin.
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(path)]
    elif "simulated_degiro(" in snippet:
        command = [sys.executable, str(path)]
    else:
        (tmp_path / "harness.py").write_text(HARNESS, encoding="utf-8")
        command = [sys.executable, str(tmp_path / "harness.py"), str(path),
                   "broker" if needs_broker(snippet) else "-"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    if "def test_" in snippet:
        assert "1 passed" in result.stdout


def command_lines():
    """(page, argv) of every `trevani ...` command in the shell examples."""
    found = []
    for page, _, text in blocks("sh"):
        for line in text.replace("\\\n", " ").splitlines():
            line = re.sub(r"(^|\s)#.*$", "", line)
            for part in re.split(r"&&|\|\||[|;]", line):
                words = shlex.split(part)
                while words and re.fullmatch(r"[A-Z_]+=.*", words[0]):
                    words.pop(0)  # VARIABLE=value before the command
                if words[:1] == ["trevani"]:
                    found.append((page, words[1:]))
    return found


COMMANDS = command_lines()


@pytest.mark.parametrize("page, argv", COMMANDS, ids=[f"{p}:{' '.join(a)}" for p, a in COMMANDS])
def test_the_shell_examples_are_valid_commands(tmp_path, capsys, page, argv):
    try:
        args = build_parser(cli.SUBCOMMANDS).parse_args(argv)
    except SystemExit as stop:
        assert stop.code == 0, capsys.readouterr().err  # --version, --help
        return
    if not args.simulated:
        return  # it needs an account: parsed, not run
    result = subprocess.run([str(COMMAND), *argv, "--no-session-file"], capture_output=True, text=True,
                            timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout or args.output or result.stderr.startswith("trevani: no ")


def test_the_shell_examples_cover_every_subcommand():
    named = {argv[0] for _, argv in COMMANDS if argv and not argv[0].startswith("-")}
    assert named == {subcommand.NAME for subcommand in cli.SUBCOMMANDS}


def test_links_lead_to_pages_and_headings_that_exist():
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+://", target):
                continue
            file, _, anchor = target.partition("#")
            linked = (page.parent / file).resolve() if file else page
            name = linked.relative_to(ROOT).as_posix() if linked.is_relative_to(ROOT) else str(linked)
            if name in PAGES_TO_COME:
                continue
            assert linked.exists(), (page.name, target)
            if anchor:
                headings = re.findall(r"^#+ (.*)$", linked.read_text(encoding="utf-8"), re.M)
                slugs = {re.sub(r"[^\w\- ]", "", h).strip().lower().replace(" ", "-") for h in headings}
                assert anchor in slugs, (page.name, target)


def test_the_layout_names_paths_that_exist():
    layout = (ROOT / "docs" / "layout.md").read_text(encoding="utf-8")
    paths = re.findall(r"^\| `([^`]+)` \|", layout, re.M)
    assert len(paths) >= 15
    missing = [p for p in paths if p != "dist/" and not (ROOT / p).exists()]
    assert missing == []
    # And every directory of src/ has its row.
    sources = {d.relative_to(ROOT).as_posix() + "/" for d in (ROOT / "src").iterdir() if d.is_dir()}
    assert sources <= set(paths)

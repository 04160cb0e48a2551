"""The README's examples of trevani.testing run as they stand and pass
mypy --strict."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"


def snippets_of_the_testing_section():
    """The Python blocks of the README's trevani.testing section."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("## Testing your own code"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


def test_the_section_has_its_examples():
    snippets = snippets_of_the_testing_section()
    assert len(snippets) == 6
    assert any("def test_" in s for s in snippets) and any("QuotecastAPI" in s for s in snippets)
    assert any("history_years=" in s and "get_history" in s for s in snippets)


def test_the_examples_pass_strict_type_checking(tmp_path):
    for number, snippet in enumerate(snippets_of_the_testing_section()):
        (tmp_path / f"example_{number}.py").write_text(snippet, encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         *sorted(str(p) for p in tmp_path.glob("example_*.py"))],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("number", range(len(snippets_of_the_testing_section())))
def test_the_examples_run(tmp_path, number):
    snippet = snippets_of_the_testing_section()[number]
    path = tmp_path / f"test_example_{number}.py"
    path.write_text(snippet, encoding="utf-8")
    if "def test_" in snippet:
        # The fixture's example, collected and run by pytest with the plugin.
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(path)]
    else:
        command = [sys.executable, str(path)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    if "def test_" in snippet:
        assert "1 passed" in result.stdout

"""The built artifacts: the manylinux wheel and the sdist install into fresh
virtual environments and run the command; the installed package imports from
the repository root.

The artifact tests install what `make wheel` left in the folder that
TREVANI_DIST names (`make test` sets it).
"""

import json
import os
import pathlib
import subprocess
import sys
import venv
import zipfile

import pytest
from trevani.testing import expected_holdings, sample_portfolio

from trevani.utils import get_exchange_mic_to_suffix_dict

ROOT = pathlib.Path(__file__).resolve().parents[1]
DIST = os.environ.get("TREVANI_DIST")
MODULES = ["vintrel", "orlamo", "saphend", "broker", "compiled"]


def run(argv, cwd, timeout=600):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, cwd=cwd)


def artifact(kind):
    pattern = {"wheel": "trevani-*-manylinux*.whl", "sdist": "trevani-*.tar.gz"}[kind]
    found = sorted(pathlib.Path(DIST).glob(pattern))
    assert len(found) == 1, f"expected one {pattern} in {DIST}: {found}"
    return found[0]


def test_installed_package_imports_from_the_repository_root():
    result = run(
        [sys.executable, "-c", "import trevani.broker, trevani.cli; print(trevani.broker.__file__)"],
        ROOT,
    )
    assert result.returncode == 0, result.stderr
    location = pathlib.Path(result.stdout.strip())
    assert "site-packages" in location.parts
    assert not location.is_relative_to(ROOT / "python")


@pytest.mark.skipif(not DIST, reason="needs the artifacts of `make wheel` (make test sets TREVANI_DIST)")
@pytest.mark.parametrize("kind", ["wheel", "sdist"])
def test_artifact_installs_into_a_fresh_environment_and_runs(tmp_path, kind):
    path = artifact(kind)
    if kind == "wheel":
        with zipfile.ZipFile(path) as wheel:
            names = wheel.namelist()
            metadata = wheel.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
        assert sum(1 for n in names if n.startswith("trevani/") and n.endswith(".so")) == len(MODULES)
        assert "License-Expression: MIT" in metadata
        assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)

    environment = tmp_path / "env"
    venv.create(environment, with_pip=True)
    python = environment / "bin" / "python"
    install = run(
        [str(python), "-m", "pip", "install", "--disable-pip-version-check", "-q", str(path)], tmp_path
    )
    assert install.returncode == 0, install.stdout + install.stderr

    result = run([str(environment / "bin" / "trevani"), "holdings", "--simulated", "--format", "json"], tmp_path)
    assert result.returncode == 0, result.stderr
    records = json.loads(result.stdout)
    assert records == expected_holdings(sample_portfolio(), get_exchange_mic_to_suffix_dict())

    # The environment's own copy, with its pytest plugin declared.
    probe = run(
        [
            str(python),
            "-c",
            "import importlib.metadata as m, trevani.broker as b; "
            "print(b.__file__); print([e.value for e in m.entry_points(group='pytest11')])",
        ],
        tmp_path,
    )
    assert probe.returncode == 0, probe.stderr
    location, plugins = probe.stdout.splitlines()
    assert pathlib.Path(location).is_relative_to(environment)
    assert "trevani.testing.pytest_plugin" in plugins

"""The built artifacts: the manylinux wheel and the sdist install into fresh
virtual environments and run the command, with the whole connector importable;
the wheel carries the manylinux2014 tag and its modules need nothing newer;
the installed package imports from the repository root and tells its version.

The artifact tests install what `make wheel` left in the folder that
TREVANI_DIST names (`make test` sets it).
"""

import importlib.metadata
import importlib.util
import json
import os
import pathlib
import platform
import re
import struct
import subprocess
import sys
import tomllib
import venv
import zipfile

import pytest
from trevani.testing import expected_holdings, sample_portfolio

import trevani
from trevani.utils import get_exchange_mic_to_suffix_dict

ROOT = pathlib.Path(__file__).resolve().parents[1]
DIST = os.environ.get("TREVANI_DIST")
MODULES = ["vintrel", "orlamo", "saphend", "broker", "compiled"]
DECLARED_VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]

# The wheel's platform tag, and the newest symbol version of each system
# library that a manylinux2014 (glibc 2.17, GCC 4.8) system provides.
MANYLINUX = f"manylinux_2_17_{platform.machine()}"
MANYLINUX_ALIAS = f"manylinux2014_{platform.machine()}"
NEWEST_VERSIONS = {"GLIBC": (2, 17), "GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)}
SHT_GNU_VERNEED = 0x6FFFFFFE


def needed_versions(data):
    """The symbol versions that an ELF64 little-endian shared library asks of
    the libraries it links against (its .gnu.version_r section)."""
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, "not an ELF64 LE file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    # name type flags addr offset size link info align entsize
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def text(strtab, at):
        return data[strtab + at:data.index(b"\0", strtab + at)].decode()

    versions = set()
    for _, kind, _, _, offset, _, link, count, _, _ in sections:
        if kind != SHT_GNU_VERNEED:
            continue
        strtab = sections[link][4]
        need = offset
        for _ in range(count):
            _, aux_count, file, aux, next_need = struct.unpack_from("<HHIII", data, need)
            library = text(strtab, file)
            entry = need + aux
            for _ in range(aux_count):
                _, _, _, name, next_aux = struct.unpack_from("<IHHII", data, entry)
                versions.add((library, text(strtab, name)))
                entry += next_aux
            need += next_need
    return versions


def too_new(versions):
    """Those of `versions` that a manylinux2014 system lacks."""
    found = []
    for library, version in sorted(versions):
        prefix, _, number = version.partition("_")
        if prefix not in NEWEST_VERSIONS:
            continue
        if not re.fullmatch(r"\d+(\.\d+)*", number) or \
                tuple(int(part) for part in number.split(".")) > NEWEST_VERSIONS[prefix]:
            found.append(f"{library} {version}")
    return found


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


def test_version_is_the_one_in_pyproject():
    assert trevani.__version__ == DECLARED_VERSION == importlib.metadata.version("trevani")
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", trevani.__version__)


def test_version_is_read_from_the_installed_metadata(tmp_path):
    # Metadata of another version found first on the path: the package tells
    # that version, not one written into its code.
    info = tmp_path / "trevani-97.3.1.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: trevani\nVersion: 97.3.1\n")
    result = run(
        [sys.executable, "-c",
         f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import trevani; print(trevani.__version__)"],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "97.3.1"


def test_importing_the_package_imports_nothing_else(tmp_path):
    # Not even typing: a module of the package imports only what it needs, in
    # the order its own code asks for it.
    result = run(
        [sys.executable, "-c",
         "import sys; before = set(sys.modules); import trevani; "
         "print(sorted(set(sys.modules) - before))"],
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['trevani']"


def test_other_package_attributes_stay_missing():
    with pytest.raises(AttributeError, match="module 'trevani' has no attribute 'version'"):
        trevani.version  # noqa: B018


@pytest.mark.parametrize("name", MODULES)
def test_installed_module_needs_no_symbol_newer_than_manylinux2014(name):
    spec = importlib.util.find_spec(f"trevani.{name}")
    data = pathlib.Path(spec.origin).read_bytes()
    versions = needed_versions(data)
    assert ("libc.so.6", "GLIBC_2.2.5") in versions  # the reading found the table
    assert too_new(versions) == []


def test_newer_symbol_versions_are_recognised():
    # The check itself, on the versions that kept the wheel at manylinux_2_34.
    versions = {("libstdc++.so.6", "GLIBCXX_3.4.29"), ("libstdc++.so.6", "CXXABI_1.3.9"),
                ("libstdc++.so.6", "CXXABI_1.3.8"), ("libc.so.6", "GLIBC_2.34"),
                ("libstdc++.so.6", "GLIBCXX_3.4.18"), ("libc.so.6", "GLIBC_2.17"),
                ("libstdc++.so.6", "CXXABI_1.3.7"), ("libgcc_s.so.1", "GCC_3.0")}
    assert too_new(versions) == ["libc.so.6 GLIBC_2.34", "libstdc++.so.6 CXXABI_1.3.8",
                                 "libstdc++.so.6 CXXABI_1.3.9", "libstdc++.so.6 GLIBCXX_3.4.29"]


@pytest.mark.skipif(not DIST, reason="needs the artifacts of `make wheel` (make test sets TREVANI_DIST)")
def test_wheel_is_manylinux2014(tmp_path):
    path = artifact("wheel")
    platforms = set(path.name.removesuffix(".whl").split("-")[-1].split("."))
    assert platforms == {MANYLINUX, MANYLINUX_ALIAS}
    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        tags = wheel.read(next(n for n in names if n.endswith(".dist-info/WHEEL"))).decode()
        modules = {n: wheel.read(n) for n in names if n.endswith(".so")}
    assert {line.partition(": ")[2] for line in tags.splitlines() if line.startswith("Tag: ")} == {
        f"cp311-cp311-{MANYLINUX}", f"cp311-cp311-{MANYLINUX_ALIAS}"}
    assert len(modules) == len(MODULES)
    for name, data in modules.items():
        assert too_new(needed_versions(data)) == [], name

    show = run([sys.executable, "-m", "auditwheel", "show", str(path)], tmp_path, timeout=120)
    assert show.returncode == 0, show.stderr
    said = " ".join(show.stdout.split())
    assert f'is consistent with the following platform tag: "{MANYLINUX}"' in said, show.stdout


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

    # The whole connector, its pandas-based quotecast part included, imports
    # beside the numpy that pip chose.
    connector = run([str(python), "-c", "import pandas, degiro_connector.quotecast.api"], tmp_path)
    assert connector.returncode == 0, connector.stderr
    version = run([str(python), "-c", "import trevani; print(trevani.__version__)"], tmp_path)
    assert version.returncode == 0, version.stderr
    assert version.stdout.strip() == DECLARED_VERSION

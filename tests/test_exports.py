"""Each built module of the package exports exactly one defined dynamic symbol,
its PyInit_<name> function."""

import importlib.util
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_LOCAL = 0
STT_SECTION = 3


def built_modules():
    spec = importlib.util.find_spec("trevani")
    return sorted(path for location in spec.submodule_search_locations
                  for path in Path(location).glob("*.so"))


def module_name(path):
    return path.name.partition(".")[0]


def elf_defined_dynamic_symbols(path):
    """Names of the defined, non-local symbols of the ELF dynamic symbol table."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF", f"{path} is not an ELF file"
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        shoff, = struct.unpack_from(order + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
        section = order + "IIQQQQIIQQ"   # name type flags addr offset size link info align entsize
        symbol = order + "IBBHQQ"        # name info other shndx value size
    else:
        shoff, = struct.unpack_from(order + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
        section = order + "IIIIIIIIII"
        symbol = order + "IIIBBH"        # name value size info other shndx
    sections = [struct.unpack_from(section, data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        strtab = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            fields = struct.unpack_from(symbol, data, at)
            if wide:
                name, info, _, shndx, _, _ = fields
            else:
                name, _, _, info, _, shndx = fields
            if shndx == SHN_UNDEF or info >> 4 == STB_LOCAL or info & 0xF == STT_SECTION:
                continue
            end = data.index(b"\0", strtab + name)
            names.add(data[strtab + name:end].decode())
    return names


def nm_defined_dynamic_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1].partition("@")[0] for line in out.splitlines() if line.strip()}


def defined_dynamic_symbols(path):
    if shutil.which("nm"):
        return nm_defined_dynamic_symbols(path)
    return elf_defined_dynamic_symbols(path)


MODULES = built_modules()


def test_modules_are_built():
    names = {module_name(path) for path in MODULES}
    assert {"vintrel", "compiled"} <= names


@pytest.mark.parametrize("path", MODULES, ids=[module_name(p) for p in MODULES])
def test_only_the_init_function_is_exported(path):
    assert defined_dynamic_symbols(path) == {f"PyInit_{module_name(path)}"}


@pytest.mark.skipif(not shutil.which("nm"), reason="nm is not installed")
@pytest.mark.parametrize("path", MODULES, ids=[module_name(p) for p in MODULES])
def test_elf_reading_agrees_with_nm(path):
    assert elf_defined_dynamic_symbols(path) == nm_defined_dynamic_symbols(path)


def loaded_c_library():
    maps = Path("/proc/self/maps")
    if not maps.exists():
        return None
    for line in maps.read_text().splitlines():
        path = Path(line.split()[-1])
        if path.name.startswith("libc.so") or path.name.startswith("libc-"):
            return path
    return None


def test_elf_reading_of_a_library_with_many_exports():
    libc = loaded_c_library()
    if libc is None:
        pytest.skip("the C library of this process was not found")
    symbols = elf_defined_dynamic_symbols(libc)
    assert {"malloc", "free", "printf"} <= symbols
    if shutil.which("nm"):
        assert symbols == nm_defined_dynamic_symbols(libc)

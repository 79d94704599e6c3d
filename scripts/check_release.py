"""Checks the release artefacts in a folder (default: wheelhouse/): exactly one sdist and one
wheel of this version; the wheel is cp312-abi3 with manylinux tags no newer than
manylinux_2_28 for this machine; `twine check --strict`, `abi3audit --strict` and
`auditwheel show` pass; the extension exports PyInit_quoril_accel and nothing else, and names no
source file by an absolute path (the build machine's tree). Exits non-zero on any failure.

Run with the release tools installed (scripts/wheel.sh does): python scripts/check_release.py
"""

from __future__ import annotations

import platform
import re
import subprocess
import sys
import tomllib
import zipfile
from io import BytesIO
from pathlib import Path

from elftools.elf.elffile import ELFFile

REPO = Path(__file__).resolve().parent.parent
NEWEST_GLIBC_MINOR = 28
LEGACY_ALIASES = {"manylinux1": 5, "manylinux2010": 12, "manylinux2014": 17}


def run(*command: str) -> str:
    completed = subprocess.run(command, check=False, capture_output=True, text=True)
    output = completed.stdout + completed.stderr
    if completed.returncode != 0:
        sys.exit(f"check_release: {' '.join(command)} failed:\n{output}")
    return output


def platform_tags_ok(tags: list[str], machine: str) -> bool:
    for tag in tags:
        match = re.fullmatch(rf"(manylinux_2_(\d+)|manylinux\w+?)_{machine}", tag)
        if match is None:
            return False
        minor = int(match.group(2)) if match.group(2) else LEGACY_ALIASES.get(match.group(1))
        if minor is None or minor > NEWEST_GLIBC_MINOR:
            return False
    return True


def exported_symbols(shared_object: bytes) -> set[str]:
    elf = ELFFile(BytesIO(shared_object))
    dynsym = elf.get_section_by_name(".dynsym")
    return {
        symbol.name
        for symbol in dynsym.iter_symbols()
        if symbol.name
        and symbol["st_shndx"] != "SHN_UNDEF"
        and symbol["st_info"]["bind"] in ("STB_GLOBAL", "STB_WEAK", "STB_GNU_UNIQUE")
    }


def absolute_source_paths(shared_object: bytes) -> list[str]:
    """Printable strings in the binary that name a source file of this project by an absolute
    path (the relative names of the internal-failure reports are fine)."""
    found = []
    for match in re.finditer(rb"[\x21-\x7e]{4,}", shared_object):
        text = match.group().decode("ascii")
        if text.startswith("/") and re.search(r"/(src|tests)/[\w/]+\.(cpp|hpp)$", text):
            found.append(text)
    return found


def main() -> None:
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "wheelhouse"
    version = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    machine = platform.machine()
    sdists = sorted(folder.glob("*.tar.gz"))
    wheels = sorted(folder.glob("*.whl"))
    if [path.name for path in sdists] != [f"quoril_accel-{version}.tar.gz"]:
        sys.exit(f"check_release: expected one sdist of {version}, found {sdists}")
    if len(wheels) != 1:
        sys.exit(f"check_release: expected one wheel, found {wheels}")
    wheel = wheels[0]
    match = re.fullmatch(rf"quoril_accel-{re.escape(version)}-cp312-abi3-(.+)\.whl", wheel.name)
    if match is None or not platform_tags_ok(match.group(1).split("."), machine):
        sys.exit(
            f"check_release: {wheel.name} is not cp312-abi3 manylinux <= 2_{NEWEST_GLIBC_MINOR}"
        )

    run(sys.executable, "-m", "twine", "check", "--strict", str(sdists[0]), str(wheel))
    run("abi3audit", "--strict", "--report", str(wheel))
    shown = run("auditwheel", "show", str(wheel))
    consistent = re.search(r'platform tag:\s+"([^"]+)"', shown)
    if consistent is None or not platform_tags_ok([consistent.group(1)], machine):
        sys.exit(f"check_release: auditwheel show:\n{shown}")

    with zipfile.ZipFile(wheel) as archive:
        names = [name for name in archive.namelist() if name.endswith((".so", ".pyd"))]
        if names != ["quoril_accel.abi3.so"]:
            sys.exit(f"check_release: unexpected extension files {names}")
        binary = archive.read(names[0])
    exported = exported_symbols(binary)
    if exported != {"PyInit_quoril_accel"}:
        sys.exit(f"check_release: the extension exports {sorted(exported)}")
    absolute = absolute_source_paths(binary)
    if absolute:
        sys.exit(f"check_release: build-machine paths in the extension: {absolute}")

    print(f"check_release: {sdists[0].name} and {wheel.name}: twine, abi3audit --strict,")
    print(f"  auditwheel ({consistent.group(1)}), exports {sorted(exported)}, no absolute paths")


if __name__ == "__main__":
    main()

"""Writes the module definition (.def) of python3.dll, the DLL of CPython's stable ABI on Windows,
as of one version: every function and data object of the stable ABI added by then that a Windows
build has, from the list of the abi3info package. scripts/cross_compile.sh makes from it the
import library the Windows modules are linked with, so a module that calls outside the stable ABI
of that version does not link.

Usage: python scripts/cross/python3_def.py [VERSION]   (default 3.12; the .def on stdout)
"""

from __future__ import annotations

import sys

import abi3info
from abi3info.models import PyVersion


def definition(version: PyVersion) -> str:
    lines = ["LIBRARY python3.dll", "EXPORTS"]
    for table, kind in ((abi3info.FUNCTIONS, ""), (abi3info.DATAS, " DATA")):
        for symbol, member in sorted(table.items(), key=lambda item: item[0].name):
            # Members for debug builds and the like ("maybe") are not in the release DLL.
            on_windows = member.ifdef is None or member.ifdef.windows is True
            if member.added <= version and on_windows:
                lines.append(f"    {symbol.name}{kind}")
    return "\n".join(lines) + "\n"


def main() -> None:
    version = PyVersion.parse_dotted(sys.argv[1] if len(sys.argv) > 1 else "3.12")
    sys.stdout.write(definition(version))


if __name__ == "__main__":
    main()

"""Reads what a cross-compiled module exports and which libraries it loads, from a Windows PE
(.pyd) or a macOS Mach-O (.so) file, and checks them: of the module's own names only
PyInit_quoril_accel is exported, and
no versioned libpython is loaded (Windows: python3.dll, the stable ABI's DLL, is; macOS: the
interpreter's symbols are bound at load time, so no Python library is named). Prints one line.

Usage: python scripts/cross/module_exports.py MODULE
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

EXPORTED = ["PyInit_quoril_accel"]
# What zig's link adds on macOS beside the module's own: the replaceable operators new and delete
# of its static C++ runtime (Apple's build links the system's libc++ and exports PyInit only), and
# the linker's own names.
TOOLCHAIN_EXPORTS = ("_Znw", "_Zna", "_Zdl", "_Zda", "__dso_handle", "_mh_dylib_header")


def c_string(data: bytes, at: int) -> str:
    return data[at : data.index(b"\0", at)].decode()


def pe_exports_and_imports(data: bytes) -> tuple[list[str], list[str], str]:
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections_count = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not a 64-bit (PE32+) image")
    directories = optional + 112
    table = optional + optional_size
    sections = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections_count)]

    def offset(rva: int) -> int:
        for virtual_size, address, raw_size, raw in sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise ValueError(f"address {rva:#x} in no section")

    export_rva = struct.unpack_from("<I", data, directories)[0]
    names_count, _, names_rva = struct.unpack_from("<III", data, offset(export_rva) + 24)
    exports = [
        c_string(data, offset(struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0]))
        for i in range(names_count)
    ]
    import_rva = struct.unpack_from("<I", data, directories + 8)[0]
    imports = []
    at = offset(import_rva)
    while name_rva := struct.unpack_from("<I", data, at + 12)[0]:
        imports.append(c_string(data, offset(name_rva)).lower())
        at += 20
    return exports, imports, "PE32+ DLL"


def macho_exports_and_imports(data: bytes) -> tuple[list[str], list[str], str]:
    magic, _, _, filetype, commands, _, _ = struct.unpack_from("<7I", data, 0)
    if magic != 0xFEEDFACF:
        raise ValueError("not a 64-bit Mach-O file")
    trie = None
    imports = []
    at = 32
    for _ in range(commands):
        command, size = struct.unpack_from("<II", data, at)
        if command == 0x80000033:  # LC_DYLD_EXPORTS_TRIE
            trie = struct.unpack_from("<II", data, at + 8)
        elif command in (0x22, 0x80000022):  # LC_DYLD_INFO(_ONLY)
            trie = struct.unpack_from("<II", data, at + 40)
        elif command in (0xC, 0x18, 0x80000018, 0x1F):  # LC_(WEAK_|REEXPORT_)LOAD_DYLIB
            imports.append(c_string(data, at + struct.unpack_from("<I", data, at + 8)[0]))
        at += size
    if trie is None:
        raise ValueError("no export information")

    def uleb(at: int) -> tuple[int, int]:
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value, at

    start, _ = trie
    exports = []

    def walk(node: int, prefix: str) -> None:
        terminal, at = uleb(start + node)
        if terminal:
            exports.append(prefix)
        at += terminal
        children = data[at]
        at += 1
        for _ in range(children):
            label = c_string(data, at)
            at += len(label) + 1
            child, at = uleb(at)
            walk(child, prefix + label)

    walk(0, "")
    kinds = {6: "dylib", 8: "bundle"}
    # Mach-O names C symbols with a leading underscore.
    return [name.removeprefix("_") for name in exports], imports, kinds.get(filetype, "?")


def main() -> None:
    path = sys.argv[1]
    data = Path(path).read_bytes()
    if data[:2] == b"MZ":
        exports, imports, kind = pe_exports_and_imports(data)
        python_ok = "python3.dll" in imports and not any(
            name.startswith("python3") and name != "python3.dll" for name in imports
        )
    else:
        exports, imports, kind = macho_exports_and_imports(data)
        python_ok = not any("python" in name.lower() for name in imports)
        toolchain = [name for name in exports if name.startswith(TOOLCHAIN_EXPORTS)]
        exports = [name for name in exports if name not in toolchain]
        if toolchain:
            imports.append(f"(and {len(toolchain)} names of the toolchain's C++ runtime exported)")
    print(f"   {kind}: exports {', '.join(exports)}; loads {', '.join(imports)}")
    if exports != EXPORTED:
        sys.exit(f"{path}: exports {exports}, not only {EXPORTED}")
    if not python_ok:
        sys.exit(f"{path}: loads {imports}")


if __name__ == "__main__":
    main()

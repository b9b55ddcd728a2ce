#!/usr/bin/env python3
"""Checks that every test file can share a compile unit with others (tests/CMakeLists.txt compiles them eight to a
unit): its helpers live in `namespace { namespace qxt_<folder>_<file> {`, and no using-declaration or using-directive
stands outside a namespace, where it would reach the files after it.

Usage: scripts/check_test_units.py [project root]. Exits 1 with one line per fault."""
import pathlib
import re
import sys


def namespace_of(root, path):
    rel = path.relative_to(root / "tests").with_suffix("")
    return "qxt_" + re.sub(r"[^A-Za-z0-9]", "_", str(rel))


def faults(root):
    for path in sorted((root / "tests").rglob("test_*.cpp")):
        lines = path.read_text().split("\n")
        own = "namespace " + namespace_of(root, path) + " {"
        depth = 0
        for number, line in enumerate(lines, 1):
            if line == "namespace {" and (number >= len(lines) or lines[number] != own):
                yield f"{path}:{number}: an anonymous namespace must open with '{own}' on the next line"
            if line.startswith("using ") and depth == 0:
                yield f"{path}:{number}: a using-declaration outside the file's namespace reaches the files after it"
            if re.match(r"^namespace [A-Za-z0-9_:]* ?\{$", line):
                depth += 1
            elif re.match(r"^\}\s*// (anonymous )?namespace", line):
                depth -= 1


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(faults(root))
    for fault in found:
        print(fault)
    if found:
        return 1
    print("check_test_units: every test file keeps its names in its own namespace")
    return 0


if __name__ == "__main__":
    sys.exit(main())

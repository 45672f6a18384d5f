#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a higher layer.

Usage: check_layers.py SOURCE_DIR LAYER... (lowest layer first)
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"', re.MULTILINE)


def main():
    root = pathlib.Path(sys.argv[1]) / "src"
    layers = sys.argv[2:]
    rank = {name: index for index, name in enumerate(layers)}
    faults = []
    for layer in layers:
        for path in sorted((root / layer).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for folder in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if folder in rank and rank[folder] > rank[layer]:
                    faults.append(f"{path.relative_to(root.parent)}: {layer} includes {folder}/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

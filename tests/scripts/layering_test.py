#!/usr/bin/env python3
"""Keeps src/ layered: a folder includes headers of its own and of the folders listed for it.

Fails, naming file:line, on an include of a folder not listed for the including folder, on an
include of a header that does not exist under src/, and on anything in src/ (other than an empty
folder) that the matrix below does not list, so that a new folder gets a decision.
"""

import os
import re
import sys
from pathlib import Path

ALLOWED = {
    "cli": {"unpack", "output", "base"},
    "unpack": {"mime", "codecs", "formats", "output", "base"},
    "formats": {"mime", "codecs", "output", "base"},
    "mime": {"codecs", "base"},
    "output": {"base"},
    "codecs": {"base"},
    "base": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')

root = Path(os.environ.get("MAILVEX_SOURCE_DIR") or Path(__file__).resolve().parents[2])
src = root / "src"
problems, seen = [], 0
for entry in sorted(src.iterdir()):
    if entry.name not in ALLOWED and (entry.is_file() or any(p.is_file() for p in entry.rglob("*"))):
        problems.append(f"src/{entry.name}: not in the include matrix of {Path(__file__).name}")
for folder, allowed in ALLOWED.items():
    for path in sorted(p for p in (src / folder).rglob("*") if p.is_file()):
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            top = match and match[2].split("/")[0]
            if not match or (match[1] == "<" and top not in ALLOWED):
                continue  # a system header
            seen += 1
            where = f"{path.relative_to(root)}:{number}: {match[0].strip()}"
            if not (src / match[2]).is_file():
                problems.append(f"{where}: no such header under src/")
            if "/" not in match[2] or top not in allowed | {folder}:
                folders = ", ".join(sorted(allowed | {folder}))
                problems.append(f"{where}: {folder}/ may include only {folders} (as folder/name)")
if seen == 0:
    problems.append(f"no project include found under {src}")
for problem in problems:
    print(f"FAIL: {problem}")
print(f"{seen} project includes checked, {len(problems)} problems")
sys.exit(1 if problems else 0)

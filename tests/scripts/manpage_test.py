#!/usr/bin/env python3
"""Checks the manual page man/mailvex.1.

- groff formats it without a single warning (-ww), for the ASCII and the UTF-8 devices, and the
  source holds only ASCII (non-ASCII source text needs preconv and an encoding mark);
- every option of the usage text that `mailvex -h` prints appears in the formatted page as an
  option of its own (not as part of a longer one), and so does every option that works but that
  the usage text does not list;
- each of those options is explained in its own entry of the OPTIONS section (a tagged paragraph
  whose tag names it), not merely mentioned in passing.

Exit 77 when groff or the binary is missing.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

# Options that work without the usage text describing them in its option list.
UNLISTED = [
    "--no-base64",
    "--qmail-bounce",
    "--no_uudecode",
    "--no_paranoid",
    "--unique_names",
    "--no_nameless",
    "--no-doublecr",
    "--manifest",
    "--mailbox-dirs",
    "--help",
    "--strict",
    "--max-files",
    "--max-bytes",
    "--list",
]
RUN_TIMEOUT = 60


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def fail(failures):
    for f in failures:
        print(f"FAIL: {f}")
    sys.exit(1)


def usage_options(binary):
    """The options named in the usage text; a cluster like -vVh stands for -v, -V and -h."""
    run = subprocess.run([binary, "-h"], capture_output=True, timeout=RUN_TIMEOUT)
    if run.returncode != 1 or b"Options available" not in run.stdout:
        fail([f"mailvex -h: status {run.returncode}, output {run.stdout[:200]!r}"])
    text = run.stdout.decode("ascii")
    found = []
    for token in re.findall(r"(?<![\w'-])(--?[A-Za-z][\w-]*)", text):
        if token.startswith("--"):
            found.append(token)
        else:
            found.extend("-" + letter for letter in token[1:])
    return list(dict.fromkeys(found))


def render(page, device, extra=()):
    return subprocess.run(
        ["groff", "-man", "-ww", f"-T{device}", *extra, str(page)],
        capture_output=True,
        timeout=RUN_TIMEOUT,
    )


def option_pattern(option):
    return re.compile(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])")


def option_entries(page):
    """The tags of the tagged paragraphs (.TP) in the OPTIONS section, formatted one by one."""
    lines = page.read_text(encoding="ascii").splitlines()
    tags = []
    in_options = False
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            in_options = line.split(None, 1)[1].strip('"') == "OPTIONS"
        elif in_options and line.startswith(".TP") and i + 1 < len(lines):
            tags.append(lines[i + 1])
    formatted = []
    for tag in tags:
        run = subprocess.run(
            ["groff", "-man", "-Tascii", "-P-cbou"],
            input=(".TH X 1\n.SH X\n" + tag + "\n").encode("ascii"),
            capture_output=True,
            timeout=RUN_TIMEOUT,
        )
        formatted.append(" ".join(run.stdout.decode("ascii").split()))
    return formatted


def main():
    binary = os.environ.get("MAILVEX_BIN")
    source = Path(os.environ.get("MAILVEX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
    page = source / "man" / "mailvex.1"
    if shutil.which("groff") is None:
        skip("groff is not installed")
    if not binary or not Path(binary).is_file():
        skip("MAILVEX_BIN is not a built binary")

    failures = []
    raw = page.read_bytes()
    if any(b > 0x7F for b in raw):
        failures.append("the page source holds non-ASCII bytes")

    for device in ("ascii", "utf8"):
        run = render(page, device, ["-z"])
        if run.returncode != 0 or run.stderr:
            failures.append(f"groff -T{device}: status {run.returncode}: {run.stderr.decode()}")

    # Wide lines and no hyphenation, so no option is broken across lines.
    run = render(page, "ascii", ["-P-cbou", "-rLL=400n", "-rHY=0"])
    text = run.stdout.decode("ascii")
    if run.returncode != 0 or "OPTIONS" not in text:
        fail(failures + [f"formatting failed: {run.stderr.decode()}"])

    options = usage_options(binary)
    if len(options) < 30 or "--recursion-max" not in options or "-i" not in options:
        failures.append(f"the usage text gave too few options: {options}")
    entries = option_entries(page)
    for option in options + UNLISTED:
        pattern = option_pattern(option)
        if not pattern.search(text):
            failures.append(f"{option} does not appear in the page")
        if not any(pattern.search(entry) for entry in entries):
            failures.append(f"{option} has no entry of its own in OPTIONS")

    if failures:
        fail(failures)
    print(f"ok: {len(options)} options of the usage text and {len(UNLISTED)} more documented")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Uudecoded files of the shared corpus, checked against an independent decoder.

Every corpus message with a line that starts with "begin" and an octal digit is unpacked with
mailvex; each complete uuencoded segment in it is decoded again by Python's uu module (or, where
that module is gone, by Debian's uudeview), and the file mailvex wrote under the segment's name
must hold the same bytes. Exit 77 when there is nothing to compare or no decoder to compare with.
"""

import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings

BEGIN = re.compile(rb"^begin [0-7]", re.IGNORECASE | re.MULTILINE)
FROM_LINE = re.compile(rb"(?:\A|\n\n)From ")


def load_uu():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import uu  # noqa: PLC0415 - removed from newer Pythons, hence the late import

            return uu
        except ImportError:
            return None


def is_mailbox(path, data):
    if not data.startswith(b"From "):
        return False
    return "mbox" in os.path.basename(path).lower() or len(FROM_LINE.findall(data)) >= 2


def segments(data):
    """(name, text) of every segment whose begin line a classic decoder accepts."""
    lines = data.splitlines(keepends=True)
    found = []
    for i, line in enumerate(lines):
        if not line.lower().startswith(b"begin "):
            continue
        fields = line.split(b" ", 2)
        if len(fields) != 3:
            continue
        try:
            int(fields[1], 8)
        except ValueError:
            continue
        name = fields[2].rstrip(b" \t\r\n\f")
        name = re.split(rb"[/\\]", name)[-1]
        if not name or set(name) == {ord(".")}:
            continue
        end = next((j for j in range(i + 1, len(lines))
                    if lines[j].rstrip(b" \t\r\n\f").lower() == b"end"), None)
        if end is None:
            continue  # incomplete: nothing to compare
        found.append((name.decode("latin-1"), b"".join(lines[i:end + 1])))
    return found


def decode_with_uu(uu, text):
    out = io.BytesIO()
    # The module wants a lower-case "begin"; the data lines are the same.
    text = b"begin" + text[5:]
    try:
        uu.decode(io.BytesIO(text), out, quiet=True)
    except uu.Error:
        return None
    return out.getvalue()


def decode_with_uudeview(tool, text, work):
    seg_dir = tempfile.mkdtemp(dir=work)
    seg = os.path.join(seg_dir, "segment.uue")
    with open(seg, "wb") as f:
        # A header line in front: without it uudeview passes over segments of a few lines.
        f.write(b"Subject: segment\n\n" + text)
    out_dir = os.path.join(seg_dir, "out")
    os.mkdir(out_dir)
    subprocess.run([tool, "-i", "-q", "-o", "-p", out_dir + "/", seg],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=False)
    files = os.listdir(out_dir)
    if len(files) != 1:
        return None
    with open(os.path.join(out_dir, files[0]), "rb") as f:
        return f.read()


def main():
    binary = os.environ.get("MAILVEX_BIN")
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    corpus = os.path.join(shared or "", "corpus")
    if not binary or not os.access(binary, os.X_OK) or not os.path.isdir(corpus):
        print("skipped: no mailvex binary or no shared corpus")
        return 77

    # MAILVEX_UU_REFERENCE=uudeview picks uudeview even where the uu module still exists.
    uu = load_uu() if os.environ.get("MAILVEX_UU_REFERENCE") != "uudeview" else None
    uudeview = shutil.which("uudeview")
    if uu is None and uudeview is None:
        print("skipped: neither Python's uu module nor uudeview is available")
        return 77
    print("reference decoder:", "Python uu" if uu is not None else uudeview)

    messages = []
    for root, _, files in os.walk(corpus):
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                data = f.read()
            if BEGIN.search(data):
                messages.append((path, data))
    messages.sort()

    compared = 0
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for index, (path, data) in enumerate(messages):
            rel = os.path.relpath(path, corpus)
            expected = []
            for name, text in segments(data):
                if uu is not None:
                    want = decode_with_uu(uu, text)
                else:
                    want = decode_with_uudeview(uudeview, text, work)
                if want is not None:
                    expected.append((name, want))
            if not expected:
                print(f"{rel}: no complete segment to compare")
                continue

            out = os.path.join(work, f"out{index}")
            args = [binary, "-i", path, "-d", out]
            if is_mailbox(path, data):
                args.append("--mailbox")
            try:
                run = subprocess.run(args, capture_output=True, timeout=300, check=False)
            except subprocess.TimeoutExpired:
                failures.append(f"{rel}: mailvex did not finish")
                continue
            if run.returncode < 0 or run.returncode >= 128:
                failures.append(f"{rel}: mailvex ended with status {run.returncode}: "
                                + run.stderr.decode("latin-1")[-2000:])
                continue
            written = {}
            for entry in sorted(os.listdir(out)) if os.path.isdir(out) else []:
                full = os.path.join(out, entry)
                if os.path.isfile(full):
                    with open(full, "rb") as f:
                        written[entry] = f.read()

            for name, want in expected:
                compared += 1
                got = written.get(name)
                if got == want:
                    print(f"ok   {rel}: {name} ({len(want)} bytes)")
                    continue
                # With unique names a same-named file may have pushed it to a free name.
                stem, ext = os.path.splitext(name)
                renamed = [n for n, b in written.items()
                           if b == want and n.startswith(stem) and n.endswith(ext)]
                if renamed:
                    print(f"ok   {rel}: {name} as {renamed[0]} ({len(want)} bytes)")
                    continue
                if got is None:
                    failures.append(f"{rel}: {name} was not written (files: {sorted(written)})")
                else:
                    failures.append(f"{rel}: {name} holds {len(got)} bytes, "
                                    f"the reference {len(want)}")

    for failure in failures:
        print("FAIL", failure)
    if compared == 0:
        print("skipped: nothing to compare")
        return 77
    print(f"{compared} uudecoded files compared, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

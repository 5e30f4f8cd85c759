#!/usr/bin/env python3
"""Unpacks every real TNEF container of the shared corpus through mailvex and compares the result
with what Debian's tnef writes for the same container (tnef --number-backups -C DIR, and
--save-body --body-pref=R for the RTF body).

Each container is sent as the application/ms-tnef base64 attachment of a small message. What the
TNEF decoder adds is what mailvex writes beyond a --no-tnef run of the same message.

Rules:
- every attachment mailvex writes has exactly the bytes of a file tnef writes;
- every non-empty file tnef writes is written by mailvex too, byte for byte, attachments whose
  data is held only in their properties included;
- QOF_<n>.rtf is exactly the RTF body tnef saves with --body-pref=R, and every container for
  which tnef saves one gets one;
- mailvex exits with 0, logs no WARNING about the RTF body, and writes nothing outside its
  output directory;
- with --utf8-names, every non-empty file tnef writes under a name of its own (not tnef-tmp, not
  a numbered backup) is written under that same name, read as UTF-8 (as Windows-1252 when it is
  not), with the same bytes: both then name an attachment by its long file name.

Deliberate differences, allowed by the checks below:
- names: without --utf8-names, mailvex names an attachment by its attachment title (often the
  8.3 short name) and takes the long file name only when there is no usable title, while tnef
  prefers the long file name; an attachment that neither a title nor a property names is tnef_untitled_N (tnef names
  it tnef-tmp); the bytes are compared whatever the names;
- tnef writes empty attachments, mailvex writes no file for an attachment without data;
- mailvex also unpacks the TNEF stream inside an embedded message object (tnef writes only the
  object); no container of the corpus holds one, so the checks below do not allow for it;
- KNOWN below: the files tnef writes that mailvex does not, per container, with the reason.

Exit 77 when tnef, the corpus or the binary is missing.
"""

import base64
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SIGNATURE = b"\x78\x9f\x3e\x22"
SOURCES = ["tnef", "poi-hmef", "ytnef", "tnefparse", "mimekit/tnef"]
ATT_ATTACH_DATA = 0x0006800F
RUN_TIMEOUT = 300

# Files tnef writes that mailvex does not write, by container, with the reason. None is left:
# every container of the corpus gives the same attachments and RTF bodies as tnef.
KNOWN = {}


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def containers(corpus):
    found = []
    for source in SOURCES:
        d = corpus / source
        if not d.is_dir():
            continue
        for f in sorted(d.iterdir()):
            if f.is_file():
                with open(f, "rb") as fh:
                    if fh.read(4) == SIGNATURE:
                        found.append(f)
    return found


def message_for(data):
    body = base64.encodebytes(data).decode("ascii")
    return (
        "From: sender@example.com\n"
        "To: rcpt@example.com\n"
        "Subject: container\n"
        "MIME-Version: 1.0\n"
        'Content-Type: multipart/mixed; boundary="=-tnef-corpus-="\n'
        "\n"
        "--=-tnef-corpus-=\n"
        "Content-Type: text/plain\n"
        "\n"
        "See the attachment.\n"
        "\n"
        "--=-tnef-corpus-=\n"
        'Content-Type: application/ms-tnef; name="winmail.dat"\n'
        "Content-Transfer-Encoding: base64\n"
        'Content-Disposition: attachment; filename="winmail.dat"\n'
        "\n" + body + "\n--=-tnef-corpus-=--\n"
    )


def files_of(d):
    return {p.name: p.read_bytes() for p in d.iterdir() if p.is_file() and not p.is_symlink()}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=RUN_TIMEOUT, **kw)


def check(container, label, binary, work):
    """Returns (failures, notes, counts) for one container."""
    failures, notes = [], []
    counts = {"same": 0, "renamed": 0, "rtf": 0, "long": 0}
    known = KNOWN.get(str(label), {})
    data = container.read_bytes()
    msg = work / "message.eml"
    msg.write_text(message_for(data), encoding="ascii")

    base_dir, out_dir, utf8_dir = work / "base", work / "out", work / "utf8"
    base = run([binary, "-i", str(msg), "-d", str(base_dir), "--no-tnef"])
    res = run([binary, "-i", str(msg), "-d", str(out_dir)])
    utf8 = run([binary, "-i", str(msg), "-d", str(utf8_dir), "--utf8-names"])
    for what, r in (("--no-tnef run", base), ("run", res), ("--utf8-names run", utf8)):
        if r.returncode != 0:
            failures.append(f"mailvex {what} exited {r.returncode}: {r.stderr.decode(errors='replace')[-300:]}")
    if failures:
        return failures, notes, counts
    log = res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")
    for line in log.splitlines():
        if "WARNING" in line and "RTF body" in line:
            failures.append(f"logged: {line.strip()}")
    extra = sorted(set(os.listdir(work)) - {"message.eml", "base", "out", "utf8", "tnef",
                                            "tnef-body"})
    if extra:
        failures.append(f"written beside the output directory: {extra}")

    baseline = set(files_of(base_dir))
    written = {n: b for n, b in files_of(out_dir).items() if n not in baseline}
    if "winmail.dat" not in baseline:
        failures.append("the container itself was not written")
    rtf = {n: b for n, b in written.items() if re.fullmatch(r"QOF_[0-9]+\.rtf", n)}
    attachments = {n: b for n, b in written.items() if n not in rtf}

    ref_dir, body_dir = work / "tnef", work / "tnef-body"
    ref_dir.mkdir()
    body_dir.mkdir()
    ref = run(["tnef", "--number-backups", "-C", str(ref_dir), str(container)])
    body_run = ["tnef", "--number-backups", "--save-body=body", "--body-pref=R", "-C",
                str(body_dir)]
    if ref.returncode != 0 and not any(ref_dir.iterdir()):
        # A container cut just before its last checksum stops tnef, while mailvex still acts on
        # the record: compare with tnef on a copy that has the two checksum bytes back.
        mended = work / "mended.tnef"
        mended.write_bytes(data + b"\0\0")
        retry = run(["tnef", "-K", "--number-backups", "-C", str(ref_dir), str(mended)])
        if retry.returncode == 0:
            notes.append("compared with tnef -K on the container with its last checksum added")
            ref = retry
            container = mended
            body_run.insert(1, "-K")
    run(body_run + [str(container)])
    theirs = files_of(ref_dir)
    bodies = [b for n, b in files_of(body_dir).items() if n == "body.rtf"]

    by_content = {}
    for n, b in theirs.items():
        by_content.setdefault(b, []).append(n)
    for name, b in sorted(attachments.items()):
        if theirs.get(name) == b:
            counts["same"] += 1
        elif b in by_content:
            counts["renamed"] += 1
            notes.append(f"{name} is tnef's {by_content[b][0]!r} (named differently)")
        else:
            failures.append(f"{name} ({len(b)} bytes) matches no file tnef wrote")

    ours = set(attachments.values())
    for name, b in sorted(theirs.items()):
        if b in ours:
            continue
        if not b:
            notes.append(f"tnef's empty {name!r} not written (no data)")
        elif name in known:
            notes.append(f"tnef's {name!r} not written: {known[name]}")
        else:
            failures.append(f"tnef's {name!r} ({len(b)} bytes) not written")

    by_name = {os.fsencode(n): b for n, b in files_of(utf8_dir).items()}
    for name, b in sorted(theirs.items()):
        raw = os.fsencode(name)
        backup = re.fullmatch(rb"(.+)\.[0-9]+", raw)
        if not b or raw == b"tnef-tmp" or (backup and os.fsdecode(backup[1]) in theirs):
            continue
        try:
            shown = raw.decode("utf-8")
        except UnicodeDecodeError:
            shown = raw.decode("cp1252")
        if by_name.get(shown.encode()) == b:
            counts["long"] += 1
        else:
            failures.append(f"--utf8-names: tnef's {name!r} is not written as {shown!r}")

    if len(rtf) > 1:
        failures.append(f"more than one RTF body: {sorted(rtf)}")
    for name, b in sorted(rtf.items()):
        if not bodies:
            failures.append(f"{name} written, but tnef saves no RTF body")
        elif b != bodies[0]:
            failures.append(f"{name} ({len(b)} bytes) differs from tnef's RTF body "
                            f"({len(bodies[0])} bytes)")
        else:
            counts["rtf"] += 1
    if bodies and not rtf:
        if "body" in known:
            notes.append(f"tnef's RTF body not written: {known['body']}")
        else:
            failures.append("tnef saves an RTF body, mailvex wrote none")
    return failures, notes, counts


def main():
    binary = os.environ.get("MAILVEX_BIN", "")
    shared = os.environ.get("MAILVEX_SHARED_DIR", "")
    if not binary or not os.access(binary, os.X_OK):
        skip("MAILVEX_BIN is not set to the mailvex binary")
    if run(["sh", "-c", "command -v tnef"]).returncode != 0:
        skip("Debian's tnef is not installed")
    corpus = Path(shared) / "corpus"
    found = containers(corpus)
    if not found:
        skip(f"no TNEF containers under {corpus}")

    failed = 0
    totals = {"same": 0, "renamed": 0, "rtf": 0, "long": 0}
    for container in found:
        label = container.relative_to(corpus)
        with tempfile.TemporaryDirectory(prefix="tnef-corpus-") as tmp:
            try:
                failures, notes, counts = check(container, label, binary, Path(tmp))
            except subprocess.TimeoutExpired as e:
                failures, notes, counts = [f"timed out: {e.cmd}"], [], {}
        for k, v in counts.items():
            totals[k] += v
        status = "FAIL" if failures else "ok"
        print(f"{status:4} {label}: {counts.get('same', 0)} same name, "
              f"{counts.get('renamed', 0)} by content, {counts.get('rtf', 0)} RTF, "
              f"{counts.get('long', 0)} under tnef's name with --utf8-names")
        for f in failures:
            print(f"     FAIL {f}")
        for n in notes:
            print(f"     note {n}")
        failed += bool(failures)
    print(f"\n{len(found)} containers, {failed} failed; attachments identical to tnef's: "
          f"{totals['same']} by name, {totals['renamed']} by content; "
          f"RTF bodies identical: {totals['rtf']}; under tnef's name with --utf8-names: "
          f"{totals['long']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

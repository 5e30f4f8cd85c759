#!/usr/bin/env python3
"""Unpacks every real TNEF container of the shared corpus through mailvex and compares the result
with what Debian's tnef writes for the same container.

Each container is sent as the application/ms-tnef base64 attachment of a small message. What the
TNEF decoder adds is what mailvex writes beyond a --no-tnef run of the same message.

Rules:
- every attachment mailvex writes has exactly the bytes of a file tnef writes; the names may
  differ, since mailvex names a file by its attachment title (often the 8.3 short name) while tnef
  prefers the long file name from the attachment's properties;
- every non-empty file tnef writes whose bytes are the data of an attachment-data record is
  written by mailvex too (tnef also takes attachments from their properties, and writes empty
  ones; mailvex writes neither);
- every QOF_<n>.rtf is a compressed RTF body that decompresses to exactly the body tnef saves
  with --body-pref=R;
- mailvex exits with 0 and writes nothing outside its output directory.

Exit 77 when tnef, the corpus or the binary is missing.
"""

import base64
import os
import re
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

SIGNATURE = b"\x78\x9f\x3e\x22"
SOURCES = ["tnef", "poi-hmef", "ytnef", "tnefparse", "mimekit/tnef"]
ATT_ATTACH_DATA = 0x0006800F
RUN_TIMEOUT = 300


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


def attach_data_records(data):
    """Payloads of the complete attachment-data records along the record chain."""
    out = []
    pos = 6
    while pos + 9 <= len(data):
        ident, length = struct.unpack_from("<II", data, pos + 1)
        if pos + 9 + length > len(data):
            break
        if ident == ATT_ATTACH_DATA:
            out.append(data[pos + 9 : pos + 9 + length])
        pos += length + 11
    return out


# The dictionary that compressed RTF starts from.
RTF_PREBUF = (
    b"{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    b"\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    b"\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx"
)


def decompress_rtf(b):
    """Returns the RTF text of a compressed RTF body, or raises ValueError."""
    if len(b) < 16:
        raise ValueError("shorter than its header")
    comp_size, raw_size, comp_type, _crc = struct.unpack_from("<IIII", b, 0)
    if comp_size + 4 != len(b):
        raise ValueError(f"header says {comp_size + 4} bytes, file has {len(b)}")
    if comp_type == 0x414C454D:  # "MELA": stored
        return b[16 : 16 + raw_size]
    if comp_type != 0x75465A4C:  # "LZFu"
        raise ValueError(f"unknown compression {comp_type:#x}")
    window = bytearray(4096)
    window[: len(RTF_PREBUF)] = RTF_PREBUF
    w = len(RTF_PREBUF)
    out = bytearray()
    i = 16
    while i < len(b):
        flags = b[i]
        i += 1
        for bit in range(8):
            if i >= len(b):
                break
            if flags & (1 << bit):
                if i + 2 > len(b):
                    raise ValueError("reference cut short")
                ref = (b[i] << 8) | b[i + 1]
                i += 2
                offset, count = ref >> 4, (ref & 15) + 2
                if offset == w:
                    return bytes(out[:raw_size])
                for k in range(count):
                    c = window[(offset + k) & 4095]
                    out.append(c)
                    window[w] = c
                    w = (w + 1) & 4095
            else:
                c = b[i]
                i += 1
                out.append(c)
                window[w] = c
                w = (w + 1) & 4095
    return bytes(out[:raw_size])


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=RUN_TIMEOUT, **kw)


def check(container, binary, work):
    """Returns (failures, notes, counts) for one container."""
    failures, notes = [], []
    counts = {"same": 0, "renamed": 0, "rtf": 0}
    data = container.read_bytes()
    msg = work / "message.eml"
    msg.write_text(message_for(data), encoding="ascii")

    base_dir, out_dir = work / "base", work / "out"
    base = run([binary, "-i", str(msg), "-d", str(base_dir), "--no-tnef"])
    res = run([binary, "-i", str(msg), "-d", str(out_dir)])
    for what, r in (("--no-tnef run", base), ("run", res)):
        if r.returncode != 0:
            failures.append(f"mailvex {what} exited {r.returncode}: {r.stderr.decode(errors='replace')[-300:]}")
    if failures:
        return failures, notes, counts
    extra = sorted(set(os.listdir(work)) - {"message.eml", "base", "out", "tnef", "tnef-body"})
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
    ref = run(["tnef", "-C", str(ref_dir), "--overwrite", str(container)])
    if ref.returncode != 0 and not any(ref_dir.iterdir()):
        # A container cut just before its last checksum stops tnef, while mailvex still acts on
        # the record: compare with tnef on a copy that has the two checksum bytes back.
        mended = work / "mended.tnef"
        mended.write_bytes(data + b"\0\0")
        retry = run(["tnef", "-K", "-C", str(ref_dir), "--overwrite", str(mended)])
        if retry.returncode == 0:
            notes.append("compared with tnef -K on the container with its last checksum added")
            ref = retry
    run(["tnef", "-C", str(body_dir), "--overwrite", "--save-body=body", "--body-pref=R",
         str(container)])
    theirs = files_of(ref_dir)
    bodies = [b for n, b in files_of(body_dir).items() if n.endswith(".rtf") and n not in theirs]

    by_content = {}
    for n, b in theirs.items():
        by_content.setdefault(b, []).append(n)
    for name, b in sorted(attachments.items()):
        if theirs.get(name) == b:
            counts["same"] += 1
        elif b in by_content:
            counts["renamed"] += 1
            notes.append(f"{name} is tnef's {by_content[b][0]!r} (title vs long name)")
        elif ref.returncode != 0:
            notes.append(f"{name} ({len(b)} bytes) unverified: tnef failed "
                         f"({ref.stderr.decode(errors='replace').strip()})")
        else:
            failures.append(f"{name} ({len(b)} bytes) matches no file tnef wrote")

    ours = set(attachments.values())
    records = attach_data_records(data)
    for name, b in sorted(theirs.items()):
        if b in ours:
            continue
        if not b:
            notes.append(f"tnef's empty {name!r} not written (no data)")
        elif b in records:
            failures.append(f"tnef's {name!r} ({len(b)} bytes) is attachment data, not written")
        else:
            notes.append(f"tnef's {name!r} is no attachment-data record's data (tnef reads it from "
                         "the attachment's properties or an unrecognised record), not written")

    for name, b in sorted(rtf.items()):
        try:
            text = decompress_rtf(b)
        except ValueError as e:
            failures.append(f"{name} is no compressed RTF body: {e}")
            continue
        if not bodies:
            notes.append(f"{name} unverified: tnef saved no RTF body")
        elif text not in bodies:
            failures.append(f"{name} decompresses to {len(text)} bytes, tnef's body differs")
        else:
            counts["rtf"] += 1
    if bodies and not rtf:
        notes.append("tnef finds an RTF body that the property walk does not reach")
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
    totals = {"same": 0, "renamed": 0, "rtf": 0}
    for container in found:
        label = container.relative_to(corpus)
        with tempfile.TemporaryDirectory(prefix="tnef-corpus-") as tmp:
            try:
                failures, notes, counts = check(container, binary, Path(tmp))
            except subprocess.TimeoutExpired as e:
                failures, notes, counts = [f"timed out: {e.cmd}"], [], {}
        for k, v in counts.items():
            totals[k] += v
        status = "FAIL" if failures else "ok"
        print(f"{status:4} {label}: {counts.get('same', 0)} same name, "
              f"{counts.get('renamed', 0)} by content, {counts.get('rtf', 0)} RTF")
        for f in failures:
            print(f"     FAIL {f}")
        for n in notes:
            print(f"     note {n}")
        failed += bool(failures)
    print(f"\n{len(found)} containers, {failed} failed; attachments identical to tnef's: "
          f"{totals['same']} by name, {totals['renamed']} by content; "
          f"RTF bodies identical after decompression: {totals['rtf']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

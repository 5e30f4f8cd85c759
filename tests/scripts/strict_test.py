#!/usr/bin/env python3
"""Limit and anomaly records and --strict, end to end through the binary.

Each case is a small crafted message (most composed with Python's email) run three times: with
--manifest, with --manifest --strict, and with --strict alone. Checked for each:
- the exit status: 0 without --strict; with it 3 when anything was not unpacked in full (a bound
  reached, data that ended early), else 0, also without a manifest;
- the limit and anomaly records: every expected one is there (type, name, file, value or
  values), and no other kind; a record that names a file comes after that file's own record, a
  limit's file is in the output directory, and no file record carries a "limit" member;
- the files written and the report lines are the same in all three runs.
Whole messages (a closed multipart, complete base64, a TNEF stream with good checksums) give no
such record and end with 0 under --strict.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
from email import policy
from email.message import EmailMessage
from pathlib import Path

BIN = os.environ.get("MAILVEX_BIN", "")
RUN_TIMEOUT = 120

failures = []


def check(case, condition, what):
    if not condition:
        failures.append(f"{case}: {what}")
    return condition


def run(message, args):
    """Runs mailvex on `message`; returns (status, report text, records, files)."""
    with tempfile.TemporaryDirectory(prefix="mailvex-strict-") as work:
        src = Path(work) / "in.eml"
        src.write_bytes(message)
        out = Path(work) / "out"
        p = subprocess.run([BIN, "-i", str(src), "-d", str(out), "-v", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=RUN_TIMEOUT, cwd=work)
        manifest = Path(work) / "m.jsonl"
        records = ([json.loads(line) for line in manifest.read_bytes().splitlines()]
                   if manifest.exists() else [])
        files = {f.name: f.read_bytes() for f in out.iterdir()} if out.is_dir() else {}
        text = p.stdout.decode("latin-1").replace(work, "WORK")
        return p.returncode, text, records, files


# ---- messages ----

def b64_part(body, name="a.bin"):
    return (b"Subject: x\nContent-Type: application/octet-stream; name=" + name.encode() +
            b"\nContent-Transfer-Encoding: base64\n\n" + body)


def mixed(parts, close=True, boundary=b"b"):
    m = b"Subject: x\nContent-Type: multipart/mixed; boundary=" + boundary + b"\n\n"
    for part in parts:
        m += b"--" + boundary + b"\n" + part
    return m + (b"--" + boundary + b"--\n" if close else b"")


def uu_lines(data):
    import binascii
    return b"".join(binascii.b2a_uu(data[i:i + 45]) for i in range(0, len(data), 45))


def le32(v):
    return struct.pack("<I", v)


def tnef_record(attribute, data, checksum=None):
    if checksum is None:
        checksum = sum(data) & 0xFFFF
    return b"\x02" + le32(attribute) + le32(len(data)) + data + struct.pack("<H", checksum)


def tnef(bad_checksum=False, cut=0):
    title = tnef_record(0x00018010, b"inner.txt\x00")
    data = b"attachment inside the TNEF container\n"
    stream = (le32(0x223E9F78) + b"\x01\x00" + title +
              tnef_record(0x0006800F, data, (sum(data) + 1) & 0xFFFF if bad_checksum else None))
    return stream[:len(stream) - cut] if cut else stream, len(le32(0)) + 2 + len(title)


def with_tnef(stream):
    msg = EmailMessage()
    msg["Subject"] = "tnef"
    msg.set_content("see the attachment\n")
    msg.add_attachment(stream, maintype="application", subtype="ms-tnef", filename="winmail.dat")
    return msg.as_bytes(policy=policy.default)


def forward_chain(depth):
    inner = EmailMessage()
    inner["Subject"] = "innermost"
    inner.set_content("the innermost message\n")
    msg = inner
    for level in range(depth, 0, -1):
        outer = EmailMessage()
        outer["Subject"] = "Fwd %d" % level
        outer.set_content("forwarding level %d\n" % level)
        outer.add_attachment(msg, filename="fwd%d.eml" % level)
        msg = outer
    return msg.as_bytes(policy=policy.default)


def nested_multiparts(depth):
    m = b"Content-Type: multipart/mixed; boundary=b0\n\n"
    for i in range(depth):
        m += b"--b%d\nContent-Type: multipart/mixed; boundary=b%d\n\n" % (i, i + 1)
    m += b"--b%d\nContent-Type: text/plain; name=bottom.txt\n\nbottom\n" % depth
    for i in range(depth, -1, -1):
        m += b"--b%d--\n" % i
    return m


def many_boundaries(n):
    # each part opens a boundary of its own, and the next part starts at a line of that one, so
    # none of them leaves the stack
    m = b"Subject: x\nContent-Type: multipart/mixed; boundary=c\n\n--c\n"
    for i in range(n):
        m += b"Content-Type: text/plain; name=p%d.txt; boundary=x%d\n\npart %d\n--x%d\n" % (
            i, i, i, i)
    return m + b"Content-Type: text/plain; name=last.txt\n\nlast\n--c--\n"


# (label, message, options, expected records: (type, name, file or None or "*" for any,
#  value or values or None for any))
def cases():
    good_tnef, _ = tnef()
    bad_tnef, data_at = tnef(bad_checksum=True)
    cut_tnef, _ = tnef(cut=5)
    text_part = b"Content-Type: text/plain; name=t.txt\n\ntext\n"
    return [
        ("a whole multipart", mixed([text_part, b"Content-Type: application/octet-stream; "
                                     b"name=a.bin\nContent-Transfer-Encoding: base64\n\n"
                                     b"aGVsbG8K\n"]), [], []),
        ("base64 to the end in whole groups", b64_part(b"aGVsbG8K\n"), [], []),
        ("a whole TNEF stream", with_tnef(good_tnef), [], []),
        ("base64 cut inside a group", b64_part(b"aGVsbG8K\naGVsbG8\n"), [],
         [("anomaly", "base64-truncated", "a.bin", ["3"])]),
        ("base64 ending in a lone symbol at a boundary",
         mixed([b"Content-Type: application/octet-stream; name=a.bin\n"
                b"Content-Transfer-Encoding: base64\n\naGVsbG8K\nQ\n"]), [],
         [("anomaly", "base64-truncated", "a.bin", ["1"])]),
        ("base64 padding after one symbol", b64_part(b"aGVsbG8KQ===\n"), [],
         [("anomaly", "base64-truncated", "a.bin", ["1"])]),
        ("uuencoded file without its end line",
         b"Subject: x\nContent-Type: text/plain; name=t.txt\n\nsee\nbegin 644 u.bin\n" +
         uu_lines(b"uuencoded data that is cut\n"), [],
         [("anomaly", "uuencode-truncated", "u.bin", [])]),
        ("TNEF record failing its checksum", with_tnef(bad_tnef), [],
         [("anomaly", "tnef-damaged", "winmail.dat", ["checksum", str(data_at)])]),
        ("TNEF stream cut", with_tnef(cut_tnef), [],
         [("anomaly", "tnef-damaged", "winmail.dat", ["attribute-cut", str(data_at)])]),
        ("multipart without its closing boundary", mixed([text_part], close=False), [],
         [("anomaly", "multipart-unclosed", None, ["b"])]),
        ("inner multipart ended by the outer boundary",
         mixed([b"Content-Type: multipart/alternative; boundary=in\n\n--in\n" + text_part,
                text_part]), [],
         [("anomaly", "multipart-unclosed", None, ["in"])]),
        ("recursion limit", forward_chain(4), ["--recursion-max", "3"],
         [("limit", "recursion", "fwd3.eml", 3)]),
        ("containers one inside the other", nested_multiparts(200), [],
         [("limit", "nesting", "*", 64)]),
        ("open boundaries", many_boundaries(1030), [],
         [("limit", "boundaries", "*", 1024), ("anomaly", "multipart-unclosed", None, None)]),
    ]


def matches(record, wanted):
    kind, name, file, value = wanted
    if record.get("type") != kind or record.get(kind) != name:
        return False
    if file != "*" and record.get("file") != file:
        return False
    if value is None:
        return True
    return record.get("values" if kind == "anomaly" else "value") == value


def check_records(case, records, files, expected):
    typed = [r for r in records if "type" in r]
    for r in records:
        if "type" not in r:
            check(case, "limit" not in r, f"a file record names a bound: {r}")
    for wanted in expected:
        check(case, any(matches(r, wanted) for r in typed), f"no record {wanted} in {typed[:8]}")
    kinds = {(s[0], s[1]) for s in expected}
    for r in typed:
        check(case, (r["type"], r.get(r["type"])) in kinds, f"unexpected record {r}")
        if r.get("file") is None:
            continue
        if r["type"] == "limit":
            check(case, r["file"] in files, f"the limit's file is not there: {r}")
        # after the file's own record
        at = records.index(r)
        check(case, any(x.get("file") == r["file"] and "type" not in x for x in records[:at]),
              f"{r} comes before the record of its file")


def main():
    if not BIN:
        print("SKIP: MAILVEX_BIN is not set")
        return 77
    for label, message, options, expected in cases():
        status, text, records, files = run(message, [*options, "--manifest", "m.jsonl"])
        check(label, status == 0, f"status {status} without --strict\n{text[:2000]}")
        for marker in ("AddressSanitizer", "runtime error:", "LeakSanitizer"):
            check(label, marker not in text, f"{marker} in the report: {text[:2000]}")
        check_records(label, records, files, expected)
        want = 3 if expected else 0
        for args in ([*options, "--manifest", "m.jsonl", "--strict"], [*options, "--strict"]):
            case = f"{label} {' '.join(args)}"
            s_status, s_text, s_records, s_files = run(message, args)
            check(case, s_status == want, f"status {s_status}, expected {want}")
            check(case, s_files == files, "other files than without --strict")
            check(case, s_text == text, f"other report lines:\n{s_text[:1000]}\n---\n{text[:1000]}")
            if "--manifest" in args:
                check(case, s_records == records, "other records than without --strict")
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failures" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

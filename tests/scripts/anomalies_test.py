#!/usr/bin/env python3
"""Anomalies, end to end through the binary.

- Each anomaly on a small crafted message, with LF and with CRLF line ends: with --manifest
  the run writes exactly the expected anomaly records (name, file, values), the file record of
  the part first when the anomaly concerns a file; with --strict it ends with 3 instead of its
  usual status; the files written are the same with and without either option.
- Look-alikes of each anomaly that are sound mail give none: a repeated field with the same
  value, padding and CR LF in base64 data, an executable or archive declared as what it is.
- A message that Python's email package composes (text, HTML, attachments of several kinds)
  gives no anomaly, and --strict ends it with 0.
- Every message and mailbox of the shared corpus runs with --strict --manifest without a crash,
  writes the same files as a run without options, and ends with 3 exactly when the plain run
  ends with 0 and the manifest has a limit or anomaly record. The anomalies found are printed
  as a table.
"""

import base64
import collections
import json
import os
import subprocess
import sys
import tempfile
from email.message import EmailMessage
from email import policy
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402

RUN_TIMEOUT = 120
STRICT_STATUS = 3
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def pe_bytes():
    """The start of a Windows executable: "MZ", the offset of the PE header, that header."""
    b = bytearray(512)
    b[0:2] = b"MZ"
    b[0x3C] = 0x80
    b[0x80:0x84] = b"PE\0\0"
    return bytes(b)


def b64(data):
    return base64.encodebytes(data).decode()


PE = b64(pe_bytes())
PE_LARGE = b64(pe_bytes() + bytes(200000))  # larger than what is kept of a file whole
ZIP = b64(b"PK\x03\x04" + bytes(60))


def single(headers, body):
    return "From: a@example.com\nSubject: t\nMIME-Version: 1.0\n" + headers + "\n" + body


def multipart(part_headers, part_body, top="Content-Type: multipart/mixed; boundary=\"b\"\n"):
    return ("From: a@example.com\nSubject: t\nMIME-Version: 1.0\n" + top + "\n"
            "--b\n" + part_headers + "\n" + part_body + "\n--b--\n")


# (label, input text, options, expected anomaly records as (anomaly, file, values))
CASES = [
    ("repeated Content-Type",
     single("Content-Type: text/plain; name=a.txt\nContent-Type: image/png\n", "hello\n"), [],
     [("repeated-header", "a.txt", ["Content-Type", "text/plain; name=a.txt", "image/png"])]),
    ("repeated Content-Transfer-Encoding",
     multipart("Content-Type: application/octet-stream; name=x.bin\n"
               "Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: 7bit\n",
               "QUJD\n"), [],
     [("repeated-header", "x.bin", ["Content-Transfer-Encoding", "base64", "7bit"])]),
    ("repeated Content-Disposition",
     multipart("Content-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n"
               "Content-Disposition: inline\n", "hi"), [],
     [("repeated-header", "a.txt",
       ["Content-Disposition", "attachment; filename=a.txt", "inline"])]),
    ("two boundary parameters",
     multipart("Content-Type: text/plain\n", "hi",
               top="Content-Type: multipart/mixed; boundary=\"b\"; boundary=\"c\"\n"), [],
     # the boundary taken never comes: the body is one preamble, the container never closes
     [("repeated-parameter", "textfile0", ["boundary", "c", "b"]),
      ("multipart-unclosed", None, ["c"])]),
    ("a plain and an extended file name",
     multipart("Content-Type: application/pdf\nContent-Disposition: attachment; "
               "filename=\"a.pdf\"; filename*=utf-8''b.exe\n", "x"), [],
     [("repeated-parameter", "b.exe", ["filename", "b.exe", "a.pdf"])]),
    ("name and file name disagree",
     multipart("Content-Type: image/png; name=photo.png\n"
               "Content-Disposition: attachment; filename=photo.exe\n", "x"), [],
     [("name-mismatch", "photo.exe", ["photo.png", "photo.exe"])]),
    ("a header block that runs over a boundary line",
     "From: a@example.com\nSubject: t\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
     "--b\nContent-Type: text/plain; name=one.txt\n--b\nContent-Type: text/plain; name=two.txt\n"
     "\nbody\n--b--\n", [],
     # the second part's fields are read as the first one's: named by the first, typed by the last
     [("header-unterminated", "one.txt", ["--b"]),
      ("repeated-header", "one.txt",
       ["Content-Type", "text/plain; name=one.txt", "text/plain; name=two.txt"])]),
    ("a header block that runs into the end of the input",
     "From: a@example.com\nSubject: t\nContent-Type: application/x-msdownload; name=a.exe", [],
     [("header-unterminated", None, ["end of input"])]),
    ("base64 data with bytes outside the alphabet",
     multipart("Content-Type: application/octet-stream; name=d.bin\n"
               "Content-Transfer-Encoding: base64\n", "QU*JD\nRE\tVG\nR0g=\n"), [],
     [("base64-outside-alphabet", "d.bin", ["2"])]),
    ("padding where it does not belong",
     multipart("Content-Type: application/octet-stream; name=d.bin\n"
               "Content-Transfer-Encoding: base64\n", "QUJD\n=QUJD\n"), [],
     [("base64-outside-alphabet", "d.bin", ["5"])]),
    ("a message/partial part",
     single("Content-Type: message/partial; id=\"x@y\"; number=1; total=2\n", "Subject: s\n\nx\n"),
     [], [("message-partial", "textfile0", ["id=x@y", "number=1", "total=2"])]),
    ("an empty input", "", [], [("no-headers", None, [""])]),
    ("an executable as input", "\x7fELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x02\0>\0\n\x01\0\n\n", [],
     [("no-headers", "textfile0", ["\x7fELF\x02\x01\x01" + " " * 9 + "\x02 > "])]),
    ("a mailbox message without headers",
     "From x Mon Jan  1 00:00:00 2024\nFrom: a\n\none\n\nFrom y Mon Jan  1 00:00:00 2024\n"
     "\nno headers\n", ["--mailbox"],
     [("no-headers", None, [""])]),
    ("an executable declared as a picture",
     multipart("Content-Type: image/png; name=photo.png\nContent-Transfer-Encoding: base64\n", PE),
     [], [("signature-mismatch", "photo.png", ["PE", "image/png", "photo.png"])]),
    ("a large executable declared as a picture",
     multipart("Content-Type: image/gif; name=big.gif\nContent-Transfer-Encoding: base64\n",
               PE_LARGE),
     [], [("signature-mismatch", "big.gif", ["PE", "image/gif", "big.gif"])]),
    ("an executable named as a picture",
     multipart("Content-Type: application/octet-stream; name=photo.jpg\n"
               "Content-Transfer-Encoding: base64\n", PE),
     [], [("signature-mismatch", "photo.jpg", ["PE", "application/octet-stream", "photo.jpg"])]),
    ("an archive declared as a PDF",
     multipart("Content-Type: application/pdf; name=invoice.pdf\n"
               "Content-Transfer-Encoding: base64\n", ZIP),
     [], [("signature-mismatch", "invoice.pdf", ["ZIP", "application/pdf", "invoice.pdf"])]),
    # sound mail that looks like each of them
    ("the same Content-Type twice",
     single("Content-Type: text/plain\nContent-Type: text/plain\n", "hello\n"), [], []),
    ("a boundary given twice alike",
     multipart("Content-Type: text/plain\n", "hi",
               top="Content-Type: multipart/mixed; boundary=\"b\"; boundary=b\n"), [], []),
    ("base64 with padding",
     multipart("Content-Type: application/octet-stream; name=d.bin\n"
               "Content-Transfer-Encoding: base64\n", "QUJDRA==\n"), [], []),
    ("an executable declared as one",
     multipart("Content-Type: application/octet-stream; name=setup.exe\n"
               "Content-Transfer-Encoding: base64\n", PE), [], []),
    ("a script as text",
     multipart("Content-Type: text/plain; name=x.sh\n", "#!/bin/sh\necho hi\n"), [], []),
    ("text after the last boundary",
     multipart("Content-Type: text/plain\n", "hi") + "The end.\nSent-By: a robot\n", [], []),
]


def run(binary, args, cwd):
    return subprocess.run([binary, *args], cwd=cwd, capture_output=True, timeout=RUN_TIMEOUT)


def tree(directory):
    """Every file below `directory` with its bytes' digest."""
    out = {}
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, directory)] = mail_oracle.digest(f.read())
    return out


def records_of(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().decode("utf-8").splitlines()]


def typed(records):
    return [r for r in records if "type" in r]


def unpack(binary, data, options, work, label):
    """Runs without options, with --manifest, --strict and both; returns (status, files,
    records) of the plain and the manifest runs after checking that the four agree."""
    src = work / "in.eml"
    src.write_bytes(data)
    results = {}
    for name, extra in (("plain", []), ("manifest", ["--manifest", "m.jsonl"]),
                        ("strict", ["--strict"]),
                        ("both", ["--strict", "--manifest", "s.jsonl"])):
        out = work / ("out-" + name)
        out.mkdir()
        r = run(binary, ["-i", str(src), "-d", str(out), *options, *extra], work)
        check(not any(m.encode() in r.stderr for m in mail_oracle.SANITIZER_MARKERS),
              f"{label}: {name}: sanitizer report {r.stderr[-400:]!r}")
        results[name] = (r.returncode, tree(out))
    plain_status, plain_files = results["plain"]
    records = records_of(work / "m.jsonl")
    strict_records = records_of(work / "s.jsonl")
    want_strict = STRICT_STATUS if plain_status == 0 and typed(records) else plain_status
    check(results["manifest"][0] == plain_status,
          f"{label}: --manifest status {results['manifest'][0]}, plain {plain_status}")
    for name in ("strict", "both"):
        check(results[name][0] == want_strict,
              f"{label}: {name} status {results[name][0]}, want {want_strict}")
    for name in ("manifest", "strict", "both"):
        check(results[name][1] == plain_files, f"{label}: {name} wrote other files")
    check(strict_records == records, f"{label}: --strict changes the records")
    return plain_status, plain_files, records


def check_case(binary, label, text, options, want, crlf):
    data = text.encode("latin-1")
    if crlf:
        data = data.replace(b"\n", b"\r\n")
        label += " (CRLF)"
    with tempfile.TemporaryDirectory() as tmp:
        status, files, records = unpack(binary, data, options, Path(tmp), label)
        check(status == 0, f"{label}: status {status}")
        got = [(r["anomaly"], r["file"], r["values"]) for r in typed(records)]
        check(got == want, f"{label}: anomalies {got}, want {want}")
        for r in typed(records):
            check(r["type"] == "anomaly" and type(r["level"]) is int,
                  f"{label}: record {r}")
            if r["file"] is None:
                continue
            check(r["file"] in files, f"{label}: {r['file']} is not a file written")
            # a file's anomalies come right after its record (and any other of its anomalies)
            at = records.index(r)
            before = [x for x in records[:at] if "type" not in x]
            check(before and before[-1]["file"] == r["file"]
                  and all("type" in x for x in records[records.index(before[-1]) + 1:at]),
                  f"{label}: {r} does not follow the record of its file")


def composed_message():
    msg = EmailMessage(policy=policy.SMTP)
    msg["From"] = "Anna <anna@example.com>"
    msg["To"] = "bob@example.com"
    msg["Subject"] = "Quarterly figures, attached"
    msg.set_content("Hello Bob,\n\nthe figures are attached.\n")
    msg.add_alternative("<p>Hello Bob,</p><p>the figures are attached.</p>", subtype="html")
    msg.add_attachment(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", maintype="application",
                       subtype="pdf", filename="figures.pdf")
    msg.add_attachment(b"PK\x03\x04" + bytes(100), maintype="application", subtype="zip",
                       filename="sources.zip")
    msg.add_attachment(b"\x89PNG\r\n\x1a\n" + bytes(64), maintype="image", subtype="png",
                       filename="chart.png")
    msg.add_attachment(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(64), maintype="application",
                       subtype="vnd.ms-excel", filename="old figures.xls")
    msg.add_attachment("Bj\u00f6rk,Gu\u00f0mundsd\u00f3ttir\n", subtype="csv",
                       filename="n\u00e4mes.csv")
    return msg.as_bytes()


def check_composed(binary):
    with tempfile.TemporaryDirectory() as tmp:
        status, files, records = unpack(binary, composed_message(), [], Path(tmp), "composed")
        check(status == 0, f"composed: status {status}")
        check(typed(records) == [], f"composed: records {typed(records)}")
        check(len(files) >= 6, f"composed: files {sorted(files)}")


def corpus_inputs(shared):
    corpus = Path(shared) / "corpus"
    for path in sorted(corpus.rglob("*")):
        if not path.is_file() or path.name in ("NOTICE", "MANIFEST.tsv", "README.md"):
            continue
        data = path.read_bytes()
        if path.name.endswith(".tnef") or data.startswith(b"\x78\x9f\x3e\x22"):
            continue  # a TNEF stream, not mail
        mailbox = data.startswith(b"From ") and (
            "mbox" in path.name or len(mail_oracle.split_mailbox(data)) >= 2)
        yield path, data, mailbox


def check_corpus(binary, shared):
    found = collections.Counter()
    inputs = collections.defaultdict(set)
    count = 0
    for path, data, mailbox in corpus_inputs(shared):
        count += 1
        label = str(path.relative_to(Path(shared) / "corpus"))
        with tempfile.TemporaryDirectory() as tmp:
            _, _, records = unpack(binary, data, ["--mailbox"] if mailbox else [], Path(tmp),
                                   label)
        for r in typed(records):
            key = r.get("anomaly") or "limit:" + str(r.get("limit"))
            found[key] += 1
            inputs[key].add(label)
    print(f"corpus: {count} inputs")
    for key in sorted(found):
        print(f"  {key}: {len(inputs[key])} inputs, {found[key]} records")
    check(count > 0, "corpus: no input")


def main():
    binary = mail_oracle.skip_unless_binary()
    if binary is None:
        print("SKIP: MAILVEX_BIN is not set")
        return 77
    for label, text, options, want in CASES:
        for crlf in (False, True):
            check_case(binary, label, text, options, want, crlf)
    check_composed(binary)
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    if shared and (Path(shared) / "corpus").is_dir():
        check_corpus(binary, shared)
    else:
        print("corpus: skipped (no shared directory)")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

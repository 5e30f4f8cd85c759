#!/usr/bin/env python3
"""The --manifest output, end to end through the binary, read with Python's json module.

Messages built here make the run write a file of every kind: named MIME parts (one with a name
that is not valid UTF-8), parts with generated names, a uuencoded file, a TNEF container's
attachment and RTF body, a mail message inside an attachment (one level deeper), double-CR data,
mailbox pieces and a header dump. For each run:
- every line is one JSON object with exactly the expected members and types;
- the files whose last record says "removed": false are exactly the files in the output
  directory, with the sizes the records give; the manifest itself is not among them;
- the records of files found inside other files follow the record of the file they came from;
- source, original name, content type, encoding and level are those of each file.
Then: the options that remove files, the manifest on standard output, and the failures (a
symbolic link, the input file, a full device) that end the run before or after unpacking.
"""

import base64
import binascii
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

RUN_TIMEOUT = 120
MEMBERS = ["file", "original", "names", "content_type", "encoding", "source", "level", "message",
           "size", "removed"]
ORIGINS = {"content-type", "disposition", "location", "uuencode", "tnef-title", "tnef-long"}
SOURCES = {
    "mime-part",
    "uudecoded",
    "tnef-attachment",
    "tnef-rtf-body",
    "double-cr",
    "generated-nameless",
    "header-dump",
    "mailbox-piece",
}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def le32(v):
    return struct.pack("<I", v)


def tnef_record(attribute, data):
    return b"\x02" + le32(attribute) + le32(len(data)) + data + struct.pack("<H", sum(data) & 0xFFFF)


def tnef_container(title, data, rtf):
    padded = rtf + b"\x00" * (-len(rtf) % 4)
    props = le32(1) + le32(0x10090102) + le32(1) + le32(len(rtf)) + padded
    return (
        le32(0x223E9F78)
        + b"\x01\x00"
        + tnef_record(0x00018010, title + b"\x00")
        + tnef_record(0x0006800F, data)
        + tnef_record(0x00069003, props)
    )


def uuencode(name, data):
    lines = [b"begin 644 " + name + b"\n"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i : i + 45], backtick=True))
    return b"".join(lines) + b"`\nend\n"


def b64(data):
    return base64.encodebytes(data)


HELLO = b"hello from a uuencoded file\n" * 3
CAFE = bytes(range(256)) * 2
INNER = b"attachment inside the TNEF container\x00\x01"
RTF_TEXT = b"{\\rtf1 stored rtf bytes}"
# stored (not compressed): sizes, the "MELA" mark, no CRC
RTF = le32(len(RTF_TEXT) + 12) + le32(len(RTF_TEXT)) + b"MELA" + le32(0) + RTF_TEXT
DEEP = b"a file of the forwarded message\n"

FORWARDED = (
    b"From: c@example.com\nTo: d@example.com\nSubject: forwarded\nMIME-Version: 1.0\n"
    b'Content-Type: multipart/mixed; boundary="inner"\n\n'
    b"--inner\nContent-Type: text/plain\n\nforwarded text\n"
    b'--inner\nContent-Type: text/plain; name="deep.txt"\n'
    b'Content-Disposition: attachment; filename="deep.txt"\n\n' + DEEP + b"--inner--\n"
)

MESSAGE = (
    b"From: a@example.com\nTo: b@example.com\nSubject: every kind of file\nMIME-Version: 1.0\n"
    b'Content-Type: multipart/mixed; boundary="outer"\n\n'
    b"--outer\nContent-Type: text/plain\n\nSee the file below.\n" + uuencode(b"hello.txt", HELLO)
    + b'--outer\nContent-Type: application/octet-stream; name="caf\xe9.bin"\n'
    b"Content-Transfer-Encoding: base64\n"
    b'Content-Disposition: attachment; filename="caf\xe9.bin"\n\n' + b64(CAFE)
    + b'--outer\nContent-Type: application/ms-tnef; name="winmail.dat"\n'
    b"Content-Transfer-Encoding: base64\n\n" + b64(tnef_container(b"inner.txt", INNER, RTF))
    + b'--outer\nContent-Type: application/octet-stream; name="fwd.eml"\n'
    b"Content-Transfer-Encoding: base64\n\n" + b64(FORWARDED) + b"--outer--\n"
)

DOUBLE_CR = (
    b"From: a@example.com\nSubject: hello\r\rFrom: x@example.com\rSubject: dc\r"
    b"Content-Type: text/plain; name=dc.txt\r\rdc\r\nContent-Type: text/plain\n\nbody\n"
)


# Messages of a mailbox up to this size are unpacked from memory, larger ones from a piece file.
PIECE_IN_MEMORY = 4 * 1024 * 1024


def mailbox_message(n, padding=0):
    pad = b""
    if padding:
        line = b"x" * 99 + b"\n"
        pad = b'--m\nContent-Type: text/plain; name="pad%d.txt"\n\n%s' % (
            n, line * (padding // len(line) + 1))
    return (
        b"From sender@example.com Mon Jan  1 00:00:00 2024\n"
        b"From: a@example.com\nSubject: message %d\nMIME-Version: 1.0\n"
        b'Content-Type: multipart/mixed; boundary="m"\n\n'
        b'--m\nContent-Type: text/plain; name="note%d.txt"\n\nnote %d\n%s--m--\n\n'
        % (n, n, n, pad)
    )


def utf16(text):
    return (text + "\x00").encode("utf-16-le")


def checked_record(attribute, data):
    """A TNEF record with its checksum, as Debian's tnef tool wants it."""
    return (b"\x02" + le32(attribute) + le32(len(data)) + data
            + struct.pack("<H", sum(data) & 0xFFFF))


def counted(tag, value):
    return le32(tag) + le32(1) + le32(len(value)) + value + b"\x00" * (-len(value) % 4)


# Outlook's order: the title and data of an attachment, then its property list with the long
# file name; a second attachment is held in its properties alone, with a UTF-16 long name.
LONG_NAME = "Quarterly Report Final.docx"
WIDE_NAME = "R\u00e9sum\u00e9 \u2013 2024.pdf"
OUTLOOK_TNEF = (
    le32(0x223E9F78) + b"\x01\x00"
    + checked_record(0x00069002, b"r")
    + checked_record(0x00018010, b"QUARTE~1.DOC\x00")
    + checked_record(0x0006800F, b"quarterly figures")
    + checked_record(0x00069005, le32(2) + counted(0x3707001E, LONG_NAME.encode() + b"\x00")
                  + counted(0x3704001E, b"QUARTE~1.DOC\x00"))
    + checked_record(0x00069002, b"r")
    + checked_record(0x00069005, le32(2) + counted(0x3707001F, utf16(WIDE_NAME))
                  + counted(0x37010102, b"resume bytes"))
)


def named_mailbox():
    """A mailbox of three messages composed with Python's email (default policy), after a text
    that comes before the first From line."""
    from email.message import EmailMessage

    def message(n):
        m = EmailMessage()
        m["From"] = "a@example.com"
        m["To"] = "b@example.com"
        m["Subject"] = f"message {n}"
        return m

    one = message(1)
    one.set_content("three names for one file\n")
    one.add_attachment(b"MZ not really", maintype="application", subtype="octet-stream",
                       filename="invoice.exe")
    attached = one.get_payload()[1]
    attached.set_param("name", "invoice.pdf")
    attached["Content-Location"] = "http://example.com/files/scan.html"

    two = message(2)
    two.set_content((b"see below\n" + uuencode(b"hello.txt", HELLO)).decode())

    three = message(3)
    three.set_content("a TNEF attachment and a part without a transfer encoding\n")
    three.add_attachment(OUTLOOK_TNEF, maintype="application", subtype="ms-tnef",
                         filename="winmail.dat")
    bare = EmailMessage()
    bare["Content-Type"] = 'text/plain; name="notes.txt"'
    bare.set_payload("notes without a transfer encoding\n")
    three.attach(bare)

    box = b"Subject: before\n\ntext before the first message\n\n"
    for m in (one, two, three):
        box += b"From sender@example.com Mon Jan  1 00:00:00 2024\n" + bytes(m) + b"\n"
    return box


def names_of(record):
    return sorted((n["name"], n["from"]) for n in record["names"])


def names_and_messages(binary, work):
    box = work / "named.mbox"
    box.write_bytes(named_mailbox())
    result = run(binary, ["--mailbox", "-e", "-i", str(box), "-d", "nm", "--manifest", "nm.jsonl"],
                 work)
    check(result.returncode == 0, f"names: status {result.returncode} {result.stderr!r}")
    records = parse((work / "nm.jsonl").read_bytes(), "names")
    last = matches_directory(records, work / "nm", "names")

    def record_of(**fields):
        found = [r for r in records if all(r[k] == v for k, v in fields.items())]
        check(len(found) == 1, f"names: records {fields}: {found}")
        return found[0] if found else None

    # every name the part carried, whichever it is written under
    invoice = record_of(content_type="application/octet-stream", message=1)
    if invoice:
        check(names_of(invoice) == [("invoice.exe", "disposition"),
                                    ("invoice.pdf", "content-type"), ("scan.html", "location")],
              f"names: the three names of the attachment: {invoice}")
        check(invoice["original"] in ("invoice.exe", "invoice.pdf"), f"names: {invoice}")
        check(invoice["encoding"] == "base64", f"names: encoding {invoice}")
    hello = last.get("hello.txt")
    expect(hello, "names: hello.txt", source="uudecoded", message=2, encoding="uuencode")
    if hello:
        check(names_of(hello) == [("hello.txt", "uuencode")], f"names: hello.txt {hello}")

    # the TNEF names: the title and the long name Outlook gives after the data, and a UTF-16 long
    # name; the long names are the names Debian's tnef tool writes the files under
    tnef_records = [r for r in records if r["source"] == "tnef-attachment"]
    check([names_of(r) for r in tnef_records] == [
        sorted([(LONG_NAME, "tnef-long"), ("QUARTE~1.DOC", "tnef-title")]),
        [(WIDE_NAME, "tnef-long")]],
        f"names: TNEF records {tnef_records}")
    check(all(r["message"] == 3 and r["encoding"] is None for r in tnef_records),
          f"names: TNEF message and encoding {tnef_records}")
    tool = subprocess.run(["tnef", "-t"], input=OUTLOOK_TNEF, capture_output=True,
                          timeout=RUN_TIMEOUT) if shutil.which("tnef") else None
    if tool is not None and tool.returncode == 0:
        # each line: the name it writes the file under, "|", the name it read
        listed = sorted(line.split("\t|\t")[0] for line in tool.stdout.decode("utf-8").splitlines())
        check(listed == sorted([LONG_NAME, WIDE_NAME]), f"names: tnef lists {listed}")

    # a part without a transfer encoding after parts with one
    notes = record_of(original="notes.txt")
    expect(notes, "names: notes.txt", encoding=None, content_type="text/plain", message=3)
    if notes:
        check(names_of(notes) == [("notes.txt", "content-type")], f"names: notes.txt {notes}")
    winmail = record_of(original="winmail.dat")
    expect(winmail, "names: winmail.dat", encoding="base64", message=3)

    # the message number of every record: 0 before the first message, none for the header dump
    # of all of them
    dump = last.get("_headers_")
    expect(dump, "names: header dump", message=None)
    check(any(r["message"] == 0 for r in records), "names: nothing from before message 1")
    for r in records:
        if r is not dump:
            check(r["message"] in (0, 1, 2, 3), f"names: message number {r}")
    numbers = [r["message"] for r in records if r is not dump]
    check(numbers == sorted(numbers), f"names: messages out of order {numbers}")
    check(all(r["message"] is None for r in parse((work / "every.jsonl").read_bytes(), "every")),
          "names: a run without --mailbox numbers messages")


def hostile_names(binary, work):
    """Names that climb out of the directory or hold control characters, through every name
    source the manifest lists: its names array keeps them as the message gave them, as JSON text
    (one record per line, no raw control character), while the file stays inside the directory."""
    esc = "a\x1b[31mb.exe"
    uu_name = b"..\\up\\ev\x1bil.txt"
    msg = (
        b"From: a@example.com\nSubject: hostile\nMIME-Version: 1.0\n"
        b'Content-Type: multipart/mixed; boundary="h"\n\n'
        b'--h\nContent-Type: application/octet-stream; name="../../etc/passwd"\n'
        b"Content-Transfer-Encoding: base64\n"
        b'Content-Disposition: attachment; filename="' + esc.encode() + b'"\n'
        b"Content-Location: file:///x/..\\..\\evil\x07.bat\n\n" + b64(b"payload")
        + b"--h\nContent-Type: text/plain\n\n" + uuencode(uu_name, HELLO) + b"--h--\n"
    )
    (work / "hostile.eml").write_bytes(msg)
    (work / "ho").mkdir()
    result = run(binary, ["-i", str(work / "hostile.eml"), "-d", "ho/out", "--manifest",
                          "ho.jsonl"], work)
    check(result.returncode == 0, f"hostile: status {result.returncode} {result.stderr!r}")
    raw = (work / "ho.jsonl").read_bytes()
    check(not any(c < 0x20 and c != 0x0A for c in raw), f"hostile: a raw control byte {raw!r}")
    records = parse(raw, "hostile")
    matches_directory(records, work / "ho" / "out", "hostile")
    check(sorted(os.listdir(work / "ho")) == ["out"], "hostile: a file outside the directory")
    carried = sorted(n for r in records for n in names_of(r))
    check(carried == sorted([("../../etc/passwd", "content-type"), (esc, "disposition"),
                             ("evil\x07.bat", "location"), (uu_name.decode(), "uuencode")]),
          f"hostile: names {carried}")
    for r in records:
        check("/" not in r["file"] and r["file"] not in (".", ".."), f"hostile: file {r}")


def run(binary, args, cwd, stdin=None):
    return subprocess.run(
        [binary, *args], cwd=cwd, input=stdin, capture_output=True, timeout=RUN_TIMEOUT
    )


def parse(data, label):
    records = []
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        try:
            record = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            check(False, f"{label}: line {number} is not JSON in UTF-8: {e}: {line!r}")
            continue
        if not check(isinstance(record, dict) and list(record) == MEMBERS,
                     f"{label}: line {number} members: {record}"):
            continue
        check(isinstance(record["file"], str) and record["file"], f"{label}: file {record}")
        for key in ("original", "content_type", "encoding"):
            check(record[key] is None or isinstance(record[key], str), f"{label}: {key} {record}")
        check(record["source"] in SOURCES, f"{label}: source {record}")
        check(isinstance(record["names"], list) and all(
            isinstance(n, dict) and list(n) == ["name", "from"] and isinstance(n["name"], str)
            and n["name"] and n["from"] in ORIGINS for n in record["names"]),
            f"{label}: names {record}")
        for key in ("level", "message", "size"):
            check(record[key] is None or type(record[key]) is int, f"{label}: {key} {record}")
        check(type(record["removed"]) is bool, f"{label}: removed {record}")
        records.append(record)
    check(data.endswith(b"\n") or not data, f"{label}: the last line is not ended")
    return records


def on_disk(name, present=()):
    """The bytes of the file name the manifest spells: its UTF-8 form, or else its Latin-1 form
    (what a byte outside any UTF-8 sequence stands for), whichever names a file that is there."""
    forms = [name.encode("utf-8")]
    try:
        forms.append(name.encode("latin-1"))
    except UnicodeEncodeError:
        pass
    for form in forms:
        if form in present:
            return form
    return forms[0]


def matches_directory(records, out, label):
    """The last record of each name says whether the file is left; sizes are those on disk."""
    last = {}
    for record in records:
        last[record["file"]] = record
    present = set(os.listdir(os.fsencode(out)))
    left = {on_disk(name, present) for name, record in last.items() if not record["removed"]}
    check(left == present, f"{label}: left by the manifest {sorted(left)}, on disk {sorted(present)}")
    for name, record in last.items():
        path = os.path.join(os.fsencode(out), on_disk(name, present))
        if not record["removed"] and os.path.exists(path):
            check(record["size"] == os.path.getsize(path),
                  f"{label}: {name}: size {record['size']}, on disk {os.path.getsize(path)}")
    return last


def index_of(records, name):
    for i, record in enumerate(records):
        if record["file"] == name:
            return i
    return -1


def expect(record, label, **fields):
    if not check(record is not None, f"{label}: no record"):
        return
    for key, value in fields.items():
        check(record[key] == value, f"{label}: {key} is {record[key]!r}, not {value!r}")


def every_kind(binary, work):
    msg = work / "every.eml"
    msg.write_bytes(MESSAGE)
    result = run(binary, ["-i", str(msg), "-d", "out", "--manifest", "every.jsonl"], work)
    check(result.returncode == 0, f"every kind: status {result.returncode} {result.stderr!r}")
    raw = (work / "every.jsonl").read_bytes()
    check(b'"file":"caf\\u00e9.bin","original":"caf\\u00e9.bin"' in raw,
          "every kind: the Latin-1 byte of caf\\xe9.bin is not written as \\u00e9")
    records = parse(raw, "every kind")
    last = matches_directory(records, work / "out", "every kind")
    check(len(records) == len(last), f"every kind: a name recorded twice: {records}")

    cafe = "caf\u00e9.bin"
    expect(last.get(cafe), "caf\\xe9.bin", source="mime-part", original=cafe,
           content_type="application/octet-stream", encoding="base64", level=1,
           size=len(CAFE), removed=False)
    check((work / "out" / os.fsdecode(b"caf\xe9.bin")).read_bytes() == CAFE, "caf\\xe9.bin bytes")
    expect(last.get("hello.txt"), "hello.txt", source="uudecoded", original="hello.txt",
           content_type=None, encoding="uuencode", level=1, size=len(HELLO))
    expect(last.get("winmail.dat"), "winmail.dat", source="mime-part", original="winmail.dat",
           content_type="application/ms-tnef", encoding="base64", level=1)
    expect(last.get("inner.txt"), "inner.txt", source="tnef-attachment", original="inner.txt",
           content_type=None, encoding=None, level=1, size=len(INNER))
    expect(last.get("QOF_0.rtf"), "QOF_0.rtf", source="tnef-rtf-body", original=None,
           level=1, size=len(RTF_TEXT))
    expect(last.get("fwd.eml"), "fwd.eml", source="mime-part", level=1, size=len(FORWARDED))
    expect(last.get("deep.txt"), "deep.txt", source="mime-part", original="deep.txt",
           content_type="text/plain", encoding=None, level=2,
           size=len(DEEP) - 1)  # the line end before the boundary line is not the file's

    generated = [r for r in records if r["source"] == "generated-nameless"]
    check(len(generated) >= 2, f"every kind: generated names {generated}")
    for record in generated:
        check(record["original"] is None and record["file"].startswith("textfile")
              and not record["removed"], f"every kind: generated record {record}")
    carrier = [r for r in generated if r["level"] == 1 and r["size"] and r["size"] > len(HELLO)]
    check(bool(carrier), "every kind: no record of the part that carried hello.txt")
    if carrier:
        check(index_of(records, carrier[0]["file"]) < index_of(records, "hello.txt"),
              "every kind: hello.txt is recorded before the part it came from")
    check(index_of(records, "winmail.dat") < index_of(records, "inner.txt")
          < index_of(records, "QOF_0.rtf"), "every kind: TNEF records out of order")
    check(index_of(records, "fwd.eml") < index_of(records, "deep.txt"),
          "every kind: deep.txt is recorded before the message it came from")
    check(any(r["level"] == 2 and r["source"] == "generated-nameless" for r in records),
          "every kind: the forwarded message's text has no level 2 record")
    return result


def no_nameless(binary, work):
    msg = work / "every.eml"
    result = run(binary, ["-i", str(msg), "-d", "nn", "--no-nameless", "--manifest", "nn.jsonl"],
                 work)
    check(result.returncode == 0, f"no nameless: status {result.returncode}")
    records = parse((work / "nn.jsonl").read_bytes(), "no nameless")
    matches_directory(records, work / "nn", "no nameless")
    generated = [r for r in records if r["source"] == "generated-nameless"]
    check(len(generated) >= 2, f"no nameless: generated {generated}")
    for record in records:
        check(record["removed"] == (record["source"] == "generated-nameless"),
              f"no nameless: removed flag {record}")
        if record["removed"]:
            check(record["size"] is not None, f"no nameless: a removed file has no size {record}")
    check(index_of(records, "hello.txt") >= 0, "no nameless: the uudecoded file is missing")


def double_cr(binary, work):
    msg = work / "dcr.eml"
    msg.write_bytes(DOUBLE_CR)
    result = run(binary, ["-i", str(msg), "-d", "dcr", "--manifest", "dcr.jsonl"], work)
    check(result.returncode == 0, f"double CR: status {result.returncode}")
    records = parse((work / "dcr.jsonl").read_bytes(), "double CR")
    last = matches_directory(records, work / "dcr", "double CR")
    expect(last.get("doubleCR.1"), "doubleCR.1", source="double-cr", original=None,
           content_type=None, encoding=None, level=1, removed=False)
    check(any(r["level"] == 2 for r in records), f"double CR: nothing from the saved data {records}")
    check(index_of(records, "doubleCR.1") < min(
        (i for i, r in enumerate(records) if r["level"] == 2), default=-1),
        "double CR: files from the saved data are recorded before it")


def mailbox(binary, work):
    box = work / "inbox.mbox"
    # message 1 is small, message 2 too large to be held in memory
    box.write_bytes(mailbox_message(1) + mailbox_message(2, PIECE_IN_MEMORY))
    result = run(binary, ["--mailbox", "-e", "-i", str(box), "-d", "mb", "--manifest", "mb.jsonl"],
                 work)
    check(result.returncode == 0, f"mailbox: status {result.returncode}")
    records = parse((work / "mb.jsonl").read_bytes(), "mailbox")
    last = matches_directory(records, work / "mb", "mailbox")
    pieces = [r for r in records if r["source"] == "mailbox-piece"]
    # piece 0 (before the first From line) and message 1 stay in memory: no file, no record
    check([(r["file"], r["size"] > PIECE_IN_MEMORY) for r in pieces] == [
        ("tmp.email002.mailpack", True)], f"mailbox: pieces {pieces}")
    piece = pieces[0]
    check(piece["removed"] and piece["level"] == 0, f"mailbox: {piece}")
    check(index_of(records, "note1.txt") < index_of(records, "tmp.email002.mailpack") <
          index_of(records, "note2.txt"), "mailbox: the piece is not recorded before its files")
    for n in (1, 2):
        # the messages of a mailbox are unpacked at the mailbox's own level
        expect(last.get(f"note{n}.txt"), f"note{n}.txt", source="mime-part", level=0,
               original=f"note{n}.txt", size=len(f"note {n}"))  # no line end before the boundary
    expect(last.get("_headers_"), "mailbox header dump", source="header-dump", level=0,
           removed=False)
    check(records and records[-1]["file"] == "_headers_",
          "mailbox: the header dump, completed last, is not recorded last")


def standard_output(binary, work):
    msg = work / "every.eml"
    result = run(binary, ["-v", "--stderr", "-i", str(msg), "-d", "so", "--manifest", "-"], work)
    check(result.returncode == 0, f"stdout: status {result.returncode}")
    records = parse(result.stdout, "stdout")
    matches_directory(records, work / "so", "stdout")
    check(b"Decoding filename=" in result.stderr, "stdout: the reports did not go to stderr")

    # Without --manifest the run writes the same files and the same report lines.
    plain = run(binary, ["-v", "-i", str(msg), "-d", "plain"], work)
    listed = run(binary, ["-v", "-i", str(msg), "-d", "listed", "--manifest", "listed.jsonl"],
                 work)
    check(plain.stdout == listed.stdout and plain.stderr == listed.stderr,
          "the manifest changed what the run reports")
    for name in os.listdir(os.fsencode(work / "plain")):
        a = (work / "plain" / os.fsdecode(name)).read_bytes()
        b = work / "listed" / os.fsdecode(name)
        check(b.exists() and b.read_bytes() == a, f"the manifest changed the file {name!r}")
    check(len(os.listdir(work / "plain")) == len(os.listdir(work / "listed")),
          "the manifest changed the files written")


def failures_end_the_run(binary, work):
    msg = work / "every.eml"
    (work / "target").mkdir()
    os.symlink(work / "target" / "m.jsonl", work / "link.jsonl")
    cases = [
        ("a symbolic link", ["--manifest", "link.jsonl"], b"Cannot create manifest 'link.jsonl'"),
        ("the input file", ["--manifest", str(msg)], b"(it is the input file)"),
        ("a missing directory", ["--manifest", "nowhere/m.jsonl"], b"Cannot create manifest"),
    ]
    for label, extra, message in cases:
        out = work / ("fail-" + label.replace(" ", "-"))
        result = run(binary, ["-i", str(msg), "-d", str(out), *extra], work)
        check(result.returncode == 255, f"{label}: status {result.returncode}")
        check(message in result.stderr, f"{label}: stderr {result.stderr!r}")
        check(not out.exists() or not os.listdir(out), f"{label}: files were unpacked")
    check(not (work / "target" / "m.jsonl").exists(), "the manifest was written through a link")
    check(msg.read_bytes() == MESSAGE, "the input file was changed")

    if os.path.exists("/dev/full"):
        result = run(binary, ["-i", str(msg), "-d", "full", "--manifest", "/dev/full"], work)
        check(result.returncode == 255, f"full device: status {result.returncode}")
        check(b"Cannot write manifest '/dev/full'" in result.stderr,
              f"full device: stderr {result.stderr!r}")

    for args, label in (
        (["--manifest"], "a missing value"),
        (["--manifest=m.jsonl"], "an attached value"),
        (["--manifests", "m.jsonl"], "a longer name"),
    ):
        result = run(binary, ["-i", str(msg), "-d", "opt", *args], work)
        check(result.returncode == 1, f"{label}: status {result.returncode}")
        check(not (work / "opt").exists(), f"{label}: the run went on")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not Path(binary).is_file():
        print("SKIP: MAILVEX_BIN is not a built binary")
        sys.exit(77)
    binary = os.path.abspath(binary)  # the runs change directory
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        every_kind(binary, work)
        no_nameless(binary, work)
        double_cr(binary, work)
        mailbox(binary, work)
        names_and_messages(binary, work)
        hostile_names(binary, work)
        standard_output(binary, work)
        failures_end_the_run(binary, work)
    for f in failures:
        print(f"FAIL: {f}")
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Line ends decided per message, end to end through the binary.

- A message composed with Python's email and converted to CR line ends unpacks like its LF and
  CR LF twins: the same files, the same bytes (text with its line ends).
- A saved message unpacked again decides its line ends afresh, and the message that holds it goes
  on with its own; one with CR line ends is taken for a message by those line ends.
- Messages of the shared corpus, converted to CR line ends, unpack like the originals.
- A lone CR or an LF CR pair inside a text part of a CR LF message is data: the base64 part after
  it is decoded under its name. "\r--b" inside a binary or text part of an LF or CR LF message
  is data too.
- A mailbox holding one CR message among LF ones: every message unpacks, each its own way.
- A header line longer than one read that ends in CR CR: what follows the pair is the double-CR
  data, and the long line stays a header line.
"""

import os
import subprocess
import sys
import tempfile
from email.message import EmailMessage
from email.policy import default
from pathlib import Path

RUN_TIMEOUT = 120
BINARY_DATA = bytes(range(256)) * 3 + b"\r\n\n\r"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def unpack(binary, data, work, name, *options):
    """The files the run writes for `data` (name -> bytes), and its exit status."""
    msg = work / (name + ".in")
    msg.write_bytes(data)
    out = work / name
    out.mkdir()
    result = subprocess.run([binary, "-i", str(msg), "-d", str(out), *options],
                            capture_output=True, timeout=RUN_TIMEOUT)
    files = {p.name: p.read_bytes() for p in out.iterdir() if p.is_file()}
    return files, result.returncode


def composed():
    m = EmailMessage()
    m["From"] = "ana@example.org"
    m["To"] = "ben@example.org"
    m["Subject"] = "line ends"
    m.set_content("First line of the text.\nSecond line.\n\nAfter an empty line.\n")
    m.add_attachment(BINARY_DATA, maintype="application", subtype="octet-stream",
                     filename="data.bin")
    m.add_attachment("caf\u00e9 au lait, " * 20 + "\nend\n", subtype="plain", filename="notes.txt",
                     cte="quoted-printable")
    inner = EmailMessage()
    inner["Subject"] = "inside"
    inner.set_content("inner text\n")
    inner.add_attachment(b"inner bytes\x00\xff", maintype="application", subtype="octet-stream",
                         filename="inner.bin")
    m.add_attachment(inner, filename="inner.eml")
    return m.as_bytes(policy=default.clone(linesep="\n"))


def as_lf(files):
    return {name: data.replace(b"\r\n", b"\n").replace(b"\r", b"\n") for name, data in files.items()}


def cr_message_unpacks_like_its_twins(binary, work):
    lf = composed()
    runs = {}
    for label, data in (("lf", lf), ("crlf", lf.replace(b"\n", b"\r\n")),
                        ("cr", lf.replace(b"\n", b"\r"))):
        files, status = unpack(binary, data, work, "twin-" + label)
        check(status == 0, f"composed {label}: status {status}")
        runs[label] = files
    want = runs["lf"]
    check({"data.bin", "notes.txt", "inner.bin"} <= set(want), f"composed lf: files {sorted(want)}")
    for label in ("crlf", "cr"):
        got = runs[label]
        check(sorted(got) == sorted(want), f"composed {label}: files {sorted(got)} {sorted(want)}")
        check(got.get("data.bin") == BINARY_DATA, f"composed {label}: data.bin differs")
        check(got.get("inner.bin") == b"inner bytes\x00\xff", f"composed {label}: inner.bin")
        check(as_lf(got) == as_lf(want), f"composed {label}: the texts differ from the LF twin")
    check(runs["cr"].get("notes.txt", b"").count(b"\r") > 0, "composed cr: notes.txt has no CR")


def saved_message_decides_afresh_and_the_outer_one_goes_on(binary, work):
    """A CR message whose attachment is an LF message (unpacked again as it is written), with a
    part after it; and the same with the line ends swapped."""
    for outer_sep, inner_sep in (("\r", "\n"), ("\n", "\r")):
        inner = part_message("c@example.org", "deep.bin", b"deep\x00bytes\r\n" * 20, inner_sep)
        m = EmailMessage()
        m["From"] = "ana@example.org"
        m["Subject"] = "forwarded"
        m.set_content("see the attachment\n")
        m.add_attachment(inner, maintype="application", subtype="octet-stream",
                         filename="fwd.eml")
        m.add_attachment(b"after\xff" * 30, maintype="application", subtype="octet-stream",
                         filename="after.bin")
        data = m.as_bytes(policy=default.clone(linesep=outer_sep))
        label = f"outer {outer_sep!r} inner {inner_sep!r}"
        files, status = unpack(binary, data, work, "saved-" + ("cr" if outer_sep == "\r" else "lf"))
        check(status == 0, f"{label}: status {status}")
        check(files.get("fwd.eml") == inner, f"{label}: fwd.eml differs")
        check(files.get("deep.bin") == b"deep\x00bytes\r\n" * 20, f"{label}: deep.bin")
        check(files.get("after.bin") == b"after\xff" * 30, f"{label}: after.bin")


def saved_cr_message_is_found_by_its_own_line_ends(binary, work):
    """A saved message with CR line ends whose first header names no marker the probe counts
    twice (here To:) is still taken for a message: its lines end at CR, as the reader reads it.
    Carried as an attachment of an LF, CR LF and CR message, and as the body of an LF message."""
    inner = EmailMessage()
    inner["To"] = "ben@example.org"
    inner["Received"] = "from relay.example.org"
    inner["Subject"] = "inside"
    inner.set_content("inner text\n")
    inner.add_attachment(b"deep\x00bytes\r\n" * 20, maintype="application",
                         subtype="octet-stream", filename="deep.bin")
    inner_cr = inner.as_bytes(policy=default.clone(linesep="\r"))
    for outer_sep in ("\n", "\r\n", "\r"):
        m = EmailMessage()
        m["From"] = "ana@example.org"
        m["Subject"] = "forwarded"
        m.set_content("see the attachment\n")
        m.add_attachment(inner_cr, maintype="application", subtype="octet-stream",
                         filename="fwd.eml")
        m.add_attachment(b"after\xff" * 30, maintype="application", subtype="octet-stream",
                         filename="after.bin")
        data = m.as_bytes(policy=default.clone(linesep=outer_sep))
        label = f"CR message saved from a {outer_sep!r} message"
        files, status = unpack(binary, data, work, f"saved-cr-{len(outer_sep)}-{outer_sep[0]!r}")
        check(status == 0, f"{label}: status {status}")
        check(files.get("fwd.eml") == inner_cr, f"{label}: fwd.eml differs")
        check(files.get("deep.bin") == b"deep\x00bytes\r\n" * 20, f"{label}: files {sorted(files)}")
        check(files.get("after.bin") == b"after\xff" * 30, f"{label}: after.bin")
    outer = b"From: ana@example.org\nSubject: forwarded\n\n" + inner_cr
    files, status = unpack(binary, outer, work, "saved-cr-body")
    check(status == 0, f"a body that is a CR message: status {status}")
    check(files.get("deep.bin") == b"deep\x00bytes\r\n" * 20,
          f"a body that is a CR message: files {sorted(files)}")


def corpus_messages_unpack_like_their_cr_twins(binary, work):
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    corpus = Path(shared or "", "corpus")
    if not shared or not corpus.is_dir():
        print("corpus part skipped: MAILVEX_SHARED_DIR has no corpus")
        return
    compared = 0
    for path in sorted(corpus.rglob("*.eml")):
        data = path.read_bytes()
        # only LF messages whose bytes can be turned into CR and back
        if b"\r" in data or data.startswith(b"From "):
            continue
        lf, status_lf = unpack(binary, data, work, f"corpus-{compared}-lf")
        cr, status_cr = unpack(binary, data.replace(b"\n", b"\r"), work, f"corpus-{compared}-cr")
        rel = path.relative_to(corpus)
        check(status_cr == status_lf, f"{rel}: status {status_cr}, LF twin {status_lf}")
        check(sorted(cr) == sorted(lf), f"{rel}: files {sorted(cr)}, LF twin {sorted(lf)}")
        check(as_lf(cr) == as_lf(lf), f"{rel}: contents differ from the LF twin")
        compared += 1
    check(compared >= 20, f"corpus: only {compared} messages compared")


EVIL = b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00"


def carrier(text):
    return (b"From: a@example.org\r\nSubject: invoice\r\nMIME-Version: 1.0\r\n"
            b'Content-Type: multipart/mixed; boundary="BB"\r\n\r\n'
            b"--BB\r\nContent-Type: text/plain\r\n\r\n" + text +
            b'--BB\r\nContent-Type: application/octet-stream; name="evil.exe"\r\n'
            b"Content-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAAEAAAA//8AAA==\r\n--BB--\r\n")


def cr_in_a_text_part_is_data(binary, work):
    for i, text in enumerate((b"x\n\ry\r\n", b"x\ry\r\n", b"x\n\r\ry\r\n", b"x\r\r\ny\r\n",
                              b"x\r\n\r\ry\r\n")):
        files, status = unpack(binary, carrier(text), work, f"evil-{i}")
        check(status == 0, f"text {text!r}: status {status}")
        check(files.get("evil.exe") == EVIL, f"text {text!r}: evil.exe {files.get('evil.exe')!r}")
        check(not any(n.startswith("doubleCR") for n in files), f"text {text!r}: {sorted(files)}")


def lone_cr_before_a_boundary_is_data_in_raw_and_text_parts(binary, work):
    """In an LF or CR LF message "\r--b" starts no line: a binary part and a text part holding
    it are kept whole, and the part after them is written."""
    for sep in ("\n", "\r\n"):
        m = EmailMessage()
        m["From"] = "ana@example.org"
        m["Subject"] = "lone CR"
        m.set_content("intro\n")
        body = b"x@CR@--b\nmore\xff@CR@--b--\nend"
        m.add_attachment(body, maintype="application", subtype="octet-stream", cte="binary",
                         filename="data.bin")
        m.add_attachment(body, maintype="text", subtype="plain", cte="8bit", filename="text.txt")
        m.add_attachment(b"after", maintype="application", subtype="octet-stream",
                         filename="after.bin")
        m.set_boundary("b")
        data = m.as_bytes(policy=default.clone(linesep=sep)).replace(b"@CR@", b"\r")
        want = body.replace(b"\n", sep.encode()).replace(b"@CR@", b"\r")
        files, status = unpack(binary, data, work, "lone-cr-" + str(len(sep)))
        label = f"lone CR in a {sep!r} message"
        check(status == 0, f"{label}: status {status}")
        check(files.get("data.bin") == want, f"{label}: data.bin is {files.get('data.bin')!r}")
        check(files.get("text.txt") == want, f"{label}: text.txt is {files.get('text.txt')!r}")
        check(files.get("after.bin") == b"after", f"{label}: files {sorted(files)}")


def part_message(sender, name, data, linesep):
    m = EmailMessage()
    m["From"] = sender
    m["Subject"] = "part of a mailbox"
    m.set_content("text of " + name + "\n")
    m.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    return m.as_bytes(policy=default.clone(linesep=linesep))


def mailbox_with_one_cr_message(binary, work):
    parts = [("a.bin", b"first\x00" * 40, "\n"), ("b.bin", b"second\xff" * 40, "\r"),
             ("c.bin", b"third\r\n" * 40, "\n"), ("d.bin", b"fourth" * 40, "\r\n")]
    box = b""
    for name, data, sep in parts:
        box += b"From sender@example.org Mon Dec 21 09:14:00 2026\n"
        box += part_message("sender@example.org", name, data, sep) + b"\n\n"
    files, status = unpack(binary, box, work, "mailbox", "--mailbox")
    check(status == 0, f"mailbox: status {status}")
    for name, data, sep in parts:
        check(files.get(name) == data, f"mailbox: {name} ({sep!r} message) is {files.get(name)!r}")
    check(not any(n.startswith("doubleCR") for n in files), f"mailbox: {sorted(files)}")


def long_header_line_ending_in_cr_cr(binary, work):
    hidden = b'Content-Type: text/plain; name="dc.txt"\r\rhidden text\r\n'
    for length in (900, 1021, 1022, 1023, 2044, 3000, 70000):
        value = bytes(ord("a") + i % 26 for i in range(length))
        data = (b"From: a@example.org\nX-Long: " + value + b"\r\r" + hidden +
                b'Content-Type: text/plain; name="body.txt"\n\nvisible text\n')
        files, status = unpack(binary, data, work, f"long-{length}")
        check(status == 0, f"long line {length}: status {status}")
        check(files.get("doubleCR.1") == hidden,
              f"long line {length}: doubleCR.1 is {files.get('doubleCR.1', b'')[:60]!r}")
        check(files.get("dc.txt") == b"hidden text\r\n", f"long line {length}: dc.txt")
        check(files.get("body.txt") == b"visible text\n", f"long line {length}: body.txt")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not Path(binary).is_file():
        print("SKIP: MAILVEX_BIN is not a built binary")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        cr_message_unpacks_like_its_twins(binary, work)
        saved_message_decides_afresh_and_the_outer_one_goes_on(binary, work)
        saved_cr_message_is_found_by_its_own_line_ends(binary, work)
        corpus_messages_unpack_like_their_cr_twins(binary, work)
        cr_in_a_text_part_is_data(binary, work)
        lone_cr_before_a_boundary_is_data_in_raw_and_text_parts(binary, work)
        mailbox_with_one_cr_message(binary, work)
        long_header_line_ending_in_cr_cr(binary, work)
    for f in failures:
        print(f"FAIL: {f}")
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Names taken from a message: control characters and long names, through every name source.

Each case is one message whose part, uuencoded file or TNEF attachment carries a hostile or
over-long name in one of the places a name comes from (Content-Type name, Content-Disposition
filename, Content-Location, a uuencode begin line, a TNEF title or long file name). It is
unpacked with -v (report lines on standard output) and --manifest FILE, with and without
--paranoid; the TNEF long names and uuencode names in other charsets also with --utf8-names,
which names a TNEF attachment by its long file name (8-bit names read in the container's code
page) and reads a name without a charset that is not UTF-8 as Windows-1252. For every run:
- the file is written under the expected name, inside the output directory, with its bytes;
- no name in the output directory holds a control character (0x00-0x1F, 0x7F);
- standard output holds one "Decoding filename=" line per written file and no control character
  but the line ends;
- the manifest holds one JSON record per line, one per file, naming the file that exists.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile

BIN = os.environ.get("MAILVEX_BIN", "build/mailvex")
failures = []

BODY = b"attached bytes\x00\x01\xff\n"


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def b64(data):
    return base64.encodebytes(data)


def part_message(header_lines):
    """A multipart/mixed message: a plain text part, then one base64 part with these headers."""
    return (b"Subject: names\nMIME-Version: 1.0\n"
            b"Content-Type: multipart/mixed; boundary=\"bnd\"\n\n"
            b"--bnd\nContent-Type: text/plain\n\nhello\n"
            b"--bnd\n" + header_lines + b"Content-Transfer-Encoding: base64\n\n" + b64(BODY) +
            b"--bnd--\n")


def uuencoded_message(name):
    uu = b"begin 644 " + name + b"\n" + b"&86)C9&5F\n`\nend\n"  # "abcdef"
    return (b"Subject: uu\nMIME-Version: 1.0\nContent-Type: text/plain\n\ntext before\n" + uu +
            b"text after\n")


def tnef_record(level, attr, data):
    return (bytes([level]) + attr.to_bytes(4, "little") + len(data).to_bytes(4, "little") +
            data + (sum(data) & 0xFFFF).to_bytes(2, "little"))


def long_name_props(long_name):
    """An attachment's property list holding its long file name: 8-bit text (bytes) or, given
    str, UTF-16LE text."""
    if isinstance(long_name, str):
        tag, value = 0x3707001F, long_name.encode("utf-16-le") + b"\x00\x00"
    else:
        tag, value = 0x3707001E, long_name + b"\x00"
    padded = value + bytes(-len(value) % 4)
    return ((1).to_bytes(4, "little") + tag.to_bytes(4, "little") + (1).to_bytes(4, "little") +
            len(value).to_bytes(4, "little") + padded)


def tnef_container(title, long_name=None, code_page=None):
    """Title, data, then the property list, as Outlook writes them."""
    head = b""
    if code_page is not None:
        head = tnef_record(1, 0x00069007, code_page.to_bytes(4, "little") + bytes(4))
    props = b"" if long_name is None else tnef_record(2, 0x00069005, long_name_props(long_name))
    return (0x223E9F78.to_bytes(4, "little") + (1).to_bytes(2, "little") + head +
            tnef_record(2, 0x00069002, bytes(14)) + tnef_record(2, 0x00018010, title + b"\x00") +
            tnef_record(2, 0x0006800F, BODY) + props)


def tnef_message(title, long_name=None, code_page=None):
    return part_message(b"Content-Type: application/ms-tnef; name=\"winmail.dat\"\n"
                        b"Content-Disposition: attachment; filename=\"winmail.dat\"\n"
                        ).replace(b64(BODY), b64(tnef_container(title, long_name, code_page)))


def paranoid(name):
    """--paranoid keeps ASCII letters, digits and dots; every other byte becomes "_"."""
    return os.fsdecode(bytes(c if chr(c).isascii() and (chr(c).isalnum() or c == 0x2E) else 0x5F
                             for c in os.fsencode(name)))


X130 = b"x" * 130
ACCENTED = "RR" + "\u00e9" * 70 + ".pdf"  # 146 bytes: the cut falls inside an "é"

# (label, message, the name to find with --no-paranoid, with --paranoid, bytes of that file)
CASES = [
    ("content-type ESC DEL BEL",
     part_message(b"Content-Type: application/octet-stream; name=\"a\x1bb\x7fc\x07.txt\"\n"),
     "a_b_c_.txt", "a_b_c_.txt", BODY),
    ("content-type tab and NUL",
     part_message(b"Content-Type: application/octet-stream; name=\"tab\there\x00x.txt\"\n"),
     "tab_here x.txt", "tab_here_x.txt", BODY),
    ("disposition terminal escapes",
     part_message(b"Content-Type: application/pdf\nContent-Disposition: attachment; "
                  b"filename=\"x\x1b[2J\x1b[1mbold\x07.pdf\"\n"),
     "x_[2J_[1mbold_.pdf", "x__2J__1mbold_.pdf", BODY),
    ("encoded word ESC",
     part_message(b"Content-Type: application/octet-stream; name=\"=?utf-8?Q?e=1Bw.txt?=\"\n"),
     "e_w.txt", "e_w.txt", BODY),
    ("content-location ESC",
     part_message(b"Content-Type: image/png\nContent-Location: http://h/dir/p\x1b\x7f.png\n"),
     "p__.png", "p__.png", BODY),
    ("uuencode ESC DEL",
     uuencoded_message(b"u\x1b\x7f.bin"), "u__.bin", "u__.bin", b"abcdef"),
    ("tnef title CR LF ESC",
     tnef_message(b"t\r\nDecoding filename=evil.exe\x1b.doc"),
     "t__Decoding filename=evil.exe_.doc", "t__Decoding_filename_evil.exe_.doc", BODY),
    ("tnef title ends at its NUL",
     tnef_message(b"safe.txt\x00evil.exe"), "safe.txt", "safe.txt", BODY),
    # long names: the stem is shortened, the extension stays
    ("content-type long ASCII",
     part_message(b"Content-Type: application/octet-stream; name=\"invoice_" + X130 + b".exe\"\n"),
     "invoice_" + "x" * 115 + ".exe", "invoice_" + "x" * 115 + ".exe", BODY),
    ("disposition long ASCII",
     part_message(b"Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                  b"filename=\"invoice_" + X130 + b".exe\"\n"),
     "invoice_" + "x" * 115 + ".exe", "invoice_" + "x" * 115 + ".exe", BODY),
    ("disposition long UTF-8",
     part_message(b"Content-Type: application/pdf\nContent-Disposition: attachment; "
                  b"filename=\"" + ACCENTED.encode() + b"\"\n"),
     "RR" + "\u00e9" * 60 + ".pdf", "RR" + "_" * 121 + ".pdf", BODY),
    ("content-type extension longer than 16",
     part_message(b"Content-Type: application/octet-stream; name=\"" + b"a" * 150 +
                  b".averylongextension\"\n"),
     "a" * 127, "a" * 127, BODY),
    ("content-type no extension",
     part_message(b"Content-Type: application/octet-stream; name=\"" + b"n" * 200 + b"\"\n"),
     "n" * 127, "n" * 127, BODY),
    ("content-location long",
     part_message(b"Content-Type: application/octet-stream\nContent-Location: http://h/d/invoice_" +
                  X130 + b".exe\n"),
     "invoice_" + "x" * 115 + ".exe", "invoice_" + "x" * 115 + ".exe", BODY),
    ("uuencode long",
     uuencoded_message(b"invoice_" + X130 + b".exe"),
     "invoice_" + "x" * 116 + ".exe", "invoice_" + "x" * 116 + ".exe", b"abcdef"),
    ("tnef title long",
     tnef_message(b"t" * 300 + b".docx"), "t" * 250 + ".docx", "t" * 250 + ".docx", BODY),
]


# TNEF long file names: (label, message, the name without --utf8-names (the title), the name
# with it). Each is checked with and without --paranoid.
TNEF_LONG = [
    ("tnef long name ../", tnef_message(b"EVIL~1.EXE", b"../../etc/evil.exe"),
     "EVIL~1.EXE", "evil.exe"),
    ("tnef long name backslashes", tnef_message(b"WIN~1.INI", b"..\\..\\windows\\win.ini"),
     "WIN~1.INI", "win.ini"),
    ("tnef long name only dots", tnef_message(b"DOTS.TXT", b".."), "DOTS.TXT", "DOTS.TXT"),
    ("tnef long name CR LF ESC",
     tnef_message(b"REPORT~1.DOC", b"r\r\nDecoding filename=evil.exe\x1b.doc"),
     "REPORT~1.DOC", "r__Decoding filename=evil.exe_.doc"),
    ("tnef long name ends at its NUL", tnef_message(b"SAFE~1.TXT", b"safe name.txt\x00evil.exe"),
     "SAFE~1.TXT", "safe name.txt"),
    ("tnef unicode long name ESC LF slash",
     tnef_message(b"ZOE~1.TXT", "..\\Zoë\x1b\n report.txt"), "ZOE~1.TXT", "Zoë__ report.txt"),
    ("tnef unicode long name ends at its NUL",
     tnef_message(b"ZOE~1.TXT", "Zoë.txt\x00evil.exe"), "ZOE~1.TXT", "Zoë.txt"),
    ("tnef long name in windows-1252, no code page",
     tnef_message(b"BERICH~1.DOC", "Bericht für März.doc".encode("cp1252")),
     "BERICH~1.DOC", "Bericht für März.doc"),
    ("tnef long name in the code page 1251",
     tnef_message(b"OTCHET~1.DOC", "Отчет за март.doc".encode("cp1251"), code_page=1251),
     "OTCHET~1.DOC", "Отчет за март.doc"),
    ("tnef title in windows-1252, no long name", tnef_message("Grüße.doc".encode("cp1252")),
     "Gr\udcfc\udcdfe.doc", "Grüße.doc"),
    ("tnef long name longer than the TNEF limit",
     tnef_message(b"LONG~1.DOCX", ("ü" * 200 + ".docx").encode("cp1252")),
     "LONG~1.DOCX", "ü" * 125 + ".docx"),
]


def manifest_text(name):
    raw = os.fsencode(name)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


# uuencode begin names declare no charset: with --utf8-names one that is not UTF-8 is read as
# Windows-1252. (label, message, the name without the option, with it, the file's bytes)
UU_NAMES = [
    ("uuencode name in windows-1252", uuencoded_message("Grüße €.bin".encode("cp1252")),
     os.fsdecode("Grüße €.bin".encode("cp1252")), "Grüße €.bin", b"abcdef"),
    ("uuencode name in utf-8", uuencoded_message("Grüße €.bin".encode()), "Grüße €.bin",
     "Grüße €.bin", b"abcdef"),
    ("uuencode name in windows-1252 with ESC",
     uuencoded_message("Gr\x1bü.bin".encode("cp1252")),
     os.fsdecode("Gr_ü.bin".encode("cp1252")), "Gr_ü.bin", b"abcdef"),
]


def has_control(text):
    return any(ord(c) < 0x20 or ord(c) == 0x7F for c in text)


def check(label, message, want, want_bytes, paranoid, work, options=()):
    tag = label + (" --paranoid" if paranoid else "") + "".join(" " + o for o in options)
    slug = "".join(c if c.isalnum() else "-" for c in tag)
    msg = os.path.join(work, slug + ".eml")
    out = os.path.join(work, slug)
    manifest = os.path.join(work, slug + ".manifest")
    with open(msg, "wb") as f:
        f.write(message)
    cmd = [BIN, "-i", msg, "-d", out, "-v", "--manifest", manifest]
    if paranoid:
        cmd.append("--paranoid")
    cmd += options
    r = subprocess.run(cmd, capture_output=True, timeout=60)
    if r.returncode != 0:
        fail("%s: exit %d %r" % (tag, r.returncode, r.stderr[:300]))
    names = []
    for root, dirs, files in os.walk(out):
        for n in files + dirs:
            path = os.path.join(root, n)
            if os.path.islink(path) or not os.path.realpath(path).startswith(
                    os.path.realpath(out) + os.sep):
                fail("%s: %r is a link or lies outside the output directory" % (tag, path))
        if root != out and dirs + files:
            fail("%s: a subdirectory was made: %r" % (tag, root))
        names += [os.fsdecode(n) for n in files]
    if options and any(any(0xDC80 <= ord(c) <= 0xDCFF for c in n) for n in names):
        fail("%s: a name that is not UTF-8: %r" % (tag, names))
    for n in names:
        if has_control(n):
            fail("%s: control character in the name %r" % (tag, n))
    want_path = os.path.join(out, want)
    try:
        with open(want_path, "rb") as f:
            got = f.read()
        if got != want_bytes:
            fail("%s: %r holds %r" % (tag, want, got[:40]))
    except OSError:
        fail("%s: no file %r; written: %r" % (tag, want, names))
    report = r.stdout.decode("utf-8", "surrogateescape")
    lines = report.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if any(has_control(line) for line in lines):
        fail("%s: control character in a report line: %r" % (tag, report))
    decoding = [line for line in lines if line.startswith("Decoding filename=")]
    if sorted(line[len("Decoding filename="):] for line in decoding) != sorted(names):
        fail("%s: report lines %r for the files %r" % (tag, decoding, names))
    with open(manifest, "rb") as f:
        records = f.read().decode("utf-8").splitlines()
    files = []
    for line in records:
        try:
            files.append(json.loads(line)["file"])
        except (ValueError, KeyError) as e:
            fail("%s: manifest line %r: %s" % (tag, line[:80], e))
    # the manifest writes a name that is not UTF-8 with each byte as the character of that code
    if sorted(files) != sorted(manifest_text(n) for n in names):
        fail("%s: manifest records %r for the files %r" % (tag, files, names))


def check_unique_at_the_limit(work):
    """Two parts of the same over-long name: the second one's counter goes in by the rename
    method, and the stem gives way so that the name still fits and keeps its extension."""
    part = (b"--bnd\nContent-Type: application/octet-stream; name=\"invoice_" + X130 +
            b".exe\"\nContent-Transfer-Encoding: base64\n\n" + b64(BODY))
    message = (b"Subject: twice\nMIME-Version: 1.0\n"
               b"Content-Type: multipart/mixed; boundary=\"bnd\"\n\n" + part + part +
               b"--bnd--\n")
    first = "invoice_" + "x" * 115 + ".exe"
    wants = {
        "--infix": "invoice_" + "x" * 113 + "_1.exe",
        "--prefix": "1_invoice_" + "x" * 113 + ".exe",
        "--postfix": "invoice_" + "x" * 113 + ".exe_1",
    }
    for option, second in wants.items():
        msg = os.path.join(work, "twice" + option + ".eml")
        out = os.path.join(work, "twice" + option)
        with open(msg, "wb") as f:
            f.write(message)
        r = subprocess.run([BIN, "-i", msg, "-d", out, option], capture_output=True, timeout=60)
        names = sorted(n for n in (os.listdir(out) if os.path.isdir(out) else [])
                       if not n.startswith("textfile"))
        if r.returncode != 0 or names != sorted([first, second]):
            fail("unique %s: exit %d, wrote %r, wanted %r" % (option, r.returncode, names,
                                                              sorted([first, second])))


def main():
    if not os.path.exists(BIN):
        print("skipped: no binary at", BIN)
        return 77
    with tempfile.TemporaryDirectory() as work:
        for label, message, want, want_paranoid, want_bytes in CASES:
            check(label, message, want, want_bytes, False, work)
            check(label, message, want_paranoid, want_bytes, True, work)
        converted = [(*case, BODY) for case in TNEF_LONG] + UU_NAMES
        for label, message, plain, utf8, data in converted:
            for paranoid_on in (False, True):
                for options, want in (((), plain), (("--utf8-names",), utf8)):
                    check(label, message, paranoid(want) if paranoid_on else want, data,
                          paranoid_on, work, options)
        check_unique_at_the_limit(work)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("all %d cases passed" % (2 * len(CASES) + 4 * (len(TNEF_LONG) + len(UU_NAMES))))
    return 0


if __name__ == "__main__":
    sys.exit(main())

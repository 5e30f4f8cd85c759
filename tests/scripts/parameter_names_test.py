#!/usr/bin/env python3
"""File names from header parameters, end to end: each message carries one attachment named in a
form a real mail program writes, and the file must come out under the name the recipient's
client shows, with and without --paranoid.

Where a library on this machine composes the form, it does: Python's email (default policy:
RFC 2231 extended values and continuations, quoted-strings with escapes) and Perl's MIME::Entity
(a quoted name in both Content-Type and Content-Disposition). The forms no library here writes
(Thunderbird's and Apple Mail's header pairs, Outlook's and Gmail's encoded words in quoted
names, Email::MIME's plain fallback after the extended form, mutt, makemime's raw UTF-8, a
boundary in RFC 2231 form) are written out as those programs write them.

Each form is unpacked with and without --utf8-names. Names in UTF-8 come out the same either way.
Names in other charsets (KOI8-R and GB2312 encoded words, ISO-8859-1 RFC 2231 values, raw
Windows-1252 bytes, several charsets in one value) keep their bytes without the option and are
written in UTF-8 with it: the expected bytes come from Python's codecs, and where Python's email
reads the header, the name it reads must be the UTF-8 name too.

Hostile names through the parameter sources (RFC 2231 values, encoded words in quoted and
unquoted values, Content-Location): nothing is written outside the output directory, no name
holds a NUL, CR or LF, and the -v report and the manifest have one line per file.

Exit 77 when the binary is missing.
"""
import base64
import email
import email.policy
import json
import os
import subprocess
import sys
import tempfile
from email.message import EmailMessage

BIN = os.environ.get("MAILVEX_BIN", "")
DATA = b"attachment body\n"


def paranoid(name):
    """--paranoid keeps ASCII letters, digits and dots; every other byte becomes "_"."""
    return bytes(c if (chr(c).isascii() and chr(c).isalnum()) or c == 0x2E else 0x5F
                 for c in name)


def unpack(message, *options):
    """Runs mailvex on message in a fresh directory; returns (status, stdout, {name: bytes}) and
    fails when anything lands outside the output directory."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in.eml")
        with open(path, "wb") as f:
            f.write(message)
        os.mkdir(os.path.join(tmp, "out"))
        p = subprocess.run([BIN, "-i", path, "-d", "out", *options], cwd=tmp,
                           capture_output=True, timeout=60)
        outside = sorted(set(os.listdir(tmp)) - {"in.eml", "out"})
        assert not outside, f"written outside the output directory: {outside}"
        out = os.path.join(tmp, "out").encode()
        files = {}
        for d, dirs, names in os.walk(out):
            assert not dirs, f"a directory was made: {dirs}"
            for n in names:
                with open(os.path.join(d, n), "rb") as f:
                    files[n] = f.read()
        return p.returncode, p.stdout, files


def python_message(filename):
    m = EmailMessage(policy=email.policy.default)
    m["Subject"] = "names"
    m.set_content("see the attachment\n")
    m.add_attachment(DATA, "application", "octet-stream", filename=filename)
    return m.as_bytes()


def perl_message(filename):
    script = r'''
use MIME::Entity;
my $top = MIME::Entity->build(Type => "multipart/mixed", From => "a@example.org",
                              Subject => "names");
$top->attach(Data => "see the attachment\n", Type => "text/plain");
$top->attach(Data => "attachment body\n", Type => "application/octet-stream",
             Filename => $ARGV[0], Encoding => "base64");
$top->print(\*STDOUT);
'''
    p = subprocess.run(["perl", "-e", script, filename], capture_output=True)
    return p.stdout if p.returncode == 0 else None


def written(part_headers, boundary="=_b", top=None):
    """A multipart/mixed message whose second part is DATA in base64 under part_headers (text,
    written in UTF-8; bytes, written as they are)."""
    top = top or f'Content-Type: multipart/mixed; boundary="{boundary}"'
    if isinstance(part_headers, str):
        part_headers = part_headers.encode("utf-8")
    return (f"From: a@example.org\nSubject: names\nMIME-Version: 1.0\n{top}\n\n"
            f"--{boundary}\nContent-Type: text/plain\n\nsee the attachment\n"
            f"--{boundary}\n").encode() + part_headers + (
            "\nContent-Transfer-Encoding: base64\n\n"
            "YXR0YWNobWVudCBib2R5Cg==\n"
            f"--{boundary}--\n").encode()


def b_word(charset, text):
    return f"=?{charset}?B?{base64.b64encode(text.encode(charset)).decode()}?="


def q_word(charset, text):
    return f"=?{charset}?Q?{''.join(f'={b:02X}' for b in text.encode(charset))}?="


def percent(charset, text):
    return "".join(f"%{b:02X}" for b in text.encode(charset))


def cut(name, size=128):
    """A name longer than size bytes, shortened as the name field does: the stem loses whole
    UTF-8 characters from its end, the extension (at most 16 bytes) stays."""
    if len(name) <= size:
        return name
    dot = name.rfind(b".")
    ext = name[dot:] if dot > 0 and len(name) - dot <= 16 else b""
    stem = name[:len(name) - len(ext)][:size - len(ext)]
    return stem.decode("utf-8", "ignore").encode("utf-8") + ext


def client_name(message):
    """The file name Python's email (default policy) reads from the attachment, or None."""
    msg = email.message_from_bytes(message, policy=email.policy.default)
    names = [p.get_filename() for p in msg.walk() if p.get_filename()]
    return names[-1] if names else None


RESUME = "Résumé.pdf"
REPORT_RU = "Отчет за квартал.doc"
REPORT_CN = "季度报告.doc"
LONG_CN = "关于第三季度销售业绩与下一年度预算安排的详细说明和附件清单" * 2 + ".doc"
# Names in a charset other than UTF-8: (label, message, the name's bytes without --utf8-names, the
# name a client shows, whether Python's email reads the header the same way).
CHARSET_CASES = [
    ("koi8-r b-word", written(f'Content-Type: application/msword; name="{b_word("koi8-r", REPORT_RU)}"'),
     REPORT_RU.encode("koi8-r"), REPORT_RU, True),
    ("gb2312 b-word",
     written(f'Content-Type: application/msword\nContent-Disposition: attachment;'
             f' filename="{b_word("gb2312", REPORT_CN)}"'),
     REPORT_CN.encode("gb2312"), REPORT_CN, True),
    ("iso-8859-1 rfc2231",
     written("Content-Type: application/pdf\nContent-Disposition: attachment;"
             f" filename*=iso-8859-1''{percent('latin-1', RESUME)}"),
     RESUME.encode("latin-1"), RESUME, True),
    ("iso-8859-1 continuations, language tag",
     written("Content-Type: application/pdf;\n"
             f" name*0*=ISO-8859-1'fr'{percent('latin-1', 'Résumé ')};\n"
             f" name*1*={percent('latin-1', 'complet.pdf')}"),
     "Résumé complet.pdf".encode("latin-1"), "Résumé complet.pdf", True),
    ("email::mime latin-1 fallback",
     written("Content-Type: application/pdf\nContent-Disposition: attachment;"
             f" filename*=ISO-8859-1''{percent('latin-1', RESUME)}; filename=\"Resume.pdf\""),
     RESUME.encode("latin-1"), RESUME, True),
    ("outlook latin-1 q-word",
     written(f'Content-Type: application/pdf; name="{q_word("iso-8859-1", RESUME)}"'),
     RESUME.encode("latin-1"), RESUME, True),
    ("charsets mixed in one value",
     written(f'Content-Type: application/pdf; name="{b_word("koi8-r", "Отчет")} '
             f'{q_word("iso-8859-1", " Zoë")} {q_word("utf-8", " 报告.pdf")}"'),
     "Отчет".encode("koi8-r") + " Zoë".encode("latin-1") + " 报告.pdf".encode(),
     "Отчет Zoë 报告.pdf", True),
    ("a character split between two words",
     written('Content-Type: application/pdf; name="=?UTF-8?Q?Zo=C3?= =?utf-8?Q?=AB.pdf?="'),
     "Zoë.pdf".encode(), "Zoë.pdf", False),
    ("raw windows-1252", written(b'Content-Type: application/pdf; name="caf\xe9 \x80 10.pdf"'),
     b"caf\xe9 \x80 10.pdf", "café € 10.pdf", False),
    ("raw utf-8 beside a latin-1 word",
     written(f'Content-Type: application/pdf; name="Zoë {q_word("iso-8859-1", "Müller.pdf")}"'),
     "Zoë ".encode() + "Müller.pdf".encode("latin-1"), "Zoë Müller.pdf", True),
    ("aliases in any case",
     written(f'Content-Type: application/pdf; name="{q_word("LATIN1", "Zoë")}'
             f'{q_word("utf8", " Müller.pdf")}"'),
     "Zoë".encode("latin-1") + " Müller.pdf".encode(), "Zoë Müller.pdf", False),
    ("unknown charset, not utf-8",
     written('Content-Type: application/pdf; name="=?x-unknown?Q?caf=E9.pdf?="'),
     b"caf\xe9.pdf", "café.pdf", False),
    ("unknown charset, utf-8",
     written('Content-Type: application/pdf; name="=?x-unknown?Q?caf=C3=A9.pdf?="'),
     "café.pdf".encode(), "café.pdf", False),
    ("a charset name asking for transliteration",
     written('Content-Type: application/pdf; name="=?utf-8//TRANSLIT?Q?caf=E9.pdf?="'),
     b"caf\xe9.pdf", "café.pdf", False),
    ("bytes the charset does not have",
     written('Content-Type: application/pdf; name="=?utf-8?Q?a=FFb=C3.pdf?="'),
     b"a\xffb\xc3.pdf", "a_b_.pdf", False),
    ("location in latin-1",
     written("Content-Type: text/html\n"
             f"Content-Location: http://example.org/{q_word('iso-8859-1', 'café')}.htm"),
     "café".encode("latin-1") + b".htm", "café.htm", False),
    ("a long gb2312 name cut as utf-8",
     written(f'Content-Type: application/msword; name="{b_word("gb2312", LONG_CN)}"'),
     LONG_CN.encode("gb2312"), cut(LONG_CN.encode()).decode(), True),
]

CASES = [
    # (label, message, the name a client shows)
    ("python rfc2231", python_message(RESUME), RESUME),
    ("python rfc2231 %2E", python_message("invoice.exe"), "invoice.exe"),
    ("python continuations",
     python_message("Quarterly report — final version for the board meeting.pdf"),
     "Quarterly report — final version for the board meeting.pdf"),
    ("python quoted ;", python_message("Budget; draft (v2).xlsx"), "Budget; draft (v2).xlsx"),
    ("python quoted escapes", python_message('Offer "final" (signed).pdf'),
     'Offer "final" (signed).pdf'),
    ("perl quoted ;", perl_message("Budget; draft (v2).xlsx"), "Budget; draft (v2).xlsx"),
    ("perl quoted escapes", perl_message('Offer "final" (signed).pdf'),
     'Offer "final" (signed).pdf'),
    ("thunderbird continuations",
     written("Content-Type: application/pdf;\n"
             " name*0*=UTF-8''%D0%9E%D1%82%D1%87%D0%B5%D1%82%20%D0%B7%D0%B0;\n"
             " name*1*=%20%D0%BA%D0%B2%D0%B0%D1%80%D1%82%D0%B0%D0%BB.pdf\n"
             "Content-Disposition: attachment;\n"
             " filename*0*=UTF-8''%D0%9E%D1%82%D1%87%D0%B5%D1%82%20%D0%B7%D0%B0;\n"
             " filename*1*=%20%D0%BA%D0%B2%D0%B0%D1%80%D1%82%D0%B0%D0%BB.pdf"),
     "Отчет за квартал.pdf"),
    ("apple mail",
     written("Content-Disposition: attachment;\n\tfilename*=utf-8''R%C3%A9sum%C3%A9.pdf\n"
             "Content-Type: application/pdf;\n\tx-unix-mode=0644;\n"
             '\tname="=?utf-8?Q?R=C3=A9sum=C3=A9=2Epdf?="'),
     RESUME),
    ("outlook b-words",
     written('Content-Type: application/pdf; name="=?utf-8?B?UsOpc3Vtw6kucGRm?="\n'
             'Content-Disposition: attachment; filename="=?utf-8?B?UsOpc3Vtw6kucGRm?="'),
     RESUME),
    ("gmail q-words",
     written('Content-Type: application/pdf; name="=?UTF-8?Q?R=C3=A9sum=C3=A9=2Epdf?="\n'
             'Content-Disposition: attachment; filename="=?UTF-8?Q?R=C3=A9sum=C3=A9=2Epdf?="'),
     RESUME),
    ("email::mime fallback",
     written("Content-Type: application/pdf\nContent-Disposition: attachment;"
             " filename*=UTF-8''R%C3%A9sum%C3%A9.pdf; filename=\"Resume.pdf\""),
     RESUME),
    ("extended before a decoy",
     written("Content-Type: application/pdf\nContent-Disposition: attachment;"
             " filename=\"invoice.pdf\"; filename*=utf-8''invoice%2Eexe"),
     "invoice.exe"),
    ("mutt", written("Content-Type: text/plain; charset=utf-8\nContent-Disposition: attachment;"
                     " filename*=utf-8''%E6%97%A5%E6%9C%AC.txt"), "日本.txt"),
    ("makemime raw utf-8",
     written('Content-Type: application/pdf; name="Résumé.pdf"\n'
             'Content-Disposition: attachment; filename="Résumé.pdf"'), RESUME),
    ("disposition after type",
     written('Content-Type: application/pdf; name="invoice.pdf"\n'
             'Content-Disposition: attachment; filename="invoice.exe"'), "invoice.exe"),
    ("disposition before type",
     written('Content-Disposition: attachment; filename="invoice.exe"\n'
             'Content-Type: application/pdf; name="invoice.pdf"'), "invoice.exe"),
    ("location is the last resort",
     written("Content-Location: http://example.org/a/page.htm\n"
             "Content-Type: text/html; name=named.htm"), "named.htm"),
    ("a decoded quote is text",
     written('Content-Type: application/pdf\nContent-Disposition: attachment;'
             ' filename="=?utf-8?Q?a.pdf=22;_filename=3D=22evil.exe?="'),
     'a.pdf"; filename="evil.exe'),
    ("boundary in rfc2231 form",
     written("Content-Type: application/pdf; name=part.pdf", boundary="=_q",
             top="Content-Type: multipart/mixed; boundary*=''%3D_q"), "part.pdf"),
]

HOSTILE = [
    "Content-Type: application/pdf\nContent-Disposition: attachment;"
    " filename*=utf-8''..%2F..%2Fevil.exe",
    "Content-Type: application/pdf\nContent-Disposition: attachment;"
    " filename*=utf-8''..%5C..%5Cwin.ini",
    "Content-Type: application/pdf\nContent-Disposition: attachment;"
    " filename*0*=utf-8''a%00b; filename*1*=%0D%0Ac.txt",
    'Content-Type: application/pdf; name="=?utf-8?Q?=2E=2E=2F=2E=2E=2Fetc=2Fpasswd?="',
    "Content-Type: application/pdf; name==?utf-8?Q?..=5C..=5Cboot.ini?=",
    'Content-Type: application/pdf\nContent-Disposition: attachment;'
    ' filename="=?utf-8?Q?a=0D=0ADecoding_filename=3Dforged.txt?="',
    'Content-Type: application/pdf\nContent-Disposition: attachment;'
    ' filename="=?utf-8?B?eAB5DQp6Lgo=?="',
    "Content-Type: text/html\nContent-Location: =?utf-8?Q?..=2F=0A..=2Fx.htm?=",
    'Content-Type: application/pdf; name=".."\nContent-Disposition: attachment;'
    " filename*=''%2E%2E",
]


def main():
    if not BIN or not os.access(BIN, os.X_OK):
        return 77
    failures = []
    table = [(label, message, shown.encode(), shown, False) for label, message, shown in CASES]
    for label, message, raw, shown, python_reads in table + CHARSET_CASES:
        if message is None:
            failures.append(f"{label}: could not be composed")
            continue
        want = shown.encode("utf-8")
        if python_reads and cut(client_name(message).encode()) != want:
            failures.append(f"{label}: Python's email reads {client_name(message)!r}")
        for options, expect in (((), raw), (("--paranoid",), paranoid(raw)),
                                (("--utf8-names",), want),
                                (("--utf8-names", "--paranoid"), paranoid(want))):
            rc, _, files = unpack(message, *options)
            if rc != 0 or files.get(expect) != DATA:
                failures.append(f"{label} {options}: exit {rc}, want {expect!r}, "
                                f"got {sorted(files)}")
    for headers in HOSTILE:
        for options in (("-v", "--manifest", "-"), ("-v", "--manifest", "-", "--paranoid"),
                        ("-v", "--manifest", "-", "--utf8-names")):
            rc, stdout, files = unpack(written(headers), *options)
            bad = [n for n in files if any(c in n for c in b"\0\r\n")]
            lines = stdout.splitlines()
            reports = [x for x in lines if x.startswith(b"Decoding filename=")]
            records = [json.loads(x) for x in lines if x.startswith(b"{")]
            if (rc != 0 or bad or DATA not in files.values() or len(reports) != len(files)
                    or len(records) != len(files)):
                failures.append(f"{headers!r} {options}: exit {rc}, files {sorted(files)}, "
                                f"{len(reports)} report lines, {len(records)} records")
    for f in failures:
        print("FAIL", f)
    print(f"{len(CASES)} client forms, {len(CHARSET_CASES)} names in other charsets, "
          f"{len(HOSTILE)} hostile names, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

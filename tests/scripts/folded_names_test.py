#!/usr/bin/env python3
"""Names folded over several header lines, and names split into several encoded words, come out
as a mail client shows them.

The messages are composed the way mail programs write such names:
- Python's email package (compat32, email.header.Header) splits a long non-ASCII name into
  several encoded words, Q or B, folded onto continuation lines inside the quotes;
- Perl's MIME::Entity folds the header before each parameter (";<LF> name=...");
- nodemailer folds a long quoted name at a blank inside it, and writes split encoded words on one
  line (written here by hand: no library on the machine folds that way).
Every message is unpacked as LF and as CR LF text, with and without --paranoid and --utf8-names
(the names are UTF-8, so converting them changes nothing). Each attachment
must be written under the name Python's default policy reads from the same bytes (what a client
shows), holding exactly the attached bytes, named once on a -v report line; with --paranoid,
under that name with every character other than an ASCII letter, digit or "." as "_". With -e,
the header dump holds every folded header on one line, the blanks of each fold kept. Names whose
directory parts and dots only a joined fold or joined encoded words make whole stay inside the
output directory, each reported on one line.

Exit 77 when the binary is missing; a Perl without MIME::Entity skips only its messages.
"""
import base64
import email
import email.header
import email.policy
import os
import random
import re
import subprocess
import sys
import tempfile
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def payload(name):
    return random.Random(name).randbytes(300)


LONG_PLAIN = ("Minutes of the annual general meeting of the cooperative society held in "
              "March 2024.pdf")


def python_split_words():
    """Long non-ASCII names as compat32's Header encodes them: several words over folds."""
    names = ["Protokoll der Jahresversammlung der Genossenschaft über März 2024 endgültig.pdf",
             "Ελληνικά έγγραφα τριμηνιαία αναφορά.pdf",
             "Zoë Müller Quartalsbericht.pdf"]
    top = MIMEMultipart()
    top["Subject"] = email.header.Header("Jahresversammlung über März", "utf-8")
    top.attach(MIMEText("see the attachments\n"))
    for i, name in enumerate(names):
        part = MIMEApplication(payload(name), "octet-stream")
        encoded = email.header.Header(name, "utf-8", maxlinelen=40 + 10 * i).encode()
        part.add_header("Content-Disposition", "attachment", filename=encoded)
        top.attach(part)
    data = top.as_bytes()
    # the point of these messages: every name is split into words, on continuation lines
    if data.count(b'?=\n =?utf-8?') < len(names):
        fail("compat32 no longer splits the names into folded encoded words:\n" + data.decode())
    return data, names


def perl_folded_parameters():
    script = r'''
use MIME::Entity;
my $top = MIME::Entity->build(Type => "multipart/mixed", From => "a\@example.com",
                              Subject => "minutes");
$top->attach(Data => "see the attachment\n", Type => "text/plain");
binmode STDIN;
local $/;
my $data = <STDIN>;
$top->attach(Data => $data, Type => "application/pdf", Encoding => "base64",
             Filename => $ARGV[0], Disposition => "attachment");
binmode STDOUT;
$top->print(\*STDOUT);
'''
    try:
        run = subprocess.run(["perl", "-e", script, LONG_PLAIN], input=payload(LONG_PLAIN),
                             capture_output=True, timeout=60)
    except OSError:
        return None
    if run.returncode != 0:
        print("skipped the MIME::Entity message:", run.stderr.decode()[:200])
        return None
    if b';\n name="' + LONG_PLAIN.encode() not in run.stdout:
        fail("MIME::Entity no longer folds before the name parameter:\n" + run.stdout.decode())
    return run.stdout, [LONG_PLAIN]


def nodemailer_style():
    """Folded quoted names and split encoded words as nodemailer writes them."""
    zoe = "Zoë.pdf"
    minutes = "Minutes of the annual general meeting.pdf"
    entries = [
        (LONG_PLAIN, 'Content-Type: application/pdf;\n name="Minutes of the annual general '
                     'meeting of the cooperative society held in\n March 2024.pdf"\n'
                     'Content-Disposition: attachment;\n filename="Minutes of the annual general '
                     'meeting of the cooperative society held in\n March 2024.pdf"\n'),
        (zoe, 'Content-Type: application/pdf; name="=?UTF-8?Q?Zo=C3=AB=2Epd?= =?UTF-8?Q?f?="\n'
              'Content-Disposition: attachment;\n filename="=?UTF-8?Q?Zo=C3=AB=2Epd?=\n'
              ' =?UTF-8?Q?f?="\n'),
        (minutes, 'Content-Type: application/pdf;\n name="Minutes of the annual\n general '
                  'meeting.pdf"\n'),
        ("Zoë report.pdf", 'Content-Type: application/pdf;\n name="=?UTF-8?Q?Zo=C3=AB?=\n'
                           ' report.pdf"\n'),
        ("Résumé final.pdf", 'Content-Type: application/pdf;\n name="=?UTF-8?B?UsOpc3Vtw6k=?='
                             '\t=?UTF-8?B?IGZpbmFsLnBkZg==?="\n'),
    ]
    boundary = "--_NmP-5fc0a0d7a5cb1d0e-Part_1"
    lines = ["From: a@example.com", "Subject: =?UTF-8?Q?minutes_of_the?=",
             " =?UTF-8?Q?_meeting?=", "MIME-Version: 1.0",
             f'Content-Type: multipart/mixed;\n boundary="{boundary}"', "",
             "--" + boundary, "Content-Type: text/plain", "", "see the attachments"]
    for name, headers in entries:
        body = base64.encodebytes(payload(name)).decode()
        lines += ["--" + boundary, headers + "Content-Transfer-Encoding: base64", "", body]
    lines += ["--" + boundary + "--", ""]
    return "\n".join(lines).encode(), [name for name, _ in entries]


def client_names(data):
    """The attachment names Python's default policy reads, what a mail client shows."""
    msg = email.message_from_bytes(data, policy=email.policy.default)
    return [p.get_filename() for p in msg.walk() if p.get_filename()]


def paranoid(name):
    return re.sub(rb"[^A-Za-z0-9.]", b"_", name.encode())


def unfolded_headers(data):
    """Every header of every block of the message, as one line with the blanks of its folds."""
    text = data.decode("utf-8").replace("\r\n", "\n")
    return re.findall(r"^[A-Za-z-]+:.*(?:\n[ \t].*)+", text, re.M)


def check(binary, label, data, names, work):
    if client_names(data) != names:
        fail(f"{label}: Python reads the names {client_names(data)}, not {names}")
    for crlf in (False, True):
        raw = data.replace(b"\n", b"\r\n") if crlf else data
        for options in ([], ["--paranoid"], ["--utf8-names"], ["--utf8-names", "--paranoid"]):
            case = f"{label}{' CRLF' if crlf else ''}{' ' + ' '.join(options) if options else ''}"
            out = tempfile.mkdtemp(dir=work)
            msg = os.path.join(work, "message.eml")
            with open(msg, "wb") as f:
                f.write(raw)
            run = subprocess.run([binary, "-i", msg, "-d", out, "-v", "-e", *options],
                                 capture_output=True, timeout=60)
            if run.returncode != 0:
                fail(f"{case}: exit {run.returncode}: {run.stderr[:300]!r}")
            written = set(os.listdir(os.fsencode(out)))
            report = run.stdout.splitlines()
            for name in names:
                want = paranoid(name) if "--paranoid" in options else name.encode()
                if want not in written:
                    fail(f"{case}: no file {want!r}; written: {sorted(written)}")
                    continue
                with open(os.path.join(os.fsencode(out), want), "rb") as f:
                    if f.read() != payload(name):
                        fail(f"{case}: {want!r} does not hold the attached bytes")
                if report.count(b"Decoding filename=" + want) != 1:
                    fail(f"{case}: {want!r} is not named on one report line: {report}")
            with open(os.path.join(out, "_headers_"), "rb") as f:
                dump = f.read().decode("utf-8", "replace").replace("\r\n", "\n")
            for header in unfolded_headers(data):
                joined = header.replace("\n", "")
                if "=?" not in joined and joined + "\n" not in dump:
                    fail(f"{case}: the header dump lacks the joined line {joined!r}:\n{dump}")


# Directory parts and dots that only a joined fold or joined encoded words make whole: the file
# stays inside the output directory, under the name's last part or a generated name.
HOSTILE = [
    ('Content-Disposition: attachment; filename="..\n /..\n /etc/passwd"', rb"passwd"),
    ('Content-Type: application/octet-stream;\n name="=?UTF-8?Q?..=2F..?= =?UTF-8?Q?=2Fx.sh?="',
     rb"x\.sh"),
    ('Content-Type: application/octet-stream;\n name="=?UTF-8?Q?..?=\n =?UTF-8?B?XC4uXGV2aWwu?=\n'
     ' =?UTF-8?Q?exe?="', rb"evil\.exe"),
    # ".." once the words are joined: no name of its own
    ('Content-Type: application/octet-stream; name="=?UTF-8?Q?=2E?= =?UTF-8?Q?=2E?="',
     rb"textfile\d+"),
]


def check_hostile(binary, work):
    for header, want in HOSTILE:
        data = (f'From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; '
                f'boundary="b"\n\n--b\n{header}\nContent-Transfer-Encoding: base64\n\n'
                f'{base64.b64encode(payload(header)).decode()}\n--b--\n').encode()
        scratch = tempfile.mkdtemp(dir=work)
        msg = os.path.join(scratch, "message.eml")
        with open(msg, "wb") as f:
            f.write(data)
        run = subprocess.run([binary, "-i", msg, "-d", "out", "-v"], cwd=scratch,
                             capture_output=True, timeout=60)
        if sorted(os.listdir(scratch)) != ["message.eml", "out"]:
            fail(f"{header!r}: files outside the output directory: {os.listdir(scratch)}")
        written = {}
        for root, _dirs, files in os.walk(os.path.join(scratch, "out")):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    written[os.path.relpath(os.path.join(root, name), scratch)] = f.read()
        holders = [path for path, content in written.items() if content == payload(header)]
        if len(holders) != 1 or os.path.dirname(holders[0]) != "out":
            fail(f"{header!r}: the attachment is in {holders}, not in one file of out")
        elif not re.fullmatch(want, os.path.basename(holders[0]).encode()):
            fail(f"{header!r}: written as {holders[0]!r}, not {want!r}")
        names = [line[len(b"Decoding filename="):] for line in run.stdout.splitlines()
                 if line.startswith(b"Decoding filename=")]
        if sorted(names) != sorted(os.fsencode(os.path.basename(p)) for p in written):
            fail(f"{header!r}: report lines {names} do not name the files {sorted(written)}")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not os.access(binary, os.X_OK):
        print("skipped: MAILVEX_BIN is missing")
        return 77
    messages = [("compat32 split words", python_split_words()),
                ("MIME::Entity", perl_folded_parameters()),
                ("nodemailer style", nodemailer_style())]
    with tempfile.TemporaryDirectory(prefix="mailvex-folded-") as work:
        for label, composed in messages:
            if composed is not None:
                check(binary, label, composed[0], composed[1], work)
        check_hostile(binary, work)
    if failures:
        print(f"{len(failures)} failures")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

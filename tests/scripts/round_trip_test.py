#!/usr/bin/env python3
"""Round trip: attachments composed into messages by real mail libraries come back out of
mailvex byte for byte.

The attachments are random bytes and text (LF and CR LF line ends, empty, trailing blanks, no
final line end, lines starting with "From ", "from " and ">From ", UTF-8). They are composed
- by Python's email package with email.policy.default (EmailMessage.add_attachment) and with
  compat32 (the email.mime classes and email.encoders), as LF and as CR LF messages,
- by Perl's MIME::Entity (MIME-tools),
in base64 and quoted-printable, and in 7bit, 8bit and binary where the data allows it, each
message a multipart/mixed of all the attachments an encoding allows; and as single-part messages
whose body ends at the end of the input. Every message is unpacked by mailvex, and every
attachment must be a file of the run with exactly its bytes (as a multiset over the files of
the run). Then all the messages go into one mailbox written by Python's mailbox.mbox, which quotes
"From " at the start of a body line as ">From "; unpacked with --mailbox, every attachment as a
reader of that mailbox gets it (Python's mailbox reads it back) must be a file.

Names: attachments named in ASCII (blanks, ";", quotes, "(", a name long enough to be continued)
and in Latin-1, Cyrillic, CJK and emoji are composed by Python's email (default policy: RFC 2231
values in UTF-8) and by MIME::Entity (encoded words from MIME::Words in ISO-8859-1, KOI8-R,
GB2312 and UTF-8, and raw UTF-8). Each must come out as a file under exactly the name attached,
in UTF-8, holding its bytes: the ASCII ones with and without --utf8-names, the others with it.

Exit 77 when the binary, Perl or MIME::Entity is missing.
"""
import concurrent.futures
import email
import email.encoders
import email.generator
import email.mime.application
import email.mime.base
import email.mime.multipart
import email.mime.text
import email.policy
import fnmatch
import io
import mailbox
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402


def payloads(tag):
    """The attachments of one message. tag (the case name) seeds the random ones and starts the
    text ones (after their first line where that line is the point), so that no two messages of
    the mailbox share an attachment and each missing file is blamed on its own message."""
    rng = random.Random(tag)
    rand = lambda n: bytes(rng.getrandbits(8) for _ in range(n))  # noqa: E731
    t = tag.encode()
    return {
        "random-4000": rand(4000),
        "random-58": rand(58),  # 58 = 3 * 19 + 1: base64 ends in "=="
        "random-2": rand(2),  # base64 ends in "="
        "nul-cr-lf": t + b"\0\r\n\r\r\n\n\0" * 9 + b"\r",
        "text-lf": t + b"\nfirst line\nsecond line\n\nlast line\n",
        "text-crlf": t + b"\r\nfirst line\r\nsecond line\r\n\r\nlast line\r\n",
        "empty": b"",
        "trailing-blanks": t + b"\na blank at the end \nand a tab\t\n  \n\t\nend  \n",
        "from-lines": b"From the start of a line\n" + t + b"\nfrom lower case\n>From quoted\n"
                      b"From  two\ntext\nFrom\n",
        "no-final-line-end": t + b"\none line\nand no line end at the end",
        "utf8": t + "\nGrüße aus Köln\n€ 10 für ½ Kilo\n".encode("utf-8"),
    }


def line_ends(data):
    """The set of line ends in data: b"\\n", b"\\r\\n", and b"\\r" for a lone CR."""
    found = set()
    i = 0
    while i < len(data):
        if data[i:i + 2] == b"\r\n":
            found.add(b"\r\n")
            i += 2
            continue
        if data[i:i + 1] in (b"\n", b"\r"):
            found.add(data[i:i + 1])
        i += 1
    return found


def allows(encoding, data, linesep, line_ends_kept=True):
    """Whether data may travel in this encoding inside a message whose lines end in linesep
    (None: the composer keeps line ends as they are, as MIME::Entity does). Without
    line_ends_kept the composer's quoted-printable is a text encoding (compat32's
    encode_quopri keeps LF as the line break, and the generator turns it into linesep)."""
    if encoding == "base64" or (encoding == "quoted-printable" and line_ends_kept):
        return True
    if encoding == "quoted-printable":
        return not (b"\r" in line_ends(data) or not line_ends(data) <= {linesep})
    if b"\0" in data or any(len(line) > 900 for line in data.split(b"\n")):
        return False
    if encoding == "7bit" and any(b >= 0x80 for b in data):
        return False
    ends = line_ends(data)
    if encoding == "binary":
        return linesep is None
    if b"\r" in ends:
        return False
    if linesep is None:
        return len(ends) <= 1
    return ends <= {linesep}


def compose_default(parts, encoding, linesep):
    msg = email.message.EmailMessage(policy=email.policy.default)
    msg["From"] = "sender@example.com"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = f"policy.default {encoding}"
    msg.set_content("The attachments follow.\n")
    for name, data in parts:
        msg.add_attachment(data, maintype="application" if name.startswith(("random", "nul"))
                           else "text", subtype="octet-stream" if name.startswith(
                               ("random", "nul")) else "plain", cte=encoding,
                           filename=f"{name}.dat")
    return msg.as_bytes(policy=email.policy.default.clone(linesep=linesep.decode()))


def compat32_part(name, data, encoding):
    if encoding == "base64":
        part = email.mime.application.MIMEApplication(data, "octet-stream",
                                                      email.encoders.encode_base64)
    else:
        part = email.mime.base.MIMEBase("text", "plain")
        part.set_payload(data.decode("latin-1") if encoding != "quoted-printable" else data)
        if encoding == "quoted-printable":
            email.encoders.encode_quopri(part)
        else:
            part["Content-Transfer-Encoding"] = encoding
            if encoding == "8bit":
                part.set_payload(data.decode("ascii", "surrogateescape"))
    part.add_header("Content-Disposition", "attachment", filename=f"{name}.dat")
    return part


def compose_compat32(parts, encoding, linesep):
    msg = email.mime.multipart.MIMEMultipart()
    msg["From"] = "sender@example.com"
    msg["Subject"] = f"compat32 {encoding}"
    msg.attach(email.mime.text.MIMEText("The attachments follow.\n"))
    for name, data in parts:
        msg.attach(compat32_part(name, data, encoding))
    out = io.BytesIO()
    # mangle_from_ off: quoting "From " is the mailbox writer's business, tested below.
    email.generator.BytesGenerator(out, mangle_from_=False, policy=email.policy.compat32.clone(
        linesep=linesep.decode())).flatten(msg)
    return out.getvalue()


PERL_COMPOSER = r"""
use strict;
use MIME::Entity;
my ($encoding, $single, @files) = @ARGV;
my $top;
if ($single) {
  $top = MIME::Entity->build(Type => 'application/octet-stream', Path => $files[0],
                             Encoding => $encoding, From => 'sender@example.com',
                             Subject => "MIME::Entity $encoding");
} else {
  $top = MIME::Entity->build(Type => 'multipart/mixed', From => 'sender@example.com',
                             Subject => "MIME::Entity $encoding");
  $top->attach(Data => "The attachments follow.\n", Type => 'text/plain');
  for my $f (@files) {
    my ($name) = $f =~ m{([^/]+)$};
    $top->attach(Path => $f, Type => 'application/octet-stream', Encoding => $encoding,
                 Filename => $name, Disposition => 'attachment');
  }
}
binmode STDOUT;
$top->print(\*STDOUT);
"""


def compose_perl(parts, encoding, scratch, single=False):
    files = []
    for name, data in parts:
        path = os.path.join(scratch, f"{name}.dat")
        with open(path, "wb") as fh:
            fh.write(data)
        files.append(path)
    run = subprocess.run(["perl", "-e", PERL_COMPOSER, encoding, "1" if single else "0", *files],
                         capture_output=True, check=True)
    return run.stdout


def compose_single(data, encoding, linesep):
    """A message that is the attachment alone: its body ends at the end of the input."""
    msg = email.message.EmailMessage(policy=email.policy.default)
    msg["From"] = "sender@example.com"
    msg["Subject"] = f"single {encoding}"
    msg.set_content(data, maintype="application", subtype="octet-stream", cte=encoding)
    return msg.as_bytes(policy=email.policy.default.clone(linesep=linesep.decode()))


class Case:
    def __init__(self, name, message, expected):
        self.name = name  # composer/line ends/encoding
        self.message = message
        self.expected = expected  # [(attachment name, bytes)]


def cases(scratch):
    found = []
    for linesep, ends in ((b"\n", "lf"), (b"\r\n", "crlf")):
        for encoding in ("base64", "quoted-printable", "7bit", "8bit"):
            name = f"default/{ends}/{encoding}"
            parts = [(n, d) for n, d in payloads(name).items() if allows(encoding, d, linesep)]
            found.append(Case(name, compose_default(parts, encoding, linesep), parts))
            name = f"compat32/{ends}/{encoding}"
            parts = [(n, d) for n, d in payloads(name).items()
                     if allows(encoding, d, linesep, line_ends_kept=False)]
            found.append(Case(name, compose_compat32(parts, encoding, linesep), parts))
            for part, d in payloads(f"single/{ends}/{encoding}").items():
                if allows(encoding, d, linesep):
                    found.append(Case(f"single/{ends}/{encoding}/{part}",
                                      compose_single(d, encoding, linesep), [(part, d)]))
    for encoding in ("base64", "quoted-printable", "7bit", "8bit", "binary"):
        name = f"mime-entity/lf/{encoding}"
        parts = [(n, d) for n, d in payloads(name).items() if allows(encoding, d, None)]
        found.append(Case(name, compose_perl(parts, encoding, scratch), parts))
        for part, d in payloads(f"mime-entity-single/lf/{encoding}").items():
            if allows(encoding, d, None):
                found.append(Case(f"mime-entity-single/lf/{encoding}/{part}",
                                  compose_perl([(part, d)], encoding, scratch, single=True),
                                  [(part, d)]))
    return found


NAMES_ASCII = ["report.pdf", "Budget; draft (v2).xlsx", 'Offer "final" (signed).pdf',
               "Minutes of the annual general meeting of the cooperative society.docx"]
# (name, the charset MIME::Entity's encoded words carry it in)
NAMES_OTHER = [("Résumé.pdf", "ISO-8859-1"), ("Отчет за квартал.docx", "KOI8-R"),
               ("季度报告.xlsx", "GB2312"), ("Party 🎉😀.jpg", "UTF-8")]
RAW_UTF8 = "Grüße aus Köln.txt"  # MIME::Entity given UTF-8 bytes writes them as they are

PERL_NAMES = r"""
use strict;
use MIME::Entity;
use MIME::Words qw(encode_mimewords);
my $top = MIME::Entity->build(Type => 'multipart/mixed', From => 'sender@example.com',
                              Subject => 'names');
$top->attach(Data => "The attachments follow.
", Type => 'text/plain');
while (@ARGV) {
  my ($path, $name, $charset) = splice(@ARGV, 0, 3);
  # names arrive as bytes in their charset; "raw" ones are written as they are
  my $written = $charset eq 'raw' ? $name
                                  : encode_mimewords($name, Charset => $charset, Encoding => 'B');
  $top->attach(Path => $path, Type => 'application/octet-stream', Encoding => 'base64',
               Filename => $written, Disposition => 'attachment');
}
binmode STDOUT;
$top->print(\*STDOUT);
"""


def named_payload(name):
    return random.Random(name).randbytes(200) + name.encode()


def compose_named_default(names):
    msg = email.message.EmailMessage(policy=email.policy.default)
    msg["From"] = "sender@example.com"
    msg["Subject"] = "names"
    msg.set_content("The attachments follow.\n")
    for name in names:
        msg.add_attachment(named_payload(name), maintype="application", subtype="octet-stream",
                           filename=name)
    return msg.as_bytes()


def compose_named_perl(named, scratch):
    """named: [(name, charset or "raw")]."""
    args = []
    for i, (name, charset) in enumerate(named):
        path = os.path.join(scratch, f"named-{i}.dat")
        with open(path, "wb") as fh:
            fh.write(named_payload(name))
        encoded = name.encode("utf-8" if charset == "raw" else charset)
        args += [path, os.fsdecode(encoded), charset]
    run = subprocess.run(["perl", "-e", PERL_NAMES, *args], capture_output=True, check=True)
    return run.stdout


def check_names(binary, scratch, failures):
    """Every attachment under the name attached; returns the number of names checked."""
    other = [n for n, _ in NAMES_OTHER]
    messages = [
        ("default", compose_named_default(NAMES_ASCII + other), other),
        ("mime-entity", compose_named_perl([(n, "raw") for n in NAMES_ASCII] + NAMES_OTHER +
                                           [(RAW_UTF8, "raw")], scratch), other + [RAW_UTF8]),
    ]
    checked = 0
    for label, message, non_ascii in messages:
        parsed = email.message_from_bytes(message, policy=email.policy.default)
        read = [p.get_filename() for p in parsed.walk() if p.get_filename()]
        if read != NAMES_ASCII + non_ascii:
            failures.append(f"names: composer {label}: Python reads the names {read}")
        for options in ((), ("--utf8-names",)):
            run = mail_oracle.run_mailvex_on_bytes(binary, message, extra_args=options)
            if run.failure or run.returncode != 0:
                failures.append(f"names: {label} {options}: {run.failure or run.returncode}")
                continue
            names = NAMES_ASCII + (non_ascii if options else [])
            for name in names:
                checked += 1
                paths = run.files.get(mail_oracle.digest(named_payload(name)), [])
                if os.fsencode(name) not in [os.fsencode(p) for p in paths]:
                    failures.append(f"names: {label} {options}: {name!r} is written as {paths}")
    return checked


def mbox_of(all_cases, path):
    """Writes every message into one mbox; returns what a reader of it gets, per message."""
    box = mailbox.mbox(path, create=True)
    keys = [box.add(case.message) for case in all_cases]
    box.flush()
    box.close()
    box = mailbox.mbox(path, create=False)
    read = [box.get_bytes(key) for key in keys]
    box.close()
    return read


TEXT_LIKE = ("quoted-printable", "7bit", "8bit", "binary")

# Differences that come from rules of mailvex: (run, case pattern, attachment pattern) ->
# reason; run is "message" or "mailbox", the patterns are fnmatch patterns. Each must show as one
# line end more than the reader gets.
MAILBOX_SEPARATOR = ("the empty line that separates a mailbox message from the next \"From \" "
                     "line stays in the message, so a body that ends at the end of the message "
                     "(a single-part message) gets one more line end than Python's mailbox "
                     "reads; base64 data is not changed by it")
EXPECTED_DIFFERENCES = {
    ("mailbox", f"{single}/*/{encoding}/*", "*"): MAILBOX_SEPARATOR
    for single in ("single", "mime-entity-single") for encoding in TEXT_LIKE
    if (single, encoding) != ("single", "binary")  # policy.default composes no binary parts
}

def check(label, run, expected, failures, tally, used):
    """expected: [(case name, attachment name, bytes)] for one mailvex run."""
    if run.failure:
        failures.append(f"{label}: {run.failure}")
        return
    if run.returncode != 0:
        where = f"{label}: {expected[0][0] if label == 'message' else 'all messages'}"
        failures.append(f"{where}: exit status {run.returncode} for well-formed mail")
    missing, left = mail_oracle.match_leaves([d for _c, _n, d in expected], run)
    tally["checked"] += len(expected)
    tally["matched"] += len(expected) - len(missing)
    for i in missing:
        case_name, part_name, data = expected[i]
        how = mail_oracle.explain_missing(data, run, left)
        where = f"{label}: {case_name}: attachment {part_name} ({len(data)} bytes)"
        hits = [(run_kind, cp, pp) for run_kind, cp, pp in EXPECTED_DIFFERENCES
                if run_kind == label and fnmatch.fnmatchcase(case_name, cp)
                and fnmatch.fnmatchcase(part_name, pp)]
        if not hits:
            failures.append(f"{where}: not among the {run.count()} files written ({how})")
            continue
        used.update(hits)
        tally["known"] += 1
        if how != mail_oracle.LINE_END_KEPT:
            failures.append(f"{where}: listed as a known difference, but: {how}")


def main():
    binary = mail_oracle.skip_unless_binary()
    if not binary:
        print("skipped: MAILVEX_BIN is missing")
        return 77
    if not shutil.which("perl") or subprocess.run(
            ["perl", "-MMIME::Entity", "-e", "1"], capture_output=True).returncode != 0:
        print("skipped: Perl's MIME::Entity (libmime-tools-perl) is missing")
        return 77

    failures = []
    tally = {"checked": 0, "matched": 0, "known": 0}
    used = set()
    with tempfile.TemporaryDirectory(prefix="mailvex-round-trip-") as scratch:
        all_cases = cases(scratch)
        for case in all_cases:
            back = mail_oracle.python_leaves(case.message, policy=email.policy.default)
            got = sorted(leaf.payload for leaf in back)
            for name, data in case.expected:
                if data not in got:
                    failures.append(f"composer: {case.name}: Python does not read attachment "
                                    f"{name} back as it was composed")

        def unpack(case):
            return mail_oracle.run_mailvex_on_bytes(binary, case.message)

        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            runs = list(pool.map(unpack, all_cases))
        for case, run in zip(all_cases, runs):
            check("message", run, [(case.name, n, d) for n, d in case.expected],
                  failures, tally, used)

        box_path = os.path.join(scratch, "all.mbox")
        read_back = mbox_of(all_cases, box_path)
        expected = []
        for case, message in zip(all_cases, read_back):
            leaves = [leaf.payload for leaf in mail_oracle.python_leaves(
                message, policy=email.policy.default)][-len(case.expected):]
            single = "single" in case.name
            for (name, data), leaf in zip(case.expected, leaves):
                # What a reader of the mailbox gets: the attachment; its quoted form where a body
                # line of it started with "From "; a body at the end of a single-part message
                # gains the line end the mailbox writer puts after a message.
                quoted = b">" * data.startswith(b"From ") + data.replace(b"\nFrom ", b"\n>From ")
                if leaf in (data, quoted) or (single and leaf == data + b"\n"):
                    expected.append((case.name, name, leaf))
                else:
                    failures.append(f"composer: {case.name}: Python's mailbox reads attachment "
                                    f"{name} back as {leaf[:60]!r}, not as written")
        check("mailbox", mail_oracle.run_mailvex(binary, box_path, mailbox=True),
              expected, failures, tally, used)
        names_checked = check_names(binary, scratch, failures)

    for key in sorted(EXPECTED_DIFFERENCES):
        if key not in used:
            failures.append(f"listed difference {key} does not occur: remove it")
    print(f"{len(all_cases)} messages; attachments: {tally['checked']} checked, "
          f"{tally['matched']} matched, {tally['known']} known differences; "
          f"{names_checked} names checked")
    if failures:
        print(f"{len(failures)} failures:")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

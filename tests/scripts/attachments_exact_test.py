#!/usr/bin/env python3
"""Attachments come out as they were attached, byte for byte.

Messages are composed with Python's email package: attachments of random bytes and of text with
LF or CR LF line ends, empty ones, ones ending in blank lines or trailing blanks, sent as 7bit,
8bit, binary and quoted-printable, each followed by another part or by the closing boundary.
Each is unpacked with mailvex and every file is compared with the attachment as Python's own
parser decodes it from the same message bytes (what a mail client shows) and, where the
attachment survived composing unchanged, with what was attached. A message/rfc822 part holding
a binary attachment with NUL bytes must give that attachment exactly, and a multipart/digest
part without a Content-Type is such a message too.
"""

import email
import email.policy
import os
import random
import subprocess
import sys
import tempfile
from email.encoders import encode_noop, encode_quopri
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

BIN = os.environ.get("MAILVEX_BIN", "build/mailvex")
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text)


def unpack(data, work, name):
    msg = os.path.join(work, name + ".eml")
    out = os.path.join(work, name)
    with open(msg, "wb") as f:
        f.write(data)
    r = subprocess.run([BIN, "-i", msg, "-d", out], capture_output=True, timeout=120)
    if r.returncode != 0:
        fail("%s: exit %d %r" % (name, r.returncode, r.stderr[:300]))
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def decoded_by_python(data):
    """The named leaf parts of a message as Python's parser decodes them."""
    parsed = email.message_from_bytes(data, policy=email.policy.compat32)
    return {p.get_filename(): p.get_payload(decode=True)
            for p in parsed.walk() if p.get_filename() and not p.is_multipart()}


def text_payloads(rng):
    line = lambda: "".join(rng.choice("abc xyz=.-_\t") for _ in range(rng.randint(0, 90)))
    lf = "\n".join(line() for _ in range(rng.randint(1, 40))) + "\n"
    return {
        "lf.txt": lf.encode(),
        "crlf.txt": lf.replace("\n", "\r\n").encode(),
        "blank-end.txt": b"last line\n\n\n",
        "crlf-blank-end.txt": b"last line\r\n\r\n",
        "trailing.txt": b"trailing blanks  \t\nand here \n",
        "no-end.txt": b"no line end at all",
        "one-empty-line.txt": b"\n",
        "empty.txt": b"",
    }


def placeholder(n):
    return b"@@attachment-%d@@" % n


def attachment(n, name, payload, cte):
    """A part for the payload. Python's generator rewrites the line ends of a body that is not
    encoded, so 7bit, 8bit and binary parts carry a placeholder that the payload replaces in the
    composed bytes (see splice)."""
    if cte == "quoted-printable":
        part = MIMEBase("application", "octet-stream")
        part.set_payload(payload)
        encode_quopri(part)
    else:
        part = MIMEApplication(placeholder(n), _encoder=encode_noop)
        part["Content-Transfer-Encoding"] = cte
    part.add_header("Content-Disposition", "attachment", filename=name)
    return part


def splice(data, payloads):
    for n, payload in enumerate(payloads.values()):
        data = data.replace(placeholder(n), payload)
    return data


def compose(parts, last_text, linesep):
    msg = MIMEMultipart()
    msg["Subject"] = "attachments"
    msg.attach(MIMEText("see the attachments\n"))
    for part in parts:
        msg.attach(part)
    if last_text:
        msg.attach(MIMEText("after the attachments\n"))
    return msg.as_bytes(policy=email.policy.compat32.clone(linesep=linesep))


def check_files(label, data, out, attached):
    """Each file against Python's decoding of the same bytes and, where given, the attachment."""
    python = decoded_by_python(data)
    for name, want in attached.items():
        got = read(os.path.join(out, name))
        if got is None:
            fail("%s: %s not written" % (label, name))
            continue
        if name not in python:
            fail("%s: Python's parser finds no %s" % (label, name))
        elif got != python[name]:
            fail("%s: %s is %d bytes %r..., Python's parser gives %d bytes %r..." %
                 (label, name, len(got), got[-20:], len(python[name]), python[name][-20:]))
        if want is not None and got != want:
            fail("%s: %s is %d bytes %r..., %d bytes %r... were attached" %
                 (label, name, len(got), got[-20:], len(want), want[-20:]))


def attachments_of_each_kind(work):
    rng = random.Random(19)
    for cte in ("7bit", "8bit", "binary", "quoted-printable"):
        for linesep in ("\n", "\r\n"):
            for last_text in (True, False):
                payloads = text_payloads(rng)
                if cte in ("8bit", "binary"):
                    payloads["high.bin"] = bytes(rng.randrange(128, 256) for _ in range(300))
                if cte in ("binary", "quoted-printable"):
                    random_bytes = bytes(rng.randrange(256) for _ in range(5000))
                    payloads["random.bin"] = random_bytes.replace(b"\n--", b"\n-x")
                    payloads["nul.bin"] = b"\0\0a\0\r\n\0\n"
                parts = [attachment(n, name, p, cte) for n, (name, p) in
                         enumerate(payloads.items())]
                data = splice(compose(parts, last_text, linesep), payloads)
                label = "%s, %r line ends, %s" % (
                    cte, linesep, "then a text part" if last_text else "then the end")
                out = unpack(data, work, "%s-%d-%d" % (cte, len(linesep), last_text))
                python = decoded_by_python(data)
                # a quoted-printable body is the attachment where Python's encoder kept it so
                want = {name: p if cte != "quoted-printable" or python.get(name) == p else None
                        for name, p in payloads.items()}
                check_files(label, data, out, want)


def message_with_binary_inside(work):
    payload = bytes(range(256)) * 8 + b"\0\0\r\n\0end\n\n"
    # an 8bit part is text: it holds no NUL
    text8 = b"8bit \xe9\xff text  \r\n\r\n"
    for named in (True, False):
        inner = MIMEMultipart()
        inner["Subject"] = "inner"
        inner.attach(MIMEText("inner text\n"))
        inner.attach(attachment(0, "inner.bin", payload, "binary"))
        inner.attach(attachment(1, "inner8.bin", text8, "8bit"))
        wrapper = MIMEMessage(inner)
        if named:
            wrapper.add_header("Content-Disposition", "attachment", filename="fwd.eml")
        msg = MIMEMultipart()
        msg["Subject"] = "forwarded"
        msg.attach(MIMEText("see the forwarded message\n"))
        msg.attach(wrapper)
        data = msg.as_bytes(policy=email.policy.compat32.clone(linesep="\n"))
        data = splice(data, {"inner.bin": payload, "inner8.bin": text8})
        label = "message/rfc822 %s" % ("saved as fwd.eml" if named else "walked in place")
        out = unpack(data, work, "rfc822-%d" % named)
        check_files(label, data, out, {"inner.bin": payload, "inner8.bin": text8})


def digest_member_with_binary_inside(work):
    payload = b"\0\x01binary\0\r\n\0"
    data = (b"Subject: digest\nMIME-Version: 1.0\nContent-Type: multipart/digest; boundary=D\n\n"
            b"--D\n\nSubject: member\nMIME-Version: 1.0\n"
            b"Content-Type: application/octet-stream; name=member.bin\n"
            b"Content-Transfer-Encoding: binary\n\n" + payload + b"\n--D--\n")
    out = unpack(data, work, "digest")
    # Python's parser reads the digest member as a message of its own
    got = read(os.path.join(out, "member.bin"))
    if got != payload:
        fail("digest member: member.bin is %r, %r was attached" % (got, payload))


def main():
    if not os.path.exists(BIN):
        print("no binary at %s" % BIN)
        return 77
    with tempfile.TemporaryDirectory(prefix="mailvex-attachments-") as work:
        attachments_of_each_kind(work)
        message_with_binary_inside(work)
        digest_member_with_binary_inside(work)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Chains of saved files and uudecoded names, end to end through the binary.

- Chains of forwarded messages composed with Python's email (each level a message/rfc822 part
  with a file name, the innermost carrying an attachment): every saved file counts one level
  deeper, so at the default recursion limit of 20 an 18- or 19-deep chain is unpacked to its
  attachment, a deeper one stops with the recursion WARNING and a limit record naming the
  saved file it did not unpack (which still holds the rest of the chain), and a raised limit
  unpacks it. With --strict a stopped chain ends with 3, a whole one with 0, the same files
  written.
- Uuencoded files whose begin line names nothing usable are written under a generated name, with
  and without --no-nameless, and the file after them under its own.
- An x-uuencode part reports the files decoded from it, never a name it does not write, and reads
  back no file of its own.
In every run each report line names a file that is there, and so does each manifest record.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
from email import policy
from email.message import EmailMessage

BIN = os.environ.get("MAILVEX_BIN", "")
RUN_TIMEOUT = 300
RECURSION_WARNING = "MIME_unpack_single_fp:WARNING: Current recursion level of %d is greater " \
                    "than permitted %d"

failures = []


def check(case, condition, text):
    if not condition:
        failures.append("%s: %s" % (case, text))
    return condition


class Run:
    """One run of mailvex over `message` with -v and a manifest, in a directory of its own."""

    def __init__(self, message, args):
        self.work = tempfile.TemporaryDirectory(prefix="mailvex-chains-")
        self.out = os.path.join(self.work.name, "out")
        src = os.path.join(self.work.name, "in.eml")
        with open(src, "wb") as f:
            f.write(message)
        manifest = os.path.join(self.work.name, "m.jsonl")
        p = subprocess.run([BIN, "-i", src, "-d", self.out, "-v", "--manifest", manifest] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_TIMEOUT)
        self.status = p.returncode
        self.text = p.stdout.decode("utf-8", "replace")
        with open(manifest, "rb") as f:
            self.records = [json.loads(line) for line in f.read().splitlines()]
        self.files = sorted(os.listdir(self.out)) if os.path.isdir(self.out) else []

    def data(self, name):
        with open(os.path.join(self.out, name), "rb") as f:
            return f.read()

    def reported(self):
        return [line.split("filename=", 1)[1] for line in self.text.splitlines()
                if line.startswith("Decoding ") and "filename=" in line]


def check_common(case, run, status=0):
    check(case, run.status == status, "exit status %d" % run.status)
    for marker in ("AddressSanitizer", "runtime error:", "LeakSanitizer", "ERROR"):
        check(case, marker not in run.text, "%s in the output: %s" % (marker, run.text[:2000]))
    for name in run.reported():
        check(case, name in run.files, "report line names %r, which is not there" % name)
    last = {}
    for r in run.records:
        if "type" not in r:  # a file record
            last[r["file"]] = r
    for name, r in last.items():
        check(case, r["removed"] or name in run.files,
              "manifest record of %r says it is there, it is not" % name)


# ------------------------------------------------------------------------------------------------
# Chains of forwarded messages.

def forward_chain(depth):
    inner = EmailMessage()
    inner["From"] = "a@example.com"
    inner["Subject"] = "innermost"
    inner.set_content("the innermost message\n")
    inner.add_attachment(b"PAYLOAD %d\n" % depth, maintype="application",
                         subtype="octet-stream", filename="payload.bin")
    msg = inner
    for level in range(depth, 0, -1):
        outer = EmailMessage()
        outer["From"] = "a@example.com"
        outer["Subject"] = "Fwd %d" % level
        outer.set_content("forwarding level %d\n" % level)
        outer.add_attachment(msg, filename="fwd%d.eml" % level)
        msg = outer
    return msg.as_bytes(policy=policy.default)


def limit_records(run):
    return [r for r in run.records if r.get("type") == "limit"]


def check_chain_unpacked(case, run, depth, status):
    check_common(case, run, status)
    check(case, "WARNING" not in run.text, "unexpected WARNING: %s" % run.text[:2000])
    if check(case, "payload.bin" in run.files, "payload.bin was not written"):
        check(case, run.data("payload.bin") == b"PAYLOAD %d\n" % depth, "payload.bin differs")
    for level in range(1, depth + 1):
        check(case, "fwd%d.eml" % level in run.files, "fwd%d.eml was not written" % level)
    check(case, not limit_records(run), "limit records: %s" % limit_records(run))


def check_chain_stopped(case, run, depth, permitted, status):
    check_common(case, run, status)
    # the stream of fwd<permitted>.eml would be at level permitted + 1
    warning = RECURSION_WARNING % (permitted + 1, permitted)
    check(case, run.text.count(warning) == 1, "expected one %r in %s" % (warning, run.text[:2000]))
    check(case, "payload.bin" not in run.files, "payload.bin written past the limit")
    last = "fwd%d.eml" % permitted
    check(case, "fwd%d.eml" % (permitted + 1) not in run.files, "unpacked past the limit")
    if not check(case, last in run.files, "%s was not written" % last):
        return
    # nothing is lost: the saved file still holds the rest of the chain and its attachment
    encoded = base64.b64encode(b"PAYLOAD %d\n" % depth)
    check(case, encoded in run.data(last), "%s does not hold the attachment" % last)
    limits = limit_records(run)
    if check(case, len(limits) == 1, "expected one limit record, got %s" % limits):
        r = limits[0]
        # the level of the stream the saved file came from, as in the file's own record
        at = run.records.index(r)
        firsts = [x for x in run.records[:at] if x.get("file") == last and "type" not in x]
        if check(case, len(firsts) == 1 and firsts[0]["size"] == len(run.data(last)),
                 "the file's own record before the limit record: %s" % firsts):
            check(case, r == {"type": "limit", "limit": "recursion", "value": permitted,
                              "level": firsts[0]["level"], "message": None, "file": last},
                  "limit record %s" % r)
    check(case, all("limit" not in x for x in run.records if "type" not in x),
          "a file record names a bound: %s" % run.records)


def test_forward_chains():
    # (depth, options, permitted: None when the whole chain is unpacked)
    cases = [
        (18, [], None),
        (19, [], None),
        (20, [], 20),
        (25, [], 20),
        (25, ["--recursion-max", "30"], None),
        (25, ["--recursion-max", "24"], 24),
    ]
    for depth, args, permitted in cases:
        for strict in ([], ["--strict"]):
            case = "forward chain %d deep %s" % (depth, " ".join(args + strict))
            run = Run(forward_chain(depth), args + strict)
            if permitted is None:
                check_chain_unpacked(case, run, depth, 0)
            else:
                check_chain_stopped(case, run, depth, permitted, 3 if strict else 0)


# ------------------------------------------------------------------------------------------------
# Uuencoded files and their names.

def uu_segment(name, data):
    body = b"".join(b"%c%s\n" % (32 + len(data[i:i + 45]),
                                  _uu_line(data[i:i + 45])) for i in range(0, len(data), 45))
    return b"begin 644 " + name + b"\n" + body + b"`\nend\n"


def _uu_line(chunk):
    import binascii
    return binascii.b2a_uu(chunk)[1:-1]


def test_begin_names():
    kept = b"kept bytes \x00\xff\n"
    later = b"later file\n"
    # (what, begin name, the file it is written as: None for a generated name)
    cases = [
        ("a normal name", b"named.bin", "named.bin"),
        ("a dot", b".", None),
        ("two dots", b"..", None),
        ("three dots", b"...", None),
        ("a slash", b"/", None),
        ("a directory", b"x/", None),
        ("empty after filtering", b"?", None),
    ]
    for what, begin, want in cases:
        for args in ([], ["--no-nameless"]):
            case = "begin name %s %s" % (what, " ".join(args))
            message = (b"From: a@example.com\nSubject: uu\nContent-Type: text/plain; "
                       b"name=notes.txt\n\nsee below\n" + uu_segment(begin, kept) +
                       uu_segment(b"later.bin", later))
            run = Run(message, args)
            check_common(case, run)
            name = want if want is not None else "textfile0"
            check(case, run.files == sorted(["notes.txt", name, "later.bin"]),
                  "files %s" % run.files)
            if name in run.files:
                check(case, run.data(name) == kept, "%s holds %r" % (name, run.data(name)))
            if "later.bin" in run.files:
                check(case, run.data("later.bin") == later, "later.bin differs")
            records = [r for r in run.records if r["file"] == name]
            check(case, len(records) == 1 and records[0]["source"] == "uudecoded" and
                  not records[0]["removed"] and
                  records[0]["original"] == begin.decode(), "record of %s: %s" % (name, records))
            check(case, name in run.reported(), "%s is not reported" % name)


def test_x_uuencode_part():
    inner = b"inside the part\n"
    for part_name, args in ((b"; name=wrapper.uu", []), (b"", []), (b"", ["--no-nameless"])):
        case = "x-uuencode part%s %s" % (part_name.decode(), " ".join(args))
        message = (b"From: a@example.com\nSubject: xuu\nContent-Type: multipart/mixed; "
                   b"boundary=B\n\n--B\nContent-Type: text/plain; name=first.txt\n\nfirst\n"
                   b"--B\nContent-Type: application/octet-stream" + part_name +
                   b"\nContent-Transfer-Encoding: x-uuencode\n\n" +
                   uu_segment(b"inner.bin", inner) + b"--B\nContent-Type: text/plain; "
                   b"name=last.txt\n\nlast\n--B--\n")
        run = Run(message, args)
        check_common(case, run)
        want = ["first.txt", "inner.bin", "last.txt"]
        if not args:
            want.append("textfile0")  # the preamble
        check(case, run.files == sorted(want), "files %s" % run.files)
        order = ["textfile0", "first.txt", "inner.bin", "last.txt"]
        check(case, run.reported() == [n for n in order if n in want],
              "report lines %s" % run.reported())
        check(case, "wrapper.uu" not in run.text and
              all(r["file"] != "wrapper.uu" for r in run.records), "wrapper.uu named")
        if "inner.bin" in run.files:
            check(case, run.data("inner.bin") == inner, "inner.bin differs")


def main():
    if not BIN or not os.access(BIN, os.X_OK):
        print("MAILVEX_BIN is not set to the binary")
        return 77
    test_forward_chains()
    test_begin_names()
    test_x_uuencode_part()
    for f in failures:
        print("FAIL " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

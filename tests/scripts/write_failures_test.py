#!/usr/bin/env python3
"""Output files that cannot be created or written whole, end to end through the binary.

For every kind of output file (base64, text, quoted-printable and binary parts, uudecoded
files, TNEF attachments and RTF bodies, double-CR files, a mailbox piece of a message over
4 MiB, the header dump, a part inside an MHT archive) the run meets:

- a full device: a small tmpfs mounted over the output directory in a private mount namespace
  (skipped, with one line, where the machine does not allow one);
- the file-size limit: RLIMIT_FSIZE with SIGXFSZ ignored, so that a write past it fails EFBIG;
- a directory in the way of the file's name under --overwrite (the file is then not reported
  as written either).

In each case the run ends with 255, an ERROR line names the file with the system's error text,
and the file's manifest record has "complete": false and that text as "error". After a full
device or the size limit no later file is created; after a directory in the way the run goes on
and writes the later files. The same messages written where nothing fails end with 0 and
records without "complete". A manifest on a full device ends the run with 255 too.

An output directory whose path leaves no room for a part's name fails the same way, for a
message and for the messages of a mailbox: an ERROR line for each part, a record with
"complete": false and the system's text for each file that would have been written (an
x-uuencode part writes none of its own name), and 255; the walk goes on with the next part. A
directory just short enough writes every file and ends with 0.
"""

import binascii
import json
import os
import quopri
import re
import resource
import signal
import subprocess
import sys
import tempfile
from email import policy
from email.message import EmailMessage
from pathlib import Path

RUN_TIMEOUT = 300
CORPUS_TNEF = Path(os.environ.get("MAILVEX_SHARED_DIR", "/work/shared")) / "corpus" / "tnef"
BIG = 200 * 1024  # far past the small tmpfs and the size limit
SIZE_LIMIT = 64 * 1024

ENOSPC_TEXT = os.strerror(28)
EFBIG_TEXT = os.strerror(27)
EISDIR_TEXT = os.strerror(21)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def payload(n, seed=0):
    return bytes((i * 131 + seed + (i >> 8)) & 0xFF for i in range(n))


def text_lines(n):
    line = b"All work and no play makes a dull message, line after line.\n"
    return line * (n // len(line) + 1)  # whole lines, at least n bytes


def multipart(*parts):
    """A message with a small first part, the given parts, and a last part `after.txt`."""
    m = EmailMessage(policy=policy.SMTP)
    m["Subject"] = "write failures"
    m["From"] = "a@example.org"
    m.set_content("first part\n")
    for add in parts:
        add(m)
    m.add_attachment(b"the part after\n", maintype="text", subtype="plain", filename="after.txt")
    return bytes(m)


def attach(data, filename, maintype="application", subtype="octet-stream"):
    def add(m):
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=filename)
    return add


def raw_part(headers, body):
    """A part written as given, for encodings Python's email would re-encode."""
    def add(m):
        sub = EmailMessage(policy=policy.SMTP)
        for k, v in headers:
            sub[k] = v
        sub.set_payload(body)
        if not m.is_multipart():
            m.make_mixed()
        m.attach(sub)
    return add


def uuencoded(name, data):
    out = [f"begin 644 {name}\n".encode()]
    for i in range(0, len(data), 45):
        out.append(binascii.b2a_uu(data[i:i + 45]))
    out.append(b"`\nend\n")
    return b"".join(out).decode("latin-1")


def qp_text(data):
    return quopri.encodestring(data).decode("ascii")


def mht_message(inner_big):
    inner = EmailMessage(policy=policy.SMTP)
    inner["Subject"] = "archive"
    inner.set_content("archive text\n")
    inner.add_attachment(inner_big, maintype="application", subtype="octet-stream",
                         filename="inner.bin")
    return attach(bytes(inner), "page.mht", "application", "octet-stream")


def double_cr_message(data_len):
    # the first line ends in LF: the CR CR pair at the end of the next one diverts the data
    return (b"From: a@example.org\nSubject: double\r\r" + b"D" * data_len +
            b"\nX-Other: y\n\nbody text\n")


def header_dump_message(n):
    lines = b"".join(b"X-Filler-%06d: %s\n" % (i, b"h" * 60) for i in range(n // 80))
    return b"Subject: headers\n" + lines + b"\nbody text\n"


def mailbox(big_len):
    first = b"From a@example.org Thu Jan  1 00:00:00 2026\nSubject: big\n\n" + text_lines(big_len)
    second = (b"\nFrom b@example.org Thu Jan  1 00:00:00 2026\n" +
              multipart(attach(b"second message\n", "second.txt", "text", "plain")))
    return first + second


def tnef(name):
    return (CORPUS_TNEF / name).read_bytes()


# name: (input, extra options, the file that fails, the files written after it, modes)
# modes: which ways of failing apply; a double-CR file never meets an entry in its way (its
# name skips every existing entry), and a TNEF attachment is never larger than the container
# written before it, so no size limit fails it alone.
ALL = ("full", "limit", "dir")
CASES = {
    "base64 part": (lambda: multipart(attach(payload(BIG), "big.bin")), [], "big.bin",
                    ["after.txt"], ALL),
    "text part": (lambda: multipart(raw_part(
        [("Content-Type", "text/plain"), ("Content-Transfer-Encoding", "7bit"),
         ("Content-Disposition", 'attachment; filename="big.txt"')],
        text_lines(BIG).decode())), [], "big.txt", ["after.txt"], ALL),
    "quoted-printable part": (lambda: multipart(raw_part(
        [("Content-Type", "text/plain"), ("Content-Transfer-Encoding", "quoted-printable"),
         ("Content-Disposition", 'attachment; filename="big.qp.txt"')],
        qp_text(payload(BIG, 7)))), [], "big.qp.txt", ["after.txt"], ALL),
    "binary part": (lambda: multipart(raw_part(
        [("Content-Type", "application/octet-stream"), ("Content-Transfer-Encoding", "binary"),
         ("Content-Disposition", 'attachment; filename="big.raw"')],
        text_lines(BIG).decode())), [], "big.raw", ["after.txt"], ALL),
    "uudecoded file": (lambda: multipart(raw_part(
        [("Content-Type", "application/octet-stream"),
         ("Content-Transfer-Encoding", "x-uuencode"),
         ("Content-Disposition", 'attachment; filename="holder.uu"')],
        uuencoded("big.uu.bin", payload(BIG, 3)))), [], "big.uu.bin", ["after.txt"], ALL),
    "TNEF attachment": (lambda: multipart(attach(tnef("two-files.tnef"), "winmail.dat",
                                                 "application", "ms-tnef")), [], "AUTHORS",
                        ["README", "after.txt"], ("full", "dir")),
    "TNEF RTF body": (lambda: multipart(attach(tnef("rtf.tnef"), "winmail.dat", "application",
                                               "ms-tnef")), [], "QOF_0.rtf", ["after.txt"],
                      ("full", "dir")),
    "double-CR file": (lambda: double_cr_message(BIG), [], "doubleCR.1", ["textfile0"],
                       ("full", "limit")),
    # the first piece is what comes before the first "From " line: the message is piece 1
    "mailbox piece": (lambda: mailbox(5 * 1024 * 1024), ["--mailbox"], "tmp.email001.mailpack",
                      ["second.txt", "after.txt"], ALL),
    "header dump": (lambda: header_dump_message(BIG), ["-e"], "_headers_", ["textfile0"], ALL),
    # the archive holds the part in base64, so no size limit fails the part and not the archive
    "part inside an MHT archive": (lambda: multipart(mht_message(payload(BIG, 5))), [],
                                   "inner.bin", ["after.txt"], ("full", "dir")),
}
# the space each case leaves for the files written before the one that fails
TMPFS_SIZE = {"TNEF attachment": "8k", "TNEF RTF body": "8k", "mailbox piece": "1m",
              "part inside an MHT archive": "320k"}


def run(binary, args, cwd, preexec=None):
    return subprocess.run([binary, *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, preexec_fn=preexec, timeout=RUN_TIMEOUT)


def limited():
    resource.setrlimit(resource.RLIMIT_FSIZE, (SIZE_LIMIT, SIZE_LIMIT))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def in_tmpfs(binary, args, work, out, saved, size):
    """Runs mailvex with `out` a tmpfs of `size` in a private mount namespace; what it holds at
    the end is copied to `saved`. None when no such namespace can be had."""
    script = ('mount -t tmpfs -o size="$1" mailvex-test "$2" || exit 77; shift 2; '
              'save="$1"; out="$2"; shift 2; "$@"; rc=$?; cp -a "$out"/. "$save"/; exit $rc')
    r = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", size, str(out), str(saved),
                        str(out), binary, *args], cwd=work, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=RUN_TIMEOUT)
    return None if r.returncode == 77 else r


def records(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def names_in(directory):
    return {p.name for p in Path(directory).iterdir()}


def check_failed_run(what, r, listing, manifest, failing, later, error_text, goes_on):
    log = (r.stdout + r.stderr).decode("latin-1")
    check(r.returncode == 255, f"{what}: status {r.returncode}, want 255\n{log[-2000:]}")
    error_lines = [line for line in log.splitlines()
                   if ":ERROR:" in line and failing in line and error_text in line]
    check(error_lines, f"{what}: no ERROR line with {failing} and '{error_text}'\n{log[-2000:]}")
    mine = [rec for rec in manifest if rec["file"] == failing]
    check(mine and mine[-1].get("complete") is False and error_text in mine[-1].get("error", ""),
          f"{what}: manifest record of {failing}: {mine}")
    others = [rec for rec in manifest if rec["file"] != failing]
    check(all("complete" not in rec for rec in others), f"{what}: other records: {others}")
    for name in later:
        if goes_on:
            check(name in listing, f"{what}: {name} not written after the failure: {listing}")
        else:
            check(name not in listing, f"{what}: {name} created after the run stopped writing")
            check(all(rec["file"] != name for rec in manifest),
                  f"{what}: record of {name} after the run stopped writing")


def long_directory(base, length):
    """A directory whose path is `length` characters long (components of at most 200)."""
    path = str(base)
    while len(path) < length:
        path += "/" + "d" * min(200, length - len(path) - 1)
    Path(path).mkdir(parents=True)
    return path


def directory_too_long(binary, base):
    enametoolong = os.strerror(36)
    message = multipart(attach(b"attached data\n", "a.bin"),
                        raw_part([("Content-Type", "application/octet-stream; name=u.bin"),
                                  ("Content-Transfer-Encoding", "x-uuencode")],
                                 uuencoded("u.bin", b"uuencoded data\n")))
    work = base / "long-directory"
    work.mkdir()
    (work / "input.eml").write_bytes(message)
    (work / "mailbox").write_bytes(b"From a@example.org Thu Dec 24 10:00:00 2026\n" + message +
                                   b"\nFrom b@example.org Thu Dec 24 10:00:01 2026\n" +
                                   message.replace(b"a.bin", b"b.bin"))
    for what, input_name, options in (("message", "input.eml", []),
                                      ("mailbox", "mailbox", ["--mailbox"])):
        # just short enough: every name still fits once cut, so everything is written whole
        fits = long_directory(work / f"fits-{what}", 1000)
        manifest = work / f"fits-{what}.jsonl"
        r = run(binary, ["-i", input_name, "-d", fits, *options, "--manifest", str(manifest)],
                work)
        whole = records(manifest)
        check(r.returncode == 0 and whole and all("complete" not in rec for rec in whole),
              f"directory of 1000 characters, {what}: status {r.returncode}, records {whole}")
        check(any(rec["file"] == "u.bin" and rec["source"] == "uudecoded" for rec in whole),
              f"directory of 1000 characters, {what}: nothing uudecoded: {whole}")

        # no room left for a name
        out = long_directory(work / f"long-{what}", 1030)
        manifest = work / f"long-{what}.jsonl"
        r = run(binary, ["-i", input_name, "-d", out, *options, "--manifest", str(manifest)],
                work)
        log = (r.stdout + r.stderr).decode("latin-1")
        label = f"directory of 1030 characters, {what}"
        check(r.returncode == 255, f"{label}: status {r.returncode}, want 255\n{log[-1000:]}")
        refused = re.findall(r":MIME_decode_encoding:ERROR: Output directory '[^']*' leaves no "
                             r"room for '([^']*)'", log)
        named = ["a.bin", "u.bin", "after.txt"] + (["b.bin"] if options else [])
        check(set(named) <= set(refused), f"{label}: ERROR lines for {refused}")
        got = records(manifest)
        # one record for each part refused, but for the x-uuencode part
        want = [name for name in refused if name != "u.bin"]
        check([rec["file"] for rec in got] == want, f"{label}: records {got}, want {want}")
        check(all(rec.get("complete") is False and rec.get("error") == enametoolong and
                  rec["size"] is None for rec in got), f"{label}: records {got}")
        check(not os.listdir(out), f"{label}: files written: {os.listdir(out)}")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not os.access(binary, os.X_OK):
        print("MAILVEX_BIN not set; skipping")
        return 77
    have_tnef = (CORPUS_TNEF / "two-files.tnef").exists()
    namespace_ok = True
    with tempfile.TemporaryDirectory(prefix="mailvex-write-failures-") as tmp:
        base = Path(tmp)
        for n, (what, (make, options, failing, later, modes)) in enumerate(CASES.items()):
            if "TNEF" in what and not have_tnef:
                print(f"skipping {what}: no TNEF corpus")
                continue
            case_dir = base / f"case{n}"
            case_dir.mkdir()
            message = case_dir / "input.eml"
            message.write_bytes(make())

            # nothing fails: every file whole, status 0
            out = case_dir / "ok"
            manifest = case_dir / "ok.jsonl"
            r = run(binary, ["-i", str(message), "-d", str(out), *options, "--manifest",
                             str(manifest)], case_dir)
            listing = names_in(out)
            check(r.returncode == 0, f"{what}: status {r.returncode} where nothing fails")
            check(failing in listing and all(name in listing for name in later)
                  or (what == "mailbox piece" and "second.txt" in listing),
                  f"{what}: files where nothing fails: {listing}")
            check(all("complete" not in rec for rec in records(manifest)),
                  f"{what}: a record says incomplete where nothing fails")

            for mode in modes:
                label = f"{what} ({mode})"
                out = case_dir / f"out-{mode}"
                out.mkdir()
                manifest = case_dir / f"{mode}.jsonl"
                args = ["-i", str(message), "-d", str(out), *options, "--manifest", str(manifest)]
                if mode == "full":
                    if not namespace_ok:
                        continue
                    saved = case_dir / "saved-full"
                    saved.mkdir()
                    r = in_tmpfs(binary, args, case_dir, out, saved,
                                 TMPFS_SIZE.get(what, "16k"))
                    if r is None:
                        print("skipping the full-device cases: no private mount namespace here")
                        namespace_ok = False
                        continue
                    check_failed_run(label, r, names_in(saved), records(manifest), failing,
                                     later, ENOSPC_TEXT, goes_on=False)
                elif mode == "limit":
                    r = run(binary, args, case_dir, preexec=limited)
                    check_failed_run(label, r, names_in(out), records(manifest), failing, later,
                                     EFBIG_TEXT, goes_on=False)
                    if failing != "_headers_":
                        size = (out / failing).stat().st_size if (out / failing).exists() else -1
                        check(0 < size <= SIZE_LIMIT, f"{label}: partial file size {size}")
                else:
                    (out / failing).mkdir()
                    (out / failing / "keep").write_text("mine\n")
                    r = run(binary, ["--overwrite", "-v", *args], case_dir)
                    check_failed_run(label, r, names_in(out), records(manifest), failing, later,
                                     EISDIR_TEXT, goes_on=True)
                    # a file that was never created is not reported as written
                    check(f"Decoding filename={failing}\n".encode() not in r.stdout,
                          f"{label}: report line of a file not created")
                    check((out / failing / "keep").read_text() == "mine\n",
                          f"{label}: the directory in the way was changed")

        directory_too_long(binary, base)

        # the manifest itself on a full device: the run ends with 255 and says so
        if namespace_ok:
            many = multipart(*(attach(b"x\n", f"part{i:03d}.txt", "text", "plain")
                               for i in range(60)))
            work = base / "manifest"
            (work / "out").mkdir(parents=True)
            (work / "records").mkdir()
            (work / "saved").mkdir()
            message = work / "input.eml"
            message.write_bytes(many)
            r = in_tmpfs(binary, ["-i", str(message), "-d", str(work / "out"), "--manifest",
                                  str(work / "records" / "m.jsonl")], work, work / "records",
                         work / "saved", "4k")
            if r is not None:
                check(r.returncode == 255, f"manifest: status {r.returncode}, want 255")
                check(b"Cannot write manifest" in r.stderr and ENOSPC_TEXT.encode() in r.stderr,
                      f"manifest: {r.stderr[-500:]!r}")

    if failures:
        for f in failures:
            print("FAIL:", f)
        return 1
    print("all write-failure cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

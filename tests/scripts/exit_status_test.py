#!/usr/bin/env python3
"""Exit statuses and the standard streams, end to end through the binary.

- A base64 body that runs to the end of the input ends the run with 0, as one that ends at a
  boundary line or at its padding does: single-part messages composed by Python's email, a last
  part without its closing boundary, a part of a nested multipart, the messages of a mailbox;
  the decoded bytes are in the output directory, and an embedded message in such a body is
  unpacked too. A part whose file cannot be created still ends the run with 255. With --strict
  the same runs write the same files and end with 3 where the data was cut inside a group or a
  multipart lacks its closing boundary, with 0 where everything was whole, and with 255 still
  where a file could not be created.
- A standard stream that is closed when the program starts is taken by no file of the run: with
  standard input, output or error closed, the manifest holds exactly one record per file written
  and nothing else, and the run ends with 0.
- Report lines or diagnostics that cannot be written (a full device, a broken pipe with SIGPIPE
  ignored) end the run with 255; a full device that nothing is written to does not.
- "-i -" on a standard input that is closed, a directory or open for writing only ends the run
  with 255 and the message of an input that cannot be opened, for a message and a mailbox.
- An input whose reading fails part way (EIO from /proc/self/mem past the end of a file mapping,
  as an input file and as standard input) ends the run with 255 after the reader's ERROR line:
  what was read is unpacked, the record of a body that ran into the failed read says
  "complete": false with the read's error, and bodies that ended before it stay complete. The
  same bytes read whole end with 0.
- The options that print and exit (-V, -h, --version, --buildcodes) keep their statuses when
  their text is written, also to a standard output closed at start, and end with 255 when it is
  lost (a full device, a broken pipe with SIGPIPE ignored).
"""

import base64
import ctypes
import errno
import json
import mmap
import os
import signal
import subprocess
import sys
import tempfile
from email import policy
from email.message import EmailMessage
from pathlib import Path

RUN_TIMEOUT = 120

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(binary, args, cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, close=(), ignore_sigpipe=False):
    """Runs mailvex; `close` lists the standard descriptors that are closed when it starts."""

    def prepare():
        if ignore_sigpipe:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        for fd in close:
            os.close(fd)

    return subprocess.run([binary, *args], cwd=cwd, stdin=stdin, stdout=stdout, stderr=stderr,
                          preexec_fn=prepare, timeout=RUN_TIMEOUT)


def files_in(directory):
    return {p.name: p.read_bytes() for p in Path(directory).iterdir() if p.is_file()}


def text(raw):
    return raw.decode("latin-1") if raw else ""


# ---- base64 bodies that end at the end of the input ----

def single_part(payload, crlf=False):
    msg = EmailMessage(policy=policy.SMTP if crlf else policy.default)
    msg["Subject"] = "data"
    msg.set_content(payload, maintype="application", subtype="octet-stream",
                    filename="data.bin")
    return msg.as_bytes()


def inner_message():
    msg = EmailMessage()
    msg["Subject"] = "inner"
    msg.set_content("the inner body\n")
    msg.add_attachment(b"inner attachment\n", maintype="application",
                       subtype="octet-stream", filename="inner.bin")
    raw = msg.as_bytes()
    return raw + b"\n" * (-len(raw) % 3)  # a whole number of groups: no padding at the end


HELLO = b"aGVsbG8K"  # "hello\n"
WORLD = b"d29ybGQK"  # "world\n"


def base64_cases():
    payload = bytes(range(256)) * 3  # 768 bytes: the data has no padding
    inner = inner_message()
    rfc822 = (b"Subject: outer\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n"
              + base64.encodebytes(inner))
    check(not rfc822.rstrip().endswith(b"="), "the embedded message's data has padding")
    mixed = (b"Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
             b"Content-Type: application/octet-stream; name=a.bin\n"
             b"Content-Transfer-Encoding: base64\n\n" + HELLO + b"\n")
    nested = (b"Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
              b"Content-Type: multipart/alternative; boundary=c\n\n--c\n"
              b"Content-Type: application/octet-stream; name=a.bin\n"
              b"Content-Transfer-Encoding: base64\n\n" + HELLO + b"\n")
    mailbox = (b"From a@example.org Thu Dec 24 10:00:00 2026\nSubject: one\n"
               b"Content-Type: application/octet-stream; name=a.bin\n"
               b"Content-Transfer-Encoding: base64\n\n" + HELLO + b"\n\n"
               b"From b@example.org Thu Dec 24 10:00:01 2026\nSubject: two\n"
               b"Content-Type: application/octet-stream; name=b.bin\n"
               b"Content-Transfer-Encoding: base64\n\n" + WORLD)
    plain = b"Subject: x\nContent-Transfer-Encoding: base64\n\n"
    named = b"Subject: x\nContent-Type: application/octet-stream; name=a.bin\n" \
            b"Content-Transfer-Encoding: base64\n\n"
    # (label, message, extra options, status, status with --strict, files that must be written
    # with these bytes, with or without --strict)
    return [
        ("one part, last line ended", plain + HELLO + b"\n", [], 0, 0, {"textfile0": b"hello\n"}),
        ("one part, no final line end", plain + HELLO, [], 0, 0, {"textfile0": b"hello\n"}),
        ("one part, CR LF", plain.replace(b"\n", b"\r\n") + HELLO + b"\r\n", [], 0, 0,
         {"textfile0": b"hello\n"}),
        ("one part, only empty lines", plain + b"\n\n", [], 0, 0, {"textfile0": b""}),
        ("one part, padding ends the data", plain + b"aGVsbG8=\n", [], 0, 0,
         {"textfile0": b"hello"}),
        ("one part, cut inside a group", plain + b"aGVsbG8\n", [], 0, 3, {"textfile0": b"hello"}),
        ("email package, LF", single_part(payload), [], 0, 0, {"data.bin": payload}),
        ("email package, CR LF", single_part(payload, crlf=True), [], 0, 0,
         {"data.bin": payload}),
        ("email package, padded", single_part(payload[:-1]), [], 0, 0,
         {"data.bin": payload[:-1]}),
        ("last part without closing boundary", mixed, [], 0, 3, {"a.bin": b"hello\n"}),
        ("last part with closing boundary", mixed + b"--b--\n", [], 0, 0, {"a.bin": b"hello\n"}),
        ("part of a nested multipart", nested, [], 0, 3, {"a.bin": b"hello\n"}),
        ("messages of a mailbox", mailbox, ["--mailbox"], 0, 0,
         {"a.bin": b"hello\n", "b.bin": b"world\n"}),
        ("embedded message, unpacked", rfc822, [], 0, 0,
         {"textfile0": inner, "inner.bin": b"inner attachment\n"}),
        ("file cannot be created", named + HELLO + b"\n", ["--overwrite"], 255, 255, {}),
    ]


def base64_to_the_end(binary, work):
    for n, (label, message, options, plain_status, strict_status, want) in \
            enumerate(base64_cases()):
        case = work / f"b64-{n}"
        case.mkdir()
        (case / "in.eml").write_bytes(message)
        for from_stdin, strict in ((False, False), (True, False), (False, True)):
            what = (f"base64 {label}{' (standard input)' if from_stdin else ''}"
                    f"{' --strict' if strict else ''}")
            status = strict_status if strict else plain_status
            out = case / ("stdin-out" if from_stdin else "strict-out" if strict else "out")
            out.mkdir()
            if status == 255:
                (out / "a.bin").mkdir()  # a directory in the way of the part's file
            with open(case / "in.eml", "rb") as message_in:
                r = run(binary, ["-i", "-" if from_stdin else "in.eml", "-d", out.name, *options,
                                 *(["--strict"] if strict else [])],
                        case, stdin=message_in if from_stdin else subprocess.DEVNULL)
            check(r.returncode == status,
                  f"{what}: status {r.returncode}, expected {status}\n{text(r.stdout)}")
            got = files_in(out)
            for name, data in want.items():
                check(got.get(name) == data, f"{what}: {name} is {got.get(name)!r}")
            if status == 255:
                check(f"MIME_decode_64:ERROR: Cannot open output file {out.name}/a.bin for BASE64 "
                      "decoding." in text(r.stdout), f"{what}: no ERROR line in {text(r.stdout)!r}")


# ---- standard streams ----

MESSAGE = (b"Subject: three files\nContent-Type: multipart/mixed; boundary=b\n\n"
           b"--b\nContent-Disposition: attachment; filename=a.txt\n\nfirst\n"
           b"--b\nContent-Disposition: attachment; filename=b.bin\n"
           b"Content-Transfer-Encoding: base64\n\n" + HELLO + b"\n"
           b"--b\nContent-Disposition: attachment; filename=c.txt\n\nthird\n--b--\n")


def closed_streams(binary, work):
    (work / "in.eml").write_bytes(MESSAGE)
    cases = [
        ("standard output closed", [1], ["-v"]),
        ("standard output closed, --stdout", [1], ["--stdout", "-v", "--debug"]),
        ("standard error closed, --stderr", [2], ["--stderr", "-v", "--debug"]),
        ("standard output and error closed", [1, 2], ["-v"]),
        ("standard input closed", [0], ["-v"]),
        ("all three closed", [0, 1, 2], ["-v", "--debug"]),
    ]
    for n, (label, close, options) in enumerate(cases):
        out = work / f"closed{n}"
        manifest = work / f"closed{n}.jsonl"
        r = run(binary, ["-i", "in.eml", "-d", out.name, "--manifest", manifest.name, *options],
                work, close=close)
        check(r.returncode == 0, f"{label}: status {r.returncode}\n{text(r.stderr)}")
        written = sorted(files_in(out))
        check(written == ["a.txt", "b.bin", "c.txt", "textfile0"], f"{label}: wrote {written}")
        lines = manifest.read_bytes().splitlines() if manifest.exists() else []
        names = []
        for line in lines:
            try:
                names.append(json.loads(line)["file"])
            except (ValueError, KeyError, TypeError):
                failures.append(f"{label}: manifest line that is no record: {line[:200]!r}")
                break
        check(sorted(names) == written, f"{label}: manifest names {names}, files {written}")


def unwritable_streams(binary, work):
    (work / "in.eml").write_bytes(MESSAGE)
    with open("/dev/full", "wb") as full:
        cases = [
            ("reports on a full standard output", ["-v"], {"stdout": full}, 255),
            ("debug lines on a full standard output", ["--debug"], {"stdout": full}, 255),
            ("reports on a full standard error", ["--stderr", "-v"], {"stderr": full}, 255),
            ("reports to the system log", ["--syslog", "-v"], {"stdout": full, "stderr": full},
             0),
            ("nothing written to a full standard output", [], {"stdout": full}, 0),
            ("reports on a full standard output, standard error closed", ["-v"],
             {"stdout": full, "close": [2]}, 255),
        ]
        for n, (label, options, streams, status) in enumerate(cases):
            r = run(binary, ["-i", "in.eml", "-d", f"full{n}", *options], work, **streams)
            check(r.returncode == status, f"{label}: status {r.returncode}, expected {status}")
            check(len(files_in(work / f"full{n}")) == 4, f"{label}: not every file written")

    for n, (label, options, stream) in enumerate([
            ("reports into a broken pipe", ["-v"], "stdout"),
            ("debug lines into a broken pipe", ["--debug"], "stdout"),
            ("reports into a broken pipe on standard error", ["--stderr", "-v"], "stderr"),
    ]):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = run(binary, ["-i", "in.eml", "-d", f"pipe{n}", *options], work,
                    ignore_sigpipe=True, **{stream: write_end})
        finally:
            os.close(write_end)
        check(r.returncode == 255, f"{label}: status {r.returncode}, expected 255")
        check(len(files_in(work / f"pipe{n}")) == 4, f"{label}: not every file written")


def unreadable_standard_input(binary, work):
    (work / "in.eml").write_bytes(MESSAGE)
    for n, (label, how) in enumerate([("closed", "closed"), ("a directory", "directory"),
                                      ("open for writing only", "write-only")]):
        for mailbox in (False, True):
            what = f"standard input {label}{' (mailbox)' if mailbox else ''}"
            out = work / f"stdin{n}{int(mailbox)}"
            args = ["-i", "-", "-d", out.name] + (["--mailbox"] if mailbox else [])
            if how == "closed":
                r = run(binary, args, work, close=[0])
            elif how == "directory":
                directory = os.open(work, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    r = run(binary, args, work, stdin=directory)
                finally:
                    os.close(directory)
            else:
                with open(work / "in.eml", "ab") as write_only:
                    r = run(binary, args, work, stdin=write_only)
            check(r.returncode == 255, f"{what}: status {r.returncode}, expected 255")
            message = text(r.stdout)
            if mailbox:
                check(":MIME_unpack_mailbox:ERROR: Cannot open '-' for reading (" in message,
                      f"{what}: message {message!r}")
            else:
                check(message.startswith("mime:") and message.endswith(
                    ":MIME_unpack_single:ERROR: Cannot open file '-' for reading.\n")
                      and message.count("\n") == 1, f"{what}: message {message!r}")
            check(not out.exists() or not files_in(out), f"{what}: files written")
    # the neighbour: a readable standard input is read
    with open(work / "in.eml", "rb") as message_in:
        r = run(binary, ["-i", "-", "-d", "stdin-ok"], work, stdin=message_in)
    check(r.returncode == 0 and len(files_in(work / "stdin-ok")) == 4,
          f"readable standard input: status {r.returncode}")


# ---- reads that fail part way ----

class FailingInput:
    """A descriptor that reads `data` and then fails with EIO: /proc/self/mem at `data`, which
    ends a shared file mapping one page longer than its file (a page past a file's end cannot
    be read). A child process reads the parent's memory through the inherited descriptor."""

    def __init__(self, data, work):
        self.fd = None
        page = mmap.PAGESIZE
        size = (len(data) + page - 1) // page * page or page
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_long]
        backing = work / f"mapped-{id(self)}"
        backing.write_bytes(bytes(size - len(data)) + data)
        with open(backing, "rb") as f:
            # stays mapped until the test process ends: no later mapping can take the page after
            addr = libc.mmap(None, size + page, mmap.PROT_READ, mmap.MAP_SHARED, f.fileno(), 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            return
        self.start = addr + size - len(data)
        try:
            fd = os.open("/proc/self/mem", os.O_RDONLY)
        except OSError:
            return
        # it must read the data whole, then fail
        os.lseek(fd, self.start, os.SEEK_SET)
        got = b""
        try:
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                got += chunk
            failed = None
        except OSError as e:
            failed = e.errno
        if got != data or failed != errno.EIO:
            os.close(fd)
            return
        self.fd = fd

    def rewound(self):
        os.lseek(self.fd, self.start, os.SEEK_SET)
        return self.fd


READ_ERROR = "FFGET_getnewblock:ERROR: File read failed with error:" + os.strerror(errno.EIO)


def read_error_cases():
    plain = b"Subject: x\nContent-Transfer-Encoding: base64\n\n"
    big = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(300 * 1024))
    big_b64 = base64.encodebytes(big)
    cut_b64 = big_b64[:len(big_b64) * 2 // 3]
    huge_b64 = base64.encodebytes(big * 16)  # past the 4 MiB a mailbox message is kept in memory
    huge_cut = huge_b64[:huge_b64.rindex(b"\n", 0, len(huge_b64) * 9 // 10) + 1]
    two_parts = (b"Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n"
                 b"--b\nContent-Disposition: attachment; filename=a.txt\n\nfirst\n"
                 b"--b\nContent-Disposition: attachment; filename=b.bin\n"
                 b"Content-Transfer-Encoding: base64\n\n" + HELLO + b"\n")
    mailbox = (b"From a@example.org Thu Dec 24 10:00:00 2026\nSubject: one\n"
               b"Content-Type: application/octet-stream; name=a.bin\n"
               b"Content-Transfer-Encoding: base64\n\n" + HELLO + b"\n\n"
               b"From b@example.org Thu Dec 24 10:00:01 2026\nSubject: two\n"
               b"Content-Type: application/octet-stream; name=b.bin\n"
               b"Content-Transfer-Encoding: base64\n\n" + WORLD + b"\n" + HELLO[:4])
    # (label, bytes read before the failure, options, {file: (bytes, complete)})
    return [
        ("base64 single part, cut after a line", plain + HELLO + b"\n" + WORLD[:4], [],
         {"textfile0": (b"hello\nwor", False)}),
        ("base64 over several blocks, cut", plain + cut_b64, [],
         {"textfile0": (base64.decodebytes(cut_b64[:len(cut_b64) // 4 * 4]), False)}),
        ("last part cut, base64", two_parts + WORLD[:4], [],
         {"a.txt": (b"first", True), "b.bin": (b"hello\nwor", False)}),
        ("last part cut, text", two_parts + b"--b\nContent-Disposition: attachment; "
         b"filename=c.txt\n\nthird line\nfour", [],
         {"a.txt": (b"first", True), "b.bin": (b"hello\n", True),
          "c.txt": (b"third line\nfour", False)}),
        ("binary body cut", b"Subject: x\nContent-Disposition: attachment; filename=r.bin\n"
         b"Content-Transfer-Encoding: binary\n\nraw\x00data\nmore", [],
         {"r.bin": (b"raw\x00data\nmore", False)}),
        ("every part ended before the failure", two_parts + b"--b--\n", [],
         {"a.txt": (b"first", True), "b.bin": (b"hello\n", True)}),
        ("mailbox, last message cut", mailbox, ["--mailbox"],
         {"a.bin": (b"hello\n", True), "b.bin": (b"world\nhel", False)}),
        ("mailbox, message over 4 MiB cut", mailbox[:mailbox.index(b"From b@")] +
         b"From b@example.org Thu Dec 24 10:00:01 2026\nSubject: two\n"
         b"Content-Type: application/octet-stream; name=b.bin\n"
         b"Content-Transfer-Encoding: base64\n\n" + huge_cut, ["--mailbox"],
         {"a.bin": (b"hello\n", True), "b.bin": (base64.decodebytes(huge_cut), False)}),
    ]


def read_errors(binary, work):
    eio = os.strerror(errno.EIO)
    # an input file whose first read fails: nothing read, nothing written
    for mailbox in (False, True):
        what = f"input file /proc/self/mem{' (mailbox)' if mailbox else ''}"
        out = work / f"mem-file{int(mailbox)}"
        r = run(binary, ["-i", "/proc/self/mem", "-d", out.name,
                         *(["--mailbox"] if mailbox else [])], work)
        check(r.returncode == 255, f"{what}: status {r.returncode}, expected 255")
        check(text(r.stdout).count(READ_ERROR + "\n") == 1, f"{what}: output {text(r.stdout)!r}")
        check(not out.exists() or not files_in(out), f"{what}: files written")

    for n, (label, data, options, want) in enumerate(read_error_cases()):
        failing = FailingInput(data, work)
        if failing.fd is None:
            print("SKIP: the read-error cases: /proc/self/mem gives no EIO past a mapping here")
            return
        for reads in ("failing", "whole"):
            what = f"read error, {label} ({reads})"
            out = work / f"eio{n}-{reads}"
            manifest = work / f"eio{n}-{reads}.jsonl"
            args = ["-i", "-", "-d", out.name, "--manifest", manifest.name, *options]
            if reads == "failing":
                r = run(binary, args, work, stdin=failing.rewound())
            else:
                with open(work / f"mapped-{id(failing)}", "rb") as whole:
                    whole.seek(-len(data), os.SEEK_END)
                    r = run(binary, args, work, stdin=whole)
            status = 255 if reads == "failing" else 0
            check(r.returncode == status, f"{what}: status {r.returncode}, expected {status}\n"
                  f"{text(r.stdout)}")
            check(text(r.stdout).count(READ_ERROR) == (reads == "failing"),
                  f"{what}: output {text(r.stdout)!r}")
            got = files_in(out)
            records = {}
            for line in manifest.read_bytes().splitlines():
                record = json.loads(line)
                records[record["file"]] = record
            for name, (data_want, complete) in want.items():
                check(got.get(name) == data_want,
                      f"{what}: {name} is {got.get(name, b'(none)')[:60]!r}...")
                complete = complete or reads == "whole"
                record = records.get(name, {})
                check(record.get("complete", True) is complete and
                      record.get("error") == (None if complete else eio),
                      f"{what}: record of {name}: {record}")
        os.close(failing.fd)


# ---- options that print and exit ----

def printing_options(binary, work):
    cases = [(["-V"], 1), (["-h"], 1), (["--version"], 0), (["--buildcodes"], 0)]
    for args, status in cases:
        what = " ".join(args)
        r = run(binary, args, work)
        check(r.returncode == status and r.stdout.endswith(b"\n") and len(r.stdout) > 1,
              f"{what}: status {r.returncode}, output {r.stdout[:80]!r}")
        r = run(binary, args, work, close=[1])
        check(r.returncode == status, f"{what}, standard output closed: status {r.returncode}")
        with open("/dev/full", "wb") as full:
            r = run(binary, args, work, stdout=full)
        check(r.returncode == 255, f"{what}, full standard output: status {r.returncode}")
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            r = run(binary, args, work, stdout=write_end, ignore_sigpipe=True)
        finally:
            os.close(write_end)
        check(r.returncode == 255, f"{what}, broken pipe: status {r.returncode}")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not Path(binary).is_file():
        print("SKIP: MAILVEX_BIN is not a built binary")
        sys.exit(77)
    binary = os.path.abspath(binary)  # the runs change directory
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        base64_to_the_end(binary, work)
        closed_streams(binary, work)
        unwritable_streams(binary, work)
        unreadable_standard_input(binary, work)
        read_errors(binary, work)
        printing_options(binary, work)
    for f in failures:
        print(f"FAIL: {f}")
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

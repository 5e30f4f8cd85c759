#!/usr/bin/env python3
"""Throughput of the body decoders: generates large messages and a large mailbox, runs mailvex on
each and prints MB/s of input and the peak memory of the run. Not a test.

    bench/bench.py [--bin build/mailvex] [--size-mb 200] [--messages 20000] [--keep DIR]
                   [--only b64 raw text qp mbox]

Workloads (generated in a scratch directory, removed afterwards unless --keep is given):
  b64   one message with a base64 attachment of about SIZE MB of encoded text
  raw   one message with a binary part of about SIZE MB (random bytes, NULs included)
  text  one message with a 7bit text body of about SIZE/2 MB
  qp    one message with a quoted-printable body of about SIZE/4 MB
  mbox  a mailbox of MESSAGES messages, each with a text part and a 4 KB base64 attachment
Each decoded file is checked against what was encoded (size and MD5), so a fast wrong run shows.
"""
import argparse
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

MB = 1024 * 1024


def gen_b64(path, size_mb):
    chunk = os.urandom(57 * 18396)  # about 1 MB, a whole number of 76-character lines
    enc = base64.encodebytes(chunk)
    reps = max(1, int(size_mb * MB / len(enc)))
    md5 = hashlib.md5()
    with open(path, "wb") as f:
        f.write(b"From: bench@example.com\nSubject: big base64\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
                b"--BOUND\nContent-Type: text/plain\n\nsee attachment\n\n"
                b"--BOUND\nContent-Type: application/octet-stream; name=\"big.bin\"\n"
                b"Content-Transfer-Encoding: base64\n"
                b"Content-Disposition: attachment; filename=\"big.bin\"\n\n")
        for _ in range(reps):
            f.write(enc)
            md5.update(chunk)
        f.write(b"\n--BOUND--\n")
    return {"big.bin": (len(chunk) * reps, md5.hexdigest())}


def gen_raw(path, size_mb):
    chunk = bytearray(os.urandom(MB))
    for i in range(0, len(chunk), 997):  # some line breaks, so the reader sees lines too
        chunk[i] = 10
    chunk = bytes(chunk).replace(b"\n--", b"\n-x")  # no accidental boundary lines
    reps = max(1, int(size_mb))
    md5 = hashlib.md5()
    with open(path, "wb") as f:
        f.write(b"From: bench@example.com\nSubject: big binary\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
                b"--BOUND\nContent-Type: application/octet-stream; name=\"big.raw\"\n"
                b"Content-Transfer-Encoding: binary\n\n")
        for _ in range(reps):
            f.write(chunk)
            md5.update(chunk)
        f.write(b"\n--BOUND--\n")
    # the line end before the boundary line belongs to the boundary
    return {"big.raw": (len(chunk) * reps, md5.hexdigest())}


def gen_text(path, size_mb):
    line = b"The quick brown fox jumps over the lazy dog, again and again and again.\n"
    block = line * (MB // len(line))
    reps = max(1, int(size_mb))
    md5 = hashlib.md5()
    with open(path, "wb") as f:
        f.write(b"From: bench@example.com\nSubject: big text\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
                b"--BOUND\nContent-Type: text/plain; name=\"big.txt\"\n"
                b"Content-Transfer-Encoding: 7bit\n\n")
        for _ in range(reps):
            f.write(block)
            md5.update(block if _ < reps - 1 else block[:-1])
        f.write(b"--BOUND--\n")
    # the last line end belongs to the boundary line
    return {"big.txt": (len(block) * reps - 1, md5.hexdigest())}


def gen_qp(path, size_mb):
    plain = "Gr\u00fc\u00dfe aus K\u00f6ln = sch\u00f6n, caf\u00e9 cr\u00e8me.\n".encode("utf-8")
    qp_line = b"".join(b"=%02X" % c if c >= 128 or c == ord("=") else bytes([c])
                       for c in plain)
    reps_line = MB // len(qp_line)
    block_qp = qp_line * reps_line
    block_plain = plain * reps_line
    reps = max(1, int(size_mb))
    md5 = hashlib.md5()
    with open(path, "wb") as f:
        f.write(b"From: bench@example.com\nSubject: big qp\nMIME-Version: 1.0\n"
                b"Content-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
                b"--BOUND\nContent-Type: text/plain; name=\"big.qp.txt\"\n"
                b"Content-Transfer-Encoding: quoted-printable\n\n")
        for _ in range(reps):
            f.write(block_qp)
            md5.update(block_plain if _ < reps - 1 else block_plain[:-1])
        f.write(b"--BOUND--\n")
    # the last line end belongs to the boundary line
    return {"big.qp.txt": (len(block_plain) * reps - 1, md5.hexdigest())}


def gen_mbox(path, messages):
    payload = os.urandom(4096)
    enc = base64.encodebytes(payload)
    with open(path, "wb") as f:
        for i in range(messages):
            f.write(b"From bench@example.com Mon Jan  1 00:00:00 2024\n"
                    b"From: bench@example.com\nSubject: message %d\nMIME-Version: 1.0\n"
                    b"Content-Type: multipart/mixed; boundary=\"B%d\"\n\n"
                    b"--B%d\nContent-Type: text/plain\n\nmessage number %d\n\n"
                    b"--B%d\nContent-Type: application/octet-stream; name=\"a%d.bin\"\n"
                    b"Content-Transfer-Encoding: base64\n\n" % (i, i, i, i, i, i))
            f.write(enc)
            f.write(b"--B%d--\n\n" % i)
    digest = hashlib.md5(payload).hexdigest()
    return {"a%d.bin" % i: (len(payload), digest) for i in (0, messages // 2, messages - 1)}


def run(binary, args, out_dir):
    cmd = [binary] + args + ["-d", out_dir]
    use_time = os.path.exists("/usr/bin/time")
    if use_time:
        cmd = ["/usr/bin/time", "-v"] + cmd
    start = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    peak_kb = None
    err = p.stderr.decode("utf-8", "replace")
    if use_time:
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
        if m:
            peak_kb = int(m.group(1))
        status = re.search(r"Exit status: (\d+)", err)
        code = int(status.group(1)) if status else p.returncode
    else:
        code = p.returncode
    return elapsed, peak_kb, code


def check(out_dir, expected):
    problems = []
    for name, (size, digest) in expected.items():
        path = os.path.join(out_dir, name)
        if not os.path.exists(path):
            problems.append("%s missing" % name)
            continue
        md5 = hashlib.md5()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(MB), b""):
                md5.update(block)
        got_size = os.path.getsize(path)
        if got_size != size or md5.hexdigest() != digest:
            problems.append("%s: %d bytes (want %d)%s" % (
                name, got_size, size, "" if md5.hexdigest() == digest else ", contents differ"))
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default="build/mailvex")
    ap.add_argument("--size-mb", type=float, default=200)
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--keep", help="generate into this directory and leave it")
    ap.add_argument("--only", nargs="*", default=["b64", "raw", "text", "qp", "mbox"])
    a = ap.parse_args()
    binary = os.path.abspath(a.bin)
    if not os.access(binary, os.X_OK):
        sys.exit("no mailvex binary at %s (build it, or give --bin)" % binary)

    work = a.keep or tempfile.mkdtemp(prefix="mailvex-bench-")
    os.makedirs(work, exist_ok=True)
    workloads = {
        "b64": (lambda p: gen_b64(p, a.size_mb), []),
        "raw": (lambda p: gen_raw(p, a.size_mb), []),
        "text": (lambda p: gen_text(p, a.size_mb / 2), []),
        "qp": (lambda p: gen_qp(p, a.size_mb / 4), []),
        "mbox": (lambda p: gen_mbox(p, a.messages), ["--mailbox"]),
    }
    print("%-6s %10s %9s %9s %11s  %s" % ("load", "input MB", "seconds", "MB/s", "peak RSS MB",
                                          "check"))
    failed = False
    try:
        for name in a.only:
            gen, extra = workloads[name]
            src = os.path.join(work, name + ".eml")
            expected = gen(src)
            out_dir = os.path.join(work, "out-" + name)
            shutil.rmtree(out_dir, ignore_errors=True)
            os.makedirs(out_dir)
            size = os.path.getsize(src) / MB
            elapsed, peak_kb, code = run(binary, ["-i", src] + extra, out_dir)
            problems = check(out_dir, expected)
            if code != 0:
                problems.insert(0, "exit status %d" % code)
            failed |= bool(problems)
            print("%-6s %10.1f %9.2f %9.1f %11s  %s" % (
                name, size, elapsed, size / elapsed if elapsed > 0 else 0.0,
                "%.1f" % (peak_kb / 1024) if peak_kb else "?",
                "ok" if not problems else "; ".join(problems)), flush=True)
            shutil.rmtree(out_dir, ignore_errors=True)
            if not a.keep:
                os.remove(src)
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

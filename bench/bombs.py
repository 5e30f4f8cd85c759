#!/usr/bin/env python3
"""Hostile inputs, generated on demand (never stored), and a benchmark that runs each at size N
and 2N, printing the time ratio and the peak memory of the run.

    bench/bombs.py [--bin build/mailvex] [--scale 1.0] [--only NAME ...]

The generators are also used by tests/scripts/bombs_test.py at small sizes.
"""
import argparse
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def nested_multipart(f, n):
    """n multipart containers, each the only part of the one around it."""
    f.write(b"Subject: nested\nContent-Type: multipart/mixed; boundary=b0\n\n")
    for i in range(n):
        f.write(b"--b%d\nContent-Type: multipart/mixed; boundary=b%d\n\n" % (i, i + 1))
    f.write(b"--b%d\nContent-Type: text/plain; name=deepest.txt\n\ndeepest\n" % n)
    for i in range(n, -1, -1):
        f.write(b"--b%d--\n" % i)


def rfc822_chain(f, n):
    """n message/rfc822 entities, each the body of the one around it."""
    for i in range(n):
        f.write(b"Subject: level %d\nContent-Type: message/rfc822\n\n" % i)
    f.write(b"Subject: innermost\nContent-Type: text/plain; name=innermost.txt\n\ninnermost\n")


def many_parts(f, n):
    """n tiny named parts in one multipart."""
    f.write(b"Subject: parts\nContent-Type: multipart/mixed; boundary=p\n\n")
    for i in range(n):
        f.write(b"--p\nContent-Type: text/plain; name=p%d.txt\n\n%d\n" % (i, i))
    f.write(b"--p--\n")


def same_name_parts(f, n):
    """n parts that all carry the same file name."""
    f.write(b"Subject: same\nContent-Type: multipart/mixed; boundary=s\n\n")
    for i in range(n):
        f.write(b"--s\nContent-Type: text/plain; name=same.txt\n\n%d\n" % i)
    f.write(b"--s--\n")


def huge_header(f, n):
    """A header block of about n bytes, as folded continuation lines."""
    f.write(b"Subject: big\nX-Filler: start\n")
    line = b"\t" + b"x" * 70 + b"\n"
    for _ in range(n // len(line)):
        f.write(line)
    f.write(b"Content-Type: text/plain; name=after.txt\n\nbody\n")


def long_line(f, n):
    """A body of n bytes without a single line end."""
    f.write(b"Subject: line\nContent-Type: text/plain; name=line.txt\n\n")
    chunk = b"y" * 65536
    for _ in range(n // len(chunk)):
        f.write(chunk)


def encoded_words(f, n):
    """A header holding n encoded words."""
    f.write(b"Subject:")
    for i in range(n):
        f.write(b" =?iso-8859-1?Q?w=E9%d?=" % i)
    f.write(b"\nContent-Type: text/plain; name=\"=?utf-8?B?ZW5jb2RlZC50eHQ=?=\"\n\nbody\n")


def boundary_thrash(f, n):
    """Outer parts that each open an inner container, closed again by the next outer line."""
    f.write(b"Subject: thrash\nContent-Type: multipart/mixed; boundary=outer\n\n")
    for i in range(n):
        f.write(b"--outer\nContent-Type: multipart/alternative; boundary=inner\n\n"
                b"--inner\nContent-Type: text/plain; name=t%d.txt\n\n%d\n" % (i, i))
    f.write(b"--outer--\n")


def tnef_lengths(f, n):
    """A TNEF attachment whose records claim lengths near 2^32 and 2^32-1 properties."""
    import base64
    body = struct.pack("<IH", 0x223E9F78, 1)
    for length in (0xFFFFFFF0, 0x7FFFFFF7, 0xFFFFFFFF):
        body += b"\x02" + struct.pack("<II", 0x0006800F, length) + b"abc"
    props = struct.pack("<I", 0xFFFFFFFF) + struct.pack("<II", 0x10090102, 1) * (n // 8)
    body = (struct.pack("<IH", 0x223E9F78, 1) + b"\x01" +
            struct.pack("<II", 0x00069003, len(props)) + props + b"\x00\x00" + body[6:])
    f.write(b"Subject: tnef\nContent-Type: multipart/mixed; boundary=t\n\n--t\n"
            b"Content-Type: application/ms-tnef; name=winmail.dat\n"
            b"Content-Transfer-Encoding: base64\n\n")
    f.write(base64.encodebytes(body))
    f.write(b"--t--\n")


def uu_overcount(f, n):
    """Uuencoded data whose lines claim more bytes than they hold."""
    f.write(b"Subject: uu\n\nbegin 644 over.bin\n")
    for _ in range(n):
        f.write(b"MAB\n")
    f.write(b"`\nend\n")


def empty_mailbox(f, n):
    """A mailbox of n empty messages."""
    for _ in range(n):
        f.write(b"From nobody Mon Jan  1 00:00:00 2024\n\n")


# name: (generator, size at scale 1, extra options, what the size counts)
BOMBS = {
    "nested_multipart": (nested_multipart, 1_000_000, [], "levels"),
    "rfc822_chain": (rfc822_chain, 100_000, [], "levels"),
    "many_parts": (many_parts, 1_000_000, [], "parts"),
    "same_name_parts": (same_name_parts, 20_000, [], "parts"),
    "huge_header": (huge_header, 100_000_000, [], "bytes"),
    "long_line": (long_line, 100_000_000, [], "bytes"),
    "encoded_words": (encoded_words, 100_000, [], "words"),
    "boundary_thrash": (boundary_thrash, 200_000, [], "parts"),
    "tnef_lengths": (tnef_lengths, 1_000_000, [], "bytes"),
    "uu_overcount": (uu_overcount, 1_000_000, [], "lines"),
    "empty_mailbox": (empty_mailbox, 1_000_000, ["--mailbox"], "messages"),
}


def write_bomb(name, size, path):
    with open(path, "wb") as f:
        BOMBS[name][0](f, size)


def run(binary, name, size, workdir, timeout=3600):
    """Generates the bomb, unpacks it and returns (seconds, peak RSS in KiB, status, outdir)."""
    src = os.path.join(workdir, name + ".in")
    out = os.path.join(workdir, name + ".out")
    shutil.rmtree(out, ignore_errors=True)
    write_bomb(name, size, src)
    args = [binary, "-i", src, "-d", out] + BOMBS[name][2]
    # A fresh wrapper per run, so RUSAGE_CHILDREN holds this run's peak alone.
    wrapper = ("import resource,subprocess,sys,time;t=time.perf_counter();"
               "p=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL);"
               "print(time.perf_counter()-t,resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,"
               "p.returncode)")
    res = subprocess.run([sys.executable, "-c", wrapper] + args, capture_output=True, text=True,
                         timeout=timeout)
    secs, rss, status = res.stdout.split()
    os.unlink(src)
    return float(secs), int(rss), int(status), out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default="build/mailvex")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--workdir", default=None)
    a = ap.parse_args()
    work = a.workdir or tempfile.mkdtemp(prefix="mailvex-bombs-")
    print("%-18s %12s %9s %9s %7s %10s %10s %6s" %
          ("bomb", "N", "t(N) s", "t(2N) s", "ratio", "rss(N)KiB", "rss(2N)KiB", "exit"))
    for name in a.only or BOMBS:
        n = max(1, int(BOMBS[name][1] * a.scale / 2))
        t1, r1, s1, o1 = run(a.bin, name, n, work)
        shutil.rmtree(o1, ignore_errors=True)
        t2, r2, s2, o2 = run(a.bin, name, 2 * n, work)
        shutil.rmtree(o2, ignore_errors=True)
        ratio = t2 / t1 if t1 > 0 else float("nan")
        print("%-18s %12d %9.3f %9.3f %7.2f %10d %10d %3d/%d" %
              (name, n, t1, t2, ratio, r1, r2, s1, s2), flush=True)
    if not a.workdir:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

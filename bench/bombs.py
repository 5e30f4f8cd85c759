#!/usr/bin/env python3
"""Hostile inputs, generated on demand (never stored), and a benchmark that runs each at size N
and 2N, printing the time ratio and the peak memory of the run.

    bench/bombs.py [--bin build/mailvex] [--scale 1.0] [--only NAME ...]

The generators are also used by tests/scripts/bombs_test.py at small sizes.
"""
import argparse
import os
import shutil
import struct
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


def boundary_siblings(f, n):
    """1020 parts that each open a distinct boundary of the same letter and digit count (a long
    shared stem) and end at it, so they all stay open; then n body lines with that count that
    match none of them."""
    stem = b"Z" * 200
    f.write(b"Subject: siblings\nContent-Type: multipart/mixed; boundary=outer\n\n--outer\n")
    for k in range(1020):
        f.write(b"Content-Type: text/plain; boundary=\"%s%04d\"\n\nx\n--%s%04d\n" %
                (stem, k, stem, k))
    f.write(b"Content-Type: text/plain; name=last.txt\n\n")
    line = stem + b"ZZZZ\n"
    for _ in range(n):
        f.write(line)
    f.write(b"--outer--\n")


def saved_rfc822_chain(f, n):
    """n named message/rfc822 entities, each the body of the one around it: every level is saved
    to a file and unpacked again."""
    for i in range(n):
        f.write(b"Subject: level %d\nContent-Type: message/rfc822; name=\"m%d.eml\"\n\n" % (i, i))
    f.write(b"Subject: innermost\nContent-Type: text/plain; name=innermost.txt\n\ninnermost\n")


def attached_rfc822_chain(f, n):
    """n levels of messages attached as files, each found to be a mail message and unpacked one
    level deeper; the innermost carries a large body, so every level's file holds it again."""
    pad = b"p" * 70 + b"\n"
    for i in range(n):
        f.write(b"From: a@example.com\nSubject: level %d\nContent-Type: multipart/mixed; "
                b"boundary=a%d\n\n--a%d\nContent-Type: text/plain; name=\"m%d.eml\"\n"
                b"Content-Disposition: attachment; filename=\"m%d.eml\"\n\n" % (i, i, i, i, i))
    f.write(b"From: a@example.com\nSubject: innermost\nContent-Type: text/plain; "
            b"name=innermost.txt\n\n")
    f.write(pad * 10000)
    for i in range(n - 1, -1, -1):
        f.write(b"--a%d--\n" % i)


def mixed_chain(f, n):
    """n levels of attached messages, each holding a chain of 15 named message/rfc822 entities
    (saved and unpacked again at the same level) before the next level: every stream of the
    chain saves a copy of the rest, so what is written grows with the number of open streams."""
    closers = []
    for level in range(n):
        for j in range(15):
            f.write(b"From: a@example.com\nSubject: s%d.%d\nContent-Type: message/rfc822; "
                    b"name=\"r%d_%d.eml\"\n\n" % (level, j, level, j))
        f.write(b"From: a@example.com\nSubject: level %d\nContent-Type: multipart/mixed; "
                b"boundary=a%d\n\n--a%d\nContent-Type: text/plain; name=\"m%d.eml\"\n\n" %
                (level, level, level, level))
        closers.append(b"--a%d--\n" % level)
    f.write(b"From: a@example.com\nSubject: innermost\n\n")
    f.write((b"p" * 70 + b"\n") * 1400)
    for c in reversed(closers):
        f.write(c)


def huge_header_line(f, n):
    """One header line of about n bytes, not folded."""
    f.write(b"Subject: big\nX-Filler: ")
    chunk = b"x" * 65536
    for _ in range(n // len(chunk)):
        f.write(chunk)
    f.write(b"\nContent-Type: text/plain; name=after.txt\n\nbody\n")


def base64_long_line(f, n):
    """A base64 part of n bytes without a single line end until its closing boundary."""
    f.write(b"Subject: b64\nContent-Type: multipart/mixed; boundary=b64\n\n--b64\n"
            b"Content-Type: application/octet-stream; name=line.bin\n"
            b"Content-Transfer-Encoding: base64\n\n")
    chunk = b"QUJD" * 16384
    for _ in range(n // len(chunk)):
        f.write(chunk)
    f.write(b"\n--b64--\n")


def uu_same_name(f, n):
    """n uuencoded files in one text body, all with the same name."""
    f.write(b"Subject: uu\nContent-Type: text/plain\n\n")
    for _ in range(n):
        f.write(b"begin 644 same.bin\n#86)C\n`\nend\n")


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
    "boundary_siblings": (boundary_siblings, 500_000, [], "lines"),
    "saved_rfc822_chain": (saved_rfc822_chain, 100_000, [], "levels"),
    "attached_rfc822_chain": (attached_rfc822_chain, 1_000, [], "levels"),
    "mixed_chain": (mixed_chain, 1_000, [], "levels"),
    "huge_header_line": (huge_header_line, 100_000_000, [], "bytes"),
    "base64_long_line": (base64_long_line, 100_000_000, [], "bytes"),
    "uu_same_name": (uu_same_name, 20_000, [], "files"),
    "tnef_lengths": (tnef_lengths, 1_000_000, [], "bytes"),
    "uu_overcount": (uu_overcount, 1_000_000, [], "lines"),
    "empty_mailbox": (empty_mailbox, 1_000_000, ["--mailbox"], "messages"),
}


def write_bomb(name, size, path):
    with open(path, "wb") as f:
        BOMBS[name][0](f, size)


def dir_usage(path):
    """(number of files, bytes) under the output directory."""
    files = size = 0
    for root, _, names in os.walk(path):
        for n in names:
            files += 1
            size += os.lstat(os.path.join(root, n)).st_size
    return files, size


def run(binary, name, size, workdir):
    """Generates the bomb, unpacks it and returns a dict: seconds, peak RSS of mailvex in KiB,
    exit status, input bytes, files and bytes written, what mailvex printed (standard output and
    standard error together), output directory."""
    src = os.path.join(workdir, name + ".in")
    out = os.path.join(workdir, name + ".out")
    err = os.path.join(workdir, name + ".log")
    shutil.rmtree(out, ignore_errors=True)
    write_bomb(name, size, src)
    args = [binary, "-i", src, "-d", out] + BOMBS[name][2]
    # GNU time forks mailvex from its own small process, so the peak is mailvex's alone (a child
    # spawned from Python directly starts from Python's peak); without it, wait4's figure is used
    timing = os.path.join(workdir, name + ".time")
    use_time = os.access("/usr/bin/time", os.X_OK)
    cmd = (["/usr/bin/time", "-f", "%M", "-o", timing] if use_time else []) + args
    with open(err, "wb") as e:
        t = time.perf_counter()
        pid = os.posix_spawn(cmd[0], cmd, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, e.fileno(), 1),
                                           (os.POSIX_SPAWN_DUP2, e.fileno(), 2)])
        _, status, usage = os.wait4(pid, 0)
        secs = time.perf_counter() - t
    rss = usage.ru_maxrss
    if use_time:
        with open(timing) as tf:
            rss = int(tf.read().split()[-1])
        os.unlink(timing)
    with open(err, "rb") as e:
        output = e.read().decode("utf-8", "replace")
    os.unlink(err)
    insize = os.path.getsize(src)
    os.unlink(src)
    files, written = dir_usage(out)
    return {"secs": secs, "rss": rss, "status": os.waitstatus_to_exitcode(status),
            "in": insize, "files": files, "written": written, "output": output, "out": out}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default="build/mailvex")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--workdir", default=None)
    a = ap.parse_args()
    work = a.workdir or tempfile.mkdtemp(prefix="mailvex-bombs-")
    print("%-20s %9s %9s %8s %8s %6s %9s %9s %9s %7s %5s" %
          ("bomb", "N", "in(2N)MB", "t(N) s", "t(2N) s", "ratio", "rss(N)KiB", "rss(2N)KiB",
           "out(2N)MB", "files", "exit"))
    for name in a.only or BOMBS:
        n = max(1, int(BOMBS[name][1] * a.scale / 2))
        r1 = run(a.bin, name, n, work)
        shutil.rmtree(r1["out"], ignore_errors=True)
        r2 = run(a.bin, name, 2 * n, work)
        shutil.rmtree(r2["out"], ignore_errors=True)
        ratio = r2["secs"] / r1["secs"] if r1["secs"] > 0 else float("nan")
        print("%-20s %9d %9.1f %8.3f %8.3f %6.2f %9d %10d %9.1f %7d %2d/%d" %
              (name, n, r2["in"] / 1e6, r1["secs"], r2["secs"], ratio, r1["rss"], r2["rss"],
               r2["written"] / 1e6, r2["files"], r1["status"], r2["status"]), flush=True)
    if not a.workdir:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

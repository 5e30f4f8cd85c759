#!/usr/bin/env python3
"""Times the decoding of headers full of encoded words: each shape is run at size N and 2N and
the time ratio printed (about 2 means linear).

    bench/encoded_words_bench.py [--bin build/mailvex] [--scale 1.0] [--only NAME ...]
"""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time


def q_encode(data):
    return b"".join(bytes([c]) if chr(c).isalnum() or c == 0x2E else b"=%02X" % c for c in data)


def spaced_words(n):
    """n words separated by spaces, in one folded Subject."""
    return b"".join(b" =?iso-8859-1?Q?w=E9%d?=%s" % (i, b"\n" if i % 10 == 9 else b"") for i in
                    range(n))


def adjacent_words(n):
    """n words with nothing between them."""
    return b"=?utf-8?B?eA==?=" * n


def rejected_words(n):
    """n words with an unknown encoding letter: each is left as written."""
    return b"=?x?Z?abc?=" * n


def nested_words(n):
    """Sixteen words, each holding the next, around a payload of n bytes."""
    inner = b"x" * n
    for level in range(16):
        if level % 2 == 0:
            inner = b"=?a?Q?" + q_encode(inner) + b"?="
        else:
            inner = b"=?a?B?" + base64.b64encode(inner) + b"?="
    return inner


def decoded_into_words(n):
    """n words whose decoded text forms a new word with the byte before it."""
    return b"=" * n + b"=?a?Q?=3Fa=3FQ=3Fz=3F=3D?=" * n


SHAPES = {
    "spaced_words": (spaced_words, 200_000),
    "adjacent_words": (adjacent_words, 400_000),
    "rejected_words": (rejected_words, 400_000),
    "nested_words": (nested_words, 2_000_000),
    "decoded_into_words": (decoded_into_words, 200_000),
}


def run(binary, name, size, workdir):
    src = os.path.join(workdir, name + ".eml")
    out = os.path.join(workdir, name + ".out")
    shutil.rmtree(out, ignore_errors=True)
    with open(src, "wb") as f:
        f.write(b"Subject:" + SHAPES[name][0](size) + b"\n")
        f.write(b"Content-Type: text/plain; name=\"=?utf-8?B?ZW5jb2RlZC50eHQ=?=\"\n\nbody\n")
    start = time.perf_counter()
    p = subprocess.run([binary, "-i", src, "-d", out], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    secs = time.perf_counter() - start
    os.unlink(src)
    shutil.rmtree(out, ignore_errors=True)
    return secs, p.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--bin", default="build/mailvex")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--only", nargs="*")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="mailvex-words-")
    try:
        print("%-20s %10s %9s %9s %7s %6s" % ("shape", "N", "t(N) s", "t(2N) s", "ratio", "exit"))
        for name in a.only or SHAPES:
            n = max(1, int(SHAPES[name][1] * a.scale / 2))
            t1, s1 = run(a.bin, name, n, work)
            t2, s2 = run(a.bin, name, 2 * n, work)
            ratio = t2 / t1 if t1 > 0 else float("nan")
            print("%-20s %10d %9.3f %9.3f %7.2f %3d/%d" % (name, n, t1, t2, ratio, s1, s2),
                  flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Every hostile input of bench/bombs.py, at a small size, through the real binary.

Each run must end by itself (a generous limit only guards against a hang), not by a signal,
without a sanitizer report, with the expected exit status, leaving only regular files in the
output directory and nothing outside it. Then each bomb's own outcome is checked: the files it
must produce and their contents (so that no part is lost to a bound), the WARNING of the bound it
runs into, and, for the chains of saved files, that what is written stays within a fixed multiple
of the input. In a build without sanitizers the peak memory of the long-line and big-header runs
is checked too, when GNU time is there to measure it.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.environ.get("MAILVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "bench"))
import bombs  # noqa: E402

BIN = os.environ.get("MAILVEX_BIN", "")
SANITIZED = os.environ.get("MAILVEX_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")
HANG_LIMIT_SECONDS = 600
SANITIZER_MARKERS = ("AddressSanitizer", "runtime error:", "LeakSanitizer")
NESTING_WARNING = re.compile(r"WARNING: Nesting depth of \d+ exceeds the permitted \d+")
RECURSION_WARNING = "WARNING: Current recursion level of 21 is greater than permitted 20"
BOUNDARY_WARNING = re.compile(r"WARNING: \d+ boundaries are open, not adding")
# Nested streams re-read saved files; each holds at most the rest of the one around it.
AMPLIFICATION_LIMIT = 40

failures = []


def fail(case, text):
    failures.append("%s: %s" % (case, text))


class Run:
    def __init__(self, name, size, work):
        self.name = name
        self.input = os.path.join(work, "input")
        self.out = os.path.join(work, "out")
        bombs.write_bomb(name, size, self.input)
        self.input_size = os.path.getsize(self.input)
        args = [BIN, "-i", self.input, "-d", self.out] + bombs.BOMBS[name][2]
        self.peak_kib = None
        timing = os.path.join(work, "time")
        if not SANITIZED and os.access("/usr/bin/time", os.X_OK):
            args = ["/usr/bin/time", "-f", "%M", "-o", timing] + args
        try:
            p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=HANG_LIMIT_SECONDS)
            self.status = p.returncode
            self.text = p.stdout.decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            self.status = None
            self.text = ""
        if os.path.exists(timing):
            with open(timing) as t:
                self.peak_kib = int(t.read().split()[-1])
        self.files = {}
        if os.path.isdir(self.out):
            for n in os.listdir(self.out):
                self.files[n] = os.path.join(self.out, n)
        self.extra = sorted(set(os.listdir(work)) - {"input", "out", "time"})

    def data(self, name):
        with open(self.files[name], "rb") as f:
            return f.read()

    def written(self):
        return sum(os.lstat(p).st_size for p in self.files.values())

    def any_file_holds(self, needle):
        for p in self.files.values():
            with open(p, "rb") as f:
                if needle in f.read():
                    return True
        return False


def expect(case, condition, text):
    if not condition:
        fail(case, text)


def expect_file(case, run, name, content):
    if name not in run.files:
        fail(case, "%s was not written" % name)
    elif run.data(name) != content:
        got = run.data(name)
        fail(case, "%s holds %d bytes %r..., expected %d bytes %r..." %
             (name, len(got), got[:40], len(content), content[:40]))


def expect_no_warning(case, run):
    expect(case, "WARNING" not in run.text, "unexpected warning: %s" % run.text[:300])


# A body that ends at a boundary line ends without the line end before it, which is the
# boundary's.


def check_nested_shallow(case, run):
    expect_no_warning(case, run)
    expect_file(case, run, "deepest.txt", b"deepest")


def check_nested_deep(case, run):
    expect(case, len(NESTING_WARNING.findall(run.text)) == 1, "one nesting WARNING expected")
    # past the bound the walk goes on flat: the innermost part is still found
    expect_file(case, run, "deepest.txt", b"deepest")


def check_rfc822_shallow(case, run):
    expect_no_warning(case, run)
    expect_file(case, run, "innermost.txt", b"innermost\n")


def check_rfc822_deep(case, run):
    expect(case, NESTING_WARNING.search(run.text), "nesting WARNING missing")
    expect(case, run.any_file_holds(b"Subject: innermost\n"), "the innermost message is lost")


def check_numbered(pattern, count):
    def check(case, run):
        expect_no_warning(case, run)
        for i in range(count):
            expect_file(case, run, pattern % i, b"%d" % i)
        expect(case, len(run.files) == count + 1, "%d files, expected %d parts and the preamble" %
               (len(run.files), count))
    return check


def check_same_names(stem, ext, count, content=None):
    # exactly the names of a search from counter 1 up, in the order of the parts
    def check(case, run):
        expect_no_warning(case, run)
        for i in range(count):
            name = stem + ext if i == 0 else "%s_%d%s" % (stem, i, ext)
            expect_file(case, run, name, content if content is not None else b"%d" % i)
    return check


def check_after_header(case, run):
    expect_no_warning(case, run)
    expect_file(case, run, "after.txt", b"body\n")


def check_long_line(size):
    def check(case, run):
        expect_file(case, run, "line.txt", b"y" * (size // 65536 * 65536))
    return check


def check_base64_line(size):
    def check(case, run):
        expect_file(case, run, "line.bin", b"ABC" * (size // 65536 * 16384))
    return check


def check_siblings(lines):
    def check(case, run):
        expect_no_warning(case, run)
        expect_file(case, run, "last.txt", ((b"Z" * 204 + b"\n") * lines)[:-1])
        parts = [n for n in run.files if n.startswith("textfile") and run.data(n) == b"x"]
        expect(case, len(parts) == 1020, "%d sibling parts written, expected 1020" % len(parts))
    return check


def check_stack_full(case, run):
    expect(case, BOUNDARY_WARNING.search(run.text), "boundary stack WARNING missing")
    expect(case, run.any_file_holds(b"Z" * 204 + b"\n"), "the last part's lines are lost")


def check_amplification(case, run):
    expect(case, run.written() <= AMPLIFICATION_LIMIT * run.input_size,
           "%d bytes written from %d bytes of input" % (run.written(), run.input_size))


def check_saved_chain(case, run):
    # each saved file counts one level deeper: the chain ends at the recursion limit
    expect(case, RECURSION_WARNING in run.text, "recursion WARNING missing")
    expect(case, run.any_file_holds(b"Subject: innermost\n"), "the innermost message is lost")
    check_amplification(case, run)


def check_attached_chain(case, run):
    expect(case, RECURSION_WARNING in run.text, "recursion WARNING missing")
    expect(case, run.any_file_holds(b"p" * 70 + b"\n"), "the innermost body is lost")
    check_amplification(case, run)


def check_attached_shallow(case, run):
    expect_no_warning(case, run)
    expect_file(case, run, "innermost.txt", ((b"p" * 70 + b"\n") * 10000)[:-1])
    for i in range(5):
        expect(case, "m%d.eml" % i in run.files, "m%d.eml was not written" % i)


def check_mixed_chain(case, run):
    expect(case, "WARNING" in run.text, "no bound was reported")
    expect(case, run.any_file_holds(b"p" * 70 + b"\n"), "the innermost body is lost")
    check_amplification(case, run)


def check_tnef(case, run):
    expect(case, "winmail.dat" in run.files, "winmail.dat was not written")


def check_uu_overcount(lines):
    def check(case, run):
        # every line decodes to the 45 bytes its count asks for, the missing ones as from spaces
        expect(case, "over.bin" in run.files and len(run.data("over.bin")) == 45 * lines,
               "over.bin missing or of the wrong size")
    return check


def check_mailbox(case, run):
    expect(case, not run.files, "left behind: %s" % sorted(run.files)[:5])


def check_peak(limit_kib):
    def check(case, run):
        if run.peak_kib is not None:
            expect(case, run.peak_kib <= limit_kib,
                   "peak memory %d KiB, limit %d KiB" % (run.peak_kib, limit_kib))
    return check


MIB = 1024
# (case, bomb, size, expected exit status, checks)
CASES = [
    ("nested_below_bound", "nested_multipart", 40, 0, [check_nested_shallow]),
    ("nested_past_bound", "nested_multipart", 400, 0, [check_nested_deep]),
    ("rfc822_below_bound", "rfc822_chain", 40, 0, [check_rfc822_shallow]),
    ("rfc822_past_bound", "rfc822_chain", 400, 0, [check_rfc822_deep]),
    ("many_parts", "many_parts", 3000, 0, [check_numbered("p%d.txt", 3000)]),
    ("same_name_parts", "same_name_parts", 400, 0, [check_same_names("same", ".txt", 400)]),
    ("uu_same_name", "uu_same_name", 300, 0, [check_same_names("same", ".bin", 300, b"abc")]),
    ("huge_header", "huge_header", 8_000_000, 0,
     [check_after_header, check_peak(2 * 8_000_000 // 1024 + 16 * MIB)]),
    ("huge_header_line", "huge_header_line", 8_000_000, 0,
     [check_after_header, check_peak(2 * 8_000_000 // 1024 + 16 * MIB)]),
    ("long_line", "long_line", 32_000_000, 0, [check_long_line(32_000_000), check_peak(16 * MIB)]),
    ("base64_long_line", "base64_long_line", 16_000_000, 0,
     [check_base64_line(16_000_000), check_peak(16 * MIB)]),
    ("encoded_words", "encoded_words", 5000, 0,
     [lambda case, run: expect_file(case, run, "encoded.txt", b"body\n")]),
    ("boundary_thrash", "boundary_thrash", 1000, 0, [check_numbered("t%d.txt", 1000)]),
    ("boundary_siblings", "boundary_siblings", 3000, 0, [check_siblings(3000)]),
    ("saved_rfc822_chain", "saved_rfc822_chain", 300, 0, [check_saved_chain]),
    ("attached_below_bound", "attached_rfc822_chain", 5, 0, [check_attached_shallow]),
    ("attached_past_bound", "attached_rfc822_chain", 40, 0, [check_attached_chain]),
    ("mixed_chain", "mixed_chain", 25, 0, [check_mixed_chain]),
    ("tnef_lengths", "tnef_lengths", 20000, 0, [check_tnef]),
    ("uu_overcount", "uu_overcount", 5000, 0, [check_uu_overcount(5000)]),
    ("empty_mailbox", "empty_mailbox", 3000, 0, [check_mailbox]),
]


def check_common(case, run, status):
    if run.status is None:
        fail(case, "did not end within %d s" % HANG_LIMIT_SECONDS)
        return False
    for marker in SANITIZER_MARKERS:
        if marker in run.text:
            fail(case, "sanitizer report:\n" + run.text[-3000:])
            return False
    expect(case, run.status == status, "exit status %d, expected %d" % (run.status, status))
    for n, p in run.files.items():
        expect(case, os.path.isfile(p) and not os.path.islink(p), "%s is not a regular file" % n)
    expect(case, not run.extra, "written outside the output directory: %s" % run.extra)
    return True


def main():
    if not BIN or not os.access(BIN, os.X_OK):
        print("MAILVEX_BIN is not set to the binary")
        return 77
    only = set(sys.argv[1:])
    for case, bomb, size, status, checks in CASES:
        if only and case not in only:
            continue
        work = tempfile.mkdtemp(prefix="mailvex-bomb-")
        try:
            run = Run(bomb, size, work)
            if check_common(case, run, status):
                for check in checks:
                    check(case, run)
            print("%-22s exit %s, %d files, %d bytes written from %d%s" %
                  (case, run.status, len(run.files), run.written(), run.input_size,
                   "" if run.peak_kib is None else ", peak %d KiB" % run.peak_kib), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

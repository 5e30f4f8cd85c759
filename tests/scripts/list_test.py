#!/usr/bin/env python3
"""--list against a run that writes, on every input of the shared corpus.

For each input (a mailbox also with and without --mailbox), three pairs of runs:
- into a new output directory, also with --no-nameless: the listing's records are those of the run that writes, byte for
  byte (names, sizes, sources, levels, removed files); the listing creates no output directory;
- with -v and the records on standard output: the report lines are those of the writing run, the
  JSON lines are its records, and the exit statuses are equal;
- with -e into an output directory that already holds the files of a first run: the names the
  listing picks are the free names the writing run picks, and the directory is untouched (same
  entries, same modification time, its files unchanged).
Output directories whose long paths leave just enough, or just too little, room for a message's
names get the same records too, and so does a directory holding a file and a directory in the
way of the message's names, with unique names and with --overwrite. A listing whose reader is
gone still removes its scratch directory. Every listing runs with a TMPDIR of its own, which must be empty afterwards: the scratch
directory is gone.

Exit 77 when the binary or the corpus is missing.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402

NOT_MAIL = {"MANIFEST.tsv", "NOTICE", "README.md"}


def run(binary, args, env=None):
    proc = subprocess.run([binary] + args, capture_output=True, timeout=60, env=env)
    stderr = proc.stderr.decode("latin-1")
    if proc.returncode < 0 or any(m in stderr for m in mail_oracle.SANITIZER_MARKERS):
        raise AssertionError(f"{args}: status {proc.returncode}, {stderr[:2000]}")
    return proc.returncode, proc.stdout, proc.stderr


def snapshot(path):
    """The directory's modification time and every entry with its bytes."""
    entries = {}
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            entries[name] = snapshot(full)
            continue
        with open(full, "rb") as fh:
            entries[name] = fh.read()
    return os.stat(path).st_mtime_ns, entries


def listing_env(scratch_parent):
    env = dict(os.environ)
    env["TMPDIR"] = scratch_parent
    return env


def compare_pair(binary, work, tag, source, extra, existing, base=None):
    """Runs the writing run and the listing in a new folder of `work` (their output directories
    `base` + "R" and `base` + "S" when given); a list of failures."""
    failures = []
    work = tempfile.mkdtemp(dir=work)
    real = base + "R" if base else os.path.join(work, "real")
    shown = base + "S" if base else os.path.join(work, "shown")
    scratch_parent = os.path.join(work, "tmp")
    os.mkdir(scratch_parent)
    if existing:
        for d in (real, shown):
            shutil.copytree(existing, d)
        os.utime(shown, ns=(10**18, 10**18))
        before = snapshot(shown)
    real_manifest = os.path.join(work, "real.json")
    list_manifest = os.path.join(work, "list.json")
    env = listing_env(scratch_parent)
    real_status, real_out, real_err = run(
        binary, ["-i", source, "-d", real, "--manifest", real_manifest] + extra)
    list_status, list_out, list_err = run(
        binary, ["-i", source, "-d", shown, "--list", "--manifest", list_manifest] + extra, env)
    with open(real_manifest, "rb") as fh:
        want = fh.read()
    with open(list_manifest, "rb") as fh:
        got = fh.read()
    if got != want:
        failures.append(f"{tag}: records differ:\n  real: {want[:600]!r}\n  list: {got[:600]!r}")
    if real_status != list_status:
        failures.append(f"{tag}: exit status {list_status}, the writing run's {real_status}")
    if existing:
        if snapshot(shown) != before:
            failures.append(f"{tag}: the listing changed the output directory")
    elif os.path.lexists(shown):
        failures.append(f"{tag}: the listing created the output directory")
    if os.listdir(scratch_parent):
        failures.append(f"{tag}: scratch left behind: {os.listdir(scratch_parent)}")

    # records and report lines on standard output, as --manifest - gives them
    if not existing:
        shutil.rmtree(real)
        os.remove(real_manifest)
        real_status, real_out, _ = run(binary, ["-i", source, "-d", real, "-v"] + extra)
        list_status, list_out, _ = run(binary, ["-i", source, "-d", shown, "--list", "-v"] + extra,
                                       env)
        # messages that name a path name the scratch directory instead of the output directory
        scratch = re.escape(scratch_parent.encode()) + rb"/mailvex-list\.[A-Za-z0-9]{6}(/x+)*"
        lines = re.sub(scratch, shown.encode(), list_out).splitlines(keepends=True)
        records = b"".join(line for line in lines if line.startswith(b'{"'))
        others = b"".join(line for line in lines if not line.startswith(b'{"'))
        if records != want:
            failures.append(f"{tag}: records on standard output differ")
        if others != real_out.replace(real.encode(), shown.encode()):
            failures.append(f"{tag}: report lines differ:\n  real: {real_out[:400]!r}\n"
                            f"  list: {others[:400]!r}")
        if real_status != list_status:
            failures.append(f"{tag}: -v exit status {list_status}, writing {real_status}")
        if os.path.lexists(shown) or os.listdir(scratch_parent):
            failures.append(f"{tag}: -v listing left a directory behind")
    return failures


def check_input(binary, corpus, path):
    rel = os.path.relpath(path, corpus)
    with open(path, "rb") as fh:
        is_mailbox = fh.read(5) == b"From "
    failures = []
    with tempfile.TemporaryDirectory(prefix="mailvex-list-test-") as work:
        modes = [[]] + ([["--mailbox"]] if is_mailbox else [])
        for number, mode in enumerate(modes):
            first = os.path.join(work, f"first{number}")
            run(binary, ["-i", path, "-d", first] + mode)
            failures += compare_pair(binary, work, f"{rel} {mode} new", path, mode, None)
            failures += compare_pair(binary, work, f"{rel} {mode} nameless", path,
                                     mode + ["--no-nameless"], None)
            failures += compare_pair(binary, work, f"{rel} {mode} existing", path,
                                     mode + ["-e"], first)
    return failures


def long_directory_cases(binary, work):
    """Output directories whose paths leave just enough room for the names of a message, or
    just too little: names are cut or refused exactly where the writing run cuts or refuses
    them. Two parts of the same long name, the second needing a counter."""
    from email import policy
    from email.message import EmailMessage
    name = "n" * 116 + ".bin"
    m = EmailMessage(policy=policy.SMTP)
    m["Subject"] = "long names"
    m.set_content("body\n")
    for i in range(2):
        m.add_attachment(bytes([i]) * 50, maintype="application", subtype="octet-stream",
                         filename=name)
    source = os.path.join(work, "long.eml")
    with open(source, "wb") as fh:
        fh.write(bytes(m))
    parent = os.path.join(work, "p")
    while len(parent) < 700:
        parent = os.path.join(parent, "d" * 150)
    os.makedirs(parent)
    failures = []
    for total in range(1018, 1028):
        # the directory's length, so that "dir/<name>" is `total` characters long
        length = total - 1 - len(name)
        leaf = "L" * (length - len(parent) - 1)
        failures += compare_pair(binary, work, f"directory of {length}", source, [], None,
                                 base=os.path.join(parent, leaf))
    return failures


def in_the_way_cases(binary, work):
    """An output directory holding a file and a directory of the names of two attachments: with
    unique names both get free names, with --overwrite the file is replaced and the directory
    fails its part (its record says so, the run ends with 255); the listing says the same."""
    from email import policy
    from email.message import EmailMessage
    m = EmailMessage(policy=policy.SMTP)
    m["Subject"] = "in the way"
    m.set_content("body\n")
    for name in ("a.bin", "b.bin", "c.bin"):
        m.add_attachment(name.encode() * 10, maintype="application", subtype="octet-stream",
                         filename=name)
    source = os.path.join(work, "way.eml")
    with open(source, "wb") as fh:
        fh.write(bytes(m))
    existing = os.path.join(work, "existing")
    os.makedirs(os.path.join(existing, "a.bin"))
    with open(os.path.join(existing, "b.bin"), "wb") as fh:
        fh.write(b"old")
    failures = []
    for extra in ([], ["--overwrite"], ["--prefix"], ["--postfix"]):
        failures += compare_pair(binary, work, f"in the way {extra}", source, extra, existing)
    return failures


def lost_reader_case(binary, work):
    """A listing whose reader is gone before the first record: the run is not ended by SIGPIPE
    but goes on to remove its scratch directory, and ends with 255 for the lost records."""
    source = os.path.join(work, "reader.eml")
    with open(source, "wb") as fh:
        fh.write(b"Subject: r\n\nbody\n")
    scratch_parent = os.path.join(work, "reader-tmp")
    os.mkdir(scratch_parent)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        proc = subprocess.run([binary, "-i", source, "-d", os.path.join(work, "r"), "--list"],
                              stdout=write_end, stderr=subprocess.PIPE, timeout=60,
                              env=listing_env(scratch_parent))
    finally:
        os.close(write_end)
    failures = []
    if proc.returncode != 255:
        failures.append(f"lost reader: exit status {proc.returncode}, want 255")
    if os.listdir(scratch_parent):
        failures.append(f"lost reader: scratch left behind: {os.listdir(scratch_parent)}")
    return failures


def main():
    binary = mail_oracle.skip_unless_binary()
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    if not binary or not shared or not os.path.isdir(os.path.join(shared, "corpus")):
        print("skipped: MAILVEX_BIN or the shared corpus is missing")
        return 77
    corpus = os.path.join(shared, "corpus")
    inputs = sorted(
        os.path.join(root, f) for root, _dirs, files in os.walk(corpus) for f in files
        if f not in NOT_MAIL)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda p: check_input(binary, corpus, p), inputs))
    failures = [f for r in results for f in r]
    with tempfile.TemporaryDirectory(prefix="mailvex-list-test-") as work:
        failures += long_directory_cases(binary, work)
        failures += in_the_way_cases(binary, work)
        failures += lost_reader_case(binary, work)
    print(f"{len(inputs)} inputs listed and written")
    if failures:
        print(f"{len(failures)} failures:")
        for f in failures[:50]:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

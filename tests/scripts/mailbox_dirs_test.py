#!/usr/bin/env python3
"""--mailbox-dirs end to end through the binary: a mailbox composed with Python's email, each
message's files in a directory of its own.

- Each message directory holds exactly what a run on that message alone writes (the same names,
  the same bytes): generated names, unique names and TNEF names count per directory. On top of
  that oracle, the names that show it: textfile0 in several directories, a clash of two
  attachments inside one message, a uuencoded file, the attachments of a TNEF container of the
  shared corpus (compared with what Debian's tnef tool writes for it), doubleCR.1 in two
  messages, and the text before the first From line in 000000/.
- The manifest: every record has its message number, and its "file" is the path inside the
  output directory ("000001/textfile0"), so that joining the output directory and "file" gives
  exactly the files that are left, with their sizes. The temporary piece of a large message and
  the header dump are at the top (a bare name).
- --no-nameless removes the generated names in every directory; a directory left empty goes.
- Something in the way of a message directory (a symbolic link, a file) fails that message
  only: ERROR line, record, status 255, nothing written through the link; a directory that is
  there already is used.
- Every mailbox of the shared corpus: each message directory holds what a run on that message
  alone writes, and the files of all directories are, byte for byte, those of a flat run.
- Without --mailbox the option is refused (status 1, nothing created); without the option the
  layout and the manifest stay flat.
"""

import binascii
import os
import shutil
import subprocess
import sys
import tempfile
from email.message import EmailMessage
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mail_oracle  # noqa: E402
from manifest_test import checked_record, le32  # noqa: E402

RUN_TIMEOUT = 120
FROM_LINE = b"From sender@example.com Mon Jan  1 00:00:00 2024\n"
# Messages of a mailbox above this size are staged in a piece file at the top.
PIECE_IN_MEMORY = 4 * 1024 * 1024
PIECE_MESSAGE = 4

HELLO = b"hello from a uuencoded file\n" * 3
REPORT_A = b"%PDF-1.4 first report\n" + bytes(range(256))
REPORT_B = b"%PDF-1.4 second report\n" + bytes(range(255, -1, -1))

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def uuencode(name, data):
    lines = [b"begin 644 " + name + b"\n"]
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i : i + 45], backtick=True))
    return b"".join(lines) + b"`\nend\n"


def corpus_tnef():
    """Two real containers of the shared corpus (two attachments; an RTF body), else (without
    the corpus) one small container built here."""
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    if shared:
        paths = [Path(shared) / "corpus" / "tnef" / f for f in ("two-files.tnef", "rtf.tnef")]
        if all(p.is_file() for p in paths):
            return [p.read_bytes() for p in paths], True
    built = (le32(0x223E9F78) + b"\x01\x00" + checked_record(0x00069002, b"r")
             + checked_record(0x00018010, b"AUTHORS\x00")
             + checked_record(0x0006800F, b"the authors\n"))
    return [built], False


def message(n, subject):
    m = EmailMessage()
    m["From"] = "a@example.com"
    m["To"] = "b@example.com"
    m["Subject"] = subject
    return m


def double_cr_message(n):
    # a header line ending in CR CR: what follows it, to the LF, is saved as doubleCR.N
    return (b"From: a@example.com\nSubject: double %d\r\rdata of message %d\r\n"
            b"Content-Type: text/plain\n\nbody %d\n" % (n, n, n))


def compose(tnef):
    """The messages of the mailbox, in order (message 1 first)."""
    one = message(1, "a clash and a uuencoded file")
    one.set_content((b"see below\n" + uuencode(b"hello.txt", HELLO)).decode())
    one.add_attachment(REPORT_A, maintype="application", subtype="pdf", filename="report.pdf")
    one.add_attachment(REPORT_B, maintype="application", subtype="pdf", filename="report.pdf")

    two = message(2, "a TNEF attachment")
    two.set_content("the container is attached\n")
    for container in tnef:
        two.add_attachment(container, maintype="application", subtype="ms-tnef",
                           filename="winmail.dat")
    two.add_attachment(REPORT_B, maintype="application", subtype="pdf", filename="report.pdf")

    three = message(3, "the same container, nameless parts")
    three.set_content("again\n")
    for container in tnef:
        three.add_attachment(container, maintype="application", subtype="ms-tnef",
                             filename="winmail.dat")
    for i in range(2):
        nameless = EmailMessage()
        nameless["Content-Type"] = "application/octet-stream"
        nameless["Content-Transfer-Encoding"] = "base64"
        nameless.set_payload(binascii.b2a_base64(b"nameless %d\n" % i).decode())
        three.attach(nameless)

    big = message(PIECE_MESSAGE, "large enough for a piece file")
    big.set_content("x" * 99 + "\n")
    big.add_attachment(b"y" * (PIECE_IN_MEMORY + 4096), maintype="application",
                       subtype="octet-stream", filename="big.bin")

    return [bytes(one), bytes(two), bytes(three), bytes(big), double_cr_message(5),
            double_cr_message(6)]


BEFORE = b"Subject: before\n\ntext before the first message\n\n"


def mailbox(messages, before=b""):
    return before + b"".join(FROM_LINE + m + b"\n" for m in messages)


def run(binary, args, cwd):
    return subprocess.run([binary, *args], cwd=cwd, capture_output=True, timeout=RUN_TIMEOUT)


def tree(root):
    """Relative path -> bytes of every file under root (links listed as such)."""
    found = {}
    for d, dirs, files in os.walk(root):
        for f in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            p = os.path.join(d, f)
            rel = os.path.relpath(p, root)
            found[rel] = ("link", os.readlink(p)) if os.path.islink(p) else Path(p).read_bytes()
    return found


def parse(data, label):
    import json

    records = []
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        try:
            records.append(json.loads(line))
        except ValueError as e:
            check(False, f"{label}: line {number} is not JSON: {e}: {line!r}")
    return records


def matches_tree(records, out, label):
    """The records whose last word is that the file stays are exactly the files under `out`,
    each at out/file with the size recorded."""
    last = {}
    typed = [r for r in records if "type" in r]
    for r in records:
        if "type" not in r and check("message" in r and "dir" not in r, f"{label}: members {r}"):
            last[r["file"]] = r
    for r in typed:  # a limit or anomaly names its file as the file's own record does
        check(r["file"] is None or r["file"] in last, f"{label}: {r} names no recorded file")
    kept = {p: r for p, r in last.items() if not r["removed"]}
    files = tree(out)
    check(sorted(kept) == sorted(files), f"{label}: records {sorted(kept)} files {sorted(files)}")
    for p, r in kept.items():
        if p in files:
            check(r["size"] == len(files[p]), f"{label}: size of {p}: {r}")
    return last


def alone(binary, work, n, box):
    """What a run on the mailbox `box` of one message writes: the files of its message 1, or of
    message 0 for `n` 0 (the text before a From line)."""
    name = f"alone{n}"
    shutil.rmtree(work / name, ignore_errors=True)
    (work / f"{name}.mbox").write_bytes(box)
    result = run(binary, ["--mailbox", "-i", f"{name}.mbox", "-d", name], work)
    check(result.returncode == 0, f"alone {n}: status {result.returncode} {result.stderr!r}")
    return {p: b for p, b in tree(work / name).items() if not p.startswith("tmp.email")}


def layout(binary, work, messages, tnef, from_corpus):
    (work / "box.mbox").write_bytes(mailbox(messages, BEFORE))
    result = run(binary, ["--mailbox-dirs", "--mailbox", "-e", "-i", "box.mbox", "-d", "out",
                          "--manifest", "out.jsonl"], work)
    check(result.returncode == 0, f"layout: status {result.returncode} {result.stderr!r}")
    files = tree(work / "out")

    # each directory is what a run on its message alone writes
    dirs = sorted(p for p in os.listdir(work / "out") if (work / "out" / p).is_dir())
    check(dirs == ["%06d" % n for n in range(len(messages) + 1)], f"layout: directories {dirs}")
    for n in range(len(messages) + 1):
        d = "%06d" % n
        want = alone(binary, work, n, mailbox([messages[n - 1]]) if n else BEFORE)
        got = {os.path.relpath(p, d): b for p, b in files.items() if p.startswith(d + "/")}
        check(got == want, f"layout: {d} holds {sorted(got)}, alone {sorted(want)}")
    top = sorted(p for p in files if "/" not in p)
    check(top == ["_headers_"], f"layout: at the top {top}")

    # the names that show the counters per directory
    for p in ["000000/textfile0", "000001/textfile0", "000002/textfile0", "000003/textfile0",
              "000003/textfile1", "000003/textfile2", "000001/hello.txt", "000001/report.pdf",
              "000001/report_1.pdf", "000002/report.pdf", "000002/AUTHORS", "000003/AUTHORS",
              "000005/doubleCR.1", "000006/doubleCR.1", "000004/big.bin"]:
        check(p in files, f"layout: {p} missing from {sorted(files)}")
    check(files.get("000000/textfile0") == b"text before the first message\n\n",
          f"layout: message 0 {files.get('000000/textfile0')!r}")
    check(files.get("000001/hello.txt") == HELLO, "layout: uudecoded bytes")
    check(files.get("000001/report.pdf") == REPORT_A and files.get("000001/report_1.pdf")
          == REPORT_B and files.get("000002/report.pdf") == REPORT_B, "layout: clash bytes")
    check(files.get("000005/doubleCR.1") == b"data of message 5\r\n", "layout: double-CR 5")
    check(files.get("000006/doubleCR.1") == b"data of message 6\r\n", "layout: double-CR 6")

    # the TNEF attachments and RTF body, as Debian's tnef writes them, under the same names in
    # both directories
    if from_corpus and shutil.which("tnef"):
        expected = {}
        for i, container in enumerate(tnef):
            tool = work / f"tool{i}"
            tool.mkdir()
            (work / f"c{i}.tnef").write_bytes(container)
            r = subprocess.run(["tnef", "--number-backups", "-C", str(tool), "-f",
                                str(work / f"c{i}.tnef"), "--save-body", "--body-pref=R"],
                               capture_output=True, timeout=RUN_TIMEOUT)
            check(r.returncode == 0, f"tnef tool: {r.stderr!r}")
            expected.update(tree(tool))
        rtf = expected.pop("message.rtf", None)
        check(sorted(expected) == ["AUTHORS", "README"] and rtf, f"tnef tool: {sorted(expected)}")
        for d in ("000002", "000003"):
            for name, data in expected.items():
                check(files.get(f"{d}/{name}") == data, f"layout: {d}/{name} differs from tnef")
            bodies = [p for p in files if p.startswith(d + "/QOF_")]
            check(bodies == [d + "/QOF_0.rtf"] and files[bodies[0]] == rtf,
                  f"layout: RTF bodies of {d}: {bodies}")

    # the manifest
    records = parse((work / "out.jsonl").read_bytes(), "layout")
    last = matches_tree(records, work / "out", "layout")
    for r in records:
        if r["source"] == "header-dump":
            check(r["file"] == "_headers_" and r["message"] is None, f"layout: header dump {r}")
        elif r["source"] == "mailbox-piece":
            check(r["file"] == "tmp.email004.mailpack" and r["message"] == PIECE_MESSAGE
                  and r["removed"], f"layout: piece {r}")
        else:
            d, _, name = r["file"].partition("/")
            check(d == "%06d" % r["message"] and name and "/" not in name,
                  f"layout: directory and message {r}")
    check(any(r["source"] == "mailbox-piece" for r in records), "layout: no piece record")
    check(not (work / "out" / "tmp.email004.mailpack").exists(), "layout: the piece stayed")
    sources = {r["source"] for r in last.values()}
    check({"uudecoded", "tnef-attachment", "double-cr", "generated-nameless"} <= sources,
          f"layout: sources {sources}")
    return files


def no_nameless(binary, work, messages, full):
    result = run(binary, ["--mailbox", "--mailbox-dirs", "--no-nameless", "-v", "-i", "box.mbox",
                          "-d", "nn", "--manifest", "nn.jsonl"], work)
    check(result.returncode == 0, f"no-nameless: status {result.returncode} {result.stderr!r}")
    files = tree(work / "nn")
    generated = [p for p in full if os.path.basename(p).startswith("textfile")]
    check(len(generated) >= 6, f"no-nameless: generated names in the full run {generated}")
    check(files == {p: b for p, b in full.items() if p not in generated and p != "_headers_"},
          f"no-nameless: {sorted(files)}")
    # message 0 wrote only a nameless file: its directory is gone
    check(not (work / "nn" / "000000").exists(), "no-nameless: the empty directory stayed")
    records = parse((work / "nn.jsonl").read_bytes(), "no-nameless")
    matches_tree(records, work / "nn", "no-nameless")
    removed = sorted(r["file"] for r in records
                     if r["source"] == "generated-nameless")
    check(removed == sorted(generated) and all(
        r["removed"] for r in records if r["source"] == "generated-nameless"),
        f"no-nameless: records {removed}")
    out = result.stdout.decode("latin-1")
    for p in generated:
        check(f"Removed nn/{p} [status = 0]" in out, f"no-nameless: no report of {p}: {out}")


def in_the_way(binary, work, messages, full):
    """Each row: what is at out/000002 before the run, whether the run fails, the error text."""
    (work / "small.mbox").write_bytes(mailbox(messages[:3], BEFORE))
    cases = [
        ("link", True, "Too many levels of symbolic links"),
        ("file", True, "Not a directory"),
        ("directory", False, None),
    ]
    for kind, fails, error in cases:
        label = f"in the way ({kind})"
        out = work / f"way-{kind}"
        out.mkdir()
        elsewhere = work / f"elsewhere-{kind}"
        elsewhere.mkdir()
        if kind == "link":
            (out / "000002").symlink_to(elsewhere)
        elif kind == "file":
            (out / "000002").write_bytes(b"in the way\n")
        else:
            (out / "000002").mkdir()
            (out / "000002" / "report.pdf").write_bytes(b"there before\n")
        result = run(binary, ["--mailbox", "--mailbox-dirs", "-i", "small.mbox", "-d", out.name,
                              "--manifest", f"{out.name}.jsonl"], work)
        check(result.returncode == (255 if fails else 0),
              f"{label}: status {result.returncode} {result.stderr!r}")
        check(list(elsewhere.iterdir()) == [], f"{label}: written through the link")
        files = tree(out)
        records = parse((work / f"{out.name}.jsonl").read_bytes(), label)
        failed = [r for r in records if r["source"] == "message-dir"]
        stdout = result.stdout.decode("latin-1")
        # the other messages are written whole
        for p, b in full.items():
            if p.split("/")[0] in ("000000", "000001", "000003"):
                check(files.get(p) == b, f"{label}: {p}")
        if fails:
            check(f"Cannot create directory '{out.name}/000002' ({error})" in stdout,
                  f"{label}: ERROR line {stdout!r}")
            check(len(failed) == 1 and failed[0]["message"] == 2 and failed[0]["file"] == "000002"
                  and failed[0]["size"] is None and failed[0].get("complete") is False
                  and error in failed[0].get("error", ""), f"{label}: record {failed}")
            check(not any(r["message"] == 2 for r in records if r not in failed),
                  f"{label}: message 2 was unpacked")
            if kind == "file":
                check(files.get("000002") == b"in the way\n", f"{label}: the file changed")
        else:
            check(failed == [], f"{label}: {failed}")
            # the file that was there stays, the message's files get free names beside it
            check(files.get("000002/report.pdf") == b"there before\n", f"{label}: replaced")
            check(files.get("000002/report_1.pdf") == REPORT_B, f"{label}: {sorted(files)}")
            check(files.get("000002/AUTHORS") == full["000002/AUTHORS"], f"{label}: TNEF")


def without(binary, work):
    """Without --mailbox the option is refused before anything is made; without the option the
    files of every message share the one directory and every record names a bare file."""
    for args in (["--mailbox-dirs"], ["--mailbox-dirs", "--manifest", "r.jsonl"]):
        result = run(binary, ["-i", "small.mbox", "-d", "refused", *args], work)
        check(result.returncode == 1, f"refused: status {result.returncode}")
        check(b"--mailbox-dirs needs --mailbox" in result.stderr, f"refused: {result.stderr!r}")
        check(not (work / "refused").exists() and not (work / "r.jsonl").exists(),
              "refused: the run went on")
    result = run(binary, ["--mailbox", "-i", "small.mbox", "-d", "flat", "--manifest",
                          "flat.jsonl"], work)
    check(result.returncode == 0, f"flat: status {result.returncode}")
    files = tree(work / "flat")
    check(all("/" not in p for p in files) and "textfile3" in files, f"flat: {sorted(files)}")
    flat = parse((work / "flat.jsonl").read_bytes(), "flat")
    check(sorted({r["file"] for r in flat}) == sorted(files), f"flat: records {flat}")


def corpus_mailboxes(binary, work):
    """Each mailbox of the shared corpus (as its README marks them: a name with "mbox", or a
    file of several messages), cut into its messages by the same rule."""
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    corpus = Path(shared) / "corpus" if shared else None
    if corpus is None or not corpus.is_dir():
        print("note: no shared corpus; its mailboxes are not run")
        return
    count = 0
    for where, _, names in sorted(os.walk(corpus)):
        for name in sorted(names):
            path = Path(where) / name
            data = path.read_bytes()
            pieces = mail_oracle.split_mailbox(data)
            if not data.startswith(b"From ") or not ("mbox" in name or len(pieces) >= 2):
                continue
            count += 1
            label = f"corpus {path.relative_to(corpus)}"
            (work / "c.mbox").write_bytes(data)
            for out in ("cdirs", "cflat"):
                shutil.rmtree(work / out, ignore_errors=True)
            dirs = run(binary, ["--mailbox", "--mailbox-dirs", "-i", "c.mbox", "-d", "cdirs",
                                "--manifest", "cdirs.jsonl"], work)
            flat = run(binary, ["--mailbox", "-i", "c.mbox", "-d", "cflat"], work)
            check(dirs.returncode == flat.returncode == 0,
                  f"{label}: status {dirs.returncode} {flat.returncode}")
            matches_tree(parse((work / "cdirs.jsonl").read_bytes(), label), work / "cdirs", label)
            files = tree(work / "cdirs")
            check(sorted(files.values()) == sorted(tree(work / "cflat").values()),
                  f"{label}: the bytes differ from a flat run")
            # the text before the first From line is none: a mailbox of the corpus starts with it
            for n, piece in enumerate(pieces, 1):
                want = alone(binary, work, n, FROM_LINE + piece)
                d = "%06d" % n
                got = {os.path.relpath(p, d): b for p, b in files.items() if p.startswith(d + "/")}
                check(got == want, f"{label}: {d} holds {sorted(got)}, alone {sorted(want)}")
    check(count >= 5, f"corpus: only {count} mailboxes")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not Path(binary).is_file():
        print("SKIP: MAILVEX_BIN is not a built binary")
        sys.exit(77)
    binary = os.path.abspath(binary)  # the runs change directory
    tnef, from_corpus = corpus_tnef()
    if not from_corpus:
        print("note: no shared corpus; a TNEF container built here stands in")
    messages = compose(tnef)
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        full = layout(binary, work, messages, tnef, from_corpus)
        no_nameless(binary, work, messages, full)
        in_the_way(binary, work, messages, full)
        without(binary, work)
        corpus_mailboxes(binary, work)
    for f in failures:
        print(f"FAIL: {f}")
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""--max-files and --max-bytes end to end through the binary, on messages composed here.

At the edge of each cap (N-1, N, N+1 for the files and the bytes a message makes the run write):
the files written and their bytes, the records (each file's, and one limit record once a cap is
reached), the WARNING line and the exit status (0 either way; with --strict, 3 once a cap is
reached, with the same files and records). Under the cap everything is written and nothing
is said; past it the (N+1)st file is never created, and the file under way when the byte cap is
reached keeps its bytes up to the total, its record saying it is not complete. The values: bare
bytes, K, M and G suffixes in either case, and values that leave the cap as it is. What counts:
the header dump does, a mailbox piece and a file --no-nameless removes do not. A cap reached
inside a mailbox; follow-ups of a cut file (uuencoded data, a TNEF stream, an embedded message)
that read only what was written. Every case is also listed with --list, whose records must be
those of the writing run.

Exit 77 when the binary is missing.
"""
import base64
import binascii
import json
import os
import subprocess
import sys
import tempfile
from email import policy
from email.message import EmailMessage
from pathlib import Path

CORPUS = Path(os.environ.get("MAILVEX_SHARED_DIR", "/work/shared")) / "corpus"
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error", "ERROR: LeakSanitizer")
WARNING = "MIME_write_output:WARNING: Limit --{} {} reached, nothing more is written"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def payload(n, seed):
    return bytes((i * 131 + seed + (i >> 8)) & 0xFF for i in range(n))


def message(*attachments, body="the body\n", nameless=None):
    """A message: a text body, optionally a nameless text part, then (name, bytes) attachments
    (application/ms-tnef for a name ending in .dat)."""
    m = EmailMessage(policy=policy.SMTP)
    m["Subject"] = "caps"
    m["From"] = "a@example.org"
    m.set_content(body)
    if nameless is not None:
        m.add_attachment(nameless, subtype="plain")
    for name, data in attachments:
        if isinstance(data, EmailMessage):
            m.add_attachment(data, filename=name)
        else:
            subtype = "ms-tnef" if name.endswith(".dat") else "octet-stream"
            m.add_attachment(data, maintype="application", subtype=subtype, filename=name)
    return bytes(m)


def uuencoded(name, data):
    out = [f"begin 644 {name}\n".encode()]
    for i in range(0, len(data), 45):
        out.append(binascii.b2a_uu(data[i:i + 45]))
    out.append(b"`\nend\n")
    return b"".join(out).decode("latin-1")


def mailbox(*messages):
    return b"".join(b"From a@example.org Thu Jan  1 00:00:00 2026\n" + m + b"\n" for m in messages)


def run(binary, work, data, args, listing=False):
    """(exit status, stdout, records, {name: bytes}) of one run into a new directory."""
    work = Path(tempfile.mkdtemp(dir=work))
    source = work / "in.eml"
    source.write_bytes(data)
    out = work / "out"
    manifest = work / "manifest.json"
    env = dict(os.environ, TMPDIR=str(work))
    argv = [binary, "-i", str(source), "-d", str(out), "--manifest", str(manifest)] + args
    if listing:
        argv.append("--list")
    proc = subprocess.run(argv, capture_output=True, timeout=120, env=env)
    stderr = proc.stderr.decode("latin-1")
    check(proc.returncode >= 0 and not any(m in stderr for m in SANITIZER_MARKERS),
          f"{args}: ended by a signal or a sanitizer: {proc.returncode} {stderr[:2000]}")
    records = ([json.loads(line) for line in manifest.read_text().splitlines()]
               if manifest.exists() else [])
    files = {p.name: p.read_bytes() for p in out.iterdir()} if out.exists() else {}
    if listing:
        check(not out.exists(), f"{args}: the listing created the output directory")
        leftover = [p.name for p in work.iterdir() if p.name.startswith("mailvex-list.")]
        check(not leftover, f"{args}: the listing left {leftover}")
    return proc.returncode, proc.stdout.decode("latin-1"), records, files


def check_case(binary, work, name, data, args, want_files, limit, cut=None, status=0):
    """One run: `want_files` {name: bytes} written, `limit` (which, value) or None reached, `cut`
    the name of the file cut at the byte cap. The listing must give the same records."""
    tag = f"{name} {args}"
    got_status, out, records, files = run(binary, work, data, args)
    check(got_status == status, f"{tag}: exit status {got_status}, want {status}")
    check(set(files) == set(want_files), f"{tag}: files {sorted(files)}, want {sorted(want_files)}")
    for fname, content in want_files.items():
        if fname in files and content is not None:
            check(files[fname] == content, f"{tag}: {fname} holds other bytes")
    limits = [r for r in records if r.get("type") == "limit"]
    file_records = [r for r in records if "type" not in r]
    # the messages are whole: a cap that stops the walk must not make them look broken
    anomalies = [r for r in records if r.get("type") == "anomaly"]
    check(not anomalies, f"{tag}: anomalies {anomalies} in a well-formed message")
    if limit is None:
        check(not limits, f"{tag}: limit records {limits} under the cap")
        check("WARNING: Limit" not in out, f"{tag}: a WARNING under the cap")
    else:
        check(len(limits) == 1 and limits[0]["limit"] == limit[0] and
              limits[0]["value"] == limit[1] and limits[0]["file"] == cut,
              f"{tag}: limit records {limits}, want {limit} of the file {cut}")
        check(out.count(WARNING.format(*limit)) == 1, f"{tag}: no single WARNING in {out!r}")
    kept = {r["file"]: r for r in file_records if not r["removed"]}
    check(set(kept) == set(files), f"{tag}: records of {sorted(kept)}, files {sorted(files)}")
    for fname, r in kept.items():
        if fname == cut:
            check(r.get("complete") is False and "max-bytes" in r.get("error", ""),
                  f"{tag}: the cut file's record {r}")
        else:
            check("complete" not in r, f"{tag}: {fname} recorded as not complete: {r}")
        if fname in files:
            check(r["size"] == len(files[fname]), f"{tag}: {fname} size {r['size']}")
    # --strict: its own status once a cap is reached, the same records
    strict_status, _, strict_records, strict_files = run(binary, work, data, args + ["--strict"])
    want_strict = 3 if limit is not None and status == 0 else status
    check(strict_status == want_strict, f"{tag} --strict: status {strict_status}")
    check(strict_records == records and strict_files == files, f"{tag} --strict: other output")
    list_status, _, listed, listed_files = run(binary, work, data, args, listing=True)
    check(listed == records, f"{tag}: the listing's records differ: {listed} vs {records}")
    check(list_status == got_status, f"{tag}: listing exit status {list_status}")
    check(not listed_files, f"{tag}: the listing wrote {sorted(listed_files)}")
    return files, records


def edge_cases(binary, work):
    a, b, c = payload(1000, 1), payload(2000, 2), payload(3000, 3)
    data = message(("a.bin", a), ("b.bin", b), ("c.bin", c))
    status, _, records, full = run(binary, work, data, [])
    check(status == 0 and len(full) == 5, f"uncapped run: {status}, {sorted(full)}")
    total = sum(len(v) for v in full.values())
    order = [r["file"] for r in records]  # the order in which the files are made
    count = len(order)
    # --max-files at the edge: files 1..N are written
    for n in (count - 1, count, count + 1, 1):
        want = {f: full[f] for f in order[:n]}
        check_case(binary, work, "files", data, ["--max-files", str(n)], want,
                   ("max-files", n) if n < count else None)
    # --max-bytes at the edge: the file under way keeps the bytes up to the total
    for cap in (total - 1, total, total + 1, total - len(c) - 1, total - len(c), 1):
        want, used, cut = {}, 0, None
        for f in order:
            if used >= cap:
                break
            keep = min(len(full[f]), cap - used)
            want[f] = full[f][:keep]
            used += keep
            if keep < len(full[f]):
                cut = f
                break
        check_case(binary, work, "bytes", data, ["--max-bytes", str(cap)], want,
                   ("max-bytes", cap) if cap < total else None, cut)


def value_cases(binary, work):
    big = payload(3 * 1024 * 1024 + 7, 4)
    data = message(("big.bin", big), body="b\n")
    _, _, records, full = run(binary, work, data, [])
    order = [r["file"] for r in records]
    check(order[-1] == "big.bin", f"values: files {order}")
    before = {f: full[f] for f in order[:-1]}
    head = sum(len(v) for v in before.values())
    table = [
        ("1K", 1024), ("1k", 1024), ("2M", 2 * 1024 * 1024), ("2m", 2 * 1024 * 1024),
        ("1G", None), ("1g", None), ("1500", 1500), ("3KB", 3 * 1024), ("0", None),
        ("word", None), ("99999999999999999999", None), ("9999999999999999999K", None),
    ]
    for text, cap in table:
        if cap is None:
            check_case(binary, work, "value", data, ["--max-bytes", text], full, None)
        else:
            want = dict(before, **{"big.bin": big[:cap - head]})
            check_case(binary, work, "value", data, ["--max-bytes", text], want,
                       ("max-bytes", cap), "big.bin")
    n = len(before)
    for text, cap in ((str(n), n), (f"{n}files", n), ("0", None), ("none", None)):
        check_case(binary, work, "value", data, ["--max-files", text], before if cap else full,
                   ("max-files", cap) if cap else None)
    # a negative value is an unknown option, as for --recursion-max
    for option in ("--max-files", "--max-bytes"):
        status, _, _, files = run(binary, work, data, [option, "-3"])
        check(status == 1 and not files, f"{option} -3: status {status}, files {sorted(files)}")


def counting_cases(binary, work):
    two = message(("a.bin", payload(500, 5)), ("b.bin", payload(600, 6)), body="x\n")
    # the header dump is a file the run writes and leaves
    files, _ = check_case(binary, work, "dump", two, ["-e", "--max-files", "1"],
                          {"_headers_": None}, ("max-files", 1))
    check(files.get("_headers_", b"").startswith(b"Subject: caps"), "the dump holds the headers")
    # the dump loses what it had not written out yet when the cap is reached elsewhere
    status, out, records, files = run(binary, work, two, ["-e", "--max-bytes", "50"])
    dump = [r for r in records if r.get("source") == "header-dump"]
    check(status == 0 and sum(len(v) for v in files.values()) == 50 and len(dump) == 1 and
          dump[0].get("complete") is False and dump[0]["size"] == len(files["_headers_"]),
          f"a dump cut: {status} {records}")
    # a file --no-nameless removes does not count
    nameless = message(("a.bin", payload(500, 5)), ("b.bin", payload(600, 6)), body="x\n",
                       nameless="nameless text\n")
    check_case(binary, work, "nameless", nameless, ["--no-nameless", "--max-files", "2"],
               {"a.bin": payload(500, 5), "b.bin": payload(600, 6)}, None)
    check_case(binary, work, "nameless", nameless,
               ["--no-nameless", "--max-bytes", "1100"],
               {"a.bin": payload(500, 5), "b.bin": payload(600, 6)}, None)
    # a mailbox piece (a message over 4 MiB goes through one) does not count
    big = mailbox(b"Subject: big\n\n" + b"line of a big message\n" * (5 * 1024 * 1024 // 22))
    _, _, records, full = run(binary, work, big, ["--mailbox"])
    check([r["source"] for r in records] == ["mailbox-piece", "generated-nameless"],
          f"a big mailbox message goes through a piece: {records}")
    kept = sum(len(v) for v in full.values())
    check_case(binary, work, "piece", big, ["--mailbox", "--max-bytes", str(kept)], full, None)
    check_case(binary, work, "piece", big, ["--mailbox", "--max-files", str(len(full))], full,
               None)


def mailbox_cases(binary, work):
    msgs = [message((f"m{i}.bin", payload(100, i)), body=f"message {i}\n") for i in range(3)]
    box = mailbox(*msgs)
    status, _, records, full = run(binary, work, box, ["--mailbox"])
    order = [r["file"] for r in records]
    count = len(order)
    check(status == 0 and count == 12, f"mailbox uncapped: {status} {order}")
    # the cap is reached in the second message, at the last file of the mailbox, or not at all
    for n in (5, count - 1, count):
        _, recs = check_case(binary, work, "mailbox", box, ["--mailbox", "--max-files", str(n)],
                             {f: full[f] for f in order[:n]},
                             ("max-files", n) if n < count else None)
        limits = [r for r in recs if r.get("type") == "limit"]
        if n == 5:
            check(limits and limits[0]["message"] == 2, f"mailbox limit record {limits}")


def follow_up_cases(binary, work):
    inner_data = payload(4000, 9)
    uu = uuencoded("inner.bin", inner_data)
    text = message(body="before\n" + uu + "after\n")
    status, _, records, full = run(binary, work, text, [])
    check("inner.bin" in full and full["inner.bin"] == inner_data, f"uuencoded: {sorted(full)}")
    text_file = next(r["file"] for r in records if r["file"].startswith("textfile") and
                     r["size"] > 4000)
    written_before = sum(len(full[r["file"]]) for r in records[:records.index(
        next(r for r in records if r["file"] == text_file))])
    # the text file is cut inside the uuencoded data: no file is decoded from it
    cap = written_before + len(full[text_file]) // 2
    want = {r["file"]: full[r["file"]] for r in records if r["file"] != "inner.bin"}
    want[text_file] = full[text_file][:cap - written_before]
    want = {f: v for f, v in want.items() if list(want).index(f) <= list(want).index(text_file)}
    check_case(binary, work, "uu cut", text, ["--max-bytes", str(cap)], want,
               ("max-bytes", cap), text_file)
    # the uudecoded file is the one past --max-files
    n = len(records) - 1
    check_case(binary, work, "uu file", text, ["--max-files", str(n)],
               {r["file"]: full[r["file"]] for r in records[:n]}, ("max-files", n))

    tnef = (CORPUS / "poi-hmef" / "quick-winmail.dat").read_bytes()
    winmail = message(("winmail.dat", tnef), body="tnef\n")
    status, _, records, full = run(binary, work, winmail, [])
    check(len(full) > 3, f"TNEF uncapped: {sorted(full)}")
    before = sum(len(full[r["file"]]) for r in records if r["file"] != "winmail.dat"
                 and records.index(r) < [x["file"] for x in records].index("winmail.dat"))
    for cut_at in (1, len(tnef) // 2, len(tnef) - 1):
        cap = before + cut_at
        want = {}
        for r in records:
            want[r["file"]] = full[r["file"]]
            if r["file"] == "winmail.dat":
                want["winmail.dat"] = tnef[:cut_at]
                break
        check_case(binary, work, "tnef cut", winmail, ["--max-bytes", str(cap)], want,
                   ("max-bytes", cap), "winmail.dat")

    inner = EmailMessage(policy=policy.SMTP)
    inner["Subject"] = "inner"
    inner.set_content("inner body\n")
    inner.add_attachment(payload(3000, 7), maintype="application", subtype="octet-stream",
                         filename="deep.bin")
    outer = message(("inner.eml", inner), body="outer\n")
    status, _, records, full = run(binary, work, outer, [])
    check("deep.bin" in full, f"embedded uncapped: {sorted(full)}")
    names = [r["file"] for r in records]
    saved = names.index("inner.eml")
    before = sum(len(full[f]) for f in names[:saved])
    for cut_at in (10, len(full["inner.eml"]) // 2):
        cap = before + cut_at
        want = {f: full[f] for f in names[:saved]}
        want["inner.eml"] = full["inner.eml"][:cut_at]
        check_case(binary, work, "embedded cut", outer, ["--max-bytes", str(cap)], want,
                   ("max-bytes", cap), "inner.eml")


def main():
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not os.access(binary, os.X_OK):
        print("skipped: MAILVEX_BIN is missing")
        return 77
    with tempfile.TemporaryDirectory(prefix="mailvex-caps-") as work:
        edge_cases(binary, work)
        value_cases(binary, work)
        counting_cases(binary, work)
        mailbox_cases(binary, work)
        if (CORPUS / "poi-hmef" / "quick-winmail.dat").exists():
            follow_up_cases(binary, work)
        else:
            print("follow-ups of cut files skipped: the shared corpus is missing")
    for f in failures:
        print("FAIL: " + f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""SIGINT, SIGTERM and SIGHUP in the middle of a run, end to end through the binary.

Each case stops the run at a moment the test holds it at, with no sleeps: the run reads its
input from a FIFO that the test feeds piece by piece and keeps open, or writes its report lines
to a pipe that the test does not read, and the signal is sent once /proc shows the run blocked
in that read or write (and the output directory shows the moment: a temporary mailbox piece
being written, a large part half written, the piece of a large mailbox message being unpacked,
every file written and the run waiting to write its last report lines; the run waiting to open
its input, before anything is unpacked).

After every stop, what is left is checked against the manifest:
- the exit status is 128 + the signal, and standard error says which signal it was;
- no temporary mailbox piece (tmp.emailNNN.mailpack) is left, and a record that says a file was
  removed is true: the file is gone;
- every file in the output directory has a record, and the last record of each describes it: a
  record without "complete" gives its size and the file holds exactly the bytes the message
  sent; the file being written when the signal came (and the header dump, open all along) says
  "complete": false with "interrupted by SIGxxx" and holds a prefix of what was sent (the dump
  keeps the headers it had taken in).

A signal that the run was started with ignored (nohup) stays ignored: the run goes on to its end.
Two signals in a row count as the first one.
"""

import fcntl
import json
import os
import platform
import random
import signal
import subprocess
import sys
import tempfile
import termios
import time
from email import policy
from email.message import EmailMessage
from pathlib import Path

WAIT_LIMIT = 120  # seconds a run may take to reach a moment before the case fails
PIECE_THRESHOLD = 4 * 1024 * 1024  # a mailbox message larger than this goes into a piece file

SYSCALLS = {"x86_64": {"read": 0, "write": 1, "openat": 257},
            "aarch64": {"read": 63, "write": 64, "openat": 56}}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def data(n, seed):
    return random.Random(seed).randbytes(n)


def message(subject, attachments, text="the text part\n"):
    """A message with a text part and the attachments, (name, bytes) each, base64 encoded."""
    m = EmailMessage(policy=policy.default)
    m["From"] = "sender@example.org"
    m["Subject"] = subject
    m.set_content(text)
    for name, body in attachments:
        m.add_attachment(body, maintype="application", subtype="octet-stream", filename=name)
    return bytes(m)


def mbox(*messages):
    out = b""
    for m in messages:
        out += b"From sender@example.org Mon Dec  1 10:00:00 2025\n" + m
        if not out.endswith(b"\n"):
            out += b"\n"
        out += b"\n"
    return out


def blocked_in(pid, call, target=None):
    """Whether the process waits in `call` ("read"/"write" on a descriptor that names `target`,
    a path or the "pipe:[...]" link text of a pipe; "openat" of anything)."""
    try:
        fields = Path(f"/proc/{pid}/syscall").read_text().split()
    except OSError:
        return False
    if len(fields) < 2 or fields[0] in ("running", "-1"):
        return False
    if int(fields[0]) != SYSCALLS[platform.machine()][call]:
        return False
    if target is None:
        return True
    try:
        return os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") == target
    except OSError:
        return False


def drained(fd):
    """Whether the run has read everything written to the pipe or FIFO `fd` so far."""
    unread = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, unread)
    return int.from_bytes(unread, sys.byteorder) == 0


def pending(pid, signum):
    """Whether `signum` waits to be delivered to the process."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    masks = [int(line.split()[1], 16) for line in status.splitlines()
             if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(m & (1 << (signum - 1)) for m in masks)


def wait_until(proc, condition, what):
    """Polls until `condition` holds; fails the case when the run ends first or takes too long."""
    deadline = time.monotonic() + WAIT_LIMIT
    while not condition():
        if proc.poll() is not None:
            check(False, f"{what}: the run ended (status {proc.returncode}) before that moment")
            return False
        if time.monotonic() > deadline:
            check(False, f"{what}: not reached in {WAIT_LIMIT} s")
            return False
        time.sleep(0.005)
    return True


def records(manifest):
    try:
        every = [json.loads(line) for line in manifest.read_text().splitlines()]
        return [r for r in every if "type" not in r]  # file records only, no limits or anomalies
    except (OSError, ValueError) as e:
        check(False, f"{manifest}: unreadable manifest ({e})")
        return []


def check_left(case, out, manifest, sent, signum, cut):
    """What is left in `out` against the manifest. `sent`: file name -> the bytes the message
    sent for it; `cut`: the names whose last record must say they were interrupted."""
    recs = records(manifest)
    last = {}
    for r in recs:
        last[r["file"]] = r
    present = {p.name for p in out.iterdir()}
    interrupted_text = f"interrupted by {signal.Signals(signum).name}"
    check(not any(n.startswith("tmp.email") for n in present),
          f"{case}: a temporary mailbox piece is left: {sorted(present)}")
    for name in sorted(present):
        r = last.get(name)
        if not check(r is not None, f"{case}: {name} is in the output directory but not listed"):
            continue
        check(not r["removed"], f"{case}: {name} is there, its last record says removed")
        body = (out / name).read_bytes()
        want = sent.get(name)
        if "complete" not in r:
            check(r["size"] == len(body), f"{case}: {name}: size {r['size']} listed, {len(body)} there")
            if want is not None:
                check(body == want, f"{case}: {name} is listed complete but differs from what was sent")
        else:
            check(r["complete"] is False and r.get("error") == interrupted_text,
                  f"{case}: {name}: incomplete record with the wrong error: {r}")
            if want is not None:
                check(want.startswith(body), f"{case}: {name}: not a prefix of what was sent")
    for name, r in last.items():
        if r["removed"]:
            check(name not in present, f"{case}: {name} is listed as removed but is still there")
    for name in cut:
        r = last.get(name)
        if check(r is not None, f"{case}: the interrupted file {name} has no record"):
            check(r.get("complete") is False and r.get("error") == interrupted_text,
                  f"{case}: the last record of the interrupted file {name}: {r}")
    return recs, last


def finish(case, proc, signum, writer=None):
    """Waits for the stopped run (closing the test's end of the FIFO afterwards) and checks its
    status and its line on standard error."""
    try:
        _, err = proc.communicate(timeout=WAIT_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        check(False, f"{case}: the run did not end after the signal")
    if writer is not None:
        os.close(writer)
    check(proc.returncode == 128 + signum,
          f"{case}: exit status {proc.returncode}, want {128 + signum}; stderr: {err[-500:]!r}")
    name = signal.Signals(signum).name
    check(f"mailvex: Interrupted by {name}\n".encode() in err,
          f"{case}: no 'Interrupted by {name}' on standard error: {err[-500:]!r}")


def start(args, stdout=subprocess.DEVNULL, **kwargs):
    return subprocess.Popen([os.environ["MAILVEX_BIN"], *args], stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=subprocess.PIPE, **kwargs)


def open_fifo_writer(fifo, proc):
    """The test's end of the FIFO the run opens for reading (the open waits for both ends)."""
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            if proc.poll() is not None:
                return None
            time.sleep(0.005)


def feed(fd, chunk):
    """Writes all of `chunk` to the FIFO, waiting while the run has not read enough of it."""
    view = memoryview(chunk)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            time.sleep(0.001)


# ---- the moments ----


def piece_being_written(work, signums, extra_signals=()):
    """A mailbox through a FIFO: its first message is unpacked, the second (over the in-memory
    limit) is on its way into its piece file when the signal comes."""
    signum = signums[0]
    case = f"piece being written, {'+'.join(signal.Signals(s).name for s in signums)}"
    a_txt = b"first message's attachment\n" * 40
    first = message("first", [("a.txt", a_txt)])
    big = data(PIECE_THRESHOLD + 512 * 1024, 1)
    second = message("second", [("big.bin", big)])
    mailbox = mbox(first, second)
    cut_at = len(mbox(first)) + PIECE_THRESHOLD + 256 * 1024  # inside the second message

    out, manifest, fifo = work / "out", work / "m.jsonl", work / "in.fifo"
    os.mkfifo(fifo)
    proc = start(["--mailbox", "-i", str(fifo), "-d", str(out), "--manifest", str(manifest)])
    writer = open_fifo_writer(fifo, proc)
    if writer is None:
        check(False, f"{case}: the run ended before opening its input")
        finish(case, proc, signum)
        return
    feed(writer, mailbox[:cut_at])
    piece = out / "tmp.email002.mailpack"
    if wait_until(proc, lambda: piece.exists() and drained(writer)
                  and blocked_in(proc.pid, "read", str(fifo)),
                  f"{case}: run waiting on the FIFO with its piece file"):
        for s in signums:
            if proc.poll() is not None:
                break  # gone after the first one
            os.kill(proc.pid, s)
            # the kernel hands pending signals over lowest number first: the next one goes
            # only once this one has reached the run
            while pending(proc.pid, s) and proc.poll() is None:
                time.sleep(0.001)
    finish(case, proc, signum, writer)
    recs, last = check_left(case, out, manifest, {"a.txt": a_txt}, signum, cut=[])
    check("a.txt" in last and "complete" not in last["a.txt"],
          f"{case}: the first message's attachment is not listed complete: {last.get('a.txt')}")
    pieces = [r for r in recs if r["source"] == "mailbox-piece"]
    check(len(pieces) == 1 and pieces[0]["file"] == piece.name and pieces[0]["removed"]
          and pieces[0].get("complete") is False
          and pieces[0].get("error") == f"interrupted by {signal.Signals(signum).name}",
          f"{case}: the piece's record: {pieces}")
    check(not any(r["file"] == "big.bin" for r in recs), f"{case}: the cut piece was unpacked")


def large_part_being_written(work, signum, dump):
    """One message through a FIFO, stopped in the middle of the body of a large part."""
    case = f"large part being written, {signal.Signals(signum).name}{', header dump' if dump else ''}"
    big = data(3 * 1024 * 1024, 2)
    small = b"a small attachment before the large one\n" * 20
    msg = message("large part", [("small.txt", small), ("big.bin", big)])
    cut_at = msg.index(b'filename="big.bin"') + len(msg) // 3

    out, manifest, fifo = work / "out", work / "m.jsonl", work / "in.fifo"
    os.mkfifo(fifo)
    args = ["-i", str(fifo), "-d", str(out), "--manifest", str(manifest)]
    if dump:
        args += ["-e", "headers.txt"]
    proc = start(args)
    writer = open_fifo_writer(fifo, proc)
    if writer is None:
        check(False, f"{case}: the run ended before opening its input")
        finish(case, proc, signum)
        return
    feed(writer, msg[:cut_at])
    target = out / "big.bin"
    if wait_until(proc, lambda: target.exists() and target.stat().st_size > 0
                  and drained(writer) and blocked_in(proc.pid, "read", str(fifo)),
                  f"{case}: run waiting on the FIFO with big.bin begun"):
        os.kill(proc.pid, signum)
    finish(case, proc, signum, writer)
    cut = ["big.bin"] + (["headers.txt"] if dump else [])
    _, last = check_left(case, out, manifest, {"small.txt": small, "big.bin": big}, signum, cut)
    check("small.txt" in last and "complete" not in last["small.txt"],
          f"{case}: the part before is not listed complete: {last.get('small.txt')}")
    check(target.exists() and 0 < target.stat().st_size < len(big),
          f"{case}: big.bin should stay, cut short")
    if dump:
        # the dump was open all along: what it held when the signal came is written out
        check(b"Subject: large part" in (out / "headers.txt").read_bytes(),
              f"{case}: the header dump lost the headers read before the signal")


def piece_being_unpacked(work, signum):
    """A mailbox file whose one message is larger than the in-memory limit: the signal comes
    while the run unpacks that message from its piece file, waiting to write its report lines to
    a pipe that the test does not read yet."""
    case = f"piece being unpacked, {signal.Signals(signum).name}"
    filler = data(PIECE_THRESHOLD + 64 * 1024, 3)
    tiny = [(f"t{i:04d}.txt", f"tiny attachment {i}\n".encode()) for i in range(3000)]
    mailbox = mbox(message("many parts", [("filler.bin", filler)] + tiny))
    sent = dict(tiny, **{"filler.bin": filler})

    out, manifest, source = work / "out", work / "m.jsonl", work / "box.mbox"
    source.write_bytes(mailbox)
    read_end, write_end = os.pipe()
    proc = start(["-v", "--mailbox", "-i", str(source), "-d", str(out), "--manifest",
                  str(manifest)], stdout=write_end)
    os.close(write_end)
    pipe = os.readlink(f"/proc/self/fd/{read_end}")
    piece_listed = lambda: any(r["source"] == "mailbox-piece" for r in records(manifest))
    if wait_until(proc, lambda: blocked_in(proc.pid, "write", pipe) and piece_listed(),
                  f"{case}: run unpacking its piece, waiting on its report pipe"):
        os.kill(proc.pid, signum)
    with os.fdopen(read_end, "rb") as reports:
        reports.read()
    finish(case, proc, signum)
    recs, last = check_left(case, out, manifest, sent, signum, cut=[])
    pieces = [r for r in recs if r["source"] == "mailbox-piece"]
    check(len(pieces) == 1 and pieces[0]["removed"] and "complete" not in pieces[0],
          f"{case}: the piece's records: {pieces}")
    check(len(last) < len(sent), f"{case}: the run wrote every part, the signal came too late")


def after_last_file(work, signum):
    """A message whose report lines overflow a one-page pipe that the test does not read: the
    first page goes out during the run, the rest when the run ends, which waits there with every
    file written and listed. The signal then changes no file."""
    case = f"after the last file, {signal.Signals(signum).name}"
    parts = [(f"part{i:03d}.txt", f"part {i}\n".encode()) for i in range(200)]
    msg = message("reports", parts)
    out, manifest, source = work / "out", work / "m.jsonl", work / "one.eml"
    source.write_bytes(msg)
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = start(["-v", "-i", str(source), "-d", str(out), "--manifest", str(manifest)],
                 stdout=write_end)
    os.close(write_end)
    pipe = os.readlink(f"/proc/self/fd/{read_end}")
    every_part = lambda: {n for n, _ in parts} <= {r["file"] for r in records(manifest)}
    if wait_until(proc, lambda: blocked_in(proc.pid, "write", pipe) and every_part(),
                  f"{case}: run waiting on its report pipe with every part listed"):
        os.kill(proc.pid, signum)
    with os.fdopen(read_end, "rb") as reports:
        reports.read()
    finish(case, proc, signum)
    recs, _ = check_left(case, out, manifest, dict(parts), signum, cut=[])
    check(not any("complete" in r for r in recs), f"{case}: a record says incomplete: {recs}")


def input_not_open_yet(work, signum):
    """The input is a FIFO that nobody has opened for writing: the run waits to open it, before
    anything is unpacked."""
    case = f"input not open yet, {signal.Signals(signum).name}"
    out, manifest, fifo = work / "out", work / "m.jsonl", work / "in.fifo"
    os.mkfifo(fifo)
    proc = start(["-i", str(fifo), "-d", str(out), "--manifest", str(manifest)])
    if wait_until(proc, lambda: blocked_in(proc.pid, "openat"), f"{case}: run opening its input"):
        os.kill(proc.pid, signum)
    finish(case, proc, signum)
    check(list(out.iterdir()) == [] and records(manifest) == [],
          f"{case}: something was written: {list(out.iterdir())}, {records(manifest)}")


def hangup_ignored(work):
    """A run started with SIGHUP ignored (as nohup does) keeps it ignored and ends normally."""
    case = "SIGHUP ignored at start"
    body = data(200 * 1024, 4)
    msg = message("nohup", [("body.bin", body)])
    out, manifest, fifo = work / "out", work / "m.jsonl", work / "in.fifo"
    os.mkfifo(fifo)
    proc = start(["-i", str(fifo), "-d", str(out), "--manifest", str(manifest)],
                 preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    writer = open_fifo_writer(fifo, proc)
    if writer is None:
        check(False, f"{case}: the run ended before opening its input")
        return
    half = len(msg) // 2
    feed(writer, msg[:half])
    if wait_until(proc, lambda: drained(writer) and blocked_in(proc.pid, "read", str(fifo)),
                  f"{case}: run waiting"):
        os.kill(proc.pid, signal.SIGHUP)
    feed(writer, msg[half:])
    os.close(writer)
    _, err = proc.communicate(timeout=WAIT_LIMIT)
    check(proc.returncode == 0, f"{case}: exit status {proc.returncode}; stderr: {err[-500:]!r}")
    last = {r["file"]: r for r in records(manifest)}
    check("body.bin" in last and "complete" not in last["body.bin"]
          and (out / "body.bin").read_bytes() == body, f"{case}: body.bin: {last.get('body.bin')}")


def main():
    if not os.environ.get("MAILVEX_BIN"):
        skip("MAILVEX_BIN is not set")
    if platform.machine() not in SYSCALLS or not Path("/proc/self/syscall").exists():
        skip("needs /proc/PID/syscall on x86_64 or aarch64 to see where the run waits")
    cases = [
        lambda w: piece_being_written(w, [signal.SIGTERM]),
        lambda w: piece_being_written(w, [signal.SIGINT]),
        lambda w: piece_being_written(w, [signal.SIGHUP]),
        lambda w: piece_being_written(w, [signal.SIGTERM, signal.SIGINT]),
        lambda w: large_part_being_written(w, signal.SIGTERM, dump=False),
        lambda w: large_part_being_written(w, signal.SIGINT, dump=True),
        lambda w: large_part_being_written(w, signal.SIGHUP, dump=False),
        lambda w: piece_being_unpacked(w, signal.SIGTERM),
        lambda w: piece_being_unpacked(w, signal.SIGINT),
        lambda w: after_last_file(w, signal.SIGTERM),
        lambda w: input_not_open_yet(w, signal.SIGHUP),
        hangup_ignored,
    ]
    for run_case in cases:
        with tempfile.TemporaryDirectory() as tmp:
            cwd = os.getcwd()
            os.chdir(tmp)  # the header dump is named relative to the output directory
            try:
                run_case(Path(tmp))
            finally:
                os.chdir(cwd)
    for f in failures:
        print(f"FAIL: {f}")
    print(f"{len(cases)} cases, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The system log, end to end through the binary.

Inside a private user and mount namespace (`unshare -rm`) this script, run again as its own
helper, mounts a tmpfs on /dev, listens on a datagram socket at /dev/log there, and runs
mailvex with --syslog: each report line and diagnostic arrives as one datagram at facility mail,
level info, tagged with the program's name and the id of the process that was started
(`mailvex[PID]: `), so that the lines of concurrent runs can be told apart. Two runs one after the
other carry their own ids. Exit 77 when no such namespace can be had.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

RUN_TIMEOUT = 120
SKIP = 77

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def helper(binary, message, work):
    """In the namespace: runs mailvex twice with --syslog and prints, as JSON, each run's pid,
    status and the datagrams it sent."""
    devnull = os.open("/dev/null", os.O_RDWR)  # /dev is replaced below
    if subprocess.run(["mount", "-t", "tmpfs", "mailvex-test", "/dev"]).returncode != 0:
        sys.exit(SKIP)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/dev/log")
    sock.setblocking(False)
    runs = []
    for n in range(2):
        child = subprocess.Popen([binary, "--syslog", "-v", "-i", message, "-d", f"out{n}"],
                                 cwd=work, stdin=devnull, stdout=devnull, stderr=devnull)
        status = child.wait(timeout=RUN_TIMEOUT)
        datagrams = []
        while True:
            try:
                datagrams.append(sock.recv(65536).decode("latin-1"))
            except BlockingIOError:
                break
        runs.append({"pid": child.pid, "status": status, "datagrams": datagrams})
    print(json.dumps(runs))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--helper":
        helper(*sys.argv[2:])
        return
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not Path(binary).is_file():
        print("SKIP: MAILVEX_BIN is not a built binary")
        sys.exit(SKIP)
    source = Path(os.environ.get("MAILVEX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
    message = source / "examples" / "holiday-plans.eml"
    with tempfile.TemporaryDirectory() as tmp:
        try:
            r = subprocess.run(["unshare", "-rm", sys.executable, __file__, "--helper",
                                os.path.abspath(binary), str(message), tmp],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        except FileNotFoundError:
            r = None
        if r is None or r.returncode != 0:
            if r is None or r.returncode == SKIP or b"unshare" in r.stderr:
                print("SKIP: needs a private user and mount namespace (unshare -rm)")
                sys.exit(SKIP)
            print(f"FAIL: helper ended with {r.returncode}: {r.stderr.decode('latin-1')}")
            sys.exit(1)
        runs = json.loads(r.stdout)
        want_reports = ["Decoding filename=textfile0", "Decoding filename=textfile1",
                        "Decoding filename=itinerary.txt"]
        for n, run in enumerate(runs):
            check(run["status"] == 0, f"run {n}: status {run['status']}")
            tag = f"mailvex[{run['pid']}]: "
            got = []
            for datagram in run["datagrams"]:
                check(datagram.startswith("<22>") and tag in datagram,
                      f"run {n}: datagram {datagram!r} lacks <22> or {tag!r}")
                got.append(datagram.split(tag, 1)[-1])
            check(got == want_reports, f"run {n}: lines {got}")
        check(len(runs) == 2 and runs[0]["pid"] != runs[1]["pid"], f"pids of the runs: {runs}")
    for f in failures:
        print(f"FAIL: {f}")
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()

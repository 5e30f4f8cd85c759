#!/usr/bin/env python3
"""Runs mailvex over every message and mailbox of the shared corpus.

Each run must end by itself within the time limit, not by a signal, and without a sanitizer
report. For every base64 part that Python's email package decodes, a file holding exactly those
bytes must be in the output directory (matched by content, since names may differ). Parts that
are known to come out differently, and why, are listed in EXPECTED_DIFFERENCES.
"""
import email
import email.policy
import os
import re
import subprocess
import sys
import tempfile

TIMEOUT_SECONDS = 20
TNEF_SIGNATURE = b"\x78\x9f\x3e\x22"
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error", "ERROR: LeakSanitizer")
NOT_MAIL = {"MANIFEST.tsv", "NOTICE", "README.md"}

# (corpus path, index of the base64 part among the message's base64 parts) -> reason. A last
# group without its padding is decoded as Python decodes it, so parts that end in one (such as
# mime-tools/testmsgs/frag.msg, an image cut off) must match like any other.
EXPECTED_DIFFERENCES = {
    ("mime-tools/testin/twopart.msg", 0):
        "the Content-Transfer-Encoding value is 'base64 ' with a trailing blank, which Python "
        "does not take for base64 and hands back undecoded; the decoded image (30631 bytes, as "
        "coreutils base64 -d gives) is written",
    ("mime-tools/testmsgs/double-content-transfer-encoding.msg", 0):
        "two Content-Transfer-Encoding headers: the last one (quoted-printable) wins here, the "
        "first one (base64) in Python",
    ("spamassassin/nice/mime4", 0):
        "plain text follows the base64 data in the same part after two empty lines; the data "
        "ends at the empty lines, Python decodes the text as base64 too",
    ("mimekit/mbox/content-length.mbox.txt", 7):
        "a mailbox cut by Content-Length: the next \"From \" line follows the base64 data "
        "without an empty line, so the next message runs on as base64 data for both decoders, "
        "which stop at different places",
}


def classify(path, data):
    """'tnef', 'mailbox' or 'message', as the corpus README defines them."""
    name = os.path.basename(path)
    if name.endswith(".tnef") or data.startswith(TNEF_SIGNATURE):
        return "tnef"
    if data.startswith(b"From "):
        if "mbox" in name:
            return "mailbox"
        if len(split_mailbox(data)) >= 2:
            return "mailbox"
    return "message"


def split_mailbox(data):
    """Messages of a mailbox: a "From " line separates them at the start or after an empty line."""
    messages = []
    current = None
    previous_empty = True
    for line in data.splitlines(keepends=True):
        if previous_empty and line[:5] == b"From ":
            if current is not None:
                messages.append(b"".join(current))
            current = []
        elif current is not None:
            current.append(line)
        else:
            current = [line]
        previous_empty = line[:1] in (b"\n", b"\r")
    if current is not None:
        messages.append(b"".join(current))
    return messages


def base64_payloads(message_bytes):
    """Decoded bytes of every non-multipart base64 part, in walk order."""
    msg = email.message_from_bytes(message_bytes, policy=email.policy.compat32)
    out = []
    for part in msg.walk():
        if part.is_multipart():
            continue
        if str(part.get("Content-Transfer-Encoding", "")).strip().lower() != "base64":
            continue
        payload = part.get_payload(decode=True)
        if isinstance(payload, bytes):
            out.append(payload)
    return out


def output_contents(directory):
    contents = set()
    for root, _dirs, files in os.walk(directory):
        for f in files:
            p = os.path.join(root, f)
            if os.path.islink(p):
                continue
            with open(p, "rb") as fh:
                contents.add(fh.read())
    return contents


def main():
    binary = os.environ.get("MAILVEX_BIN")
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    if not binary or not shared or not os.path.isdir(os.path.join(shared, "corpus")):
        print("skipped: MAILVEX_BIN or the shared corpus is missing")
        return 77
    corpus = os.path.join(shared, "corpus")

    inputs = []
    for root, _dirs, files in os.walk(corpus):
        for f in sorted(files):
            if f in NOT_MAIL:
                continue
            inputs.append(os.path.join(root, f))
    inputs.sort()

    failures = []
    counts = {"message": 0, "mailbox": 0, "tnef": 0}
    parts_checked = parts_matched = parts_excused = 0

    for path in inputs:
        rel = os.path.relpath(path, corpus)
        with open(path, "rb") as fh:
            data = fh.read()
        kind = classify(path, data)
        counts[kind] += 1
        if kind == "tnef":
            continue

        with tempfile.TemporaryDirectory(prefix="mailvex-corpus-") as scratch:
            out = os.path.join(scratch, "out")
            os.mkdir(out)
            args = [binary, "-i", path, "-d", out]
            if kind == "mailbox":
                args.append("--mailbox")
            try:
                run = subprocess.run(args, capture_output=True, timeout=TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                failures.append(f"{rel}: no end within {TIMEOUT_SECONDS} s")
                continue
            if run.returncode < 0:
                failures.append(f"{rel}: ended by signal {-run.returncode}")
                continue
            text = run.stderr.decode("latin-1") + run.stdout.decode("latin-1")
            marker = next((m for m in SANITIZER_MARKERS if m in text), None)
            if marker:
                failures.append(f"{rel}: sanitizer report ({marker})\n{text[:3000]}")
                continue

            got = output_contents(out)
            pieces = split_mailbox(data) if kind == "mailbox" else [data]
            index = 0
            for piece in pieces:
                for payload in base64_payloads(piece):
                    key = (rel, index)
                    index += 1
                    parts_checked += 1
                    if payload in got:
                        parts_matched += 1
                    elif key in EXPECTED_DIFFERENCES:
                        parts_excused += 1
                    else:
                        failures.append(
                            f"{rel}: base64 part {key[1]} ({len(payload)} bytes) not among the "
                            f"{len(got)} files written")

    print(f"inputs: {counts['message']} messages, {counts['mailbox']} mailboxes, "
          f"{counts['tnef']} TNEF streams skipped")
    print(f"base64 parts: {parts_checked} checked, {parts_matched} matched, "
          f"{parts_excused} known differences")
    for (rel, idx), reason in sorted(EXPECTED_DIFFERENCES.items()):
        print(f"  known difference {rel} part {idx}: {reason}")
    if failures:
        print(f"{len(failures)} failures:")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

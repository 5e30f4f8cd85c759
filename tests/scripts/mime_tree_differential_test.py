#!/usr/bin/env python3
"""Random well-formed MIME messages (mime_tree.py, seeds 0 to SEEDS - 1) checked against Python's
email package: every leaf Python decodes must be a file mailvex writes, byte for byte, and the
run must exit 0. bench/mime_differential.py runs the same check over any seed range. A pending
entry that explains no difference over the seeds fails the test (it is to be removed).

Exit 77 when the binary is missing.
"""
import concurrent.futures
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402
import mime_tree  # noqa: E402

SEEDS = 300

# Differences that stay after every planned change: none. The generator writes only what both
# readers take the same way (no NUL in text parts, no CR right before a line end of raw data),
# so any leaf not excused below is a fault.

# Changes not made yet; each list is emptied once its change is in.
# The line end before a boundary line belongs to the boundary: leaves in these encodings keep it.
PENDING_LINE_END = []
# The CR line-end mode is decided per message by its first line: a lone CR or an LF CR pair in a
# body switches every later line of the run to CR mode now, so the leaves from the one holding
# it on (all leaves of embedded messages, when it is in one) are not checked.
PENDING_CR_MODE = []
# A message part is saved byte for byte: NUL bytes of raw parts inside embedded messages become
# spaces now, so such leaves are not checked.
PENDING_MESSAGE_BYTES = []
# A base64 body that simply ends at the end of the input is a success: such runs exit 242 now.
PENDING_BASE64_END_EXIT = []

PENDING = {"line-end": PENDING_LINE_END, "cr-mode": PENDING_CR_MODE,
           "message-bytes": PENDING_MESSAGE_BYTES, "base64-end-exit": PENDING_BASE64_END_EXIT}


def main():
    binary = mail_oracle.skip_unless_binary()
    if not binary:
        print("skipped: MAILVEX_BIN is missing")
        return 77

    def one(seed):
        return mime_tree.check(binary, mime_tree.generate(seed), PENDING)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(one, range(SEEDS)))
    failures = [f for fs, _c in results for f in fs]
    total = {k: sum(c[k] for _f, c in results) for k in ("leaves", "matched", "pending")}
    used = set().union(*(c["used"] for _f, c in results))
    for kind, entries in PENDING.items():
        for entry in entries:
            if (kind, entry) not in used:
                failures.append(f"pending {kind} entry {entry!r} explains no difference: "
                                "remove it")
    print(f"{SEEDS} messages; leaves: {total['leaves']} checked, {total['matched']} matched, "
          f"{total['pending']} excused by a pending change")
    if failures:
        print(f"{len(failures)} failures (reproduce one: python3 tests/scripts/mime_tree.py SEED "
              "> m.eml && mailvex -i m.eml -d out):")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

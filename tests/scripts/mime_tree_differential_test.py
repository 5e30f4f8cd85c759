#!/usr/bin/env python3
"""Random well-formed MIME messages (mime_tree.py, seeds 0 to SEEDS - 1) checked against Python's
email package: every leaf Python decodes must be a file mailvex writes, byte for byte, and the
run must exit 0. bench/mime_differential.py runs the same check over any seed range.

Exit 77 when the binary is missing.
"""
import concurrent.futures
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402
import mime_tree  # noqa: E402

SEEDS = 300

# No difference is expected: the generator writes only what both readers take the same way (no
# NUL in text parts, no CR right before a line end of raw data), so every leaf that no file holds
# is a fault.


def main():
    binary = mail_oracle.skip_unless_binary()
    if not binary:
        print("skipped: MAILVEX_BIN is missing")
        return 77

    def one(seed):
        return mime_tree.check(binary, mime_tree.generate(seed))

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(one, range(SEEDS)))
    failures = [f for fs, _c in results for f in fs]
    total = {k: sum(c[k] for _f, c in results) for k in ("leaves", "matched")}
    print(f"{SEEDS} messages; leaves: {total['leaves']} checked, {total['matched']} matched")
    if failures:
        print(f"{len(failures)} failures (reproduce one: python3 tests/scripts/mime_tree.py SEED "
              "> m.eml && mailvex -i m.eml -d out):")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

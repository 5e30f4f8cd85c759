#!/usr/bin/env python3
"""Runs the random MIME tree check (tests/scripts/mime_tree.py) over many seeds and prints every
failing seed with the commands that reproduce it.

    bench/mime_differential.py [--bin build/mailvex] [--first 0] [--count 10000] [--jobs N]

The exit status is 1 when a seed fails.
"""
import argparse
import concurrent.futures
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "tests", "scripts")
sys.path.insert(0, SCRIPTS)
import mime_tree  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "mailvex"))
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    seeds = range(args.first, args.first + args.count)

    def one(seed):
        message = mime_tree.generate(seed)
        failures, counts = mime_tree.check(binary, message)
        return seed, message, failures, counts

    start = time.monotonic()
    failed = 0
    totals = {"leaves": 0, "matched": 0}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for seed, message, failures, counts in pool.map(one, seeds):
            for key in totals:
                totals[key] += counts[key]
            if not failures:
                continue
            failed += 1
            features = ", ".join(sorted(message.features())) or "none"
            lines = "CR LF" if message.eol == b"\r\n" else "LF"
            print(f"seed {seed} fails ({len(message.data)} bytes, {lines} lines, "
                  f"in text: {features}):")
            for f in failures:
                print(f"  {f}")
            print(f"  reproduce: python3 {os.path.relpath(os.path.join(SCRIPTS, 'mime_tree.py'))} "
                  f"{seed} > seed{seed}.eml && mkdir -p out{seed} && "
                  f"{os.path.relpath(binary)} -i seed{seed}.eml -d out{seed}")
    seconds = time.monotonic() - start
    print(f"{len(seeds)} seeds in {seconds:.1f} s: {failed} failing; leaves: {totals['leaves']} "
          f"checked, {totals['matched']} matched")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

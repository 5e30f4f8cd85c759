#!/usr/bin/env python3
"""Fails on mutable state with static storage in the program's own code.

Run-wide state belongs to objects handed down by reference, so every object file compiled from
src/ (the list comes from the build's compile_commands.json, next to MAILVEX_BIN) must hold no
object in a writable section: no global or namespace-scope variable, no class-static member, no
function-local static, no thread_local. The section decides, not the declaration, so constexpr
tables (.rodata, .data.rel.ro) pass and `const T x = f();` does not: it is written at start-up and
lands in .bss. Prefer constexpr or constinit for such tables; the ones that cannot be (a CPU probe)
are listed in STARTUP_CONSTANTS. The exceptions are the process's log sink in src/base/log.cpp,
which may hold exactly one writable object, and the signal record in src/base/interruption.cpp:
a signal handler can reach nothing handed down by reference, so the one object it writes (a
volatile std::sig_atomic_t, named in SIGNAL_RECORD) is static; it may be the only writable
object there. Exit 77 when objdump or the binary is missing.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

SINK_SOURCE = "src/base/log.cpp"
# The signal handler's record of a stop request: source -> the one object it may hold.
SIGNAL_RECORD = ("src/base/interruption.cpp", "mailvex::base::detail::interruption_signal")
# Immutable after dynamic initialisation: last name component -> why it cannot be constexpr.
STARTUP_CONSTANTS = {
    "avx2": "CPU probe: whether the processor has AVX2, asked at start-up",
    "qp_avx512": "CPU probe: whether the processor has the AVX-512 set used, asked at start-up",
}
WRITABLE = re.compile(r"\.(data|bss|tdata|tbss)(\.|$)(?!rel\.ro)")
# Compiler, sanitizer and coverage bookkeeping (clang names its sanitizer records __unnamed_N);
# a guard variable goes with the object it guards, which is listed on its own.
TOOLCHAIN = re.compile(r"DW\.ref\.|guard variable for |(std|__gnu_cxx|__cxxabiv1)::"
                       r"|__+(asan|odr_asan|ubsan|sancov|gcov|llvm|prof[cd]|unnamed_\d)")
SYMBOL = re.compile(r"^[0-9a-f]+ (.{7}) (\S+)\t([0-9a-f]+) (?:\.hidden )?(.+)$")


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


binary, objdump = os.environ.get("MAILVEX_BIN"), shutil.which("objdump")
if not binary or not Path(binary).is_file() or not objdump:
    skip("needs objdump and MAILVEX_BIN set to the built binary")
root = Path(os.environ.get("MAILVEX_SOURCE_DIR") or Path(__file__).resolve().parents[2]).resolve()
commands = Path(binary).resolve().parent / "compile_commands.json"
if not commands.is_file():
    sys.exit(f"FAIL: {commands} is missing (CMAKE_EXPORT_COMPILE_COMMANDS)")

found, problems = [], []
for entry in json.loads(commands.read_text()):
    source = Path(entry["file"]).resolve()
    if not source.is_relative_to(root / "src"):
        continue  # tests, fuzz targets
    args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    obj = Path(entry["directory"]) / args[args.index("-o") + 1]
    listing = subprocess.run([objdump, "-t", "-C", str(obj)], capture_output=True, text=True, check=True)
    for match in filter(None, map(SYMBOL.match, listing.stdout.splitlines())):
        flags, section, size, name = match.groups()
        if flags[5] == "d" or flags[6] == "F" or not WRITABLE.match(section) or TOOLCHAIN.match(name):
            continue  # section, file and function symbols; read-only data; toolchain data
        found.append((str(source.relative_to(root)), name, section, int(size, 16)))

used = set()
for source, name, section, size in found:
    last = re.sub(r"\(.*?\)", "()", name).split("::")[-1]
    if last in STARTUP_CONSTANTS:
        used.add(last)
    elif (source, name) == SIGNAL_RECORD and sum(f[0] == source for f in found) == 1:
        pass
    elif not (source == SINK_SOURCE and sum(f[0] == SINK_SOURCE for f in found) == 1):
        problems.append(f"{source}: {name} ({section}, {size} bytes)")
if not any((f[0], f[1]) == SIGNAL_RECORD for f in found):
    problems.append(f"no signal record {SIGNAL_RECORD[1]} found in {SIGNAL_RECORD[0]}")
if not any(f[0] == SINK_SOURCE for f in found):
    problems.append(f"no log sink found in {SINK_SOURCE}: are the objects still scanned?")
for name in sorted(STARTUP_CONSTANTS.keys() - used):
    print(f"NOTE: STARTUP_CONSTANTS lists {name}, which no object holds here (gone, or not built here)")
for problem in problems:
    print(f"FAIL: {problem}")
print(f"{len(found)} writable objects in {len(set(f[0] for f in found))} sources, {len(problems)} problems")
sys.exit(1 if problems else 0)

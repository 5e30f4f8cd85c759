"""What the differential and round-trip tests share: running mailvex, the multiset of what it
wrote, the leaves Python's email package decodes, and the description of a part that is missing.

Not a test itself (its name does not end in _test.py); the tests import it from their folder.
"""
import collections
import email
import email.policy
import hashlib
import os
import subprocess
import tempfile

TIMEOUT_SECONDS = 20
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error", "ERROR: LeakSanitizer")
# Transfer encodings whose decoding Python's get_payload(decode=True) does; an absent header
# means 7bit.
DECODED_ENCODINGS = {"", "base64", "quoted-printable", "7bit", "8bit", "binary"}
LINE_ENDS = (b"\r\n", b"\n", b"\r")


def skip_unless_binary():
    """The mailvex binary from the environment, or None when the test cannot run."""
    binary = os.environ.get("MAILVEX_BIN")
    if not binary or not os.access(binary, os.X_OK):
        return None
    return binary


def digest(data):
    return hashlib.sha256(data).hexdigest()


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


class Leaf:
    """One non-multipart part as Python decodes it."""

    def __init__(self, index, path, ctype, encoding, payload):
        self.index = index  # walk order among the decoded leaves of the input
        self.path = path  # e.g. "1.2" (child numbers from the top, as in IMAP part numbers)
        self.ctype = ctype
        self.encoding = encoding
        self.payload = payload

    def describe(self):
        return (f"leaf {self.index} (part {self.path or 'top'}, {self.ctype}, "
                f"{self.encoding or '7bit (none given)'}, {len(self.payload)} bytes)")


def python_leaves(message_bytes, policy=email.policy.compat32, start=0):
    """Every leaf whose transfer encoding Python decodes, in walk order, with decode=True bytes."""
    msg = email.message_from_bytes(message_bytes, policy=policy)
    leaves = []

    def walk(part, path):
        if part.get_content_type() == "message/delivery-status":
            # Python reads its body as header blocks, which are no parts of their own; the whole
            # body is one leaf for mailvex, which the tests do not compare.
            return
        if part.is_multipart():
            for number, child in enumerate(part.get_payload(), 1):
                walk(child, f"{path}.{number}" if path else str(number))
            return
        encoding = str(part.get("Content-Transfer-Encoding", "")).strip().lower()
        if encoding not in DECODED_ENCODINGS:
            return
        payload = part.get_payload(decode=True)
        if isinstance(payload, bytes):
            leaves.append(
                Leaf(start + len(leaves), path, part.get_content_type(), encoding, payload))

    walk(msg, "")
    return leaves


def output_files(directory):
    """Contents of every regular file written under directory: {sha256: [relative path, ...]}."""
    found = collections.defaultdict(list)
    contents = {}
    for root, _dirs, files in os.walk(directory):
        for f in sorted(files):
            p = os.path.join(root, f)
            if os.path.islink(p):
                continue
            with open(p, "rb") as fh:
                data = fh.read()
            h = digest(data)
            found[h].append(os.path.relpath(p, directory))
            contents[h] = data
    return found, contents


class Unpacked:
    """What one mailvex run over one input wrote, or why it failed."""

    def __init__(self, failure=None, files=None, contents=None, stdout=b"", stderr=b"",
                 returncode=0):
        self.failure = failure
        self.returncode = returncode
        self.files = files or {}
        self.contents = contents or {}
        self.stdout = stdout
        self.stderr = stderr

    def count(self):
        return sum(len(v) for v in self.files.values())


def run_mailvex(binary, input_path, mailbox=False, extra_args=()):
    """Unpacks input_path into a fresh directory; the files are read before it is removed."""
    with tempfile.TemporaryDirectory(prefix="mailvex-oracle-") as scratch:
        out = os.path.join(scratch, "out")
        os.mkdir(out)
        args = [binary, "-i", input_path, "-d", out, *extra_args]
        if mailbox:
            args.append("--mailbox")
        try:
            run = subprocess.run(args, capture_output=True, timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            return Unpacked(failure=f"no end within {TIMEOUT_SECONDS} s")
        if run.returncode < 0:
            return Unpacked(failure=f"ended by signal {-run.returncode}")
        text = run.stderr.decode("latin-1") + run.stdout.decode("latin-1")
        marker = next((m for m in SANITIZER_MARKERS if m in text), None)
        if marker:
            return Unpacked(failure=f"sanitizer report ({marker})\n{text[:3000]}")
        files, contents = output_files(out)
        return Unpacked(files=files, contents=contents, stdout=run.stdout, stderr=run.stderr,
                        returncode=run.returncode)


def run_mailvex_on_bytes(binary, data, mailbox=False, extra_args=()):
    with tempfile.NamedTemporaryFile(prefix="mailvex-oracle-", suffix=".eml") as f:
        f.write(data)
        f.flush()
        return run_mailvex(binary, f.name, mailbox, extra_args)


def match_leaves(wanted, unpacked):
    """Matches each wanted payload to a distinct file of the same content (a multiset
    inclusion). Returns the indices into wanted that found no file (ascending), and the files
    left over ({sha256: count}). Where equal payloads outnumber their files, the earliest get
    the files."""
    available = collections.Counter({h: len(paths) for h, paths in unpacked.files.items()})
    missing = []
    for i, payload in enumerate(wanted):
        h = digest(payload)
        if available[h] > 0:
            available[h] -= 1
        else:
            missing.append(i)
    return missing, available


def has_file(unpacked, data):
    return digest(data) in unpacked.files


LINE_END_KEPT = "line end kept"
NUL_AS_SPACE = "NUL written as space"


def explain_missing(payload, unpacked, left):
    """How the files not matched yet (left, from match_leaves) differ from Python's bytes; the
    file taken as the counterpart is removed from left. LINE_END_KEPT: the payload plus one
    CR LF, LF or CR is a file; NUL_AS_SPACE: a file is the payload with NUL bytes as spaces;
    otherwise a description of the nearest file."""

    def take(data):
        h = digest(data)
        if left[h] > 0:
            left[h] -= 1
            return True
        return False

    for end in LINE_ENDS:
        if take(payload + end):
            return LINE_END_KEPT
    if b"\0" in payload and take(payload.replace(b"\0", b" ")):
        return NUL_AS_SPACE
    candidates = [unpacked.contents[h] for h, n in left.items() if n > 0]
    longer = [d for d in candidates if payload and d.startswith(payload)]
    if longer:
        return f"a file starts with it and has {len(longer[0]) - len(payload)} more bytes"
    prefix = [d for d in candidates if d and payload.startswith(d)]
    if prefix:
        return f"a file holds its first {max(len(d) for d in prefix)} bytes"
    return "no file like it"

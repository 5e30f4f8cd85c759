#!/usr/bin/env python3
"""A seeded generator of random well-formed MIME messages, and the check of one message against
Python's email package; shared by mime_tree_differential_test.py and bench/mime_differential.py.

A message is a random tree: multipart/mixed, alternative, related and digest containers (digest
members are messages, with or without a Content-Type), message/rfc822 parts holding a whole
message, and leaves of text (LF or CR LF lines as the message, trailing blanks, "From " lines,
UTF-8; in some messages a lone CR or an LF CR pair inside a line) or random bytes, in base64,
quoted-printable, 7bit, 8bit or binary as the data allows. The same seed gives the same message.

    python3 mime_tree.py SEED > message.eml   # writes the message of that seed
"""
import base64
import binascii
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402

MAX_DEPTH = 4
WORDS = ("alpha", "beta", "gamma", "delta", "From", "from", ">From", "mail", "=", "--", "x",
         "Grüße", "naïve", "€", "tab\there", "a.b", "end")


class Leaf:
    def __init__(self, payload, encoding, features, in_message):
        self.payload = payload  # the decoded bytes Python must give back
        self.encoding = encoding
        self.features = features  # set of "lone CR", "LF CR", "NUL"
        self.in_message = in_message  # inside a message/rfc822 part (or digest member)


class Message:
    def __init__(self, seed, data, leaves, eol):
        self.seed = seed
        self.data = data
        self.leaves = leaves  # in walk order, as Python's walk finds them
        self.eol = eol

    def features(self):
        return set().union(*(leaf.features for leaf in self.leaves)) if self.leaves else set()


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.seed = seed
        self.eol = self.rng.choice((b"\n", b"\r\n"))
        self.odd_line_ends = self.rng.random() < 0.25
        self.leaves = []
        self.boundaries = 0

    def boundary(self):
        self.boundaries += 1
        chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'()+_,-./:=?"
        tail = "".join(self.rng.choice(chars) for _ in range(self.rng.randint(12, 40)))
        return f"=_{self.seed}_{self.boundaries}_{tail}".encode()

    def text(self):
        """Lines joined by the message's line end; no lone CR at the end, none before '-'."""
        rng = self.rng
        lines = []
        features = set()
        for _ in range(rng.randint(0, 12)):
            words = [rng.choice(WORDS) for _ in range(rng.randint(0, 9))]
            line = " ".join(words).encode("utf-8")
            if rng.random() < 0.15:
                line += rng.choice((b" ", b"  ", b"\t", b" \t"))
            if self.odd_line_ends and line and rng.random() < 0.3:
                odd = rng.choice((b"\r", b"\n\r"))
                features.add("lone CR" if odd == b"\r" else "LF CR")
                cut = rng.randint(0, len(line))
                line = line[:cut] + odd + b"x" + line[cut:]
            lines.append(line)
        data = self.eol.join(lines)
        if lines and rng.random() < 0.8:
            data += self.eol
        return data, features

    def random_bytes(self):
        n = self.rng.choice((0, 1, 2, 3, 57, 58, 59, 300, self.rng.randint(0, 5000)))
        return bytes(self.rng.getrandbits(8) for _ in range(n))

    def encode(self, data, encoding):
        eol = self.eol
        if encoding == "base64":
            return base64.encodebytes(data).replace(b"\n", eol)
        if encoding == "quoted-printable-text":
            return binascii.b2a_qp(data.replace(eol, b"\n"), istext=True).replace(b"\n", eol)
        if encoding == "quoted-printable":
            # Binary quoted-printable: CR and LF are =0D and =0A, so the only line breaks are
            # the soft ones (CR LF ones where the data's first line end is CR LF).
            encoded = binascii.b2a_qp(data, istext=False, quotetabs=True)
            return encoded.replace(b"\r\n", b"\n").replace(b"\n", eol)
        return data

    def leaf(self, in_message):
        rng = self.rng
        headers = []
        if rng.random() < 0.6:
            data, features = self.text()
            ascii_only = all(b < 0x80 for b in data)
            choices = ["base64", "quoted-printable-text", "8bit"] + ["7bit"] * ascii_only
            if features:
                choices = ["7bit" if ascii_only else "8bit"]
            encoding = rng.choice(choices)
            ctype = rng.choice((b"text/plain; charset=utf-8", b"text/html; charset=utf-8",
                                b"text/plain"))
        else:
            data = self.random_bytes()
            features = set()
            encoding = rng.choice(("base64", "base64", "quoted-printable", "binary"))
            if encoding == "binary":
                if data.endswith(b"\r"):
                    data += b"."  # a CR before the line end would be taken as part of it
                for odd in (b"\0", b"\r"):
                    if odd in data.replace(b"\r\n", b""):
                        features.add("NUL" if odd == b"\0" else "lone CR")
                if b"\n\r" in data:
                    features.add("LF CR")
            ctype = rng.choice((b"application/octet-stream", b"image/png", b"application/pdf"))
        headers.append(b"Content-Type: " + ctype)
        shown = encoding.replace("-text", "").encode()
        if encoding != "7bit" or rng.random() < 0.5:
            headers.append(b"Content-Transfer-Encoding: " + shown)
        if rng.random() < 0.6:
            name = f"leaf{len(self.leaves)}_{self.seed}.{rng.choice(('bin', 'txt', 'dat'))}"
            headers.append(b'Content-Disposition: attachment; filename="' + name.encode() + b'"')
        self.leaves.append(Leaf(data, encoding.replace("-text", ""), features, in_message))
        return headers, self.encode(data, encoding)

    def message(self, depth, in_message):
        """A whole message: its header lines and its body."""
        headers = [b"From: sender@example.com", b"To: rcpt@example.com",
                   f"Subject: seed {self.seed} depth {depth}".encode(), b"MIME-Version: 1.0"]
        part_headers, body = self.entity(depth, in_message)
        return headers + part_headers, body

    def entity(self, depth, in_message, digest_member=False):
        """(header lines, body) of one entity below a container or at the top."""
        rng = self.rng
        kind = rng.random()
        if digest_member or (depth < MAX_DEPTH and kind < 0.12):
            inner_headers, inner_body = self.message(depth + 1, True)
            headers = [] if digest_member and rng.random() < 0.5 else [
                b"Content-Type: message/rfc822"]
            return headers, self.join(inner_headers, inner_body)
        if depth < MAX_DEPTH and kind < 0.45:
            return self.multipart(depth, in_message)
        return self.leaf(in_message)

    def multipart(self, depth, in_message):
        rng = self.rng
        subtype = rng.choice(("mixed", "mixed", "alternative", "related", "digest"))
        boundary = self.boundary()
        eol = self.eol
        headers = [b"Content-Type: multipart/" + subtype.encode() + b'; boundary="' + boundary +
                   b'"']
        body = b""
        if rng.random() < 0.5:
            body += b"This is a multi-part message in MIME format." + eol + eol
        for _ in range(rng.randint(1, 4)):
            child_headers, child_body = self.entity(depth + 1, in_message,
                                                    digest_member=(subtype == "digest"))
            body += b"--" + boundary + eol + self.join(child_headers, child_body) + eol
        body += b"--" + boundary + b"--" + eol
        if rng.random() < 0.3:
            body += b"epilogue text" + eol
        return headers, body

    def join(self, headers, body):
        return b"".join(h + self.eol for h in headers) + self.eol + body


def generate(seed):
    gen = Generator(seed)
    headers, body = gen.message(0, False)
    return Message(seed, gen.join(headers, body), gen.leaves, gen.eol)


def check(binary, message):
    """Failures of one message: an exit status other than 0, a leaf Python decodes that no file
    holds. Returns (failures, counts)."""
    counts = {"leaves": 0, "matched": 0}
    failures = []
    where = f"seed {message.seed}"
    python = mail_oracle.python_leaves(message.data)
    if [leaf.payload for leaf in python] != [leaf.payload for leaf in message.leaves]:
        return [f"{where}: the generator and Python disagree on the leaves; a fault of the test"
                ], counts
    run = mail_oracle.run_mailvex_on_bytes(binary, message.data)
    if run.failure:
        return [f"{where}: {run.failure}"], counts
    if run.returncode != 0:
        failures.append(f"{where}: exit status {run.returncode}")
    missing, left = mail_oracle.match_leaves([leaf.payload for leaf in python], run)
    counts["leaves"] = len(python)
    counts["matched"] = len(python) - len(missing)
    for i in missing:
        how = mail_oracle.explain_missing(python[i].payload, run, left)
        failures.append(f"{where}: {python[i].describe()} not among the {run.count()} files "
                        f"written ({how})")
    return failures, counts


if __name__ == "__main__":
    sys.stdout.buffer.write(generate(int(sys.argv[1])).data)

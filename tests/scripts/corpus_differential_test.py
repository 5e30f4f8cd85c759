#!/usr/bin/env python3
"""Runs mailvex over every message and mailbox of the shared corpus and checks it against
Python's email package.

Each run must end by itself within the time limit, not by a signal, and without a sanitizer
report. For every leaf part that Python decodes (get_payload(decode=True): base64,
quoted-printable, 7bit, 8bit and binary; text and attachments), a file holding exactly those
bytes must be among the files written for that input (matched by content as a multiset, since
names differ; a mailbox is cut into messages at its "From " lines for Python). Leaves that come
out differently by mailvex's own rules, and why, are listed in EXPECTED_DIFFERENCES and
AT_END_OF_INPUT; text the program loses in UNFIXED_FAULTS. A listed leaf that matches fails the
test (its entry is to be removed), and where the list states how the file differs (one line end
more), that is checked too.

Exit 77 when the binary or the corpus is missing.
"""
import collections
import concurrent.futures
import email.policy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mail_oracle  # noqa: E402

TNEF_SIGNATURE = b"\x78\x9f\x3e\x22"
NOT_MAIL = {"MANIFEST.tsv", "NOTICE", "README.md"}

# (corpus path, leaf index among the decoded leaves of the input) -> reason. These stay after
# every planned change: they come from rules of mailvex, or of Python, that differ.
NO_HEADER_END = ("Python ends the header block at the first line that is not a header field "
                 "(or at a byte-order mark); mailvex reads header lines up to the empty line, "
                 "so the body starts elsewhere")
RAW_MULTIPART = ("Python finds no boundary line of this multipart and hands back its whole body "
                 "as one leaf; mailvex walks it by its own boundary rules")
SPLIT = ("the boundary lines are broken (missing, repeated or unterminated); both readers cut the "
         "parts at different lines")
EXPECTED_DIFFERENCES = {
    ("cpython-email/msg_35.txt", 0): NO_HEADER_END + " (no empty line at all: no body)",
    ("cpython-email/msg_48.txt", 0): NO_HEADER_END + " (a blank before the colon)",
    ("mime-tools/testmsgs/hdr-fakeout.msg", 0): NO_HEADER_END + " (the 'empty' line is a blank)",
    ("mime-tools/testmsgs/utf8-bom-at-start.msg", 0): NO_HEADER_END,
    ("mimekit/messages/feedback-report.txt", 0): NO_HEADER_END,
    ("mime4j/testmsgs/malformedHeader-nocrlfcrlf.msg", 0): NO_HEADER_END,
    ("cpython-email/msg_41.txt", 0): RAW_MULTIPART,
    ("dovecot-stalwart/thirdparty/015.eml", 2): RAW_MULTIPART,
    ("mime4j/testmsgs/missing-inner-start-boundary.msg", 1): RAW_MULTIPART,
    ("spamassassin/spam/015", 0): RAW_MULTIPART,
    ("spamassassin/spam/badmime2.txt", 0): RAW_MULTIPART,
    ("dovecot-stalwart/thirdparty/015.eml", 3): SPLIT + " (an embedded message's header kept)",
    ("mime4j/testmsgs/very-long-boundary.msg", 0): SPLIT + " (a boundary near 1000 bytes long)",
    ("mime4j/testmsgs/very-long-boundary.msg", 1): SPLIT + " (a boundary near 1000 bytes long)",
    ("mime4j/testmsgs/very-very-long-boundary.msg", 0): SPLIT + " (a boundary of 7000 bytes)",
    ("mime4j/testmsgs/very-very-long-boundary.msg", 1): SPLIT + " (a boundary of 7000 bytes)",
    ("thunderbird/mailnews/test/data/multipart-complex2", 1): SPLIT,
    ("dovecot-stalwart/malformed/000.eml", 1): SPLIT + " (empty parts between repeated lines)",
    ("dovecot-stalwart/malformed/000.eml", 2): SPLIT + " (empty parts between repeated lines)",
    ("cpython-email/mailbox_01.mbox", 1): "a message of the mailbox has an empty body; no file "
                                          "is written for it",
    ("dovecot-stalwart/thirdparty/003.eml", 3):
        "Python does not decode this quoted-printable part; mailvex does",
    ("mime-tools/testin/twopart.msg", 1):
        "the Content-Transfer-Encoding value is 'base64 ' with a trailing blank, which Python "
        "does not take for base64 and hands back undecoded; the decoded image (30631 bytes, as "
        "coreutils base64 -d gives) is written",
    ("mime-tools/testmsgs/double-content-transfer-encoding.msg", 1):
        "two Content-Transfer-Encoding headers: the last one (quoted-printable) wins here, the "
        "first one (base64) in Python",
    ("spamassassin/nice/mime4", 1):
        "plain text follows the base64 data in the same part after two empty lines; the data "
        "ends at the empty lines, Python decodes the text as base64 too",
    ("mimekit/mbox/content-length.mbox.txt", 16):
        "a mailbox cut by Content-Length: the next \"From \" line follows the base64 data "
        "without an empty line, so the next message runs on as base64 data for both decoders, "
        "which stop at different places",
    ("mime4j/testmsgs/bad-newlines-multiple-parts-base64.msg", 0):
        "the part's header block ends in a lone CR line end; the two readers take different "
        "lines for its header",
    ("mimekit/messages/issue358.txt", 0): NO_HEADER_END + " (a header line of 1000 bytes)",
    ("tika/tika-parser-mail-module/testGroupWiseEml.eml", 2): SPLIT,
    ("mime4j/testmsgs/multipartnopart.msg", 0): RAW_MULTIPART + " (a preamble, then the closing "
                                                "line)",
    ("mimekit/messages/empty-multipart.txt", 0): RAW_MULTIPART + " (an empty line, then the "
                                                 "next boundary line)",
}
# The last part runs to the end of the input without a closing boundary line: mailvex keeps
# every byte of a body that ends at the end of the input, Python drops its last line end. A
# file holds Python's bytes plus one line end.
AT_END_OF_INPUT = {
    ("dovecot-stalwart/malformed/003.eml", 1), ("dovecot-stalwart/malformed/006.eml", 0),
    ("dovecot-stalwart/malformed/009.eml", 2), ("dovecot-stalwart/malformed/012.eml", 2),
    ("dovecot-stalwart/malformed/016.eml", 1), ("mime-tools/testin/jt-0498.msg", 1),
    ("mimekit/mbox/simple.mbox.txt", 3),
}

# Messages whose boundary parameter is folded inside its quotes (boundary="simple<LF> boundary").
# Unfolding removes only the line break, so the boundary is "simple boundary", which is what
# their boundary lines say. Python's compat32 keeps the line break in the boundary, finds no
# boundary line and hands back the whole body as one leaf; its default policy unfolds as mailvex
# does, so these are checked against that policy.
FOLDED_BOUNDARY = {
    "dovecot-stalwart/thirdparty/012.eml", "mime-tools/testin/multi-badnames.msg",
    "mime-tools/testin/multi-clen.msg", "mime-tools/testin/multi-digest.msg",
    "mime-tools/testin/multi-simple.msg", "mime-tools/testmsgs/multi-clen.msg",
    "mime-tools/testmsgs/multi-digest.msg",
}

# Text lost by mailvex that Python reads: faults of the program, reported, not fixed here. Remove
# an entry once the program writes the part.
LOST_AT_BARE_BOUNDARY = ("the one-line body '1' of the first nested part is not written: the "
                         "line is the outer boundary string without its dashes")
UNFIXED_FAULTS = {
    ("dovecot-stalwart/malformed/009.eml", 0): LOST_AT_BARE_BOUNDARY,
    ("dovecot-stalwart/malformed/012.eml", 0): LOST_AT_BARE_BOUNDARY,
    ("tika/tika-parser-mail-module/quoted.mbox", 0):
        "a mailbox message without header lines: nothing is written",
}



def classify(path, data):
    """'tnef', 'mailbox' or 'message', as the corpus README defines them."""
    name = os.path.basename(path)
    if name.endswith(".tnef") or data.startswith(TNEF_SIGNATURE):
        return "tnef"
    if data.startswith(b"From "):
        if "mbox" in name:
            return "mailbox"
        if len(mail_oracle.split_mailbox(data)) >= 2:
            return "mailbox"
    return "message"


def check_input(binary, corpus, path):
    """(rel, kind, leaves, missing explanations {index: text}, failure or None, the hashes of
    the files written)."""
    rel = os.path.relpath(path, corpus)
    with open(path, "rb") as fh:
        data = fh.read()
    kind = classify(path, data)
    if kind == "tnef":
        return rel, kind, [], {}, None, set()
    unpacked = mail_oracle.run_mailvex(binary, path, mailbox=(kind == "mailbox"))
    if unpacked.failure:
        return rel, kind, [], {}, unpacked.failure, set()
    pieces = mail_oracle.split_mailbox(data) if kind == "mailbox" else [data]
    policy = email.policy.default if rel in FOLDED_BOUNDARY else email.policy.compat32
    leaves = []
    for piece in pieces:
        leaves += mail_oracle.python_leaves(piece, policy=policy, start=len(leaves))
    missing, left = mail_oracle.match_leaves([leaf.payload for leaf in leaves], unpacked)
    explained = {
        i: mail_oracle.explain_missing(leaves[i].payload, unpacked, left) for i in missing
    }
    return rel, kind, leaves, explained, None, set(unpacked.files)


def main():
    binary = mail_oracle.skip_unless_binary()
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    if not binary or not shared or not os.path.isdir(os.path.join(shared, "corpus")):
        print("skipped: MAILVEX_BIN or the shared corpus is missing")
        return 77
    corpus = os.path.join(shared, "corpus")
    inputs = sorted(
        os.path.join(root, f) for root, _dirs, files in os.walk(corpus) for f in files
        if f not in NOT_MAIL)

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        results = list(pool.map(lambda p: check_input(binary, corpus, p), inputs))

    lists = [("known", EXPECTED_DIFFERENCES), ("end-of-input", dict.fromkeys(AT_END_OF_INPUT)),
             ("fault", UNFIXED_FAULTS)]
    failures = []
    counts = {"message": 0, "mailbox": 0, "tnef": 0}
    tally = collections.Counter()
    unused = {key for _name, entries in lists for key in entries}
    for rel, kind, leaves, explained, failure, written in results:
        counts[kind] += 1
        if failure:
            failures.append(f"{rel}: {failure}")
            continue
        tally["checked"] += len(leaves)
        tally["matched"] += len(leaves) - len(explained)
        for index, how in sorted(explained.items()):
            key = (rel, index)
            leaf = leaves[index]
            unused.discard(key)
            listed = next((name for name, entries in lists if key in entries), None)
            if listed is None:
                failures.append(f"{rel}: {leaf.describe()} not among the files written ({how})")
                continue
            tally[listed] += 1
            if listed == "end-of-input" and how != mail_oracle.LINE_END_KEPT:
                failures.append(f"{rel}: {leaf.describe()} is listed as keeping the line end "
                                f"before its boundary, but: {how}")
    for key in sorted(unused):
        failures.append(f"{key[0]}: leaf {key[1]} is listed as a difference but matches (or "
                        "does not exist): remove it from the list")

    print(f"inputs: {counts['message']} messages, {counts['mailbox']} mailboxes, "
          f"{counts['tnef']} TNEF streams skipped")
    print(f"leaves: {tally['checked']} checked, {tally['matched']} matched; listed: "
          f"{tally['known'] + tally['end-of-input']} known differences, {tally['fault']} unfixed "
          f"faults")
    if failures:
        print(f"{len(failures)} failures:")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

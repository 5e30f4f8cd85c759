#!/usr/bin/env python3
"""Runs mailvex over every message and mailbox of the shared corpus and checks it against
Python's email package.

Each run must end by itself within the time limit, not by a signal, and without a sanitizer
report. For every leaf part that Python decodes (get_payload(decode=True): base64,
quoted-printable, 7bit, 8bit and binary; text and attachments), a file holding exactly those
bytes must be among the files written for that input (matched by content as a multiset, since
names differ; a mailbox is cut into messages at its "From " lines for Python). Leaves that come
out differently by mailvex's own rules, and why, are listed in EXPECTED_DIFFERENCES and
AT_END_OF_INPUT; text the program loses in UNFIXED_FAULTS; differences that go away with a change
not made yet in the PENDING_ lists, one per change, to be emptied once it is in. A listed leaf
that matches fails the test (its entry is to be removed), and where the list states how the
file differs (one line end more, a base64 tail short), that is checked too.

Exit 77 when the binary or the corpus is missing.
"""
import collections
import concurrent.futures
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
# Of these, the ones that match now and differ only once the line end before a boundary line
# belongs to the boundary (Python keeps it in these raw bodies); not checked for a match while
# PENDING_LINE_END has entries.
WITH_LINE_END_CHANGE = {("mime4j/testmsgs/multipartnopart.msg", 0),
                        ("mimekit/messages/empty-multipart.txt", 0)}

# The last part runs to the end of the input without a closing boundary line: mailvex keeps
# every byte of a body that ends at the end of the input, Python drops its last line end. A
# file holds Python's bytes plus one line end.
AT_END_OF_INPUT = {
    ("dovecot-stalwart/malformed/003.eml", 1), ("dovecot-stalwart/malformed/006.eml", 0),
    ("dovecot-stalwart/malformed/009.eml", 2), ("dovecot-stalwart/malformed/012.eml", 2),
    ("dovecot-stalwart/malformed/016.eml", 1), ("mime-tools/testin/jt-0498.msg", 1),
    ("mimekit/mbox/simple.mbox.txt", 3),
}

# Text lost by mailvex that Python reads: faults of the program, reported, not fixed here. Remove
# an entry once the program writes the part.
UNFIXED_FAULTS = {
    ("dovecot-stalwart/malformed/009.eml", 0): "the one-line body '1' of the first nested part "
                                               "is not written",
    ("dovecot-stalwart/malformed/012.eml", 0): "the one-line body '1' of the first nested part "
                                               "is not written",
    ("tika/tika-parser-mail-module/quoted.mbox", 0):
        "a mailbox message without header lines: nothing is written",
}

# Differences that exist only until the line end before a boundary line belongs to the boundary
# (text, quoted-printable and raw bodies): mailvex keeps that one line end, so a file holds
# Python's bytes plus one CR LF, LF or CR. Corpus path -> leaf indices.
PENDING_LINE_END = {
    "cpython-email/msg_04.txt": (0, 1),
    "cpython-email/msg_05.txt": (0, 1, 2),
    "cpython-email/msg_07.txt": (0,),
    "cpython-email/msg_08.txt": (1, 2, 3),
    "cpython-email/msg_09.txt": (1, 2, 3),
    "cpython-email/msg_10.txt": (0, 1, 4),
    "cpython-email/msg_12a.txt": (1, 2, 3, 4, 5),
    "cpython-email/msg_16.txt": (0, 1),
    "cpython-email/msg_23.txt": (0,),
    "cpython-email/msg_28.txt": (0, 1),
    "cpython-email/msg_30.txt": (0, 1),
    "cpython-email/msg_34.txt": (0, 1),
    "cpython-email/msg_36.txt": (0, 1),
    "cpython-email/msg_37.txt": (0, 1, 2),
    "cpython-email/msg_42.txt": (0,),
    "cpython-email/msg_43.txt": (0, 1),
    "cpython-email/msg_45.txt": (0, 1),
    "dovecot-stalwart/malformed/009.eml": (1,),
    "dovecot-stalwart/malformed/012.eml": (1,),
    "dovecot-stalwart/malformed/014.eml": (0,),
    "dovecot-stalwart/malformed/015.eml": (0, 1),
    "dovecot-stalwart/malformed/016.eml": (0,),
    "dovecot-stalwart/malformed/020.eml": (0,),
    "dovecot-stalwart/malformed/021.eml": (0,),
    "dovecot-stalwart/rfc/000.eml": (0, 1, 4, 5),
    "dovecot-stalwart/rfc/002.eml": (0, 1),
    "dovecot-stalwart/rfc/003.eml": (0, 1, 2),
    "dovecot-stalwart/rfc/006.eml": (0, 1),
    "dovecot-stalwart/rfc/009.eml": (0, 1, 2),
    "dovecot-stalwart/thirdparty/002.eml": (0,),
    "dovecot-stalwart/thirdparty/003.eml": (0, 2, 4),
    "dovecot-stalwart/thirdparty/006.eml": (0, 1, 2),
    "dovecot-stalwart/thirdparty/009.eml": (0,),
    "dovecot-stalwart/thirdparty/014.eml": (0, 1),
    "dovecot-stalwart/thirdparty/015.eml": (0,),
    "dovecot-stalwart/thirdparty/019.eml": (0,),
    "mime-tools/testin/jt-0498.msg": (0,),
    "mime-tools/testin/lennie.msg": (0, 1),
    "mime-tools/testin/twopart.msg": (0,),
    "mime-tools/testmsgs/attachment-filename-encoding-Latin1.msg": (0,),
    "mime-tools/testmsgs/attachment-filename-encoding-UTF8.msg": (0,),
    "mime-tools/testmsgs/bluedot-postcard.msg": (0, 1),
    "mime-tools/testmsgs/double-content-transfer-encoding.msg": (0,),
    "mime-tools/testmsgs/double-semicolon.msg": (0, 1),
    "mime-tools/testmsgs/frag.msg": (1, 3),
    "mime-tools/testmsgs/malformed-content-type-zip.msg": (0,),
    "mime-tools/testmsgs/multi-2evil.msg": (0,),
    "mime-tools/testmsgs/multi-weirdspace.msg": (0,),
    "mime-tools/testmsgs/uu-junk.msg": (0, 1),
    "mime4j/testmsgs/misplaced-boundary.msg": (0,),
    "mime4j/testmsgs/missing-inner-start-boundary.msg": (0,),
    "mime4j/testmsgs/simple-attachment.msg": (0,),
    "mimekit/benchmarks/messages/startrek.eml": (0, 4, 5),
    "mimekit/mbox/content-length.mbox.txt":
        (0, 1, 2, 3, 4, 6, 11, 12, 14, 19, 20, 21, 28, 29, 31, 33, 35, 36),
    "mimekit/mbox/simple.mbox.txt": (0,),
    "mimekit/messages/body.4.txt": (0,),
    "mimekit/messages/body.8.txt": (0, 1),
    "mimekit/messages/delivery-status-no-blank-line.txt": (0,),
    "mimekit/messages/delivery-status.txt": (0,),
    "mimekit/messages/delivery-status2.txt": (0, 1, 2),
    "mimekit/messages/disposition-notification.anonymized.eml": (0, 2),
    "mimekit/messages/disposition-notification.txt": (0, 2),
    "mimekit/messages/empty-multipart.txt": (1,),
    "mimekit/messages/epilogue.txt": (0,),
    "mimekit/messages/simple-embedded-message.anonymized.eml": (0, 1),
    "mimekit/messages/simple-multipart.anonymized.eml": (0,),
    "mimekit/messages/simple-multipart.eml": (0,),
    "mimekit/partial/message-partial.0.eml": (0,),
    "mimekit/partial/message-partial.eml": (0,),
    "mimekit/tnef/ukr.eml": (0,),
    "mu/testdir/cur/1220863060.12663_3.mindcrime!2,S": (0, 1, 2),
    "mu/testdir/cur/1220863087.12663_7.mindcrime!2,RS": (0, 1, 2),
    "mu/testdir/cur/multimime!2,FS": (0, 2),
    "mu/testdir/cur/signed!2,S": (0, 1),
    "mu/testdir2/Foo/cur/arto.eml": (0, 1),
    "mu/testdir2/Foo/cur/mail5": (0,),
    "mu/testdir2/wom_bat/cur/rfc822.1": (0, 1),
    "mu/testdir2/wom_bat/cur/rfc822.2": (0, 1),
    "mu/testdir4/mail5": (0,),
    "mu/testdir4/signed!2,S": (0, 1),
    "mu/testdir4/signed-bad!2,S": (0, 1),
    "spamassassin/nice/004": (0, 1, 2),
    "spamassassin/nice/mime3": (0, 4, 5),
    "spamassassin/nice/mime4": (0,),
    "spamassassin/nice/mime5": (0,),
    "spamassassin/nice/mime9": (0, 1, 2),
    "spamassassin/spam/badmime.txt": (0, 1),
    "spamassassin/spam/extracttext/gtube_png.eml": (0,),
    "spamassassin/spam/unicode2": (0,),
    "thunderbird/calendar/test/browser/invitations/data/cancel-repeat-event.eml": (0,),
    "thunderbird/calendar/test/browser/invitations/data/meet-meeting-invite.eml": (1, 2),
    "thunderbird/calendar/test/browser/invitations/data/message-non-invite.eml": (0, 1),
    "thunderbird/calendar/test/browser/invitations/data/repeat-update-major.eml": (0,),
    "thunderbird/calendar/test/browser/invitations/data/repeat-update-minor.eml": (0,),
    "thunderbird/calendar/test/browser/invitations/data/teams-meeting-invite.eml": (0, 1),
    "thunderbird/calendar/test/browser/invitations/data/update-minor.eml": (0,),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/alternative.eml": (0, 1),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/encryptedNestedMessages.eml":
        (0, 1),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/invite.eml": (0, 1, 2, 3, 4),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/nestedMessageInline.eml": (0, 1),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/nestedMessageNoContentDispositionHeader.eml":
        (0, 1),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/nestedMessagesUnusualMultipart.eml":
        (0, 1, 5),
    "thunderbird/mail/components/extensions/test/xpcshell/messages/sample09.eml": (0, 1, 2),
    "thunderbird/mail/test/browser/attachment/data/multipart-alternative-with-attachment.eml": (0,),
    "thunderbird/mail/test/browser/message-reader/data/malformed_hidden_alt_attachment.eml": (0, 1),
    "thunderbird/mail/test/browser/message-reader/data/multiparty.eml": (0,),
    "thunderbird/mail/test/browser/message-window/data/test-alt-rel-text.eml": (0, 1, 3),
    "thunderbird/mail/test/browser/message-window/data/test-alt-rel-with-attach.eml": (0, 1),
    "thunderbird/mail/test/browser/message-window/data/test-alt-rogue.eml": (0, 1),
    "thunderbird/mail/test/browser/message-window/data/test-alt-rogue2.eml": (0, 1),
    "thunderbird/mail/test/browser/message-window/data/test-triple-alt.eml": (0, 1, 2),
    "thunderbird/mail/test/browser/message-window/data/test-vcard-icon.eml": (0,),
    "thunderbird/mailnews/local/test/unit/data/mailformed_subject.eml": (0, 1),
    "thunderbird/mailnews/test/data/14-HTML+attachment.eml": (0,),
    "thunderbird/mailnews/test/data/15-HTML+embedded-image.eml": (0,),
    "thunderbird/mailnews/test/data/20-plaintext+(HTML+embedded-image)+attachment.eml": (0, 1),
    "thunderbird/mailnews/test/data/bad-charset.eml": (0, 1),
    "thunderbird/mailnews/test/data/bodystructurebug244741": (0, 1),
    "thunderbird/mailnews/test/data/bug132340": (0, 1),
    "thunderbird/mailnews/test/data/bug513543": (1, 2),
    "thunderbird/mailnews/test/data/external-attach-test": (0,),
    "thunderbird/mailnews/test/data/image-attach-test": (0,),
    "thunderbird/mailnews/test/data/multipart-complex1": (2, 3),
    "thunderbird/mailnews/test/data/multipart-complex2": (0, 2),
    "thunderbird/mailnews/test/data/multipart-message-1.eml": (0, 1),
    "thunderbird/mailnews/test/data/multipart-message-3.eml": (0, 1, 2),
    "thunderbird/mailnews/test/data/multipart-message-4.eml": (0,),
    "thunderbird/mailnews/test/data/multipart2": (0,),
    "thunderbird/mailnews/test/data/multipart3": (0,),
    "thunderbird/mailnews/test/data/multipartmalt-detach": (0, 1, 2, 3),
    "tika/tika-parser-mail-module/complex.mbox": (1,),
    "tika/tika-parser-mail-module/testGroupWiseEml.eml": (1, 3),
    "tika/tika-parser-mail-module/testRFC822-mixed-simple": (0, 1),
    "tika/tika-parsers-standard-integration-tests/test-incremental-updates.eml": (0,),
    "tika/tika-parsers-standard-integration-tests/testLotusEml.eml": (0,),
    "tika/tika-parsers-standard-integration-tests/testMHTMLFirefox.mhtml": (0, 1, 2, 3),
}

# Differences that exist only until a final group of 2 or 3 base64 symbols without padding is
# decoded: a file holds Python's bytes but the last one or two.
PENDING_BASE64_TAIL = {
    ("dovecot-stalwart/rfc/000.eml", 3): "placeholder text, not base64",
    ("dovecot-stalwart/thirdparty/002.eml", 2): "the part is '?garbage'",
    ("mime-tools/testmsgs/frag.msg", 4): "the image is cut off",
}

# Differences that exist only until the CR line-end mode is decided per message by its first
# line (the first two need the line-end change too): a CR inside these CR LF messages changes
# how the later parts are split now.
PENDING_CR_MODE = {
    ("mime4j/testmsgs/multipartnestedemptyparts.msg", 0): "an empty nested part",
    ("thunderbird/mailnews/test/data/multipart-complex1", 4): "the last part",
    ("thunderbird/mailnews/test/data/multipart4", 0): "a part without header lines",
}

# Differences that exist only until "=" not followed by two hex digits stays as written in
# quoted-printable bodies (these parts end at a boundary line, so they match once the line-end
# change is in too): mailvex decodes '="c' and the like into other bytes.
PENDING_QP_EQUALS = {
    ("dovecot-stalwart/thirdparty/016.eml", 0): 'attribute values like ="content-type"',
    ("dovecot-stalwart/thirdparty/019.eml", 1): 'attribute values like ="content-type"',
    ("thunderbird/calendar/test/browser/invitations/data/update-minor.eml", 1):
        "CN=Receiver;EMAIL=other@...",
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
    leaves = []
    for piece in pieces:
        leaves += mail_oracle.python_leaves(piece, start=len(leaves))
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

    pending_line_end = {(rel, i) for rel, idx in PENDING_LINE_END.items() for i in idx}
    lists = [("known", EXPECTED_DIFFERENCES), ("end-of-input", dict.fromkeys(AT_END_OF_INPUT)),
             ("fault", UNFIXED_FAULTS), ("line-end", dict.fromkeys(pending_line_end)),
             ("cr-mode", PENDING_CR_MODE), ("base64-tail", PENDING_BASE64_TAIL),
             ("qp-equals", PENDING_QP_EQUALS)]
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
            if listed in ("line-end", "end-of-input") and how != mail_oracle.LINE_END_KEPT:
                failures.append(f"{rel}: {leaf.describe()} is listed as keeping the line end "
                                f"before its boundary, but: {how}")
            if listed == "base64-tail" and not any(
                    mail_oracle.digest(leaf.payload[:-cut]) in written for cut in (1, 2)):
                failures.append(f"{rel}: {leaf.describe()} is not even written up to its last "
                                f"complete group ({how})")
    if PENDING_LINE_END:
        unused -= WITH_LINE_END_CHANGE
    for key in sorted(unused):
        failures.append(f"{key[0]}: leaf {key[1]} is listed as a difference but matches (or "
                        "does not exist): remove it from the list")

    print(f"inputs: {counts['message']} messages, {counts['mailbox']} mailboxes, "
          f"{counts['tnef']} TNEF streams skipped")
    print(f"leaves: {tally['checked']} checked, {tally['matched']} matched; listed: "
          f"{tally['known'] + tally['end-of-input']} known differences, {tally['fault']} unfixed "
          f"faults; pending: {tally['line-end']} line end, {tally['cr-mode']} CR mode, "
          f"{tally['base64-tail']} base64 tail, {tally['qp-equals']} quoted-printable '='")
    if failures:
        print(f"{len(failures)} failures:")
        for f in failures:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the seeds that are cut out of the shared mail corpus into fuzz/seeds/<target>/:

- header_params_fuzz: the Content-Type, Content-Disposition and Content-Location fields of the
  corpus messages' parts, one header block per seed (those with parameters that name a file
  first, RFC 2231 forms before all);
- tnef_props_fuzz: the property lists of the attMsgProps and attAttachment records of the corpus
  TNEF streams (embedded messages' too), behind the target's shape byte;
- lzfu_fuzz: the PR_RTF_COMPRESSED values those property lists hold, whole (mode byte 0) and as
  bare LZFu data (mode byte 1).

Usage: gen_corpus_seeds.py [CORPUS_DIR]  (default: $MAILVEX_SHARED_DIR/corpus, else the
shared/corpus directory beside the checkout). Only small pieces are kept, so each seed
directory stays a few dozen files.
"""
import email.parser
import email.policy
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "seeds")
MAX_SEED = 32768
MAX_PER_TARGET = 40

TNEF_SIGNATURE = 0x223E9F78
ATT_MSG_PROPS = 0x00069003
ATT_ATTACHMENT = 0x00069005
PR_RTF_COMPRESSED = 0x10090102
PR_ATTACH_DATA_OBJ = 0x3701000D
IID_IMESSAGE = bytes.fromhex("0703020000000000c000000000000046")

FIXED = {0x0002: 4, 0x0003: 4, 0x0004: 4, 0x000A: 4, 0x000B: 4, 0x0005: 8, 0x0006: 8,
         0x0007: 8, 0x0014: 8, 0x0040: 8, 0x0048: 16}
COUNTED = {0x001E, 0x001F, 0x0102, 0x000D}


def corpus_dir():
    if len(sys.argv) > 1:
        return sys.argv[1]
    shared = os.environ.get("MAILVEX_SHARED_DIR")
    if shared:
        return os.path.join(shared, "corpus")
    return os.path.join(HERE, "..", "..", "shared", "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def property_values(block):
    """(tag, value) of every counted value in a property list, walked as MS-OXTNEF lays it out;
    the walk stops where the list does not read as one."""
    if len(block) < 4:
        return
    (count,) = struct.unpack_from("<I", block, 0)
    off = 4
    for _ in range(count):
        if off + 4 > len(block):
            return
        (tag,) = struct.unpack_from("<I", block, off)
        off += 4
        if tag >> 16 >= 0x8000:
            if off + 20 > len(block):
                return
            (kind,) = struct.unpack_from("<I", block, off + 16)
            off += 20
            if kind == 0:
                off += 4
            elif kind == 1:
                if off + 4 > len(block):
                    return
                (n,) = struct.unpack_from("<I", block, off)
                off += 4 + ((n + 3) & ~3)
            else:
                return
        kind = tag & 0xFFFF & ~0x1000
        counted = kind in COUNTED
        if not counted and kind not in FIXED:
            return
        values = 1
        if counted or tag & 0x1000:
            if off + 4 > len(block):
                return
            (values,) = struct.unpack_from("<I", block, off)
            off += 4
        for _ in range(values):
            if not counted:
                off += FIXED[kind]
                if off > len(block):
                    return
                continue
            if off + 4 > len(block):
                return
            (n,) = struct.unpack_from("<I", block, off)
            off += 4
            if off + n > len(block):
                return
            yield tag, block[off:off + n]
            off += (n + 3) & ~3


def tnef_records(stream, depth=0):
    """(attribute id, data) of every record of a TNEF stream and of the embedded messages its
    attachments hold."""
    if len(stream) < 6 or struct.unpack_from("<I", stream, 0)[0] != TNEF_SIGNATURE or depth > 4:
        return
    off = 6
    while off + 9 <= len(stream):
        attr, length = struct.unpack_from("<II", stream, off + 1)
        data = stream[off + 9:off + 9 + length]
        yield attr, data
        if attr == ATT_ATTACHMENT:
            for tag, value in property_values(data):
                if tag == PR_ATTACH_DATA_OBJ and value[:16] == IID_IMESSAGE:
                    yield from tnef_records(value[16:], depth + 1)
        off += 9 + length + 2


def tnef_streams(corpus):
    for dirpath, _, files in sorted(os.walk(corpus)):
        for f in sorted(files):
            with open(os.path.join(dirpath, f), "rb") as fh:
                head = fh.read(4)
                if len(head) == 4 and struct.unpack("<I", head)[0] == TNEF_SIGNATURE:
                    fh.seek(0)
                    yield f, fh.read()


def tnef_seeds(corpus):
    props, rtf = {}, {}
    for name, stream in tnef_streams(corpus):
        stem = os.path.splitext(name)[0]
        for attr, data in tnef_records(stream):
            if attr not in (ATT_MSG_PROPS, ATT_ATTACHMENT) or len(data) > MAX_SEED:
                continue
            shape = b"\x00" if attr == ATT_MSG_PROPS else b"\x07"  # attachment: title, data
            props.setdefault(hashlib.sha1(data).hexdigest(), ("%s-%x" % (stem, attr), shape + data))
            for tag, value in property_values(data):
                if tag == PR_RTF_COMPRESSED and len(value) <= MAX_SEED:
                    rtf.setdefault(hashlib.sha1(value).hexdigest(), (stem, value))
    for i, (name, data) in enumerate(sorted(props.values())[:MAX_PER_TARGET]):
        put("tnef_props_fuzz", "corpus-%s-%d.props" % (name, i), data)
    for i, (name, value) in enumerate(sorted(rtf.values())[:MAX_PER_TARGET // 2]):
        put("lzfu_fuzz", "corpus-%s-%d.lzfu" % (name, i), b"\x00" + value)
        put("lzfu_fuzz", "corpus-%s-%d.data" % (name, i), b"\x01" + value[16:])


NAMED = ("content-type", "content-disposition", "content-location")


def header_blocks(corpus):
    """The naming fields of each part of each corpus message, unfolded, as one block."""
    parser = email.parser.BytesParser(policy=email.policy.compat32)
    for dirpath, _, files in sorted(os.walk(corpus)):
        for f in sorted(files):
            path = os.path.join(dirpath, f)
            if f.endswith((".tsv", ".md")) or f == "NOTICE" or os.path.getsize(path) > 2000000:
                continue
            with open(path, "rb") as fh:
                try:
                    msg = parser.parse(fh)
                except Exception:  # noqa: BLE001 - a file that is no message gives no block
                    continue
            for part in msg.walk():
                lines = []
                for key, value in part._headers:  # as written: raw values, case kept
                    if key.lower() in NAMED:
                        value = str(value).replace("\r", "").replace("\n", "")
                        lines.append("%s: %s\n" % (key, value))
                block = "".join(lines)
                if "name" in block.lower():
                    yield block.encode("utf-8", "surrogateescape")


def header_seeds(corpus):
    seen = {}
    for block in header_blocks(corpus):
        if len(block) <= 4096:
            # RFC 2231 forms first, then quoted values, then the rest
            rank = 0 if b"*=" in block or b"*0" in block else 1 if b'"' in block else 2
            seen.setdefault(block, rank)
    ordered = sorted(seen, key=lambda b: (seen[b], len(b), b))[:MAX_PER_TARGET]
    for i, block in enumerate(ordered):
        put("header_params_fuzz", "corpus-%02d.hdr" % i, block)


def main():
    corpus = corpus_dir()
    if not os.path.isdir(corpus):
        sys.exit("no corpus at %s" % corpus)
    tnef_seeds(corpus)
    header_seeds(corpus)


if __name__ == "__main__":
    main()

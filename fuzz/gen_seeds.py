#!/usr/bin/env python3
"""Writes the small generated seeds of every fuzz target into fuzz/seeds/<target>/."""
import base64
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


B64 = base64.encodebytes(bytes(range(256)) * 2).decode()
UU = "begin 644 hello.txt\n%-=E;&QO+\"!W;W)L9\"$*\n`\nend\n"

MESSAGES = {
    "multipart": (
        "From: a@b\nSubject: t\nContent-Type: multipart/mixed; boundary=\"XX\"\n\npre\n--XX\n"
        "Content-Type: text/plain\n\nhello\n--XX\nContent-Type: application/octet-stream; "
        "name=\"a.bin\"\nContent-Transfer-Encoding: base64\n\n" + B64 + "--XX--\n"),
    "nested": (
        "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative;"
        " boundary=i\n\n--i\nContent-Type: text/plain\n\na\n--i\nContent-Type: text/html\n\n<b>"
        "\n--i--\n--o\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain"
        "\n\ninner body\n--o--\n"),
    "qp_words": (
        "Subject: =?iso-8859-1?Q?caf=E9?= =?utf-8?B?SGVsbG8=?=\nContent-Type: text/plain; "
        "name=\"=?x?Q?a_b.txt?=\"\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\r\nline "
        "=3D =00 end=\n"),
    "uuencoded": "Subject: uu\n\ntext before\n" + UU + "after\n",
    "doublecr": "Subject: x\r\r\nbegin 644 d.txt\nContent-Type: text/plain\n\nbody\n",
    "lone_cr": "Subject: a\rb\r\nFrom: x\r\n\r\nbody\rmore\r\n",
    "tnef_part": (
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/ms-tnef; "
        "name=winmail.dat\nContent-Transfer-Encoding: base64\n\n"
        + base64.encodebytes(b"\x78\x9f\x3e\x22\x01\x00").decode() + "--b--\n"),
    "raw_nul": "Content-Type: application/octet-stream\n\nab\x00cd\xff\r\n\x00\n",
    "raw_one_byte": ("Content-Type: application/octet-stream\nContent-Transfer-Encoding: binary\n"
                     "\nx"),
    "mht": ("Content-Type: multipart/related; boundary=m\n\n--m\nContent-Type: message/rfc822; "
            "name=page.mht\n\nSubject: p\n\nweb\n--m--\n"),
    "appledouble": (
        "Content-Type: multipart/appledouble; boundary=a\nContent-Disposition: inline; "
        "filename=photo\n\n--a\nContent-Type: application/applefile\n\nmeta\n--a\n"
        "Content-Type: image/jpeg; name=photo.jpg\nContent-Transfer-Encoding: base64\n\n/9j/4AAQ\n--a--\n"),
    "continuation": ("Content-Type: text/plain\nContent-Disposition: attachment; filename*0=ab; "
                     "filename*1=cd.txt\n\nx\n"),
    "traversal": ("Content-Type: text/plain; name=\"../../etc/passwd\"\n\nx\n--\n"),
}

for name, text in MESSAGES.items():
    put("engine_message_fuzz", name + ".eml", "\x00" + text)
    put("headers_fuzz", name + ".eml", text)

put("engine_mailbox_fuzz", "two.mbox",
    "\x00From a@b Mon Jan 1 00:00:00 2024\n" + MESSAGES["multipart"] +
    "\nFrom c@d Mon Jan 1 00:00:00 2024\n" + MESSAGES["uuencoded"])
put("engine_mailbox_fuzz", "empty_messages.mbox", "\x00" + "From x\n\n" * 50)

put("body_decoders_fuzz", "b64.txt", "\x00" + B64 + "\n--outer-b\n")
put("body_decoders_fuzz", "b64_crash.txt", "\x00QUJD\n--xyz\nQUJDRA==\nQUJDR\n\n\n")
put("body_decoders_fuzz", "text.txt", "\x01line\n" + UU + "--=_inner\nmore\n")
put("body_decoders_fuzz", "qp.txt", "\x05soft=\r\na=3Db\r\nx=4\n--outer-b--\n")
put("body_decoders_fuzz", "raw.txt", "\x02ab\x00\r\n\r\ncd\n" + UU + "--outer-b\n")

put("ffget_fuzz", "line_ends.txt", "\x01A\r\nB\rC\r\rD\n\rE\n\r\nF\n\nG")
put("ffget_fuzz", "nul.txt", "\x00a\x00b\xff\nc")

for i, w in enumerate(["=?iso-8859-1?Q?caf=E9_cr=E8me.doc?=", "=?utf-8?B?SGVsbG8=?=",
                       "A =?x?Z?abc?= B =?x?Q?c?=", "=?x?Q?a?==?x?Q?b?=", "=??Q?abc?=",
                       "=?x?Q?=3D=3F?= tail", "soft= \r\nend=", "QQ==QUJD"]):
    put("encoded_words_fuzz", "w%d.txt" % i, w)
put("encoded_words_fuzz", "charsets_mixed.txt",
    "=?koi8-r?B?8NLJ18XU?= x =?utf-8?Q?Zo=C3?= =?UTF-8?Q?=AB?= =?utf-8*en?Q?caf=E9?=")

for i, n in enumerate(["\x00\"report.pdf\"", "\x00C:\\dir\\file.txt", "\x01my file (1).txt",
                       "\x00../../x", "\x00..", "\x00a\\\"b", "\x00=?iso-8859-1?Q?a_b?=",
                       "\x00file.txt?x=1", "\x00dir/"]):
    put("filename_filter_fuzz", "n%d.txt" % i, n)

put("uudecode_fuzz", "one.uue", "\x00" + UU)
put("uudecode_fuzz", "two.uue", "\x00" + UU + UU.replace("hello", "..\\../x"))
put("uudecode_fuzz", "short.uue", "\x01begin 644 s.bin\nM" + "A" * 60 + "\n")


def record(attr, data):
    return b"\x02" + struct.pack("<II", attr, len(data)) + data + b"\x00\x00"


def props(*entries):
    return struct.pack("<I", len(entries)) + b"".join(entries)


rtf = struct.pack("<IIII", 0x10090102, 1, 5, 0) + b"rtf!!\x00\x00\x00"
tnef = (struct.pack("<IH", 0x223E9F78, 1) + record(0x00069002, b"r") +
        record(0x00018010, b"REPORT.DOC\x00") + record(0x0006800F, b"x" * 100) +
        record(0x00069003, props(rtf, struct.pack("<IH", 0x00010002, 7) + b"\x00\x00")) +
        record(0x00089006, b"\x00\x00\x01\x00"))
put("tnef_fuzz", "simple.tnef", tnef)
put("tnef_fuzz", "six.tnef", struct.pack("<IH", 0x223E9F78, 1))
put("tnef_fuzz", "huge_len.tnef", struct.pack("<IH", 0x223E9F78, 1) + b"\x02" +
    struct.pack("<II", 0x0006800F, 0xFFFFFFF0) + b"abc")
put("tnef_fuzz", "prop_count.tnef", struct.pack("<IH", 0x223E9F78, 1) +
    record(0x00069003, struct.pack("<I", 0xFFFFFFFF) + b"\x1e\x00\x01\x00"))


def counted(tag, value):
    return struct.pack("<III", tag, 1, len(value)) + value + b"\x00" * (-len(value) % 4)


def tnef_stream(*records):
    return struct.pack("<IH", 0x223E9F78, 1) + b"".join(records)


# The published LZFu example: a compressed RTF body that passes its size and CRC checks.
lzfu = bytes.fromhex("2d0000002b0000004c5a4675f1c5c7a703000a00726370673132354232"
                     "0af32068656c090020627705b06c647d0a800fa0")
iid_imessage = bytes.fromhex("0703020000000000c000000000000046")
inner = tnef_stream(
    record(0x00069002, b"r"),
    record(0x00069005, props(counted(0x3707001F, "inner \u00e9.txt\x00".encode("utf-16-le")),
                             counted(0x37010102, b"inner data"))),
    record(0x00069003, props(counted(0x10090102, lzfu))))
put("tnef_fuzz", "attachment_props.tnef", tnef_stream(
    record(0x00069003, props(counted(0x10090102, lzfu))),
    record(0x00069002, b"r"),
    record(0x00069005, props(struct.pack("<II", 0x37050003, 5),
                             counted(0x3704001E, b"EMBED~1.MSG\x00"),
                             counted(0x3701000D, iid_imessage + inner))),
    record(0x00069002, b"r"),
    record(0x00069005, props(counted(0x3707001E, b"stored.rtf\x00"),
                             counted(0x37010102, b"plain")))))
put("tnef_fuzz", "nested_props.tnef", tnef_stream(
    record(0x00069002, b"r"),
    record(0x00069005, props(counted(0x3701000D, iid_imessage + tnef_stream(
        record(0x00069002, b"r"),
        record(0x00069005, props(counted(0x3701000D, iid_imessage + inner)))))))))
put("tnef_fuzz", "mela.tnef", tnef_stream(record(0x00069003, props(counted(
    0x10090102, struct.pack("<IIII", 18, 6, 0x414C454D, 0) + b"{\\rtf}")))))
guid = bytes(range(16))
# Named properties (by id and by name), multi-valued ones, a GUID and compressed RTF.
named_props = props(
    struct.pack("<I", 0x80010003) + guid + struct.pack("<III", 0, 0x8233, 7),
    struct.pack("<I", 0x8002001E) + guid + struct.pack("<II", 1, 10) +
    "Name\x00".encode("utf-16-le") + b"\x00\x00" + struct.pack("<II", 1, 2) + b"ab\x00\x00",
    struct.pack("<III", 0x00011002, 2, 1) + struct.pack("<I", 2),
    struct.pack("<II", 0x0001101E, 2) + struct.pack("<I", 1) + b"a\x00\x00\x00" +
    struct.pack("<I", 0),
    struct.pack("<I", 0x00010048) + guid,
    counted(0x10090102, lzfu))
put("tnef_fuzz", "named_props.tnef", tnef_stream(
    record(0x00069003, named_props),
    record(0x00009002, b"r"),
    record(0x0000800F, b"untyped data")))

# Regression seeds: the shapes that once ran too long, and the bombs at sizes that fit a seed.
put("ffget_fuzz", "long_line_tiny_pieces.txt", "\xff\x00" + "ab" * 35000 + "\n\r\ncd\n")

import io  # noqa: E402
import sys  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import bombs  # noqa: E402


def bomb(name, size):
    out = io.BytesIO()
    bombs.BOMBS[name][0](out, size)
    return out.getvalue()


for seed, (name, size) in {
        "nested_past_bound.eml": ("nested_multipart", 140),
        "rfc822_past_bound.eml": ("rfc822_chain", 140),
        "saved_chain.eml": ("saved_rfc822_chain", 40),
        "same_names.eml": ("same_name_parts", 40),
        "thrash.eml": ("boundary_thrash", 20),
        "many_words.eml": ("encoded_words", 300),
        "uu_overcount.eml": ("uu_overcount", 40),
        "tnef_lengths.eml": ("tnef_lengths", 400)}.items():
    put("engine_message_fuzz", seed, bomb(name, size))
put("engine_mailbox_fuzz", "same_names.mbox",
    b"From x\n" + bomb("same_name_parts", 10) + b"\nFrom y\n" + bomb("uu_same_name", 10))

# The parameter parser: quoted-strings, RFC 2231 sections in any order, %XX, charset prefixes,
# and the headers a file name may come from, in both orders.
for i, block in enumerate([
        "Content-Type: text/plain; name=\"a \\\"q\\\" \\\\ b;c.txt\"\n",
        "Content-Disposition: attachment; filename*1*=%20two.txt; filename*0*=utf-8'en'one;"
        " filename=\"plain.txt\"\n",
        "Content-Disposition: attachment; filename*0=\"a\"; filename*2=c; filename*1*=%62\n",
        "Content-Type: text/plain; name*=iso-8859-1''caf%E9%00%0D%0A.txt\n",
        "Content-Type: text/plain; name=\"a.txt\"\nContent-Disposition: attachment; filename=\"\"\n",
        "Content-Location: http://x/dir/\nContent-Disposition: inline; filename*=utf-8''\n",
        "Content-Type: application/applefile; name=x\nContent-Disposition: inline; filename=y\n",
        "Content-Type: multipart/appledouble; boundary=b\nContent-Disposition: inline; "
        "filename=\"photo\"\n",
        "Content-Type: text/plain; name='single.txt'; name=second.txt; NAME*999999=z\n",
        "Content-Type: text/plain; name=\"=?utf-8?Q?a=0D=0Ab?=\"\x00Content-Type: x; name=y\n"]):
    put("header_params_fuzz", "h%d.hdr" % i, block)

# LZFu: the published example, as a whole value and as bare data; MELA; a bad CRC; sizes that
# do not match; a raw size the data cannot reach.
put("lzfu_fuzz", "example.lzfu", b"\x00" + lzfu)
put("lzfu_fuzz", "example.data", b"\x01" + lzfu[16:])
put("lzfu_fuzz", "example_raw_size.data", b"\x03\x10\x00" + lzfu[16:])
put("lzfu_fuzz", "mela.lzfu", b"\x00" + struct.pack("<IIII", 18, 6, 0x414C454D, 0) + b"{\\rtf}")
put("lzfu_fuzz", "mela_short.lzfu", b"\x00" + struct.pack("<IIII", 18, 9, 0x414C454D, 0) +
    b"{\\rtf}")
put("lzfu_fuzz", "bad_crc.lzfu", b"\x00" + lzfu[:12] + b"\x00\x00\x00\x00" + lzfu[16:])
put("lzfu_fuzz", "comp_size.lzfu", b"\x00" + struct.pack("<I", 0x2e) + lzfu[4:])
put("lzfu_fuzz", "raw_size.lzfu", b"\x00" + lzfu[:4] + struct.pack("<I", 0xFFFFFFFF) + lzfu[8:])
put("lzfu_fuzz", "long_references.data", b"\x01" + b"\xff" + bytes.fromhex("00ff") * 8)

# Property lists as the walk reads them, behind the shape byte (1: attAttachment, 2: data
# record, 4: title record, 8: twice).
put("tnef_props_fuzz", "named.props", b"\x00" + named_props)
put("tnef_props_fuzz", "attachment.props", b"\x01" + props(
    struct.pack("<II", 0x37050003, 5),
    counted(0x3707001F, "long \u00e9 name.txt\x00".encode("utf-16-le")),
    counted(0x3704001E, b"SHORT~1.TXT\x00"),
    counted(0x37010102, b"attachment bytes")))
put("tnef_props_fuzz", "embedded.props", b"\x09" + props(
    counted(0x3701000D, iid_imessage + inner)))
put("tnef_props_fuzz", "data_record_first.props", b"\x0f" + props(
    counted(0x3707001E, b"long.txt\x00"), counted(0x37010102, b"from the properties")))

# Names to convert to UTF-8: the first byte picks the charset from the target's table (index mod
# its length, below 8 times it) or, above, takes the bytes up to the first LF as its name.
UTF8_CHARSETS = ["", "utf-8", "UTF-8", "us-ascii", "iso-8859-1", "windows-1252", "iso-8859-15",
                 "koi8-r", "shift_jis", "euc-jp", "iso-2022-jp", "utf-7", "utf-16", "utf-16le",
                 "utf-16be", "utf-32", "gb18030", "big5", "euc-kr", "utf-8*en", "x-unknown",
                 "utf-8/translit", "utf 8", "cp1251"]


def utf8_seed(name, charset, text):
    put("utf8_names_fuzz", name, bytes([UTF8_CHARSETS.index(charset)]) + text)


utf8_seed("none_ascii", "", b"report.txt")
utf8_seed("none_utf8", "", "caf\u00e9 \u20ac.txt".encode())
utf8_seed("none_latin1", "", b"caf\xe9.txt")
utf8_seed("none_cp1252_high", "", bytes(range(0x80, 0xa0)) + b".txt")
utf8_seed("utf8_cut", "utf-8", "na\u00efve\u4e2d".encode()[:-1])
utf8_seed("utf8_breaks", "utf-8", b"a\rb\nc\x00d.txt")
utf8_seed("latin1", "iso-8859-1", b"\xe9t\xe9.doc")
utf8_seed("koi8", "koi8-r", "\u043f\u0440\u0438\u0432\u0435\u0442".encode("koi8-r"))
utf8_seed("sjis", "shift_jis", "\u65e5\u672c\u8a9e.txt".encode("shift_jis"))
utf8_seed("sjis_cut", "shift_jis", "\u65e5\u672c".encode("shift_jis")[:-1])
utf8_seed("jis", "iso-2022-jp", "\u65e5\u672c\u8a9e.txt".encode("iso-2022-jp"))
utf8_seed("jis_cut_escape", "iso-2022-jp", b"ab\x1b$")
utf8_seed("jis_unclosed", "iso-2022-jp", b"\x1b$BF|K\\")
utf8_seed("utf7", "utf-7", "\u00e9t\u00e9 \u65e5.txt".encode("utf-7"))
utf8_seed("utf7_unclosed", "utf-7", b"a+AOk")
utf8_seed("utf16_odd", "utf-16le", "ab.txt".encode("utf-16-le") + b"c")
utf8_seed("utf16_bom", "utf-16", "\ufeffname.txt".encode("utf-16-be"))
utf8_seed("utf16_surrogate_cut", "utf-16be", "\U0001f600".encode("utf-16-be")[:2])
utf8_seed("utf32", "utf-32", "x\u00e9".encode("utf-32"))
utf8_seed("gb18030", "gb18030", "\u6587\u4ef6.txt".encode("gb18030"))
utf8_seed("language_tag", "utf-8*en", "r\u00e9sum\u00e9.pdf".encode())
utf8_seed("unknown", "x-unknown", b"caf\xe9.txt")
utf8_seed("translit", "utf-8/translit", b"caf\xe9.txt")
put("utf8_names_fuzz", "raw_charset", b"\xff" + b"ISO-8859-7\n" + b"\xe1\xe2\xe3.txt")
put("utf8_names_fuzz", "raw_charset_long", b"\xff" + b"x" * 70 + b"\n\xe9")
put("utf8_names_fuzz", "long_name", b"\x00" + "\u00e9".encode() * 200 + b".extension")

# The anomaly checks: the first byte picks the check (mod 4), the second the settings or shape.
# 0: a whole run over a message.
ANOMALY_MESSAGES = {
    "unclosed": "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n",
    "b64_cut": ("Content-Type: application/octet-stream; name=a.bin\n"
                "Content-Transfer-Encoding: base64\n\nQUJDRA=\n"),
    "b64_outside": ("Content-Type: application/octet-stream; name=a.bin\n"
                    "Content-Transfer-Encoding: base64\n\nQU JD*RA==\n"),
    "repeated": "Content-Type: text/plain\nContent-Type: text/html\n\nbody\n",
    "repeated_param": "Content-Type: text/plain; name=a.txt; name=b.txt\n\nbody\n",
    "rfc2231_param": "Content-Type: text/plain; name=a.txt; name*0=b; name*1=.txt\n\nbody\n",
    "mismatch": ("Content-Type: text/plain; name=a.txt\n"
                 "Content-Disposition: attachment; filename=b.txt\n\nbody\n"),
    "partial": "Content-Type: message/partial; id=\"x@y\"; number=1; total=2\n\nSubject: a\n\nb\n",
    "no_headers": "just text\nno fields\n",
    "unterminated": ("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
                     "--b\nContent-Type: text/plain\n\nx\n--b--\n"),
    "header_at_end": "Subject: a\nContent-Type: text/plain",
    "signature": ("Content-Type: text/plain; name=notes.txt\nContent-Transfer-Encoding: base64\n\n"
                  + base64.encodebytes(b"MZ" + b"\0" * 58 + struct.pack("<I", 64) + b"PE\0\0"
                                       + b"\0" * 32).decode()),
    "elf_as_pdf": ("Content-Type: application/pdf; name=a.pdf\nContent-Transfer-Encoding: base64\n\n"
                   + base64.encodebytes(b"\x7fELF\x02\x01\x01" + b"\0" * 40).decode()),
    "uu_cut": "Subject: uu\n\nbegin 644 a.txt\n%-=E;&QO\n",
    "clean": MESSAGES["multipart"],
    "nested": MESSAGES["nested"],
}
for i, (name, text) in enumerate(sorted(ANOMALY_MESSAGES.items())):
    put("anomalies_fuzz", "run_" + name, bytes([0, (i * 37) & 0xFF]) + text.encode("latin-1"))
# 1: the signature check over each start of the bytes.
for name, head in {
        "pe": b"MZ" + b"\0" * 58 + struct.pack("<I", 64) + b"PE\0\0",
        "pe_far": b"MZ" + b"\0" * 58 + struct.pack("<I", 0xFFFFFFF0),
        "elf": b"\x7fELF\x02\x01",
        "macho_fat": b"\xca\xfe\xba\xbe\x00\x00\x00\x02",
        "java_class": b"\xca\xfe\xba\xbe\x00\x00\x00\x34",
        "macho64": b"\xcf\xfa\xed\xfe\x07\x00\x00\x01",
        "zip": b"PK\x03\x04\x14\x00",
        "rar": b"Rar!\x1a\x07\x01\x00",
        "7z": b"7z\xbc\xaf\x27\x1c",
        "gzip": b"\x1f\x8b\x08",
        "ole2": b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1",
        "pdf": b"%PDF-1.7\n",
        "rtf": b"{\\rtf1\\ansi",
        "script": b"#!/bin/sh\n",
        "script_space": b"#! /usr/bin/env python\n"}.items():
    put("anomalies_fuzz", "sig_" + name, b"\x01\x00" + head)
# 2: two fields of one kind (the second byte mod 3: Content-Type, -Transfer-Encoding,
# -Disposition; bit 2: the same value twice), values split at "|".
put("anomalies_fuzz", "rep_type", b"\x02\x00text/plain|text/html")
put("anomalies_fuzz", "rep_type_params", b"\x02\x00text/plain; charset=a|text/plain; charset=b")
put("anomalies_fuzz", "rep_type_space", b"\x02\x00text/plain |  text/plain")
put("anomalies_fuzz", "rep_cte", b"\x02\x01base64|7bit")
put("anomalies_fuzz", "rep_disposition", b"\x02\x02attachment; filename=a.txt|inline")
put("anomalies_fuzz", "rep_same", b"\x02\x04multipart/mixed; boundary=x")
# 3: a clean multipart built from the bytes: the second byte gives the number of parts (mod 5,
# plus one) and the settings; each part's first byte its encoding (mod 3).
put("anomalies_fuzz", "clean_one", b"\x03\x00\x00hello world")
put("anomalies_fuzz", "clean_three", b"\x03\x02\x00" + bytes(range(256)) + b"\x01=.\xff\x02text")
put("anomalies_fuzz", "clean_binary", b"\x03\x24\x01MZ\x90\x00PK\x03\x04\x7fELF" * 4)
put("anomalies_fuzz", "clean_five", b"\x03\x7c" + b"\x02--boundary\nbegin 644 x\n" * 5)

/*
 * Checks how the first bytes of a file are matched to a known kind, and how that kind is held
 * against what a message declares. Sample heads are built by small helpers or written as literals,
 * then looked up with find_signature. The second test passes the signature found, together with a
 * declared type and file names, to contradicting, and expects back the type or name that
 * disagrees, or an empty text.
 */
#include "formats/signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace mailvex;

namespace {

// A Windows executable's start: "MZ", the offset of its PE header at 0x3C, and that header.
std::string pe_start(unsigned pe_at, bool with_header = true) {
  // The size stays 512 whatever the offset. A header at 0x1FC ends exactly at byte 512 and fits;
  // at 0x200 the size test skips it, since replace at the very end would make the string longer.
  // Only the two low bytes of the offset are written, low byte first, and the upper two stay zero.
  std::string s(512, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  s[0x3C] = static_cast<char>(pe_at & 0xFF);
  s[0x3D] = static_cast<char>((pe_at >> 8) & 0xFF);
  if (with_header && pe_at + 4 <= s.size()) s.replace(pe_at, 4, std::string("PE\0\0", 4));
  return s;
}

std::string bytes(std::initializer_list<unsigned> v) {
  std::string s;
  for (unsigned b : v) s.push_back(static_cast<char>(b));
  // The filler puts ordinary bytes after the magic, so a match cannot depend on the text ending
  // there.
  return s + std::string(16, 'x');
}

// Turns a null result into "none", so that a table row can expect no match by name.
const char* kind(std::string_view head) {
  const formats::Signature* sig = formats::find_signature(head);
  return sig != nullptr ? sig->name : "none";
}

}  // namespace

TEST(FindSignature, each_kind_by_its_start_and_text_by_none) {
  struct Case {
    std::string head;
    const char* want;
  };
  const Case cases[] = {
      {pe_start(0x80), "PE"},
      {pe_start(0x1FC), "PE"},
      {pe_start(0x80, false), "none"},  // "MZ" without a PE header: could be any text
      {pe_start(0x200), "none"},        // a header offset past the bytes kept
      {"MZ Corporation quarterly report\n", "none"},
      {bytes({0x7F, 'E', 'L', 'F', 2, 1, 1}), "ELF"},
      {bytes({0xFE, 0xED, 0xFA, 0xCE}), "Mach-O"},
      {bytes({0xFE, 0xED, 0xFA, 0xCF}), "Mach-O"},
      {bytes({0xCE, 0xFA, 0xED, 0xFE}), "Mach-O"},
      {bytes({0xCF, 0xFA, 0xED, 0xFE}), "Mach-O"},
      {bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2}), "Mach-O"},  // universal, two architectures
      {bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 52}), "none"},   // a Java class file, version 52
      {bytes({'P', 'K', 3, 4}), "ZIP"},
      {bytes({'P', 'K', 5, 6}), "none"},
      {bytes({'R', 'a', 'r', '!', 0x1A, 7, 0}), "RAR"},
      {bytes({'R', 'a', 'r', '!', 0x1A, 7, 1, 0}), "RAR"},
      {bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), "7z"},
      {bytes({0x1F, 0x8B, 8}), "gzip"},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), "OLE2"},
      {"%PDF-1.7\n", "PDF"},
      {"%PDF", "none"},
      {"{\\rtf1\\ansi", "RTF"},
      {"#!/bin/sh\n", "script"},
      {"#! /usr/bin/perl\n", "script"},
      {"#!important news\n", "none"},
      {"", "none"},
      {"P", "none"},
  };
  for (const auto& c : cases) {
    // Heads hold NULs and unprintable bytes and can be 512 long, so the trace shows the first 16
    // in escaped form.
    SCOPED_TRACE(testing::PrintToString(c.head.substr(0, 16)));
    EXPECT_STREQ(kind(c.head), c.want);
  }
}

TEST(Contradicting, a_declared_type_or_name_that_says_another_kind) {
  struct Case {
    std::string head;
    const char* type;
    std::vector<std::string_view> names;
    const char* want;  // what contradicts, "" for nothing
  };
  const std::string pe = pe_start(0x80);
  const std::string zip = bytes({'P', 'K', 3, 4});
  const std::string ole = bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
  // The declared type is looked at before the names: with "image/png" and "setup.exe" on a PE file
  // the answer is the type, though the name fits. Among names, one that fits does not excuse a
  // later one that does not.
  const Case cases[] = {
      {pe, "image/png", {"photo.png"}, "image/png"},
      {pe, "application/octet-stream", {"photo.png"}, "photo.png"},
      {pe, "application/octet-stream", {"setup.exe"}, ""},
      {pe, "application/x-msdownload", {}, ""},
      {pe, "", {"SETUP.EXE"}, ""},                        // no Content-Type; extensions in any case
      {pe, "application/octet-stream", {"payload"}, ""},  // no extension: says nothing
      {pe, "application/octet-stream", {"payload.bin"}, ""},          // a generic one neither
      {pe, "application/octet-stream", {"a.exe", "a.txt"}, "a.txt"},  // every name counts
      {pe, "image/png", {"setup.exe"}, "image/png"},
      {zip,
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       {"report.docx"},
       ""},
      {zip, "application/vnd.ms-excel", {"sheet.xlsx"}, ""},
      {zip, "application/octet-stream", {"app.apk"}, ""},
      {zip, "application/pdf", {"invoice.pdf"}, "application/pdf"},
      {ole, "application/msword", {"letter.doc"}, ""},
      {ole, "application/vnd.ms-outlook", {"mail.msg"}, ""},
      {"{\\rtf1", "application/msword", {"letter.doc"}, ""},
      {"#!/bin/sh\n", "text/plain", {"x.sh"}, ""},
      {"#!/bin/sh\n", "text/plain", {}, ""},
      {"#!/bin/sh\n", "image/jpeg", {"x.jpg"}, "image/jpeg"},
      {"%PDF-1.4", "application/pdf", {"a.pdf"}, ""},
      {"%PDF-1.4", "application/octet-stream", {"a.pdf."}, ""},  // trailing dots dropped
      {"%PDF-1.4", "application/octet-stream", {"a.jpg"}, "a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + (c.names.empty() ? "" : std::string(c.names[0])));
    const formats::Signature* sig = formats::find_signature(c.head);
    // Each head in the table must be a known kind, because the signature is dereferenced below.
    ASSERT_NE(sig, nullptr);
    formats::Declared d;
    d.type = c.type;
    // Declared gets a bare pointer and a count, so the vector in the case must outlive the call.
    // With no names the count is 0.
    d.names = c.names.data();
    d.name_count = static_cast<int>(c.names.size());
    EXPECT_EQ(formats::contradicting(*sig, d), c.want);
  }
}

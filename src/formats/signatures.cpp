// The signatures of executables and archives, and the types and extensions that declare each.
//
// How strictly a start is taken as a signature, so that ordinary text is never one:
// - "MZ" counts as a Windows executable only when its DOS header points (at offset 0x3C) to a
//   "PE\0\0" header within the bytes kept: a text that starts with "MZ" is not one;
// - 0xCAFEBABE is a Mach-O universal binary only with 1 to 30 architectures after it (a Java
//   class file has its version, 45 and up, there);
// - "#!" starts a script only when a path follows ("#!/", or "#! /"), as the system needs.
#include "formats/signatures.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mailvex::formats {

namespace {

using namespace std::string_view_literals;  // for the signatures that hold a NUL

// Types that say nothing of what a file is.
constexpr const char* generic_types[] = {"application/octet-stream",   "binary/octet-stream",
                                         "application/binary",         "application/unknown",
                                         "application/x-download",     "application/download",
                                         "application/force-download", "application/x-unknown",
                                         "application/data",           nullptr};
// Extensions that say nothing of what a file is.
constexpr const char* generic_extensions[] = {"bin", "dat", "tmp", nullptr};

// ---- the table: one row per kind; the types and extensions that declare it ----

constexpr const char* pe_types[] = {"application/x-msdownload",
                                    "application/x-msdos-program",
                                    "application/x-dosexec",
                                    "application/x-executable",
                                    "application/vnd.microsoft.portable-executable",
                                    "application/x-ms-dos-executable",
                                    "application/x-winexe",
                                    "application/exe",
                                    "application/x-exe",
                                    nullptr};
constexpr const char* pe_extensions[] = {"exe", "dll", "sys", "scr", "com", "cpl",
                                         "ocx", "drv", "efi", "pif", "mui", nullptr};

constexpr const char* elf_types[] = {"application/x-executable", "application/x-elf",
                                     "application/x-sharedlib",  "application/x-pie-executable",
                                     "application/x-object",     nullptr};
constexpr const char* elf_extensions[] = {"so", "elf", "o", "ko", "out", "axf", "run", nullptr};

constexpr const char* macho_types[] = {"application/x-mach-binary", "application/x-mach-o",
                                       "application/x-mach-o-executable",
                                       "application/x-executable", nullptr};
constexpr const char* macho_extensions[] = {"dylib", "bundle", "macho", "o", nullptr};

// OOXML, OpenDocument, Java and Android archives and the like are ZIP files.
constexpr const char* zip_types[] = {"application/zip",
                                     "application/x-zip",
                                     "application/x-zip-compressed",
                                     "application/zip-compressed",
                                     "application/x-compressed",
                                     "application/java-archive",
                                     "application/x-java-archive",
                                     "application/vnd.android.package-archive",
                                     "application/epub+zip",
                                     "application/vnd.openxmlformats-officedocument.",
                                     "application/vnd.oasis.opendocument.",
                                     "application/vnd.ms-",  // macro-enabled OOXML, old labels
                                     "application/msword",
                                     "application/x-xpinstall",
                                     "application/vnd.google-earth.kmz",
                                     "application/oxps",
                                     nullptr};
constexpr const char* zip_extensions[] = {
    "zip",  "jar",  "apk",  "docx",  "docm", "dotx", "dotm", "xlsx", "xlsm", "xltx",
    "xltm", "xlsb", "xlam", "pptx",  "pptm", "potx", "ppsx", "ppsm", "odt",  "ods",
    "odp",  "odg",  "odf",  "ott",   "epub", "xpi",  "war",  "ear",  "kmz",  "xps",
    "oxps", "vsdx", "vsix", "nupkg", "ipa",  "aar",  "whl",  "crx",  nullptr};

constexpr const char* rar_types[] = {"application/x-rar-compressed", "application/vnd.rar",
                                     "application/x-rar", nullptr};
constexpr const char* rar_extensions[] = {"rar", "cbr", nullptr};

constexpr const char* sevenzip_types[] = {"application/x-7z-compressed", nullptr};
constexpr const char* sevenzip_extensions[] = {"7z", nullptr};

constexpr const char* gzip_types[] = {
    "application/gzip",    "application/x-gzip",           "application/x-gunzip",
    "application/gzipped", "application/x-compressed-tar", "application/x-tgz",
    "application/x-tar",   "application/x-compressed",     nullptr};
constexpr const char* gzip_extensions[] = {"gz", "tgz", "gzip", "svgz", "emz", "wmz", nullptr};

// The compound file of Office 97-2003 documents, Outlook items and Windows installers.
constexpr const char* ole_types[] = {"application/msword",          "application/vnd.ms-",
                                     "application/x-msi",           "application/x-ole-storage",
                                     "application/vnd.visio",       "application/x-msword",
                                     "application/x-msexcel",       "application/x-mspowerpoint",
                                     "application/x-tika-msoffice", nullptr};
constexpr const char* ole_extensions[] = {"doc", "dot", "xls", "xlt", "xla", "ppt",  "pot",
                                          "pps", "msg", "msi", "msp", "vsd", "pub",  "mpp",
                                          "wps", "shs", "ole", "mst", "oft", nullptr};

constexpr const char* pdf_types[] = {"application/pdf",
                                     "application/x-pdf",
                                     "application/acrobat",
                                     "applications/vnd.pdf",
                                     "text/pdf",
                                     "text/x-pdf",
                                     nullptr};
constexpr const char* pdf_extensions[] = {"pdf", nullptr};

// Word saves RTF under its own type and extension as often as under RTF's.
constexpr const char* rtf_types[] = {"application/rtf",   "text/rtf",           "text/richtext",
                                     "application/x-rtf", "application/msword", nullptr};
constexpr const char* rtf_extensions[] = {"rtf", "doc", "wri", nullptr};

// A script is text: a text type declares it, as do the scripts' own types.
constexpr const char* script_types[] = {"text/",
                                        "application/x-sh",
                                        "application/x-shellscript",
                                        "application/x-csh",
                                        "application/x-perl",
                                        "application/x-python",
                                        "application/x-ruby",
                                        "application/x-php",
                                        "application/x-httpd-php",
                                        nullptr};
constexpr const char* script_extensions[] = {"sh",  "bash", "zsh",     "ksh", "csh",  "py",   "pl",
                                             "pm",  "rb",   "cgi",     "php", "tcl",  "awk",  "sed",
                                             "lua", "js",   "command", "txt", "text", nullptr};

constexpr std::uint32_t load_le32(std::string_view s, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
constexpr std::uint32_t load_be32(std::string_view s, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

constexpr std::size_t pe_offset_field = 0x3C;

bool is_pe(std::string_view h) noexcept {
  if (!h.starts_with("MZ") || h.size() < pe_offset_field + 4) return false;
  const std::uint32_t at = load_le32(h, pe_offset_field);
  return at <= h.size() - 4 && h.substr(at, 4) == "PE\0\0"sv;
}
bool is_elf(std::string_view h) noexcept {
  return h.starts_with(
      "\x7f"
      "ELF");
}
bool is_macho(std::string_view h) noexcept {
  if (h.size() < 8) return false;
  const std::uint32_t magic = load_be32(h, 0);
  if (magic == 0xFEEDFACE || magic == 0xFEEDFACF || magic == 0xCEFAEDFE || magic == 0xCFFAEDFE)
    return true;
  const std::uint32_t archs = load_be32(h, 4);
  return (magic == 0xCAFEBABE || magic == 0xCAFEBABF) && archs >= 1 && archs <= 30;
}
bool is_zip(std::string_view h) noexcept { return h.starts_with("PK\x03\x04"); }
bool is_rar(std::string_view h) noexcept { return h.starts_with("Rar!\x1a\x07"); }
bool is_7z(std::string_view h) noexcept { return h.starts_with("7z\xbc\xaf\x27\x1c"); }
bool is_gzip(std::string_view h) noexcept { return h.starts_with("\x1f\x8b\x08"); }
bool is_ole(std::string_view h) noexcept {
  return h.starts_with("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1");
}
bool is_pdf(std::string_view h) noexcept { return h.starts_with("%PDF-"); }
bool is_rtf(std::string_view h) noexcept { return h.starts_with("{\\rtf"); }
bool is_script(std::string_view h) noexcept {
  return h.starts_with("#!/") || h.starts_with("#! /");
}

struct Row {
  bool (*matches)(std::string_view) noexcept;
  Signature sig;
};

constexpr Row table[] = {
    {is_pe, {"PE", pe_types, pe_extensions}},
    {is_elf, {"ELF", elf_types, elf_extensions}},
    {is_macho, {"Mach-O", macho_types, macho_extensions}},
    {is_zip, {"ZIP", zip_types, zip_extensions}},
    {is_rar, {"RAR", rar_types, rar_extensions}},
    {is_7z, {"7z", sevenzip_types, sevenzip_extensions}},
    {is_gzip, {"gzip", gzip_types, gzip_extensions}},
    {is_ole, {"OLE2", ole_types, ole_extensions}},
    {is_pdf, {"PDF", pdf_types, pdf_extensions}},
    {is_rtf, {"RTF", rtf_types, rtf_extensions}},
    {is_script, {"script", script_types, script_extensions}},
};

constexpr unsigned char lower_ascii(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

bool equal_folded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(static_cast<unsigned char>(a[i])) !=
        lower_ascii(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// An entry ending in "/" or "." names every type it starts.
bool type_listed(const char* const* types, std::string_view type) noexcept {
  for (const char* const* t = types; *t != nullptr; ++t) {
    const std::string_view entry(*t);
    const bool prefix = entry.back() == '/' || entry.back() == '.' || entry.back() == '-';
    if (prefix ? type.starts_with(entry) : type == entry) return true;
  }
  return false;
}

bool extension_listed(const char* const* extensions, std::string_view ext) noexcept {
  for (const char* const* e = extensions; *e != nullptr; ++e) {
    if (equal_folded(ext, *e)) return true;
  }
  return false;
}

// The extension of `name`: what follows its last dot, trailing blanks and dots left out; empty
// when there is none.
std::string_view extension_of(std::string_view name) noexcept {
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.remove_suffix(1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ext;
}

}  // namespace

// Every byte that a signature of the table can start with (a row added above adds its own):
// most files start with none of them and cost one lookup.
constexpr int signature_starts[] = {'M', 0x7F, 0xFE, 0xCE, 0xCF, 0xCA, 'P',
                                    'R', '7',  0x1F, 0xD0, '%',  '{',  '#'};
constexpr std::array<bool, 256> make_first_bytes() noexcept {
  std::array<bool, 256> t{};
  for (const int c : signature_starts) t[static_cast<std::size_t>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> first_bytes = make_first_bytes();

const Signature* find_signature(std::string_view head) noexcept {
  if (head.empty() || !first_bytes[static_cast<unsigned char>(head[0])]) return nullptr;
  for (const Row& row : table) {
    if (row.matches(head)) return &row.sig;
  }
  return nullptr;
}

std::string_view contradicting(const Signature& sig, const Declared& declared) noexcept {
  const std::string_view type = declared.type;
  if (!type.empty() && !type_listed(sig.types, type) && !type_listed(generic_types, type))
    return type;
  for (int i = 0; i < declared.name_count; ++i) {
    const std::string_view name = declared.names[i];
    const std::string_view ext = extension_of(name);
    if (ext.empty() || extension_listed(sig.extensions, ext) ||
        extension_listed(generic_extensions, ext))
      continue;
    return name;
  }
  return {};
}

}  // namespace mailvex::formats

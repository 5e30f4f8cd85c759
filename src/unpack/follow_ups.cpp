// What becomes of a file the engine has written, in the order the engine has always followed:
// the uudecoder runs on a text or raw body as soon as it is closed (a uudecoded winmail.dat goes
// on to the TNEF decoder), then the dispatch hands an application/ms-tnef part to the TNEF decoder
// and unpacks an MHT archive; the walker then tests attachments, plain bodies and saved embedded
// entities for a message inside. The double-CR file saved while a header block was read is taken
// as soon as the block is parsed.
//
// Result rules kept on purpose:
// - A text body that held uuencoded files ends normally, even when the input ended inside it.
// - The raw writer's result is the uudecoder's count of files.
// - What an unpacked file holds never changes where the stream that wrote it stands.
// - The uudecoder reads back exactly the path that was written: it is joined the same way.
#include "unpack/follow_ups.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/header_reader.h"
#include "mime/message_probe.h"
#include "output/output_dir.h"
#include "unpack/results.h"
#include "unpack/run.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

constexpr std::size_t text_path_chars = 1023;     // output path of the text and raw writers
constexpr std::size_t path_size = 1024;           // joined paths of the dispatch's follow-ups
constexpr std::size_t uudec_name_size = 129;      // hinfo's uudec_name
constexpr std::size_t winmail_prefix_chars = 11;  // strlen("winmail.dat")

enum class Caller { text, raw };

void hand_over_tnef(Run& run, const char* dir, mime::PartHeaders* hinfo, Caller who) noexcept {
  if (run.debugging()) {
    if (who == Caller::text) {
      base::log("%s:%d:MIME_decode_text:DEBUG: Decoding TNEF format\n", module_name, __LINE__);
    } else {
      base::log("%s:%d:MIME_decode_raw:DEBUG: Decoding TNEF format\n", module_name, __LINE__);
    }
  }
  base::copy_bounded(hinfo->filename.data(), hinfo->uudec_name.data(), hinfo->filename.size());
  std::array<char, text_path_chars + 1> path{};
  if (!output::join_path(dir, hinfo->filename.data(), path)) return;
  formats::unpack_tnef_file(run.settings.tnef, run.tnef_names, run.output_dir, dir, path.data(),
                            run.manifest, run.settings.name_filter, run.names_to_utf8());
}

// Extracts the uuencoded files of the part's file just written, at "dir/<hinfo->filename>". The
// uudecoder's count, or -1 when it failed for want of memory or for an unknown reason.
int run_uudecode(Run& run, const char* dir, mime::PartHeaders* hinfo, Caller who) noexcept {
  const bool debug = run.debugging();
  // the path the writer wrote, joined the same way
  std::array<char, text_path_chars + 1> path{};
  output::join_path(dir, hinfo->filename.data(), path);
  if (debug) {
    if (who == Caller::text) {
      base::log("%s:%d:MIME_decode_text:DEBUG: Decoding UUencoded data in file '%s'\n", module_name,
                __LINE__, hinfo->filename.data());
    } else {
      base::log("%s:%d:MIME_decode_raw:DEBUG: Decoding UUencoded data\n", module_name, __LINE__);
    }
  }
  const int whole_file = who == Caller::text ? 1 : 0;
  const formats::UudecodeResult decoded = formats::uudecode(
      run.settings.uudecode, nullptr, run.line_ends, run.settings.reader, run.boundaries,
      run.output_dir, dir, path.data(), hinfo->uudec_name.data(), static_cast<int>(uudec_name_size),
      whole_file, run.manifest, run.settings.name_filter, uudecode_naming(run));
  int count = decoded.files;
  if (count == -1) {
    const int code = decoded.error;
    if (code == formats::uudecode_short_file || code == formats::uudecode_open_failed ||
        code == formats::uudecode_no_name) {
      MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: Nullifying uuencode_error result %d", code);
      count = 0;
    } else if (code == formats::uudecode_no_memory) {
      base::log("%s:%d:MIME_decode_raw:ERROR: Failure to allocate memory for UUdecode process",
                module_name, __LINE__);
      return result::failed;
    } else {
      base::log("%s:%d:MIME_decode_raw:ERROR: Unknown return code from UUDecode process [%d]",
                module_name, __LINE__, code);
      return result::failed;
    }
  }
  const char* uuname = hinfo->uudec_name.data();
  if (who == Caller::text) {
    MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: hinfo = %p\n", static_cast<void*>(hinfo));
    MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: Done. [ UUName = '%s' ]\n", uuname);
    if (::strncasecmp(uuname, "winmail.dat", winmail_prefix_chars) == 0) {
      hand_over_tnef(run, dir, hinfo, who);
    }
    return count;
  }
  if (uuname[0] != '\0') {
    if (::strcasecmp(uuname, "winmail.dat") == 0) {
      hand_over_tnef(run, dir, hinfo, who);
    } else {
      base::log("%s:%d:MIME_decode_raw:WARNING: hinfo has been clobbered.\n", module_name,
                __LINE__);
    }
  }
  return count;
}

[[gnu::noinline]] void decode_tnef(Run& run, const char* dir,
                                   const mime::PartHeaders* hinfo) noexcept {
  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding TNEF format\n");
  char path[path_size];
  if (!output::join_path(dir, hinfo->filename.data(), path)) return;
  formats::unpack_tnef_file(run.settings.tnef, run.tnef_names, run.output_dir, dir, path,
                            run.manifest, run.settings.name_filter, run.names_to_utf8());
}

// An x-uuencode part writes the files its begin lines name, never one under the part's name:
// there is nothing of that name to read back. Nor is there when the part's file could not be
// created or written whole: what is there is not the part (or not all of it).
bool wrote_part_file(const Run& run, const mime::PartHeaders* hinfo) noexcept {
  return hinfo->content_transfer_encoding != mime::ENCODING_UUENCODE && !run.part_file_failed;
}

// True when the dispatch has already unpacked the file just written as an MHT archive.
bool unpacked_as_mht(const Run& run, const mime::PartHeaders* hinfo) noexcept {
  return run.settings.decode_mht != 0 && has_mht_name(hinfo);
}

}  // namespace

formats::UudecodeNaming uudecode_naming(Run& run) noexcept {
  return {run.part_names, run.settings.blankfileprefix.data(), run.names_to_utf8()};
}

bool has_mht_name(const mime::PartHeaders* hinfo) noexcept {
  return std::strstr(hinfo->filename.data(), ".mht") != nullptr ||
         std::strstr(hinfo->name.data(), ".mht") != nullptr;
}

int probe_message_file(const Run& run, const char* path) noexcept {
  const output::NamingOptions& g = run.settings.naming;
  MAILVEX_TRACE(g.debug > 0, "MIME_is_file_RFC822:DEBUG: Testing %s for RFC822 headers", path);
  if (const std::string* head = run.output_dir.written_head(path)) {
    return mime::looks_like_message(*head, g.qmail_bounce, g.debug);
  }
  const base::File f{std::fopen(path, "rbe")};
  if (!f) {
    if (g.quiet == 0) {
      base::log("%s:%d:MIME_is_file_mime:ERROR: cannot open file '%s' for reading (%s)",
                module_name, __LINE__, path, std::strerror(errno));
    }
    return 0;
  }
  return mime::stream_looks_like_message(f.get(), g.qmail_bounce, g.debug);
}

int FollowUps::after_text(const char* dir, mime::PartHeaders* hinfo,
                          const WrittenBody& body) noexcept {
  if (!body.uuencoded) return body.result;
  const bool debug = run_.debugging();
  if (run_uudecode(run_, dir, hinfo, Caller::text) < 0) return result::failed;
  MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: Completed decoding UUencoded data.\n");
  MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: result=%d ----------------Done\n", result::ok);
  return result::ok;
}

int FollowUps::after_raw(const char* dir, mime::PartHeaders* hinfo,
                         const WrittenBody& body) noexcept {
  if (!body.uuencoded) return body.result;
  int count = run_uudecode(run_, dir, hinfo, Caller::raw);
  if (count < 0) return result::failed;
  if (count == result::no_lines) count = result::ok;  // a count of 100 files included
  MAILVEX_TRACE(run_.debugging(), "MIME_decode_raw:DEBUG: End[result = %d]\n", count);
  return count;
}

void FollowUps::after_part(const char* dir, mime::PartHeaders* hinfo,
                           output::NamelessFiles* list) noexcept {
  if (!wrote_part_file(run_, hinfo)) return;
  if (hinfo->content_type == mime::CTYPE_TNEF) decode_tnef(run_, dir, hinfo);
  if (has_mht_name(hinfo) && run_.settings.decode_mht != 0) {
    MAILVEX_TRACE(run_.debugging(),
                  "MIME_decode_encoding:DEBUG: Microsoft MHT format email filename='%s'\n",
                  hinfo->filename.data());
    // the archive's own result does not change where this stream stands
    if (output::join_path(dir, hinfo->filename.data(), hinfo->filepath)) {
      again_.unpack_saved(dir, hinfo->filepath.data(), hinfo->current_recursion_level + 1, list);
    }
  }
}

void FollowUps::after_attachment(const char* dir, const mime::PartHeaders* hinfo, int level,
                                 output::NamelessFiles* list) noexcept {
  if (has_mht_name(hinfo) || !wrote_part_file(run_, hinfo)) return;
  std::string path;
  if (!output::join_path(dir, hinfo->filename.data(), path)) return;
  MAILVEX_TRACE(run_.debugging(), "MIME_unpack_stage2:DEBUG: Testing '%s' for email type",
                path.c_str());
  if (probe_message_file(run_, path.c_str()) != 0)
    again_.unpack_saved(dir, path.c_str(), level + 1, list);
}

void FollowUps::after_embedded(Embedded kind, const char* dir, mime::PartHeaders* hinfo, int level,
                               output::NamelessFiles* list) noexcept {
  if (!wrote_part_file(run_, hinfo)) return;
  const bool message = kind == Embedded::message;
  MAILVEX_TRACE(run_.debugging() && message,
                "MIME_handle_rfc822:DEBUG: Now attempting to extract contents of '%s'",
                hinfo->filename.data());
  const bool done = unpacked_as_mht(run_, hinfo);
  std::string path;
  if (!output::join_path(dir, hinfo->filename.data(), path)) return;
  base::copy_bounded(hinfo->filename.data(), path.c_str(), hinfo->filename.size());
  MAILVEX_TRACE(run_.debugging() && message,
                "MIME_handle_rfc822:DEBUG: Now attempting to extract contents of '%s'",
                path.c_str());
  // what the saved file holds does not change where this stream stands
  if (!done) again_.unpack_saved(dir, path.c_str(), level, list);
}

void FollowUps::after_plain_body(const char* dir, mime::PartHeaders* hinfo, int level,
                                 output::NamelessFiles* list) noexcept {
  if (has_mht_name(hinfo) || !wrote_part_file(run_, hinfo)) return;
  const Settings& g = run_.settings;
  if (output::join_path(dir, hinfo->filename.data(), hinfo->filepath) &&
      probe_message_file(run_, hinfo->filepath.data()) == 1) {
    if (g.qmail_bounce != 0) run_.header_state.message_check = g.qmail_bounce;
    // what the saved file holds does not change where this stream stands
    again_.unpack_saved(dir, hinfo->filepath.data(), level, list);
    if (g.qmail_bounce != 0) run_.header_state.message_check = 0;
  }
}

// The file is taken first, so that the nested unpack of that very file does not decode it
// again; the name is a copy, as that unpack may save further double-CR files.
void FollowUps::after_double_cr(const char* dir, mime::PartHeaders* hinfo, int level) noexcept {
  const DoubleCrFiles::Path file = run_.double_cr.take_pending();
  after_double_cr_file(file.data(), dir, hinfo, level);
}

int FollowUps::after_double_cr_file(const char* file, const char* dir,
                                    const mime::PartHeaders* hinfo, int level) noexcept {
  const Settings& g = run_.settings;
  if (file == nullptr || dir == nullptr || hinfo == nullptr) return 0;
  MAILVEX_TRACE(g.debug > 0, "MIME_doubleCR_decode:DEBUG: filename=%s, path=%s, recursion=%d", file,
                dir, level);
  mime::PartHeaders header = *hinfo;  // private copy: the caller's record stays as it is
  base::copy_bounded(header.filename.data(), file, header.filename.size());
  MAILVEX_TRACE(g.debug > 0, "MIME_doubleCR_decode:DEBUG: header.filename = %s",
                header.filename.data());
  if (probe_message_file(run_, file) != 0) {
    if (g.verbosity > 0) {
      base::log("Attempting to decode Double-CR delimeted MIME attachment '%s'\n", file);
    }
    return again_.unpack_as_new_run(dir, file, level);
  }
  if (formats::is_file_uuencoded(g.uudecode, file) != 0) {
    if (g.verbosity > 0) {
      base::log(
          "Attempting to decode UUENCODED attachment from Double-CR delimeted attachment '%s'\n",
          file);
    }
    formats::UudecodeOptions uu = g.uudecode;
    uu.double_cr_mode = 1;
    formats::uudecode(uu, nullptr, run_.line_ends, g.reader, run_.boundaries, run_.output_dir, dir,
                      file, header.uudec_name.data(), static_cast<int>(uudec_name_size), 1,
                      run_.manifest, g.name_filter, uudecode_naming(run_));
    // The uudecoder leaves CR breaks forced on after its own file; the body that follows
    // this header block is read with LF breaks, as after every header block.
    run_.line_ends.set_cr_breaks(0);
  }
  return 0;
}

}  // namespace mailvex::unpack

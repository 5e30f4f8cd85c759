// The dispatch of one body to its decoder: the output name (cleaned, or generated for a nameless
// part, then made free), the report, the decoded-files list, the decoder by transfer encoding,
// and the follow-ups on the file written (TNEF containers, MHT archives).
//
// Choices made here, on purpose:
// - With unique names on, nameless parts that will be discarded get a free name too, so nothing
//   the run writes replaces a file that was there before.
// - A base64 part that decodes to nothing and a raw part that held uuencoded files end normally;
//   the result of unpacking an MHT archive does not change the part's result.
// - A text body that runs to the end of the input (no closing boundary line) still goes to the
//   TNEF decoder or the MHT unpack: the file holds the whole body.
#include "unpack/dispatch.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/trace.h"
#include "formats/tnef.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/nameless.h"
#include "output/output_dir.h"
#include "output/output_file.h"
#include "output/part_names.h"
#include "unpack/body_writers.h"
#include "unpack/follow_ups.h"
#include "unpack/results.h"
#include "unpack/run.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

constexpr int skip_line_size = 1024;  // lines dropped after the end of base64 data

// The generated name of a nameless part.
void generate_name(Run& run, mime::PartHeaders* hinfo) noexcept {
  const Settings& g = run.settings;
  output::GeneratedNameForm form;
  form.prefix = g.blankfileprefix.data();
  form.prefix_given = g.blankfileprefix_set != 0;
  form.by_type = g.name_by_type == 1;
  run.part_names.generate(hinfo->filename.data(), hinfo->filename.size(), form,
                          hinfo->content_type_string.data());
}

// The names the part's header fields gave, for its manifest record; they point into `hinfo`.
int carried_names(const mime::PartHeaders* hinfo,
                  std::array<output::CarriedName, output::max_carried_names>& names) noexcept {
  int n = 0;
  for (int i = 0; i < hinfo->names.count() && n < output::max_carried_names; ++i) {
    output::NameOrigin from = output::NameOrigin::content_type;
    switch (hinfo->names.field(i)) {
      case mime::NameField::content_type:
        from = output::NameOrigin::content_type;
        break;
      case mime::NameField::disposition:
        from = output::NameOrigin::disposition;
        break;
      case mime::NameField::content_location:
        from = output::NameOrigin::location;
        break;
    }
    names[static_cast<std::size_t>(n++)] = {hinfo->names.text(i), from};
  }
  return n;
}

// After a base64 body ended before its part did, or for a part whose file could not be created:
// drops lines up to and including the next boundary line. Only a piece that starts a line can be
// a boundary line. True when a boundary line ended the skip, false at the end of the input.
[[gnu::noinline]] bool skip_to_boundary(mime::LineReader* f, mime::BoundaryStack& bounds) noexcept {
  char line[skip_line_size];
  bool line_start = true;
  while (f->read_line(line, skip_line_size) != nullptr) {
    const int len = static_cast<int>(std::strlen(line));
    if (f->at_end()) break;
    if (line_start && bounds.is_boundary_line(line) == 1) return true;
    line_start = len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r');
  }
  return false;
}

// A part whose file could not be created: its record (when `recorded`) says so. While the run
// still writes, its body is passed over, so that the walk goes on with the next part; once the
// run has stopped writing, the walk ends. The record's path is joined whole, so that it names
// the part's file also where that path is too long to be created.
[[gnu::noinline]] int pass_over_part(mime::LineReader* f, Run& run, const char* dir,
                                     const mime::PartHeaders* hinfo, int error,
                                     bool recorded = true) noexcept {
  std::string path;
  if (recorded && output::join_path(dir, hinfo->filename.data(), path)) {
    run.manifest.part_written(path.c_str(), hinfo->content_type_string.data(),
                              hinfo->content_transfer_encoding_string.data(),
                              hinfo->current_recursion_level, error, false);
  }
  run.part_file_failed = true;
  if (run.output_dir.stopped()) return result::failed;
  return skip_to_boundary(f, run.boundaries) ? result::ok : result::input_ended;
}

// A part whose name leaves no room beside the output directory: its file is not created, which
// fails the run like any file that could not be created, and gets the record of one (an
// x-uuencode part, which writes no file of its name, none). `original` and `generated` as the
// dispatch gives them to the manifest.
[[gnu::noinline]] int refuse_part(mime::LineReader* f, Run& run, const char* dir,
                                  const mime::PartHeaders* hinfo, const char* original,
                                  bool generated, bool writes_file) noexcept {
  run.output_dir.refused(ENAMETOOLONG);
  run.manifest.begin_part(original, generated, false);
  const int r = pass_over_part(f, run, dir, hinfo, ENAMETOOLONG, writes_file);
  run.manifest.end_part();
  return r;
}

void report(const Run& run, const mime::PartHeaders* hinfo) noexcept {
  const Settings& g = run.settings;
  if (g.verbose_oldstyle > 0) {
    base::log("Decoding: %s\n", hinfo->filename.data());
    return;
  }
  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: About to execute callback [0x%p]",
                reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(g.report_fn)));
  if (g.report_fn != nullptr) {
    g.report_fn(hinfo->filename.data(),
                g.header.verbose_contenttype != 0 ? hinfo->content_type_string.data() : nullptr);
  }
}

// `file` is the part's output file for the body writers; an x-uuencode part does not use it.
int decode_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo, int keep,
                output::OutputFile& file, bool message) noexcept {
  const int encoding = hinfo->content_transfer_encoding;
  const TextNuls nuls = message ? TextNuls::kept : TextNuls::as_spaces;
  int r = 0;
  switch (encoding) {
    case mime::ENCODING_BASE64:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding BASE64 format\n");
      r = write_base64_body(f, run, dir, hinfo, &file);
      if (r == base64_result::ended_at_boundary)
        return result::ok;  // the boundary line that ended the data is already under way
      // Data that runs to the end of the input (the body of a single-part message, a last part
      // without its closing boundary) ends normally: nothing is left to read, and the file is
      // looked into like any other.
      if (r == base64_result::input_ended) return result::ok;
      if (r == result::ok || r == base64_result::nothing_decoded) {
        // the data ended before the part did, possibly without a single byte
        skip_to_boundary(f, run.boundaries);
        return result::ok;
      }
      return r;
    case mime::ENCODING_7BIT:
    case mime::ENCODING_8BIT:
    case mime::ENCODING_QP:
      if (run.debugging()) {
        const char* what = encoding == mime::ENCODING_7BIT   ? "7BIT"
                           : encoding == mime::ENCODING_8BIT ? "8BIT"
                                                             : "Quoted-Printable";
        base::log("%s:%d:MIME_decode_encoding:DEBUG: Decoding %s format\n", module_name, __LINE__,
                  what);
      }
      return FollowUps(run, run).after_text(dir, hinfo,
                                            write_text_body(f, run, dir, hinfo, keep, &file, nuls));
    case mime::ENCODING_RAW:
    case mime::ENCODING_BINARY:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding RAW format\n");
      r = FollowUps(run, run).after_raw(dir, hinfo,
                                        write_raw_body(f, run, dir, hinfo, keep, &file));
      return r > 0 ? 0 : r;  // a count of uudecoded files is no failure
    case mime::ENCODING_UUENCODE:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding UUENCODED format\n");
      formats::uudecode(run.settings.uudecode, f, run.line_ends, run.settings.reader,
                        run.boundaries, run.output_dir, dir, hinfo->filename.data(),
                        hinfo->uudec_name.data(), static_cast<int>(hinfo->uudec_name.size()), 0,
                        run.manifest, run.settings.name_filter, uudecode_naming(run));
      return 0;
    case mime::ENCODING_UNKNOWN:
      MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Decoding UNKNOWN format\n");
      r = FollowUps(run, run).after_text(dir, hinfo,
                                         write_text_body(f, run, dir, hinfo, keep, &file, nuls));
      MAILVEX_TRACE(run.debugging(),
                    "MIME_decode_encoding:DEBUG: UNKNOWN Decode completed, result = %d\n", r);
      return r;
    default:
      MAILVEX_TRACE(run.debugging(),
                    "MIME_decode_encoding:DEBUG: Decoding format is not defined (%d)\n", encoding);
      r = FollowUps(run, run).after_raw(dir, hinfo,
                                        write_raw_body(f, run, dir, hinfo, keep, &file));
      return r > 0 ? 0 : r;
  }
}

}  // namespace

int write_part(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
               output::NamelessFiles* list, PartKind kind) noexcept {
  const Settings& g = run.settings;
  // after a full device or the size limit nothing more is written
  if (run.output_dir.stopped()) return result::failed;
  int keep = 1;
  bool generated = false;
  char* filename = hinfo->filename.data();
  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Start:DEBUG: (%s)\n", filename);

  // the name as the message gave it, for the manifest
  decltype(hinfo->filename) original{};
  if (run.manifest.on()) original = hinfo->filename;

  if (filename[0] != '\0') {
    MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Filename is valid, cleaning\n");
    output::clean_part_name(g.name_filter, filename);
  }
  if (filename[0] == '\0') {
    generate_name(run, hinfo);
    MAILVEX_TRACE(run.debugging(),
                  "MIME_decode_encoding:DEBUG: Filename is empty, setting to default...(%s)\n",
                  filename);
    keep = g.no_nameless != 0 ? 0 : 1;
    generated = true;
  }

  // The part's output file is created here, for whichever body writer writes it, in the same step
  // as its free name; an x-uuencode part writes files of other names only.
  const bool writes_file = hinfo->content_transfer_encoding != mime::ENCODING_UUENCODE;
  if (output::fit_name(dir, filename) != 0) {
    base::log("%s:%d:MIME_decode_encoding:ERROR: Output directory '%s' leaves no room for '%s'",
              module_name, __LINE__, dir, filename);
    return refuse_part(f, run, dir, hinfo, original.data(), generated, writes_file);
  }
  // A file the run leaves counts against the caps; once they leave no room for it, the walk ends
  // here, as after a full device. One that --no-nameless removes does not count.
  const bool counted = keep == 1;
  if (writes_file && counted && !run.output_dir.may_create()) return result::failed;
  output::OutputFile file;
  if (g.unique_names != 0) {
    if (writes_file) {
      file = run.output_dir.create_unique(dir, filename, g.rename_method, counted);
    } else {
      run.output_dir.make_unique(dir, filename, g.rename_method);
    }
  } else if (writes_file) {
    std::array<char, output::part_path_chars + 1> path{};
    file = output::join_path(dir, filename, path) ? run.output_dir.create(path.data(), counted)
                                                  : output::OutputFile::failed(ENAMETOOLONG);
  }

  // A file that could not be created is neither reported nor listed: whatever is in the way
  // under that name is not the part's, and the removal of nameless files must leave it alone.
  const bool created = !writes_file || static_cast<bool>(file);
  const int create_error = created ? 0 : file.error();

  // an x-uuencode part reports the files decoded from it, as the uudecoder writes them
  if (keep == 1 && g.verbosity > 0 && writes_file && created) report(run, hinfo);

  // The list serves the debug listing and the removal of nameless parts only; a run without
  // either keeps nothing per part.
  if (list != nullptr && run.debugging()) list->add_written(filename);
  if (list != nullptr && g.no_nameless != 0 && writes_file && created) {
    if (generated) {
      list->add_generated(filename);
    } else if (g.unique_names == 0) {
      // a named part written over an earlier generated one: that file is no longer nameless
      list->add_named(filename);
    }
  }

  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: ENCODING = %d\n",
                hinfo->content_transfer_encoding);
  // the decoder lists its file once it is closed, before anything found inside it
  std::array<output::CarriedName, output::max_carried_names> names{};
  const int name_count = run.manifest.on() ? carried_names(hinfo, names) : 0;
  run.manifest.begin_part(original.data(), generated,
                          generated && list != nullptr && g.no_nameless != 0, names.data(),
                          name_count);
  // a message by its type is saved byte for byte
  const bool message = hinfo->content_type == mime::CTYPE_RFC822 || kind == PartKind::digest_member;
  run.part_file_failed = false;
  int r = decode_body(f, run, dir, hinfo, keep, file, message);
  // the body writer has given the ERROR line of the file it could not open
  if (!created) r = pass_over_part(f, run, dir, hinfo, create_error);
  run.manifest.end_part();
  // what follows the file up may write files of its own: the walker asks about this one
  const bool failed = run.part_file_failed;
  if (r == result::no_lines || r == result::recursion_limit) return r;

  // A body that runs to the end of the input is as complete as one that ends at a boundary line:
  // its file goes through the same follow-ups, and the result still says where the input stands.
  if (r != result::failed) FollowUps(run, run).after_part(dir, hinfo, list);
  run.part_file_failed = failed;
  if (r == result::input_ended) return r;

  MAILVEX_TRACE(run.debugging(), "MIME_decode_encoding:DEBUG: Done for filename = '%s'", filename);
  return r;
}

}  // namespace mailvex::unpack

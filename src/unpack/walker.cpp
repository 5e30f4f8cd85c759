// The walk over the MIME entities of one stream.
//
// Where the walk departs from a plain reading of the message structure, on purpose:
// - Nesting is bounded. Within one level (a stream, together with the files saved from it and
//   unpacked again at the same level) at most `nesting_bound` walks are open, and at most
//   `total_nesting_bound` in all. Past the bound a WARNING is logged once per level and no deeper
//   walk starts: the entity is written as a plain body instead (up to the next boundary line the
//   walk knows), and the walk goes on with what follows. The boundary stack takes at most
//   `boundary_bound` entries; a container past it is written as one plain body. A limit record
//   naming the bound follows the manifest record of such a body.
// - A nested unpack of a saved file never ends the walk of the stream it came from: its result is
//   not passed on. A saved file (a named embedded message or container, an attachment that is
//   a message) is looked into also when the input ended inside it.
#include "unpack/walker.h"

#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "unpack/anomalies.h"
#include "unpack/dispatch.h"
#include "unpack/follow_ups.h"
#include "unpack/nesting.h"
#include "unpack/results.h"
#include "unpack/run.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

constexpr int rfc822_group_base = mime::CTYPE_MULTIPART;

bool is_multipart(int content_type) noexcept {
  return mime::content_type_in_group(rfc822_group_base, content_type) != 0;
}

bool is_digest(const mime::PartHeaders* hinfo) noexcept {
  return hinfo->content_type == mime::CTYPE_MULTIPART &&
         std::strcmp(hinfo->content_type_string.data(), "multipart/digest") == 0;
}

// Pushes the boundary of the entity just parsed, unless the stack is full.
void push_boundary(Run& run, mime::PartHeaders* hinfo) noexcept {
  mime::BoundaryStack& bounds = run.boundaries;
  if (bounds.count() >= boundary_bound) {
    // the next part holds the container
    run.manifest.note_limit(boundary_bound_name, boundary_bound, run.manifest.level());
    if (run.nesting.stack_warned == 0) {
      run.nesting.stack_warned = 1;
      base::log("%s:%d:MIME_unpack_stage2:WARNING: %d boundaries are open, not adding '%s'",
                module_name, __LINE__, bounds.count(), hinfo->boundary.data());
    }
  } else {
    bounds.push(hinfo->boundary.data(), is_digest(hinfo), run.manifest.level());
  }
  hinfo->boundary_located = 0;
}

// The header block had no Content-Type field: the reader's defaults are still there.
bool has_no_content_type(const mime::PartHeaders* hinfo) noexcept {
  return hinfo->content_type == mime::CTYPE_UNKNOWN &&
         std::strcmp(hinfo->content_type_string.data(), "text/plain") == 0;
}

// What the part whose header block is in `hinfo` is beyond its headers, before its own boundary
// goes on the stack. The part belongs to the container whose boundary line started it: a part of
// a digest without a Content-Type (or a boundary) of its own is a message by default. Whichever
// walk reads the part, a container that ended before it (a digest inside the part before, or the
// digest that this part follows in an outer container) takes no part in it.
PartKind part_kind(const mime::BoundaryStack& bounds, const mime::PartHeaders* hinfo) noexcept {
  return bounds.matched_holds_messages() && hinfo->boundary_located == 0 &&
                 has_no_content_type(hinfo)
             ? PartKind::digest_member
             : PartKind::by_headers;
}

void restore_boundary(const mime::BoundaryStack& bounds, mime::PartHeaders* hinfo) noexcept {
  if (const char* top = bounds.top())
    base::copy_bounded(hinfo->boundary.data(), top, hinfo->boundary.size());
}

// The next header block of `f` into `hinfo`, read with the run's header settings and state.
// The anomalies of the block read before, which wrote no file of its own, go out first.
[[gnu::noinline]] int read_headers(mime::LineReader* f, Run& run,
                                   mime::PartHeaders* hinfo) noexcept {
  if (!hinfo->anomalies.empty()) report_block(run, hinfo);
  mime::HeaderReader reader(*f, run.settings.header, run.settings.words, run.header_state,
                            run.double_cr, run.names_to_utf8());
  reader.watch_closing_lines(&run.boundaries);
  return reader.read_and_parse(*hinfo);
}

}  // namespace

void report_unclosed_containers(Run& run) noexcept {
  if (run.boundaries.unclosed().empty()) return;
  // a run that stopped writing (a full device, a cap, a signal) stopped reading there too: the
  // containers it did not read to their end may well be closed, and its own record says why
  if (!run.output_dir.stopped()) {
    for (const mime::BoundaryStack::Unclosed& container : run.boundaries.unclosed()) {
      const char* values[] = {container.boundary.c_str()};
      run.manifest.record_anomaly("multipart-unclosed", container.level, nullptr, values, 1);
    }
  }
  run.boundaries.forget_unclosed();
}

int walk_entity(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo, int level,
                output::NamelessFiles* list) noexcept {
  const Settings& g = run.settings;
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Start, recursion %d\n", level);
  if (level > g.recursion_max) {
    base::log(
        "%s:%d:MIME_unpack_stage2:WARNING: Current recursion level of %d is greater than "
        "permitted %d",
        module_name, __LINE__, level, g.recursion_max);
    run.manifest.record_limit(recursion_limit_name, g.recursion_max, level);
    return result::recursion_limit;
  }
  if (!run.nesting.may_descend()) {
    // the entity that would have been walked becomes a plain body; the enclosing walk goes on
    const char* bound = run.nesting.warn("MIME_unpack_stage2");
    run.manifest.note_limit(bound, bound_value(bound, g.recursion_max), level);
    return write_part(f, run, dir, hinfo, list);
  }
  const WalkFrame frame(run.nesting);

  MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Parsing headers (initial)\n");
  int r = read_headers(f, run, hinfo);
  if (r == result::failed) return result::input_ended;
  MAILVEX_TRACE(run.debugging(),
                "MIME_unpack_stage2:DEBUG: Headers parsed, Result = %d, Boundary located = "
                "%d\n",
                r, hinfo->boundary_located);

  if (run.double_cr.pending()) FollowUps(run, run).after_double_cr(dir, hinfo, level);

  if (hinfo->boundary_located == 0) {
    MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Decoding in BOUNDARY-LESS mode\n");
    if (hinfo->content_type == mime::CTYPE_RFC822) {
      MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Decoding with RFC822 decoder\n");
      return enter_embedded(Embedded::message, f, run, dir, hinfo, level, list);
    }
    if (is_multipart(hinfo->content_type)) {
      MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Decoding with Multipart decoder\n");
      return enter_embedded(Embedded::multipart, f, run, dir, hinfo, level, list);
    }
    MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Decoding boundaryless file (%s)...\n",
                  hinfo->filename.data());
    return write_plain_body(f, run, dir, hinfo, level, list);
  }

  MAILVEX_TRACE(run.debugging(),
                "MIME_unpack_stage2:DEBUG: Boundary located, pushing to stack (%s)\n",
                hinfo->boundary.data());
  push_boundary(run, hinfo);

  if (run.boundaries.top() != nullptr && r == result::ok) {
    MAILVEX_TRACE(run.debugging(),
                  "MIME_unpack_stage2:DEBUG: Decoding with boundaries (filename = %s)\n",
                  hinfo->filename.data());
    // the preamble, like any body
    r = write_part(f, run, dir, hinfo, list);
    MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Done decoding, result = %d", r);
    if (r == result::ok && run.boundaries.top() != nullptr) {
      for (;;) {
        MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Decoding headers...\n");
        r = read_headers(f, run, hinfo);
        // the boundary line before this header block may have ended containers inside the last
        report_unclosed_containers(run);
        MAILVEX_TRACE(run.debugging(),
                      "MIME_unpack_stage2:DEBUG: Mime header parsing result = %d\n", r);
        if (r == result::failed) return result::input_ended;
        const PartKind kind = part_kind(run.boundaries, hinfo);
        if (hinfo->boundary_located != 0) {
          MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Pushing boundary %s\n",
                        hinfo->boundary.data());
          push_boundary(run, hinfo);
        }
        if (r != result::ok) {
          run.manifest.write_pending_limit();  // no part follows to hold a container refused
          break;
        }

        if (hinfo->content_type != mime::CTYPE_RFC822 && !is_multipart(hinfo->content_type)) {
          MAILVEX_TRACE(run.debugging(),
                        "MIME_unpack_stage2:DEBUG: Decoding a normal attachment \n");
          r = write_part(f, run, dir, hinfo, list, kind);
          MAILVEX_TRACE(run.debugging(),
                        "MIME_unpack_stage2:DEBUG: Decoding a normal attachment '%s' done. \n",
                        hinfo->filename.data());
          if (r != result::ok && r != result::input_ended) return r;
          // an attachment cut off by the end of input is still looked into
          FollowUps(run, run).after_attachment(dir, hinfo, level, list);
          if (r != result::ok) return r;
          continue;
        }

        MAILVEX_TRACE(run.debugging(),
                      "MIME_unpack_stage2:DEBUG: Multipart/RFC822 mail headers found\n");
        if (hinfo->content_type == mime::CTYPE_RFC822) {
          MAILVEX_TRACE(run.debugging(),
                        "MIME_unpack_stage2:DEBUG: Chose Content-type == RFC822 clause");
          MAILVEX_TRACE(run.debugging(),
                        "MIME_unpack_stage2:DEBUG: Calling MIME_decode_encoding()");
          r = enter_embedded(Embedded::message, f, run, dir, hinfo, level, list);
        } else if (hinfo->content_transfer_encoding == mime::ENCODING_BASE64 ||
                   hinfo->filename[0] != '\0') {
          MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Handle Appledouble explicitly");
          r = walk_entity(f, run, dir, hinfo, level, list);
        } else {
          MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: NON-BASE64 DECODE\n");
          hinfo->boundary_located = 0;
          r = walk_entity(f, run, dir, hinfo, level, list);
          restore_boundary(run.boundaries, hinfo);
        }
        if (r != result::ok && r != result::no_lines) break;
      }
    }
  }

  MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Exiting with result=%d\n", r);
  return r;
}

int enter_embedded(Embedded kind, mime::LineReader* f, Run& run, const char* dir,
                   mime::PartHeaders* hinfo, int level, output::NamelessFiles* list) noexcept {
  const bool message = kind == Embedded::message;
  // the debug lines keep the name of the handler each kind had
  const char* const tag = message ? "MIME_handle_rfc822" : "MIME_handle_multipart";
  MAILVEX_TRACE(run.debugging(), "%s:DEBUG: %s\n", tag,
                message ? "Decoding RFC822 message" : "Decoding multipart/embedded ");
  int r = result::ok;
  if (hinfo->content_transfer_encoding != mime::ENCODING_BASE64 && hinfo->filename[0] == '\0') {
    MAILVEX_TRACE(run.debugging(),
                  "%s:DEBUG: Non base64 encoding AND no filename, embedded message\n", tag);
    hinfo->boundary_located = 0;
    r = walk_entity(f, run, dir, hinfo, level, list);
    restore_boundary(run.boundaries, hinfo);
  } else {
    MAILVEX_TRACE(run.debugging(), "%s:DEBUG: Embedded message has a filename, decoding to file %s",
                  tag, hinfo->filename.data());
    r = write_part(f, run, dir, hinfo, list);
    MAILVEX_TRACE(run.debugging() && message, "%s:DEBUG: Result of extracting %s is %d", tag,
                  hinfo->filename.data(), r);
    if (r == result::ok || r == result::input_ended) {  // saved whole, boundary or not
      FollowUps(run, run).after_embedded(kind, dir, hinfo, level, list);
      // an embedded message saved to a file ends normally, even when the input ended inside it
      if (message) r = result::ok;
    }
  }
  MAILVEX_TRACE(run.debugging(), "%s:DEBUG: done handling '%s' result = %d", tag,
                hinfo->filename.data(), r);
  return r;
}

int write_plain_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                     int level, output::NamelessFiles* list) noexcept {
  MAILVEX_TRACE(run.debugging(), "MIME_handle_plain:DEBUG: Handling plain email");
  const int r = write_part(f, run, dir, hinfo, list);
  if (r == result::ok || r == result::input_ended)
    FollowUps(run, run).after_plain_body(dir, hinfo, level, list);
  return r;
}

}  // namespace mailvex::unpack

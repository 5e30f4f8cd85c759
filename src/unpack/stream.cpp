// Opening one input (a file, standard input, or a saved file of the run) and unpacking it as one
// stream: the recursion limit and the nesting bounds, the header dump, the reader and the record
// of the stream, and the manifest level of what is written from it.
//
// Kept on purpose:
// - A stream past the recursion limit or a nesting bound is not read. The recursion WARNING is
//   logged for each such stream, the WARNING of a nesting bound once per level. For the
//   recursion limit a saved file unpacked again counts one level deeper than the stream it came
//   from, also when it is unpacked at the same level; at most `stream_bound` streams are open at
//   one time. A saved file past a bound stays as it was written, and the manifest gets a limit
//   record naming the bound and the file.
// - The header dump gets a free name when unique names are on and is created without following
//   links.
#include "unpack/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/output_file.h"
#include "unpack/anomalies.h"
#include "unpack/nesting.h"
#include "unpack/results.h"
#include "unpack/run.h"
#include "unpack/walker.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

// The file a limit record names for the stream read from `input`: none for standard input.
const char* stream_file(const char* input) noexcept {
  return std::strcmp(input, "-") == 0 ? nullptr : input;
}

// The recursion level the manifest gives the files of the embedded decoders while a stream is
// read; the enclosing stream's level comes back when it ends.
class ManifestLevel {
 public:
  ManifestLevel(output::Manifest& manifest, int level) noexcept
      : manifest_(manifest), saved_(manifest.set_level(level)) {}
  ~ManifestLevel() { manifest_.set_level(saved_); }
  ManifestLevel(const ManifestLevel&) = delete;
  ManifestLevel& operator=(const ManifestLevel&) = delete;

 private:
  output::Manifest& manifest_;
  int saved_;
};

}  // namespace

HeaderDump::HeaderDump(Run& run, const char* dir, const char* function) noexcept
    : run_(run), function_(function) {
  const Settings& g = run.settings;
  if (g.dump_headers == 0 || run.header_dump_failed || run.header_state.dump != nullptr) return;
  if (!run.output_dir.may_create()) return;  // nothing more is written
  std::array<char, 1024> name{};
  base::copy_bounded(name.data(), g.headersname.data(), name.size());
  file_ = run.output_dir.create_free(dir, name.data(), name.size(), path_);
  level_ = run.manifest.level();
  // the header reader writes the dump through a stdio stream
  std::FILE* const stream = file_ ? file_.stream() : nullptr;
  if (stream == nullptr) {
    const bool file_failed = !file_;
    const int error = file_ ? ENOMEM : file_.error();
    file_ = output::OutputFile{};
    run.header_dump_failed = true;
    base::log("%s:%d:%s:ERROR: Cannot open '%s' for writing  (%s)", module_name, __LINE__, function,
              name.data(), std::strerror(error));
    output::ManifestEntry entry;
    entry.path = path_.data();
    entry.source = output::ManifestSource::header_dump;
    entry.level = level_;
    entry.error = error;
    entry.created = !file_failed;
    run.manifest.record(entry);
    return;
  }
  run.header_state.dump = stream;
}

HeaderDump::~HeaderDump() {
  if (!file_) return;
  MAILVEX_TRACE(run_.debugging(), "MIME_unpack_single_fp:DEBUG: Closing header file.\n");
  std::fflush(stdout);
  run_.header_state.dump = nullptr;
  output::ManifestEntry entry;
  entry.path = path_.data();
  entry.source = output::ManifestSource::header_dump;
  entry.level = level_;
  if (file_.close() != 0) {
    entry.error = file_.error();
    base::log("%s:%d:%s:ERROR: Cannot write '%s' (%s)", module_name, __LINE__, function_,
              path_.data(), std::strerror(entry.error));
  }
  run_.manifest.record(entry);
}

// Opens an input file for reading. A directory opens, but every read of it fails, which would
// pass for an empty message: it is refused like a file that cannot be opened.
std::FILE* open_input(const char* path) noexcept {
  std::FILE* in = std::fopen(path, "rb");
  struct stat st {};
  if (in != nullptr && ::fstat(::fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(in);
    errno = EISDIR;
    return nullptr;
  }
  // the reader takes whole blocks: they are read straight into its buffer, one call each
  if (in != nullptr) std::setvbuf(in, nullptr, _IONBF, 0);
  return in;
}

std::FILE* open_standard_input() noexcept {
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1) return nullptr;
  if ((flags & O_ACCMODE) == O_WRONLY) {
    errno = EBADF;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  return stdin;
}

void record_refusal(Run& run, const char* file, int level) noexcept {
  // only a stream that a bound refused ends with it named: nothing in it was read
  const char* bound = run.nesting.refused_by;
  run.nesting.refused_by = nullptr;
  if (bound == nullptr) return;
  run.manifest.record_limit(bound, bound_value(bound, run.settings.recursion_max), level, file);
}

bool level_permitted(const Run& run, int level) noexcept {
  const Settings& g = run.settings;
  if (level <= g.recursion_max) return true;
  base::log(
      "%s:%d:MIME_unpack_single:WARNING: Current recursion level of %d is greater than "
      "permitted %d",
      module_name, __LINE__, level, g.recursion_max);
  return false;
}

void debug_unpack_start(Run& run, const char* dir, const char* name, int level) noexcept {
  if (!run.debugging()) return;
  base::log("%s:%d:MIME_unpack_single:DEBUG: dir=%s packname=%s level=%d (max = %d)\n", module_name,
            __LINE__, dir, name, level, run.settings.recursion_max);
}

// Unpacks the opened stream `in` of the mailpack `name` ("-" for standard input).
int unpack_stream(Run& run, const char* dir, std::FILE* in, const char* name, int level,
                  output::NamelessFiles* list, Opened how, int cut_error) noexcept {
  if (run.debugging()) {
    if (std::strcmp(name, "-") == 0) {
      base::log("%s:%d:MIME_unpack_single:DEBUG: STDIN opened...\n", module_name, __LINE__);
    } else {
      base::log("%s:%d:MIME_unpack_single:DEBUG: Input file (%s) opened...\n", module_name,
                __LINE__, name);
    }
    base::log("%s:%d:MIME_unpack_single:DEBUG: Checking input streams...\n", module_name, __LINE__);
  }
  return unpack_from_stream(run, dir, in, level, list, how, cut_error);
}

int unpack_file(Run& run, const char* dir, const char* input, int level,
                output::NamelessFiles* list, Opened how, int cut_error) noexcept {
  if (!level_permitted(run, level)) {
    run.manifest.record_limit(recursion_limit_name, run.settings.recursion_max, level,
                              stream_file(input));
    return result::recursion_limit;
  }
  debug_unpack_start(run, dir, input, level);
  std::FILE* const in = std::strcmp(input, "-") == 0 ? open_standard_input() : open_input(input);
  if (in == nullptr) {
    base::log("%s:%d:MIME_unpack_single:ERROR: Cannot open file '%s' for reading.\n", module_name,
              __LINE__, input);
    return -1;
  }
  const base::File stream{in};  // standard input included
  run.nesting.refused_by = nullptr;
  const int result = unpack_stream(run, dir, in, input, level, list, how, cut_error);
  if (result == result::recursion_limit) record_refusal(run, stream_file(input), level);
  return result;
}

int unpack_from_stream(Run& run, const char* dir, std::FILE* input, int level,
                       output::NamelessFiles* list, Opened how, int cut_error) noexcept {
  const Settings& g = run.settings;
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: dir=%s level=%d (max = %d)\n", dir,
                level, g.recursion_max);
  if (level > g.recursion_max) {
    base::log(
        "%s:%d:MIME_unpack_single_fp:WARNING: Current recursion level of %d is greater "
        "than permitted %d",
        module_name, __LINE__, level, g.recursion_max);
    run.manifest.record_limit(recursion_limit_name, g.recursion_max, level);
    return result::recursion_limit;
  }
  Nesting& nesting = run.nesting;
  // No stream around it: the input, or a message of a mailbox (not what comes before the first
  // one, message 0).
  const bool outermost = nesting.streams == 0;
  const bool input_start = outermost && run.manifest.message() != 0;
  StreamFrame stream(nesting, level, how);
  const ManifestLevel manifest_level(run.manifest, level);
  if (nesting.chain > g.recursion_max) {
    base::log(
        "%s:%d:MIME_unpack_single_fp:WARNING: Current recursion level of %d is greater "
        "than permitted %d",
        module_name, __LINE__, nesting.chain, g.recursion_max);
    stream.refuse(recursion_limit_name);
    return result::recursion_limit;
  }
  if (nesting.streams > stream_bound(g.recursion_max)) {
    nesting.warn("MIME_unpack_single_fp", nesting.streams, stream_bound(g.recursion_max));
    stream.refuse(stream_bound_name);
    return result::recursion_limit;
  }
  if (!nesting.may_descend()) {
    stream.refuse(nesting.warn("MIME_unpack_single_fp"));
    return result::recursion_limit;
  }
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: recursion level checked...%d\n",
                level);
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: DumpHeaders = %d\n",
                run.header_dump_failed ? 0 : g.dump_headers);
  const HeaderDump dump(run, dir, "MIME_unpack_single_fp");

  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: Setting up streams to decode\n");
  // the stream is a message of its own: its first line decides its line ends
  const mime::LineEnds::Message line_ends(run.line_ends);
  // and its boundary lines tell nothing about the container of the enclosing stream's next part
  const mime::BoundaryStack::MatchScope matches(run.boundaries);
  // on the heap: a stream's reader and record stay alive through every nested unpack below it
  std::unique_ptr<mime::LineReader> reader{new (std::nothrow)
                                               mime::LineReader(input, run.line_ends, g.reader)};
  std::unique_ptr<mime::PartHeaders> hinfo{new (std::nothrow) mime::PartHeaders};
  if (!reader || !hinfo) {
    base::log("%s:%d:MIME_unpack_single_fp:ERROR: Cannot allocate memory to decode the input",
              module_name, __LINE__);
    return -1;
  }
  if (cut_error != 0) reader->copy_cut_short(cut_error);
  hinfo->content_type = mime::CTYPE_UNSPECIFIED;
  hinfo->content_transfer_encoding = mime::ENCODING_UNSPECIFIED;
  hinfo->content_disposition = mime::DISPOSITION_UNSPECIFIED;
  hinfo->boundary[0] = '\0';
  hinfo->filename[0] = '\0';
  hinfo->name[0] = '\0';
  hinfo->boundary_located = 0;
  hinfo->current_recursion_level = level;

  MAILVEX_TRACE(run.debugging(),
                "MIME_unpack_single_fp:DEBUG: preparing to decode, calling stage2...\n");
  run.header_state.input_start = input_start;
  const bool outer_was = std::exchange(run.header_state.outermost, outermost);
  const int result = walk_entity(reader.get(), run, dir, hinfo.get(), level, list);
  run.header_state.outermost = outer_was;
  run.header_state.input_start = false;
  // what the last block showed, when it wrote no file (the input ended in it, say)
  if (!hinfo->anomalies.empty()) report_block(run, hinfo.get());
  if (reader->read_error() != 0) run.input_failed = true;
  MAILVEX_TRACE(run.debugging(),
                "MIME_unpack_single_fp:DEBUG: done decoding ( in stage2 ) result=%d, to %s\n",
                result, dir);
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: Done.\n");
  return result;
}

}  // namespace mailvex::unpack

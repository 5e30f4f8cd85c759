// The engine's entry points (one mailpack, or a mailbox cut into its messages) and the walk over
// the MIME entities of one stream.
//
// Where the walk departs from a plain reading of the message structure, on purpose:
// - Nesting is bounded. Within one level (a stream, together with the files saved from it and
//   unpacked again at the same level) at most `nesting_bound` walks are open, and at most
//   `total_nesting_bound` in all. Past the bound a WARNING is logged once per level and no deeper
//   walk starts: the entity is written as a plain body instead (up to the next boundary line the
//   walk knows), and the walk goes on with what follows. The boundary stack takes at most
//   `boundary_bound` entries; a container past it is written as one plain body.
// - A nested unpack of a saved file never ends the walk of the stream it came from: its result is
//   not passed on. A saved file (a named embedded message or container, an attachment that is
//   a message) is looked into also when the input ended inside it. At most `saved_chain_bound`
//   saved files are unpacked one inside the other at the same level, and at most `stream_bound`
//   streams are open at one time; a saved file past either bound stays as it was written.
// - A file with an MHT name is never handed to the message test: the dispatch has unpacked it
//   already, or MHT decoding is off.
// - A mailbox is copied byte for byte (NUL bytes included); a "From " line separates messages only
//   at the start of a line that follows an empty line. Each message is unpacked from memory, or
//   from a temporary mailpack when it is too large for that. Temporary mailpacks and the header
//   dump get a free name when unique names are on, and are created without following links. The
//   header dump of a mailbox run holds the header blocks of every message. The boundaries of one
//   message of a mailbox are dropped before the next message is unpacked.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "mime/message_probe.h"
#include "output/manifest.h"
#include "output/nameless.h"
#include "output/output_dir.h"
#include "output/output_file.h"
#include "unpack/results.h"
#include "unpack/unpack.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

constexpr std::size_t path_size = 1024;          // joined paths of the driver
constexpr std::size_t mailbox_line_size = 1024;  // a longer physical line comes in pieces
constexpr int rfc822_group_base = mime::CTYPE_MULTIPART;

bool is_multipart(int content_type) noexcept {
  return mime::content_type_in_group(rfc822_group_base, content_type) != 0;
}

// Pushes the boundary of the entity just parsed, unless the stack is full.
void push_boundary(Run& run, mime::PartHeaders* hinfo) noexcept {
  mime::BoundaryStack& bounds = run.boundaries;
  if (bounds.count() >= boundary_bound) {
    if (run.nesting.stack_warned == 0) {
      run.nesting.stack_warned = 1;
      base::log("%s:%d:MIME_unpack_stage2:WARNING: %d boundaries are open, not adding '%s'",
                module_name, __LINE__, bounds.count(), hinfo->boundary.data());
    }
  } else {
    bounds.push(hinfo->boundary.data());
  }
  hinfo->boundary_located = 0;
}

void restore_boundary(const mime::BoundaryStack& bounds, mime::PartHeaders* hinfo) noexcept {
  if (const char* top = bounds.top())
    base::copy_bounded(hinfo->boundary.data(), top, hinfo->boundary.size());
}

// The next header block of `f` into `hinfo`, read with the run's header settings and state.
[[gnu::noinline]] int read_headers(mime::LineReader* f, Run& run,
                                   mime::PartHeaders* hinfo) noexcept {
  mime::HeaderReader reader(*f, run.settings.header, run.settings.words, run.header_state,
                            run.double_cr);
  return reader.read_and_parse(*hinfo);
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

// The header dump: opened by the outermost call that finds it off, given to the header module,
// closed again by that same call. It is listed in the manifest when it is closed.
class HeaderDump {
 public:
  HeaderDump(Run& run, const char* dir, const char* function) noexcept : run_(run) {
    Settings& g = run.settings;
    if (g.dump_headers == 0 || run.header_state.dump != nullptr) return;
    std::array<char, 1024> name{};
    base::copy_bounded(name.data(), g.headersname.data(), name.size());
    file_ = run.output_dir.create_free(dir, name.data(), name.size(), path_);
    level_ = run.manifest.level();
    // the header reader writes the dump through a stdio stream
    std::FILE* const stream = file_ ? file_.stream() : nullptr;
    if (stream == nullptr) {
      const int error = file_ ? ENOMEM : file_.error();
      file_ = output::OutputFile{};
      g.dump_headers = 0;
      base::log("%s:%d:%s:ERROR: Cannot open '%s' for writing  (%s)", module_name, __LINE__,
                function, name.data(), std::strerror(error));
      return;
    }
    run.header_state.dump = stream;
  }
  ~HeaderDump() {
    if (!file_) return;
    MAILVEX_TRACE(run_.debugging(), "MIME_unpack_single_fp:DEBUG: Closing header file.\n");
    std::fflush(stdout);
    run_.header_state.dump = nullptr;
    file_.close();
    output::ManifestEntry entry;
    entry.path = path_.data();
    entry.source = output::ManifestSource::header_dump;
    entry.level = level_;
    run_.manifest.record(entry);
  }
  HeaderDump(const HeaderDump&) = delete;
  HeaderDump& operator=(const HeaderDump&) = delete;

 private:
  Run& run_;
  output::OutputFile file_;
  std::array<char, path_size> path_{};
  int level_ = 0;
};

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
                  output::NamelessFiles* list) noexcept {
  if (run.debugging()) {
    if (std::strcmp(name, "-") == 0) {
      base::log("%s:%d:MIME_unpack_single:DEBUG: STDIN opened...\n", module_name, __LINE__);
    } else {
      base::log("%s:%d:MIME_unpack_single:DEBUG: Input file (%s) opened...\n", module_name,
                __LINE__, name);
    }
    base::log("%s:%d:MIME_unpack_single:DEBUG: Checking input streams...\n", module_name, __LINE__);
  }
  return unpack_from_stream(run, dir, in, level, list);
}

// One message of the mailbox reader, staged for unpacking. A message of up to `memory_limit`
// bytes is kept in memory and unpacked from there. A larger one goes on to a temporary mailpack
// file, named after its message number and made free first, through a large buffer; it is
// unpacked from that file, which is then removed.
class Piece {
 public:
  Piece(Run& run, const char* dir) noexcept : run_(run), dir_(dir) {}
  // Begins piece number n.
  void begin(int n) noexcept {
    n_ = n;
    text_.clear();
  }
  // Adds bytes to the piece; false (logged) when it had to go to a file that cannot be created.
  bool write(const char* data, std::size_t n) noexcept {
    if (!file_) {
      if (text_.size() + n <= memory_limit) {
        try {
          text_.append(data, n);
          return true;
        } catch (const std::bad_alloc&) {
          // the file takes it from here
        }
      }
      if (!spill()) return false;
    }
    file_.write(data, n);
    return true;
  }
  // Unpacks the piece; its file, if it has one, is removed afterwards.
  void unpack(int level, output::NamelessFiles* list) noexcept {
    if (file_) {
      file_.close();
      output::ManifestEntry entry;
      entry.path = path_.data();
      entry.source = output::ManifestSource::mailbox_piece;
      entry.level = level;
      entry.removed = true;
      run_.manifest.record(entry);
      unpack_file(run_, dir_, path_.data(), level, list);
      remove();
    } else if (level_permitted(run_, level)) {
      std::array<char, 64> name{};
      std::snprintf(name.data(), name.size(), "(mailbox message %d)", n_);
      debug_unpack_start(run_, dir_, name.data(), level);
      const base::File in{::fmemopen(text_.data(), text_.size(), "rb")};
      if (in) {
        unpack_stream(run_, dir_, in.get(), name.data(), level, list);
      } else {
        base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot read message %d from memory (%s)",
                  module_name, __LINE__, n_, std::strerror(errno));
      }
    }
    // the boundaries of one message of the run_ never end a body of the next one
    if (level == 0) run_.boundaries.clear();
  }

 private:
  static constexpr std::size_t memory_limit = 4 * 1024 * 1024;
  static constexpr std::size_t write_buffer_size = 256 * 1024;

  // Moves the piece into its file.
  bool spill() noexcept {
    std::array<char, path_size> name{};
    std::snprintf(name.data(), name.size(), "tmp.email%03d.mailpack", n_);
    file_ = run_.output_dir.create_free(dir_, name.data(), name.size(), path_);
    if (!file_) {
      base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for writing  (%s)", module_name,
                __LINE__, path_.data(), std::strerror(file_.error()));
      return false;
    }
    file_.set_buffer(write_buffer_size, write_buffer_size);
    file_.write(text_.data(), text_.size());
    text_.clear();
    text_.shrink_to_fit();
    return true;
  }
  void remove() noexcept {
    if (std::remove(path_.data()) == 0) {
      run_.output_dir.released(path_.data());
    } else {
      base::log("%s:%d:MIME_unpack_mailbox:ERROR: removing temporary mailpack '%s' (%s)",
                module_name, __LINE__, path_.data(), std::strerror(errno));
      run_.manifest.record_kept(path_.data(), output::ManifestSource::mailbox_piece);
    }
  }

  Run& run_;
  const char* dir_;
  int n_ = 0;
  std::string text_;
  output::OutputFile file_;
  std::array<char, path_size> path_{};
};

// The lines of a mailbox, each of at most `size` - 1 bytes up to and including its LF, exactly as
// they are (NUL bytes included). A line that lies whole in the reader's block is handed out where
// it lies; one that runs over the block's end (or follows a pushed-back byte) is copied together
// into the line buffer. `before_refill` is called before the block is read again, since the
// lines handed out from it are gone afterwards.
class MailboxLines {
 public:
  MailboxLines(mime::LineReader* f, char* copy, std::size_t size) noexcept
      : f_(f), copy_(copy), size_(size) {}
  // Next line into *text; its length, 0 at the end of the input.
  template <typename Refill>
  std::size_t next(const char** text, Refill&& before_refill) noexcept {
    mime::LineReader* const f = f_;
    std::size_t n = 0;
    *text = copy_;
    if (f->pushback_pending() && size_ > 1) {
      const int c = f->get_byte();
      copy_[n++] = static_cast<char>(c);
      if (c == '\n') return n;
    }
    while (n + 1 < size_) {
      if (f->exhausted()) {
        if (f->at_end()) break;
        before_refill();
        if (f->read_block() == 0) break;
      }
      const char* const pos = f->unread_begin();
      const auto avail = static_cast<std::size_t>(f->unread_end() - pos);
      const std::size_t room = std::min(avail, size_ - 1 - n);
      const void* lf = std::memchr(pos, '\n', room);
      const std::size_t take =
          lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - pos) + 1 : room;
      if (n == 0 && (lf != nullptr || take == size_ - 1)) {
        *text = pos;
        f->consume(take);
        return take;
      }
      std::memcpy(copy_ + n, pos, take);
      n += take;
      f->consume(take);
      if (lf != nullptr) break;
    }
    return n;
  }

 private:
  mime::LineReader* f_;
  char* copy_;
  std::size_t size_;
};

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

bool is_from_line(const char* line, std::size_t n) noexcept {
  return n >= 5 && ::strncasecmp(line, "From ", 5) == 0;
}

}  // namespace

int Run::unpack_saved(const char* dir, const char* path, int level,
                      output::NamelessFiles* list) noexcept {
  return unpack_file(*this, dir, path, level, list);
}

int Run::unpack_as_new_run(const char* dir, const char* path, int level) noexcept {
  return unpack_input(*this, dir, path, level);
}

int unpack_input(Run& run, const char* dir, const char* input, int level) noexcept {
  Settings& g = run.settings;
  if (level > g.recursion_max) return result::recursion_limit;
  MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking %s to %s, recursion level is %d", input,
                dir, level);
  run.double_cr.set_dir(dir);

  output::NamelessFiles list;

  int result = 0;
  if (g.mailbox_format > 0) {
    MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking using mailbox format");
    // one dump for every message of the mailbox
    HeaderDump dump(run, dir, "MIME_unpack");
    result = unpack_mailbox(run, dir, input, level, &list);
  } else {
    MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking standard mailpack");
    result = unpack_file(run, dir, input, level + 1, &list);
  }

  if (g.no_nameless != 0)
    list.remove_all(dir, run.debugging(), g.verbosity > 0, run.manifest, run.output_dir);

  if (run.debugging()) {
    base::log("%s:%d:MIME_unpack: Files unpacked from '%s';", module_name, __LINE__, input);
    list.dump();
  }

  if (result == result::headers_dropped || result == result::no_lines ||
      result == result::recursion_limit || result == result::input_ended)
    result = result::ok;
  if (level == 0) run.boundaries.clear();

  MAILVEX_TRACE(run.debugging(), "MIME_unpack: Unpacking of %s is done.", input);
  MAILVEX_TRACE(run.debugging(), "MIME_unpack: -----------------------------------");
  return result;
}

int unpack_mailbox(Run& run, const char* dir, const char* input, int level,
                   output::NamelessFiles* list) noexcept {
  const bool from_stdin = std::strcmp(input, "-") == 0;
  base::File owned;
  std::FILE* in = stdin;
  if (!from_stdin) {
    owned.reset(open_input(input));
    if (!owned) {
      base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for reading (%s)", module_name,
                __LINE__, input, std::strerror(errno));
      return -1;
    }
    in = owned.get();
  }

  int counter = 0;
  Piece piece(run, dir);
  piece.begin(counter);

  std::unique_ptr<mime::LineReader> reader{
      new (std::nothrow) mime::LineReader(in, run.line_ends, run.settings.reader)};
  std::unique_ptr<char[]> line{new (std::nothrow) char[mailbox_line_size]};
  if (!reader || !line) {
    base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot allocate memory to read '%s'", module_name,
              __LINE__, input);
    return -1;
  }

  // Consecutive lines of the block that go to the same piece are written as one run.
  MailboxLines lines(reader.get(), line.get(), mailbox_line_size);
  const char* pending = nullptr;
  std::size_t pending_size = 0;
  bool written = true;  // every byte so far went to its piece
  const auto flush = [&]() noexcept {
    if (pending_size > 0 && !piece.write(pending, pending_size)) written = false;
    pending_size = 0;
  };
  int message_start = 1;   // the line before was empty, or there was none
  bool line_start = true;  // this piece begins a physical line
  for (;;) {
    const char* text = nullptr;
    const std::size_t n = lines.next(&text, flush);
    if (!written) return -1;
    if (n == 0) break;
    if (message_start == 1 && line_start && is_from_line(text, n)) {
      flush();
      if (!written) return -1;
      piece.unpack(level, list);
      piece.begin(++counter);
    } else if (pending_size > 0 && pending + pending_size == text) {
      pending_size += n;
    } else {
      flush();
      if (text == line.get()) {
        // the line buffer is used again for the next line
        if (!piece.write(text, n)) written = false;
      } else {
        pending = text;
        pending_size = n;
      }
    }
    message_start = line_start && (text[0] == '\n' || text[0] == '\r') ? 1 : 0;
    line_start = text[n - 1] == '\n';
  }
  flush();
  if (!written) return -1;

  owned.reset();
  piece.unpack(level, list);
  return 0;
}

int unpack_file(Run& run, const char* dir, const char* input, int level,
                output::NamelessFiles* list) noexcept {
  if (!level_permitted(run, level)) return result::recursion_limit;
  debug_unpack_start(run, dir, input, level);
  std::FILE* in = nullptr;
  if (std::strcmp(input, "-") == 0) {
    in = stdin;
  } else {
    in = open_input(input);
    if (in == nullptr) {
      base::log("%s:%d:MIME_unpack_single:ERROR: Cannot open file '%s' for reading.\n", module_name,
                __LINE__, input);
      return -1;
    }
  }
  const base::File stream{in};  // standard input included
  return unpack_stream(run, dir, in, input, level, list);
}

int unpack_from_stream(Run& run, const char* dir, std::FILE* input, int level,
                       output::NamelessFiles* list) noexcept {
  Settings& g = run.settings;
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: dir=%s level=%d (max = %d)\n", dir,
                level, g.recursion_max);
  if (level > g.recursion_max) {
    base::log(
        "%s:%d:MIME_unpack_single_fp:WARNING: Current recursion level of %d is greater "
        "than permitted %d",
        module_name, __LINE__, level, g.recursion_max);
    return result::recursion_limit;
  }
  Nesting& nesting = run.nesting;
  StreamFrame stream(nesting, level);
  const ManifestLevel manifest_level(run.manifest, level);
  if (nesting.streams > stream_bound || nesting.saved > saved_chain_bound ||
      !nesting.may_descend()) {
    if (nesting.streams > stream_bound) {
      nesting.warn("MIME_unpack_single_fp", nesting.streams, stream_bound);
    } else if (nesting.saved > saved_chain_bound) {
      nesting.warn("MIME_unpack_single_fp", nesting.saved, saved_chain_bound);
    } else {
      nesting.warn("MIME_unpack_single_fp");
    }
    stream.refuse();
    return result::recursion_limit;
  }
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: recursion level checked...%d\n",
                level);
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: DumpHeaders = %d\n", g.dump_headers);
  const HeaderDump dump(run, dir, "MIME_unpack_single_fp");

  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: Setting up streams to decode\n");
  // on the heap: a stream's reader and record stay alive through every nested unpack below it
  std::unique_ptr<mime::LineReader> reader{new (std::nothrow)
                                               mime::LineReader(input, run.line_ends, g.reader)};
  std::unique_ptr<mime::PartHeaders> hinfo{new (std::nothrow) mime::PartHeaders};
  if (!reader || !hinfo) {
    base::log("%s:%d:MIME_unpack_single_fp:ERROR: Cannot allocate memory to decode the input",
              module_name, __LINE__);
    return -1;
  }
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
  const int result = walk_entity(reader.get(), run, dir, hinfo.get(), level, list);
  MAILVEX_TRACE(run.debugging(),
                "MIME_unpack_single_fp:DEBUG: done decoding ( in stage2 ) result=%d, to %s\n",
                result, dir);
  MAILVEX_TRACE(run.debugging(), "MIME_unpack_single_fp:DEBUG: Done.\n");
  return result;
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
    return result::recursion_limit;
  }
  if (!run.nesting.may_descend()) {
    // the entity that would have been walked becomes a plain body; the enclosing walk goes on
    run.nesting.warn("MIME_unpack_stage2");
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
        MAILVEX_TRACE(run.debugging(),
                      "MIME_unpack_stage2:DEBUG: Mime header parsing result = %d\n", r);
        if (r == result::failed) return result::input_ended;
        if (hinfo->boundary_located != 0) {
          MAILVEX_TRACE(run.debugging(), "MIME_unpack_stage2:DEBUG: Pushing boundary %s\n",
                        hinfo->boundary.data());
          push_boundary(run, hinfo);
        }
        if (r != result::ok) break;

        if (hinfo->content_type != mime::CTYPE_RFC822 && !is_multipart(hinfo->content_type)) {
          MAILVEX_TRACE(run.debugging(),
                        "MIME_unpack_stage2:DEBUG: Decoding a normal attachment \n");
          r = write_part(f, run, dir, hinfo, list);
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

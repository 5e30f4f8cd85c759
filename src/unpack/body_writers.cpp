// Body writers: base64, text and quoted-printable, raw and binary. Each reads its part's body up
// to the boundary and writes the part's file; what becomes of that file is up to the follow-ups.
//
// Departures from the plain format rules, kept on purpose for broken mail:
// - base64 data also ends at a line starting with "--" (a boundary line, result 1) and after a
//   run of three line feeds; bytes outside the alphabet are dropped, 0x80-0xFF included.
// - An output path that does not fit its buffer is refused rather than cut, so no file is ever
//   written under a shortened path.
//
// The line end just before a boundary line belongs to the boundary line: a text,
// quoted-printable or raw body that ends at a boundary ends without it (one line end: CR LF, LF
// or CR). Each of these writers therefore holds back the line end of the latest line or chunk
// (the text writer, where a line's bytes are written as read, simply its last two bytes) and
// writes it only once the next one turns out not to be a boundary line; at the end of the input
// it is written too, so a body that runs to the end keeps every byte.
#include "unpack/body_writers.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/trace.h"
#include "codecs/base64.h"
#include "codecs/base64_blocks.h"
#include "codecs/quoted_printable.h"
#include "formats/uuencode.h"
#include "mime/boundary_stack.h"
#include "mime/header_reader.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/output_dir.h"
#include "output/output_file.h"
#include "unpack/anomalies.h"
#include "unpack/follow_ups.h"
#include "unpack/results.h"
#include "unpack/run.h"

namespace mailvex::unpack {

constexpr const char* module_name = "mime";

namespace {

constexpr std::size_t b64_path_chars = 1022;           // output path of the base64 decoder
constexpr std::size_t text_path_chars = 1023;          // output path of the text and raw decoders
constexpr std::size_t b64_buffer_size = 102400;        // base64 write buffer
constexpr std::size_t b64_group_room = 4;              // room for a group, else the buffer goes out
constexpr int b64_rest_of_line_size = 1024;            // rest of the line after "=" (dropped)
constexpr int text_line_size = 1023;                   // read_line limit of the text decoder
constexpr int raw_chunk_chars = 1024;                  // read_raw limit of the raw decoder
constexpr std::size_t text_write_buffer_size = 65536;  // write unit of the text and raw decoders

// Closes the file of a part and lists it with what its headers said. A write or close that
// failed gets its ERROR line (under the writer's `function` name) and a record that says the
// file is not complete; the file stays as far as it was written. The check is made once, here:
// the file keeps the first failure of any of its writes. A body that ran into a failed read of
// `in` was cut short there: its record says so too, with the read's error (the reader gave its
// ERROR line), and like a file not written whole it is not looked into.
//
// The part's anomalies follow its record: those of its header block, the `outside` count of
// base64 characters outside the alphabet, and a content that starts like a kind of file its
// declared type or name does not say.
[[gnu::noinline]] void finish_part(Run& run, output::OutputFile& out, const char* path,
                                   mime::PartHeaders* hinfo, const char* function,
                                   const mime::LineReader& in, long outside = 0) noexcept {
  int error = out.close() == 0 ? 0 : out.error();
  if (error != 0) {
    base::log("%s:%d:%s:ERROR: Cannot write output file %s (%s)", module_name, __LINE__, function,
              path, std::strerror(error));
  } else if (in.at_end()) {
    error = in.read_error();
  }
  // a file cut at the byte cap is not the part either: nothing reads it back or judges its start
  const bool whole = error == 0 && !run.manifest.is_cut(path);
  run.part_file_failed = !whole;
  run.manifest.part_written(path, hinfo->content_type_string.data(),
                            hinfo->content_transfer_encoding_string.data(),
                            hinfo->current_recursion_level, error);
  report_part_file(run, path, hinfo, outside, whole);
}

// What a writer whose file failed returns: its own result while the run goes on, a failure once
// the run has stopped writing (a full device, the size limit), which ends the walk.
int after_failure(const Run& run, int result) noexcept {
  return run.part_file_failed && run.output_dir.stopped() ? result::failed : result;
}

// ---- base64 ----

// Bytes of the stream, taken straight from the reader's block; a pushed-back character is
// handed out first.
class B64Input {
 public:
  explicit B64Input(mime::LineReader* f) noexcept : f_(f), pending_(f->take_pushback()) {}
  // Next byte without taking it; -1 at the end of the data.
  int peek() noexcept {
    if (pending_ >= 0) return pending_;
    if (f_->exhausted() && !refill()) return -1;
    return static_cast<unsigned char>(*f_->unread_begin());
  }
  int next() noexcept {
    const int c = peek();
    if (pending_ >= 0) {
      pending_ = -1;
    } else if (c >= 0) {
      f_->consume(1);
    }
    return c;
  }
  bool pending() const noexcept { return pending_ >= 0; }
  mime::LineReader* stream() const noexcept { return f_; }

 private:
  bool refill() noexcept { return f_->read_block() > 0 && !f_->at_end() && !f_->exhausted(); }
  mime::LineReader* f_;
  int pending_;
};

struct B64State {
  std::array<int, 4> slots{48, 48, 48, 48};
  int pos = 0;
  int stop_count = 0;
  bool alphabet_on_line = false;
  int blank_run = 0;
  long line_feeds = 0;
  long total = 0;
  long outside = 0;  // bytes dropped that are neither the alphabet, padding, CR nor LF
  bool end = false;
  bool boundary_crash = false;
};

// Complete groups of four alphabet characters, straight from the block: each is what the
// character rules make of four alphabet characters at the start of a group. A line end (LF or
// CR LF) between two such groups is taken too: after a group the blank run is 0, so its line feed
// only counts, and the group after it starts the next line. The groups are taken as many at a
// time as the block holds and the write buffer has room for; long runs go to the block decoder
// first, which takes only such groups too, and the rest of a run one group at a time.
void decode_runs(B64Input& in, B64State& s, output::OutputFile& out) noexcept {
  mime::LineReader* f = in.stream();
  if (f->exhausted()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(f->unread_begin());
  const auto* const end = reinterpret_cast<const unsigned char*>(f->unread_end());
  const unsigned char* const start = p;
  const bool blocks = codecs::has_block_decoder();
  bool decoded = false;  // a group has been taken: a line end may follow
  bool stopped = false;  // a character the rules must see
  while (!stopped && end - p >= 4) {
    unsigned char* const first = reinterpret_cast<unsigned char*>(out.reserve(b64_group_room));
    unsigned char* o = first;
    unsigned char* const o_end = first + out.room() / 3 * 3;
    while (o < o_end && end - p >= 4) {
      bool line_end_next = false;  // no group starts here: skip the pair lookups
      if (blocks) {
        const std::size_t taken = codecs::decode_base64_blocks(
            p, static_cast<std::size_t>(end - p), o, static_cast<std::size_t>(o_end - o));
        if (taken > 0) {
          p += taken;
          o += taken / 4 * 3;
          decoded = true;
          if (o == o_end || end - p < 4) break;
          line_end_next = p[0] == '\n' || p[0] == '\r';
        }
      }
      if (!line_end_next) {
        const std::uint32_t high = codecs::b64_pairs[static_cast<std::size_t>(p[0]) << 8 | p[1]];
        const std::uint32_t low = codecs::b64_pairs[static_cast<std::size_t>(p[2]) << 8 | p[3]];
        if (((high | low) & codecs::b64_pair_outside) == 0) {
          const std::uint32_t v = high << 12 | low;
          o[0] = static_cast<unsigned char>(v >> 16);
          o[1] = static_cast<unsigned char>(v >> 8);
          o[2] = static_cast<unsigned char>(v);
          o += 3;
          p += 4;
          decoded = true;
          continue;
        }
      }
      const std::ptrdiff_t skip = p[0] == '\n' ? 1 : (p[0] == '\r' && p[1] == '\n') ? 2 : 0;
      if (skip == 0 || !decoded || end - p < skip + 4 || !codecs::is_b64_group(p + skip)) {
        stopped = true;
        break;
      }
      ++s.line_feeds;
      p += skip;
    }
    const auto written = static_cast<std::size_t>(o - first);
    out.commit(written);
    s.total += static_cast<long>(written);
  }
  if (p != start) {
    s.alphabet_on_line = true;
    s.blank_run = 0;
    f->consume(static_cast<std::size_t>(p - start));
  }
}

// The bytes of the rest of a line after the first padding character that are neither more
// padding nor its line end; the data ends there, and they are dropped with it.
long count_after_padding(const char* rest) noexcept {
  long n = 0;
  for (const char* p = rest; *p != '\0'; ++p) n += *p != '=' && *p != '\r' && *p != '\n';
  return n;
}

// Appends the first `n` of the three bytes that the group's slots make; what waits goes out
// first when the buffer is short of a group's room, even for no bytes.
void append_group(B64State& s, int n, output::OutputFile& out) noexcept {
  char* const at = out.reserve(b64_group_room);
  if (at == nullptr || n <= 0) return;
  const std::array<unsigned char, 3> bytes = {
      static_cast<unsigned char>(s.slots[0] << 2 | s.slots[1] >> 4),
      static_cast<unsigned char>(s.slots[1] << 4 | s.slots[2] >> 2),
      static_cast<unsigned char>(s.slots[2] << 6 | s.slots[3])};
  std::memcpy(at, bytes.data(), static_cast<std::size_t>(n));
  out.commit(static_cast<std::size_t>(n));
  s.total += n;
}

// A last group of two or three alphabet characters without its padding still makes the one or
// two bytes they complete; a single character makes none.
void append_last_group(B64State& s, output::OutputFile& out) noexcept {
  if (s.pos >= 2) append_group(s, s.pos - 1, out);
}

// Base64 data that ended inside a group of four, with `symbols` of it: cut off when the input ended
// there, or with bits lost when the group holds a single symbol. The part's anomaly, held for its
// file record.
[[gnu::noinline]] void note_base64_cut(Run& run, const mime::PartHeaders* hinfo,
                                       int symbols) noexcept {
  const char count[2] = {static_cast<char>('0' + symbols), '\0'};
  const char* values[] = {count};
  run.manifest.hold_anomaly("base64-truncated", hinfo->current_recursion_level, values, 1);
}

// The line whose "--" ended the data is read on as a header line, not tested as a boundary line:
// whether it closes a container is noted here, on the line as it came (the part of it that lies
// in the reader's block).
[[gnu::noinline]] void note_crash_line(const mime::LineReader& f,
                                       mime::BoundaryStack& bounds) noexcept {
  if (bounds.count() == 0 || f.exhausted()) return;
  const char* rest = f.unread_begin();
  std::size_t n = std::min(static_cast<std::size_t>(f.unread_end() - rest),
                           static_cast<std::size_t>(text_line_size) - 2);
  if (const void* lf = std::memchr(rest, '\n', n)) n = static_cast<const char*>(lf) - rest;
  std::size_t end = n;  // only a line that ends in "--" can close a container
  while (end > 0 && (rest[end - 1] == '\r' || rest[end - 1] == ' ' || rest[end - 1] == '\t')) --end;
  if (end < 2 || rest[end - 1] != '-' || rest[end - 2] != '-') return;
  std::array<char, text_line_size> line;  // only its first n + 2 bytes are read
  line[0] = line[1] = '-';
  std::replace_copy(rest, rest + n, line.begin() + 2, '\0', ' ');
  bounds.note_closing_text(line.data(), n + 2);
}

}  // namespace

namespace {

// The base64 writer's output file at `path`: the one given, or one it creates (under a free name
// when unique names are on); not open, after its ERROR line, when there is none.
[[gnu::noinline]] output::OutputFile open_base64_output(
    Run& run, const char* dir, mime::PartHeaders* hinfo, output::OutputFile* file,
    std::array<char, b64_path_chars + 1>& path) noexcept {
  const Settings& g = run.settings;
  output::OutputFile out = file != nullptr ? std::move(*file) : output::OutputFile{};
  if (g.unique_names != 0) {
    if (out) {
      // the caller created the file under the free name already
      run.output_dir.confirm_unique(hinfo->filename.data());
    } else {
      run.output_dir.make_unique(dir, hinfo->filename.data(), g.rename_method);
    }
  }
  const bool fits = output::join_path(dir, hinfo->filename.data(), path);
  if (file == nullptr && fits) out = run.output_dir.create(path.data());
  if (!out) {
    base::log("%s:%d:MIME_decode_64:ERROR: Cannot open output file %s for BASE64 decoding. (%s)",
              module_name, __LINE__, path.data(), std::strerror(fits ? out.error() : ENAMETOOLONG));
    return out;
  }
  // the decoded bytes go out in the buffer's large pieces, one write call each
  if (!out.set_buffer(b64_buffer_size)) {
    base::log("%s:%d:MIME_decode_64:ERROR: cannot allocate 100K of memory for the write buffer",
              module_name, __LINE__);
    return output::OutputFile{};
  }
  return out;
}

}  // namespace

int write_base64_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                      output::OutputFile* file) noexcept {
  if (f == nullptr || dir == nullptr || hinfo == nullptr) return -1;
  std::array<char, b64_path_chars + 1> path{};
  output::OutputFile out = open_base64_output(run, dir, hinfo, file, path);
  if (!out) return -1;
  B64Input in(f);
  B64State s;
  const bool cr_lines = f->line_ends().cr_breaks();

  for (int c = in.peek(); c >= 0 && codecs::is_b64_filler(c); c = in.peek()) {
    s.outside += c != '\n' && c != '\r';
    in.next();
  }

  for (;;) {
    s.slots = {48, 48, 48, 48};
    s.pos = 0;
    while (s.pos < 4) {
      if (s.pos == 0 && !in.pending()) decode_runs(in, s, out);
      const int c = in.next();
      if (c < 0) {
        // the input ended inside a group: the data was cut off
        if (s.pos > 0) note_base64_cut(run, hinfo, s.pos);
        append_last_group(s, out);
        MAILVEX_TRACE(run.debugging(),
                      "MIME_decode_64:DEBUG: input stream broken for base64 decoding for file %s. "
                      "%ld bytes of data in buffer to be written out\n",
                      hinfo->filename.data(), static_cast<long>(out.waiting()));
        finish_part(run, out, path.data(), hinfo, "MIME_decode_64", *f, s.outside);
        return after_failure(run, base64_result::input_ended);
      }
      std::uint8_t v = codecs::b64_classes[static_cast<std::size_t>(c)];
      if (v < 64) {
        s.blank_run = 0;
        s.slots[static_cast<std::size_t>(s.pos++)] = v;
        s.alphabet_on_line = true;
        continue;
      }
      if (v == codecs::b64_ctl && c == '\r' && cr_lines) {
        // a message with CR line ends: CR (and CR LF) ends a line as LF does elsewhere
        if (in.peek() == '\n') in.next();
        v = codecs::b64_lf;
      }
      if (v == codecs::b64_lf) {
        ++s.line_feeds;
        if (++s.blank_run > 2) {
          MAILVEX_TRACE(run.debugging(),
                        "MIME_decode_64:DEBUG: EOF Reached due to two consecutive CR's on line "
                        "%ld\n",
                        s.line_feeds);
          s.end = true;
          break;
        }
        s.alphabet_on_line = false;
        continue;
      }
      if (v == codecs::b64_ctl) {
        s.outside += c != '\r';
        continue;
      }
      s.blank_run = 0;
      if (v == codecs::b64_stop) {
        if (s.pos == 1) note_base64_cut(run, hinfo, 1);  // padding after one symbol
        s.outside += s.pos == 0;                         // padding where no group is under way
        if (s.pos == 2) s.slots[2] = s.slots[3] = 0;
        if (s.pos == 3) s.slots[3] = 0;
        s.stop_count = 4 - s.pos;
        std::array<char, b64_rest_of_line_size> rest{};
        f->read_line(rest.data(), static_cast<int>(rest.size()));
        s.outside += count_after_padding(rest.data());
        MAILVEX_TRACE(run.debugging(),
                      "MIME_decode_64:DEBUG: Stop char detected pos=%d...StopCount = %d\n", s.pos,
                      s.stop_count);
        s.pos = 4;
        break;
      }
      if (v == codecs::b64_dash && !s.alphabet_on_line && in.peek() == '-') {
        in.next();
        note_crash_line(*f, run.boundaries);
        s.boundary_crash = true;
        s.end = true;
        break;
      }
      // any other printable character, and a lone "-", is dropped
      ++s.outside;
    }

    if (s.pos == 4) {
      append_group(s, 3 - s.stop_count, out);
    } else {
      MAILVEX_TRACE(run.debugging(), "MIME_decode_64:DEBUG: could not attain 4 bytes input\n");
      if (s.pos == 1) note_base64_cut(run, hinfo, 1);  // a lone symbol makes no byte
      append_last_group(s, out);
    }
    if (s.end || s.boundary_crash || s.stop_count > 0 || s.pos != 4) break;
  }

  finish_part(run, out, path.data(), hinfo, "MIME_decode_64", *f, s.outside);
  int result = result::ok;
  if (s.total == 0) result = base64_result::nothing_decoded;
  if (s.boundary_crash) result = base64_result::ended_at_boundary;
  result = after_failure(run, result);
  MAILVEX_TRACE(run.debugging(),
                "MIME_decode_64:DEBUG: File size = %ld bytes, Exit Status = %d, Boundary Crash = "
                "%d\n",
                s.total, result, s.boundary_crash ? 1 : 0);
  return result;
}

namespace {

// ---- the line end held back before a possible boundary line ----

// The length of the line end that ends p[0..n): 2 for CR LF, 1 for a lone LF or CR, else 0.
constexpr std::size_t line_end_length(const char* p, std::size_t n) noexcept {
  if (n == 0) return 0;
  const char c = p[n - 1];
  if (c == '\n') return n >= 2 && p[n - 2] == '\r' ? 2 : 1;
  return c == '\r' ? 1 : 0;
}

// Room for the line end of the latest line written, held back until the next line shows that no
// boundary line follows: CR LF at most. A CR LF may come in two pieces (a line cut at the
// buffer's size, a run of line breaks cut at a block end): a held CR and a piece that is one LF
// are held together, as one line end.
constexpr std::size_t held_line_end_room = 2;

// ---- text and quoted-printable ----

// A line buffer: a line, its terminator and the room after it that the quoted-printable decoder
// reads and writes.
constexpr std::size_t text_line_room = text_line_size + 1 + codecs::qp_body_slack;
// The line end of the last line stays in the buffer when a write unit goes out.
constexpr std::size_t text_output_room =
    text_write_buffer_size + held_line_end_room + text_line_room;
static_assert(mime::plain_line_readable >= static_cast<long>(codecs::qp_body_slack));

// The line end `n` (its length) of the quoted-printable line text[0..length) when its decoded
// bytes written[0..written_length) end with it; none when decoding made it a soft line break
// (the line ends in "=" and a line end) or took it into an escape.
[[gnu::always_inline]] inline std::size_t kept_qp_line_end(const char* text, std::size_t length,
                                                           const char* written,
                                                           std::size_t written_length,
                                                           std::size_t n) noexcept {
  if (length > n && text[length - n - 1] == '=') return 0;
  // n is 1 (LF or CR) or 2 (CR LF)
  if (written_length < n || written[written_length - 1] != text[length - 1] ||
      (n == 2 && written[written_length - 2] != '\r'))
    return 0;
  return n;
}

// The last bytes of a quoted-printable line as read, kept until the next line shows whether a
// boundary line follows: enough to tell its line end, a soft line break ("=" before it), and
// whether that line end is the end of what was written.
struct QpLineTail {
  std::array<char, 3> bytes{};  // the last three, right-aligned
  std::size_t length = 0;       // of the whole line

  [[gnu::always_inline]] void keep(const char* text, std::size_t n) noexcept {
    if (n >= 3) {
      std::memcpy(bytes.data(), text + n - 3, 3);
    } else {
      bytes = {};
      std::memcpy(bytes.data() + 3 - n, text, n);
    }
    length = n;
  }
  char last() const noexcept { return bytes[2]; }
};

// The line end that the last line `tail` put at the end of the held bytes written[0..held), so
// that it goes before a boundary line; `before` is the line read before it, whose CR and a
// line of one LF are one CR LF (a line cut at the read limit between the two).
std::size_t qp_held_line_end(const QpLineTail& tail, const QpLineTail& before, const char* written,
                             std::size_t held) noexcept {
  const std::size_t known = tail.length < 3 ? tail.length : 3;
  const char* const end = tail.bytes.data() + 3 - known;
  const std::size_t n = line_end_length(end, known);
  if (n == 0) return 0;
  const std::size_t kept = kept_qp_line_end(end, known, written, held, n);
  if (kept == 1 && tail.length == 1 && tail.last() == '\n' && before.last() == '\r' && held == 2 &&
      written[0] == '\r')
    return 2;
  return kept;
}

}  // namespace

namespace {

// NUL bytes as they are in the lines of `f` while it lives, when `on`.
class KeptNuls {
 public:
  KeptNuls(mime::LineReader& f, bool on) noexcept : f_(f) { f_.keep_nul_bytes(on); }
  ~KeptNuls() { f_.keep_nul_bytes(false); }
  KeptNuls(const KeptNuls&) = delete;
  KeptNuls& operator=(const KeptNuls&) = delete;

 private:
  mime::LineReader& f_;
};

// The boundary test of a line whose NUL bytes are kept, made on the line as every other text
// read sees it: with a space for each NUL.
[[gnu::noinline]] int is_boundary_with_nuls(mime::BoundaryStack& bounds, const char* text,
                                            std::size_t length) noexcept {
  if (std::memchr(text, '\0', length) == nullptr) return bounds.is_boundary_text(text, length);
  std::array<char, text_line_room> spaced;
  std::replace_copy(text, text + length, spaced.begin(), '\0', ' ');
  return bounds.is_boundary_text(spaced.data(), length);
}

}  // namespace

WrittenBody write_text_body(mime::LineReader* f, Run& run, const char* dir,
                            mime::PartHeaders* hinfo, int /*keep*/, output::OutputFile* file,
                            TextNuls nuls) noexcept {
  const bool debug = run.debugging();
  if (dir == nullptr || hinfo == nullptr) return {result::failed};
  std::array<char, text_path_chars + 1> path{};
  const bool fits = output::join_path(dir, hinfo->filename.data(), path);
  MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: Decoding TEXT [encoding=%d] to %s\n",
                hinfo->content_transfer_encoding, path.data());
  if (f == nullptr) {
    base::log("%s:%d:MIME_decode_text:ERROR: print-quotable input stream broken.", module_name,
              __LINE__);
    return {result::failed};
  }
  output::OutputFile out;
  if (file != nullptr) {
    out = std::move(*file);
  } else if (fits) {
    out = run.output_dir.create(path.data());
  }
  if (!out) {
    base::log("%s:%d:MIME_decode_text:ERROR: cannot open %s for writing (%s)", module_name,
              __LINE__, path.data(), std::strerror(fits ? out.error() : ENAMETOOLONG));
    return {result::failed};
  }
  // The lines are decoded straight into the file's buffer, and every time it holds
  // text_write_buffer_size bytes these go out in one write call, the rest moving to the front.
  // Without that buffer every line is written from where it was decoded.
  const bool buffered = out.set_buffer(text_output_room, text_write_buffer_size);
  out.keep_last(held_line_end_room);

  const bool qp = hinfo->content_transfer_encoding == mime::ENCODING_QP;
  const bool qp_decoded = qp && run.settings.qp.decode != 0;
  // the quoted-printable decoder takes lines without NUL bytes
  const bool keep_nuls = nuls == TextNuls::kept && !qp;
  const KeptNuls kept_nuls(*f, keep_nuls);
  std::array<char, text_line_room> line{};
  // The line end before a boundary line: with the buffer every line is committed, the last two
  // bytes always wait in it, and their line end is found and taken back once a boundary line
  // comes (for quoted-printable from the ends of the last two lines as read). Without it
  // each line's own line end is held back: its length, and its bytes.
  std::size_t held = 0;
  std::array<char, held_line_end_room> held_bytes{};
  QpLineTail qp_tail;
  QpLineTail qp_tail_before;
  long lines = 0;
  bool input_ended = false;
  bool uuencoded = false;
  for (;;) {
    // A common line is read where it lies in the reader's block; any other is read into `line`.
    std::size_t length = 0;
    const char* text = debug ? nullptr : f->plain_line(text_line_size - 1, &length);
    if (text == nullptr) {
      if (f->read_line(line.data(), text_line_size, &length) == nullptr) {
        input_ended = true;
        break;
      }
      text = line.data();
    }
    ++lines;
    MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: line=%s", line.data());
    if (run.boundaries.count() >= 1 &&
        (keep_nuls ? is_boundary_with_nuls(run.boundaries, text, length)
                   : run.boundaries.is_boundary_text(text, length)) == 1) {
      MAILVEX_TRACE(debug, "MIME_DNORMAL:DEBUG: Hit a boundary on the line");
      break;
    }
    // The written bytes, terminated, are also what the uuencode test reads. Less than a write
    // unit and the held line end wait in the buffer, so there is always room for a line after
    // them.
    char* const written = buffered ? out.tail() : line.data();
    std::size_t write_length = length;
    if (qp) {
      write_length = codecs::decode_qp_body(text, length, written, run.settings.qp);
    } else if (written != text) {
      std::memcpy(written, text, length);
    }
    written[write_length] = '\0';
    if (buffered) {
      out.commit(write_length);
      if (qp_decoded) {
        qp_tail_before = qp_tail;
        qp_tail.keep(text, length);
      }
    } else {
      // The line end the line read ends with (it holds at least one character), where
      // quoted-printable decoding kept it; a line that is one LF after a held CR makes the two
      // one line end.
      const char last = text[length - 1];
      std::size_t hold = line_end_length(text, length);
      if (qp_decoded && hold != 0)
        hold = kept_qp_line_end(text, length, written, write_length, hold);
      const bool joined =
          hold == 1 && length == 1 && last == '\n' && held == 1 && held_bytes[0] == '\r';
      if (!joined) out.write(held_bytes.data(), held);
      out.write(written, write_length - hold);
      if (joined) {
        held_bytes = {'\r', '\n'};
        hold = 2;
      } else if (hold > 0) {
        held_bytes = {written[write_length - hold], written[write_length - 1]};
      }
      held = hold;
    }
    if (!uuencoded && formats::is_uuencode_begin_line(run.settings.uudecode, written) != 0) {
      MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: UUENCODED data located in file.\n");
      uuencoded = true;
    }
  }
  // At the end of the input what is held is part of the body; before a boundary line its line
  // end is not. Without quoted-printable decoding the bytes written are the bytes of the lines
  // as read, so the line end of the last two is the one the last line ended with, or a CR LF of
  // which the CR ended the piece before (a line cut at the read limit).
  if (buffered) {
    const std::size_t waiting =
        out.waiting() < held_line_end_room ? out.waiting() : held_line_end_room;
    const char* const last = out.tail() - waiting;
    if (!input_ended)
      out.retract(qp_decoded ? qp_held_line_end(qp_tail, qp_tail_before, last, waiting)
                             : line_end_length(last, waiting));
  } else {
    out.write(held_bytes.data(), input_ended ? held : 0);
  }
  MAILVEX_TRACE(debug,
                "MIME_decode_text:DEBUG: Done writing output file '%s'...now attempting to "
                "close.",
                path.data());
  finish_part(run, out, path.data(), hinfo, "MIME_decode_text", *f);
  if (lines == 0) return {after_failure(run, result::no_lines)};
  // a file that failed is not looked into for uuencoded files
  if (run.part_file_failed) return {after_failure(run, input_ended ? result::input_ended : 0)};

  MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: Closed.");
  int result = 0;
  if (input_ended) {
    MAILVEX_TRACE(debug,
                  "MIME_decode_text:DEBUG: FFGET module ran out of file data while attempting to "
                  "decode");
    result = result::input_ended;
  }
  // the follow-up decodes the uuencoded files and ends the debug lines
  if (uuencoded) return {result, true};
  MAILVEX_TRACE(debug, "MIME_decode_text:DEBUG: result=%d ----------------Done\n", result);
  return {result};
}

WrittenBody write_raw_body(mime::LineReader* f, Run& run, const char* dir, mime::PartHeaders* hinfo,
                           int /*keep*/, output::OutputFile* file) noexcept {
  const bool debug = run.debugging();
  if (f == nullptr || dir == nullptr || hinfo == nullptr) return {result::failed};
  // A chunk is read after room for the line end held back from the chunk before it, so that
  // both go out in one write.
  std::unique_ptr<char[]> buffer{new (std::nothrow) char[held_line_end_room + raw_chunk_chars + 1]};
  if (!buffer) {
    base::log("%s:%d:MIME_decode_raw:ERROR: cannot allocate memory for the chunk buffer",
              module_name, __LINE__);
    return {result::failed};
  }
  MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: Start\n");

  std::array<char, text_path_chars + 1> path{};
  const bool fits = output::join_path(dir, hinfo->filename.data(), path);
  output::OutputFile out;
  if (file != nullptr) {
    out = std::move(*file);
  } else {
    out = fits ? run.output_dir.create(path.data()) : output::OutputFile::failed(ENAMETOOLONG);
  }
  if (!out) {
    base::log("%s:%d:MIME_decode_raw:ERROR: cannot open file %s for writing. (%s)\n\n", module_name,
              __LINE__, path.data(), std::strerror(out.error()));
    return {result::failed};
  }
  // large pieces per write call, whatever the size of the file
  out.set_buffer(text_write_buffer_size, text_write_buffer_size);

  bool uuencoded = false;
  bool input_ended = true;
  char* const chunk = buffer.get() + held_line_end_room;
  void* const chunk_addr = static_cast<void*>(chunk);
  std::size_t held = 0;  // the held line end: the `held` bytes before `chunk`
  for (;;) {
    const int n = f->read_raw(chunk, raw_chunk_chars);
    if (n <= 0) break;
    MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: BUFFER[%p]= '%s'\n", chunk_addr, chunk);
    if (!uuencoded && formats::is_uuencode_begin_line(run.settings.uudecode, chunk) != 0) {
      MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: UUENCODED is YES (buffer=[%p]\n", chunk_addr);
      MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: File contains UUENCODED data(%s)\n", chunk);
      uuencoded = true;
    }
    if (run.boundaries.is_boundary_line(chunk) == 1) {
      MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: Boundary located - breaking out.\n");
      input_ended = false;
      break;
    }
    MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: writing: %s\n", chunk);
    // The held line end and the chunk, less the line end that ends them (a held CR and a chunk
    // of one LF end in one CR LF).
    const char* const from = chunk - held;
    const std::size_t total = held + static_cast<std::size_t>(n);
    const std::size_t hold = line_end_length(from, total);
    out.write(from, total - hold);
    // the last two bytes go before the next chunk: the held ones are the last `hold` of them
    // (with a chunk of one byte, the byte before it still lies in the buffer; it is reached from
    // the end, as an index of total - 2 would wrap)
    const char* const end = from + total;
    const char last[2] = {end[-2], end[-1]};
    chunk[-2] = last[0];
    chunk[-1] = last[1];
    held = hold;
  }
  // at the end of the input the held line end is part of the body; before a boundary it is not
  if (input_ended) out.write(chunk - held, held);
  if (debug)
    base::log("%s:%d:MIME_decode_raw:DEBUG: Completed reading RAW data\n", module_name, __LINE__);
  buffer.reset();
  finish_part(run, out, path.data(), hinfo, "MIME_decode_raw", *f);
  if (run.part_file_failed) return {after_failure(run, result::ok)};
  MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: Closed file and free'd buffer\n");

  // the follow-up decodes the uuencoded files and ends the debug lines
  if (uuencoded) return {result::ok, true};
  MAILVEX_TRACE(debug, "MIME_decode_raw:DEBUG: End[result = %d]\n", result::ok);
  return {result::ok};
}

}  // namespace mailvex::unpack

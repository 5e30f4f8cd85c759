// Cutting a mailbox into its messages and unpacking each.
//
// Kept on purpose:
// - A mailbox is copied byte for byte (NUL bytes included); a "From " line (case-sensitive)
//   separates messages only at the start of the input or of a line that follows an empty line. Each
//   message is unpacked from memory, or from a temporary mailpack when it is too large for that.
//   Temporary mailpacks get a free name when unique names are on, and are created without following
//   links. The boundaries of one message of a mailbox are dropped before the next message is
//   unpacked.
// - With message directories, the files of each message go into "dir/NNNNNN" (its number, six
//   digits or more; 000000 for what comes before the first "From " line), and each directory
//   numbers its generated names afresh. The temporary mailpacks and the header dump stay in the
//   output directory. A directory that a message left empty goes again, unless it was there
//   before; an empty piece gets none. A mailbox read again inside one of a message's files keeps
//   the directory of the message around it.
#include "unpack/mailbox.h"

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
#include "mime/boundary_stack.h"
#include "mime/line_reader.h"
#include "output/manifest.h"
#include "output/output_dir.h"
#include "output/output_file.h"
#include "unpack/results.h"
#include "unpack/run.h"
#include "unpack/stream.h"
#include "unpack/walker.h"

namespace mailvex::unpack {

namespace {

constexpr const char* module_name = "mime";

constexpr std::size_t path_size = 1024;          // the temporary mailpack's path
constexpr std::size_t mailbox_line_size = 1024;  // a longer physical line comes in pieces

// The records made while a message of the mailbox is unpacked carry its number; a mailbox read
// again inside one of its files (double-CR data) keeps the number of the message around it.
class MessageNumber {
 public:
  MessageNumber(output::Manifest& manifest, int n) noexcept
      : manifest_(manifest), outer_(manifest.message()) {
    if (outer_ < 0) manifest_.set_message(n);
  }
  ~MessageNumber() { manifest_.set_message(outer_); }
  MessageNumber(const MessageNumber&) = delete;
  MessageNumber& operator=(const MessageNumber&) = delete;

  // A message of the outermost mailbox, not one inside a file of another message.
  bool outermost() const noexcept { return outer_ < 0; }

 private:
  output::Manifest& manifest_;
  int outer_;
};

// Where the files of one message go. Without a directory of its own: the output directory `top`
// and the list of the mailbox. With one: "top/NNNNNN", made before the message is unpacked,
// its generated names counted afresh, the double-CR files and the manifest's file paths set to
// it, and (with --no-nameless) a list of its own whose nameless files are removed from it when
// it ends. A
// directory that cannot be made is an error of that message (its ERROR line and record): it is
// not unpacked, and the run goes on with the next one.
class MessageDir {
 public:
  MessageDir(Run& run, const char* top, int n, bool own, output::NamelessFiles* list) noexcept
      : run_(run), top_(top), list_(list) {
    if (!own) return;
    own_ = true;
    std::snprintf(name_.data(), name_.size(), "%06d", n);
    int error = ENAMETOOLONG;
    if (output::join_path(top, name_.data(), path_)) {
      error = run_.output_dir.create_dir(path_.data(), &made_);
    } else {
      run_.output_dir.refused(error);
    }
    if (error != 0) {
      failed_ = true;
      base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot create directory '%s' (%s)", module_name,
                __LINE__, path_.data(), std::strerror(error));
      output::ManifestEntry entry;
      entry.path = path_.data();
      entry.source = output::ManifestSource::message_dir;
      entry.error = error;
      entry.created = false;
      run_.manifest.record(entry);
      return;
    }
    run_.part_names = output::PartNames{};
    run_.tnef_names = formats::TnefNames{};
    run_.double_cr.restart_numbering();
    run_.double_cr.set_dir(path_.data());
    run_.manifest.set_dir(name_.data());
    if (run_.settings.no_nameless != 0) list_ = &own_list_;
  }
  ~MessageDir() {
    if (!own_ || failed_) return;
    const Settings& g = run_.settings;
    if (g.no_nameless != 0) {
      own_list_.remove_all(path_.data(), run_.debugging(), g.verbosity > 0, run_.manifest,
                           run_.output_dir);
    }
    run_.manifest.set_dir(nullptr);
    run_.double_cr.set_dir(top_);
    if (made_) ::rmdir(path_.data());  // only when empty: a message that wrote nothing
  }
  MessageDir(const MessageDir&) = delete;
  MessageDir& operator=(const MessageDir&) = delete;

  // The directory the message is unpacked into; null when it could not be made.
  const char* path() const noexcept {
    if (!own_) return top_;
    return failed_ ? nullptr : path_.data();
  }
  output::NamelessFiles* list() noexcept { return list_; }

 private:
  Run& run_;
  const char* top_;
  output::NamelessFiles* list_;
  output::NamelessFiles own_list_;
  bool own_ = false;
  bool failed_ = false;
  bool made_ = false;
  std::array<char, 32> name_{};
  std::array<char, path_size> path_{};
};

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
    create_error_ = 0;
  }
  // Adds bytes to the piece. A piece whose file cannot be created drops the rest of its message
  // (after the ERROR line); false once the run has stopped writing.
  bool write(const char* data, std::size_t n) noexcept {
    if (run_.output_dir.stopped()) return false;
    if (create_error_ != 0) return true;
    if (!file_) {
      if (text_.size() + n <= memory_limit) {
        try {
          text_.append(data, n);
          return true;
        } catch (const std::bad_alloc&) {
          // the file takes it from here
        }
      }
      if (!spill()) return !run_.output_dir.stopped();
    }
    // a failure stays in the file until it is closed; only a stop ends the mailbox now
    return file_.write(data, n) || !run_.output_dir.stopped();
  }
  // Unpacks the piece; its file, if it has one, is removed afterwards. A piece file that could
  // not be created or written whole is not unpacked: its record says so, and what was written of
  // it stays, unless a signal stopped the run. A nonzero `cut_error` is the error of the failed
  // read of the mailbox that ended the piece.
  void unpack(int level, output::NamelessFiles* list, int cut_error = 0) noexcept {
    const MessageNumber numbered(run_.manifest, n_);
    // an empty piece (a mailbox that starts with its From line) writes nothing: no directory
    const bool own_dir =
        run_.settings.mailbox_dirs != 0 && numbered.outermost() && (file_ || !text_.empty());
    if (create_error_ != 0 || file_) {
      const int error = create_error_ != 0 ? create_error_ : file_.close() == 0 ? 0 : file_.error();
      // a run that a signal stopped leaves no piece behind, however far it was written: the
      // piece goes, and its record says removed only once it is gone
      const bool discarded = create_error_ == 0 && output::WriteFailures::interrupted();
      if (error != 0 && create_error_ == 0 && !discarded) {
        base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot write '%s' (%s)", module_name, __LINE__,
                  path_.data(), std::strerror(error));
      }
      output::ManifestEntry entry;
      entry.path = path_.data();
      entry.source = output::ManifestSource::mailbox_piece;
      entry.level = level;
      entry.removed = error == 0;
      entry.error = error;
      entry.created = create_error_ == 0;
      if (discarded) entry.removed = discard();
      run_.manifest.record(entry);
      create_error_ = 0;
      if (error != 0) return;  // a stop request always ends here: the file failed its close
      {
        MessageDir message_dir(run_, dir_, n_, own_dir, list);
        if (message_dir.path() != nullptr) {
          unpack_file(run_, message_dir.path(), path_.data(), level, message_dir.list(),
                      Opened::input, cut_error);
        }
      }
      remove();
    } else if (!run_.output_dir.stopped() && level_permitted(run_, level)) {
      std::array<char, 64> name{};
      std::snprintf(name.data(), name.size(), "(mailbox message %d)", n_);
      MessageDir message_dir(run_, dir_, n_, own_dir, list);
      const char* const dir = message_dir.path();
      if (dir != nullptr) {
        debug_unpack_start(run_, dir, name.data(), level);
        const base::File in{::fmemopen(text_.data(), text_.size(), "rb")};
        if (in) {
          run_.nesting.refused_by = nullptr;
          const int r = unpack_stream(run_, dir, in.get(), name.data(), level, message_dir.list(),
                                      Opened::input, cut_error);
          if (r == result::recursion_limit) record_refusal(run_, nullptr, level);
        } else {
          base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot read message %d from memory (%s)",
                    module_name, __LINE__, n_, std::strerror(errno));
        }
      }
    }
    // the boundaries of one message of the run_ never end a body of the next one
    if (level == 0) {
      run_.boundaries.clear();
      report_unclosed_containers(run_);  // the message ended inside them
    }
  }

 private:
  static constexpr std::size_t memory_limit = 4 * 1024 * 1024;
  static constexpr std::size_t write_buffer_size = 256 * 1024;

  // Moves the piece into its file.
  bool spill() noexcept {
    std::array<char, path_size> name{};
    std::snprintf(name.data(), name.size(), "tmp.email%03d.mailpack", n_);
    // the run removes it itself: it does not count against the caps
    file_ = run_.output_dir.create_free(dir_, name.data(), name.size(), path_, nullptr, false);
    if (!file_) {
      create_error_ = file_.error();
      text_.clear();
      base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for writing  (%s)", module_name,
                __LINE__, path_.data(), std::strerror(create_error_));
      return false;
    }
    file_.set_buffer(write_buffer_size, write_buffer_size);
    file_.write(text_.data(), text_.size());
    text_.clear();
    text_.shrink_to_fit();
    return true;
  }
  // Removes the piece's file without unpacking it; false (after the ERROR line) when it stays.
  bool discard() noexcept {
    if (std::remove(path_.data()) == 0) {
      run_.output_dir.released(path_.data());
      return true;
    }
    base::log("%s:%d:MIME_unpack_mailbox:ERROR: removing temporary mailpack '%s' (%s)", module_name,
              __LINE__, path_.data(), std::strerror(errno));
    return false;
  }
  void remove() noexcept {
    if (!discard()) run_.manifest.record_kept(path_.data(), output::ManifestSource::mailbox_piece);
  }

  Run& run_;
  const char* dir_;
  int n_ = 0;
  std::string text_;
  output::OutputFile file_;
  int create_error_ = 0;  // the piece's file could not be created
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

// Mailbox writers quote only "From " (as ">From "), so a line that begins with "from " or "FROM "
// inside a message is text of that message.
bool is_from_line(const char* line, std::size_t n) noexcept {
  return n >= 5 && std::memcmp(line, "From ", 5) == 0;
}

}  // namespace

int unpack_mailbox(Run& run, const char* dir, const char* input, int level,
                   output::NamelessFiles* list) noexcept {
  const bool from_stdin = std::strcmp(input, "-") == 0;
  base::File owned;
  if (!from_stdin) owned.reset(open_input(input));
  std::FILE* const in = from_stdin ? open_standard_input() : owned.get();
  if (in == nullptr) {
    base::log("%s:%d:MIME_unpack_mailbox:ERROR: Cannot open '%s' for reading (%s)", module_name,
              __LINE__, input, std::strerror(errno));
    return -1;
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
  // The run has stopped writing: the piece under way gets its record, and no message is unpacked.
  const auto abandon = [&]() noexcept {
    piece.unpack(level, list);
    return -1;
  };
  int message_start = 1;   // the line before was empty, or there was none
  bool line_start = true;  // this piece begins a physical line
  for (;;) {
    const char* text = nullptr;
    const std::size_t n = lines.next(&text, flush);
    if (!written) return abandon();
    if (n == 0) break;
    if (message_start == 1 && line_start && is_from_line(text, n)) {
      flush();
      if (!written) return abandon();
      piece.unpack(level, list);
      if (run.output_dir.stopped()) return -1;  // nothing more is written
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
  // the messages read up to a failed read are unpacked, the last one as cut short there; the run
  // fails all the same
  const int read_error = reader->read_error();
  if (read_error != 0) run.input_failed = true;
  if (!written) return abandon();

  owned.reset();
  piece.unpack(level, list, read_error);
  return 0;
}

}  // namespace mailvex::unpack
